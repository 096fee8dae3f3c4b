// Hard-link originals and back links, per-file metadata items, entity tags, placeholders and
// the combined add of one listing's findings.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/SharePersist/CommonCacheMetadataMap.h"
#include "common/SharePersist/MetadataMap_internal.h"
#include "tovifs/foundation/ProcessLogger.h"

namespace tovi {

using namespace mapint;

namespace {

// Carries over seconds and nanoseconds only; the `reserved` part of SpTimeField has no place in a
// transport time.
CloudList::TransportTime ToTransport(const SpTimeField& t) {
  return CloudList::TransportTime{t.sec, t.nsec};
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Hard links

bool CommonCacheMetadataMap::ConvertEntryToHardLinkOriginal(HideEnum::LxTransID trans_id,
                                                            const std::string& path,
                                                            uint64_t hash) {
  // Turns a plain record into the original of a hard-link group by storing an enlarged copy under
  // the same key. A symlink keeps its target, and the list of back links starts empty. A record
  // that is already an original is left as it is, so its back links survive a repeated call.
  Frame frame(*this, trans_id, "CommonCacheMetadataMap::ConvertEntryToHardLinkOriginal", false);
  if (!frame.Usable()) {
    return false;
  }
  SpReadWriteSession& s = frame.Session();
  ReportBadRecordPath(path, "ConvertEntryToHardLinkOriginal");
  const SpKey128 key = DirKey(path);
  SpDirRecord* r = s.GetDirRecordForUpdate(key);
  if (r == nullptr) {
    return false;
  }
  if ((r->LoadFlags() & SpDirFlag::kHardOriginal) != 0) {
    return frame.Finish();
  }
  std::string text;
  if ((r->LoadFlags() & SpDirFlag::kSymlink) != 0 && r->LinkText() != nullptr) {
    text = r->LinkText();
  }
  // Leaves room for the text, its zero byte and at least one more byte for the empty list. A
  // target of 20 characters gives 21 / 16 + 1 = 2 slots, or 32 bytes; no target gives 1 slot. With
  // 15 characters, 16 / 16 + 1 = 2 slots keep the list's byte from falling outside.
  const uint64_t slots = (uint64_t{text.size()} + 1) / 16 + 1;
  SpDirRecord* copy = SpDirRecord::New(s.TransId(), key, r, kSpHintExact + slots);
  if (copy == nullptr) {
    return false;
  }
  // The link area becomes the target (when any), a zero byte and an empty back-link list.
  std::memset(copy->dirEnts(), 0, 16 * copy->dirEntriesCapacity());
  copy->entryCount = 0;
  copy->flags |= SpDirFlag::kHardlink | SpDirFlag::kHardOriginal;
  copy->stat.hash = hash;
  // The target goes in without a terminator of its own: the area was zeroed above, so a zero byte
  // already follows it.
  std::memcpy(copy->dirEnts(), text.data(), text.size());
  const bool ok = PutDirRecord(s, key, copy);
  // The local copy is released whether or not the put succeeded, so `copy` must not be used below.
  SpDirRecord::Delete(copy);
  if (!ok) {
    return false;
  }
  if (SpDirRecord* back = s.GetDirRecordForUpdate(key)) {
    SpDirRecord::verify(back, "ConvertEntryToHardLinkOriginal read-back", &key);
  }
  return frame.Finish();
}

// Adds or removes one back link of an original and returns how many it has afterwards. If the
// change cannot be stored, the old number comes back, so a caller has to compare counts to notice
// it. 0 can mean no usable frame, no original at that path, or the last link removed.
uint32_t CommonCacheMetadataMap::AddHardOriginalBackLink(HideEnum::LxTransID trans_id,
                                                         const std::string& original,
                                                         const std::string& link, bool remove) {
  Frame frame(*this, trans_id, "CommonCacheMetadataMap::AddHardOriginalBackLink", false);
  if (!frame.Usable()) {
    return 0;
  }
  SpReadWriteSession& s = frame.Session();
  ReportBadRecordPath(original, "AddHardOriginalBackLink");
  const SpKey128 key = DirKey(original);
  SpDirRecord* r = s.GetDirRecordForUpdate(key);
  if (r == nullptr || (r->LoadFlags() & SpDirFlag::kHardOriginal) == 0) {
    return 0;
  }
  const char* t = r->LinkText();
  const uint64_t text_length = t != nullptr ? strlen(t) : 0;
  std::vector<std::string> links = r->BackLinks();
  const uint32_t n = static_cast<uint32_t>(links.size());
  const auto it = std::find(links.begin(), links.end(), link);
  // True in the two cases without work: adding a link that is listed already, and removing one
  // that is not. This keeps the list free of duplicates and makes sure `it` is valid for the erase
  // below.
  if ((it != links.end()) != remove) {
    return n;  // nothing to change
  }
  if (remove) {
    links.erase(it);
  } else {
    links.push_back(link);
  }
  // Each link takes its length plus a zero byte, and the list one byte more. Links of 3 and 2
  // characters give 1 + 4 + 3 = 8; with a target of 10 characters that is 18 / 16 + 1 = 2 slots.
  uint64_t size = 1;
  for (const std::string& l : links) {
    size += uint64_t{l.size()} + 1;
  }
  SpDirRecord* copy =
      SpDirRecord::New(s.TransId(), key, r, kSpHintExact + ((size + text_length) / 16 + 1));
  if (copy == nullptr) {
    return n;
  }
  // The list may still not fit into the copy. Then the stored record stays untouched and errno
  // tells this case from the other failures.
  if (!copy->SetBackLinks(links)) {
    SpDirRecord::Delete(copy);
    errno = ENAMETOOLONG;
    return n;
  }
  const bool ok = PutDirRecord(s, key, copy);
  SpDirRecord::Delete(copy);
  if (!ok || !frame.Finish()) {
    return n;
  }
  return static_cast<uint32_t>(links.size());
}

// Makes new_path the original in place of old_path. The remaining back links are rewritten to
// point to it, then the new original is stored with the old attributes, and the old record is
// marked deleted last. Back links are kept relative to a prefix of prefix_length characters.
bool CommonCacheMetadataMap::MoveHardlinkOriginalEntry(
    HideEnum::LxTransID trans_id, const std::string& old_path, const std::string& new_path,
    size_t prefix_length, const std::vector<std::string>& expected, const std::string& link_text,
    uint64_t hash) {
  // substr(prefix_length) below throws if new_path is shorter than the prefix, so this is checked
  // first.
  if (new_path.size() < prefix_length) {
    errno = EINVAL;
    return false;
  }
  Frame frame(*this, trans_id, "CommonCacheMetadataMap::MoveHardlinkOriginalEntry", true);
  if (!frame.Usable()) {
    return false;
  }
  SpReadWriteSession& s = frame.Session();
  ReportBadRecordPath(old_path, "MoveHardlinkOriginalEntry");
  const SpDirRecord* r = s.GetDirRecordForUpdate(DirKey(old_path));
  if (r == nullptr || (r->LoadFlags() & SpDirFlag::kHardOriginal) == 0) {
    return false;
  }
  if (r->BackLinks() != expected) {
    return false;  // the caller worked from an outdated list
  }
  // All that is needed of the old record is copied before the first write, since `r` may not
  // remain valid once other records are stored.
  CloudList::TransportStat st;
  st.mode = r->stat.mode;
  st.uid = r->stat.uid;
  st.gid = r->stat.gid;
  st.size = AtomicGet(r->stat.size);
  st.atime = ToTransport(r->stat.atime);
  st.mtime = ToTransport(r->stat.mtime);
  st.ctime = ToTransport(r->stat.ctime);
  const bool was_symlink = (r->LoadFlags() & SpDirFlag::kSymlink) != 0;
  const std::string prefix = old_path.substr(0, std::min(prefix_length, old_path.size()));
  // With prefix_length 3, "/m/a/x" becomes "a/x", the form in which the other links name their
  // original. An expected entry "b/y" is turned back into "/m/b/y" in the loop.
  const std::string new_back = new_path.substr(prefix_length);
  std::vector<std::string> kept;
  for (const std::string& e : expected) {
    const std::string full = prefix + e;
    // new_path may itself have been one of the links. As the new original it must not appear in
    // its own list of back links.
    if (full == new_path) {
      continue;
    }
    kept.push_back(e);
    ReportBadRecordPath(full, "MoveHardlinkOriginalEntry");
    s.GetDirRecordForUpdate(DirKey(full));
    auto link = std::make_shared<CloudList::TransportRecordHardLink>(
        full, LastElement(full), "", CloudList::TransportStat{}, new_back, 0, !link_text.empty(),
        false, hash, std::vector<std::string>{});
    JustAddFileEntry(frame.Context(), link, nullptr, SpDirFlag::kCloudStat, 0, 0);
    AddToParentDirectory(s, full, 3, 0);
  }
  if (kept.empty()) {
    LogPrintf(kLogTrace, "Number of kept referees in cache is now zero! Moving hardlink %s to %s",
              old_path.c_str(), new_path.c_str());
  }
  auto moved = std::make_shared<CloudList::TransportRecordHardLink>(
      new_path, LastElement(new_path), "", st, link_text, 0, was_symlink, true, hash, kept);
  if (!JustAddFileEntry(frame.Context(), moved, nullptr, SpDirFlag::kCloudStat, 0, 0)) {
    return false;
  }
  AddToParentDirectory(s, new_path, 3, 0);
  // Comes after the new original is in place, so a failure to add that one returns before the old
  // record is touched.
  JustDeleteObject(frame.Context(), old_path, SpDirFlag::kDeletedByAction, 0);
  return frame.Finish();
}

// ---------------------------------------------------------------------------------------------
// Metadata, entity tags, placeholders

bool CommonCacheMetadataMap::UpdateMetadata(HideEnum::LxTransID trans_id, const SpKey128& key,
                                            const std::string& name, const void* value,
                                            uint32_t length) {
  if (name.empty()) {
    return false;
  }
  Frame frame(*this, trans_id, "CommonCacheMetadataMap::UpdateMetadata", false);
  if (!frame.Usable()) {
    return false;
  }
  SpReadWriteSession& s = frame.Session();
  std::vector<FileValueItem> items;
  if (const SpRecordBase* r = GetFileRecordForUpdate(s, key)) {
    // An expired record counts as empty: its old items are not carried over, and the rebuilt
    // record holds at most the item given here.
    if (!s.IsExpired(r)) {
      items = ReadFileRecord(r);
    }
  }
  const bool has_value = value != nullptr && length != 0;
  auto it = std::find_if(items.begin(), items.end(),
                         [&](const FileValueItem& item) { return item.name == name; });
  if (it != items.end()) {
    if (has_value) {
      it->value.assign(static_cast<const char*>(value), length);
    } else {
      items.erase(it);
    }
  } else if (has_value) {
    items.push_back(FileValueItem{name, std::string(static_cast<const char*>(value), length)});
  }
  SpRecordBase* built = BuildFileRecord(s.TransId(), items);
  if (built == nullptr) {
    return false;
  }
  const bool ok = PutFileRecord(s, key, built);
  FreeFileRecord(built);
  // Finish runs only after a successful put; the built record has been freed by then in either
  // case.
  return ok && frame.Finish();
}

// Replaces a record's entity tag by storing a copy made with the new one. An unchanged tag skips
// the copy, and a missing record gives false instead of being created.
bool CommonCacheMetadataMap::UpdateETag(HideEnum::LxTransID trans_id, const SpKey128& key,
                                        const std::string& etag) {
  Frame frame(*this, trans_id, "CommonCacheMetadataMap::UpdateETag", false);
  if (!frame.Usable()) {
    return false;
  }
  SpReadWriteSession& s = frame.Session();
  const SpDirRecord* r = s.GetDirRecordForUpdate(key);
  if (r == nullptr) {
    return false;
  }
  if (etag == r->SecondText()) {
    return frame.Finish();
  }
  // A link record keeps its link area, so a tagged link keeps its target.
  SpDirRecord* copy = CopyRecordAs(trans_id, key, r, r->Path(), etag);
  if (copy == nullptr) {
    return false;
  }
  const bool ok = PutDirRecord(s, key, copy);
  SpDirRecord::Delete(copy);
  return ok && frame.Finish();
}

// Stores an injected record for a file whose details are not known from the bucket. A new file
// gets size 0 and a create mark; an existing one takes over what its current record knows.
bool CommonCacheMetadataMap::AddFilePlaceHolderEntry(HideEnum::LxTransID trans_id,
                                                     const std::string& path, bool new_file,
                                                     uint32_t quiet) {
  Frame frame(*this, trans_id, "CommonCacheMetadataMap::AddFilePlaceHolderEntry", false);
  if (!frame.Usable()) {
    return false;
  }
  SpReadWriteSession& s = frame.Session();
  uint64_t size = 0;
  uint32_t detail = SpDirFlag::kInjected;
  uint32_t extra = 0;
  if (new_file) {
    extra = SpDirFlag::kCreateRequested;
  } else {
    ReportBadRecordPath(path, "AddFilePlaceHolderEntry");
    if (const SpDirRecord* r = s.GetDirRecordForUpdate(DirKey(path))) {
      // Flags of 0xFFFF or less carry no detail, so the size stays 0. At 0x10000 the size is kept
      // with kInjected alone; from 0x20000 on kCloudDirent is added too, so that the placeholder
      // does not rank below the record it replaces.
      if (r->LoadFlags() > 0xFFFF) {
        size = AtomicGet(r->stat.size);
        detail = r->LoadFlags() < 0x20000 ? SpDirFlag::kInjected
                                          : SpDirFlag::kInjected | SpDirFlag::kCloudDirent;
      }
    }
    // Only the low four bits decide: 0 becomes 4, while a value such as 2 is passed on unchanged.
    if ((quiet & 0xF) == 0) {
      quiet = 4;  // a placeholder for an existing file is no creation
    }
  }
  auto record = std::make_shared<CloudList::TransportRecord>('F', path, "", "", size, 0);
  if (!JustAddFileEntry(frame.Context(), record, nullptr, detail, extra, quiet)) {
    return false;
  }
  AddToParentDirectory(s, record->name(), 3, 0);
  return frame.Finish();
}

void CommonCacheMetadataMap::AddFileAndOrDirEntry(HideEnum::LxTransID trans_id,
                                                  const std::string& directory,
                                                  const TransportPtr& file, const TransportPtr& dir,
                                                  const TransportList* listed,
                                                  const AttributeMap* attrs, uint32_t quiet,
                                                  ListingStatus status) {
  // Checked before the Frame is opened, so a failed listing does not even start a transaction.
  if (!status.ok()) {
    return;  // a failed listing adds nothing and removes nothing
  }
  Frame frame(*this, trans_id, "CommonCacheMetadataMap::AddFileAndOrDirEntry", (quiet & 0xF) != 0);
  if (!frame.Usable()) {
    return;
  }
  ModifyContext& ctx = frame.Context();
  constexpr uint32_t kListed = 8 | AddOption::kLearned;
  if (file != nullptr) {
    JustAddFileEntry(ctx, file, attrs, SpDirFlag::kCloudStat, 0, kListed);
    AddToParentDirectory(ctx.session, file->name(), 3, 0);
  }
  if (dir != nullptr) {
    // With a listing, `dir` serves as the directory's own record, supplying its tag, time and size
    // when that record is built anew, and the listed entries are merged as children. Without one,
    // the directory is added as a single entry.
    if (listed != nullptr) {
      // JustInsertDirObject takes the path by reference and appends a slash, so it works on a copy
      // of the caller's constant string.
      std::string d = directory;
      if (!JustInsertDirObject(ctx, d, dir, *listed, attrs, kListed)) {
        // False also covers harmless refusals, such as a directory whose complete listing is still
        // current. Finish runs all the same, because the file's entry may have been added above;
        // only the parent's entry for the directory is left out.
        frame.Finish();
        return;
      }
    } else {
      JustAddFileEntry(ctx, dir, attrs, SpDirFlag::kCloudStat, 0, kListed);
    }
    AddToParentDirectory(ctx.session, dir->name(), 2, 0);
  } else if (listed != nullptr) {
    // Entries without a directory record are added one by one. They only add: names missing from
    // the list are not marked deleted, which needs the merge done by JustInsertDirObject.
    for (const TransportPtr& entry : *listed) {
      if (entry == nullptr) {
        continue;
      }
      JustAddFileEntry(ctx, entry, attrs, SpDirFlag::kCloudStat, 0, kListed);
      AddToParentDirectory(ctx.session, entry->name(), 5, 0);
    }
  }
  frame.Finish();
}

}  // namespace tovi
