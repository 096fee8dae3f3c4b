// Times, modes and links of AZClientFS. A container keeps none of them itself: a change lands
// in the metadata cache at once and reaches the container later through the attribute thread
// (hidden attribute blobs, and blob metadata where the container keeps it). A link is a cache
// entry plus empty side blobs in its directory's hidden attribute area whose names carry the
// link; no link writes a blob body, and a hard-linked file keeps its blob under its first name.
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "tovifs/attributes/LinkRecords.h"
#include "tovifs/cloud/CloudClientManager.h"
#include "tovifs/cloud/CloudFSSupport.h"
#include "tovifs/cloud/CloudLocation.h"
#include "tovifs/cloud/az/AZClientFS.h"
#include "tovifs/cloud/az/AZClientFileOps.h"
#include "tovifs/cloud/az/AZClientListing.h"
#include "tovifs/files/WriteCache.h"
#include "tovifs/foundation/ProcessLogger.h"
#include "tovifs/metadata/ClientFileCCMA.h"

namespace tovi {
namespace {

std::shared_ptr<AZClient> AzureOf(const CloudClientPtr& slot) {
  auto metadata = std::dynamic_pointer_cast<AZMetadataClient>(slot);
  return metadata != nullptr ? metadata->client() : nullptr;
}

bool Unchangeable(const CLOUDURI& location) { return NamesBucketOnly(location); }

int64_t WallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

SideFileOps AZClientFS::SideBlobOps() {
  SideFileOps ops;
  ops.create = [](const CloudClientPtr& slot, const CLOUDURI& location) {
    return AZClientFileOps::CreateEmptyFile(AzureOf(slot), location, true, false);
  };
  ops.remove = [](const CloudClientPtr& slot, const CLOUDURI& location) {
    (void)AZClientFileOps::Rm(AzureOf(slot), location, 0);
  };
  return ops;
}

bool AZClientFS::PosixApplies(const AZClient& client) {
  return IsPosixEnabled(client.GetCredentials(), PosixAttributesApply(ListingSettings{}, Cache()));
}

bool AZClientFS::IsPosixEnabledForEntry(const char* path) {
  Target t = Resolve(path);
  return t.client != nullptr && PosixApplies(*t.client);
}

CLOUDURI AZClientFS::ContainerKey(const CLOUDURI& container, const std::string& key) {
  // The account and container come from `container`, never from the text.
  CLOUDURI out = container;
  const size_t slash = key.rfind('/');
  out.prefix = slash == 0 ? std::string("/") : key.substr(1, slash);
  out.name = key.substr(slash + 1);
  return out;
}

int AZClientFS::LinkRefusal(const Target& t) {
  if (t.client == nullptr) return EINVAL;
  if (!PosixApplies(*t.client)) return ENOTSUP;  // the container keeps no links
  if (!IsWithinPathLimits(t.location)) return ENAMETOOLONG;
  if (Unchangeable(t.location)) return EACCES;
  return 0;
}

bool AZClientFS::utimes(const char* path, const SetAttrRecord& attrs) {
  SavedErrno keep;
  if (path == nullptr || path[0] == '\0') {
    errno = EINVAL;
    return false;
  }
  Target t = Resolve(path);
  if (!IsWithinPathLimits(t.location)) {
    errno = ENAMETOOLONG;
    return false;
  }
  if (t.client == nullptr) {
    errno = ENOENT;
    return false;
  }
  PosixStat st;
  if (stat(path, st, true, nullptr) != 0) {
    errno = ENOENT;
    return false;
  }
  if (Unchangeable(t.location)) {
    errno = EPERM;
    return false;
  }
  if (!PosixApplies(*t.client)) {
    // A new file's upload gives it the current time: touch of a new name succeeds.
    if (!S_ISDIR(st.st_mode) &&
        SetsOnlyTheStoreTime(attrs, Cache().CheckCreateRequested(t.cloud), st.st_mtim)) {
      return true;
    }
    errno = ENOTSUP;  // the container keeps no attributes
    return false;
  }
  const bool directory = S_ISDIR(st.st_mode);
  const std::string cloud = directory ? TrailingSlash(t.cloud) : t.cloud;
  // A closed file's upload still running ends by stamping its own time on the entry: the
  // change goes on after it.
  if (!directory) WriteCache::Instance()->Synchronize(t.cloud, wait_limit_, true);
  AZCachedMetadata& cache = Cache();
  CommonCacheMetadataAdaptor::ClientFileCCMA entry(&cache, cloud.c_str());
  bool changed = false;
  if (attrs.HasUid() || attrs.HasGid()) {
    const int32_t uid = attrs.HasUid() ? static_cast<int32_t>(attrs.uid) : -1;
    const int32_t gid = attrs.HasGid() ? static_cast<int32_t>(attrs.gid) : -1;
    if (!cache.UpdateFileEntryAdaptor(cache.NewTransID(), entry.directoryKey(), -1,
                                      SpTimeField{0, 0, 0}, ForceChange{}, -1, uid, gid,
                                      SpDirFlag::kCloudStat, UpdateOption::kKeepDetail, 0)) {
      errno = EIO;
      return false;
    }
    changed = true;
  }
  if (attrs.HasMode()) {
    const uint32_t type = directory ? S_IFDIR : S_IFREG;
    entry.UpdateMode(static_cast<int32_t>((attrs.mode & S_IFMT) != 0 ? attrs.mode
                                                                      : attrs.mode | type));
    changed = true;
  }
  if (attrs.mtime.tv_sec != SetAttrRecord::kKeepTime) {
    entry.UpdateModificationTime(attrs.mtime);
    changed = true;
  }
  if (!changed) {
    errno = ENOTSUP;  // nothing of the request can be kept
    return false;
  }
  StartAttributeThread();
  cache.SetAttributes(cloud, t.slot, std::string(), std::string(), std::string());
  keep.Restore();
  return true;
}

void AZClientFS::TouchDirectoryOf(const std::string& cloud) {
  const std::string name = NoTrailingSlash(cloud);
  const size_t slash = name.rfind('/');
  if (slash == std::string::npos) return;
  const std::string parent = name.substr(0, slash);
  const CLOUDURI location = ParseAzureUri(parent);
  if (NamesBucketOnly(location)) return;  // the container's top keeps no times
  SetAttrRecord touch;
  const int64_t ms = WallMs();
  touch.mtime = PosixTime{ms / 1000, (ms % 1000) * 1000000};
  SavedErrno keep;
  (void)utimes(parent.substr(parent.find("://") + 3).c_str(), touch);
  keep.Restore();
}

std::string AZClientFS::readlink(const char* path, bool& hard_link) {
  SavedErrno keep;
  hard_link = false;
  Target t = Resolve(path);
  if (t.client == nullptr) {
    errno = EINVAL;
    return std::string();
  }
  if (!PosixApplies(*t.client)) {
    errno = ENOTSUP;
    return std::string();
  }
  StatInfoResult r = Cache().SmartGetStatInfo(t.cloud, true, t.slot, 0);
  if (r.record == nullptr) {
    errno = (r.status == 0 || r.status == 11 || r.status == 120 || r.status == ENODATA)
                ? ENOENT
                : r.status;
    return std::string();
  }
  auto link = std::dynamic_pointer_cast<CloudList::TransportRecordSymlink>(r.record);
  const char kind = r.record->kind();
  // 'S' a symbolic link; 'H'/'h' a further name of a hard-linked file, which answers its
  // original's key. Every other kind (the first name 'f' too) is no link.
  if (link == nullptr || (kind != 'S' && kind != 's' && kind != 'H' && kind != 'h')) {
    errno = EINVAL;
    return std::string();
  }
  hard_link = kind == 'H' || kind == 'h';
  if (hard_link && !IsSafeLinkKey(link->target())) {
    errno = EINVAL;
    return std::string();
  }
  keep.Restore();
  return link->target();
}

bool AZClientFS::link(const char* existing_path, const char* new_path) {
  SavedErrno keep;
  if (existing_path == nullptr || new_path == nullptr || existing_path[0] == '\0' ||
      new_path[0] == '\0') {
    errno = EACCES;
    return false;
  }
  Target from = Resolve(existing_path);
  Target to = Resolve(new_path);
  // A hard link stays in its account and container.
  const bool crossing =
      from.location.leading != to.location.leading || from.location.bucket != to.location.bucket;
  int refused = LinkRefusal(from);
  if (refused != EINVAL && refused != ENOTSUP) {
    if (crossing) {
      refused = EXDEV;
    } else if (refused == 0) {
      refused = LinkRefusal(to);
    }
  }
  // A container without attributes keeps no links: refused like a symbolic link there, and
  // not made another way (a copy in its place would not be the same file).
  if (refused == ENOTSUP) refused = EPERM;
  if (refused != 0) {
    errno = refused;
    return false;
  }
  AZCachedMetadata& cache = Cache();
  if (cache.SmartGetStatInfo(to.cloud, true, to.slot, 0).record != nullptr) {
    errno = EEXIST;
    return false;
  }
  StatInfoResult source = cache.SmartGetStatInfo(from.cloud, true, from.slot, 0);
  if (source.record == nullptr) {
    errno = ENOENT;
    return false;
  }
  const char kind = source.record->kind();
  if (kind == 'D') {
    errno = EPERM;
    return false;
  }
  CLOUDURI original = from.location;
  std::string original_path = from.cloud;
  if (kind == 'H' || kind == 'h') {
    // Linking a further name links its original.
    auto named = std::dynamic_pointer_cast<CloudList::TransportRecordSymlink>(source.record);
    if (named == nullptr || !IsSafeLinkKey(named->target())) {
      errno = EINVAL;
      return false;
    }
    original = ContainerKey(from.location, named->target());
    original_path = CloudUriToPath(original);
    if (cache.SmartGetStatInfo(original_path, true, from.slot, 0).record == nullptr) {
      errno = ENOENT;
      return false;
    }
  }
  if (!cache.AddHardLink(to.location, to.cloud, original, original_path, to.slot, SideBlobOps())) {
    return false;
  }
  CommonCacheMetadataAdaptor::ClientFileCCMA(&cache, original_path.c_str()).MarkTimesUnset();
  StartAttributeThread();
  TouchDirectoryOf(to.cloud);
  keep.Restore();
  return true;
}

bool AZClientFS::symlink(const char* target, const char* link_path) {
  SavedErrno keep;
  if (target == nullptr || target[0] == '\0') {
    errno = EINVAL;
    return false;
  }
  Target t = Resolve(link_path);
  if (const int refused = LinkRefusal(t)) {
    errno = refused;
    return false;
  }
  // A queued deletion of the same name runs first, or it would take the new link with it.
  if (queue_->Remove(t.location, false, true) != 0) return false;
  AZCachedMetadata& cache = Cache();
  if (cache.SmartGetStatInfo(t.cloud, true, t.slot, 0).record != nullptr) {
    errno = EEXIST;
    return false;
  }
  keep.Restore();
  if (!cache.AddSymlink(t.location, t.cloud, target, t.slot, static_cast<uint64_t>(WallMs()),
                        SideBlobOps())) {
    return false;
  }
  StartAttributeThread();
  TouchDirectoryOf(t.cloud);
  keep.Restore();
  return true;
}

}  // namespace tovi

namespace tovi {

int AZClientFS::RemoveLinkName(const Target& t, const TransportPtr& record) {
  const char kind = record->kind();
  auto link = std::dynamic_pointer_cast<CloudList::TransportRecordSymlink>(record);
  if (link == nullptr) return 1;
  AZCachedMetadata& cache = Cache();
  if (kind == 'H' || kind == 'h') {
    if (!IsSafeLinkKey(link->target())) {
      errno = EINVAL;
      return -1;
    }
    return cache.RemoveHardLinkEntry(t.location, t.cloud, link->target(), t.slot, SideBlobOps())
               ? 0
               : -1;
  }
  if (kind == 'S' || kind == 's') {
    // A dated removal record outweighs the link's records in every later listing.
    const ListingSettings limits = ListingSettingsOf(t.client->GetCredentials());
    PosixAttributes none;
    none.st_mode = kModeNotSet;
    const std::vector<std::string> names = BuildLinkRecordNames(
        t.cloud, std::nullopt, none, limits.splitAt >= 2 ? static_cast<size_t>(limits.splitAt) : 250,
        limits.maxPath, true, 0, 0);
    if (names.empty()) return -1;
    for (const std::string& name : names) {
      if (AZClientFileOps::CreateEmptyFile(t.client, ParseAzureUri(name), true, false) != 0) {
        return -1;
      }
    }
    cache.DeleteObject(cache.NewTransID(), t.cloud, 3, SpDirFlag::kDeletedByAction, 0);
    return 0;
  }
  auto hard = std::dynamic_pointer_cast<CloudList::TransportRecordHardLink>(record);
  if (kind != 'f' || hard == nullptr || hard->backLinks().empty()) return 1;
  // The first name of a hard-linked file goes: its blob moves to the last further name.
  const std::string heir = hard->backLinks().back();
  if (!IsSafeLinkKey(heir)) {
    errno = EINVAL;
    return -1;
  }
  Target to = t;
  to.location = ContainerKey(t.location, heir);
  to.cloud = CloudUriToPath(to.location);
  if (CopyBlob(t, to) != 0) return -1;
  auto [moved, error] = cache.MoveHardLinkOriginal(t.location, t.cloud, t.slot, heir, SideBlobOps());
  (void)moved;
  if (error != 0) {
    queue_->Add(to.location, false);  // the copy serves no name
    errno = error;
    return -1;
  }
  cache.DeleteObject(cache.NewTransID(), t.cloud, 3, SpDirFlag::kDeletedByAction, 0);
  queue_->Add(t.location, false);
  return 0;
}

}  // namespace tovi
