// The disk cache's records in the record store and the queue that writes them in batches.
//
// Region-map record (class 0x105, key type 0x105 of the location text), little-endian:
//   0 class, 4 size (60 + 16 n), 8 version 1, 16 count n, 24 chunk size, 32 u32 pin state,
//   36 reserved, 40 n x (start, last - start), then the data key (16 bytes) of the file the
//   regions describe and 4 reserved bytes.
// Usage record (class 0x102, key: the data key), 48 + 16 m bytes: 0 class, 4 size, 8 version 1,
//   16 count m, 24 chunk size, 32 m x (chunk start, count), then u64 last use (wall-clock
//   nanoseconds), u32 pin state, 4 reserved.
// URI-list record (class 0x103 "meta:monitored_directoriesV2": pinned directories; class 0x203
//   "meta:pinning_in_progress": files whose pin has not ended; key: the class as key type and
//   the key text): 0 class, 4 size, 8 version 1, 16 u32 count n, 20 u32 size again, 24 n x
//   (u32 length, bytes), the rest not significant. The size grows and shrinks in 16 KiB steps.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/SharePersist/SpKey128.h"

namespace tovi {

class SharePersist;

enum DiskCacheCachedState : uint32_t {
  kDcNotCached = 0,
  kDcHot = 1,
  kDcUnpinned = 2,
  kDcInProgress = 4,
  kDcPinned = 5,
  kDcParentPinned = 6,
  kDcReset = 8,
  kDcInvalid = 9,
};
const char* DiskCacheCachedStateName(uint32_t state);
// Pinned, parent pinned or being fetched: a data file in one of these is never evicted.
inline bool DiskCacheStateProtected(uint32_t state) {
  return state == kDcInProgress || state == kDcPinned || state == kDcParentPinned;
}

inline constexpr uint32_t kDcRegionClass = 0x105;
inline constexpr uint32_t kDcUsageClass = 0x102;
inline constexpr uint64_t kDcChunkSize = 0x800000;
inline constexpr uint32_t kDcMonitoredClass = 0x103;
inline constexpr uint32_t kDcPinningClass = 0x203;
inline constexpr char kDcMonitoredKeyText[] = "meta:monitored_directoriesV2";
inline constexpr char kDcPinningKeyText[] = "meta:pinning_in_progress";

struct DiskCacheRegionSnapshot {
  std::map<uint64_t, uint64_t> regions;  // start -> last - start
  uint64_t chunk_size = kDcChunkSize;
  uint32_t state = kDcNotCached;
  SpKey128 data_key;
};

struct DiskCacheUsageSnapshot {
  std::map<uint64_t, uint64_t> counts;  // chunk start -> uses
  uint64_t chunk_size = kDcChunkSize;
  uint64_t last_use_ns = 0;
  uint32_t state = kDcNotCached;
};

// Record bytes (padded to 8) and their parsing; a parse fails on another class, a dead record
// or a size word too small for the entries it announces.
std::vector<uint64_t> BuildRegionRecord(const DiskCacheRegionSnapshot& snapshot);
std::optional<DiskCacheRegionSnapshot> ParseRegionRecord(const void* record, size_t available);
std::vector<uint64_t> BuildUsageRecord(const DiskCacheUsageSnapshot& snapshot);
std::optional<DiskCacheUsageSnapshot> ParseUsageRecord(const void* record, size_t available);

// The stored size of a URI list: 16 KiB steps, 16384 for an empty list.
uint32_t UriListRecordSize(const std::vector<std::string>& uris);
// A whole record of a list (bytes after the last URI are 0xFF); `class_id` is 0x103 or 0x203.
std::vector<uint64_t> BuildUriListRecord(uint32_t class_id, const std::vector<std::string>& uris);
// The URIs of a record of that class; none for another class, a dead record, or a count, size
// or length that does not fit in the stored bytes.
std::optional<std::vector<std::string>> ParseUriListRecord(const void* record, size_t available,
                                                           uint32_t class_id);
// The key of a list: the class as key type, with the list's key text.
SpKey128 UriListKey(uint32_t class_id);
// The list's URIs; empty when there is no record (or it is unusable).
std::vector<std::string> DiskCacheReadUriList(SharePersist* store, uint32_t class_id);
// Adds a URI at the end (nothing when it is there already) / removes one keeping the order of
// the others (an emptied list erases the record), each in one read-write session, rewriting
// the record in place when its size step stays. False when the store refused the change.
bool DiskCacheAddUri(SharePersist* store, uint32_t class_id, const std::string& uri);
bool DiskCacheRemoveUri(SharePersist* store, uint32_t class_id, const std::string& uri);

SpKey128 DiskCacheRegionKey(const std::string& location);
// Keyed by location and version: equal ETags of two objects never share a file.
SpKey128 DiskCacheDataKey(const std::string& location, const std::string& etag);
// 32 hex digits: second word then first word.
std::string DiskCacheKeyHex(const SpKey128& key);
bool DiskCacheKeyFromHex(const std::string& name, SpKey128* key);

// Store helpers; each false (or none) when the store is unusable.
bool DiskCachePutRecords(SharePersist* store, const std::vector<std::pair<SpKey128,
                         std::vector<uint64_t>>>& records, const char* reason);
bool DiskCacheEraseRecord(SharePersist* store, const SpKey128& key);
// Erases every key in one transaction.
bool DiskCacheEraseRecords(SharePersist* store, const std::vector<SpKey128>& keys);
std::optional<DiskCacheRegionSnapshot> DiskCacheReadRegion(SharePersist* store,
                                                           const SpKey128& key);
std::optional<DiskCacheUsageSnapshot> DiskCacheReadUsage(SharePersist* store,
                                                         const SpKey128& key);

// Snapshots of instances wait here and are written by one thread in batches: at the latest 50 ms
// after they arrive, at once when more than 32 instances wait. The newest snapshot of an
// instance (location plus version) replaces an older unwritten one. Thread-safe.
class DiskCacheDbFlushQueue {
 public:
  struct Entry {
    SpKey128 region_key;
    DiskCacheRegionSnapshot region;
    SpKey128 usage_key;
    DiskCacheUsageSnapshot usage;
  };
  // store may be null: nothing is written and no thread runs.
  explicit DiskCacheDbFlushQueue(SharePersist* store);
  // Writes everything waiting, then stops the thread.
  ~DiskCacheDbFlushQueue();

  void QueueRecords(const std::string& instance_key, Entry entry);
  // A waiting or in-flight region snapshot under the key.
  bool FindRegionRecord(const SpKey128& region_key, DiskCacheRegionSnapshot* out);
  // 1: taken out of pending; 2: copied from in flight; 0: none.
  int TakeRegionSnapshot(const std::string& instance_key, Entry* out);
  // Whether a waiting or in-flight snapshot has this usage key.
  bool HasPendingUsage(const SpKey128& usage_key);
  // Drops a waiting snapshot of the instance (its records are being erased).
  void Forget(const std::string& instance_key);
  // Writes what waits now and returns when it is in the store (bounded wait); false when the
  // store refused the batch or the wait ran out.
  bool FlushNow();

 private:
  void FlushLoop();
  bool WriteBatch(std::unordered_map<std::string, Entry>& batch);

  SharePersist* store_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable written_;
  std::unordered_map<std::string, Entry> pending_;
  std::unordered_map<std::string, Entry> in_flight_;
  uint64_t batches_ = 0;
  bool flush_now_ = false;
  bool last_ok_ = true;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace tovi
