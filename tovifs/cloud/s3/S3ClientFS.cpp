#include "tovifs/cloud/s3/S3ClientFS.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/win32/PosixShims.h"
#include "tovifs/attributes/DirectoryMarkers.h"
#include "tovifs/clientfs/SelectClientFSImpl.h"
#include "tovifs/cloud/CloudClientManager.h"
#include "tovifs/cloud/CloudFSSupport.h"
#include "tovifs/cloud/CloudLocation.h"
#include "tovifs/cloud/GeneralPool.h"
#include "tovifs/cloud/s3/S3ClientFS_internal.h"
#include "tovifs/cloud/s3/S3ClientFileOps.h"
#include "tovifs/cloud/s3/S3ClientListing.h"
#include "tovifs/files/CloudReadFile.h"
#include "tovifs/files/CloudWriteFile.h"
#include "tovifs/files/StoredCopies.h"
#include "tovifs/files/WriteCache.h"
#include "tovifs/foundation/CloudOptions.h"
#include "tovifs/foundation/ProcessLogger.h"
#include "tovifs/foundation/StringUtils.h"

namespace tovi {
namespace {

using Ops = S3ClientFileOps;
using s3fs_internal::BucketOnly;
using s3fs_internal::ErrnoKeeper;
using s3fs_internal::HiddenMarkerOf;
using s3fs_internal::IsLockFileName;
using s3fs_internal::WithSlash;
using s3fs_internal::WithoutSlash;

// The parent of a cloud path ("s3://b/a/c" gives "s3://b/a"); the path itself at the top.
std::string ParentOf(const std::string& cloud) {
  const std::string path = WithoutSlash(cloud);
  const size_t scheme = path.find("://");
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos || (scheme != std::string::npos && slash < scheme + 3)) {
    return path;
  }
  return path.substr(0, slash);
}

// A bucket itself is never removed (EPERM); a path without a client cannot be (EINVAL).
bool RemovableTarget(const CLOUDURI& location, const std::shared_ptr<S3Client>& client) {
  if (location.bucket.empty() || location.bucket == "/" || location.bucket == "." ||
      BucketOnly(location)) {
    errno = EPERM;
    return false;
  }
  if (client == nullptr) {
    errno = EINVAL;
    return false;
  }
  return true;
}

}  // namespace

// ---- the cache's view of a client ----

int S3MetadataClient::BucketComponentCount(const std::string& path) const {
  return S3BucketComponentCount(path);
}

bool S3MetadataClient::IgnoreEmptyPrefixes() const { return client_->IgnoreEmptyPrefixes(); }

TransportList S3MetadataClient::ListStoredBuckets(const std::string&) const {
  TransportList out;
  if (client_->GetCredentials().bucket_store_found) CloudClient::ScanBucketStore(out, "s3");
  return out;
}

bool S3MetadataClient::IsDeadDir(const CLOUDURI& directory) const {
  return S3ClientFileOps::IsDeadDir(client_, directory);
}

void S3MetadataClient::UpdateDeadDirMarkers(const std::vector<CLOUDURI>& obsolete,
                                            const std::vector<CLOUDURI>& updates) const {
  S3ClientFileOps::UpdateDeadDirMarkers(client_, obsolete, updates, 0);
}

ListingSettings S3MetadataClient::Settings() const {
  const Credentials c = client_->GetCredentials();
  ListingSettings s;
  s.posixMode = c.posix_mode == Credentials::NotSet ? 3 : c.posix_mode;
  s.splitAt = c.split_at;
  s.maxPath = c.max_path_size;
  s.maxPathElement = c.max_path_element_size;
  s.forcePosix = IsPosixForced();
  return s;
}

namespace {
std::shared_ptr<S3Client> S3Of(const CloudClientPtr& client) {
  auto slot = std::dynamic_pointer_cast<S3MetadataClient>(client);
  return slot != nullptr ? slot->client() : nullptr;
}
}  // namespace

int S3ListingAdapter::GetListing(const CloudClientPtr& client, const CLOUDURI& location,
                                 TransportList& out, int mode) {
  auto s3 = S3Of(client);
  if (s3 == nullptr) {
    LogPrintf(kLogTrace, "[GetListing] S3 client unavailable");
    return EACCES;
  }
  S3BucketListing listing;
  return listing.GetListing(s3, location, &out, static_cast<uint32_t>(mode));
}

std::string S3ListingAdapter::List(const CloudClientPtr& client, TransportList& out,
                                   const ListInfo& request, const std::string& continuation,
                                   int* error) {
  auto s3 = S3Of(client);
  if (s3 == nullptr) {
    LogPrintf(kLogTrace, "[List] S3 client unavailable");
    if (error != nullptr) *error = EACCES;
    return std::string();
  }
  S3BucketListing listing;
  S3BucketListing::ListInfo info;
  info.flags = static_cast<uint32_t>(request.mode) | (request.isDirectory ? kS3ListNamesDir : 0u);
  info.bucketRoot = request.bucketRoot;
  info.directoryPath = request.prefix;
  info.name = request.objectName;
  info.schemePrefix = request.scheme;
  info.uri = request.location;
  std::string next = listing.List(s3, &out, info, continuation);
  if (error != nullptr) *error = listing.error();
  return next;
}

int S3ListingAdapter::DirectoryStatus(const CloudClientPtr& client, const CLOUDURI& location) {
  auto s3 = S3Of(client);
  if (s3 == nullptr) {
    return kStatusFailed;
  }
  const int status = S3ClientFileOps::RequestDirectoryStatus(s3, location, 0, -1);
  return status == kS3DirUnknown ? kStatusFailed : status;
}

int S3ListingAdapter::ObjectExists(const CloudClientPtr& client, const CLOUDURI& location) {
  auto s3 = S3Of(client);
  if (s3 == nullptr) {
    return kStatusFailed;
  }
  // A check that failed is no answer: the name is not taken for a missing one.
  const int present = S3ClientFileOps::ObjectPresence(s3, location, false);
  return present < 0 ? kStatusFailed : present;
}

// ---- construction ----

S3ClientFS::S3ClientFS() : S3ClientFS(Options{}) {}

S3ClientFS::S3ClientFS(Options options)
    : options_(std::move(options)) {
  queue_ = std::make_unique<DeletedObjectsQueue>(*this, DeletedObjectsQueue::kPerBucketBatches,
                                                 static_cast<DeleteBackEnd&>(*this));
  if (std::getenv("__TOVI_DELETE_CACHE__") != nullptr) {
    LogPrintf(kLogDebug,
              "Deleting cache due to finding \"__TOVI_DELETE_CACHE__\" in environment");
    if (Cache().ClearCacheTree(0, std::string(), false, 0) < 0) {
      LogPrintf(kLogError, "S3ClientFS::S3ClientFS() - failed to clear cache");
    }
  }
}

S3ClientFS::~S3ClientFS() {
  StopUploadSweep();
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

S3CachedMetadata& S3ClientFS::Cache() {
  std::call_once(cache_once_, [this] {
    CloudCacheSlots slots;
    slots.store = options_.store;
    slots.sink = options_.sink;
    slots.parseUri = [](const std::string& path, CLOUDURI* out) {
      if (path.find("://") == std::string::npos) return false;
      *out = S3ClientManager::Instance()->ParseUri(path);
      return true;
    };
    slots.managerStopping = [] {
      const S3ClientManager* manager = S3ClientManager::Instance();
      return manager->IsStopping() && !manager->WaitLister();
    };
    slots.settingsOf = [](const std::string& path) {
      auto client = S3ClientManager::Instance()->GetClientAs<S3Client>(path, true);
      return client != nullptr ? S3MetadataClient(client).Settings() : ListingSettings{};
    };
    cache_ = std::make_unique<S3CachedMetadata>(std::make_shared<S3ListingAdapter>(), slots);
    cache_->SetExpiredAnswerPolicy([this](const std::string& p) { return InPinnedFolder(p); },
                                   kPinnedCheckBound);
    InstallAttributeCodec(*cache_);
    cache_->mountUid = mount_uid_.load();
  });
  return *cache_;
}

void S3ClientFS::SetWaitLimit(std::chrono::milliseconds limit) {
  wait_limit_ = limit;
  if (queue_ != nullptr) queue_->SetWaitLimit(limit);
}

S3ClientFS::Target S3ClientFS::Resolve(const char* path, bool skip_posix_resolution) {
  Target t;
  t.cloud = ToCloudUri(path != nullptr ? path : "");
  t.location = S3ClientManager::Instance()->ParseUri(t.cloud);
  if (!t.location.bucket.empty()) {
    t.client = S3ClientManager::Instance()->GetClientAs<S3Client>(
        t.cloud, skip_posix_resolution || BucketOnly(t.location));
  }
  if (t.client != nullptr) t.slot = std::make_shared<S3MetadataClient>(t.client);
  return t;
}

bool S3ClientFS::PosixApplies(const S3Client& client) {
  return IsPosixEnabled(client.GetCredentials(), CachePosixSettings());
}

const PosixSettings* S3ClientFS::CachePosixSettings() { return &Cache().GetPosixSettings(); }

CLOUDURI S3ClientFS::ParseCloudUri(const char* path) {
  return S3ClientManager::Instance()->ParseUri(ToCloudUri(path != nullptr ? path : ""));
}

int S3ClientFS::BucketComponentCount(const char* path) const {
  return S3BucketComponentCount(ToCloudUri(path != nullptr ? path : ""));
}

void S3ClientFS::OnForkChild() {
  S3ClientManager::Release();
  ForgetAttributeThreadAfterFork();
  {
    // The sweep's thread does not exist in the child; its record is left, never joined.
    std::lock_guard<std::mutex> lock(sweep_mutex_);
    (void)upload_sweep_.release();
  }
  (void)queue_.release();  // its jobs do not exist in the child
  queue_ = std::make_unique<DeletedObjectsQueue>(*this, DeletedObjectsQueue::kPerBucketBatches,
                                                 static_cast<DeleteBackEnd&>(*this));
  queue_->SetWaitLimit(wait_limit_);
}

void S3ClientFS::Shutdown(bool final_shutdown) {
  // Refreshes of directories list on the pool of the record cache: they end here, not in the
  // exit handlers, which free what a request needs (OpenSSL's cleanup among them).
  if (final_shutdown && cache_ != nullptr) cache_->StopBackgroundWork();
  StopUploadSweep();
  StopPinWork();
  // The markers of directories whose mkdir answered 0 are stored while requests can still be
  // made, and before the attributes they may carry are written.
  markers_->WaitAtExit(MarkerTasks::kExitLimit);
  StopAttributeThread();
  if (queue_ != nullptr) queue_->Drain(std::chrono::seconds(30));
  queue_.reset();
  queue_ = std::make_unique<DeletedObjectsQueue>(*this, DeletedObjectsQueue::kPerBucketBatches,
                                                 static_cast<DeleteBackEnd&>(*this));
  S3ClientManager::Shutdown(final_shutdown);
}

// ---- stat and directory reading ----

int S3ClientFS::stat(const char* path, PosixStat& st, bool /*hint*/, bool* posix_mode) {
  ErrnoKeeper keep;
  if (path == nullptr || path[0] == '\0' || std::strcmp(path, "/") == 0) {
    // The top of the S3 tree: the buckets' directory, read-only.
    st = PosixStat{};
    st.st_dev = FsTypeCode();
    st.st_ino = MakePathInodeNumber(nullptr, "s3://");
    st.st_mode = S_IFDIR | 0555;
    st.st_nlink = 1;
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
  SettlePosixModeOfTop<S3Client, S3MetadataClient>(t, S3ClientManager::Instance());
  if (!PosixApplies(*t.client)) NoteBucketWithoutPosix("s3://" + t.location.bucket);
  const Credentials c = t.client->GetCredentials();
  if (posix_mode != nullptr) {
    *posix_mode = c.posix_mode == 2 || c.posix_mode == 4 ||
                  ((c.posix_mode == 3 || c.posix_mode == Credentials::NotSet) &&
                   PosixAttributesApply(ListingSettings{}, Cache()));
  }
  if (StatCachedEntry(EntryOf(t), st) != 0) return -1;
  keep.Restore();
  return 0;
}

std::string S3ClientFS::currentVersion(const char* path) {
  ErrnoKeeper keep;
  Target t = Resolve(path, false);
  if (t.client == nullptr || NamesBucketOnly(t.location) || !IsWithinPathLimits(t.location))
    return std::string();
  S3CachedMetadata& cache = Cache();
  const SpKey128 key = SpKey128::FromPath(kSpClassDirRecord, t.cloud);
  // An open writer, an upload still running after a close, or a failed one the next open
  // reports: the open decides.
  if (cache.WrittenHere(key) || WriteCache::Instance()->HasFailure(t.cloud))
    return std::string();
  const StatInfoResult r = cache.SmartGetStatInfo(
      t.cloud, false, t.slot, StatFlag::kNoListing | StatFlag::kNoBackground);
  if (r.record == nullptr || r.record->kind() != 'F') return std::string();
  return StoredVersionText(r.record->etag(), r.record->size());
}

void S3ClientFS::statListed(const char* directory, const std::vector<std::string>& names,
                            std::vector<ListedStat>& out) {
  ErrnoKeeper keep;
  out.assign(names.size(), ListedStat{});
  if (directory == nullptr || names.empty()) return;
  const std::string base = std::string(directory) + "/";
  // The entries share their directory's bucket and so its client: it is found once, as stat
  // finds it for the first entry.
  Target first = Resolve((base + names[0]).c_str(), false);
  if (first.client == nullptr || NamesBucketOnly(first.location)) return;
  if (!PosixApplies(*first.client)) NoteBucketWithoutPosix("s3://" + first.location.bucket);
  // The path limits are the bucket's: looked up once for the whole batch, as
  // IsWithinPathLimits looks them up for one location.
  PathLimits limits;
  getPathLimits(CloudUriToPath(first.location).c_str(), limits.max_path, limits.max_element);
  // A name without a separator and without the name form of a backslash is its own last path
  // element and key element: its cloud path is the directory's with the name behind it, and
  // its location the first entry's with its own name. Formed so, the entries skip building and
  // parsing their whole path again (most of a warm listing's cost otherwise); other names go
  // the whole way. The directory's cloud path is taken only when the first entry shows the
  // two ways agree.
  const auto plain_name = [](const std::string& name) {
    return !name.empty() && name.find('/') == std::string::npos &&
           name.find(kBackslashInName) == std::string::npos;
  };
  std::string directory_cloud = ToCloudUri(base.c_str());
  const bool by_directory = plain_name(names[0]) && first.location.name == names[0] &&
                            first.cloud.size() == directory_cloud.size() + names[0].size() &&
                            first.cloud.compare(0, directory_cloud.size(), directory_cloud) == 0;
  std::vector<CloudEntry> entries;
  std::vector<size_t> index;
  entries.reserve(names.size());
  index.reserve(names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    Target t;
    if (i == 0) {
      t = first;
    } else if (by_directory && plain_name(names[i])) {
      t.cloud.reserve(directory_cloud.size() + names[i].size());
      t.cloud.append(directory_cloud).append(names[i]);
      t.location = first.location;
      t.location.name = names[i];
      t.client = first.client;
      t.slot = first.slot;
    } else {
      t.cloud = ToCloudUri((base + names[i]).c_str());
      t.location = S3ClientManager::Instance()->ParseUri(t.cloud);
      if (t.location.bucket != first.location.bucket) continue;
      t.client = first.client;
      t.slot = first.slot;
    }
    if (!FitsPathLimits(t.location, limits) || NamesBucketOnly(t.location)) continue;
    // The target is not used again: its parts move into the entry.
    entries.push_back(CloudEntry{std::move(t.cloud), std::move(t.location), std::move(t.client),
                                 std::move(t.slot)});
    index.push_back(i);
  }
  std::vector<ListedStat> found;
  StatCachedEntries(entries, found);
  for (size_t k = 0; k < index.size() && k < found.size(); ++k) {
    out[index[k]] = found[k];
  }
  keep.Restore();
}

int S3ClientFS::readDir(const char* path, DirListing& listing, bool prefetch) {
  ErrnoKeeper keep;
  Target t = Resolve(path, false);
  if (t.location.bucket.empty() || t.location.bucket == "/") {
    // The top of the S3 tree lists the buckets paired in the credential store.
    ListPairedBuckets("s3", listing);
    keep.Restore();
    return 0;
  }
  if (t.client == nullptr) {
    errno = EINVAL;
    return -1;
  }
  SettlePosixModeOfTop<S3Client, S3MetadataClient>(t, S3ClientManager::Instance());
  if (ListEntryDirectory(EntryOf(t), listing, prefetch) != 0) return -1;
  keep.Restore();
  return 0;
}

// ---- directories ----

int S3ClientFS::WaitForCreate(const std::string& path) {
  if (WaitForCreateMark(Cache(), path, wait_limit_) != 0) return -1;
  LogPrintf(kLogTrace, "Create completed %s", path.c_str());
  return 0;
}

void S3ClientFS::QueueMarkerTask(std::shared_ptr<S3Client> client, CLOUDURI marker, bool hidden,
                                 std::string directory, const CLOUDURI* positive) {
  auto markers = markers_;
  markers->Begin(directory);
  const bool signed_marker = positive != nullptr;
  const CLOUDURI plus = signed_marker ? *positive : CLOUDURI{};
  // One task writes both markers: the directory's create mark is cleared only after the last.
  auto task = [this, client, marker, hidden, directory, markers, signed_marker, plus] {
    int rc = signed_marker ? WriteDirectoryMarker(
                                 [&] { return Ops::CreateEmptyFile(client, plus, true, false); },
                                 directory)
                           : 0;
    const int second = WriteDirectoryMarker(
        [&] {
          return hidden ? Ops::CreateEmptyFile(client, marker, true, false)
                        : Ops::Mkdir(client, marker, true);
        },
        directory);
    if (rc == 0) rc = second;
    S3CachedMetadata& cache = Cache();
    if (rc != 0) {
      // The directory must not show now and vanish later: its record expires, so the next
      // look asks the bucket.
      ReportMarkerGivenUp(directory, errno);
      cache.MakeExpired(cache.NewTransID(), directory, 0);
    }
    cache.RecursiveClearCreateRequestedFlag(cache.NewTransID(), directory);
    markers->End(directory);
  };
  if (!RunOnGeneralPool(ThreadPool::Now(), task)) {
    task();  // no pool: write the marker on this thread
  }
}

int S3ClientFS::mkdir(const char* path, uint32_t /*mode*/) {
  ErrnoKeeper keep;
  Target t = Resolve(path, false);
  const std::string dir = WithSlash(t.cloud);
  const CLOUDURI location = S3ClientManager::Instance()->ParseUri(dir);
  if (!IsWithinPathLimits(location)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  if (location.bucket.empty() || BucketOnly(location)) {
    errno = EPERM;
    return -1;
  }
  if (t.client == nullptr) {
    errno = EINVAL;
    return -1;
  }
  if (queue_->Remove(location, true, false) != 0) return -1;
  if (WaitForCreate(WithSlash(ParentOf(t.cloud))) != 0) return -1;
  StatInfoResult r = Cache().SmartGetStatInfo(WithoutSlash(t.cloud), true, t.slot, 0);
  if (r.record != nullptr || r.status == EAGAIN) {
    errno = EEXIST;
    return -1;
  }
  // The new entry and its directory's time are one record-store session (one sync).
  std::vector<PlannedAttributeChange> touch(1);
  if (PosixApplies(*t.client)) {
    const std::string parent = CloudParentToTouch(*this, t.cloud);
    SetAttrRecord now;
    now.mtime = WallClockNow();
    if (!parent.empty())
      (void)PlanAttributeChange(parent.c_str(), now, &touch[0]);
  }
  bool touched = false;
  {
    CommonCacheMetadataMap::Batch batch(Cache(), Cache().NewTransID(), "S3ClientFS::mkdir");
    Cache().InsertNewDirectory(WithoutSlash(t.cloud));
    touched = RecordPlannedChanges(touch) == 0 && batch.Finish();
  }
  if (touched)
    FinishPlannedChanges(touch);
  const Credentials c = t.client->GetCredentials();
  CLOUDURI positive;
  CLOUDURI negative;
  if (c.directory_markers) {
    QueueMarkerTask(t.client, HiddenMarkerOf(location), true, dir);
  } else if (t.client->IgnoreEmptyPrefixes() &&
             IsValidDirectoryMarker(location, c.split_at, positive, negative) == 0) {
    // The directory exists again: its negative marker goes now (a listing meanwhile must not
    // judge it removed), the positive one comes with the plain marker.
    LogPrintf(kLogDebug, "Deleting negative dirmarker: %s",
              (negative.prefix + " + " + negative.name).c_str());
    Ops::Rm(t.client, negative, 0x40);
    LogPrintf(kLogDebug, "Creating positive dirmarker: %s",
              (positive.prefix + " + " + positive.name).c_str());
    QueueMarkerTask(t.client, location, false, dir, &positive);
  } else {
    QueueMarkerTask(t.client, location, false, dir);
  }
  if (!touched)
    TouchParentOf(t.cloud);  // a new entry changes its directory
  keep.Restore();
  return 0;
}

int S3ClientFS::rmdir(const char* path) {
  ErrnoKeeper keep;
  Target t = Resolve(path, false);
  const std::string dir = WithSlash(t.cloud);
  const CLOUDURI location = S3ClientManager::Instance()->ParseUri(dir);
  if (!IsWithinPathLimits(location)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  if (!RemovableTarget(location, t.client)) return -1;
  S3CachedMetadata& cache = Cache();
  char kind = 'D';
  if (cache.GetObjectType(WithoutSlash(t.cloud), t.slot, &kind) == 0 && kind != 'D') {
    errno = ENOTDIR;
    return -1;
  }
  keep.Restore();
  if (WaitForCreate(dir) != 0) return -1;
  DirListing entries;
  if (cache.ListDirectory(dir, &entries, t.slot, false) < 0) {
    const int error = errno != 0 ? errno : ENOENT;
    if (error == ENOENT) cache.DeleteObject(cache.NewTransID(), dir, 0, 1, 0);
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
  if (PosixApplies(*t.client)) {
    // The directory's own attribute folder goes with it: changes of its entries still waiting
    // there are dropped, and the removal replaces its record in the parent's folder.
    const std::string folder = S3CachedMetadata::AttributeKey(AttributeFolderOf(
        S3ClientManager::Instance()->ParseUri(dir + "dummy_entry")));
    cache.InsertAttributeEntry(WithoutSlash(t.cloud), location, SpStatBlock{}, folder,
                               std::string(), std::string());
  }
  queue_->Add(location, true);
  CLOUDURI positive;
  CLOUDURI negative;
  if (t.client->IgnoreEmptyPrefixes() &&
      IsValidDirectoryMarker(location, t.client->GetCredentials().split_at, positive, negative) ==
          0) {
    // A prefix the service keeps listing after its objects are gone is judged removed.
    LogPrintf(kLogTrace, "Deleting positive dirmarker: %s",
              (positive.prefix + " + " + positive.name).c_str());
    Ops::Rm(t.client, positive, 0x40);
    LogPrintf(kLogTrace, "Creating negative dirmarker: %s",
              (negative.prefix + " + " + negative.name).c_str());
    if (Ops::CreateEmptyFile(t.client, negative, true, false) != 0) {
      LogPrintf(kLogDebug, "Creation of negative dirmarker %s failed!",
                (negative.prefix + " + " + negative.name).c_str());
    }
  }
  if (PosixApplies(*t.client)) TouchParentOf(t.cloud);  // a removed entry changes its directory
  keep.Restore();
  return 0;
}

int S3ClientFS::remoteRm(const char* path) {
  ErrnoKeeper keep;
  Target t = Resolve(path, false);
  if (!t.cloud.empty() && t.cloud.back() == '/') {
    if (isOfType(path, false)) {
      errno = EISDIR;
    } else {
      LogPrintf(kLogDebug, "Attempted to delete non-existent directory object %s.",
                t.cloud.c_str());
      errno = ENOENT;
    }
    return -1;
  }
  if (!IsWithinPathLimits(t.location)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  LogPrintf(kLogTrace, "remoteRm %s", t.cloud.c_str());
  if (!RemovableTarget(t.location, t.client)) return -1;
  // An upload of the path still ending after its close would bring the object back after the
  // delete: it ends first (bounded).
  if (!WriteCache::Instance()->Synchronize(t.cloud, std::chrono::minutes(10), true)) {
    errno = EIO;
    return -1;
  }
  StoredCopies::Instance().Forget(StoredCopyKey(t.location));  // its bytes serve nobody now
  S3CachedMetadata& cache = Cache();
  StatInfoResult r = cache.SmartGetStatInfo(t.cloud, true, t.slot, 0);
  if (r.record == nullptr) {
    errno = (r.status == 0 || r.status == 120 || r.status == ENODATA) ? ENOENT : r.status;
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
  LogPrintf(kLogTrace, "remoteRm Starting request for %s", t.cloud.c_str());
  // A removed entry changes its directory. The time is set while the name still stands: the
  // look at the directory it takes must not list the object again after its removal is marked.
  const bool posix = PosixApplies(*t.client);
  if (posix) TouchParentOf(t.cloud);
  cache.DeleteObject(cache.NewTransID(), t.cloud, 3, 4, 0);
  RecordRemovedName(EntryOf(t));  // the name's attributes go with it
  keep.Restore();
  if (t.client->GetCredentials().write_condition) {
    // Lock files are deleted before the call returns: another client waits on them.
    if (IsLockFileName(t.location.name)) {
      LogPrintf(kLogTrace, "remoteRm using synchronous delete for %s", t.cloud.c_str());
      if (Ops::Rm(t.client, t.location, cache.GetCachedMode(t.cloud, t.slot)) != 0) {
        cache.MakeExpired(cache.NewTransID(), t.cloud, 3);
        errno = EIO;
        return -1;
      }
      return 0;
    }
  }
  NoteUnlinkedVersion(CloudUriToPath(t.location), r.record->etag());
  queue_->Add(t.location, false);
  return 0;
}

// ---- the delete queue's back end ----

std::vector<CLOUDURI> S3ClientFS::DeleteFiles(const std::string& bucket,
                                              const std::vector<CLOUDURI>& files) {
  if (files.empty()) return {};
  auto client =
      S3ClientManager::Instance()->GetClientAs<S3Client>(CloudUriToPath(files.front()), true);
  if (client == nullptr) return files;
  // Each file goes only while the bucket holds the version this mount unlinked, where the
  // service honours that condition (in the batch, or on a delete of one object): a version
  // another client stored at the name since stays, and the name shows it again.
  std::vector<std::string> keys;
  keys.reserve(files.size());
  for (const CLOUDURI& file : files) {
    std::string key = file.prefix == "/" ? file.name : file.prefix + file.name;
    if (!key.empty() && key.front() == '/') key.erase(0, 1);
    keys.push_back(std::move(key));
  }
  std::vector<std::string> etags(files.size());
  bool conditioned = false;
  for (size_t i = 0; i < files.size(); ++i) {
    const std::string tag = TakeUnlinkedVersion(CloudUriToPath(files[i])).tag;
    if (!tag.empty()) {
      etags[i] = "\"" + s3api::BareETag(tag) + "\"";
      conditioned = true;
    }
  }
  constexpr auto kHonoured = s3api::ConditionalSupport::kHonoured;
  const bool one_by_one = client->GetCredentials().no_delete_objects;
  const s3api::ConditionalDeleteSupport support =
      conditioned ? client->ConditionalDeleteSupport() : s3api::ConditionalDeleteSupport{};
  const bool in_batch = !one_by_one && support.batch_etag == kHonoured;
  const bool alone = !in_batch && support.if_match == kHonoured;
  std::vector<std::string> failed;
  std::vector<std::string> refused;
  std::vector<CLOUDURI> plain;  // the files that go without a condition
  for (size_t i = 0; i < files.size(); ++i) {
    if (!alone || etags[i].empty()) {
      plain.push_back(files[i]);
      continue;
    }
    // Background work: the tries that outlast an outage.
    const int rc = Ops::RmIfMatch(client, files[i], etags[i], kS3PersistentFlag);
    if (rc == Ops::kS3OtherVersion) {
      refused.push_back(keys[i]);
    } else if (rc != 0) {
      failed.push_back(keys[i]);
      LogPrintf(kLogError, "Failed to delete %s/%s", bucket.c_str(), keys[i].c_str());
    }
  }
  if (one_by_one) {
    for (std::string& f : Ops::RmList(client, bucket, plain, false))
      failed.push_back(std::move(f));
  } else if (in_batch) {
    failed = Ops::BatchRemoveBucketObjects(client, bucket, files, etags, &refused);
  } else if (!plain.empty()) {
    for (std::string& f : Ops::BatchRemoveBucketObjects(client, bucket, plain))
      failed.push_back(std::move(f));
  }
  std::vector<CLOUDURI> out;
  S3CachedMetadata& cache = Cache();
  for (size_t i = 0; i < files.size(); ++i) {
    const CLOUDURI& file = files[i];
    const auto named = [&](const std::string& f) {
      return f == bucket + "/" + keys[i] || f == keys[i];
    };
    if (std::any_of(refused.begin(), refused.end(), named)) {
      // Another client stored the name after this mount unlinked it: nothing of this mount's
      // is left to delete, and the name shows again with the other client's bytes.
      NoteOtherVersionKept(CloudUriToPath(file));
      continue;
    }
    if (std::any_of(failed.begin(), failed.end(), named)) {
      cache.MakeExpired(cache.NewTransID(), CloudUriToPath(file), 3);
      out.push_back(file);
    }
  }
  return out;
}

bool S3ClientFS::DeleteDirectory(const CLOUDURI& directory) {
  const std::string path = WithSlash(CloudUriToPath(directory));
  auto client = S3ClientManager::Instance()->GetClientAs<S3Client>(path, true);
  if (client == nullptr) return false;
  S3CachedMetadata& cache = Cache();
  const int status = Ops::RequestDirectoryStatus(client, directory, 0, -1);
  if (status == kS3DirUnknown) {
    cache.MakeExpired(cache.NewTransID(), path, 0);
    return false;
  }
  if (status == kS3DirEmpty) return true;
  const Credentials c = client->GetCredentials();
  // Buckets with DeleteObjects switched off remove attribute entries one request each.
  const bool flat = c.no_delete_objects;
  const char* label =
      flat ? "S3ClientFileOps::FlatRmStatsDirEntries" : "S3ClientFileOps::RmStatsDirEntries";
  if (status != kS3DirOnlyMarker &&
      !RemoveDirectoryAttributes(
          path, directory, std::make_shared<S3MetadataClient>(client), PosixApplies(*client),
          [&](bool* complex) {
            return flat ? Ops::FlatRmStatsDirEntries(client, directory, complex)
                        : Ops::RmStatsDirEntries(client, directory, complex);
          },
          [&](const std::function<int()>& removal) {
            return client
                ->MakeRetry(label, kAttributeRemovalAttempts, kAttributeRemovalFirstMs,
                            kAttributeRemovalMaxMs, kAttributeRemovalFactor)
                .Execute(removal, [](int r) { return r == 0; });
          })) {
    return false;
  }
  const CLOUDURI marker = c.directory_markers ? HiddenMarkerOf(directory) : directory;
  const int rc = c.directory_markers ? Ops::Rm(client, marker, 0) : Ops::RmDir(client, marker, 0);
  if (rc != 0) {
    cache.MakeExpired(cache.NewTransID(), path, 0);
    return false;
  }
  return true;
}

bool S3ClientFS::SupportsMultiDelete(const CLOUDURI& location) {
  auto client =
      S3ClientManager::Instance()->GetClientAs<S3Client>(CloudUriToPath(location), true);
  return client == nullptr || !client->GetCredentials().no_delete_objects;
}

// ---- limits and statistics ----

bool S3ClientFS::getPathLimits(const char* path, uint64_t& max_path, uint64_t& max_name) {
  max_path = 1024;
  max_name = 1024;
  auto client = S3ClientManager::Instance()->GetClientAs<S3Client>(
      ToCloudUri(path != nullptr ? path : ""), true);
  if (client == nullptr) return false;
  const Credentials c = client->GetCredentials();
  max_path = static_cast<uint64_t>(static_cast<int64_t>(c.max_path_size));
  max_name = static_cast<uint64_t>(static_cast<int64_t>(c.max_path_element_size));
  return true;
}

// ---- registration ----

void RegisterS3ClientFS() {
  RegisterS3ClientFactory();
  RegisterCloudBackEndFactory("s3", [] { return std::make_unique<S3ClientFS>(); });
}

}  // namespace tovi
