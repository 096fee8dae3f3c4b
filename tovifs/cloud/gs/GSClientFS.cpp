// The Google Cloud Storage file system.
#include "tovifs/cloud/gs/GSClientFS.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <optional>
#include <thread>

#include "common/SharePersist/SpDirRecord.h"
#include "platform/win32/PosixShims.h"
#include "tovifs/attributes/RecordParser.h"
#include "tovifs/clientfs/OpenFlags.h"
#include "tovifs/clientfs/SelectClientFSImpl.h"
#include "tovifs/cloud/CloudClientManager.h"
#include "tovifs/cloud/CloudLocation.h"
#include "tovifs/cloud/GSCacheSlots.h"
#include "tovifs/cloud/GSPathSupport.h"
#include "tovifs/cloud/GeneralPool.h"
#include "tovifs/cloud/NotifyingUpload.h"
#include "tovifs/cloud/OwnVersions.h"
#include "tovifs/cloud/RenameTree.h"
#include "tovifs/cloud/RequestOptions.h"
#include "tovifs/cloud/gs/GSClientOps.h"
#include "tovifs/cloud/gs/GSRangedObjectSource.h"
#include "tovifs/cloud/gs/GSUploadFileHandler.h"
#include "tovifs/files/CloudReadFile.h"
#include "tovifs/files/CloudWriteFile.h"
#include "tovifs/files/ReadBuffering.h"
#include "tovifs/files/ReaderStreamer.h"
#include "tovifs/files/RemoteFile.h"
#include "tovifs/files/UploadLimits.h"
#include "tovifs/files/WriteTimeOrder.h"
#include "tovifs/foundation/CloudOptions.h"
#include "tovifs/foundation/ProcessLogger.h"
#include "tovifs/metadata/ClientFileCCMA.h"

namespace tovi {
namespace {

// How long an open, a rename or a delete waits for an upload of its path ending behind a close.
constexpr std::chrono::minutes kUploadWait{10};

// A write file that records the object in the metadata cache after its close succeeded, when
// no upload of it does so at its end (the file made none).
class GSWriteFile : public CloudWriteFile {
 public:
  GSWriteFile(std::string path, int flags, UploadFactory factory, Options options,
              std::function<void()> stored, std::shared_ptr<std::atomic<bool>> uploaded)
      : CloudWriteFile(std::move(path), flags, std::move(factory), std::move(options)),
        stored_(std::move(stored)),
        uploaded_(std::move(uploaded)) {}
  ~GSWriteFile() override {
    if (!closed_) close();
  }
  int close() override {
    const bool first = !closed_;
    closed_ = true;
    const int rc = CloudWriteFile::close();
    // After a rename the successor under the new name records its own object.
    if (first && rc == 0 && stored_ && !uploaded_->load() && !HasSuccessor()) {
      const int saved = errno;
      stored_();
      errno = saved;
    }
    return rc;
  }
  void StoredBeforeRename() override {
    if (stored_ && !uploaded_->load()) stored_();
  }

 private:
  std::function<void()> stored_;
  std::shared_ptr<std::atomic<bool>> uploaded_;  // an upload was made (it records its end)
  bool closed_ = false;
};

// The directory listings a tree move walks, from this file system's cache.
class GSRenameListing : public RemoteClientFSCommon::RenameListing {
 public:
  explicit GSRenameListing(GSCachedMetadata& cache) : cache_(cache) {}
  Result GetCachedListing(const std::string& directory,
                          const std::shared_ptr<CloudClient>& client) override {
    Result result;
    auto gs = std::dynamic_pointer_cast<GSClient>(client);
    if (gs == nullptr) {
      result.status = -1;
      return result;
    }
    CachedListing listing =
        cache_.GetCachedListing(CloudDirText(directory), std::make_shared<GSMetadataClient>(gs), 0);
    if (listing.record == nullptr && listing.status != 0) {
      result.status = -1;
      return result;
    }
    for (const TransportPtr& entry : listing.entries) {
      if (entry == nullptr || entry->baseName() == "." ||
          entry->name().find(kHiddenMarkerText) != std::string::npos) {
        continue;
      }
      result.records.push_back(entry);
    }
    RefineListedHardLinks(cache_, std::make_shared<GSMetadataClient>(gs), result.records);
    return result;
  }
  void MarkMoving(const std::string& directory, bool on) override {
    cache_.SetWriteMark(CloudDirText(directory), cache_.NewTransID(), on);
  }
  void ForgetMovedName(const std::string& path) override {
    std::string name = path;
    while (!name.empty() && name.back() == '/') name.pop_back();
    cache_.DeleteObject(cache_.NewTransID(), name, 3, SpDirFlag::kDeletedByAction, 0);
  }

 private:
  GSCachedMetadata& cache_;
};

// Reads of a pinned generation: a read that fails because the object is gone since the
// generation was looked up fails with ESTALE, like one of an overwritten object.
class PinnedStreamer : public ObjectStreamer {
 public:
  PinnedStreamer(std::unique_ptr<ObjectStreamer> inner, std::function<bool()> gone)
      : inner_(std::move(inner)), gone_(std::move(gone)) {}
  int64_t ReadAt(char* buffer, size_t size, uint64_t offset, bool sequential) override {
    const int64_t n = inner_->ReadAt(buffer, size, offset, sequential);
    if (n < 0 && errno == EIO && gone_()) errno = ESTALE;
    return n;
  }
  int Close() override { return inner_->Close(); }

 private:
  std::unique_ptr<ObjectStreamer> inner_;
  std::function<bool()> gone_;
};

}  // namespace

// ---- construction and lifecycle ----

GSClientFS::GSClientFS() : GSClientFS(Options{}) {}

GSClientFS::GSClientFS(Options options)
    : options_(std::move(options)) {
  parallel_upload_ = options_.parallel_upload.has_value()
                         ? *options_.parallel_upload
                         : GoogleUploadBackEnd() == UploadBackEnd::kGoogleParallel;
  queue_ = MakeQueue();
}

GSClientFS::~GSClientFS() {
  DetachPosixModes();
  StopPinWork();
  // Closed for good: marker tasks and deletes still ending must not start it again over
  // the cache and queue freed below.
  attribute_thread_.Close(std::chrono::seconds(30));
  queue_.reset();
  WaitForMarkerTasks(std::chrono::seconds(60));
  cache_.reset();
}

std::unique_ptr<DeletedObjectsQueue> GSClientFS::MakeQueue() {
  auto queue = std::make_unique<DeletedObjectsQueue>(*this, DeletedObjectsQueue::kOneEntryPerJob,
                                                     static_cast<DeleteBackEnd&>(*this));
  queue->SetWaitLimit(wait_limit_);
  return queue;
}

GSCachedMetadata& GSClientFS::Cache() {
  std::call_once(cache_once_, [this] {
    const CloudCacheSlots slots = ManagerCacheSlots<GSClient, GSMetadataClient>(
        [] { return static_cast<CloudClientManager*>(GSClientManager::Instance()); },
        options_.store, options_.sink);
    cache_ = std::make_unique<GSCachedMetadata>(std::make_shared<GSListingAdapter>(), slots);
    cache_->SetExpiredAnswerPolicy([this](const std::string& p) { return InPinnedFolder(p); },
                                   kPinnedCheckBound);
    cache_->mountUid = mount_uid_.load();
    InstallCloudAttributeCodec(*cache_, "gs://b", *GSClientManager::Instance());
  });
  return *cache_;
}

void GSClientFS::SetWaitLimit(std::chrono::milliseconds limit) {
  wait_limit_ = limit;
  if (queue_ != nullptr) queue_->SetWaitLimit(limit);
}

bool GSClientFS::WaitForMarkerTasks(std::chrono::milliseconds limit) {
  return markers_->WaitIdle(limit);
}

void GSClientFS::OnForkChild() {
  attribute_thread_.ForgetAfterFork();
  GSClientManager::Release();
  WriteCache::ForgetInstance();
  (void)queue_.release();  // its jobs do not exist in the child
  queue_ = MakeQueue();
}

void GSClientFS::Shutdown(bool final_shutdown) {
  // Refreshes of directories list on the pool of the record cache: they end here, not in the
  // exit handlers, which free what a request needs (OpenSSL's cleanup among them).
  if (final_shutdown && cache_ != nullptr) cache_->StopBackgroundWork();
  StopPinWork();
  // The markers of directories whose mkdir answered 0 are stored while requests can still be
  // made, and before the attributes they may carry are written.
  markers_->WaitAtExit(MarkerTasks::kExitLimit);
  StopAttributeThread();  // it writes what is pending while the queue still runs
  if (queue_ != nullptr) queue_->Drain(std::chrono::seconds(30));
  queue_ = MakeQueue();
  GSClientManager::Shutdown(final_shutdown);
}

GSClientFS::Target GSClientFS::ResolveCloud(const std::string& cloud, bool skip_posix_resolution) {
  Target t;
  t.cloud = cloud;
  t.location = GSClientManager::Instance()->ParseUri(t.cloud);
  if (!t.location.bucket.empty()) {
    t.client = GSClientManager::Instance()->GetClientAs<GSClient>(
        t.cloud, skip_posix_resolution || NamesBucketOnly(t.location));
  }
  if (t.client != nullptr) t.slot = std::make_shared<GSMetadataClient>(t.client);
  return t;
}

GSClientFS::Target GSClientFS::Resolve(const char* path, bool skip_posix_resolution) {
  return ResolveCloud(ToCloudUri(path != nullptr ? path : ""), skip_posix_resolution);
}

CLOUDURI GSClientFS::ParseCloudUri(const char* path) {
  return GSClientManager::Instance()->ParseUri(ToCloudUri(path != nullptr ? path : ""));
}

// ---- stat and directory reading ----

int GSClientFS::stat(const char* path, PosixStat& st, bool /*hint*/, bool* posix_mode) {
  SavedErrno keep;
  if (path == nullptr || path[0] == '\0' || std::strcmp(path, "/") == 0) {
    FillProviderTopStat("gs://", FsTypeCode(), st);  // the buckets' directory
    if (posix_mode != nullptr) *posix_mode = false;
    return 0;
  }
  Target t = Resolve(path, false);
  if (!IsWithinPathLimits(t.location)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  if (t.client == nullptr) {
    errno = ENOENT;
    return -1;
  }
  SettlePosixModeOfTop<GSClient, GSMetadataClient>(t, GSClientManager::Instance());
  if (!PosixApplies(*t.client)) NoteBucketWithoutPosix("gs://" + t.location.bucket);
  if (posix_mode != nullptr) {
    *posix_mode = IsPosixEnabled(t.client->GetCredentials(),
                                 PosixAttributesApply(ListingSettings{}, Cache()));
  }
  if (StatCachedEntry(EntryOf(t), st) != 0) return -1;
  keep.Restore();
  return 0;
}

int GSClientFS::readDir(const char* path, DirListing& listing, bool prefetch) {
  SavedErrno keep;
  Target t = Resolve(path, false);
  if (t.location.bucket.empty() || t.location.bucket == "/") {
    // The top of the Google tree lists the buckets paired in the credential store.
    ListPairedBuckets("gs", listing);
    keep.Restore();
    return 0;
  }
  if (t.client == nullptr) {
    errno = ENOENT;
    return -1;
  }
  SettlePosixModeOfTop<GSClient, GSMetadataClient>(t, GSClientManager::Instance());
  if (ListEntryDirectory(EntryOf(t), listing, prefetch) != 0) return -1;
  keep.Restore();
  return 0;
}

void GSClientFS::statListed(const char* directory, const std::vector<std::string>& names,
                            std::vector<ListedStat>& out) {
  SavedErrno keep;
  if (directory != nullptr && !names.empty()) {
    const CloudEntry first = ResolveEntry((std::string(directory) + "/" + names[0]).c_str());
    if (first.client != nullptr && !EntryKeepsPosix(first)) {
      NoteBucketWithoutPosix("gs://" + first.location.bucket);
    }
  }
  StatListedEntries(directory, names, out);
  keep.Restore();
}

// ---- directories ----

int GSClientFS::WaitForCreate(const std::string& path) {
  return WaitForCreateMark(Cache(), path, wait_limit_);
}

void GSClientFS::QueueMarkerTask(std::shared_ptr<GSClient> client, CLOUDURI marker,
                                 std::string directory) {
  auto markers = markers_;
  markers->Begin(directory);
  auto task = [this, client, marker, directory, markers] {
    GSCachedMetadata& cache = Cache();
    if (WriteDirectoryMarker([&] { return GSClientOps::Mkdir(client, marker, true); },
                             directory) != 0) {
      // The directory must not show now and vanish later: its record expires, so the next
      // look asks the bucket.
      ReportMarkerGivenUp(directory, errno);
      cache.MakeExpired(cache.NewTransID(), directory, 0);
    }
    cache.RecursiveClearCreateRequestedFlag(cache.NewTransID(), directory);
    markers->End(directory);
  };
  if (!RunOnGeneralPool(ThreadPool::Now(), task)) {
    markers->End(directory);
    throw std::runtime_error("the general pool is stopped");
  }
}

int GSClientFS::ResolveDirectory(const char* path, Target& t, CLOUDURI& location) {
  t = Resolve(path, false);
  location = GSClientManager::Instance()->ParseUri(CloudDirText(t.cloud));
  // A bucket itself is neither made nor removed here; a path without a client cannot be.
  errno = !IsWithinPathLimits(location)                                   ? ENAMETOOLONG
          : location.bucket.empty() || NamesBucketOnly(location)         ? EPERM
          : t.client == nullptr                                           ? EINVAL
                                                                          : 0;
  return errno == 0 ? 0 : -1;
}

int GSClientFS::mkdir(const char* path, uint32_t /*mode*/) {
  SavedErrno keep;
  Target t;
  CLOUDURI location;
  if (ResolveDirectory(path, t, location) != 0) return -1;
  const std::string dir = CloudDirText(t.cloud);
  if (queue_->Remove(location, true, false) != 0) return -1;
  if (WaitForCreate(CloudParentDir(t.cloud)) != 0) return -1;
  GSCachedMetadata& cache = Cache();
  StatInfoResult r = cache.SmartGetStatInfo(NoTrailingSlash(t.cloud), true, t.slot, 0);
  if (r.record != nullptr) {
    errno = EEXIST;
    return -1;
  }
  if (r.status != 2 && r.status != 120 && r.status != 11 && r.status != ENOENT &&
      r.status != ENODATA && r.status != 0) {
    errno = r.status;  // the bucket could not be asked: no directory on a guess
    return -1;
  }
  cache.InsertNewDirectory(NoTrailingSlash(t.cloud));
  try {
    QueueMarkerTask(t.client, location, dir);
  } catch (const std::exception& e) {
    LogPrintf(kLogError, "mkdir of %s undone: %s", dir.c_str(), e.what());
    cache.RecursiveClearCreateRequestedFlag(cache.NewTransID(), dir);
    cache.DeleteObject(cache.NewTransID(), dir, 0, 1, 0);
    errno = EIO;
    return -1;
  }
  TouchParentOf(t.cloud);  // a new entry changes its directory
  keep.Restore();
  return 0;
}

int GSClientFS::rmdir(const char* path) {
  SavedErrno keep;
  Target t;
  CLOUDURI location;
  if (ResolveDirectory(path, t, location) != 0) return -1;
  const std::string dir = CloudDirText(t.cloud);
  GSCachedMetadata& cache = Cache();
  char kind = 'D';
  if (cache.GetObjectType(NoTrailingSlash(t.cloud), t.slot, &kind) == 0 && kind != 'D') {
    errno = ENOTDIR;
    return -1;
  }
  keep.Restore();
  if (WaitForCreate(dir) != 0) return -1;
  DirListing entries;
  if (cache.ListDirectory(dir, &entries, t.slot, false) < 0) {
    const int error = errno != 0 ? errno : ENOENT;
    errno = error;
    return -1;
  }
  if (!entries.empty()) {
    errno = ENOTEMPTY;
    return -1;
  }
  cache.RemoveCachedAttributesKey(location);
  cache.DeleteObject(cache.NewTransID(), dir, 0, 4, 0);
  ForgetAccessTimes(dir);
  queue_->Add(location, true);
  if (PosixApplies(*t.client)) TouchParentOf(t.cloud);  // a removed entry changes its directory
  keep.Restore();
  return 0;
}

int GSClientFS::remoteRm(const char* path) {
  SavedErrno keep;
  Target t = Resolve(path, false);
  if (!t.cloud.empty() && t.cloud.back() == '/') {
    errno = isOfType(path, false) ? EISDIR : ENOENT;
    return -1;
  }
  if (!IsWithinPathLimits(t.location)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  if (t.location.bucket.empty() || NamesBucketOnly(t.location)) {
    errno = EPERM;
    return -1;
  }
  if (t.client == nullptr) {
    errno = EINVAL;
    return -1;
  }
  GSCachedMetadata& cache = Cache();
  StatInfoResult r = cache.SmartGetStatInfo(t.cloud, true, t.slot, 0);
  if (r.record == nullptr) {
    errno = (r.status == 0 || r.status == 2 || r.status == 11 || r.status == 120 ||
             r.status == ENODATA)
                ? ENOENT
                : r.status;
    return -1;
  }
  if (r.record->kind() == 'D') {
    errno = EISDIR;
    return -1;
  }
  if (const int link = RemoveLinkName(EntryOf(t), r.record); link != 1) {
    if (link == 0) keep.Restore();
    return link;
  }
  // A removed entry changes its directory. The time is set while the name still stands: the
  // look at the directory it takes must not list the object again after its removal is marked.
  if (PosixApplies(*t.client)) TouchParentOf(t.cloud);
  cache.DeleteObject(cache.NewTransID(), t.cloud, 3, 4, 0);
  RecordRemovedName(EntryOf(t));  // the name's attributes go with it
  NoteUnlinkedVersion(CloudUriToPath(t.location), r.record->etag());
  queue_->Add(t.location, false);
  keep.Restore();
  return 0;
}

// ---- the delete queue's back end ----

std::vector<CLOUDURI> GSClientFS::DeleteFiles(const std::string& /*bucket*/,
                                              const std::vector<CLOUDURI>& files) {
  std::vector<CLOUDURI> failed;
  GSCachedMetadata& cache = Cache();
  for (const CLOUDURI& file : files) {
    const std::string path = CloudUriToPath(file);
    auto client = GSClientManager::Instance()->GetClientAs<GSClient>(path, true);
    if (client == nullptr) {
      failed.push_back(file);
      continue;
    }
    // An upload still in flight would bring the object back after its deletion.
    WriteCache::Instance()->Synchronize(path, wait_limit_);
    const int rc = RemoveUnlinkedVersion(client, file, path);
    if (rc == kGSOtherGeneration) {
      // Another client stored the name after this mount unlinked it: nothing of this mount's is
      // left to delete, and the name shows again with the other client's bytes.
      NoteOtherVersionKept(path);
      continue;
    }
    if (rc != kGSRemoved && rc != kGSNotFound) {
      cache.MakeExpired(cache.NewTransID(), path, 3);
      failed.push_back(file);
    }
  }
  return failed;
}

int GSClientFS::RemoveUnlinkedVersion(const std::shared_ptr<GSClient>& client, const CLOUDURI& file,
                                      const std::string& path) {
  const UnlinkedVersion unlinked = TakeUnlinkedVersion(path);
  // The record keeps the object's tag, the delete's condition takes a generation: known
  // without a request for a version this process stored. Any other goes without a condition.
  const std::string key = CloudUriKey(file);
  const std::string known = OwnVersionOfTag(file.bucket, key, unlinked.tag);
  char* end = nullptr;
  const long long generation = known.empty() ? 0 : std::strtoll(known.c_str(), &end, 10);
  LogPrintf(kLogDebug, "Delete of %s: unlinked under tag %s (generation %s)", path.c_str(),
            unlinked.tag.c_str(), known.empty() ? "not known" : known.c_str());
  if (generation <= 0 || end == nullptr || *end != '\0')
    return GSClientOps::Rm(client, file, kGSBackgroundFlag);
  int rc = GSClientOps::RmGeneration(client, file, generation, kGSBackgroundFlag);
  // Refused: the name holds another generation. Deleted all the same where it is still this
  // process's (an upload that ended after the unlink, a metadata change that moved the tag),
  // or one made before the unlink (the version the unlink saw, whatever its tag says now);
  // another client's made since stays.
  for (int round = 0; rc == kGSOtherGeneration && round < 3; ++round) {
    auto now = GSClientOps::GetMetadata(client, file);
    if (!now.ok() && GSErrno(now) == ENOENT)
      return kGSNotFound;
    if (!now.ok() || now.result.generation <= 0)
      return GSClientOps::Rm(client, file, kGSBackgroundFlag);
    const gcs::ObjectMetadata& object = now.result;
    LogPrintf(kLogDebug,
              "Delete of %s: the name holds generation %lld, made at %lld ms (unlinked at %lld ms)",
              path.c_str(), static_cast<long long>(object.generation),
              static_cast<long long>(object.time_created_ms),
              static_cast<long long>(unlinked.unlinked_ms));
    // (Made in the very millisecond of the unlink counts as made after it: the service's times
    // and the unlink's are both in whole milliseconds.)
    const bool others = !IsOwnVersion(file.bucket, key, std::to_string(object.generation)) &&
                        object.time_created_ms >= unlinked.unlinked_ms;
    if (others)
      return kGSOtherGeneration;
    rc = GSClientOps::RmGeneration(client, file, object.generation, kGSBackgroundFlag);
  }
  return rc;
}

bool GSClientFS::DeleteDirectory(const CLOUDURI& directory) {
  const std::string path = CloudDirText(CloudUriToPath(directory));
  auto client = GSClientManager::Instance()->GetClientAs<GSClient>(path, true);
  if (client == nullptr) return false;
  auto slot = std::make_shared<GSMetadataClient>(client);
  GSCachedMetadata& cache = Cache();
  bool failed = false;
  const int status =
      client->RequestDirectoryStatus(directory, cache.GetCachedMode(path, slot), -1, &failed);
  if (failed) {
    // A listing that failed says nothing about the directory: it stays, the record is asked
    // again and the job counts a failure.
    LogPrintf(kLogError, "Failed to remove directory: %s (listing failed)", path.c_str());
    cache.MakeExpired(cache.NewTransID(), path, 0);
    return false;
  }
  if (status == 0) {
    cache.MakeExpired(cache.NewTransID(), path, 0);
    return true;
  }
  if (status == 16) {
    // A child arrived on the bucket (another client): the directory is not empty.
    LogPrintf(kLogError, "Failed to remove directory: %s (not empty)", path.c_str());
    cache.MakeExpired(cache.NewTransID(), path, 0);
    return false;
  }
  if (status != 2 &&
      !RemoveDirectoryAttributes(
          path, directory, slot, true,
          [&](bool* complex) { return GSClientOps::RmStatsDirEntries(client, directory, complex); },
          [&](const std::function<int()>& removal) {
            return client
                ->MakeRetry("RmStatsDirEntries", kAttributeRemovalAttempts,
                            kAttributeRemovalFirstMs, kAttributeRemovalMaxMs,
                            kAttributeRemovalFactor)
                .Execute(removal, [](int r) { return r == 0; });
          })) {
    return false;
  }
  const int rc = GSClientOps::RmDir(client, directory, kGSBackgroundFlag);
  if (rc != kGSRemoved && rc != kGSNotFound) {
    cache.MakeExpired(cache.NewTransID(), path, 0);
    return false;
  }
  return true;
}

// ---- open ----

bool GSClientFS::RecordObject(const Target& t, const gcs::ObjectMetadata* seen, bool learned) {
  gcs::Outcome<gcs::ObjectMetadata> o;
  if (seen != nullptr) {
    o.result = *seen;
  } else {
    o = GSClientOps::GetMetadata(t.client, t.location);
  }
  GSCachedMetadata& cache = Cache();
  if (seen == nullptr && !o.ok()) {
    cache.MakeExpired(cache.NewTransID(), t.cloud, 3);
    return false;
  }
  const uint64_t size = o.result.size > 0 ? static_cast<uint64_t>(o.result.size) : 0;
  const uint64_t time = o.result.updated_ms > 0 ? static_cast<uint64_t>(o.result.updated_ms) : 0;
  auto record = std::make_shared<GSMetaRecord>('F', t.cloud, t.location.name, o.result.etag, size,
                                               time, o.result.metadata, true);
  if (!cache.AddFileEntry(cache.NewTransID(), record, nullptr,
                          learned ? AddOption::kLearned : 0)) {
    cache.MakeExpired(cache.NewTransID(), t.cloud, 3);
    return false;
  }
  return true;
}

bool GSClientFS::RecordObjectInPlace(const Target& t, const gcs::ObjectMetadata* seen,
                                     bool keep_time, uint64_t write_ms) {
  gcs::Outcome<gcs::ObjectMetadata> o;
  if (seen != nullptr) {
    o.result = *seen;
  } else {
    o = GSClientOps::GetMetadata(t.client, t.location);
  }
  GSCachedMetadata& cache = Cache();
  if (seen == nullptr && !o.ok()) {
    cache.MakeExpired(cache.NewTransID(), t.cloud, 3);  // the next look lists the names again
    return false;
  }
  // Time 0: the entry keeps its own. A write's store takes the write's time.
  const uint64_t time = keep_time                  ? 0
                        : write_ms > 0             ? write_ms
                        : o.result.updated_ms <= 0 ? 0
                                                   : static_cast<uint64_t>(o.result.updated_ms);
  const auto size = static_cast<uint64_t>(std::max<int64_t>(o.result.size, 0));
  return cache.UpdateStoredObject(t.cloud, size, time, o.result.etag, write_ms > 0);
}

std::unique_ptr<ClientFile> GSClientFS::OpenForRead(const Target& t, int flags, uint64_t size,
                                                    const std::string& etag, bool linked) {
  auto client = t.client;
  const CLOUDURI location = t.location;
  auto storage = client->storage();
  if (storage == nullptr) {
    errno = EACCES;
    return nullptr;
  }
  gcs::RequestOptions options = client->BaseOptions();
  if (const auto key = ReadEncryptionKey()) {
    options.encryption_key.key_base64 = key->key_base64;
    options.encryption_key.sha256_base64 = key->sha256_base64;
  }
  auto downloader = std::make_shared<RangedChunkDownloader>(
      std::make_shared<GSRangedObjectSource>(storage, std::move(options)), CloudKind::kGS);
  // Every ranged read asks for one generation (ifGenerationMatch): an overwrite meanwhile
  // fails the read with ESTALE instead of mixing bytes of two versions. The generation is
  // looked up at the open and kept for the open file: an object rewritten elsewhere since the
  // record was made is opened at its new size and tag, and its record takes them, so that
  // stat and the kernel agree with what the reads return. Where the open cannot ask (and for
  // opens of the name only) the first read looks it up, and an object whose size is no longer
  // the one opened is read by nobody.
  struct Pin {
    std::mutex mutex;  // guards the fields below
    bool looked_up = false;
    int error = 0;
    std::string generation;
  };
  auto pin = std::make_shared<Pin>();
  if ((flags & O_PATH) != O_PATH) {
    // A pinned file whose bytes are all cached waits only a short time for the check: a
    // service that does not answer leaves the cached version to be read (an answer naming
    // another version renews the record below, and the reads then take the new bytes).
    const bool pinned = PinnedInDiskCache(t.cloud, etag);
    const HideEnum::LxTransID asked = Cache().NewTransID();
    auto o = pinned ? GSClientOps::GetMetadataWithin(client, location, kPinnedCheckBound)
                    : GSClientOps::GetMetadata(client, location);
    // A check that got no answer, or only the service's own trouble (an answer worth another
    // try: 5xx, throttling, a timeout) within its bound, says nothing of the version: the
    // pinned copy is read. Going on without the version would leave the first read to ask for
    // it without a bound.
    if (pinned && !o.ok() && (o.http_status == 0 || o.retryable)) {
      return OpenPinnedCopy(t.cloud, EntryOf(t), flags, etag, size);
    }
    if (o.ok()) {
      const uint64_t now = o.result.size > 0 ? static_cast<uint64_t>(o.result.size) : 0;
      const SpKey128 key = SpKey128::FromPath(kSpClassDirRecord, t.cloud);
      const bool written_here = Cache().WrittenHere(key);
      if (!written_here && (now != size || o.result.etag != etag)) {
        LogPrintf(kLogDebug, "%s changed since its record (size %llu, now %llu): record renewed",
                  t.cloud.c_str(), static_cast<unsigned long long>(size),
                  static_cast<unsigned long long>(now));
        if (linked) {
          RecordObjectInPlace(t, &o.result);
        } else {
          RecordObject(t, &o.result, true);
        }
        size = now;
      }
      pin->looked_up = true;
      if (o.result.generation > 0) pin->generation = std::to_string(o.result.generation);
    } else if (GSErrno(o) == ENOENT &&
               !Cache().WrittenHere(SpKey128::FromPath(kSpClassDirRecord, t.cloud))) {
      // (A name this process is creating has no object before its first upload ends.)
      // Another client removed the object: the name is gone for every look from now on.
      if (!Cache().ForgetVanishedObject(t.cloud, asked))
        Cache().MakeExpired(Cache().NewTransID(), t.cloud, 3);
      errno = ENOENT;
      return nullptr;
    }
  }
  // The generation the reads pin goes with the file's object record (RemoteObjectInfo::etag):
  // a rename moves the file to the copy's generation under the new name.
  CloudReadFile::StreamerFactory factory =
      [client, downloader, pin,
       opened_size = size](const RemoteObjectInfo& info) -> std::unique_ptr<ObjectStreamer> {
    RemoteObjectInfo pinned = info;
    if (pinned.etag.empty()) {
      // Held across the look-up: the file calls its factory under its own lock anyway, and
      // the point is one look-up per open file.
      std::lock_guard<std::mutex> lock(pin->mutex);
      if (!pin->looked_up) {
        auto o = GSClientOps::GetMetadata(client, info.uri);
        if (!o.ok()) {
          // Gone since the open: stale for good. Anything else fails this read with EIO, and
          // the next read asks again.
          if (GSErrno(o) == ENOENT)
            return std::make_unique<RefusedStreamer>(ESTALE);
          return nullptr;
        }
        pin->looked_up = true;
        if (o.result.size < 0 || static_cast<uint64_t>(o.result.size) != opened_size)
          pin->error = ESTALE;
        else if (o.result.generation > 0)
          pin->generation = std::to_string(o.result.generation);
      }
      if (pin->error != 0)
        return std::make_unique<RefusedStreamer>(pin->error);
      pinned.etag = pin->generation;
    }
    const CLOUDURI location = pinned.uri;
    return std::make_unique<PinnedStreamer>(
        std::make_unique<ReaderStreamer>(downloader, std::move(pinned)), [client, location] {
          const int saved = errno;
          const bool gone = GSErrno(GSClientOps::GetMetadata(client, location)) == ENOENT;
          errno = saved;
          return gone;
        });
  };
  // The record's object bits go with the open (a name still being created here has its chunk
  // downloads retried longer).
  RemoteObjectInfo info =
      MakeRemoteObjectInfo(t.location, size, Cache().GetCachedMode(t.cloud, t.slot), t.cloud);
  info.etag = pin->generation;  // empty until the first read looks it up
  auto file = std::make_unique<CloudReadFile>(
      t.cloud, flags, std::move(info), std::move(factory),
      [this](const std::string& path) -> int64_t {
        const Target at = Resolve(path.c_str(), false);
        if (at.client == nullptr) return -1;
        auto o = GSClientOps::GetMetadata(at.client, at.location);
        return o.ok() ? o.result.size : -1;
      });
  // A rename asks the bucket itself: the rewrite gives the object a generation of its own.
  file->SetVersionQuery([this](const std::string& path, CloudReadFile::StoredVersion* version) {
    const Target at = Resolve(path.c_str(), false);
    if (at.client == nullptr) {
      errno = ENOENT;
      return false;
    }
    auto o = GSClientOps::GetMetadata(at.client, at.location);
    if (!o.ok()) {
      errno = GSErrno(o);
      return false;
    }
    version->uri = at.location;
    version->path = at.cloud;
    version->size = static_cast<uint64_t>(std::max<int64_t>(o.result.size, 0));
    version->tag = o.result.generation > 0 ? std::to_string(o.result.generation) : std::string();
    return true;
  });
  return WithReadBuffer(std::make_unique<RemoteFile>(t.cloud, size, flags, this,
                                                    RemoteFile::kCloudGS, 0, std::move(file)),
                        t.cloud, size, flags);
}

std::unique_ptr<ClientFile> GSClientFS::OpenForWrite(const Target& t, int flags, bool exists,
                                                     uint64_t size, bool created,
                                                     bool only_if_absent) {
  if (CloudWriteFile::TakePendingFailure(t.cloud) != 0) return nullptr;
  const PartSizeOptions parts = PartSizeOptionsOf(t.client->GetCredentials());
  const bool parallel = parallel_upload_;
  CloudWriteFile::Options options;
  // Close returns before the upload has ended (the upload records the object when it ends)
  // unless the caller asked for synchronized writes, the process is set to block, or the file
  // is large enough to block; failures of the others are kept for the path.
  options.blocking_close = (flags & O_DSYNC) == O_DSYNC ||
                           WriteCache::Instance()->pool().settings().blocking_close;
  const int64_t block_size = GetBlockInCloseSize();
  options.block_in_close_size = block_size > 0 ? static_cast<uint64_t>(block_size) : 0;
  options.existing_size = exists && (flags & O_TRUNC) == 0 ? size : 0;
  options.store_when_empty = (flags & O_TRUNC) != 0;
  options.new_object = created;
  options.max_object_size = MaxObjectSizeFor(
      parallel ? UploadBackEnd::kGoogleParallel : UploadBackEnd::kGoogleFlat, parts,
      WriteCache::Instance()->pool().settings().cache_size);
  // The size a merge builds on and the bytes it reads are of one version: both are taken from
  // the object as it is now (the record may be older: another mount's append since then would
  // otherwise have the merge lay this file's writes over the middle of that one's).
  auto generation = std::make_shared<GSStoredGeneration>();
  if (exists && !created && (flags & O_TRUNC) == 0) {
    // Asked even when the record says the object is empty: a record left behind by a refresh
    // that failed (the create's, of size 0, after the first upload stored the bytes) would
    // otherwise make the rewrite a new object of the written bytes alone.
    const HideEnum::LxTransID asked = Cache().NewTransID();
    auto o = GSClientOps::GetMetadata(t.client, t.location);
    if (o.ok() && o.result.size >= 0 && o.result.generation > 0) {
      options.existing_size = static_cast<uint64_t>(o.result.size);
      generation->Set(o.result.generation);
    } else if (o.code == gcs::StatusCode::kNotFound &&
               !Cache().WrittenHere(SpKey128::FromPath(kSpClassDirRecord, t.cloud))) {
      // Another client removed the object: a write that keeps its bytes has none to keep.
      // The name is gone (the kernel's look-up again after this ENOENT finds it so, and a
      // create makes the object anew) rather than opened over a size the bucket no longer has.
      if (!Cache().ForgetVanishedObject(t.cloud, asked))
        Cache().MakeExpired(Cache().NewTransID(), t.cloud, 3);
      errno = ENOENT;
      return nullptr;
    } else if (!o.ok() && o.code != gcs::StatusCode::kNotFound && options.existing_size == 0) {
      LogPrintf(kLogError, "Cannot read the size of %s before rewriting it: %s",
                CloudUriKey(t.location).c_str(), o.message.c_str());
      errno = EIO;
      return nullptr;
    }
  }
  options.read_object = GSObjectReader(t.client, t.location, generation);
  options.delta_object = GSDeltaObject(t.client, t.location);
  // While the file is open and until its upload has ended (also behind a close that returned
  // at once), stat answers the length written so far, not the object's previous size (or the
  // empty object of its create). The hold ends with the first upload that ends after the
  // file's close, or with the last of the file and its uploads.
  GSCachedMetadata* cache = &Cache();
  const SpKey128 key = SpKey128::FromPath(kSpClassDirRecord, t.cloud);
  HeldSize held = CommonCacheMetadataAdaptor::ClientFileCCMA(cache, t.cloud.c_str())
                      .MakeAttributeCounter(options.existing_size);
  std::shared_ptr<void> hold_guard(nullptr,
                                   [cache, key, held](void*) { cache->ReleaseHold(key, held); });
  // Until an upload after the file's close has settled the record, the record's size is not
  // the object's for a process started after this one was killed (the mark names this one).
  cache->SetWriteMark(t.cloud, cache->NewTransID(), true);
  auto closed = std::make_shared<std::atomic<bool>>(false);
  options.on_length = [held, hold_guard](uint64_t length) { held->store(length); };
  options.on_close = [closed] { closed->store(true); };
  auto client = t.client;
  const CLOUDURI location = t.location;
  Target stored = t;
  // A name removed while the file is open stays removed: the end of the upload the removal
  // dropped and the file's close record nothing (the object is still in the bucket until the
  // queued delete has run, and a look-up would find the name again).
  auto removed = std::make_shared<std::atomic<bool>>(false);
  options.on_removed = [removed] { removed->store(true); };
  // A chmod before the write, or the create's mode, stays with the written object.
  auto record = [this, stored, removed] {
    if (removed->load()) return;
    RecordObjectInPlace(stored);
  };
  auto uploaded = std::make_shared<std::atomic<bool>>(false);
  auto order = WriteTimeOrder::Track(t.cloud);
  options.time_order = order;
  // The first upload of a created name to end settles its create, stored or not.
  auto creating = std::make_shared<std::atomic<bool>>(created);
  // Until the first upload has stored the new name, an upload is made only where the bucket
  // holds no object of it: one another client stored meanwhile is never overwritten.
  auto first_store = std::make_shared<std::atomic<bool>>(created && only_if_absent);
  NotifyingUpload::Observer ended = [this, stored, cache, key, held, hold_guard, closed, removed,
                                     order, generation, creating,
                                     first_store](int result, uint64_t) {
    // The object the upload's last store made, as the service answered it (none: asked).
    const std::optional<gcs::ObjectMetadata> made = generation->TakeStoredObject();
    if (result == 0)
      first_store->store(false);
    if (creating->exchange(false))
      SettleCreate(stored.cloud, removed->load() ? 0 : result);
    if (result == 0) {
      generation->Unpin();  // this file's own version now: later merges read it unpinned
      // The stored upload's time is the file's, and goes to the attributes the bucket keeps of
      // the object, unless a time was set after the last write. The record takes the size and
      // tag from the store's own answer: a look-up of the object after it would be one more
      // request per upload, which ends after the bucket already shows the object.
      const bool time_set_after = order->TimeSetAfterLastWrite();
      if (!removed->load() &&
          RecordObjectInPlace(stored, made.has_value() ? &*made : nullptr, time_set_after,
                              order->LastWriteMs()) &&
          !time_set_after) {
        KeepWriteTime(stored.cloud);
      }
    } else if (!removed->load()) {
      cache->MakeExpired(cache->NewTransID(), stored.cloud, 3);  // looked up again
    }
    if (closed->load()) {
      // The record is settled (or expired) now: the rewrite mark goes, after it.
      if (!removed->load())
        cache->SetWriteMark(stored.cloud, cache->NewTransID(), false);
      cache->ReleaseHold(key, held);
    }
  };
  return std::make_unique<GSWriteFile>(
      t.cloud, flags,
      [this, client, location, parallel, ended, uploaded, first_store,
       generation]() -> std::shared_ptr<UploadHandle> {
        std::shared_ptr<CloudUploadFileHandler> upload = CreateGSUpload(
            client, location, parallel, first_store->load(),
            [this, client, location] { return PendingPosixMetadata(*client, location); },
            generation);
        if (upload == nullptr)
          return nullptr;
        uploaded->store(true);
        return std::make_shared<NotifyingUpload>(std::move(upload), ended);
      },
      std::move(options), record, uploaded);
}

std::unique_ptr<ClientFile> GSClientFS::remoteOpen(const char* path, int flags, uint32_t mode,
                                                   int /*reserved*/) {
  SavedErrno keep;
  Target t = Resolve(path, false);
  if (!IsWithinPathLimits(t.location)) {
    errno = ENAMETOOLONG;
    return nullptr;
  }
  if (t.location.bucket.empty() || NamesBucketOnly(t.location) ||
      (!t.cloud.empty() && t.cloud.back() == '/')) {
    errno = EISDIR;
    return nullptr;
  }
  if (t.client == nullptr) {
    errno = ENOENT;
    return nullptr;
  }
  // An upload of the path still ending behind its close ends first (only those of closed
  // files: an open writer of the path, often the caller itself, does not end meanwhile), and
  // one that failed is reported here, once, before a create could store anything.
  if (!WriteCache::Instance()->Synchronize(t.cloud, kUploadWait, true)) {
    LogPrintf(kLogError, "open of %s: an earlier upload of it did not end in time",
              t.cloud.c_str());
    errno = EIO;
    return nullptr;
  }
  if (CloudWriteFile::TakePendingFailure(t.cloud) != 0) return nullptr;
  const bool writes = OpenWrites(flags) || (flags & (O_CREAT | O_TRUNC)) != 0;
  GSCachedMetadata& cache = Cache();
  // A create withdraws a pending deletion of the path: the object on the bucket is replaced.
  // Any other open of a deleted path finds nothing, and the deletion goes on.
  const bool creates = (flags & O_CREAT) != 0;
  const bool pending_delete = creates && IsMarkedForDeletion(t.cloud);
  if (creates && queue_->Remove(t.location, false, false) != 0) return nullptr;
  if (writes && WaitForCreate(CloudParentDir(t.cloud)) != 0) return nullptr;
  StatInfoResult r = cache.SmartGetStatInfo(t.cloud, true, t.slot, 0);
  if (FollowFurtherName(*this, cache, t, r, 0, LinkKeyLocation, IsMissingLookup) != 0)
    return nullptr;
  bool exists = r.record != nullptr && !pending_delete;
  uint64_t size = exists ? r.record->size() : 0;
  if (r.record != nullptr && r.record->kind() == 'D') {
    errno = EISDIR;
    return nullptr;
  }
  if (r.record == nullptr && !IsMissingLookup(r.status)) {
    errno = r.status;  // the bucket could not be asked
    return nullptr;
  }
  if (exists && (flags & O_CREAT) != 0 && (flags & O_EXCL) != 0) {
    errno = EEXIST;
    return nullptr;
  }
  bool created = false;
  // An exclusive create is answered at the open, as its caller expects. The kernel sends it
  // only once its own look-up found no such name; where that answer came from this mount's
  // complete, fresh listing of the directory, nothing more is asked: an object another client
  // stored since is found by the first upload, made only where the bucket holds none of the
  // name (its bytes then go to the recovery file, and the failure is reported). Elsewhere the
  // bucket is asked, as the cache may not know such an object; so is it for a lock file,
  // whose program takes the open's success as holding the lock.
  if (!exists && creates && OpenWrites(flags) && (flags & O_EXCL) != 0 && !pending_delete &&
      (IsLockTakenByCreate(t.location.name) ||
       !cache.HasFreshCompleteListing(CloudParentDir(t.cloud), t.slot))) {
    auto o = GSClientOps::GetMetadata(t.client, t.location);
    if (o.ok()) {
      RecordObject(t, &o.result, true);
      errno = EEXIST;
      return nullptr;
    }
    if (GSErrno(o) != ENOENT) {
      errno = GSErrno(o);
      return nullptr;
    }
  }
  if (!exists && creates && OpenWrites(flags)) {
    // Nothing is stored before the close: its upload stores the file, an empty one too, and a
    // kill before then leaves no empty object of the name behind. That first upload is made
    // only where the bucket still holds no object of the name.
    PlaceCreateEntry(t.cloud);
    TouchParentOf(t.cloud);  // a new entry changes its directory
    RecordCreatorAttributes(EntryOf(t), mode);
    flags |= O_TRUNC;
    created = true;
  } else if (!exists) {
    if (!creates) {
      errno = ENOENT;
      return nullptr;
    }
    // An open for reading alone stores the empty object at once, only where no object exists
    // (unless this process deleted it): an object the cache did not know about is never wiped
    // by an empty one.
    if (GSClientOps::CreateEmptyFile(t.client, t.location, false, !pending_delete) != 0) {
      if (errno != EEXIST || (flags & O_EXCL) != 0) return nullptr;
      auto o = GSClientOps::GetMetadata(t.client, t.location);
      if (!o.ok()) {
        errno = GSErrno(o);
        return nullptr;
      }
      exists = true;
      size = o.result.size > 0 ? static_cast<uint64_t>(o.result.size) : 0;
    }
    RecordObject(t);
    if (!exists) {
      RecordCreatorAttributes(EntryOf(t), mode, true);  // a new entry changes its directory
    }
  }
  LogPrintf(kLogAccess, "%s open() mode:%o, flags:%o size:%llu", t.cloud.c_str(), mode, flags,
            static_cast<unsigned long long>(size));
  const bool linked = exists && r.record != nullptr && r.record->kind() == 'f';
  std::unique_ptr<ClientFile> file =
      writes && OpenWrites(flags)
          ? OpenForWrite(t, flags, exists, size, created, !pending_delete)
          : OpenForRead(t, flags, size, exists && r.record != nullptr ? r.record->etag() : "",
                        linked);
  if (file == nullptr && created)
    SettleCreate(t.cloud, -1);  // nothing will store the name
  CloudWriteFile::ReopenThrough(file.get(), this);
  if (IsTrackedItem(t.cloud))
    MarkTrackedWriteFile(file.get());
  if (file != nullptr) keep.Restore();
  return file;
}

std::unique_ptr<ClientFile> GSClientFS::openExclusive(const char*, int, uint32_t) {
  errno = ENOTSUP;
  return nullptr;
}

// ---- rename, move, copy ----

int GSClientFS::remoteMove(const std::string& source, const std::string& destination,
                           int /*flags*/, bool update_cache, bool keep_source) {
  Target from = ResolveCloud(ToCloudUri(source.c_str()), false);
  Target to = ResolveCloud(ToCloudUri(destination.c_str()), false);
  if (from.client == nullptr || to.client == nullptr || NamesBucketOnly(from.location) ||
      NamesBucketOnly(to.location)) {
    errno = EINVAL;
    return -1;
  }
  if (queue_->Remove(to.location, false, false) != 0) return -1;
  if (GSClientOps::RemoteCopy(from.client, from.location, to.location, std::nullopt, 0) != 0) {
    return -1;
  }
  return FinishMove(from.cloud, to.cloud, update_cache, keep_source,
                    [&] { return RecordMoved(from, to); },
                    [&] {
                      // Otherwise both names hold the object: the move is not claimed.
                      const int removed = GSClientOps::Rm(from.client, from.location, 0);
                      return removed == kGSRemoved || removed == kGSNotFound;
                    });
}

int GSClientFS::remoteCopy(const std::string& source, const std::string& target,
                           int64_t length) {
  SavedErrno keep;
  Target from = Resolve(source.c_str(), false);
  Target to = Resolve(target.c_str(), false);
  if (from.client == nullptr || to.client == nullptr || NamesBucketOnly(from.location) ||
      NamesBucketOnly(to.location)) {
    errno = EXDEV;  // no client of this file system copies between them
    return -1;
  }
  if (!IsWithinPathLimits(to.location)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  // Uploads of either name still ending behind their closes end first: the copy would take the
  // object before them, or an upload of the target would replace the copy.
  for (const std::string& cloud : {NoTrailingSlash(from.cloud), NoTrailingSlash(to.cloud)}) {
    if (!WriteCache::Instance()->Synchronize(cloud, kUploadWait, true)) {
      LogPrintf(kLogError, "copy of %s: an earlier upload of %s did not end in time",
                from.cloud.c_str(), cloud.c_str());
      errno = EIO;
      return -1;
    }
  }
  if (CheckWholeFileCopy(source, target, length) != 0) return -1;
  // The rewrite (repeated under its token until the service reports it done, and retried
  // under the retry policy) keeps the source's metadata, and with it the attributes kept
  // there; the cache takes the source's entry, mode and times, for the new name.
  if (remoteMove(source, target, 0, true, true) != 0) return -1;
  keep.Restore();
  return 0;
}

bool GSClientFS::RecordMoved(const Target& from, const Target& to) {
  GSCachedMetadata& cache = Cache();
  // Where the bucket keeps attributes the destination takes the source's entry with the times
  // and mode set on it (rsync sets its temporary file's times, then renames it), and its
  // attribute record is written anew under the new name. Elsewhere the object's own record is
  // all there is, and so for the names of linked files, whose link records the copy of the
  // entry would carry to a name they do not name.
  const StatInfoResult source = cache.SmartGetStatInfo(from.cloud, false, from.slot, 0);
  const bool keeps = PosixApplies(*to.client) && source.record != nullptr &&
                     source.record->kind() == 'F' &&
                     cache.InsertCopyAdaptor(cache.NewTransID(), from.cloud, to.cloud, false);
  if (!keeps)
    return RecordObject(to);
  auto o = GSClientOps::GetMetadata(to.client, to.location);
  CommonCacheMetadataAdaptor::ClientFileCCMA entry(&cache, to.cloud.c_str());
  if (o.ok() && !o.result.etag.empty()) {
    entry.UpdateETag(o.result.etag);
  }
  StatInfoResult moved = cache.SmartGetStatInfo(to.cloud, false, to.slot, 0);
  if (moved.record != nullptr && moved.record->StatInfo() != nullptr) {
    entry.UpdateMode(static_cast<int32_t>(moved.record->StatInfo()->mode));
    if (!attribute_thread_.Running())
      StartAttributeThread(to.client->GetCredentials());
    cache.SetAttributes(to.cloud, to.slot, std::string(), std::string(), std::string());
  }
  return true;
}

int GSClientFS::rename(const char* old_path, const char* new_path, bool no_replace) {
  SavedErrno keep;
  Target from = Resolve(old_path, false);
  Target to = Resolve(new_path, false);
  if (from.client == nullptr || to.client == nullptr) {
    errno = EINVAL;
    return -1;
  }
  if (NamesBucketOnly(from.location) || NamesBucketOnly(to.location)) {
    errno = EPERM;
    return -1;
  }
  if (!IsWithinPathLimits(to.location)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  // Uploads of either name still ending behind their closes end first: the move would take
  // the object before them, or they would bring the old name back.
  WriteCache::Instance()->Synchronize(NoTrailingSlash(from.cloud), kUploadWait, true);
  WriteCache::Instance()->Synchronize(NoTrailingSlash(to.cloud), kUploadWait, true);
  GSCachedMetadata& cache = Cache();
  StatInfoResult src = cache.SmartGetStatInfo(NoTrailingSlash(from.cloud), true, from.slot, 0);
  if (src.record == nullptr) {
    errno = ENOENT;
    return -1;
  }
  const bool directory = src.record->kind() == 'D';
  StatInfoResult dst = cache.SmartGetStatInfo(NoTrailingSlash(to.cloud), true, to.slot, 0);
  if (dst.record != nullptr) {
    if (no_replace) {
      errno = EEXIST;
      return -1;
    }
    const bool dst_directory = dst.record->kind() == 'D';
    if (directory != dst_directory) {
      errno = directory ? ENOTDIR : EISDIR;
      return -1;
    }
    if (dst_directory) {
      DirListing entries;
      if (cache.ListDirectory(CloudDirText(to.cloud), &entries, to.slot, false) < 0) return -1;
      if (!entries.empty()) {
        errno = ENOTEMPTY;
        return -1;
      }
    }
  }
  if (!directory) {
    // Two names of one file: the rename succeeds and both names stay.
    if (dst.record != nullptr && NamesOneHardLinkedFile(EntryOf(from), EntryOf(to))) {
      keep.Restore();
      return 0;
    }
    // A link name moves through its link records; anything else is an object to rewrite.
    const int link = RenameLinkName(EntryOf(from), EntryOf(to));
    if (link < 0 || (link == 1 && remoteMove(from.cloud, to.cloud, 0, true, false) != 0)) {
      return -1;
    }
    TouchRenameParents(EntryOf(from), EntryOf(to));
    keep.Restore();
    return 0;
  }
  const std::string src_dir = CloudDirText(from.cloud);
  const std::string dst_dir = CloudDirText(to.cloud);
  if (dst_dir.compare(0, src_dir.size(), src_dir) == 0) {
    errno = EINVAL;  // into itself
    return -1;
  }
  GSRenameListing listing(cache);
  const int32_t moved = RemoteClientFSCommon::MoveTreeParallel(
      src_dir, dst_dir, *GSClientManager::Instance(), listing, *this,
      [this](const std::shared_ptr<CloudList::TransportRecord>& record, const std::string& to) {
        return MoveLinkEntry(record, to);
      });
  if (moved < 0) {
    if (errno == 0) errno = EIO;
    return -1;
  }
  TouchRenameParents(EntryOf(from), EntryOf(to));
  keep.Restore();
  return 0;
}

int GSClientFS::CanCopyBetween(const char* first, const char* second) {
  Target a = Resolve(first, true);
  Target b = Resolve(second, true);
  return a.client != nullptr && b.client != nullptr ? 1 : 0;
}

std::string GSClientFS::GetVersionTag(const char* path) {
  Target t = Resolve(path, false);
  if (t.client == nullptr) {
    errno = ENOENT;
    return std::string();
  }
  auto o = GSClientOps::GetMetadata(t.client, t.location);
  if (!o.ok()) {
    errno = GSErrno(o);
    return std::string();
  }
  return o.result.etag;
}

bool GSClientFS::CloneObjectMetadata(const char* source, const char* destination) {
  SavedErrno keep;
  const std::string from = ToCloudUri(source != nullptr ? source : "");
  const std::string to = ToCloudUri(destination != nullptr ? destination : "");
  // An upload still ending behind its close would store its own metadata over the copied one.
  WriteCache::Instance()->Synchronize(from, kUploadWait, true);
  WriteCache::Instance()->Synchronize(to, kUploadWait, true);
  Target t = ResolveCloud(from, true);
  GSCachedMetadata& cache = Cache();
  // A source still marked as being created is read with the persistent retries.
  const int flags = t.client != nullptr ? static_cast<int>(cache.GetCachedMode(from, t.slot)) : 0;
  if (!GSClientOps::CloneMetadata(from, to, flags))
    return false;
  if (t.client != nullptr && (cache.GetCachedMode(from, t.slot) & 0x40) != 0)
    cache.SetNeedsCreateSynchronization(from, cache.NewTransID(), false);
  keep.Restore();
  return true;
}

// ---- control attributes ----

bool GSClientFS::getXattr(const char* path, const char* name, void* buffer, uint64_t& size) {
  SavedErrno keep;
  if (!ControlCallerAllowed(name)) return false;
  if (path != nullptr && name != nullptr && std::strcmp(name, "user.qb.isPinned") == 0) {
    if (!GetPinState(path, buffer, size))
      return false;
    keep.Restore();
    return true;
  }
  if (name != nullptr && std::strcmp(name, "user.qb.zovuvBucket") == 0) {
    const std::string text = path != nullptr ? path : "";
    const size_t slash = text.find('/', text.find("://") == std::string::npos ? 0 : text.find("://") + 3);
    if (text.size() < 2 || slash == std::string::npos) {
      errno = EINVAL;
      return false;
    }
    if (buffer == nullptr || size == 0) {
      size = 4;
      keep.Restore();
      return true;
    }
    const size_t start = text.find("://") == std::string::npos ? 0 : text.find("://") + 3;
    const std::string bucket = text.substr(start, slash - start);
    auto client = GSClientManager::Instance()->GetClientAs<GSClient>("gs://" + bucket + "/", true);
    WriteBucketFlag(buffer, size, client != nullptr && client->BucketExists(bucket));
    keep.Restore();
    return true;
  }
  if (name != nullptr && std::strcmp(name, "user.qb.pathconf_PC_PATH_MAX") == 0) {
    if (buffer == nullptr && size == 0) {
      size = 4;
      keep.Restore();
      return true;
    }
    const CLOUDURI location = ParseCloudUri(path);
    uint64_t max_path = 0;
    uint64_t max_name = 0;
    getPathLimits(path, max_path, max_name);
    const std::string key = CloudUriKey(location);
    const uint64_t used = (location.prefix == "/" ? 0 : location.prefix.size()) +
                          location.name.size() +
                          (!location.name.empty() && location.name.back() != '/' ? 1 : 0);
    const int64_t room = static_cast<int64_t>(max_name) - static_cast<int64_t>(used);
    (void)key;
    if (room <= 1) {
      errno = ENAMETOOLONG;
      return false;
    }
    if (buffer == nullptr) {
      errno = ENOTSUP;
      return false;
    }
    if (!WriteSizedInteger(buffer, size, static_cast<uint64_t>(room - 1))) return false;
    keep.Restore();
    return true;
  }
  if (path == nullptr || name == nullptr || !IsUserXattrName(name)) {
    errno = ENOTSUP;
    return false;
  }
  UserXattrSet set;
  if (!ReadUserXattrs(path, set) || !AnswerUserXattr(set, name, buffer, size)) return false;
  keep.Restore();
  return true;
}

bool GSClientFS::listXattr(const char* path, std::vector<std::string>& names) {
  SavedErrno keep;
  if (path == nullptr) {
    errno = EINVAL;
    return false;
  }
  UserXattrSet set;
  if (!ReadUserXattrs(path, set)) return false;
  for (const auto& entry : set) names.push_back(entry.first);
  keep.Restore();
  return true;
}

// ---- limits ----

bool GSClientFS::getPathLimits(const char* path, uint64_t& max_path, uint64_t& max_name) {
  Target t = Resolve(path, true);
  if (t.client == nullptr) {
    max_path = max_name = 1024;
    return false;
  }
  CredentialPathLimits(t.client->GetCredentials(), max_path, max_name);
  return true;
}

// ---- registration ----

void RegisterGSClientFS() {
  RegisterGSClientFactory();
  RegisterCloudBackEndFactory("gs", [] { return std::make_unique<GSClientFS>(); });
}

void RegisterGSClientFS(GSCallerHooks hooks) {
  RegisterGSClientFactory();
  RegisterCloudBackEndFactory("gs", [hooks] {
    auto fs = std::make_unique<GSClientFS>();
    if (hooks.caller_uid) fs->SetCallerUidSource(hooks.caller_uid);
    if (hooks.mount_uid >= 0) fs->SetMountUid(hooks.mount_uid);
    return fs;
  });
}

}  // namespace tovi
