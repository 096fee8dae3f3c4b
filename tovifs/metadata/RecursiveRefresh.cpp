// The background refresh of a directory tree: the subtree is listed page by page into an
// in-memory tree, then every listed directory's record is rewritten. A refresh that stops
// part-way (a failed page, cancellation, too many pages) stores nothing.
#include <cerrno>
#include <cstring>
#include <map>
#include <set>

#include "tovifs/foundation/ProcessLogger.h"
#include "tovifs/metadata/CommonCacheMetadata.h"

namespace tovi {

namespace {

// Directories first, then by base name.
struct ChildLess {
  bool operator()(const TransportPtr& a, const TransportPtr& b) const {
    const bool da = a->kind() == 'D';
    const bool db = b->kind() == 'D';
    if (da != db) {
      return da;
    }
    return a->baseName() < b->baseName();
  }
};

struct TreeDirectory {
  TransportPtr self;
  std::set<TransportPtr, ChildLess> children;
};
using ListingTree = std::map<std::string, TreeDirectory>;
using AttributeGroups = std::map<std::string, TransportList>;

constexpr char kDirMarkerSuffix[] = "/\x2E\xF3\xBB\xBE\x80/D/d";  // ten bytes
constexpr size_t kDirMarkerLength = 10;

std::string ParentPathOf(const std::string& name) {
  std::string p = name;
  if (!p.empty() && p.back() == '/') {
    p.pop_back();
  }
  const size_t slash = p.rfind('/');
  if (slash == std::string::npos || slash == 0) {
    return "";
  }
  return p.substr(0, slash) + "/";
}

void AddChildToParent(ListingTree& tree, const TransportPtr& record) {
  TreeDirectory& parent = tree[ParentPathOf(record->name())];
  parent.children.insert(record);  // an equal child (same kind class and base name) stays
}

bool InsertIntoTree(ListingTree& tree, const std::string& bucket_prefix, const std::string& relative,
                    const std::string& base, const TransportPtr& record, AttributeGroups& groups) {
  if (relative.find(kHiddenMarkerText) != std::string::npos) {
    const std::string& full = record->name();
    groups[full.substr(0, full.find(kHiddenMarkerText))].push_back(record);
    return false;
  }
  const size_t slash = relative.find('/');
  if (slash != std::string::npos) {
    const std::string head = relative.substr(0, slash);
    if (!head.empty()) {
      const std::string dir = bucket_prefix + "/" + base + head + "/";
      if (tree.find(dir) == tree.end() || tree[dir].self == nullptr) {
        auto made = std::make_shared<CloudList::TransportRecord>('D', dir, head,
                                                                 bucket_prefix + "/" + base, 0, 0);
        tree[dir].self = made;
        AddChildToParent(tree, made);
      }
    }
    return InsertIntoTree(tree, bucket_prefix, relative.substr(slash + 1),
                          head.empty() ? base : base + head + "/", record, groups);
  }
  if (relative.empty()) {
    return true;
  }
  const std::string path = bucket_prefix + "/" + base + relative;
  if (tree.find(path) == tree.end()) {
    auto made = std::make_shared<CloudList::TransportRecord>('F', path, relative, record->etag(),
                                                             record->size(), record->time());
    tree[path].self = made;
    AddChildToParent(tree, made);
  }
  return true;
}

}  // namespace

namespace {

// Lists the subtree of `location` into the tree; false when it did not reach its end within
// page_limit - 1 pages, was cancelled, or a page failed.
bool ListTree(CommonCacheMetadataHybrid& cache, const CloudClientPtr& client,
              const CLOUDURI& location, int page_limit, const std::string& path, ListingTree& tree,
              AttributeGroups& groups, const KeepGoing& keep_going, bool posix) {
  const size_t sep = path.find("://");
  std::string bucket_prefix = sep == std::string::npos ? path.substr(0, 2) : path.substr(0, sep + 3);
  if (!location.leading.empty()) {
    bucket_prefix += location.leading + "/";
  }
  bucket_prefix += location.bucket;
  // The options force POSIX attributes while the bucket keeps none of its own: the parts of
  // symbolic links are read all the same.
  const bool forced = !posix && client != nullptr && client->Settings().forcePosix;
  std::string marker;
  TransportList page;
  do {
    page.clear();
    if (client == nullptr) {
      return false;
    }
    if (cache.ListingsMustStop()) {
      // The client manager stops: the rest of the tree is not listed, and a part of it is
      // never stored as the whole.
      LogPrintf(kLogDebug, "RefreshDirectory: %s stopped, the client manager stops\n",
                path.c_str());
      return false;
    }
    if (ListingRefusals::Instance().Find(ListingRefusalKey(path))) {
      // The directory's listing was refused for its content: its tree is not taken either.
      LogPrintf(kLogDebug, "RefreshDirectory: %s stopped, its listing is refused\n",
                path.c_str());
      return false;
    }
    int error = 0;
    const std::string next = cache.FetchObject(client, location, page, marker, 0x402, &error);
    if (error != 0) {
      return false;  // a failed page: the listing is not complete
    }
    if (--page_limit <= 0) {
      return false;
    }
    for (TransportPtr record : page) {
      if (record == nullptr) {
        continue;
      }
      std::string name = record->name();
      const size_t marker = name.find(kHiddenMarkerText);
      if (marker != std::string::npos && marker > 0 && name[marker - 1] != '/') {
        continue;  // the marker inside a name: rewrites kept beside a file, not a file
      }
      if (name.size() >= kDirMarkerLength &&
          name.compare(name.size() - kDirMarkerLength, kDirMarkerLength, kDirMarkerSuffix) == 0) {
        name.resize(name.size() - kDirMarkerLength + 1);
        std::string base = record->baseName();
        if (base.size() >= kDirMarkerLength) {
          base.resize(base.size() - kDirMarkerLength);
        }
        record = std::make_shared<CloudList::TransportRecord>('D', name, base, record->etag(),
                                                              record->size(), record->time());
      } else if (!posix) {
        const size_t m = name.find(kHiddenMarkerText);
        if (m != std::string::npos) {
          const size_t after = m + std::strlen(kHiddenMarkerText);
          if (!forced) {
            name.resize(m);  // attribute objects do not apply: the object itself
          } else if (name.compare(after, 3, "/S/") != 0 || name.size() - after <= 2) {
            // The options force POSIX attributes: only the stored parts of links count, the
            // rest of the folder is its marker alone.
            name.resize(after);
          }
          // A part object stays whole: it goes to its directory's group, which makes the link.
        }
      }
      if (name.size() < bucket_prefix.size() + 1) {
        return false;
      }
      InsertIntoTree(tree, bucket_prefix, name.substr(bucket_prefix.size() + 1), "",
                     name == record->name()
                         ? record
                         : std::make_shared<CloudList::TransportRecord>(
                               record->kind(), name, PathBaseName(name), record->etag(),
                               record->size(), record->time()),
                     groups);
    }
    marker = next;
    if (marker.empty()) {
      return true;
    }
  } while (keep_going == nullptr || keep_going->load());
  return false;
}

}  // namespace

namespace {

// Rewrites every listed directory of the tree below `directory`; ancestors above it only get
// their non-directory children stored.
// With the attribute layer's parser, each directory's attribute objects (its group) give its
// children their attributes, and the links they record join the children; without it the
// listed objects stand alone.
void StoreTree(CommonCacheMetadataHybrid& cache, ListingTree& tree, const std::string& directory,
               HideEnum::LxTransID trans_id, bool option, AttributeRecordParser* parser,
               const AttributeGroups& groups, bool posix) {
  if (tree.empty()) {
    return;
  }
  const AttributeMap no_attrs;
  std::string base = directory;
  const size_t base_length = base.size() - (!base.empty() && base.back() == '/' ? 1 : 0);
  const uint32_t options = option ? 0xC4 : 0x44;
  // A directory's own record is among its parent's attribute objects, not its own: every
  // group is read first, and each directory is stored with all the attributes the listing gave
  // (the digests name whole paths, so one map serves every directory).
  AttributeMap attrs;
  std::map<std::string, TransportList> children_of;
  for (auto& [key, node] : tree) {
    if (key == "/" || node.self == nullptr || node.self->kind() != 'D') {
      continue;
    }
    TransportList& children = children_of[key];
    children.assign(node.children.begin(), node.children.end());
    const std::string& name = node.self->name();
    const std::string own = (!name.empty() && name.back() == '/') ? name : name + "/";
    if (auto group = groups.find(own);
        parser != nullptr && group != groups.end() && !posix) {
      // No attribute tables apply: the group holds the stored parts of links, which make
      // the links among the children.
      TransportList parts;
      parser->AssembleListingRecords(group->second, &parts, own);
      if (!parts.empty()) {
        MergeEntryParts(children, parts);
      }
    } else if (parser != nullptr && group != groups.end()) {
      TransportList parts;
      AttributeRecordMap parsed = parser->ParseRecords(group->second, children, &parts, own);
      for (const auto& [digest, rec] : parsed) {
        attrs.emplace(digest, ToAttrCacheEntry(rec));
      }
      CLOUDURI inside;
      cache.ParseUri(own + "dummy_entry", &inside);
      const std::string key = CommonCacheMetadataHybrid::AttributeKey(AttributeFolderOf(inside));
      cache.UpdateAttributeCacheFromRefresh(key, parsed);
      // Changes not stored yet stand over the bucket's older records of the same names.
      cache.OverlayUnwrittenAttributes(key, &attrs);
      if (!parts.empty()) {
        MergeEntryParts(children, parts);
      }
    }
  }
  // The attribute objects of the refreshed directory's own parent (listed beside the tree)
  // hold the records of the directories at the top of the tree.
  for (const auto& [own, objects] : groups) {
    if (parser == nullptr || !posix || children_of.count(own) != 0) {
      continue;
    }
    TransportList tops;
    for (const auto& [key, node] : tree) {
      if (node.self != nullptr && node.self->kind() == 'D' && ParentPathOf(key) == own) {
        tops.push_back(node.self);
      }
    }
    if (tops.empty()) {
      continue;
    }
    TransportList parts;
    for (const auto& [digest, rec] : parser->ParseRecords(objects, tops, &parts, own)) {
      attrs.emplace(digest, ToAttrCacheEntry(rec));
    }
    CLOUDURI inside;
    cache.ParseUri(own + "dummy_entry", &inside);
    cache.OverlayUnwrittenAttributes(
        CommonCacheMetadataHybrid::AttributeKey(AttributeFolderOf(inside)), &attrs);
  }
  for (auto& [key, node] : tree) {
    if (key == "/" || node.self == nullptr || node.self->kind() != 'D') {
      continue;
    }
    const TransportList& children = children_of[key];
    const std::string& name = node.self->name();
    if (name.size() < base_length) {
      for (const TransportPtr& c : children) {
        if (c->kind() != 'D') {
          cache.AddFileEntry(trans_id, c, &no_attrs, 4);
        }
      }
      continue;
    }
    const std::string dir = (!name.empty() && name.back() == '/') ? name : name + "/";
    if (cache.CheckDeleteRequested(dir)) {
      continue;
    }
    if (IsTrackedItem(name)) {
      LogPrintf(3, "Tracking item %s When %s for base %s:size %i\n", name.c_str(),
                "RecursiveUpdate", base.c_str(), static_cast<int>(node.self->size()));
    }
    cache.InsertDirObject(trans_id, dir, children, &attrs, options);
  }
}

}  // namespace

void CommonCacheMetadataHybrid::StoreListedSubtree(const std::string& directory,
                                                   const TransportList& records,
                                                   HideEnum::LxTransID trans_id, bool option) {
  const size_t sep = directory.find("://");
  CLOUDURI location;
  ParseUri(directory, &location);
  std::string bucket_prefix = directory.substr(0, sep == std::string::npos ? 0 : sep + 3);
  if (!location.leading.empty()) {
    bucket_prefix += location.leading + "/";
  }
  bucket_prefix += location.bucket;
  ListingTree tree;
  AttributeGroups groups;
  for (const TransportPtr& r : records) {
    if (r != nullptr && r->name().size() > bucket_prefix.size()) {
      InsertIntoTree(tree, bucket_prefix, r->name().substr(bucket_prefix.size() + 1), "", r,
                     groups);
    }
  }
  StoreTree(*this, tree, directory, trans_id, option, parser_.get(), groups,
            IsPosixEnabled(GetListingSettings(directory)));
}

void CommonCacheMetadataHybrid::RefreshDirectory(const CloudClientPtr& client,
                                                 const std::string& directory,
                                                 const KeepGoing& keep_going, bool* completed,
                                                 HideEnum::LxTransID trans_id, bool option) {
  if (completed != nullptr) {
    *completed = false;
  }
  CLOUDURI location;
  ParseUri(directory, &location);
  ListingTree tree;
  AttributeGroups groups;
  const bool posix = IsPosixEnabled(GetListingSettings(directory));
  if (!ListTree(*this, client, location, 100, directory, tree, groups, keep_going, posix)) {
    return;
  }
  const bool bucket_root = location.prefix == "/" && location.name.empty();
  if (!tree.empty() && !bucket_root && posix) {
    if (!ListTree(*this, client, AttributeFolderOf(location), 99, directory, tree, groups,
                  keep_going, posix)) {
      return;
    }
  }
  StoreTree(*this, tree, directory, trans_id, option, parser_.get(), groups, posix);
  if (completed != nullptr) {
    *completed = true;
  }
}

}  // namespace tovi
