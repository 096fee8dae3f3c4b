#include "tovifs/cloud/az/AZClientFS.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "common/SharePersist/SpDirRecord.h"
#include "common/SharePersist/TransportRecord.h"
#include "tovifs/clientfs/SelectClientFSImpl.h"
#include "tovifs/cloud/CloudAttributes.h"
#include "tovifs/cloud/CloudClientManager.h"
#include "tovifs/cloud/CloudFSSupport.h"
#include "tovifs/cloud/CloudLocation.h"
#include "tovifs/cloud/GeneralPool.h"
#include "tovifs/cloud/OwnVersions.h"
#include "tovifs/cloud/az/AZClientFileOps.h"
#include "tovifs/cloud/az/AZClientListing.h"
#include "tovifs/cloud/az/AZRangedObjectSource.h"
#include "tovifs/cloud/az/AZWriteFile.h"
#include "tovifs/files/CloudReadFile.h"
#include "tovifs/files/CloudWriteFile.h"
#include "tovifs/files/ReadBuffering.h"
#include "tovifs/files/ReaderStreamer.h"
#include "tovifs/files/RemoteFile.h"
#include "tovifs/files/WriteCache.h"
#include "tovifs/files/WriteTimeOrder.h"
#include "tovifs/foundation/CloudOptions.h"
#include "tovifs/foundation/ProcessLogger.h"
#include "tovifs/metadata/ClientFileCCMA.h"

namespace tovi {

// The client manager with the Azure client factory installed (a manager made anew after a
// shutdown gets it too).
AZClientManager* AZManagerWithFactory() {
  static std::mutex mutex;
  AZClientManager* manager = AZClientManager::Instance();
  std::lock_guard<std::mutex> lock(mutex);
  if (!AZClientFactoryInstalled(*manager)) RegisterAZClientFactory();
  return manager;
}

namespace {

AZClientManager* Manager() { return AZManagerWithFactory(); }

// Waits (at most ten minutes) while an upload of `cloud` ends behind its file's close; false
// with errno EIO when it did not end in time.
bool WaitForClosedUploads(const std::string& cloud) {
  if (WriteCache::Instance()->Synchronize(cloud, std::chrono::minutes(10), true)) return true;
  LogPrintf(kLogError, "%s: an earlier upload of it did not end in time", cloud.c_str());
  errno = EIO;
  return false;
}


using Ops = AZClientFileOps;

bool HasContainer(const CLOUDURI& location) {
  return !location.leading.empty() && !location.bucket.empty();
}

}  // namespace

// ---- construction ----

AZClientFS::AZClientFS() : AZClientFS(Options{}) {}

AZClientFS::AZClientFS(Options options) : options_(std::move(options)) {
  if (options_.listing == nullptr) options_.listing = std::make_shared<AZListing>();
  queue_ = std::make_unique<DeletedObjectsQueue>(*this, DeletedObjectsQueue::kOneEntryPerJob,
                                                 static_cast<DeleteBackEnd&>(*this));
}

AZClientFS::~AZClientFS() {
  DetachPosixModes();
  StopPinWork();
  // Closed for good: marker tasks and deletes still ending must not start it again over
  // the cache and queue freed below.
  attribute_thread_.Close(std::chrono::seconds(30));
  queue_.reset();
  // Marker tasks hold this file system; Shutdown waited for them, a file system ended without
  // it waits here.
  markers_->WaitIdle(MarkerTasks::kExitLimit);
  cache_.reset();
}

AZCachedMetadata& AZClientFS::Cache() {
  std::call_once(cache_once_, [this] {
    CloudCacheSlots slots;
    slots.store = options_.store;
    slots.sink = options_.sink;
    slots.parseUri = [](const std::string& path, CLOUDURI* out) {
      if (path.find("://") == std::string::npos) return false;
      *out = ParseAzureUri(path);
      return true;
    };
    slots.managerStopping = [] {
      const CloudClientManager* manager = Manager();
      return manager->IsStopping() && !manager->WaitLister();
    };
    slots.settingsOf = [](const std::string& path) {
      auto client = Manager()->GetClientAs<AZClient>(path, true);
      return client != nullptr ? ListingSettingsOf(client->GetCredentials()) : ListingSettings{};
    };
    cache_ = std::make_unique<AZCachedMetadata>(options_.listing, slots);
    cache_->SetExpiredAnswerPolicy([this](const std::string& p) { return InPinnedFolder(p); },
                                   kPinnedCheckBound);
    cache_->mountUid = mount_uid_.load();
    InstallAttributeCodec(*cache_);
  });
  return *cache_;
}

void AZClientFS::SetWaitLimit(std::chrono::milliseconds limit) {
  wait_limit_ = limit;
  if (queue_ != nullptr) queue_->SetWaitLimit(limit);
}

AZClientFS::Target AZClientFS::Resolve(const char* path) {
  Target t;
  t.cloud = ToCloudUri(path != nullptr ? path : "");
  t.location = ParseAzureUri(t.cloud);
  // The service takes a backslash in a blob name for a separator ("a\b" would be stored as
  // the blob "b" in the directory "a"): such a name can neither exist nor be made here.
  if (AZBlobName(t.location).find('\\') != std::string::npos) {
    return t;
  }
  if (HasContainer(t.location)) {
    t.client = Manager()->GetClientAs<AZClient>(t.cloud, NamesBucketOnly(t.location));
  }
  if (t.client != nullptr) t.slot = std::make_shared<AZMetadataClient>(t.client);
  return t;
}

CLOUDURI AZClientFS::ParseCloudUri(const char* path) {
  return ParseAzureUri(ToCloudUri(path != nullptr ? path : ""));
}

std::string AZClientFS::CloudUriToPath(const CLOUDURI& location) const {
  std::string text = location.leading + "/";
  if (!location.bucket.empty()) text += location.bucket + "/";
  text += AZBlobName(location);
  return ToCloudUri(text.c_str());
}

int AZClientFS::BucketComponentCount(const char*) const { return 2; }

void AZClientFS::OnForkChild() {
  attribute_thread_.ForgetAfterFork();
  AZClientManager::Release();
  (void)queue_.release();  // its jobs do not exist in the child
  queue_ = std::make_unique<DeletedObjectsQueue>(*this, DeletedObjectsQueue::kOneEntryPerJob,
                                                 static_cast<DeleteBackEnd&>(*this));
  queue_->SetWaitLimit(wait_limit_);
}

void AZClientFS::Shutdown(bool final_shutdown) {
  // Refreshes of directories list on the pool of the record cache: they end here, not in the
  // exit handlers, which free what a request needs (OpenSSL's cleanup among them).
  if (final_shutdown && cache_ != nullptr) cache_->StopBackgroundWork();
  StopPinWork();
  // The markers of directories whose mkdir answered 0 are stored while requests can still be
  // made (the manager's end cancels those running), and before the attributes they may carry
  // are written.
  markers_->WaitAtExit(MarkerTasks::kExitLimit);
  StopAttributeThread();  // writes what is pending first
  if (queue_ != nullptr) queue_->Drain(std::chrono::seconds(30));
  queue_ = std::make_unique<DeletedObjectsQueue>(*this, DeletedObjectsQueue::kOneEntryPerJob,
                                                 static_cast<DeleteBackEnd&>(*this));
  queue_->SetWaitLimit(wait_limit_);
  AZClientManager::Shutdown(final_shutdown);
}

// ---- stat and directory reading ----

int AZClientFS::stat(const char* path, PosixStat& st, bool, bool* posix_mode) {
  SavedErrno keep;
  if (posix_mode != nullptr) *posix_mode = false;
  Target t = Resolve(path);
  if (!HasContainer(t.location)) {
    // The top and the account levels: directories of the credential store, read-only.
    if (!t.location.leading.empty()) {
      DirListing accounts;
      if (ListStore(CLOUDURI{}, accounts) != 0) return -1;
      bool known = false;
      for (const auto& e : accounts) known = known || e->name == t.location.leading;
      if (!known) {
        errno = ENOENT;
        return -1;
      }
    }
    StatOfTop(FsTypeCode(), MakePathInodeNumber(nullptr, TrailingSlash(t.cloud).c_str()), st);
    keep.Restore();
    return 0;
  }
  if (!IsWithinPathLimits(t.location)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  if (t.client == nullptr) {
    errno = ENOENT;
    return -1;
  }
  SettlePosixModeOfTop<AZClient, AZMetadataClient>(t, Manager());
  if (!PosixApplies(*t.client)) {
    NoteBucketWithoutPosix("az://" + t.location.leading + "/" + t.location.bucket);
  }
  if (posix_mode != nullptr) {
    *posix_mode = IsPosixEnabled(t.client->GetCredentials(),
                                 PosixAttributesApply(ListingSettings{}, Cache()));
  }
  if (StatCachedEntry(EntryOf(t), st) != 0) return -1;
  keep.Restore();
  return 0;
}

int AZClientFS::ListStore(const CLOUDURI& location, DirListing& listing) {
  TransportList records;
  errno = 0;
  AZClient::ListStoredBuckets(records, location.leading);
  if (records.empty()) {
    if (errno == 0) errno = ENOENT;
    return -1;
  }
  TransportList entries(records.begin() + 1, records.end());  // without "."
  CommonCacheMetadataHybrid::AppendNfsEntries(listing, entries);
  return 0;
}

int AZClientFS::readDir(const char* path, DirListing& listing, bool prefetch) {
  SavedErrno keep;
  Target t = Resolve(path);
  if (!HasContainer(t.location)) {
    if (ListStore(t.location, listing) != 0) return -1;
    keep.Restore();
    return 0;
  }
  if (t.client == nullptr) {
    errno = ENOENT;
    return -1;
  }
  SettlePosixModeOfTop<AZClient, AZMetadataClient>(t, Manager());
  if (ListEntryDirectory(EntryOf(t), listing, prefetch) != 0) return -1;
  keep.Restore();
  return 0;
}

void AZClientFS::statListed(const char* directory, const std::vector<std::string>& names,
                            std::vector<ListedStat>& out) {
  SavedErrno keep;
  if (directory != nullptr && !names.empty()) {
    const CloudEntry first = ResolveEntry((std::string(directory) + "/" + names[0]).c_str());
    if (first.client != nullptr && !EntryKeepsPosix(first)) {
      NoteBucketWithoutPosix("az://" + first.location.leading + "/" + first.location.bucket);
    }
  }
  StatListedEntries(directory, names, out);
  keep.Restore();
}

// ---- directories ----

int AZClientFS::WaitForCreate(const std::string& path) {
  return WaitForCreateMark(Cache(), path, wait_limit_);
}

void AZClientFS::QueueMarkerTask(std::shared_ptr<AZClient> client, CLOUDURI directory,
                                 std::string path) {
  auto markers = markers_;
  markers->Begin(path);
  auto task = [this, client, directory, path, markers] {
    AZCachedMetadata& cache = Cache();
    if (WriteDirectoryMarker([&] { return Ops::Mkdir(client, directory, true); }, path) != 0) {
      // The directory must not show now and vanish later: the next look asks the container.
      ReportMarkerGivenUp(path, errno);
      cache.MakeExpired(cache.NewTransID(), path, 0);
    }
    cache.RecursiveClearCreateRequestedFlag(cache.NewTransID(), path);
    markers->End(path);
  };
  if (!RunOnGeneralPool(ThreadPool::Now(), task)) task();
}

bool AZClientFS::Changeable(const Target& t, const CLOUDURI& location) {
  if (!HasContainer(location) || NamesBucketOnly(location)) {
    errno = EPERM;  // a container itself is made and removed by its owner, not here
    return false;
  }
  if (!IsWithinPathLimits(location)) {
    errno = ENAMETOOLONG;
    return false;
  }
  if (t.client == nullptr) {
    errno = EINVAL;
    return false;
  }
  return true;
}

int AZClientFS::mkdir(const char* path, uint32_t) {
  SavedErrno keep;
  Target t = Resolve(path);
  const std::string dir = TrailingSlash(t.cloud);
  const CLOUDURI location = ParseAzureUri(dir);
  if (!Changeable(t, location)) return -1;
  bool withdrawn = false;
  if (queue_->Remove(location, true, false, &withdrawn) != 0) return -1;
  if (WaitForCreate(TrailingSlash(CloudPathParent(t.cloud))) != 0) return -1;
  PosixStat parent;
  if (stat(CloudPathParent(t.cloud).c_str(), parent, true, nullptr) != 0) return -1;
  if ((parent.st_mode & S_IFMT) != S_IFDIR) {
    errno = ENOTDIR;
    return -1;
  }
  AZCachedMetadata& cache = Cache();
  StatInfoResult r = cache.SmartGetStatInfo(NoTrailingSlash(t.cloud), true, t.slot, 0);
  if (r.record != nullptr || r.status == EAGAIN) {
    errno = EEXIST;
    return -1;
  }
  // The container may hold the directory although the cache does not know it yet (another
  // writer made it since the cache listed): its marker is never written over. A directory this
  // mount removed is another matter: its marker (whose deletion was just withdrawn) and the
  // objects below whose deletes are still owed are the old directory's, which stays removed.
  // The name made again is the new, empty entry, and the old objects still go.
  const bool removed_here = withdrawn || queue_->OwesDeletionsBelow(location);
  bool failed = false;
  if (!removed_here &&
      t.client->RequestDirectoryStatus(location, static_cast<int>(cache.GetCachedMode(dir, t.slot)),
                                       -1, &failed) != kAZDirEmpty) {
    cache.AddFileEntry(cache.NewTransID(),
                       std::make_shared<CloudList::TransportRecord>('D', NoTrailingSlash(t.cloud),
                                                                    ".", "", 0, 0),
                       nullptr, AddOption::kLearned);
    errno = EEXIST;
    return -1;
  }
  cache.InsertNewDirectory(NoTrailingSlash(t.cloud));
  QueueMarkerTask(t.client, location, dir);
  TouchCloudParent(*this, t.cloud);  // a new entry changes its directory
  keep.Restore();
  return 0;
}

int AZClientFS::rmdir(const char* path) {
  SavedErrno keep;
  Target t = Resolve(path);
  const std::string dir = TrailingSlash(t.cloud);
  const CLOUDURI location = ParseAzureUri(dir);
  if (!Changeable(t, location)) return -1;
  AZCachedMetadata& cache = Cache();
  char kind = 'D';
  if (cache.GetObjectType(NoTrailingSlash(t.cloud), t.slot, &kind) == 0 && kind != 'D') {
    errno = ENOTDIR;
    return -1;
  }
  keep.Restore();
  if (WaitForCreate(dir) != 0) return -1;
  DirListing entries;
  if (cache.ListDirectory(dir, &entries, t.slot, false) < 0) {
    if (errno == 0) errno = ENOENT;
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

int AZClientFS::remoteRm(const char* path) {
  SavedErrno keep;
  Target t = Resolve(path);
  if (!t.cloud.empty() && t.cloud.back() == '/') {
    errno = isOfType(path, false) ? EISDIR : ENOENT;
    return -1;
  }
  if (!Changeable(t, t.location)) return -1;
  // An upload still ending behind its close would bring the blob back after the delete.
  if (!WaitForClosedUploads(t.cloud)) return -1;
  AZCachedMetadata& cache = Cache();
  StatInfoResult r = cache.SmartGetStatInfo(t.cloud, true, t.slot, 0);
  if (r.record == nullptr) {
    errno = LinkLookupErrno(r.status);
    return -1;
  }
  if (r.record->kind() == 'D') {
    errno = EISDIR;
    return -1;
  }
  const int as_link = RemoveLinkName(EntryOf(t), r.record);
  if (as_link <= 0) {
    if (as_link == 0) keep.Restore();
    return as_link;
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

std::vector<CLOUDURI> AZClientFS::DeleteFiles(const std::string&,
                                              const std::vector<CLOUDURI>& files) {
  std::vector<CLOUDURI> failed;
  AZCachedMetadata& cache = Cache();
  for (const CLOUDURI& file : files) {
    const std::string path = CloudUriToPath(file);
    auto client = Manager()->GetClientAs<AZClient>(path, true);
    // The queue's deletes are background work: they get the tries that outlast an outage.
    const int rc = client == nullptr ? -1 : RemoveUnlinkedVersion(client, file, path);
    if (rc == Ops::kAZOtherVersion) {
      // Another client stored the name after this mount unlinked it: nothing of this mount's is
      // left to delete, and the name shows again with the other client's bytes.
      NoteOtherVersionKept(path);
      continue;
    }
    if (rc != 0) {
      LogPrintf(kLogError, "Failed to delete %s", path.c_str());
      cache.MakeExpired(cache.NewTransID(), path, 3);
      failed.push_back(file);
    }
  }
  return failed;
}

int AZClientFS::RemoveUnlinkedVersion(const std::shared_ptr<AZClient>& client, const CLOUDURI& file,
                                      const std::string& path) {
  const UnlinkedVersion unlinked = TakeUnlinkedVersion(path);
  if (unlinked.tag.empty())
    return Ops::Rm(client, file, kAZPersistentFlag);
  // The delete goes only while the blob is under the tag unlinked; under another, it goes
  // over that one while the blob still holds this process's bytes: a metadata change this
  // process made (the tags it moved through, or the store mark the blob carries), or a store
  // of this process that ended after the unlink.
  std::string tag = unlinked.tag;
  for (int round = 0; round < 3; ++round) {
    const int rc = Ops::RmIfMatch(client, file, tag, kAZPersistentFlag);
    if (rc != Ops::kAZOtherVersion)
      return rc;
    azure::BlobProperties now;
    if (!Ops::GetProperties(client, file, &now)) {
      if (errno == ENOENT)
        return 0;
      // The blob cannot be looked at: deleted as one of a name with no noted version.
      return Ops::Rm(client, file, kAZPersistentFlag);
    }
    const bool own = IsOwnVersion(client->Container(), AZBlobName(file), UnquotedTag(now.etag)) ||
                     Ops::SameBytesUnderTags(client, file, unlinked.tag, now.etag);
    if (!own)
      return Ops::kAZOtherVersion;
    tag = now.etag;
  }
  return Ops::kAZOtherVersion;
}

bool AZClientFS::DeleteDirectory(const CLOUDURI& directory) {
  const std::string path = TrailingSlash(CloudUriToPath(directory));
  auto client = Manager()->GetClientAs<AZClient>(path, true);
  if (client == nullptr) return false;
  AZCachedMetadata& cache = Cache();
  bool failed = false;
  const int status = client->RequestDirectoryStatus(directory, 0, -1, &failed);
  if (failed) {
    // The look failed: nothing is known, so nothing is deleted.
    cache.MakeExpired(cache.NewTransID(), path, 0);
    return false;
  }
  if (status == kAZDirEmpty) return true;
  if (status != kAZDirOnlyMarker &&
      !RemoveDirectoryAttributes(
          path, directory, std::make_shared<AZMetadataClient>(client), true,
          [&](bool* complex) { return Ops::RmStatsDirEntries(client, directory, complex); },
          [&](const std::function<int()>& removal) {
            return client
                ->MakeRetry("AZClientFileOps::RmStatsDirEntries", kAttributeRemovalAttempts,
                            kAttributeRemovalFirstMs, kAttributeRemovalMaxMs,
                            kAttributeRemovalFactor)
                .Execute(removal, [](int r) { return r == 0; });
          })) {
    return false;
  }
  if (Ops::RmDir(client, directory, kAZPersistentFlag) != 0) {
    cache.MakeExpired(cache.NewTransID(), path, 0);
    return false;
  }
  return true;
}

// ---- open ----

bool AZClientFS::RefreshRecord(const std::shared_ptr<AZClient>& client, const CLOUDURI& location,
                               const std::string& cloud, bool in_place, bool learned,
                               bool keep_time, uint64_t write_ms,
                               const azure::BlobProperties* stored) {
  AZCachedMetadata& cache = Cache();
  azure::BlobProperties properties;
  if (stored != nullptr) {
    properties = *stored;
  } else if (!Ops::GetProperties(client, location, &properties)) {
    cache.MakeExpired(cache.NewTransID(), cloud, 3);
    return false;
  }
  if (in_place) {
    const auto size = static_cast<uint64_t>(std::max<int64_t>(properties.content_length, 0));
    // Time 0: the entry keeps its own. A write's store takes the write's time.
    const auto time =
        keep_time      ? 0
        : write_ms > 0 ? write_ms
                       : static_cast<uint64_t>(std::max<int64_t>(properties.last_modified_ms, 0));
    return cache.UpdateStoredObject(cloud, size, time, properties.etag, write_ms > 0);
  }
  auto record = std::make_shared<CloudList::TransportRecord>(
      'F', cloud, location.name, properties.etag,
      static_cast<uint64_t>(std::max<int64_t>(properties.content_length, 0)),
      properties.last_modified_ms > 0 ? static_cast<uint64_t>(properties.last_modified_ms) : 0);
  if (!cache.AddFileEntry(cache.NewTransID(), record, nullptr,
                          learned ? AddOption::kLearned : 0)) {
    cache.MakeExpired(cache.NewTransID(), cloud, 3);
    return false;
  }
  return true;
}

std::unique_ptr<ClientFile> AZClientFS::OpenForRead(const Target& t, int flags, uint64_t size,
                                                    bool blob, const std::string& record_etag,
                                                    bool linked) {
  azure::BlobProperties properties;
  std::string etag;
  // A pinned blob whose bytes are all cached waits only a short time for the check: a service
  // that does not answer leaves the cached version to be read (an answer naming another
  // version renews the record below, and the reads then take the new bytes).
  const bool pinned = blob && (flags & O_PATH) != O_PATH && PinnedInDiskCache(t.cloud, record_etag);
  bool answered = true;
  const HideEnum::LxTransID asked = Cache().NewTransID();
  if (!blob) {
    // Nothing to look up.
  } else if (pinned ? Ops::GetPropertiesWithin(t.client, t.location, kPinnedCheckBound, &properties,
                                               &answered)
                    : Ops::GetProperties(t.client, t.location, &properties)) {
    etag = properties.etag;
    const uint64_t now = static_cast<uint64_t>(std::max<int64_t>(properties.content_length, 0));
    // A blob rewritten elsewhere since the record was made: the record takes its size and
    // tag, so that stat and the kernel agree with what the reads return.
    const SpKey128 key = SpKey128::FromPath(kSpClassDirRecord, t.cloud);
    const bool written_here = Cache().WrittenHere(key);
    if (!written_here && (now != size || UnquotedTag(etag) != UnquotedTag(record_etag))) {
      LogPrintf(kLogDebug, "%s changed since its record (size %llu, now %llu): record renewed",
                t.cloud.c_str(), static_cast<unsigned long long>(size),
                static_cast<unsigned long long>(now));
      RefreshRecord(t.client, t.location, t.cloud, linked, true);
    }
    size = now;
  } else if (errno == ENOENT &&
             !Cache().WrittenHere(SpKey128::FromPath(kSpClassDirRecord, t.cloud))) {
    // (A name this process is creating has no blob before its first upload ends.)
    // Another client removed the blob: the name is gone for every look from now on.
    if (!Cache().ForgetVanishedObject(t.cloud, asked))
      Cache().MakeExpired(Cache().NewTransID(), t.cloud, 3);
    errno = ENOENT;
    return nullptr;
  } else if (!answered) {
    return OpenPinnedCopy(t.cloud, EntryOf(t), flags, record_etag, size);
  }
  if (t.client->Wire() == nullptr) {
    errno = EACCES;
    return nullptr;
  }
  // Reads go through the readers; every ranged read asks for the ETag seen here (If-Match), so
  // an overwrite meanwhile fails the read with ESTALE instead of mixing two versions.
  auto downloader = std::make_shared<RangedChunkDownloader>(
      std::make_shared<AZRangedObjectSource>(t.client->Wire()), CloudKind::kAZ);
  // The record's object bits go with the open (a name still being created here has its chunk
  // downloads retried longer, after a check that the blob exists).
  RemoteObjectInfo info =
      MakeRemoteObjectInfo(t.location, size, Cache().GetCachedMode(t.cloud, t.slot), t.cloud);
  if (!t.client->Container().empty())
    info.uri.bucket = t.client->Container();
  info.etag = etag;
  auto file = std::make_unique<CloudReadFile>(t.cloud, flags, std::move(info),
                                              ReaderStreamerFactory(std::move(downloader)));
  // A rename asks the container itself: Copy Blob gives the blob a tag of its own.
  file->SetVersionQuery([this](const std::string& path, CloudReadFile::StoredVersion* version) {
    const Target at = Resolve(path.c_str());
    if (at.client == nullptr) {
      errno = ENOENT;
      return false;
    }
    azure::BlobProperties now;
    if (!Ops::GetProperties(at.client, at.location, &now))
      return false;  // errno from the request
    version->uri = at.location;
    if (!at.client->Container().empty())
      version->uri.bucket = at.client->Container();
    version->path = at.cloud;
    version->size = static_cast<uint64_t>(std::max<int64_t>(now.content_length, 0));
    version->tag = now.etag;
    return true;
  });
  // A chmod, a time or another attribute is kept in the blob's metadata, and writing it gives
  // the blob a new tag: the bytes stay what the file opened.
  file->SetSameBytes([this](const std::string& path, const std::string& from,
                            const std::string& to) {
    const Target at = Resolve(path.c_str());
    return at.client != nullptr && Ops::SameBytesUnderTags(at.client, at.location, from, to);
  });
  return WithReadBuffer(std::make_unique<RemoteFile>(t.cloud, size, flags, this,
                                                    RemoteFile::kCloudAZ, 0, std::move(file)),
                        t.cloud, size, flags);
}

std::unique_ptr<ClientFile> AZClientFS::remoteOpen(const char* path, int flags, uint32_t mode,
                                                   int) {
  SavedErrno keep;
  Target t = Resolve(path);
  if (!HasContainer(t.location) || NamesBucketOnly(t.location) ||
      (!t.cloud.empty() && t.cloud.back() == '/')) {
    errno = EISDIR;
    return nullptr;
  }
  if (!IsWithinPathLimits(t.location)) {
    errno = ENAMETOOLONG;
    return nullptr;
  }
  if (t.client == nullptr) {
    const bool unstorable = AZBlobName(t.location).find('\\') != std::string::npos;
    errno = unstorable && (flags & O_CREAT) != 0 ? EINVAL : ENOENT;
    return nullptr;
  }
  const int access = flags & O_ACCMODE;
  const bool writing = access == O_WRONLY || access == O_RDWR;
  if (!writing) flags &= ~O_TRUNC;  // truncation needs write access: ignored, never a delete
  // An upload of the path still ending behind its close ends first (only those of closed
  // files: an open writer of the path, often the caller itself, does not end meanwhile), and
  // one that failed is reported here, once, before a create could store anything.
  if (!WaitForClosedUploads(t.cloud)) return nullptr;
  if (CloudWriteFile::TakePendingFailure(t.cloud) != 0) return nullptr;

  AZCachedMetadata& cache = Cache();
  // Directories are looked up too: a directory is opened as one by the caller (EISDIR), never
  // taken for a missing blob and created over.
  StatInfoResult r = cache.SmartGetStatInfo(t.cloud, true, t.slot, 0);
  if (FollowFurtherName(*this, cache, t, r, 0, LinkKeyLocation, IsMissingLookup) != 0)
    return nullptr;
  bool exists = r.record != nullptr;
  if ((exists && r.record->kind() == 'D') || (!exists && r.status == EAGAIN)) {
    errno = (exists && (flags & O_CREAT) && (flags & O_EXCL)) ? EEXIST : EISDIR;
    return nullptr;
  }
  if (exists && (flags & O_DIRECTORY) != 0) {
    errno = ENOTDIR;
    return nullptr;
  }
  if (!exists && LinkLookupErrno(r.status) != ENOENT) {
    errno = LinkLookupErrno(r.status);
    return nullptr;
  }
  if (exists && (flags & O_CREAT) && (flags & O_EXCL)) {
    errno = EEXIST;
    return nullptr;
  }
  uint64_t size = exists ? r.record->size() : 0;
  bool created = false;
  bool only_if_absent = false;
  LogPrintf(kLogAccess, "%s open() mode:%o, flags:%o size:%llu", t.cloud.c_str(), mode,
            static_cast<unsigned>(flags), static_cast<unsigned long long>(size));
  if (!exists) {
    if (!(flags & O_CREAT)) {
      errno = ENOENT;
      return nullptr;
    }
    // A create withdraws a pending deletion of the name: the blob it would have removed is
    // still there and is replaced, so that create may not insist on an absent blob.
    const bool pending_delete = IsMarkedForDeletion(t.cloud);
    if (queue_->Remove(t.location, false, false) != 0) return nullptr;
    const std::string parent = TrailingSlash(CloudPathParent(t.cloud));
    if (WaitForCreate(parent) != 0) return nullptr;
    StatInfoResult p = cache.GetStatInfo(parent, t.slot, 0);
    if (p.record == nullptr) {
      errno = LinkLookupErrno(p.status);
      return nullptr;
    }
    if (p.record->kind() != 'D') {
      errno = ENOTDIR;
      return nullptr;
    }
    if (writing && (flags & O_EXCL) && !pending_delete &&
        (IsLockTakenByCreate(t.location.name) || !cache.HasFreshCompleteListing(parent, t.slot))) {
      // An exclusive create is answered at the open, as its caller expects: the cache may
      // not know a blob another client stored since it looked. Where the kernel's look-up was
      // answered from this mount's complete, fresh listing of the directory, nothing more is
      // asked: a blob another client stored since is found by the first upload, made only
      // where no blob of the name exists (its bytes then go to the recovery file, and the
      // failure is reported). A lock file is always asked for: its program takes the open's
      // success as holding the lock.
      azure::BlobProperties properties;
      if (Ops::GetProperties(t.client, t.location, &properties)) {
        RefreshRecord(t.client, t.location, t.cloud);
        errno = EEXIST;
        return nullptr;
      }
      if (errno != ENOENT)
        return nullptr;
    }
    if (writing) {
      // Nothing is stored before the close: its upload stores the file, an empty one too,
      // and a kill before then leaves no empty blob of the name behind. That first upload
      // is made only where no blob of the name exists yet (unless this process deleted it).
      PlaceCreateEntry(t.cloud);
      only_if_absent = !pending_delete;
      TouchCloudParent(*this, t.cloud);  // a new entry changes its directory
      flags |= O_TRUNC;
      created = true;
    } else if (Ops::CreateEmptyFile(t.client, t.location, false, !pending_delete) != 0) {
      // An open for reading alone stores the empty blob at once, with "If-None-Match: *":
      // another writer's blob of this name is never overwritten by a create (unless this
      // process deleted it).
      if (errno != EEXIST || (flags & O_EXCL)) return nullptr;
      // The blob is there after all (made elsewhere since the cache looked): open it as it is.
      RefreshRecord(t.client, t.location, t.cloud);
      StatInfoResult again = cache.GetStatInfo(t.cloud, t.slot, 0);
      size = again.record != nullptr ? again.record->size() : 0;
      exists = true;
    } else {
      created = true;
      RefreshRecord(t.client, t.location, t.cloud);
    }
  }
  // A new entry changes its directory: the directory's time goes with the file's attributes.
  if (created)
    RecordCreatorAttributes(EntryOf(t), mode, true);
  std::unique_ptr<ClientFile> file;
  const char kind = exists ? r.record->kind() : '\0';
  if (kind == 'S' || kind == 's') {
    // A symbolic link opened as itself (the front end opens the name it deletes): its record
    // is all there is, no blob stands behind it, and it is never written through.
    file = OpenForRead(t, flags & ~(O_ACCMODE | O_TRUNC), size, false);
  } else if (!writing) {
    // An open of the name only (an unlink's or a rename's) reads nothing: the blob is not
    // asked about (a round trip per name of an rm -r).
    file = OpenForRead(t, flags, size, (flags & O_PATH) != O_PATH,
                       exists ? r.record->etag() : std::string(), kind == 'f');
  } else {
    auto client = t.client;
    auto location = t.location;
    const std::string cloud = t.cloud;
    const uint64_t start_size = exists && !(flags & O_TRUNC) ? size : 0;
    // A name whose blob another client removed is gone (not written over the record's old
    // size): the kernel's look-up again after this ENOENT finds it so, and a create follows.
    // (Asked before this open's own hold makes the name one written here.)
    const bool gone_fails =
        exists && !created && !cache.WrittenHere(SpKey128::FromPath(kSpClassDirRecord, cloud));
    const HideEnum::LxTransID asked = cache.NewTransID();
    // While the file is open and until its upload has ended (also behind a close that returned
    // at once), stat answers the length written so far, not the blob's previous size (or the
    // empty blob of its create). The hold ends with the last of the file and its uploads, after
    // the blob's record has been refreshed.
    AZCachedMetadata* held_cache = &cache;
    const SpKey128 key = SpKey128::FromPath(kSpClassDirRecord, cloud);
    HeldSize held = CommonCacheMetadataAdaptor::ClientFileCCMA(held_cache, cloud.c_str())
                        .MakeAttributeCounter(start_size);
    std::shared_ptr<void> hold_guard(
        nullptr, [held_cache, key, held](void*) { held_cache->ReleaseHold(key, held); });
    // What was written changes the entry's size, time and ETag; its kind and links (the first
    // name of a hard-linked file lists its other names), mode and owner stay (a chmod before
    // the write, or the create's mode, must not give way to the defaults).
    auto order = WriteTimeOrder::Track(cloud);
    // The first upload of a created name to end settles its create, stored or not.
    auto creating = std::make_shared<std::atomic<bool>>(created);
    // Until an upload after the file's close has settled the record of a rewritten name, the
    // record's size is not the blob's for a process started after this one was killed: the
    // rewrite mark (naming this process) makes that one ask the container. (A created name's
    // create mark does the same.)
    const bool rewrite = !created;
    if (rewrite) cache.SetWriteMark(cloud, cache.NewTransID(), true);
    auto file_closed = std::make_shared<std::atomic<bool>>(false);
    auto settled = [this, cloud, rewrite] {
      if (rewrite) Cache().SetWriteMark(cloud, Cache().NewTransID(), false);
    };
    // A name that was there keeps no O_CREAT: its close never stores an empty blob early.
    file = AZWriteFile::Open(
        client, location, cloud, created ? flags : flags & ~O_CREAT, start_size,
        [this, client, location, cloud, settled] {
          RefreshRecord(client, location, cloud, true);
          settled();
        },
        [held, hold_guard](uint64_t length) { held->store(length); },
        // The upload keeps the hold (its guard) until it is gone, after this refresh. A stored
        // upload's time is the file's, unless a time was set after the last write. Either way
        // the attributes the container keeps of the blob are written again from the entry: the
        // store replaced the blob's metadata with what it read just before, so a mode and time
        // set meanwhile (rsync sets them on its temporary file while the upload ends, and the
        // attribute thread wrote them between that read and the store) were lost, and the next
        // listing showed the blob's defaults.
        // The record takes the size, ETag and time from the store's own answer where it gave
        // them: a look-up of the blob after it would be one more request per upload, answered
        // after the container already shows the blob.
        [this, client, location, cloud, hold_guard, order, creating, file_closed, settled](
            int result, const azure::BlobProperties* stored) {
          const bool settles = creating->exchange(false);
          if (settles)
            SettleCreate(cloud, result);
          // A first store that failed made nothing here: a blob of the name now (another
          // client's, which refused it) is learned as that client's, not hidden until the
          // directory's listing has expired.
          const bool unstored_create = settles && result != 0;
          const bool time_set_after = order->TimeSetAfterLastWrite();
          if (RefreshRecord(client, location, cloud, !unstored_create, unstored_create,
                            time_set_after, result == 0 ? order->LastWriteMs() : 0,
                            result == 0 ? stored : nullptr) &&
              result == 0) {
            // The attribute write this starts builds on the blob as its store made it, not on
            // a read of it: one request less per upload, which came after the container already
            // showed the blob.
            if (stored != nullptr && EntryKeepsPosix(ResolveEntry(cloud.c_str())))
              Ops::NoteStoredBlob(client, location, stored->etag, stored->metadata);
            KeepWriteTime(cloud);
          }
          // The record is settled (or expired) now: the rewrite mark goes, after it.
          if (file_closed->load()) settled();
        },
        order, only_if_absent,
        [this, client, location] { return PendingPosixMetadata(*client, location); },
        [file_closed] { file_closed->store(true); }, gone_fails);
    if (file == nullptr && created)
      SettleCreate(cloud, -1);  // nothing will store the name
    if (file == nullptr && gone_fails && errno == ENOENT) {
      if (!cache.ForgetVanishedObject(cloud, asked))
        cache.MakeExpired(cache.NewTransID(), cloud, 3);
      errno = ENOENT;
    }
  }
  CloudWriteFile::ReopenThrough(file.get(), this);
  if (IsTrackedItem(t.cloud))
    MarkTrackedWriteFile(file.get());
  if (file != nullptr) keep.Restore();
  return file;
}

std::unique_ptr<ClientFile> AZClientFS::openExclusive(const char* path, int flags, uint32_t mode) {
  return remoteOpen(path, flags | O_CREAT | O_EXCL, mode, 0);
}

std::string AZClientFS::GetVersionTag(const char* path) {
  Target t = Resolve(path);
  azure::BlobProperties properties;
  if (t.client == nullptr || !Ops::GetProperties(t.client, t.location, &properties)) {
    if (errno == 0) errno = ENOENT;
    return std::string();
  }
  return properties.etag;
}

// ---- rename, move and copy ----

void AZClientFS::SetCopyWaitLimit(std::chrono::milliseconds limit,
                                  std::chrono::milliseconds poll) {
  copy_wait_ms_.store(limit.count());
  copy_poll_ms_.store(poll.count());
}

AZClientFS::TreeListing::Result AZClientFS::TreeListing::GetCachedListing(
    const std::string& directory, const std::shared_ptr<CloudClient>& client) {
  Result result;
  auto az = std::dynamic_pointer_cast<AZClient>(client);
  if (az == nullptr) {
    result.status = -1;
    return result;
  }
  CachedListing listing = fs_.Cache().GetCachedListing(
      TrailingSlash(directory), std::make_shared<AZMetadataClient>(az), 0);
  if (listing.record == nullptr && listing.status != 0) {
    result.status = -1;
    return result;
  }
  for (const TransportPtr& record : listing.entries) {
    if (record != nullptr && record->baseName() != "." &&
        record->name().find(kHiddenMarkerText) == std::string::npos) {
      result.records.push_back(record);
    }
  }
  RefineListedHardLinks(fs_.Cache(), std::make_shared<AZMetadataClient>(az), result.records);
  return result;
}

void AZClientFS::TreeListing::MarkMoving(const std::string& directory, bool on) {
  fs_.Cache().SetWriteMark(TrailingSlash(directory), fs_.Cache().NewTransID(), on);
}

void AZClientFS::TreeListing::ForgetMovedName(const std::string& path) {
  std::string name = path;
  while (!name.empty() && name.back() == '/') name.pop_back();
  fs_.Cache().DeleteObject(fs_.Cache().NewTransID(), name, 3, SpDirFlag::kDeletedByAction, 0);
}

int AZClientFS::CanCopyBetween(const char* first, const char* second) {
  Target a = Resolve(first);
  Target b = Resolve(second);
  return a.client != nullptr && b.client != nullptr &&
                 a.location.leading == b.location.leading && a.client->HasSameCredentials(*b.client)
             ? 1
             : 0;
}

int AZClientFS::CopyBlob(const Target& from, const Target& to) {
  auto wire = to.client->Wire();
  if (wire == nullptr || !to.client->GetContainer(false) || !from.client->GetContainer(false)) {
    errno = EIO;
    return -1;
  }
  azure::CopyBlobRequest copy;
  copy.container = to.client->Container();
  copy.blob = AZBlobName(to.location);
  copy.source_container = from.client->Container();
  copy.source_blob = AZBlobName(from.location);
  copy.cancel = to.client->StopToken();
  RetryExponential retry = to.client->MakeRetry("AZClientFS::remoteMove::start_copy", 5, 10, 1000,
                                                3.0f);
  auto started = azure::RunWithRetry(retry, [&] { return wire->CopyBlob(copy); });
  if (!started.success) {
    LogPrintf(kLogError, "Copy of %s to %s failed: %s", copy.source_blob.c_str(),
              copy.blob.c_str(), started.error_code.c_str());
    errno = started.http_status == 404 ? ENOENT : EIO;
    return -1;
  }
  azure::CopyStatus status = started.result.status;
  if (status == azure::CopyStatus::kPending) {
    azure::WaitForCopyRequest wait;
    static_cast<azure::BlobRequestBase&>(wait) = copy;
    wait.max_wait_ms = copy_wait_ms_.load();
    wait.poll_interval_ms = copy_poll_ms_.load();
    auto waited = wire->WaitForCopy(wait);
    status = waited.success ? waited.result.status : azure::CopyStatus::kPending;
    if (status == azure::CopyStatus::kPending) {
      // Still pending at the bound (or no longer readable): stop it, leave nothing behind.
      LogPrintf(kLogError, "Copy of %s to %s did not finish in time; aborting it",
                copy.source_blob.c_str(), copy.blob.c_str());
      azure::AbortCopyBlobRequest abort;
      static_cast<azure::BlobRequestBase&>(abort) = copy;
      abort.copy_id = started.result.copy_id;
      auto aborted = wire->AbortCopyBlob(abort);
      if (!aborted.success) {
        LogPrintf(kLogError, "Abort of the copy to %s failed: %s %s", copy.blob.c_str(),
                  aborted.error_code.c_str(), aborted.error_message.c_str());
      }
    }
  }
  if (status != azure::CopyStatus::kSuccess) {
    LogPrintf(kLogError, "Copy of %s to %s ended %s", copy.source_blob.c_str(), copy.blob.c_str(),
              azure::CopyStatusName(status));
    Ops::Rm(to.client, to.location, 0);  // the destination of a copy that did not finish
    Cache().MakeExpired(Cache().NewTransID(), to.cloud, 3);
    errno = EIO;
    return -1;
  }
  return 0;
}

int AZClientFS::remoteMove(const std::string& source, const std::string& destination, int,
                           bool update_cache, bool keep_source) {
  Target from = Resolve(source.c_str());
  Target to = Resolve(destination.c_str());
  if (from.client == nullptr || to.client == nullptr) {
    errno = EINVAL;
    return -1;
  }
  if (from.location.leading != to.location.leading || !from.client->HasSameCredentials(*to.client)) {
    errno = EXDEV;
    return -1;
  }
  // A queued delete of the destination would take the copy (the old object of a hard-linked
  // name renamed over moves to its next name and queues its own delete): it is withdrawn, or
  // waited for when it already runs.
  if (queue_->Remove(to.location, false, false) != 0) return -1;
  if (CopyBlob(from, to) != 0) return -1;
  return FinishMove(
      from.cloud, to.cloud, update_cache, keep_source, [&] { return RecordMoved(from, to); },
      [&] {
        if (Ops::Rm(from.client, from.location, 0) == 0)
          return true;
        // Both names now hold the data.
        LogPrintf(kLogError, "Moved %s but could not delete it", from.cloud.c_str());
        return false;
      });
}

bool AZClientFS::RecordMoved(const Target& from, const Target& to) {
  AZCachedMetadata& cache = Cache();
  // Where the container keeps attributes the destination takes the source's entry with the
  // times and mode set on it (rsync sets its temporary file's times, then renames it), and
  // its attribute record is written anew under the new name. Elsewhere the blob's own record
  // is all there is, and so for the names of linked files, whose link records the copy of the
  // entry would carry to a name they do not name.
  const StatInfoResult source = cache.SmartGetStatInfo(from.cloud, false, from.slot, 0);
  const bool keeps = PosixApplies(*to.client) && source.record != nullptr &&
                     source.record->kind() == 'F' &&
                     cache.InsertCopyAdaptor(cache.NewTransID(), from.cloud, to.cloud, false);
  if (!keeps)
    return RefreshRecord(to.client, to.location, to.cloud);
  azure::BlobProperties properties;
  CommonCacheMetadataAdaptor::ClientFileCCMA entry(&cache, to.cloud.c_str());
  if (Ops::GetProperties(to.client, to.location, &properties)) {
    entry.UpdateETag(properties.etag);
  }
  StatInfoResult moved = cache.SmartGetStatInfo(to.cloud, false, to.slot, 0);
  if (moved.record != nullptr && moved.record->StatInfo() != nullptr) {
    entry.UpdateMode(static_cast<int32_t>(moved.record->StatInfo()->mode));
    cache.SetAttributes(to.cloud, to.slot, std::string(), std::string(), std::string());
    StartAttributeThread();
  }
  return true;
}

int AZClientFS::remoteCopy(const std::string& source, const std::string& target,
                           int64_t length) {
  SavedErrno keep;
  if (CanCopyBetween(source.c_str(), target.c_str()) == 0) {
    errno = EXDEV;  // another account, another credential set, or no client
    return -1;
  }
  if (!WaitForClosedUploads(source) || !WaitForClosedUploads(target)) return -1;
  if (CheckWholeFileCopy(source, target, length) != 0) return -1;
  PosixStat parent;
  if (stat(CloudPathParent(ToCloudUri(target.c_str())).c_str(), parent, false, nullptr) != 0) {
    return -1;
  }
  if ((parent.st_mode & S_IFMT) != S_IFDIR) {
    errno = ENOTDIR;
    return -1;
  }
  if (remoteMove(ToCloudUri(source.c_str()), ToCloudUri(target.c_str()), 0, true, true) != 0) {
    return -1;
  }
  keep.Restore();
  return 0;
}

ClientFS* AZClientFS::sameClientFS(const std::string& first, const std::string& second) {
  const std::string a = ToCloudUri(first.c_str());
  const std::string b = ToCloudUri(second.c_str());
  return a.compare(0, 5, "az://") == 0 && b.compare(0, 5, "az://") == 0 ? this : nullptr;
}

int AZClientFS::rename(const char* old_path, const char* new_path, bool no_replace) {
  SavedErrno keep;
  Target from = Resolve(old_path);
  Target to = Resolve(new_path);
  if (!HasContainer(from.location) || !HasContainer(to.location) ||
      NamesBucketOnly(from.location) || NamesBucketOnly(to.location)) {
    errno = EPERM;
    return -1;
  }
  if (!IsWithinPathLimits(from.location) || !IsWithinPathLimits(to.location)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  if (from.client == nullptr || to.client == nullptr) {
    errno = ENOENT;
    return -1;
  }
  if (from.location.leading != to.location.leading || !from.client->HasSameCredentials(*to.client)) {
    errno = EXDEV;  // Copy Blob serves one account: the caller copies the bytes itself
    return -1;
  }
  const std::string src = NoTrailingSlash(from.cloud);
  const std::string dst = NoTrailingSlash(to.cloud);
  if (src == dst) {
    keep.Restore();
    return 0;
  }
  if (dst.compare(0, src.size() + 1, src + "/") == 0) {
    errno = EINVAL;
    return -1;
  }
  // Uploads of either name still ending behind their closes end first: the move would take
  // the blob before them, or they would bring the old name back.
  if (!WaitForClosedUploads(src) || !WaitForClosedUploads(dst)) return -1;
  PosixStat source;
  if (stat(src.c_str(), source, false, nullptr) != 0) return -1;
  const bool directory = (source.st_mode & S_IFMT) == S_IFDIR;
  PosixStat target;
  if (stat(dst.c_str(), target, false, nullptr) == 0) {
    const bool target_directory = (target.st_mode & S_IFMT) == S_IFDIR;
    if (no_replace) {
      errno = EEXIST;
      return -1;
    }
    if (directory != target_directory) {
      errno = directory ? ENOTDIR : EISDIR;
      return -1;
    }
    if (target_directory) {
      DirListing entries;
      if (Cache().ListDirectory(TrailingSlash(dst), &entries, to.slot, false) < 0) return -1;
      if (!entries.empty()) {
        errno = ENOTEMPTY;
        return -1;
      }
    }
  } else if (errno != ENOENT) {
    return -1;
  }
  PosixStat parent;
  if (stat(CloudPathParent(dst).c_str(), parent, false, nullptr) != 0) return -1;
  if ((parent.st_mode & S_IFMT) != S_IFDIR) {
    errno = ENOTDIR;
    return -1;
  }
  if (!directory) {
    // A link name moves through its link records; anything else is a blob to copy.
    Target source_name = from;
    source_name.cloud = src;
    Target target_name = to;
    target_name.cloud = dst;
    // Two names of one file: the rename succeeds and both names stay.
    if (NamesOneHardLinkedFile(EntryOf(source_name), EntryOf(target_name))) {
      keep.Restore();
      return 0;
    }
    const int link = RenameLinkName(EntryOf(source_name), EntryOf(target_name));
    if (link < 0 || (link == 1 && remoteMove(src, dst, 0, true, false) != 0)) return -1;
    TouchRenameParents(EntryOf(source_name), EntryOf(target_name));
    keep.Restore();
    return 0;
  }
  if (WaitForCreate(TrailingSlash(src)) != 0) return -1;
  TreeListing listing(*this);
  const int32_t moved = RemoteClientFSCommon::MoveTreeParallel(
      src, dst, *Manager(), listing, *this,
      [this](const std::shared_ptr<CloudList::TransportRecord>& record, const std::string& to) {
        return MoveLinkEntry(record, to);
      });
  if (moved < 0) {
    if (errno == 0 || errno == ENOTSUP) errno = EIO;
    return -1;
  }
  TouchRenameParents(EntryOf(from), EntryOf(to));
  keep.Restore();
  return 0;
}

// ---- extended attributes ----

namespace {

// Writes `value` with the width `size` asks for: 2, 4 or 8 bytes, else one byte.
void WriteWidth(void* buffer, uint64_t size, uint64_t value) {
  if (size == 2) {
    const uint16_t v = static_cast<uint16_t>(value);
    std::memcpy(buffer, &v, sizeof v);
  } else if (size == 4) {
    const uint32_t v = static_cast<uint32_t>(value);
    std::memcpy(buffer, &v, sizeof v);
  } else if (size == 8) {
    std::memcpy(buffer, &value, sizeof value);
  } else {
    *static_cast<unsigned char*>(buffer) = static_cast<unsigned char>(value);
  }
}

}  // namespace

bool AZClientFS::getXattr(const char* path, const char* name, void* buffer, uint64_t& size) {
  SavedErrno keep;
  if (path != nullptr && name != nullptr && std::strcmp(name, "user.qb.isPinned") == 0) {
    if (!ControlCallerAllowed(name) || !GetPinState(path, buffer, size))
      return false;
    keep.Restore();
    return true;
  }
  if (name != nullptr && std::strcmp(name, "user.qb.zovuvBucket") == 0) {
    if (path == nullptr || std::strlen(path) < 2) {
      errno = EINVAL;
      return false;
    }
    const CLOUDURI location = ParseAzureUri(ToCloudUri(path));
    if (!HasContainer(location)) {
      errno = EINVAL;
      return false;
    }
    DirListing containers;
    CLOUDURI account;
    account.leading = location.leading;
    if (ListStore(account, containers) != 0) return false;
    if (size == 0) {
      size = 4;
    } else if (buffer != nullptr) {
      // A missing container answers 0 in the buffer: left alone, the caller would read
      // whatever it held before as the answer.
      bool found = false;
      for (const auto& e : containers) {
        if (e->name == location.bucket) found = true;
      }
      WriteBucketFlag(buffer, size, found);
    }
    keep.Restore();
    return true;
  }
  if (path != nullptr && name != nullptr && IsUserXattrName(name)) {
    UserXattrSet set;
    if (!ReadUserXattrs(path, set) || !AnswerUserXattr(set, name, buffer, size)) return false;
    keep.Restore();
    return true;
  }
  if (name == nullptr || std::strcmp(name, "user.qb.pathconf_PC_PATH_MAX") != 0) {
    errno = ENOTSUP;
    return false;
  }
  if (buffer == nullptr && size == 0) {
    size = 4;
    keep.Restore();
    return true;
  }
  const CLOUDURI location = ParseAzureUri(ToCloudUri(path != nullptr ? path : ""));
  uint64_t max_path = 0;
  uint64_t max_name = 0;
  getPathLimits(path, max_path, max_name);
  const std::string& prefix = location.prefix == "/" ? std::string() : location.prefix;
  const uint64_t used = prefix.size() + location.name.size() +
                        (!location.name.empty() && location.name.back() != '/' ? 1 : 0);
  const int64_t room = static_cast<int64_t>(max_name) - static_cast<int64_t>(used);
  if (room <= 1) {
    errno = ENAMETOOLONG;
    return false;
  }
  if (buffer == nullptr) {
    errno = ENOTSUP;
    return false;
  }
  const uint64_t answer = static_cast<uint64_t>(room - 1);
  if (size == 1) {
    errno = ERANGE;
    return false;
  }
  if (size == 0) {
    size = 4;
  } else if (size == 2 || size == 3) {
    WriteWidth(buffer, 2, answer);
    size = 2;
  } else if (size == 8) {
    WriteWidth(buffer, 8, answer);
  } else {
    WriteWidth(buffer, 4, answer);
    size = 4;
  }
  keep.Restore();
  return true;
}

bool AZClientFS::listXattr(const char* path, std::vector<std::string>& names) {
  SavedErrno keep;
  if (path == nullptr) {
    errno = EINVAL;
    return false;
  }
  // The top and the account levels keep nothing.
  if (!HasContainer(ParseAzureUri(ToCloudUri(path)))) return true;
  UserXattrSet set;
  if (!ReadUserXattrs(path, set)) return false;
  for (const auto& entry : set) names.push_back(entry.first);
  keep.Restore();
  return true;
}

// ---- limits and statistics ----

bool AZClientFS::getPathLimits(const char* path, uint64_t& max_path, uint64_t& max_name) {
  max_path = 1024;
  max_name = 1024;
  const std::string cloud = ToCloudUri(path != nullptr ? path : "");
  if (!HasContainer(ParseAzureUri(cloud))) return false;
  auto client = Manager()->GetClientAs<AZClient>(cloud, true);
  if (client == nullptr) return false;
  const Credentials c = client->GetCredentials();
  max_path = static_cast<uint64_t>(c.max_path_size);
  max_name = static_cast<uint64_t>(c.max_path_element_size);
  return true;
}

// ---- registration ----

void RegisterAZClientFS() { RegisterAZClientFS(AZCallerHooks{}); }

void RegisterAZClientFS(AZCallerHooks hooks) {
  RegisterAZClientFactory();
  RegisterCloudBackEndFactory("az", [hooks] {
    auto fs = std::make_unique<AZClientFS>();
    if (hooks.caller_uid) fs->SetCallerUidSource(hooks.caller_uid);
    if (hooks.mount_uid >= 0) fs->SetMountUid(hooks.mount_uid);
    return fs;
  });
}

}  // namespace tovi
