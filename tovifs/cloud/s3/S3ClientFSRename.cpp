// Copy, move and rename of S3ClientFS. Every move is a server-side copy followed by a delete of
// the source (queued, as every delete of this file system); a directory tree moves entry by
// entry through the framework's parallel tree move, links through the cache's link records.
// A failed copy never deletes anything, so a failed move leaves the source in place.
#include <cctype>
#include <cerrno>
#include <chrono>
#include <ctime>

#include "tovifs/cloud/CloudClientManager.h"
#include "tovifs/cloud/RenameTree.h"
#include "tovifs/cloud/s3/S3ClientFS.h"
#include "tovifs/cloud/s3/S3ClientFS_internal.h"
#include "tovifs/cloud/s3/S3ClientFileOps.h"
#include "tovifs/cloud/s3/S3CopyFileHandler.h"
#include "tovifs/files/StoredCopies.h"
#include "tovifs/files/WriteCache.h"
#include "tovifs/foundation/CloudOptions.h"
#include "tovifs/foundation/ProcessLogger.h"
#include "tovifs/metadata/ClientFileCCMA.h"

namespace tovi {
namespace {

// Objects larger than this cannot be copied in parts between regions (10000 parts of 192 MiB).
constexpr uint64_t kMaxCrossRegionCopy = uint64_t{2013265920000};
// How long a copy waits for a pending upload of either object.
constexpr auto kUploadWait = std::chrono::minutes(10);

bool EndsWithSlash(const std::string& text) { return !text.empty() && text.back() == '/'; }

std::string Slashed(std::string text) {
  if (!EndsWithSlash(text)) text += '/';
  return text;
}

std::string Unslashed(std::string text) {
  while (EndsWithSlash(text)) text.pop_back();
  return text;
}

bool NamesNoObject(const CLOUDURI& location) {
  return (location.prefix.empty() || location.prefix == "/") && location.name.empty();
}

bool OwnerOnly(const s3api::AccessControlPolicy& acl) {
  return acl.grants.size() == 1 && acl.grants[0].permission == "FULL_CONTROL" &&
         acl.grants[0].grantee_type == "CanonicalUser" && acl.grants[0].id == acl.owner_id;
}

bool IsHardLinkKind(char kind) { return kind == 'f' || kind == 's' || kind == 'H' || kind == 'h'; }

std::shared_ptr<S3Client> ClientOf(const std::string& cloud) {
  return S3ClientManager::Instance()->GetClientAs<S3Client>(cloud, false);
}

// The two ends of a move: their clients and locations.
struct Ends {
  bool ok = false;  // false: a client is missing (errno ENOENT)
  std::shared_ptr<S3Client> source_client;
  std::shared_ptr<S3Client> destination_client;
  CLOUDURI from;
  CLOUDURI to;
};

Ends EndsOf(const std::string& source, const std::string& destination) {
  Ends ends;
  ends.source_client = ClientOf(source);
  ends.destination_client = ClientOf(destination);
  if (ends.source_client == nullptr || ends.destination_client == nullptr) {
    errno = ENOENT;
    return ends;
  }
  ends.from = S3ClientManager::Instance()->ParseUri(source);
  ends.to = S3ClientManager::Instance()->ParseUri(destination);
  ends.ok = true;
  return ends;
}

CloudClientPtr SlotOf(const std::shared_ptr<S3Client>& client) {
  return client != nullptr ? std::make_shared<S3MetadataClient>(client) : nullptr;
}

// The tree move lists directories from this file system's metadata cache.
class CacheRenameListing : public RemoteClientFSCommon::RenameListing {
 public:
  explicit CacheRenameListing(S3CachedMetadata& cache) : cache_(cache) {}
  Result GetCachedListing(const std::string& directory,
                          const std::shared_ptr<CloudClient>& client) override {
    Result out;
    CachedListing listing = cache_.GetCachedListing(
        Slashed(directory), SlotOf(std::dynamic_pointer_cast<S3Client>(client)), 0);
    if (listing.record == nullptr) {
      LogPrintf(kLogError, "Failed to list %s for the move (status %d)", directory.c_str(),
                listing.status);
      out.status = -1;
      return out;
    }
    out.records = std::move(listing.entries);
    RefineListedHardLinks(cache_, SlotOf(std::dynamic_pointer_cast<S3Client>(client)), out.records);
    return out;
  }
  void MarkMoving(const std::string& directory, bool on) override {
    cache_.SetWriteMark(Slashed(directory), cache_.NewTransID(), on);
  }
  void ForgetMovedName(const std::string& path) override {
    cache_.DeleteObject(cache_.NewTransID(), Unslashed(path), 3, SpDirFlag::kDeletedByAction, 0);
  }

 private:
  S3CachedMetadata& cache_;
};

}  // namespace

// ---- copies ----

int S3ClientFS::CopyObject(const std::string& source, const std::string& destination,
                           bool update_cache, const CopyMetadata& metadata, bool no_replace,
                           std::string* etag) {
  const int entry_errno = errno;
  if (etag != nullptr) etag->clear();
  if (source.empty() || destination.empty()) {
    LogPrintf(kLogDebug, "Invalid to call API copy object with empty source %s or dest %s",
              source.c_str(), destination.c_str());
    errno = EINVAL;
    return -1;
  }
  const std::string src = ToCloudUri(source.c_str());
  const std::string dst = ToCloudUri(destination.c_str());
  S3ClientManager* manager = S3ClientManager::Instance();
  const CLOUDURI from = manager->ParseUri(src);
  const CLOUDURI to = manager->ParseUri(dst);
  if (NamesNoObject(from) || NamesNoObject(to)) {
    LogPrintf(kLogDiag, "Invalid to call API copy object for non-objects. source %s and dest %s",
              src.c_str(), dst.c_str());
    errno = ENOSYS;
    return -1;
  }
  // Exactly one of them a directory: refused before anything waits or is sent.
  if (EndsWithSlash(src) != EndsWithSlash(dst)) {
    LogPrintf(kLogDebug,
              "Invalid to call API copy object with non-matching suffixes for source %s and "
              "dest %s",
              src.c_str(), dst.c_str());
    errno = ENOSYS;
    return -1;
  }
  WriteCache::Instance()->Synchronize(src, kUploadWait);
  WriteCache::Instance()->Synchronize(dst, kUploadWait);
  auto source_client = ClientOf(src);
  auto destination_client = ClientOf(dst);
  if (source_client == nullptr || destination_client == nullptr) {
    LogPrintf(kLogWarning, "Clients for specified buckets not available");
    errno = EINVAL;
    return -1;
  }
  const Credentials dc = destination_client->GetCredentials();
  const bool copy_no_replace = (no_replace || s3fs_internal::IsLockFileName(to.name)) && dc.write_condition;
  if (!IsWithinPathLimits(from) || !IsWithinPathLimits(to)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  if (CanCopyBetween(src.c_str(), dst.c_str()) == 0) {
    errno = EXDEV;
    return -1;
  }
  S3CachedMetadata& cache = Cache();
  const CloudClientPtr source_slot = SlotOf(source_client);
  int32_t mask = 0;
  cache.GetCachedModeMasked(src, source_slot, &mask);
  // A queued delete of the destination must not remove the new copy.
  queue_->Remove(to, EndsWithSlash(dst), false);

  const int tries = dc.host_kind == Credentials::Varko ? 2 : 1;
  // The handler's destructor may still send a request (it aborts an upload it prepared), which
  // changes errno: the answer is kept here and errno set once the handler is gone.
  int result = 0;
  int result_errno = 0;
  bool done = false;
  std::string copied_etag;
  for (int attempt = 1; attempt <= tries && !done; ++attempt) {
    S3CopyFileHandler handler(source_client, from, destination_client, to, metadata,
                              copy_no_replace, copy_part_size_.load());
    const int checked = CheckCopyHandler(handler, destination_client, src, dst, entry_errno);
    if (checked != 0) {
      // 1: a directory without marker, its destination was created.
      result = checked == 1 ? 0 : checked;
      result_errno = checked == 1 ? entry_errno : errno;
      done = true;
      continue;
    }
    const int rc = handler.Start();
    if (rc == 0) {
      copied_etag = handler.etag();
      break;
    }
    if (attempt == tries) {
      if (rc != EEXIST) LogPrintf(kLogError, "Failed to copy: %s to %s", src.c_str(), dst.c_str());
      // Start answers an errno value or -1; -1 takes the handler's recorded reason.
      result = -1;
      result_errno = rc > 0 ? rc : (handler.error_code() != 0 ? handler.error_code() : EIO);
      done = true;
    }
  }
  if (done) {
    errno = result_errno;
    return result;
  }

  if ((mask & 0x40) != 0) cache.SetNeedsCreateSynchronization(src, cache.NewTransID(), false);
  // Tags and ACL: a flat copy carries the tags, a multipart one does not; the ACL never goes
  // with the object. A failure here only warns: the data is copied.
  S3ObjectRemoteMetadata remote;
  S3ClientFileOps::GetObjectRemoteMetadata(source_client, from, remote);
  S3ObjectRemoteMetadata tags;
  tags.has_tags = remote.has_tags && !remote.tags.empty() && !dc.no_object_tagging;
  tags.tags = remote.tags;
  if ((!remote.has_tags && !source_client->GetCredentials().no_object_tagging) ||
      (tags.has_tags && !S3ClientFileOps::UploadMetadata(destination_client, to, tags))) {
    LogPrintf(kLogWarning, "Failed to clone tags for %s to %s", src.c_str(), dst.c_str());
  }
  if (dc.no_object_acl)
    LogPrintf(kLogTrace, "Skipping CloneACL due to no_object_acl being set");
  S3ObjectRemoteMetadata acl;
  // The owner's full control alone is what every new object of the same account gets.
  acl.has_acl = remote.has_acl && !(OwnerOnly(remote.acl) && source_client->HasSameCredentials(
                                                                 *destination_client));
  acl.acl = remote.acl;
  if ((!remote.has_acl && !source_client->GetCredentials().no_object_acl) ||
      (acl.has_acl && !dc.no_object_acl &&
       !S3ClientFileOps::UploadMetadata(destination_client, to, acl))) {
    LogPrintf(kLogWarning, "Failed to clone ACL for %s to %s", src.c_str(), dst.c_str());
  }
  if (update_cache) {
    cache.InsertCopyAdaptor(cache.NewTransID(), src, dst, false);
    RecordCopiedTag(dst, copied_etag);
  }
  if (etag != nullptr) *etag = copied_etag;
  errno = entry_errno;
  return 0;
}

void S3ClientFS::RecordCopiedTag(const std::string& destination, const std::string& etag) {
  if (EndsWithSlash(destination)) return;
  S3CachedMetadata& cache = Cache();
  const SpKey128 key = SpKey128::FromPath(kSpClassDirRecord, destination);
  if (etag.empty() || !cache.UpdateETag(cache.NewTransID(), key, etag))
    cache.MakeExpired(cache.NewTransID(), destination, 3);
}

int S3ClientFS::CheckCopyHandler(S3CopyFileHandler& handler,
                                 const std::shared_ptr<S3Client>& destination,
                                 const std::string& source, const std::string& destination_path,
                                 int entry_errno) {
  if (!handler.failed()) return 0;
  if (handler.error_code() == ENOENT && EndsWithSlash(source) &&
      isOfType(source.c_str(), false)) {
    // A directory that exists only as a prefix: there is no marker to copy.
    if (!destination->GetCredentials().directory_markers) {
      errno = entry_errno;
      return -2;
    }
    if (mkdir(destination_path.c_str(), 0) != 0 && errno != EEXIST) return -1;
    errno = entry_errno;
    return 1;
  }
  errno = handler.error_code() != 0 ? handler.error_code() : EIO;
  return -1;
}

int S3ClientFS::remoteCopy(const std::string& source, const std::string& target,
                           int64_t length) {
  if (length >= 0) {
    // Only whole objects are copied by the service; the caller copies parts itself.
    int64_t size = -1;
    if (cachedStatValue(source.c_str(), size) != 0) return -1;
    if (size != length) {
      errno = ENOTSUP;
      return -1;
    }
  }
  return CopyObject(source, target, true, {}, false);
}

int S3ClientFS::CanCopyBetween(const char* first, const char* second) {
  if (first == nullptr || second == nullptr) return 0;
  const int entry_errno = errno;
  auto a = ClientOf(ToCloudUri(first));
  auto b = ClientOf(ToCloudUri(second));
  errno = entry_errno;
  if (a == nullptr || b == nullptr) return 0;
  const Credentials ca = a->GetCredentials();
  const Credentials cb = b->GetCredentials();
  // The service copies only between buckets it serves, for a key that may read the source.
  if (ca.anonymous || ca.access_key_id != cb.access_key_id || ca.endpoint != cb.endpoint) {
    return 0;
  }
  if (ca.region == cb.region) return 1;
  PosixStat st;
  if (stat(first, st, true, nullptr) != 0) {
    errno = entry_errno;
    return 1;
  }
  return static_cast<uint64_t>(st.st_size) <= kMaxCrossRegionCopy ? 1 : 0;
}

// ---- moves ----

int S3ClientFS::remoteMove(const std::string& source, const std::string& destination, int flags,
                           bool update_cache, bool keep_source) {
  const int entry_errno = errno;
  const std::string src = ToCloudUri(source.c_str());
  const std::string dst = ToCloudUri(destination.c_str());
  std::string copied_etag;
  const int rc = CopyObject(src, dst, false, {}, (flags & kMoveNoReplace) != 0, &copied_etag);
  if (rc != 0) return rc;
  const Ends ends = EndsOf(src, dst);
  if (!ends.ok) return -1;
  const auto& source_client = ends.source_client;
  const auto& destination_client = ends.destination_client;
  const bool directory = EndsWithSlash(src);
  S3CachedMetadata& cache = Cache();
  // The destination takes the source's record as a copy: remoteRm below needs the source's
  // record to delete it (in the cache at once, on the bucket through the queue).
  if (update_cache) {
    cache.InsertCopyAdaptor(cache.NewTransID(), src, dst, false);
    RecordCopiedTag(dst, copied_etag);
  }
  // The bytes held of the source go with it when the copy's tag names them (git renames each
  // file it writes into place: the reads after it need not fetch it back).
  if (!directory && !keep_source) {
    StoredCopies::Instance().Moved(StoredCopyKey(S3ClientManager::Instance()->ParseUri(src)),
                                   StoredCopyKey(S3ClientManager::Instance()->ParseUri(dst)),
                                   copied_etag);
  }
  // A directory keeps its marker: the tree move removes emptied directories itself.
  if (!directory && !keep_source && remoteRm(src.c_str()) != 0) {
    // The copy is in place; the source stays as a second name rather than being lost.
    LogPrintf(kLogWarning, "Moved %s to %s but could not delete the source (errno %d)",
              src.c_str(), dst.c_str(), errno);
  }
  ReregisterPosixAttributes(destination_client, dst);
  if (PosixApplies(*destination_client)) TouchParentOf(dst);
  if (PosixApplies(*source_client)) TouchParentOf(src);
  errno = entry_errno;
  return 0;
}

int S3ClientFS::rename(const char* old_path, const char* new_path, bool no_replace) {
  if (old_path == nullptr || new_path == nullptr || old_path[0] == '\0' || new_path[0] == '\0') {
    errno = ENOENT;
    return -1;
  }
  const int entry_errno = errno;
  std::string src = ToCloudUri(old_path);
  std::string dst = ToCloudUri(new_path);
  const Ends ends = EndsOf(src, dst);
  if (!ends.ok) return -1;
  const auto& source_client = ends.source_client;
  const auto& destination_client = ends.destination_client;
  if (!IsWithinPathLimits(ends.from) || !IsWithinPathLimits(ends.to)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  if (WaitForCreate(Slashed(src)) != 0) return -1;
  S3CachedMetadata& cache = Cache();
  const CloudClientPtr source_slot = SlotOf(source_client);
  const CloudClientPtr destination_slot = SlotOf(destination_client);
  StatInfoResult from = cache.SmartGetStatInfo(Unslashed(src), true, source_slot, 0);
  if (from.record == nullptr) {
    // Absent is ENOENT; a lookup that could not be answered keeps its own reason.
    const int status = from.status;
    errno = (status == 0 || status == 2 || status == 11 || status == 120 || status == ENODATA)
                ? ENOENT
                : status;
    return -1;
  }
  if (Unslashed(src) == Unslashed(dst)) {
    errno = entry_errno;
    return 0;
  }
  if (CanCopyBetween(src.c_str(), dst.c_str()) == 0) {
    errno = EXDEV;  // the caller copies and deletes instead
    return -1;
  }
  StatInfoResult to = cache.SmartGetStatInfo(Unslashed(dst), true, destination_slot, 0);
  if (no_replace && to.record != nullptr) {
    errno = EEXIST;
    return -1;
  }
  const char kind = from.record->kind();
  const char to_kind = to.record != nullptr ? to.record->kind() : '\0';
  // Deletes an existing destination entry first; ENOENT means it is gone already.
  auto remove_destination = [&]() {
    if (remoteRm(dst.c_str()) != 0 && errno != ENOENT) {
      LogPrintf(kLogDebug, "Failed to delete the destination file %s that already exists? errno %i",
                dst.c_str(), errno);
      return false;
    }
    return true;
  };
  if (kind != 'D') {
    if (to_kind == 'D') {
      LogPrintf(kLogDebug, "Can't move file from %s onto a directory %s", src.c_str(), dst.c_str());
      errno = EISDIR;
      return -1;
    }
    src = Unslashed(src);
    dst = Unslashed(dst);
    // Two names of one file: the rename succeeds and both names stay.
    if (to.record != nullptr &&
        NamesOneHardLinkedFile(
            CloudEntry{src, ends.from, source_client, source_slot},
            CloudEntry{dst, ends.to, destination_client, destination_slot})) {
      errno = entry_errno;
      return 0;
    }
    if (IsLinkKind(kind)) {
      if (to.record != nullptr && !remove_destination()) return -1;
      errno = entry_errno;
      return MoveLinkEntry(from.record, dst);
    }
    if (IsHardLinkKind(to_kind) && !remove_destination()) return -1;
    errno = entry_errno;
    return remoteMove(src, dst, no_replace ? kMoveNoReplace : 0, true, false);
  }
  src = Slashed(src);
  dst = Slashed(dst);
  if (dst.compare(0, src.size(), src) == 0) {
    LogPrintf(kLogDebug, "Can't move directory %s to a child of itself %s", src.c_str(),
              dst.c_str());
    errno = EINVAL;
    return -1;
  }
  if (to.record != nullptr) {
    if (to_kind != 'D') {
      LogPrintf(kLogDebug, "The destination %s already exists as a file", dst.c_str());
      errno = ENOTDIR;
      return -1;
    }
    if (rmdir(new_path) != 0) {
      LogPrintf(kLogDebug,
                "Failed to delete the destination dir %s that already exists - perhaps not "
                "empty? errno %i",
                dst.c_str(), errno);
      if (errno != ENOENT) return -1;
    }
  }
  if (MoveTreeRecurse(src, dst) == 0) return -1;
  ForgetAccessTimes(src);  // the moved tree's own, and any left under the old name
  ForgetAccessTimes(dst);
  errno = entry_errno;
  return 0;
}

int S3ClientFS::MoveTreeRecurse(const std::string& source, const std::string& destination) {
  const int entry_errno = errno;
  CacheRenameListing listing(Cache());
  const int32_t rc = RemoteClientFSCommon::MoveTreeParallel(
      source, destination, *S3ClientManager::Instance(), listing, *this,
      [this](const std::shared_ptr<CloudList::TransportRecord>& record, const std::string& to) {
        return MoveLinkEntry(record, to);
      });
  if (rc < 0) {
    // The failing step ran on a pool thread, so this thread's errno is whatever its own calls
    // left (ENOTEMPTY, ENOTSUP...). EIO says what happened; ENOTSUP or EXDEV would even make
    // the core copy the tree instead.
    if (rc != -1) LogPrintf(kLogError, "%d Files were moved before error encountered", -rc);
    errno = EIO;
    return 0;
  }
  errno = entry_errno;
  return rc;
}

int S3ClientFS::CopyLinkedObject(const CloudEntry& from, const CloudEntry& to) {
  return CopyObject(from.cloud, to.cloud, true, {}, false) == -1 ? -1 : 0;
}

// ---- POSIX upkeep of moved entries ----

void S3ClientFS::ReregisterPosixAttributes(const std::shared_ptr<S3Client>& client,
                                           const std::string& path) {
  if (client == nullptr) return;
  RegisterMovedAttributes(CloudEntry{path, S3ClientManager::Instance()->ParseUri(path), client,
                                     SlotOf(client)});
}

}  // namespace tovi
