// The process-wide disk cache objects.
#include "tovifs/diskcache/DiskCacheInstanceManager.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/SharePersist/SharePersist.h"
#include "tovifs/clientfs/ClientFS.h"
#include "tovifs/clientfs/ClientFile.h"
#include "tovifs/clientfs/RemoteClientFS.h"
#include "tovifs/foundation/ProcessLogger.h"
#include "tovifs/foundation/ServiceObserver.h"

namespace tovi {
namespace {

constexpr uint64_t kFetchPiece = 1 << 20;
// A pin takes the whole tree. Object keys are at most 1024 bytes, so no stored tree is deeper
// than 512 levels; the bound only stops a back end whose listings would go on without end.
constexpr int kMaxPinDepth = 1024;
// Tracked instances above which those nobody else holds are let go.
constexpr size_t kMaxIdleInstances = 512;

std::mutex g_mutex;  // guards the objects below
std::unique_ptr<DiskCacheInstanceManager> g_manager;
bool g_fetch_manager = false;
std::atomic<DiskCacheInstanceManager*> g_manager_view{nullptr};

// A private directory of this user: made 0700 when missing, tightened to 0700 when ours.
bool PrepareDirectory(const std::string& path) {
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    return false;
  }
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
    return false;
  }
  return (st.st_mode & 0777) == 0700 || chmod(path.c_str(), 0700) == 0;
}

std::string JoinPath(const std::string& dir, const std::string& name) {
  return dir.empty() || dir.back() == '/' ? dir + name : dir + "/" + name;
}

// The directory the cache keeps its files in, for the directory the user named. A directory of
// this user that nobody else may write is used itself. Any other (a shared one such as /tmp,
// or one of another user) is left as it is: never tightened, and its files never counted or
// evicted; the cache uses a subdirectory of its own inside it, made 0700, and refuses one of
// that name that is not private to this user. "" when no directory can be used (logged).
std::string ChooseCacheDirectory(const std::string& given) {
  if (given.empty()) {
    return given;
  }
  if (mkdir(given.c_str(), 0700) != 0 && errno != EEXIST) {
    const int saved = errno;
    LogPrintf(kLogWarning, "(disk cache db) Failed to mkdir '%s' errno %d", given.c_str(), saved);
    LogPrintf(kLogError, "disk cache directory %s cannot be made: %s", given.c_str(),
              strerror(saved));
    LogPrintf(kLogDebug, "Disk cache manager: unable to access %s", given.c_str());
    return "";
  }
  struct stat st {};
  if (lstat(given.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    LogPrintf(kLogError, "disk cache directory %s is refused: it is not a directory",
              given.c_str());
    LogPrintf(kLogDebug, "Disk cache manager: unable to access %s", given.c_str());
    return "";
  }
  const uid_t me = geteuid();
  if (st.st_uid == me && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0) {
    return given;
  }
  const std::string own = JoinPath(given, "tovi-cache-" + std::to_string(me));
  LogPrintf(kLogWarning,
            "disk cache directory %s %s: the cache keeps its files in its own directory %s",
            given.c_str(),
            st.st_uid != me ? "belongs to another user" : "may be written by other users",
            own.c_str());
  struct stat sub {};
  if ((mkdir(own.c_str(), 0700) != 0 && errno != EEXIST) || lstat(own.c_str(), &sub) != 0 ||
      !S_ISDIR(sub.st_mode) || sub.st_uid != me || (sub.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    LogPrintf(kLogError,
              "disk cache directory %s is refused: it is not a private directory of this user",
              own.c_str());
    return "";
  }
  return own;
}

std::string InstanceName(const std::string& location, const std::string& etag) {
  return location + '\0' + etag;
}


std::chrono::milliseconds RescanIntervalFromEnvironment() {
  const char* text = getenv("TOVI_PIN_RESCAN_SECONDS");
  const unsigned long n = text != nullptr ? strtoul(text, nullptr, 10) : 0;
  return std::chrono::seconds(n == 0 ? 60 : std::min(n, 86400UL));
}

std::chrono::milliseconds ResumeDelayFromEnvironment() {
  const char* text = getenv("TOVI_PIN_RESUME_DELAY_MS");
  if (text == nullptr || *text == '\0') {
    return std::chrono::milliseconds(5000);
  }
  return std::chrono::milliseconds(std::min(strtoul(text, nullptr, 10), 3600000UL));
}

bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// The file a fetch reads: closed when the fetch lets go of it, also when its task never runs.
struct FetchFile {
  explicit FetchFile(std::unique_ptr<ClientFile> f) : file(std::move(f)) {}
  ~FetchFile() { Close(); }
  FetchFile(const FetchFile&) = delete;
  FetchFile& operator=(const FetchFile&) = delete;
  void Close() {
    if (file) {
      file->close();
      file.reset();
    }
  }
  std::unique_ptr<ClientFile> file;
};

}  // namespace

bool DirectoryPin::Wait(int timeout_ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  return done_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                        [&] { return (listed_ && outstanding_ == 0) || cancelled_; });
}
bool DirectoryPin::Finished() {
  std::lock_guard<std::mutex> lock(mutex_);
  return listed_ && outstanding_ == 0;
}
uint64_t DirectoryPin::Completed() {
  std::lock_guard<std::mutex> lock(mutex_);
  return completed_;
}
uint64_t DirectoryPin::Failed() {
  std::lock_guard<std::mutex> lock(mutex_);
  return failed_;
}
bool DirectoryPin::Succeeded() {
  std::lock_guard<std::mutex> lock(mutex_);
  return listed_ && outstanding_ == 0 && failed_ == 0 && !cancelled_;
}

std::string EtagDBFetcher::GetEtag(const std::string& location) {
  return file_system_ != nullptr ? file_system_->GetVersionTag(location.c_str()) : std::string();
}

unsigned PinThreadsFromEnvironment() {
  // A count in any base strtoull reads ("16", "0x10", "020"); none, 0 or no number: half the
  // processors, at most 10 (10 when their number is unknown), and never fewer than one.
  constexpr unsigned long long kMost = 64;  // a mistyped count does not start thousands
  if (const char* text = getenv("TOVI_PIN_THREADS")) {
    char* end = nullptr;
    const unsigned long long n = strtoull(text, &end, 0);
    if (end != text && n != 0) {
      return static_cast<unsigned>(std::min(n, kMost));
    }
  }
  const unsigned processors = std::thread::hardware_concurrency();
  const unsigned half = processors / 2;
  return processors == 0 ? 10 : std::max(1u, std::min(half, 10u));
}

DiskCacheInstanceManager::DiskCacheInstanceManager(std::string directory, unsigned fetch_threads)
    : directory_(ChooseCacheDirectory(directory)),
      rescan_interval_(RescanIntervalFromEnvironment()),
      resume_delay_(ResumeDelayFromEnvironment()) {
  if (directory_.empty()) {
    return;
  }
  if (!PrepareDirectory(directory_) || !PrepareDirectory(directory_ + "/db")) {
    LogPrintf(kLogWarning, "disk cache directory %s is not usable", directory_.c_str());
    LogPrintf(kLogDebug, "Disk cache manager: unable to access %s", directory_.c_str());
    return;
  }
  store_ = std::make_unique<SharePersist>(directory_ + "/db", &store_reason_);
  if (!store_->Good()) {
    LogPrintf(kLogWarning, "disk cache record store in %s is not usable (%d)", directory_.c_str(),
              store_reason_);
    std::fprintf(stderr,
                 "\ntovi: NOTE: SharePersist::Inst (disk cache) has been closed. DB accesses will "
                 "fail. Reason: %i %s\n",
                 static_cast<int>(store_reason_), CloseReasonLabel(store_reason_));
    return;
  }
  queue_ = std::make_unique<DiskCacheDbFlushQueue>(store_.get());
  const unsigned n = fetch_threads != 0 ? fetch_threads : PinThreadsFromEnvironment();
  std::lock_guard<std::mutex> lock(tasks_mutex_);
  for (unsigned i = 0; i < n; ++i) {
    workers_.emplace_back([this] { Worker(); });
    worker_ids_.insert(workers_.back().get_id());
  }
}

DiskCacheInstanceManager::~DiskCacheInstanceManager() {
  StopFetches();
  std::map<std::string, std::shared_ptr<DiskCache>> live;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    live.swap(instances_);
  }
  for (auto& [name, instance] : live) {
    // An instance that changed nothing has nothing to write: its snapshot could only replace
    // the stored map of the location's current version with its own.
    if (instance->Changed()) {
      instance->QueueRecords();
    }
  }
  // Instances nobody else holds go here, each queueing its final snapshot.
  live.clear();
  queue_.reset();  // writes what waits
  if (store_) {
    store_->Close();
  }
}

bool DiskCacheInstanceManager::Usable() const { return store_ != nullptr && store_->Good(); }

void DiskCacheInstanceManager::RegisterEtagSource(std::string& name, RemoteClientFS* file_system) {
  if (directory_.empty()) {
    return;
  }
  name += "_DB";
  auto fetcher = std::make_shared<EtagDBFetcher>(file_system);
  std::lock_guard<std::mutex> lock(mutex_);
  etag_sources_[name] = std::move(fetcher);
}

void DiskCacheInstanceManager::RegisterEtagFetcher(const std::string& name,
                                                   std::shared_ptr<EtagFetcherBase> fetcher) {
  std::lock_guard<std::mutex> lock(mutex_);
  etag_sources_[name] = std::move(fetcher);
}

std::shared_ptr<EtagFetcherBase> DiskCacheInstanceManager::EtagSource(
    const std::string& name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = etag_sources_.find(name);
  return it == etag_sources_.end() ? nullptr : it->second;
}

std::string DiskCacheInstanceManager::EtagOf(const std::string& path) const {
  std::vector<std::shared_ptr<EtagFetcherBase>> sources;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [name, source] : etag_sources_) {
      sources.push_back(source);
    }
  }
  const auto started = std::chrono::steady_clock::now();
  std::string etag;
  for (const auto& source : sources) {
    etag = source->GetEtag(path);
    if (!etag.empty()) {
      break;
    }
  }
  if (LogLevelEnabled(kLogTrace)) {
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::steady_clock::now() - started)
                            .count();
    LogPrintf(kLogTrace,
              "[DiskCacheInstanceManager::GetEtagForRemoteObject] fetching etag for %s took "
              "%.2fms",
              path.c_str(), static_cast<double>(micros) / 1000.0);
  }
  return etag;
}

std::string DiskCacheLocationText(const CLOUDURI& uri) {
  std::string text = uri.ToString();
  std::string rest = uri.prefix + uri.name;
  while (!rest.empty() && rest.front() == '/') {
    rest.erase(0, 1);
  }
  return text + rest;
}

std::shared_ptr<DiskCache> DiskCacheInstanceManager::GetInstance(const std::string& location,
                                                                 const std::string& etag,
                                                                 bool is_directory) {
  if (!Usable()) {
    return nullptr;
  }
  if (!is_directory && etag.empty()) {
    LogPrintf(kLogWarning, "failed getting etag for uri %s, not enabling disk cache",
              location.c_str());
    return nullptr;
  }
  std::vector<std::shared_ptr<DiskCache>> replaced;  // destroyed after the mutex is released
  std::lock_guard<std::mutex> lock(mutex_);
  const std::string name = InstanceName(location, is_directory ? std::string() : etag);
  std::shared_ptr<DiskCache>& slot = instances_[name];
  if (!slot && !is_directory) {
    // Another version of the file is no longer the one looked up: its instance leaves the
    // repository (holders keep it), so that it never outlives the new one there and writes
    // its map over the new version's.
    const std::string prefix = location + '\0';
    for (auto it = instances_.lower_bound(prefix);
         it != instances_.end() && StartsWith(it->first, prefix);) {
      if (it->first != name && it->second && !it->second->IsDirectory()) {
        replaced.push_back(std::move(it->second));
        it = instances_.erase(it);
      } else {
        ++it;
      }
    }
  }
  if (!slot && instances_.size() > kMaxIdleInstances) {
    // Bounded open files: instances nobody holds but the repository (their readers have
    // ended) go; the next look-up makes them again from their records.
    for (auto it = instances_.begin(); it != instances_.end();) {
      if (it->first != name && it->second && it->second.use_count() == 1 &&
          !it->second->IsDirectory()) {
        replaced.push_back(std::move(it->second));
        it = instances_.erase(it);
      } else {
        ++it;
      }
    }
  }
  if (!slot) {
    // Tracked from here until UntrackInstance or the manager's end: the instance keeps its
    // data file open and its region map in memory between look-ups.
    slot = std::make_shared<DiskCache>(directory_, store_.get(), queue_.get(), location, etag,
                                       is_directory);
    slot->SetFetchManager(this);
    LogPrintf(kLogTrace, "returning live disk cache instance for %s (new instance): %p",
              location.c_str(), static_cast<void*>(slot.get()));
  }
  return slot;
}

void DiskCacheInstanceManager::UntrackInstance(const std::string& location) {
  std::vector<std::shared_ptr<DiskCache>> dropped;
  {
    // Under tasks_mutex_ the fetch test and the deferral are one step: a fetch that ends
    // meanwhile finds the deferral and drops the instance itself.
    std::lock_guard<std::mutex> tasks_lock(tasks_mutex_);
    if (task_count_.count(location) != 0) {
      deferred_untracks_.insert(location);
      LogPrintf(kLogDebug, "[Pinning] Deferring invalidation of %s due to active background fetch",
                location.c_str());
      return;
    }
    dropped = TakeInstancesLocked(location);
  }
  if (!dropped.empty()) {
    LogPrintf(kLogDebug, "[DC|InstanceManager] Untracking/destroying disk cache instance for %s",
              location.c_str());
  }
  // Destroyed (when nobody else holds them) outside both mutexes.
}

std::vector<std::shared_ptr<DiskCache>> DiskCacheInstanceManager::TakeInstancesLocked(
    const std::string& location) {
  std::vector<std::shared_ptr<DiskCache>> taken;
  const std::string prefix = location + '\0';
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = instances_.lower_bound(prefix);
       it != instances_.end() && StartsWith(it->first, prefix);) {
    if (it->second->IsDirectory()) {
      ++it;
      continue;
    }
    taken.push_back(std::move(it->second));
    it = instances_.erase(it);
  }
  return taken;
}

std::shared_ptr<DiskCache> DiskCacheInstanceManager::LookupInstance(const std::string& location) {
  const std::string prefix = location + '\0';
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = instances_.lower_bound(prefix);
       it != instances_.end() && StartsWith(it->first, prefix); ++it) {
    if (!it->second->IsDirectory()) {
      return it->second;
    }
  }
  return nullptr;
}

DiskCacheInstanceManager::Forgotten DiskCacheInstanceManager::ForgetObjectVersions(
    const std::string& location) {
  Forgotten forgotten;
  if (!Usable()) {
    return forgotten;
  }
  const std::vector<std::shared_ptr<DiskCache>> live = TakeInstancesLocked(location);
  for (const std::shared_ptr<DiskCache>& instance : live) {
    const uint32_t state = instance->GetCachedState();
    if (!forgotten.found && state != kDcInvalid) {
      forgotten.state = state;
    }
    forgotten.found = true;
    // Holders keep an instance that serves and takes nothing: no byte of a version that is
    // gone reaches a reader, and its records never come back over the new version's.
    instance->Retire(true);
  }
  if (HasTask(location)) {
    CancelFileFetch(location);
  }
  // Versions without a live instance: the location's region record names their data file.
  // Snapshots on their way land first, so that none arrives after the erase.
  queue_->FlushNow();
  const SpKey128 region_key = DiskCacheRegionKey(location);
  if (std::optional<DiskCacheRegionSnapshot> stored =
          DiskCacheReadRegion(store_.get(), region_key)) {
    const bool directory = stored->data_key == DiskCacheDataKey(location, location) ||
                           stored->data_key == DiskCacheDataKey(location, "");
    if (!directory) {
      if (!forgotten.found) {
        forgotten.state = stored->state;
      }
      forgotten.found = true;
      std::lock_guard<std::mutex> lock(mutex_);  // no eviction decides meanwhile
      unlink((directory_ + "/" + DiskCacheKeyHex(stored->data_key)).c_str());
      DiskCacheEraseRecords(store_.get(), {region_key, stored->data_key});
    }
  }
  return forgotten;
}

void DiskCacheInstanceManager::ForgetObject(const std::string& location) {
  if (ForgetObjectVersions(location).found) {
    LogPrintf(kLogDebug, "disk cache of %s dropped: its stored content changed", location.c_str());
  }
}

bool DiskCacheInstanceManager::MoveToUploadedVersion(const std::string& location,
                                                     const std::string& etag, uint64_t size,
                                                     const ContentReader& read) {
  const Forgotten before = ForgetObjectVersions(location);
  if (!before.found) {
    return false;  // the file had no disk cache: an upload does not start one
  }
  if (etag.empty() || !read) {
    LogPrintf(kLogDebug, "disk cache of %s dropped: the version stored is not known",
              location.c_str());
    return false;
  }
  // Filled under a name no reader looks up, marked dirty, so that neither a reader nor the
  // records ever see a part of it as a version until every byte is in.
  static std::atomic<uint64_t> fills{0};
  const std::string staging =
      "\x01upload " + std::to_string(getpid()) + " " + std::to_string(fills.fetch_add(1));
  auto instance =
      std::make_shared<DiskCache>(directory_, store_.get(), queue_.get(), location, staging, false);
  bool filled = instance->Valid();
  std::vector<char> buffer(static_cast<size_t>(std::min<uint64_t>(size, kFetchPiece)));
  for (uint64_t offset = 0; filled && offset < size;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(kFetchPiece, size - offset));
    filled = read(offset, buffer.data(), n) == static_cast<int64_t>(n) &&
             instance->Insert(buffer.data(), offset, n, true);
    offset += n;
  }
  if (filled) {
    const uint32_t state =
        before.state == kDcInProgress || before.state == kDcInvalid ? kDcNotCached : before.state;
    instance->SetCachedState(state);
    // Under mutex_: an eviction never sees the renamed file before the instance is tracked.
    std::lock_guard<std::mutex> lock(mutex_);
    filled = instance->FinalizeDirty(etag);
    if (filled) {
      instances_[InstanceName(location, etag)] = instance;
    }
  }
  if (!filled) {
    LogPrintf(kLogWarning, "disk cache of %s dropped: the uploaded content could not be cached",
              location.c_str());
    instance->Retire(true);
    return false;
  }
  LogPrintf(kLogDebug, "disk cache of %s moved to the uploaded version %s (%llu bytes)",
            location.c_str(), etag.c_str(), static_cast<unsigned long long>(size));
  return true;
}

uint32_t DiskCacheInstanceManager::GetCachedState(const std::string& location,
                                                  const std::string& etag, bool is_directory) {
  if (!Usable()) {
    return kDcInvalid;
  }
  std::shared_ptr<DiskCache> instance;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = instances_.find(InstanceName(location, is_directory ? std::string() : etag));
    if (it != instances_.end()) {
      instance = it->second;
    }
  }
  uint32_t state = kDcNotCached;
  if (instance) {
    state = instance->GetCachedState();
  } else {
    // No live instance: the stored state, when the record describes this version (a state
    // query makes no data file).
    DiskCacheRegionSnapshot queued;
    std::optional<DiskCacheRegionSnapshot> stored;
    if (queue_->FindRegionRecord(DiskCacheRegionKey(location), &queued)) {
      stored = queued;
    } else {
      stored = DiskCacheReadRegion(store_.get(), DiskCacheRegionKey(location));
    }
    // A directory instance keys its record by (location, location); records keyed by
    // (location, "") describe a directory as well.
    const std::string version = is_directory || etag.empty() ? location : etag;
    if (stored && (stored->data_key == DiskCacheDataKey(location, version) ||
                   (is_directory && stored->data_key == DiskCacheDataKey(location, "")))) {
      state = stored->state;
    }
  }
  if (state == kDcInProgress && !HasTask(location)) {
    return kDcNotCached;
  }
  return state;
}

uint64_t DiskCacheInstanceManager::DiskUsage() const {
  uint64_t total = 0;
  DIR* dir = opendir(directory_.c_str());
  if (dir == nullptr) {
    return 0;
  }
  SpKey128 key;
  while (dirent* entry = readdir(dir)) {
    struct stat st {};
    if (DiskCacheKeyFromHex(entry->d_name, &key) &&
        fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
      total += static_cast<uint64_t>(st.st_blocks) * 512;
    }
  }
  closedir(dir);
  return total;
}

uint64_t DiskCacheInstanceManager::EnforceSizeLimit(uint64_t limit, uint64_t* estimate) {
  if (!Usable()) {
    return 0;  // without records nothing tells what is pinned: delete nothing
  }
  uint64_t total = 0;
  uint64_t freed = EvictWholeFiles(limit, &total);
  if (estimate != nullptr) {
    *estimate = total + freed;
  }
  if (total <= limit) {
    return freed;
  }
  // Still above the limit: the least-used chunks of live, unprotected instances go next.
  struct Chunk {
    std::shared_ptr<DiskCache> cache;
    uint64_t start;
    uint64_t uses;
  };
  std::vector<Chunk> chunks;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& [name, cache] : instances_) {
      if (cache->IsDirectory() || DiskCacheStateProtected(cache->GetCachedState())) {
        continue;
      }
      const std::map<uint64_t, uint64_t> usage = cache->UsageSnapshot();
      std::set<uint64_t> starts;
      for (const interval_t& region : cache->Regions()) {
        for (uint64_t c = region.start / kDcChunkSize; c <= region.end / kDcChunkSize; ++c) {
          starts.insert(c * kDcChunkSize);
        }
      }
      for (uint64_t start : starts) {
        auto it = usage.find(start);
        chunks.push_back({cache, start, it == usage.end() ? 0 : it->second});
      }
    }
  }
  std::stable_sort(chunks.begin(), chunks.end(),
                   [](const Chunk& a, const Chunk& b) { return a.uses < b.uses; });
  for (const Chunk& chunk : chunks) {
    if (total <= limit) {
      break;
    }
    if (DiskCacheStateProtected(chunk.cache->GetCachedState())) {
      continue;  // pinned meanwhile
    }
    const uint64_t before = chunk.cache->CachedBytes();
    if (chunk.cache->EvictRange(chunk.start, chunk.start + kDcChunkSize - 1)) {
      const uint64_t gone = before - std::min(before, chunk.cache->CachedBytes());
      total -= std::min(total, gone);
      freed += gone;
    }
  }
  return freed;
}

uint64_t DiskCacheInstanceManager::EvictWholeFiles(uint64_t limit, uint64_t* total_after) {
  queue_->FlushNow();  // records of instances just gone reach the store first
  struct Candidate {
    std::string name;
    SpKey128 key;
    uint64_t bytes;
    uint64_t last_use;  // 0: no record describes the file
  };
  std::lock_guard<std::mutex> lock(mutex_);
  std::set<std::string> live;
  for (auto& [name, instance] : instances_) {
    if (!instance->IsDirectory()) {
      live.insert(DiskCacheKeyHex(instance->DataKey()));
    }
  }
  std::vector<Candidate> candidates;
  uint64_t total = 0;
  DIR* dir = opendir(directory_.c_str());
  if (dir == nullptr) {
    return 0;
  }
  while (dirent* entry = readdir(dir)) {
    Candidate c;
    struct stat st {};
    const std::string name = entry->d_name;
    if (name == "." || name == ".." ||
        fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
      continue;  // the record store's directory among them
    }
    if (!DiskCacheKeyFromHex(name, &c.key)) {
      std::string why = name + " is not 32 characters long";
      if (name.size() == 32) {
        const bool high = name.find_first_not_of("0123456789abcdefABCDEF") >= 16;
        why = high ? "Low bits: " + name.substr(16) + " is not a valid base-16 number"
                   : "High bits: " + name.substr(0, 16) + " is not a valid base-16 number";
      }
      LogPrintf(kLogWarning, "[DC|usage] found unknown file in disk cache directory, ignoring: %s",
                why.c_str());
      continue;
    }
    if (st.st_uid != geteuid()) {
      continue;  // not a file the cache made: neither counted nor deleted
    }
    c.name = entry->d_name;
    c.bytes = static_cast<uint64_t>(st.st_blocks) * 512;
    total += c.bytes;
    if (live.count(c.name) != 0 || queue_->HasPendingUsage(c.key)) {
      continue;  // an open instance uses it, or its records are on their way to the store
    }
    std::optional<DiskCacheUsageSnapshot> usage = DiskCacheReadUsage(store_.get(), c.key);
    if (usage && DiskCacheStateProtected(usage->state)) {
      continue;
    }
    c.last_use = usage ? std::max<uint64_t>(usage->last_use_ns, 1) : 0;
    candidates.push_back(std::move(c));
  }
  closedir(dir);
  std::sort(candidates.begin(), candidates.end(),
            [](const Candidate& a, const Candidate& b) { return a.last_use < b.last_use; });
  std::vector<const Candidate*> victims;
  uint64_t remaining = total;
  for (const Candidate& c : candidates) {
    if (remaining <= limit && c.last_use != 0) {
      break;
    }
    victims.push_back(&c);
    remaining -= std::min(remaining, c.bytes);
  }
  // The records go first, in one transaction: a crash before the unlinks leaves files no record
  // describes, which the next pass deletes and which no instance trusts.
  std::vector<SpKey128> keys;
  for (const Candidate* c : victims) {
    keys.push_back(c->key);
  }
  *total_after = total;
  if (keys.empty() || !DiskCacheEraseRecords(store_.get(), keys)) {
    return 0;
  }
  uint64_t freed = 0;
  for (const Candidate* c : victims) {
    const std::string path = directory_ + "/" + c->name;
    if (c->last_use == 0) {
      LogPrintf(kLogWarning,
                "[DC|usage] found untracked file in disk cache directory, attempting to delete: "
                "%s",
                path.c_str());
    }
    if (unlink(path.c_str()) == 0) {
      LogPrintf(kLogTrace, "[DC|usage] deleted %s from disk", path.c_str());
      freed += c->bytes;
      *total_after -= std::min(*total_after, c->bytes);
    } else if (c->last_use == 0) {
      LogPrintf(kLogWarning, "[DC|usage] failed to delete %s", path.c_str());
    } else {
      LogPrintf(kLogDebug, "[DC|usage] deleting %s from disk failed, skipping!", path.c_str());
    }
  }
  return freed;
}

bool DiskCacheInstanceManager::OnWorkerThread() {
  std::lock_guard<std::mutex> lock(tasks_mutex_);
  return worker_ids_.count(std::this_thread::get_id()) != 0;
}

void DiskCacheInstanceManager::Worker() {
  std::unique_lock<std::mutex> lock(tasks_mutex_);
  while (true) {
    tasks_cv_.wait_for(lock, std::chrono::milliseconds(200),
                       [&] { return stop_ || !queued_.empty(); });
    if (stop_) {
      return;
    }
    if (queued_.empty()) {
      continue;
    }
    Task task = std::move(queued_.front());
    queued_.pop_front();
    lock.unlock();
    task.run();
    lock.lock();
    parked_.erase(task.cancel);
    if (auto fs = fs_tasks_.find(task.fs); fs != fs_tasks_.end()) {
      fs->second.erase(task.cancel);
      if (fs->second.empty()) {
        fs_tasks_.erase(fs);
      }
    }
    std::vector<std::shared_ptr<DiskCache>> dropped;
    auto count = task_count_.find(task.location);
    if (count != task_count_.end() && --count->second == 0) {
      task_count_.erase(count);
      LogPrintf(kLogTrace, "[Pinning] Cleared %s from task repository", task.location.c_str());
      auto it = running_.find(task.location);
      if (it != running_.end() && it->second == task.cancel) {
        running_.erase(it);
      }
      if (deferred_untracks_.erase(task.location) != 0) {
        LogPrintf(kLogDebug,
                  "[Pinning] Unregistered background fetch and will perform deferred "
                  "invalidation for %s",
                  task.location.c_str());
        dropped = TakeInstancesLocked(task.location);
        if (!dropped.empty()) {
          LogPrintf(kLogDebug, "[Pinning] Performing deferred invalidation for %s",
                    task.location.c_str());
        }
      } else {
        LogPrintf(kLogDebug, "[Pinning] Unregistered background fetch for %s",
                  task.location.c_str());
      }
    }
    task_done_cv_.notify_all();
    if (!dropped.empty()) {
      lock.unlock();
      dropped.clear();  // instances nobody else holds end here, outside the mutexes
      lock.lock();
    }
  }
}

bool DiskCacheInstanceManager::HasTask(const std::string& location) {
  std::lock_guard<std::mutex> lock(tasks_mutex_);
  return task_count_.count(location) != 0;
}

void DiskCacheInstanceManager::CancelFileFetch(const std::string& location) {
  bool listed = false;
  {
    std::lock_guard<std::mutex> lock(tasks_mutex_);
    auto it = running_.find(location);
    if (it != running_.end()) {
      LogPrintf(kLogDebug, "[Pinning] Cancelling background fetch for %s", location.c_str());
      it->second->store(true);
    }
    listed = pinning_.erase(location) != 0;
  }
  if (listed) {
    // Withdrawn by the user: not resumed at the next start.
    DiskCacheRemoveUri(store_.get(), kDcPinningClass, location);
  }
}

void DiskCacheInstanceManager::WithdrawFilePin(const std::string& location) {
  {
    std::unique_lock<std::mutex> lock(tasks_mutex_);
    if (auto it = running_.find(location); it != running_.end()) {
      LogPrintf(kLogDebug, "Cancelling active background fetch for unpinning: %s",
                location.c_str());
      it->second->store(true);
    }
    pinning_.erase(location);
    WaitForFetchEndLocked(lock, location);
  }
  DiskCacheRemoveUri(store_.get(), kDcPinningClass, location);
}

bool DiskCacheInstanceManager::WaitForFetchEndLocked(std::unique_lock<std::mutex>& lock,
                                                     const std::string& location) {
  if (worker_ids_.count(std::this_thread::get_id()) != 0) {
    return task_count_.count(location) == 0;  // a worker never waits on its own pool
  }
  // A cancelled fetch stops after its current piece; the bound covers a piece on a slow link.
  LogPrintf(kLogTrace, "[Pinning] Waiting on %s task to complete", location.c_str());
  const bool ended = task_done_cv_.wait_for(lock, std::chrono::seconds(60),
                                            [&] { return task_count_.count(location) == 0; });
  LogPrintf(kLogTrace, "[Pinning] Finished waiting on %s", location.c_str());
  if (!ended) {
    LogPrintf(kLogWarning, "[Pinning] the cancelled background fetch of %s did not end in 60 s",
              location.c_str());
  }
  return ended;
}

void DiskCacheInstanceManager::EndPinningEntry(const std::string& location,
                                               const std::shared_ptr<std::atomic<bool>>& cancel,
                                               bool complete) {
  {
    std::lock_guard<std::mutex> lock(tasks_mutex_);
    auto it = pinning_.find(location);
    if (it == pinning_.end() || it->second != cancel) {
      return;  // withdrawn, or a newer fetch of the file owns the entry
    }
    if (!complete && (stop_ || parked_.count(cancel) != 0)) {
      return;  // stopped by a shutdown: the pin resumes at the next start
    }
    pinning_.erase(it);
  }
  DiskCacheRemoveUri(store_.get(), kDcPinningClass, location);
}

bool DiskCacheInstanceManager::FetchInBackground(const PinSource& source, const std::string& path,
                                                 uint32_t target,
                                                 std::function<void(bool)> done) {
  const std::string location = source.location_prefix + path;
  const std::string etag = source.etag ? source.etag(path) : std::string();
  std::shared_ptr<DiskCache> instance = GetInstance(location, etag);
  if (!instance || source.file_system == nullptr) {
    LogPrintf(kLogWarning, "[Pinning] Could not get DiskCache instance for background fetch: %s",
              location.c_str());
    if (done) {
      done(false);
    }
    return false;
  }
  {
    // No file is opened for a fetch that cannot run.
    std::lock_guard<std::mutex> lock(tasks_mutex_);
    if (stop_ || workers_.empty()) {
      if (done) {
        done(false);
      }
      return false;
    }
  }
  std::unique_ptr<ClientFile> file = source.file_system->open(path.c_str(), O_RDONLY, 0);
  if (!file) {
    LogPrintf(kLogWarning, "[Pinning] Failed to open file for background fetch: %s",
              location.c_str());
    LogPrintf(kLogDebug, "[Pinning] Failed to open %s for its background fetch: %s",
              location.c_str(), std::strerror(errno));
  }
  return instance->StartBackgroundFetch(std::move(file), target, std::move(done),
                                        source.file_system);
}

bool DiskCacheInstanceManager::StartFileFetch(const std::string& location,
                                              std::shared_ptr<DiskCache> instance,
                                              std::unique_ptr<ClientFile> file,
                                              const ClientFS* fs, bool listed,
                                              std::function<void(FetchEnd)> done) {
  auto held = std::make_shared<FetchFile>(std::move(file));
  if (held->file == nullptr) {
    bool withdrawn = false;
    {
      std::lock_guard<std::mutex> lock(tasks_mutex_);
      if (stop_ || workers_.empty()) {
        return false;
      }
      // It takes the place of a running fetch all the same: that one stops.
      if (auto it = running_.find(location); it != running_.end()) {
        it->second->store(true);
      }
      withdrawn = listed;
      if (listed) {
        pinning_.erase(location);
      }
    }
    if (withdrawn) {
      DiskCacheRemoveUri(store_.get(), kDcPinningClass, location);
    }
    LogPrintf(kLogDebug, "[Pinning] Background fetch of %s failed: no file to read",
              location.c_str());
    if (done) {
      done(FetchEnd::kFailed);
    }
    return true;
  }
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard<std::mutex> lock(tasks_mutex_);
    if (stop_ || workers_.empty()) {
      return false;
    }
    if (auto it = running_.find(location); it != running_.end()) {
      it->second->store(true);
    }
    running_[location] = cancel;
    ++task_count_[location];
    LogPrintf(kLogDebug, "[Pinning] Registered background fetch for %s", location.c_str());
    fs_tasks_[fs].insert(cancel);
    if (listed) {
      pinning_[location] = cancel;
    }
  }
  if (listed) {
    // Listed until the fetch ends, so that a crash or a stop before then resumes it.
    DiskCacheAddUri(store_.get(), kDcPinningClass, location);
  }
  Task task{location, nullptr, cancel, fs};
  task.run = [this, instance, held, location, listed, cancel, done]() {
    bool complete = false;
    LogPrintf(kLogDebug, "[Pinning] Background fetch: started fetch for %s", location.c_str());
    // A task cancelled before it started (also at shutdown) reads nothing.
    if (!cancel->load()) {
      ClientFile& file = *held->file;
      const int64_t size = file.getSize();
      complete = size >= 0;
      std::vector<char> buffer(kFetchPiece);
      for (uint64_t offset = 0; complete && offset < static_cast<uint64_t>(size);
           offset += kFetchPiece) {
        if (cancel->load()) {
          complete = false;
          break;
        }
        const uint64_t want = std::min<uint64_t>(kFetchPiece, static_cast<uint64_t>(size) - offset);
        if (instance->Read(buffer.data(), offset, want) == static_cast<int64_t>(want)) {
          continue;  // already cached
        }
        // Only a read that returned every byte asked for counts; anything else fails the file.
        const int64_t n = file.pread(buffer.data(), want, static_cast<int64_t>(offset));
        complete = n == static_cast<int64_t>(want) &&
                   instance->Insert(buffer.data(), offset, want, false);
      }
    }
    LogPrintf(kLogDebug, "[Pinning] Background fetch: finished for %s, completed: %s",
              location.c_str(), complete && !cancel->load() ? "true" : "false");
    held->Close();
    LogPrintf(kLogDebug, "[Pinning] Background fetch: closed client_file for %s",
              location.c_str());
    if (complete && cancel->load()) {
      complete = false;
    }
    FetchEnd end = complete ? FetchEnd::kCompleted : FetchEnd::kFailed;
    if (!complete) {
      std::lock_guard<std::mutex> lock(tasks_mutex_);
      // The location's entry stays while this task runs: it names this fetch or a newer one.
      auto it = running_.find(location);
      if (it != running_.end() && it->second != cancel) {
        end = FetchEnd::kReplaced;
      } else if (stop_ || parked_.count(cancel) != 0) {
        end = FetchEnd::kStopped;
      }
    }
    LogPrintf(kLogDebug, "[Pinning] Background fetch callback called, completed: %s",
              complete ? "true" : "false");
    if (listed) {
      EndPinningEntry(location, cancel, complete);
    }
    if (done) {
      done(end);
    }
  };
  {
    std::lock_guard<std::mutex> lock(tasks_mutex_);
    queued_.push_back(std::move(task));
  }
  tasks_cv_.notify_one();
  return true;
}

bool DiskCacheInstanceManager::ListDirectory(const PinSource& source, const std::string& path,
                                             std::vector<std::string>* files,
                                             std::vector<std::string>* dirs, int depth,
                                             const std::atomic<bool>* stop) {
  if (depth > kMaxPinDepth || (stop != nullptr && stop->load())) {
    return false;
  }
  dirs->push_back(path);
  DirListing listing;
  if (source.file_system->readDir(path.c_str(), listing, false) != 0) {
    return false;
  }
  bool complete = true;
  for (const auto& entry : listing) {
    if (entry->name.empty() || entry->name == "." || entry->name == "..") {
      continue;
    }
    const std::string child = JoinPath(path, entry->name);
    std::unique_ptr<NFSFileAttrib> attrib = source.file_system->newStat(child.c_str());
    if (!attrib) {
      files->push_back(child);  // the fetch reports it as failed
    } else if (attrib->type == kNfsDirectory) {
      LogPrintf(kLogTrace, "[Pinning] Processing subdirectory: %s",
                (source.location_prefix + child).c_str());
      complete = ListDirectory(source, child, files, dirs, depth + 1, stop) && complete;
    } else if (attrib->type == kNfsRegular) {
      files->push_back(child);
    } else {
      LogPrintf(kLogTrace, "[Pinning] Skipping unknown entry type: %s (type: %c)",
                (source.location_prefix + child).c_str(),
                attrib->type == kNfsSymlink ? 'L' : 'O');
    }
  }
  return complete;
}

std::shared_ptr<DirectoryPin> DiskCacheInstanceManager::PinDirectory(const PinSource& source,
                                                                     const std::string& path) {
  return PinDirectoryWalk(source, path, nullptr);
}

void DiskCacheInstanceManager::PinDirectoryInBackground(const PinSource& source,
                                                        const std::string& path) {
  if (!Usable() || source.file_system == nullptr) {
    PinDirectory(source, path);  // fails at once, with its line
    return;
  }
  const std::string top = source.location_prefix + path;
  // Remembered before the walk is queued: a stop before it has run resumes it at the next
  // start, as a pin once asked for is never lost.
  DiskCacheAddUri(store_.get(), kDcMonitoredClass, top);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard<std::mutex> lock(tasks_mutex_);
    if (stop_ || workers_.empty()) {
      return;
    }
    if (auto it = walks_.find(top); it != walks_.end()) {
      it->second->store(true);  // the newer pin walks the tree again
    }
    walks_[top] = stop;
    ++task_count_[top];
    fs_tasks_[source.file_system].insert(stop);
    Task task{top, nullptr, stop, source.file_system};
    task.run = [this, source, path, top, stop]() {
      if (!stop->load()) {
        PinDirectoryWalk(source, path, stop.get());
      }
      std::lock_guard<std::mutex> walk_lock(tasks_mutex_);
      if (auto it = walks_.find(top); it != walks_.end() && it->second == stop) {
        walks_.erase(it);
      }
    };
    queued_.push_back(std::move(task));
  }
  tasks_cv_.notify_one();
}

std::shared_ptr<DirectoryPin> DiskCacheInstanceManager::PinDirectoryWalk(
    const PinSource& source, const std::string& path, const std::atomic<bool>* stop) {
  auto pin = std::make_shared<DirectoryPin>();
  if (Usable() && source.file_system == nullptr) {
    LogPrintf(kLogWarning, "[Pinning] Failed to get client for directory %s",
              (source.location_prefix + path).c_str());
  }
  if (!Usable() || source.file_system == nullptr) {
    std::lock_guard<std::mutex> lock(pin->mutex_);
    pin->listed_ = true;
    pin->failed_ = 1;
    return pin;
  }
  const std::string top = source.location_prefix + path;
  {
    std::lock_guard<std::mutex> lock(pin->mutex_);
    pin->location_ = top;
  }
  LogPrintf(kLogDebug, "[Pinning] Background directory pin: started for %s", top.c_str());
  DiskCacheAddUri(store_.get(), kDcMonitoredClass, top);
  std::vector<std::string> files;
  std::vector<std::string> dirs;
  const bool listed = ListDirectory(source, path, &files, &dirs, 0, stop);
  if (stop != nullptr && stop->load()) {
    // An unpin (or a newer pin) came first: it decides what the tree is now.
    LogPrintf(kLogDebug, "[Pinning] Directory pin cancelled for %s", top.c_str());
    std::lock_guard<std::mutex> lock(pin->mutex_);
    pin->listed_ = true;
    pin->cancelled_ = true;
    return pin;
  }
  if (!listed && files.empty() && dirs.size() == 1) {
    LogPrintf(kLogWarning, "[Pinning] Failed to get directory listing for %s", top.c_str());
  }
  LogPrintf(kLogDebug, "[Pinning] Found %zu objects in directory %s",
            files.size() + dirs.size() - 1, top.c_str());
  EnableMonitoring(source, path, files);
  for (const std::string& dir : dirs) {
    if (auto instance = GetInstance(source.location_prefix + dir, std::string(), true)) {
      // Each directory of the tree is pinned (and monitored) itself.
      instance->SetCachedState(kDcPinned);
      LogPrintf(kLogDebug, "[Pinning] Set directory %s pinning state to %s",
                (source.location_prefix + dir).c_str(), DiskCacheCachedStateName(kDcPinned));
    } else {
      LogPrintf(kLogWarning, "[Pinning] Failed to get disk cache instance for directory: %s",
                (source.location_prefix + dir).c_str());
    }
  }
  // A file whose version is cached whole already (a pin resumed at start, the directory
  // pinned again) is left as it is: fetching it again would open it, which asks the service,
  // and would mark it in progress meanwhile, so that it no longer read offline.
  std::vector<std::string> to_fetch;
  uint64_t already = 0;
  for (const std::string& file : files) {
    LogPrintf(kLogTrace, "[Pinning] Processing file: %s", (source.location_prefix + file).c_str());
    const std::string etag = source.etag ? source.etag(file) : std::string();
    const uint32_t state =
        etag.empty() ? kDcNotCached : GetCachedState(source.location_prefix + file, etag);
    if (state == kDcPinned || state == kDcParentPinned) {
      LogPrintf(kLogTrace, "[Pinning] File %s already pinned (%s)",
                (source.location_prefix + file).c_str(), DiskCacheCachedStateName(state));
      ++already;
    } else if (state == kDcInProgress) {
      // On its way already (a pin by hand among them, which a fetch towards "parent pinned"
      // must not replace).
      LogPrintf(kLogTrace, "[Pinning] File %s already being pinned",
                (source.location_prefix + file).c_str());
      ++already;
    } else {
      to_fetch.push_back(file);
    }
  }
  {
    std::lock_guard<std::mutex> lock(pin->mutex_);
    pin->outstanding_ = to_fetch.size();
    pin->completed_ = already;
    for (const std::string& file : files) {
      pin->locations_.push_back(source.location_prefix + file);
    }
  }
  for (size_t i = 0; i < to_fetch.size(); ++i) {
    const std::string& file = to_fetch[i];
    if (stop != nullptr && stop->load()) {
      LogPrintf(kLogDebug, "[Pinning] Directory pin cancelled, skipping file: %s",
                (source.location_prefix + file).c_str());
      std::lock_guard<std::mutex> lock(pin->mutex_);
      pin->cancelled_ = true;
      pin->outstanding_ -= to_fetch.size() - i;  // the fetches started still count down
      break;
    }
    std::weak_ptr<DirectoryPin> weak = pin;
    if (FetchInBackground(source, file, kDcParentPinned, [weak](bool ok) {
          if (auto p = weak.lock()) {
            std::lock_guard<std::mutex> lock(p->mutex_);
            ++(ok ? p->completed_ : p->failed_);
            --p->outstanding_;
            p->done_.notify_all();
          }
        })) {
      LogPrintf(kLogTrace, "[Pinning] Started background fetch for %s with PARENT_PINNED state",
                (source.location_prefix + file).c_str());
    }
  }
  LogPrintf(kLogDebug,
            "[Pinning] Background directory pin: finished for %s, completed: %s, files "
            "processed: %zu, errors: %d",
            top.c_str(), listed ? "true" : "false", files.size(), 0);
  {
    std::lock_guard<std::mutex> lock(pin->mutex_);
    pin->listed_ = true;
  }
  pin->done_.notify_all();
  return pin;
}

void DiskCacheInstanceManager::CancelDirectoryPin(const std::shared_ptr<DirectoryPin>& pin) {
  if (!pin) {
    return;
  }
  std::vector<std::string> locations;
  std::string directory;
  {
    std::lock_guard<std::mutex> lock(pin->mutex_);
    pin->cancelled_ = true;
    locations = pin->locations_;
    directory = pin->location_;
  }
  LogPrintf(kLogDebug, "[Pinning] Cancelling directory pin for %s", directory.c_str());
  pin->done_.notify_all();
  for (const std::string& location : locations) {
    if (HasTask(location)) {
      LogPrintf(kLogDebug, "[Pinning] Cancelling file fetch task within directory: %s",
                location.c_str());
    }
    CancelFileFetch(location);
  }
  if (OnWorkerThread()) {
    return;  // waiting here for our own pool could wait for ourselves
  }
  std::unique_lock<std::mutex> lock(tasks_mutex_);
  task_done_cv_.wait_for(lock, std::chrono::seconds(30), [&] {
    return std::none_of(locations.begin(), locations.end(),
                        [&](const std::string& l) { return task_count_.count(l) != 0; });
  });
}

void DiskCacheInstanceManager::UnpinDirectory(const PinSource& source, const std::string& path,
                                              uint32_t state) {
  const std::string top = source.location_prefix + path;
  {
    // Walks of this tree still queued or running stop first: one that went on behind this
    // unpin would pin the tree again.
    const std::string below = !top.empty() && top.back() == '/' ? top : top + "/";
    std::unique_lock<std::mutex> lock(tasks_mutex_);
    std::vector<std::string> walks;
    for (const auto& [location, flag] : walks_) {
      if (location == top || StartsWith(location, below)) {
        LogPrintf(kLogDebug, "[Pinning] Cancelling directory pin for %s", location.c_str());
        flag->store(true);
        walks.push_back(location);
      }
    }
    for (const std::string& location : walks) {
      WaitForFetchEndLocked(lock, location);
    }
  }
  LogPrintf(kLogDebug, "[Pinning] Background directory pin: started for %s", top.c_str());
  DiskCacheRemoveUri(store_.get(), kDcMonitoredClass, top);
  DisableMonitoring(top);
  if (source.file_system == nullptr) {
    return;
  }
  std::vector<std::string> files;
  std::vector<std::string> dirs;
  ListDirectory(source, path, &files, &dirs, 0);
  LogPrintf(kLogDebug, "[Pinning] Found %zu objects in directory %s", files.size() + dirs.size(),
            top.c_str());
  // What each file is before anything is cancelled: a cancelled fetch leaves its file "not
  // cached" with the bytes it fetched still on disk.
  struct File {
    std::string location;
    std::shared_ptr<DiskCache> instance;
    bool by_hand = false;
  };
  std::vector<File> to_unpin;
  uint64_t processed = 0;
  for (const std::string& file : files) {
    File f;
    f.location = source.location_prefix + file;
    const std::string etag = source.etag ? source.etag(file) : std::string();
    f.instance = etag.empty() ? nullptr : GetInstance(f.location, etag);
    ++processed;
    if (!f.instance) {
      continue;
    }
    const uint32_t now = f.instance->GetCachedState();
    {
      std::lock_guard<std::mutex> lock(tasks_mutex_);
      f.by_hand = now == kDcPinned || pinning_.count(f.location) != 0;
    }
    if (f.by_hand) {
      // A file pinned by hand (or on its way to it) keeps its pin and its data.
      LogPrintf(kLogTrace, "[Pinning] Skipping manually pinned file during directory unpin: %s",
                f.location.c_str());
    } else if (now == kDcInProgress || now == kDcParentPinned) {
      to_unpin.push_back(std::move(f));
    } else {
      LogPrintf(kLogTrace, "[Pinning] File %s already unpinned", f.location.c_str());
    }
  }
  for (const File& f : to_unpin) {
    if (f.instance->IsBackgroundFetchActive()) {
      LogPrintf(kLogTrace, "[Pinning] Cancelling active background fetch for unpinning: %s",
                f.location.c_str());
      f.instance->CancelBackgroundFetch();
    }
  }
  {
    std::unique_lock<std::mutex> lock(tasks_mutex_);
    for (const File& f : to_unpin) {
      WaitForFetchEndLocked(lock, f.location);
    }
  }
  for (const File& f : to_unpin) {
    f.instance->Destroy();
    LogPrintf(kLogTrace, "[Pinning] Unpinned file: %s", f.location.c_str());
  }
  to_unpin.clear();
  // The instances made here for the states leave the repository (a running fetch keeps its
  // own until it ends).
  for (const std::string& file : files) {
    UntrackInstance(source.location_prefix + file);
  }
  for (const std::string& dir : dirs) {
    if (auto instance = GetInstance(source.location_prefix + dir, std::string(), true)) {
      instance->SetCachedState(state);
      LogPrintf(kLogDebug, "[Pinning] Set directory %s pinning state to %s",
                (source.location_prefix + dir).c_str(), DiskCacheCachedStateName(state));
    }
  }
  queue_->FlushNow();
  LogPrintf(kLogDebug,
            "[Pinning] Background directory pin: finished for %s, completed: %s, files "
            "processed: %llu, errors: %d",
            top.c_str(), "true", static_cast<unsigned long long>(processed), 0);
}

std::vector<std::shared_ptr<DirectoryPin>> DiskCacheInstanceManager::ResumePins(
    const PinSource& source) {
  std::vector<std::shared_ptr<DirectoryPin>> out;
  if (!Usable()) {
    return out;
  }
  for (const std::string& location : DiskCacheReadUriList(store_.get(), kDcMonitoredClass)) {
    if (!StartsWith(location, source.location_prefix)) {
      continue;  // another back end's
    }
    LogPrintf(kLogDebug, "[Pinning] Resuming the pin of %s", location.c_str());
    out.push_back(PinDirectory(source, location.substr(source.location_prefix.size())));
  }
  for (const std::string& location : DiskCacheReadUriList(store_.get(), kDcPinningClass)) {
    if (!StartsWith(location, source.location_prefix)) {
      continue;
    }
    const std::string path = location.substr(source.location_prefix.size());
    const std::string etag = source.etag ? source.etag(path) : std::string();
    const uint32_t state = etag.empty() ? kDcInvalid : GetCachedState(location, etag);
    if (etag.empty() || state == kDcPinned || state == kDcParentPinned) {
      // Gone from the back end, or its pin ended before the list was updated.
      DiskCacheRemoveUri(store_.get(), kDcPinningClass, location);
      continue;
    }
    LogPrintf(kLogDebug, "[Monitor] Restoring in-progress file %s on startup", location.c_str());
    FetchInBackground(source, path, kDcPinned);
  }
  return out;
}

void DiskCacheInstanceManager::ResumePinsLater(const PinSource& source,
                                               std::chrono::milliseconds delay) {
  if (!Usable() || source.file_system == nullptr) {
    return;
  }
  {
    std::lock_guard<std::mutex> lock(monitor_mutex_);
    if (monitor_stop_ || !resumed_.emplace(source.file_system, source.location_prefix).second) {
      return;
    }
    resumes_.push_back({source, std::chrono::steady_clock::now() + delay});
    StartMonitorThreadLocked();
  }
  monitor_cv_.notify_all();
}

void DiskCacheInstanceManager::SetRescanInterval(std::chrono::milliseconds interval) {
  {
    std::lock_guard<std::mutex> lock(monitor_mutex_);
    rescan_interval_ = std::max(interval, std::chrono::milliseconds(1));
  }
  LogPrintf(kLogDebug, "[Monitor] Set refresh interval to %lld ms",
            static_cast<long long>(interval.count()));
  monitor_cv_.notify_all();
}

bool DiskCacheInstanceManager::IsMonitored(const std::string& location) {
  std::lock_guard<std::mutex> lock(monitor_mutex_);
  return monitors_.count(location) != 0;
}

void DiskCacheInstanceManager::EnableMonitoring(const PinSource& source, const std::string& path,
                                                const std::vector<std::string>& files) {
  auto monitor = std::make_shared<Monitor>();
  monitor->source = source;
  monitor->path = path;
  for (const std::string& file : files) {
    monitor->known.emplace(file, std::string());  // the version is noted at the first rescan
  }
  const std::string location = source.location_prefix + path;
  {
    std::lock_guard<std::mutex> lock(monitor_mutex_);
    if (monitor_stop_) {
      return;
    }
    auto& slot = monitors_[location];
    if (slot) {
      slot->stopped = true;
    }
    slot = std::move(monitor);
    StartMonitorThreadLocked();
  }
  LogPrintf(kLogDebug, "[Monitor] Enabled monitoring for directory: %s", location.c_str());
}

void DiskCacheInstanceManager::DisableMonitoring(const std::string& location) {
  std::lock_guard<std::mutex> lock(monitor_mutex_);
  auto it = monitors_.find(location);
  if (it != monitors_.end()) {
    it->second->stopped = true;
    monitors_.erase(it);
    LogPrintf(kLogDebug, "[Monitor] Disabled monitoring for directory: %s", location.c_str());
  }
}

void DiskCacheInstanceManager::StartMonitorThreadLocked() {
  if (!monitor_thread_.joinable() && !monitor_stop_) {
    monitor_thread_ = std::thread([this] { MonitorLoop(); });
  }
}

void DiskCacheInstanceManager::MonitorLoop() {
  std::unique_lock<std::mutex> lock(monitor_mutex_);
  auto last_rescan = std::chrono::steady_clock::now();
  while (!monitor_stop_) {
    auto wake = last_rescan + rescan_interval_;
    for (const PendingResume& resume : resumes_) {
      wake = std::min(wake, resume.due);
    }
    // Bounded by the interval, so that a shorter interval set meanwhile takes effect soon.
    wake = std::min(wake, std::chrono::steady_clock::now() + rescan_interval_);
    monitor_cv_.wait_until(lock, wake);
    if (monitor_stop_) {
      break;
    }
    const auto now = std::chrono::steady_clock::now();
    std::vector<PendingResume> due;
    for (auto it = resumes_.begin(); it != resumes_.end();) {
      if (it->due <= now) {
        due.push_back(std::move(*it));
        it = resumes_.erase(it);
      } else {
        ++it;
      }
    }
    const bool rescan = now >= last_rescan + rescan_interval_;
    if (rescan) {
      last_rescan = now;
    }
    lock.unlock();
    for (const PendingResume& resume : due) {
      std::unique_lock<std::timed_mutex> rescan_lock(rescan_mutex_, std::chrono::seconds(30));
      bool forgotten = false;
      {
        std::lock_guard<std::mutex> check(monitor_mutex_);
        forgotten = monitor_stop_ || resumed_.count({resume.source.file_system,
                                                     resume.source.location_prefix}) == 0;
      }
      if (rescan_lock.owns_lock() && !forgotten) {
        ResumePins(resume.source);
      }
    }
    if (rescan) {
      RescanMonitoredDirectories();
    }
    lock.lock();
  }
}

void DiskCacheInstanceManager::RescanMonitoredDirectories() {
  std::unique_lock<std::timed_mutex> rescan_lock(rescan_mutex_, std::chrono::seconds(30));
  if (!rescan_lock.owns_lock()) {
    return;
  }
  std::vector<std::shared_ptr<Monitor>> monitors;
  {
    std::lock_guard<std::mutex> lock(monitor_mutex_);
    for (const auto& [location, monitor] : monitors_) {
      monitors.push_back(monitor);
    }
  }
  for (const auto& monitor : monitors) {
    if (!monitor->stopped) {
      Rescan(*monitor);
    }
  }
}

void DiskCacheInstanceManager::Rescan(Monitor& monitor) {
  const PinSource& source = monitor.source;
  LogPrintf(kLogTrace, "[Monitor] Refreshing directory: %s%s", source.location_prefix.c_str(),
            monitor.path.c_str());
  std::vector<std::string> files;
  std::vector<std::string> dirs;
  const bool complete = ListDirectory(source, monitor.path, &files, &dirs, 0);
  if (files.empty() && dirs.size() == 1 && !complete) {
    LogPrintf(kLogWarning, "[Monitor] Failed to get directory listing for %s%s",
              source.location_prefix.c_str(), monitor.path.c_str());
    return;  // the pin stays; the next rescan tries again
  }
  for (const std::string& dir : dirs) {
    if (monitor.stopped) {
      return;
    }
    if (dir == monitor.path) {
      continue;
    }
    const std::string location = source.location_prefix + dir;
    const uint32_t state = GetCachedState(location, std::string(), true);
    if (state != kDcPinned && state != kDcParentPinned && state != kDcUnpinned) {
      if (auto instance = GetInstance(location, std::string(), true)) {
        instance->SetCachedState(kDcPinned);  // a new directory of the tree is pinned too
      }
    }
  }
  std::set<std::string> listed;
  uint64_t started = 0;
  for (const std::string& file : files) {
    if (monitor.stopped) {
      return;
    }
    listed.insert(file);
    const std::string location = source.location_prefix + file;
    const std::string etag = source.etag ? source.etag(file) : std::string();
    if (etag.empty()) {
      continue;  // no version to cache under; a later rescan tries again
    }
    auto known = monitor.known.find(file);
    bool fetch = false;
    if (known == monitor.known.end()) {
      // New in the directory: fetched unless it is on its way or there already.
      fetch = !DiskCacheStateProtected(GetCachedState(location, etag));
    } else if (!known->second.empty() && known->second != etag) {
      // Changed on the back end: the old version's data goes, the new version is fetched.
      if (auto old = GetInstance(location, known->second)) {
        old->Destroy();
      }
      fetch = true;
    } else {
      // Known: fetched again only when its cached data is gone (an unpinned file stays so).
      fetch = GetCachedState(location, etag) == kDcNotCached;
    }
    monitor.known[file] = etag;
    if (fetch && FetchInBackground(source, file, kDcParentPinned)) {
      ++started;
      LogPrintf(kLogTrace, "[Monitor] Started background fetch for new file: %s",
                location.c_str());
    }
  }
  if (started != 0) {
    LogPrintf(kLogDebug, "[Monitor] Found %llu new files in %s%s",
              static_cast<unsigned long long>(started), source.location_prefix.c_str(),
              monitor.path.c_str());
  }
  if (!complete) {
    return;  // a part of the tree was not listed: nothing counts as removed
  }
  for (auto it = monitor.known.begin(); it != monitor.known.end();) {
    if (monitor.stopped) {
      return;
    }
    if (listed.count(it->first) != 0) {
      ++it;
      continue;
    }
    // Gone from the directory: its cached data is dropped.
    const std::string location = source.location_prefix + it->first;
    CancelFileFetch(location);
    if (!it->second.empty()) {
      if (auto instance = GetInstance(location, it->second)) {
        instance->Destroy();
      }
    }
    LogPrintf(kLogDebug, "[Monitor] Dropped %s, gone from its pinned directory",
              location.c_str());
    it = monitor.known.erase(it);
  }
}

void DiskCacheInstanceManager::ForgetSource(const ClientFS* file_system) {
  {
    std::lock_guard<std::mutex> lock(monitor_mutex_);
    for (auto it = monitors_.begin(); it != monitors_.end();) {
      if (it->second->source.file_system == file_system) {
        it->second->stopped = true;
        it = monitors_.erase(it);
      } else {
        ++it;
      }
    }
    resumes_.erase(std::remove_if(resumes_.begin(), resumes_.end(),
                                  [&](const PendingResume& r) {
                                    return r.source.file_system == file_system;
                                  }),
                   resumes_.end());
    for (auto it = resumed_.begin(); it != resumed_.end();) {
      it = it->first == file_system ? resumed_.erase(it) : std::next(it);
    }
  }
  {
    // A rescan or resume under way may still read through it.
    std::unique_lock<std::timed_mutex> rescan_lock(rescan_mutex_, std::chrono::seconds(30));
  }
  // Its fetches are cancelled and awaited, unless this is a fetch worker.
  std::unique_lock<std::mutex> lock(tasks_mutex_);
  auto it = fs_tasks_.find(file_system);
  if (it == fs_tasks_.end()) {
    return;
  }
  for (const auto& cancel : it->second) {
    parked_.insert(cancel);  // a stop, not a withdrawal: unfinished pins stay listed
    cancel->store(true);
  }
  if (worker_ids_.count(std::this_thread::get_id()) == 0) {
    task_done_cv_.wait_for(lock, std::chrono::seconds(30),
                           [&] { return fs_tasks_.count(file_system) == 0; });
  }
}

void DiskCacheInstanceManager::StopFetches() {
  std::thread monitor;
  {
    std::lock_guard<std::mutex> lock(monitor_mutex_);
    monitor_stop_ = true;
    for (auto& [location, m] : monitors_) {
      m->stopped = true;
    }
    monitors_.clear();
    resumes_.clear();
    monitor.swap(monitor_thread_);
  }
  monitor_cv_.notify_all();
  if (monitor.joinable()) {
    if (monitor.get_id() == std::this_thread::get_id()) {
      monitor.detach();
    } else {
      monitor.join();
    }
  }
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> lock(tasks_mutex_);
    stop_ = true;
    if (!running_.empty()) {
      LogPrintf(kLogDebug, "[Pinning] Cancelling %llu background fetch tasks",
                static_cast<unsigned long long>(running_.size()));
    }
    for (auto& [location, cancel] : running_) {
      cancel->store(true);
    }
    workers.swap(workers_);
  }
  tasks_cv_.notify_all();
  for (std::thread& worker : workers) {
    if (worker.get_id() == std::this_thread::get_id()) {
      worker.detach();
    } else {
      worker.join();
    }
  }
  // Tasks never started end as not completed.
  std::deque<Task> left;
  {
    std::lock_guard<std::mutex> lock(tasks_mutex_);
    left.swap(queued_);
    task_count_.clear();
    running_.clear();
    fs_tasks_.clear();
    parked_.clear();
  }
  task_done_cv_.notify_all();
  for (Task& task : left) {
    task.cancel->store(true);
    task.run();
  }
}

namespace {

// The chunk layer's hook: the live disk cache of an object version, when its version is known.
std::shared_ptr<ChunkDiskCache> LookupLiveDiskCache(const RemoteObjectInfo& info) {
  DiskCacheInstanceManager* manager = GetDiskCacheInstanceManager();
  if (manager == nullptr || !manager->Usable()) {
    return nullptr;
  }
  const std::string etag = manager->EtagOf(info.path);
  // A reader of another version than the current one (the object was rewritten since it
  // opened) gets no disk cache: its bytes would be the new version's.
  if (etag.empty() || (!info.etag.empty() && info.etag != etag)) {
    return nullptr;
  }
  return manager->GetInstance(DiskCacheLocationText(info.uri), etag);
}

// The chunk layer's end of a reader: the instances of the object leave the repository (they
// are made again from their records by the next reader).
bool ReleaseLiveDiskCache(const RemoteObjectInfo& info) {
  DiskCacheInstanceManager* manager = GetDiskCacheInstanceManager();
  if (manager == nullptr)
    return false;
  const std::string location = DiskCacheLocationText(info.uri);
  const bool live = manager->LookupInstance(location) != nullptr;
  manager->UntrackInstance(location);
  return live;
}

}  // namespace

void InitDiskCache() {
  NotifyServiceObserver("InitDiskCache");
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!g_manager) {
    const char* dir = getenv("TOVI_DISK_CACHE");
    if (dir == nullptr || *dir == '\0') {
      LogPrintf(kLogDebug, "Disk cache: disabled");
    } else {
      LogPrintf(kLogDebug, "Disk cache: enabled. Cache location: %s", dir);
    }
    g_manager = std::make_unique<DiskCacheInstanceManager>(dir != nullptr ? dir : "");
    g_manager_view.store(g_manager.get());
    g_fetch_manager = true;
    // Complete chunks of the chunk layer reach the live disk cache of their object version.
    SetChunkDiskCacheLookup(&LookupLiveDiskCache);
    SetChunkDiskCacheRelease(&ReleaseLiveDiskCache);
  }
}

DiskCacheInstanceManager* GetDiskCacheInstanceManager() { return g_manager_view.load(); }

void ShutdownDiskCache() {
  NotifyServiceObserver("ShutdownDiskCache");
  std::lock_guard<std::mutex> lock(g_mutex);
  g_manager_view.store(nullptr);
  // The chunk hook stays installed; without a manager it hands out nothing.
  g_manager.reset();
  g_fetch_manager = false;
}

void ShutdownDiskCacheFetchManager() {
  NotifyServiceObserver("ShutdownDiskCacheFetchManager");
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_manager) {
    g_manager->StopFetches();
  }
  g_fetch_manager = false;
}

bool DiskCacheFlushQueueExists() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_manager != nullptr;
}

bool DiskCacheFetchManagerExists() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_fetch_manager;
}

}  // namespace tovi
