// Hard-link and symbolic-link side files: empty objects whose names carry the link records,
// written before the record store is changed (and rolled back when one of them fails).
#include <cerrno>

#include "tovifs/foundation/ProcessLogger.h"
#include "tovifs/metadata/CommonCacheMetadata.h"

namespace tovi {

namespace {

// Joins prefix and name into the object key, dropping a prefix that is just "/": "/" with "a/b"
// gives "a/b", and "dir/" with "x" gives "dir/x". An empty result means the location names no
// object, which AddSymlink and AddHardLink refuse with EACCES.
std::string PlainKey(const CLOUDURI& l) {
  return (l.prefix == "/" ? std::string() : l.prefix) + l.name;
}

bool IsSymlinkKind(char kind) {
  return kind == 'S' || kind == 's' || kind == 'h';
}

// A null record, or one that is not a TransportRecordSymlink, gives an empty text, so callers
// cannot tell it from a link with an empty target.
std::string TargetOf(const TransportPtr& r) {
  auto link = std::dynamic_pointer_cast<CloudList::TransportRecordSymlink>(r);
  return link != nullptr ? link->target() : std::string();
}

// The location of the object named by a back link or link text ("/" + object key).
CLOUDURI FromLinkText(CLOUDURI location, const std::string& text) {
  // The whole key goes into the name, so a prefix left from the link's own directory would be put
  // in front of it. Scheme, leading part and bucket stay, which places the result in the same
  // bucket as the given location.
  location.prefix.clear();
  // The first character is dropped unchecked, so the text has to begin with "/". The test for
  // empty is needed because substr(1) throws on an empty string.
  location.name = text.empty() ? text : text.substr(1);
  return location;
}

}  // namespace

std::string FormatLocation(const CLOUDURI& l, int form) {
  std::string key = l.prefix == "/" ? std::string() : l.prefix;
  key += l.name;
  if (form == 0) {
    return !key.empty() && key.front() == '/' ? key.substr(1) : key;
  }
  // An empty key becomes "/" here, so a result of form 1 is never empty and cannot serve as the
  // test for a missing key.
  std::string with_slash = (!key.empty() && key.front() == '/') ? key : "/" + key;
  if (form == 1) {
    return with_slash;
  }
  std::string bucket;
  if (!l.leading.empty() && !l.bucket.empty()) {
    bucket = l.leading + "/";
  }
  bucket += l.bucket + with_slash;
  return form == 2 ? bucket : l.scheme + "://" + bucket;
}

// Creates one object per name, in list order, and stops at the first failure. The location
// supplies only the bucket, as each name is a full key. With three names and a failure on the
// third, `created` is 2 and rollback removes the first two; the failed one is not removed, and
// results of the removals are ignored. An empty list succeeds without a call.
bool CommonCacheMetadataHybrid::WriteSideFiles(const CloudClientPtr& client, CLOUDURI location,
                                               const std::vector<std::string>& names,
                                               const SideFileOps& ops, bool rollback) {
  location.prefix.clear();
  size_t created = 0;
  for (; created < names.size(); ++created) {
    location.name = names[created];
    if (!ops.create || ops.create(client, location) != 0) {
      break;
    }
  }
  if (created == names.size()) {
    return true;
  }
  if (rollback && ops.remove) {
    for (size_t i = 0; i < created; ++i) {
      location.name = names[i];
      ops.remove(client, location);
    }
  }
  // Set after the removals, since those calls may change errno themselves.
  errno = EPERM;
  return false;
}

bool CommonCacheMetadataHybrid::AddSymlink(const CLOUDURI& location, const std::string& path,
                                           const std::string& target,
                                           const CloudClientPtr& client, uint64_t time_ms,
                                           const SideFileOps& ops) {
  const std::string key = PlainKey(location);
  if (key.empty() || namer_ == nullptr) {
    errno = EACCES;
    return false;
  }
  const ListingSettings limits = GetListingSettings(path);
  std::vector<std::string> names = namer_->AttributeObjectNames(key, &target, 0x1, 0, false, limits);
  if (names.empty()) {
    errno = EACCES;
    return false;
  }
  // The entry below is added only once each side file exists, so a failure here leaves the record
  // store as it was.
  if (!WriteSideFiles(client, location, names, ops, true)) {
    return false;
  }
  // Without a "/" in the path, rfind gives npos, and npos + 1 wraps to 0, so the whole path
  // becomes the name.
  const std::string name = path.substr(path.rfind('/') + 1);
  auto record = std::make_shared<CloudList::TransportRecordSymlink>(path, name, "", target, time_ms);
  AddFileEntryHybrid(NewTransID(), record);
  return true;
}

// Works in two stages: an original that is not yet a hard-link original gets its own side files
// and is converted, then the link's side files, entry and back link are added. Each stage has its
// own batch, so a rollback in the second removes only the second's files.
bool CommonCacheMetadataHybrid::AddHardLink(const CLOUDURI& link_location,
                                            const std::string& link_path,
                                            const CLOUDURI& original_location,
                                            const std::string& original_path,
                                            const CloudClientPtr& client, const SideFileOps& ops) {
  StatInfoResult found = SmartGetStatInfoCache(*this, original_path, false,
                                               DepthOf(client, original_path), 0);
  const TransportPtr r = found.record;
  if (r == nullptr) {
    errno = ENOENT;  // the original is not known: nothing is written
    return false;
  }
  if (namer_ == nullptr) {
    errno = EACCES;
    return false;
  }
  const ListingSettings limits = GetListingSettings(original_path);
  const bool symlink = IsSymlinkKind(r->kind());
  // Taken once, before the conversion: the same value goes into the original's side files, its
  // converted entry, the link's side files and the link's entry, and ties them together.
  const uint64_t hash = r->Hash();
  // Kinds 'f' and 's' are hard-link originals already, so a second link to the same object skips
  // this stage.
  if (r->kind() != 'f' && r->kind() != 's') {
    const std::string target = symlink ? TargetOf(r) : std::string();
    const std::string key = PlainKey(original_location);
    std::vector<std::string> names;
    // An empty key leaves `names` empty, so the check below refuses it together with a refusal by
    // the namer.
    if (!key.empty()) {
      names = namer_->AttributeObjectNames(key, symlink ? &target : nullptr, symlink ? 0x7 : 0x6,
                                           hash, false, limits);
    }
    if (names.empty()) {
      errno = EACCES;
      return false;
    }
    if (!WriteSideFiles(client, original_location, names, ops, true)) {
      return false;
    }
    ConvertEntryToHardLinkOriginal(NewTransID(), original_path, hash);
  }
  const std::string link_key = FormatLocation(link_location, 1);
  const std::string original_key = FormatLocation(original_location, 1);
  // Tests the plain keys because the two texts above hold at least "/" even when there is no key.
  if (PlainKey(link_location).empty() || PlainKey(original_location).empty()) {
    errno = EACCES;
    return false;
  }
  std::vector<std::string> names = namer_->AttributeObjectNames(
      link_key, &original_key, symlink ? 0x3 : 0x2, hash, false, limits);
  std::vector<std::string> pair = namer_->HardLinkPairNames(original_key, link_key, false, limits);
  if (names.empty() || pair.empty()) {
    errno = EACCES;
    return false;
  }
  // One list for both kinds of names, so that a failure in either rolls back both.
  names.insert(names.end(), pair.begin(), pair.end());
  if (!WriteSideFiles(client, link_location, names, ops, true)) {
    return false;
  }
  auto entry = std::make_shared<CloudList::TransportRecordHardLink>(
      link_path, link_path.substr(link_path.rfind('/') + 1), r->etag(), CloudList::TransportStat{},
      original_key, 0, symlink, false, hash, std::vector<std::string>{});
  AddFileEntryHybrid(NewTransID(), entry);
  // The last argument tells adding (false) from taking away (true). The key is stored with its
  // leading "/", the form FromLinkText turns back into a location.
  AddHardOriginalBackLink(NewTransID(), original_path, link_key, false);
  return true;
}

// A removal is recorded by creating further side files, whose names are asked for with the removal
// argument set to true; the earlier ones are not deleted here. Only then does the store lose the
// link's entry and the original its back link.
bool CommonCacheMetadataHybrid::RemoveHardLinkEntry(const CLOUDURI& location,
                                                    const std::string& path,
                                                    const std::string& link_text,
                                                    const CloudClientPtr& client,
                                                    const SideFileOps& ops) {
  if (namer_ == nullptr) {
    errno = EACCES;
    return false;
  }
  const CLOUDURI original = FromLinkText(location, link_text);
  const std::string original_path = FormatLocation(original, 3);
  const ListingSettings limits = GetListingSettings(path);
  const std::string link_key = FormatLocation(location, 1);
  const std::string original_key = FormatLocation(original, 1);
  std::vector<std::string> names =
      namer_->AttributeObjectNames(link_key, &original_key, 0x2, 0, true, limits);
  std::vector<std::string> pair = namer_->HardLinkPairNames(original_key, link_key, true, limits);
  if (names.empty() || pair.empty()) {
    errno = EACCES;
    return false;
  }
  names.insert(names.end(), pair.begin(), pair.end());
  if (!WriteSideFiles(client, location, names, ops, true)) {
    return false;
  }
  // Both store changes share one transaction ID, as they are two halves of one removal.
  const HideEnum::LxTransID trans_id = NewTransID();
  DeleteObject(trans_id, path, 3, SpDirFlag::kDeletedByAction, 0);
  AddHardOriginalBackLink(trans_id, original_path, link_key, true);
  return true;
}

// Gives a link a new name while its original stays in place. The new link's files and the old
// link's removal files go out as one batch, then the store gets the new entry, the swapped back
// links and the deletion of the old entry.
bool CommonCacheMetadataHybrid::RenameHardLink(const CLOUDURI& old_location,
                                               const std::string& old_path,
                                               const std::string& link_text,
                                               const std::string& new_path,
                                               const CloudClientPtr& client,
                                               const SideFileOps& ops) {
  const CLOUDURI original = FromLinkText(old_location, link_text);
  const std::string original_path = FormatLocation(original, 3);
  size_t cut = original.scheme.size() + 3 + original.leading.size() +
               ((!original.leading.empty() && !original.bucket.empty()) ? 1 : 0) +
               original.bucket.size() + 1;
  CLOUDURI new_location = original;
  new_location.name = new_path.size() > cut ? new_path.substr(cut) : std::string();
  StatInfoResult found = SmartGetStatInfoCache(*this, original_path, true,
                                               DepthOf(client, original_path), 32);
  // Unlike AddHardLink, this does not convert an original: one that is not found or has another
  // kind ends the rename with EMLINK before anything is written.
  if (found.record == nullptr || (found.record->kind() != 'f' && found.record->kind() != 's')) {
    errno = EMLINK;
    return false;
  }
  if (namer_ == nullptr) {
    errno = EACCES;
    return false;
  }
  const TransportPtr r = found.record;
  const bool symlink = r->kind() == 's';
  const uint64_t hash = r->Hash();
  const ListingSettings limits = GetListingSettings(old_path);
  const std::string original_key = FormatLocation(original, 1);
  const std::string new_key = FormatLocation(new_location, 1);
  const std::string old_key = FormatLocation(old_location, 1);
  std::vector<std::string> add = namer_->AttributeObjectNames(
      new_key, &original_key, symlink ? 0x3 : 0x2, hash, false, limits);
  std::vector<std::string> add_pair = namer_->HardLinkPairNames(original_key, new_key, false, limits);
  std::vector<std::string> del = namer_->AttributeObjectNames(
      old_key, &original_key, symlink ? 0x3 : 0x2, hash, true, limits);
  std::vector<std::string> del_pair = namer_->HardLinkPairNames(original_key, old_key, true, limits);
  // All four lists must be there before the first file is created, otherwise the new name could be
  // recorded without the old one's removal.
  if (add.empty() || add_pair.empty() || del.empty() || del_pair.empty()) {
    errno = EACCES;
    return false;
  }
  // The order is the order of creation: the new link's files come before those that remove the old
  // one.
  std::vector<std::string> names = add;
  names.insert(names.end(), add_pair.begin(), add_pair.end());
  names.insert(names.end(), del.begin(), del.end());
  names.insert(names.end(), del_pair.begin(), del_pair.end());
  if (!WriteSideFiles(client, old_location, names, ops, true)) {
    return false;
  }
  auto entry = std::make_shared<CloudList::TransportRecordHardLink>(
      new_path, new_path.substr(new_path.rfind('/') + 1), r->etag(), CloudList::TransportStat{},
      link_text, 0, symlink, false, hash, std::vector<std::string>{});
  AddFileEntryHybrid(NewTransID(), entry);
  // The original's back links are object keys with a leading "/": swap the old for the new.
  const HideEnum::LxTransID trans_id = NewTransID();
  AddHardOriginalBackLink(trans_id, original_path, old_key, true);
  AddHardOriginalBackLink(trans_id, original_path, new_key, false);
  DeleteObject(trans_id, old_path, 3, SpDirFlag::kDeletedByAction, 0);
  return true;
}

// Makes the link named by `back_link` the new original and points the remaining links at it.
// Errors come back in the second value, not through errno; the first may be empty on success too,
// so callers must test the second.
std::pair<std::string, int> CommonCacheMetadataHybrid::MoveHardLinkOriginal(
    const CLOUDURI& location, const std::string& path, const CloudClientPtr& client,
    const std::string& back_link, const SideFileOps& ops) {
  StatInfoResult found = SmartGetStatInfoCache(*this, path, false, DepthOf(client, path), 32);
  auto g = std::dynamic_pointer_cast<CloudList::TransportRecordHardLink>(found.record);
  if (g == nullptr) {
    return {"", ENOENT};  // no cached hard-link record of the original: nothing is written
  }
  const bool symlink_group = IsSymlinkKind(g->kind());
  // No link is left to take over. The outcome of the marker write is ignored and success is
  // returned, but only a symlink group's entry is deleted here.
  if (back_link.empty()) {
    UpdateHardLinkReferees(location, client, true, ops);
    if (symlink_group) {
      DeleteObject(NewTransID(), path, 3, SpDirFlag::kDeletedByAction, 0);
    }
    return {"", 0};
  }
  if (namer_ == nullptr) {
    return {"", EACCES};
  }
  const ListingSettings limits = GetListingSettings(path);
  const std::string target = g->target();
  // The group keeps its hash across the move, so the new original and the remaining links carry
  // the same one as before.
  const uint64_t hash = g->HardLinkOriginalHash();
  const std::string original_key = FormatLocation(location, 1);
  const CLOUDURI new_original = FromLinkText(location, back_link);
  std::string bucket_prefix = location.scheme + "://";
  if (!location.leading.empty()) {
    bucket_prefix += location.leading + "/";
  }
  bucket_prefix += location.bucket;
  std::vector<std::string> names = namer_->AttributeObjectNames(
      PlainKey(new_original), target.empty() ? nullptr : &target, target.empty() ? 0x6 : 0x7,
      hash, false, limits);
  if (names.empty()) {
    return {"", errno};
  }
  bool only_name = true;
  // For original /a with back links /b and /c, moving to /b: /b gets only the removal of its pair
  // with /a, while /c gets link files naming /b, a new pair with /b and the removal of its pair
  // with /a.
  for (const std::string& e : g->backLinks()) {
    if (e != back_link) {
      const CLOUDURI el = FromLinkText(location, e);
      std::vector<std::string> link = namer_->AttributeObjectNames(
          FormatLocation(el, 1), &back_link, target.empty() ? 0x2 : 0x3, hash, false, limits);
      std::vector<std::string> pair = namer_->HardLinkPairNames(back_link, e, false, limits);
      if (link.empty() || pair.empty()) {
        return {"", EACCES};
      }
      names.insert(names.end(), link.begin(), link.end());
      names.insert(names.end(), pair.begin(), pair.end());
      only_name = false;
    }
    std::vector<std::string> removal = namer_->HardLinkPairNames(original_key, e, true, limits);
    if (removal.empty()) {
      return {"", EACCES};
    }
    names.insert(names.end(), removal.begin(), removal.end());
  }
  std::vector<std::string> marker =
      namer_->AttributeObjectNames(PlainKey(location), nullptr, 0x1, 0, true, limits);
  if (marker.empty()) {
    return {"", EACCES};
  }
  names.insert(names.end(), marker.begin(), marker.end());
  // The flag affects logging only; the files are written the same way in both cases.
  if (only_name) {
    LogPrintf(2, "Number of kept referees/backlinks is now zero! Moving hardlink %s to %s using %i sidefiles\n",
              path.c_str(), back_link.c_str(), static_cast<int>(names.size()));
    for (const std::string& n : names) {
      LogPrintf(2, " - sidefile %s\n", n.c_str());
    }
  }
  if (!WriteSideFiles(client, location, names, ops, true)) {
    return {"", EIO};
  }
  // The full back link list is passed, including the link that becomes the original.
  MoveHardlinkOriginalEntry(NewTransID(), path, bucket_prefix + back_link, bucket_prefix.size(),
                            g->backLinks(), target, hash);
  return {symlink_group ? std::string() : back_link, 0};
}

// Writes a single marker object for the location if a listing finds records there. False covers
// both having nothing to do and a failed write, so it is not by itself an error.
bool CommonCacheMetadataHybrid::UpdateHardLinkReferees(const CLOUDURI& location,
                                                       const CloudClientPtr& client, bool enabled,
                                                       const SideFileOps& ops) {
  if (!enabled || namer_ == nullptr) {
    return false;
  }
  Lister side;
  side.location = PartRecordOf(location, location.name);
  side.mode = 0x12;
  RunLister(client, side);
  if (side.records.empty()) {
    return false;
  }
  std::vector<std::string> names = namer_->AttributeObjectNames(
      PlainKey(location), nullptr, 0x1, 0, true, GetListingSettings(LocationPath(location)));
  // Only the first name is written below, so a result of several names is refused rather than
  // written in part.
  if (names.size() != 1 || !ops.create) {
    return false;
  }
  // Here the key stands in the prefix with an empty name, the reverse of WriteSideFiles; prefix
  // and name joined give the same key.
  CLOUDURI marker = location;
  marker.prefix = names[0];
  marker.name.clear();
  return ops.create(client, marker) == 0;
}

}  // namespace tovi
