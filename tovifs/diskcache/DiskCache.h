// The disk cache of one object version: a sparse local data file holding the object's bytes at
// their own offsets, the region map of what it holds, per-chunk use counts and the pin state.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "common/SharePersist/SpKey128.h"
#include "tovifs/diskcache/DiskCacheRecords.h"
#include "tovifs/diskcache/DiskCacheRegions.h"
#include "tovifs/read/ReadSettings.h"

namespace tovi {

class ClientFile;
class ClientFS;
class DiskCacheInstanceManager;
class SharePersist;

// Thread-safe: file_mutex_ serialises every read, write and eviction of the data file together
// with the region-map changes that go with it; state_mutex_ guards the state and counts.
class DiskCache : public ChunkDiskCache, public std::enable_shared_from_this<DiskCache> {
 public:
  // `location`: the object's location text; `etag`: its version (empty for a directory).
  // store and queue may be null (records are then neither read nor written).
  DiskCache(std::string cache_dir, SharePersist* store, DiskCacheDbFlushQueue* queue,
            std::string location, std::string etag, bool is_directory);
  // Queues the final snapshot and closes the file.
  ~DiskCache() override;
  DiskCache(const DiskCache&) = delete;
  DiskCache& operator=(const DiskCache&) = delete;

  // Cached bytes from offset: the length of the cached prefix of the range (0 when none).
  int64_t Read(void* buffer, uint64_t offset, uint64_t length) override;
  // Writes the bytes into the data file and joins the range into the region map.
  bool Insert(const void* data, uint64_t offset, uint64_t length, bool dirty) override;
  // Cuts [f, g] out: the shortened map is stored before the bytes are zeroed, so a crash never
  // leaves a stored map that claims zeroed bytes. False when nothing was cached there or the
  // map could not be stored (then nothing changes).
  bool EvictRange(uint64_t f, uint64_t g);
  // An upload made the data the object's new version: the file moves to the new version's
  // name (replacing any file there) and the records follow.
  bool FinalizeDirty(const std::string& new_etag);
  // Forgets every cached byte (file emptied, records erased); the state stays.
  void Invalidate();
  // Takes the instance out of use for good (its object version is gone): it serves and takes
  // nothing from now on, writes no record, and its pending snapshot and usage record are
  // dropped; with `remove_file` its data file is deleted. The region record (kept per
  // location) is left to the caller.
  void Retire(bool remove_file);
  // Deletes the data file and the records; the state becomes "unpinned".
  void Destroy();

  uint32_t GetCachedState();
  void SetCachedState(uint32_t state);

  // The manager whose fetch workers run this instance's background fetch (set by the manager
  // that makes the instance; none: no background fetch).
  void SetFetchManager(DiskCacheInstanceManager* manager) { fetch_manager_.store(manager); }
  // Whether a background fetch of the object is queued or running.
  bool IsBackgroundFetchActive();
  // Reads the whole object through `file` (open for reading, on `fs`) into this instance on
  // the fetch workers. A running fetch of the object is cancelled first ("[Pinning]
  // Cancelling existing background fetch for new one: %s"). The state is "in progress" while
  // the fetch runs, then `target` when every byte arrived, else "not cached" when the target
  // was "parent pinned" and "unpinned" otherwise; a fetch towards "pinned" stopped by a
  // shutdown stays "in progress", to be resumed. A null file fails at once. `done` (may be
  // empty) gets whether the fetch completed. False when no fetch can run (no manager, the
  // fetches stopped, the instance not held by a shared pointer): `done` is told false and the
  // state is left as it was. Requires the instance to be held by a shared pointer.
  bool StartBackgroundFetch(std::unique_ptr<ClientFile> file, uint32_t target,
                            std::function<void(bool)> done = {}, const ClientFS* fs = nullptr);
  // Asks the object's background fetch to stop after its current piece; does not wait. The
  // location also leaves the stored list of pins in progress.
  void CancelBackgroundFetch();
  bool Valid();
  bool IsDirectory() const { return is_directory_; }
  // Whether the map, the counts or the state changed since the instance was made.
  bool Changed() const { return changed_; }
  // The version the instance caches (the location text for a directory).
  std::string Etag();
  uint64_t CachedBytes() const { return regions_.CachedBytes(); }
  std::vector<interval_t> Regions() const { return regions_.Snapshot(); }
  std::map<uint64_t, uint64_t> UsageSnapshot();
  const std::string& Location() const { return location_; }
  std::string LocalPath();
  SpKey128 DataKey();
  // Hands the current snapshot to the flush queue.
  void QueueRecords();
  // Writes the snapshot now; false when the store refused it.
  bool PutRecordsNow();

 private:
  bool EnsureInit();
  bool InitLocked();
  DiskCacheDbFlushQueue::Entry SnapshotLocked();
  std::string InstanceKey() const { return location_ + '\0' + etag_; }
  // Empties the region map and erases both records (the caller holds file_mutex_).
  void ForgetRegionsLocked();
  void CountUse(uint64_t offset, uint64_t length);
  // The TRACE lines of the region map after an insert of `length` bytes at `offset`.
  void LogRegions(uint64_t offset, uint64_t length) const;

  const std::string cache_dir_;
  SharePersist* const store_;
  DiskCacheDbFlushQueue* const queue_;
  const std::string location_;
  std::string etag_;
  const bool is_directory_;
  // DC_LOG_REGIONS was set when the instance was made: every insert logs the region map at
  // TRACE.
  const bool log_regions_;
  const SpKey128 region_key_;
  SpKey128 data_key_;
  std::string local_path_;

  std::mutex file_mutex_;  // guards fd_, etag_, data_key_, local_path_ and the init
  int fd_ = -1;
  bool initialised_ = false;
  std::atomic<bool> valid_{false};
  std::atomic<bool> dirty_{false};
  std::atomic<bool> retired_{false};

  std::mutex state_mutex_;  // guards state_, usage_, last_use_ns_
  uint32_t state_ = kDcNotCached;
  std::map<uint64_t, uint64_t> usage_;
  uint64_t last_use_ns_ = 0;
  std::atomic<bool> changed_{false};

  DiskCacheRegionMap regions_;

  std::atomic<DiskCacheInstanceManager*> fetch_manager_{nullptr};
  std::mutex fetch_mutex_;  // serialises the starts and cancels of this instance's fetch
};

}  // namespace tovi
