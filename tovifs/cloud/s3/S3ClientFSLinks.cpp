// Symbolic and hard links of S3ClientFS. S3 has neither: a link is an entry of the metadata
// cache plus empty side objects in the hidden attribute area of its directory, whose names
// carry the link (its target, or for a hard link the original's key and the referees). No link
// writes an object body; the object of a hard-linked file stays under its first name.
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "tovifs/attributes/LinkRecords.h"
#include "tovifs/cloud/CloudClientManager.h"
#include "tovifs/cloud/s3/S3ClientFS.h"
#include "tovifs/cloud/s3/S3ClientFileOps.h"
#include "tovifs/cloud/s3/S3CopyFileHandler.h"
#include "tovifs/foundation/ProcessLogger.h"
#include "tovifs/metadata/ClientFileCCMA.h"

namespace tovi {

namespace {

using Ops = S3ClientFileOps;

std::shared_ptr<S3Client> S3ClientOf(const CloudClientPtr& client) {
  auto slot = std::dynamic_pointer_cast<S3MetadataClient>(client);
  return slot != nullptr ? slot->client() : nullptr;
}

bool IsBucketTop(const CLOUDURI& location) {
  return (location.prefix.empty() || location.prefix == "/") && location.name.empty();
}

// Writes the dated removal record of the link records of `cloud`: it hides them from every
// later listing. 0, or -1 with errno.
int WriteLinkRemovalRecord(const std::shared_ptr<S3Client>& client, const std::string& cloud) {
  const ListingSettings limits = S3MetadataClient(client).Settings();
  PosixAttributes none;
  none.st_mode = kModeNotSet;
  const std::vector<std::string> names =
      BuildLinkRecordNames(cloud, std::nullopt, none, limits.splitAt >= 2 ? limits.splitAt : 250,
                           limits.maxPath, true, 0, 0);
  if (names.empty()) {
    if (errno == 0) errno = ENAMETOOLONG;
    return -1;
  }
  for (const std::string& name : names) {
    if (Ops::CreateEmptyFile(client, S3ClientManager::Instance()->ParseUri(name), false, false) !=
        0) {
      LogPrintf(kLogError, "The removal record of the link %s could not be written",
                cloud.c_str());
      return -1;
    }
  }
  return 0;
}

}  // namespace

SideFileOps S3ClientFS::LinkSideFileOps() {
  SideFileOps ops;
  ops.create = [](const CloudClientPtr& client, const CLOUDURI& location) {
    return Ops::CreateEmptyFile(S3ClientOf(client), location, false, false);
  };
  ops.remove = [](const CloudClientPtr& client, const CLOUDURI& location) {
    (void)Ops::Rm(S3ClientOf(client), location, 0);
  };
  return ops;
}

void S3ClientFS::TouchParentOf(const std::string& cloud) {
  TouchCloudParent(*this, cloud);
}

void S3ClientFS::FillLinkStat(const Target& t, const CloudList::TransportRecord& record,
                              PosixStat& st) {
  FillHardLinkStat(*this, Cache(), t.location, t.slot, record, st);
}

std::string S3ClientFS::readlink(const char* path, bool& hard_link) {
  hard_link = false;
  const int saved = errno;
  Target t = Resolve(path, false);
  if (t.client == nullptr) {
    errno = EINVAL;
    return std::string();
  }
  if (!PosixApplies(*t.client)) {
    errno = ENOTSUP;
    return std::string();
  }
  errno = saved;
  return ReadCachedLink(Cache(), t.cloud, t.slot, hard_link);
}

bool S3ClientFS::link(const char* existing_path, const char* new_path) {
  const int saved = errno;
  if (existing_path == nullptr || new_path == nullptr || std::strlen(existing_path) < 2 ||
      std::strlen(new_path) < 2) {
    errno = EACCES;
    return false;
  }
  Target from = Resolve(existing_path, false);
  if (from.client == nullptr) {
    errno = EINVAL;
    return false;
  }
  if (!PosixApplies(*from.client)) {
    // The bucket keeps no links: refused like a symbolic link there, and not made another way
    // (a copy in its place would not be the same file).
    errno = EPERM;
    return false;
  }
  Target to = Resolve(new_path, false);
  if (from.location.leading != to.location.leading || from.location.bucket != to.location.bucket) {
    errno = EXDEV;  // hard links do not cross buckets
    return false;
  }
  if (!IsWithinPathLimits(from.location) || !IsWithinPathLimits(to.location)) {
    errno = ENAMETOOLONG;
    return false;
  }
  if (IsBucketTop(from.location) || IsBucketTop(to.location)) {
    errno = EACCES;
    return false;
  }
  if (to.client == nullptr) {
    errno = EINVAL;
    return false;
  }
  if (!AddCachedHardLink(*this, Cache(), from.location, from.cloud, from.slot, to.location,
                         to.cloud, to.slot, LinkSideFileOps())) {
    return false;
  }
  TouchParentOf(to.cloud);
  errno = saved;
  return true;
}

bool S3ClientFS::symlink(const char* target, const char* link_path) {
  const int saved = errno;
  if (target == nullptr || target[0] == '\0') {
    errno = EINVAL;
    return false;
  }
  Target t = Resolve(link_path, false);
  if (t.client == nullptr) {
    errno = EINVAL;
    return false;
  }
  if (!PosixApplies(*t.client)) {
    errno = ENOTSUP;
    return false;
  }
  if (!IsWithinPathLimits(t.location)) {
    errno = ENAMETOOLONG;
    return false;
  }
  if (IsBucketTop(t.location)) {
    errno = EACCES;
    return false;
  }
  // A deletion of the same name still queued finishes first, or it would remove the link.
  if (queue_->Remove(t.location, false, true) != 0) return false;
  S3CachedMetadata& cache = Cache();
  if (cache.SmartGetStatInfo(t.cloud, true, t.slot, 0).record != nullptr) {
    errno = EEXIST;
    return false;
  }
  errno = saved;
  const PosixTime now = WallClockNow();
  const uint64_t now_ms = static_cast<uint64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
  if (!cache.AddSymlink(t.location, t.cloud, target, t.slot, now_ms, LinkSideFileOps())) {
    return false;
  }
  TouchParentOf(t.cloud);
  errno = saved;
  return true;
}

int S3ClientFS::RemoveLinkName(const Target& t, const TransportPtr& record) {
  S3CachedMetadata& cache = Cache();
  const char kind = record->kind();
  auto link = std::dynamic_pointer_cast<CloudList::TransportRecordSymlink>(record);
  if (link == nullptr || !IsLinkKind(kind)) return 1;
  if (kind == 'H' || kind == 'h') {
    if (!IsSafeLinkKey(link->target())) {
      errno = EINVAL;
      return -1;
    }
    return cache.RemoveHardLinkEntry(t.location, t.cloud, link->target(), t.slot,
                                     LinkSideFileOps())
               ? 0
               : -1;
  }
  if (kind == 'S') {
    if (WriteLinkRemovalRecord(t.client, t.cloud) != 0) return -1;
    cache.DeleteObject(cache.NewTransID(), t.cloud, 3, SpDirFlag::kDeletedByAction, 0);
    return 0;
  }
  auto hard = std::dynamic_pointer_cast<CloudList::TransportRecordHardLink>(record);
  if (hard == nullptr) return 1;
  if (hard->backLinks().empty()) {
    // The last name of a once hard-linked file: its object goes as any other, and its link
    // records must not bring the name back in a later listing.
    if (WriteLinkRemovalRecord(t.client, t.cloud) != 0) return -1;
    return 1;
  }
  // The first name goes; its last referee becomes the object's name.
  const std::string referee = hard->backLinks().back();
  if (!IsSafeLinkKey(referee)) {
    errno = EINVAL;
    return -1;
  }
  const CLOUDURI heir = LinkKeyLocation(t.location, referee);
  if (kind == 'f') {
    S3CopyFileHandler copy(t.client, t.location, t.client, heir, {}, false);
    if (copy.failed() || copy.Start() != 0) {
      errno = EIO;
      return -1;
    }
  }
  auto [moved, error] = cache.MoveHardLinkOriginal(t.location, t.cloud, t.slot, referee,
                                                   LinkSideFileOps());
  if (error != 0) {
    errno = error;
    return -1;
  }
  (void)moved;
  if (kind == 'f') {
    cache.DeleteObject(cache.NewTransID(), t.cloud, 3, SpDirFlag::kDeletedByAction, 0);
    queue_->Add(t.location, false);
  }
  return 0;
}

}  // namespace tovi
