// The process-wide disk cache: its instance manager (cache directory, record store, live
// instances, entity-tag sources), the record-flush queue, eviction under a size limit and the
// background fetches of pinned files and directories.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tovifs/diskcache/DiskCache.h"
#include "tovifs/diskcache/DiskCacheRecords.h"
#include "tovifs/foundation/CLOUDURI.h"

namespace tovi {

class ClientFile;
class ClientFS;
class RemoteClientFS;
class SharePersist;

// Tells the disk cache the current version (entity tag) of an object.
class EtagFetcherBase {
 public:
  virtual ~EtagFetcherBase() = default;
  // The version tag of the object at a cloud location; empty when unknown.
  virtual std::string GetEtag(const std::string& location) = 0;
};

// The entity-tag source over a cloud file system (not owned).
class EtagDBFetcher : public EtagFetcherBase {
 public:
  explicit EtagDBFetcher(RemoteClientFS* file_system) : file_system_(file_system) {}
  // The back end's version tag of the object (empty when it keeps none).
  std::string GetEtag(const std::string& location) override;
  RemoteClientFS* FileSystem() const { return file_system_; }

 private:
  RemoteClientFS* file_system_;  // not owned
};

// What a pin reads through: a file system, a path in it and the location text and version of
// each object (the version of a path: empty when unknown, which fails that file).
struct PinSource {
  ClientFS* file_system = nullptr;                         // not owned
  std::function<std::string(const std::string&)> etag;     // path -> version
  std::string location_prefix;                             // location text = prefix + path
};

// The progress of one directory pin. Thread-safe.
class DirectoryPin {
 public:
  // Waits until every file has ended or the pin was cancelled; false when the wait ran out.
  bool Wait(int timeout_ms);
  bool Finished();
  // Files fetched completely / files that failed (a failed or short read, an unusable file).
  uint64_t Completed();
  uint64_t Failed();
  // Finished with every file fetched and not cancelled.
  bool Succeeded();

 private:
  friend class DiskCacheInstanceManager;
  std::mutex mutex_;
  std::condition_variable done_;
  uint64_t outstanding_ = 0;
  uint64_t completed_ = 0;
  uint64_t failed_ = 0;
  bool listed_ = false;
  bool cancelled_ = false;
  std::string location_;  // the directory's
  std::vector<std::string> locations_;
};

// The number of fetch workers (TOVI_PIN_THREADS, else from the number of processors).
unsigned PinThreadsFromEnvironment();

// Thread-safe: mutex_ guards the instance repository; tasks_mutex_ guards the fetch tasks and
// their queue (order: tasks_mutex_, then mutex_). The stored lists (pinned directories, file pins
// in progress) are changed in record-store sessions of their own, never under either mutex.
// Eviction holds mutex_ while it decides and deletes, so no instance can open a file between the
// check and the unlink.
class DiskCacheInstanceManager {
 public:
  // Opens the record store under `directory` (made 0700 when missing) and starts the flush
  // queue and the fetch workers; an empty directory disables the disk cache. A directory of
  // another user, or one that others may write, is not taken over: the cache works in a
  // subdirectory of its own inside it ("tovi-cache-<uid>", 0700), and Directory() names that.
  explicit DiskCacheInstanceManager(std::string directory, unsigned fetch_threads = 0);
  // Stops the fetches, writes the records of live instances, closes the store.
  ~DiskCacheInstanceManager();

  // The cache directory; empty when no disk cache is configured (TOVI_DISK_CACHE unset).
  const std::string& Directory() const { return directory_; }
  // Whether the directory and its record store are usable.
  bool Usable() const;
  // With a cache directory: appends "_DB" to name and stores a new EtagDBFetcher for
  // file_system under it (replacing an entry there). Without one: nothing.
  void RegisterEtagSource(std::string& name, RemoteClientFS* file_system);
  // Stores a version source under a name as it is (replacing an entry there).
  void RegisterEtagFetcher(const std::string& name, std::shared_ptr<EtagFetcherBase> fetcher);
  // The source stored under a name, or null.
  std::shared_ptr<EtagFetcherBase> EtagSource(const std::string& name) const;

  // The version of a path from the registered sources (the first that knows it), or empty.
  std::string EtagOf(const std::string& path) const;
  // The live instance of an object version, made when there is none; null when unusable.
  std::shared_ptr<DiskCache> GetInstance(const std::string& location, const std::string& etag,
                                         bool is_directory = false);
  // Drops the repository's reference to the file instances of `location` (every version): a
  // holder keeps using its instance, the next GetInstance makes a new one from the records.
  // While a background fetch of the location runs, the drop waits for the fetch's end.
  void UntrackInstance(const std::string& location);
  // The live instance of a file at `location`, of whatever version; null when none is live.
  // Never makes one.
  std::shared_ptr<DiskCache> LookupInstance(const std::string& location);
  // Reads `size` bytes at `offset` of an object's new content into `buffer`: the count, or -1.
  using ContentReader = std::function<int64_t(uint64_t offset, char* buffer, size_t size)>;
  // After an upload stored `size` bytes as version `etag` of the file at `location`: when the
  // file has a disk cache (a live instance of any version, or records of one), the cached data
  // of the versions before is deleted and an instance of the new version is filled from
  // `read` (marked dirty until every byte is in, then moved to `etag`), keeping the pin state
  // the file had ("in progress" ends: its fetch read a version that is gone). True when the
  // new version's instance holds every byte; false when the file had no disk cache or the
  // fill failed, and then nothing of the file stays cached.
  bool MoveToUploadedVersion(const std::string& location, const std::string& etag, uint64_t size,
                             const ContentReader& read);
  // Deletes the cached data, records and pin state of every version of the file at `location`
  // (its content changed in a way the cache cannot follow). Live instances of it serve nothing
  // from then on.
  void ForgetObject(const std::string& location);
  // The pin state of an object: a live instance's, else the stored one; a stored "in
  // progress" without a running fetch counts as "not cached". "invalid" when unusable.
  uint32_t GetCachedState(const std::string& location, const std::string& etag,
                          bool is_directory = false);

  // Frees space until the data files use at most `limit` bytes: untracked files first, then
  // the least recently used files, then the least-used 8 MiB chunks of live instances. Never
  // deletes a file whose state is pinned, parent pinned or in progress, nor one a live instance
  // holds (only its unprotected chunks); deletes nothing when the store is unusable. Returns the
  // bytes freed; `estimate` (may be null) gets the bytes the data files held before.
  uint64_t EnforceSizeLimit(uint64_t limit, uint64_t* estimate = nullptr);
  // Bytes the data files occupy on disk.
  uint64_t DiskUsage() const;

  // Opens a file of the source for reading and hands it to the background fetch of its
  // instance (DiskCache::StartBackgroundFetch, which says what the fetch does); a file that
  // cannot be opened ends as a failed fetch at once. `done` (may be empty) gets whether it
  // completed. False (and `done` told false) when the cache is unusable or the fetches stopped.
  bool FetchInBackground(const PinSource& source, const std::string& path, uint32_t target,
                         std::function<void(bool)> done = {});
  // The fetch workers' side of DiskCache::StartBackgroundFetch: registers the fetch of
  // `location` (a running fetch of it is cancelled: this one takes its place) and queues the
  // reading of the whole of `file` (open on `fs`) into `instance`. With `listed` (a fetch
  // towards "pinned") the location stays in the stored in-progress list until the fetch ends;
  // one stopped by StopFetches or ForgetSource stays listed, for the next ResumePins. `done`
  // gets how the fetch ended. A null file fails at once (kFailed, and with `listed` the
  // location leaves the list). False, with nothing registered and `done` not called, when the
  // fetches stopped. The file is closed in every case.
  enum class FetchEnd {
    kCompleted,  // every byte is in the instance
    kFailed,     // a read failed, or the fetch was cancelled
    kStopped,    // a shutdown, or its file system going away, stopped it
    kReplaced,   // a newer fetch of the location took its place (the state is the newer one's)
  };
  bool StartFileFetch(const std::string& location, std::shared_ptr<DiskCache> instance,
                      std::unique_ptr<ClientFile> file, const ClientFS* fs, bool listed,
                      std::function<void(FetchEnd)> done);
  bool HasTask(const std::string& location);
  // Asks the fetch of a location to stop (and withdraws it from the in-progress list); does not
  // wait.
  void CancelFileFetch(const std::string& location);
  // The user's unpin or reset of a file: its fetch is cancelled (and waited for, bounded, so
  // that it writes no more bytes) and its pin leaves the stored in-progress list, also when no
  // fetch runs in this process (a pin left by an earlier run and not resumed yet).
  void WithdrawFilePin(const std::string& location);

  // Pins a directory: every file under it is fetched ("parent pinned" when done), the
  // directory and each directory below it are "pinned" and the pin is remembered across
  // restarts (in the monitored list).
  std::shared_ptr<DirectoryPin> PinDirectory(const PinSource& source, const std::string& path);
  // PinDirectory on a fetch worker: returns at once, the tree is listed and its fetches are
  // started there (a large tree is not walked on the caller's thread). A later pin of the same
  // directory replaces it; an unpin or reset of it or of a directory above it cancels it and
  // waits for it first. Without a usable cache or file system it fails at once, as PinDirectory.
  void PinDirectoryInBackground(const PinSource& source, const std::string& path);
  // Cancels the fetches of a directory pin. Waits (bounded) for its running fetches unless
  // called from a fetch worker, which never waits on its own pool.
  void CancelDirectoryPin(const std::shared_ptr<DirectoryPin>& pin);
  // Unpins (state kDcUnpinned) or resets (kDcNotCached) a directory: its pin and monitoring
  // end, the fetches of its files stop, and every file it pinned ("parent pinned" or on its
  // way) loses its cached data and reads "unpinned"; a file pinned by hand keeps its pin and
  // data. Every directory of the tree takes `state`.
  void UnpinDirectory(const PinSource& source, const std::string& path,
                      uint32_t state = kDcUnpinned);
  // Pins remembered from an earlier run whose locations begin with the source's prefix,
  // started again over `source`: each listed directory is pinned again (unfinished files are
  // fetched, complete ones kept) and returned; each listed file pin that had not ended is
  // fetched again (one finished meanwhile, or gone from the back end, leaves the list).
  std::vector<std::shared_ptr<DirectoryPin>> ResumePins(const PinSource& source);
  // ResumePins on the monitor thread once `delay` has passed, so that a start-up never waits
  // for the listings. The pins of a file system and prefix are resumed once per manager.
  void ResumePinsLater(const PinSource& source, std::chrono::milliseconds delay);
  // The start-up delay of resumed pins (TOVI_PIN_RESUME_DELAY_MS, default 5000 ms).
  std::chrono::milliseconds ResumeDelay() const { return resume_delay_; }
  // Cancels every fetch and stops the workers and the monitor thread (bounded waits); later
  // fetches are refused. The remembered pins are kept for the next start.
  void StopFetches();

  // Pinned directories are monitored: every interval (TOVI_PIN_RESCAN_SECONDS, default 60 s)
  // each is listed again; files new in it (or whose cached data is gone, or that changed on
  // the back end) are fetched, files gone from it are dropped from the disk cache. A file the
  // user unpinned stays unpinned.
  void SetRescanInterval(std::chrono::milliseconds interval);
  bool IsMonitored(const std::string& location);
  // One rescan of every monitored directory, on the calling thread.
  void RescanMonitoredDirectories();
  // Drops the monitors and pending resumes that read through a file system about to go away;
  // waits (bounded) for a rescan or resume through it to end.
  void ForgetSource(const ClientFS* file_system);

 private:
  struct Task {
    std::string location;
    std::function<void()> run;
    std::shared_ptr<std::atomic<bool>> cancel;
    const ClientFS* fs = nullptr;
  };
  struct Monitor {
    PinSource source;
    std::string path;
    std::map<std::string, std::string> known;  // file path -> its version when last seen
    std::atomic<bool> stopped{false};
  };
  struct PendingResume {
    PinSource source;
    std::chrono::steady_clock::time_point due;
  };
  void EnableMonitoring(const PinSource& source, const std::string& path,
                        const std::vector<std::string>& files);
  void DisableMonitoring(const std::string& location);
  void Rescan(Monitor& monitor);
  void MonitorLoop();
  // Starts the monitor thread unless it runs or monitoring stopped (monitor_mutex_ held).
  void StartMonitorThreadLocked();
  // The whole-file part of EnforceSizeLimit; *total_after: the bytes left.
  uint64_t EvictWholeFiles(uint64_t limit, uint64_t* total_after);
  void Worker();
  // The files and directories of a tree; false when a part of it could not be listed, or when
  // `stop` (may be null) was set meanwhile.
  bool ListDirectory(const PinSource& source, const std::string& path,
                     std::vector<std::string>* files, std::vector<std::string>* dirs, int depth,
                     const std::atomic<bool>* stop = nullptr);
  // PinDirectory; a walk that sees `stop` (may be null) set starts nothing more.
  std::shared_ptr<DirectoryPin> PinDirectoryWalk(const PinSource& source, const std::string& path,
                                                 const std::atomic<bool>* stop);
  // The end of a fetch towards "pinned": its entry leaves the in-progress list unless a newer
  // fetch owns it or a shutdown stopped it unfinished.
  void EndPinningEntry(const std::string& location,
                       const std::shared_ptr<std::atomic<bool>>& cancel, bool complete);
  bool OnWorkerThread();
  // Waits (bounded) until no fetch of the location runs; a worker thread does not wait. False
  // when one still runs. tasks_mutex_ is held through `lock`.
  bool WaitForFetchEndLocked(std::unique_lock<std::mutex>& lock, const std::string& location);
  // Takes the file instances of a location out of the repository (tasks_mutex_ held; takes
  // mutex_).
  std::vector<std::shared_ptr<DiskCache>> TakeInstancesLocked(const std::string& location);
  // What ForgetObject found of a file before deleting it.
  struct Forgotten {
    bool found = false;  // a live instance or records of the file were there
    uint32_t state = kDcNotCached;
  };
  Forgotten ForgetObjectVersions(const std::string& location);

  const std::string directory_;
  // The store's state word: the store writes it until it is closed, so it lives as long.
  int32_t store_reason_ = 0;
  std::unique_ptr<SharePersist> store_;
  std::unique_ptr<DiskCacheDbFlushQueue> queue_;

  mutable std::mutex mutex_;  // guards etag_sources_, instances_
  std::map<std::string, std::shared_ptr<EtagFetcherBase>> etag_sources_;
  // The repository: it owns every tracked instance (location + NUL + etag) until
  // UntrackInstance, ForgetObject or the manager's end drops it.
  std::map<std::string, std::shared_ptr<DiskCache>> instances_;

  std::mutex tasks_mutex_;  // guards the members below
  std::condition_variable tasks_cv_;
  std::condition_variable task_done_cv_;
  std::deque<Task> queued_;
  std::map<std::string, std::shared_ptr<std::atomic<bool>>> running_;  // location -> cancel
  std::map<std::string, uint64_t> task_count_;                          // location -> tasks
  // Directory walks queued or running on the workers (PinDirectoryInBackground): the
  // directory's location -> the walk's stop flag.
  std::map<std::string, std::shared_ptr<std::atomic<bool>>> walks_;
  // file system -> the cancel flags of its queued or running tasks
  std::map<const ClientFS*, std::set<std::shared_ptr<std::atomic<bool>>>> fs_tasks_;
  // location -> the cancel flag of the fetch towards "pinned" that owns its in-progress entry
  std::map<std::string, std::shared_ptr<std::atomic<bool>>> pinning_;
  // cancel flags raised because their file system goes away (a stop, not a withdrawal)
  std::set<std::shared_ptr<std::atomic<bool>>> parked_;
  // locations whose untracking waits for the end of their background fetch
  std::set<std::string> deferred_untracks_;
  bool stop_ = false;
  std::vector<std::thread> workers_;
  std::set<std::thread::id> worker_ids_;

  std::mutex monitor_mutex_;  // guards the members below; held alone (rescan_mutex_ may be held)
  std::condition_variable monitor_cv_;
  std::map<std::string, std::shared_ptr<Monitor>> monitors_;  // by directory location
  std::vector<PendingResume> resumes_;
  std::set<std::pair<const ClientFS*, std::string>> resumed_;  // (file system, prefix)
  std::chrono::milliseconds rescan_interval_;
  const std::chrono::milliseconds resume_delay_;
  bool monitor_stop_ = false;
  std::thread monitor_thread_;
  std::timed_mutex rescan_mutex_;  // one rescan or resume at a time
};

// The location text of an object: scheme, bucket and the object's path.
std::string DiskCacheLocationText(const CLOUDURI& uri);

// Creates the process-wide manager (directory from TOVI_DISK_CACHE, or empty), the record-flush
// queue and the fetch manager. A second call keeps what exists.
void InitDiskCache();
// The process-wide manager; never null between InitDiskCache and ShutdownDiskCache.
DiskCacheInstanceManager* GetDiskCacheInstanceManager();
// Destroys the manager, the record-flush queue and the fetch manager, in that order, each when
// it exists.
void ShutdownDiskCache();
// Destroys only the fetch manager (stopping its background fetches).
void ShutdownDiskCacheFetchManager();
// Whether the record-flush queue / the fetch manager exist (diagnostics and tests).
bool DiskCacheFlushQueueExists();
bool DiskCacheFetchManagerExists();

}  // namespace tovi
