// The cold cache: the in-memory tier between a reader's own chunks and the disk cache. Chunks a
// reader lets go of wait here, per object path, to be taken back without downloading again;
// complete chunks the cold cache lets go of are written into the file's disk cache. One
// process-wide manager owns the cold caches and shares one budget, counted in chunks, among
// them by their recent hit rates.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tovifs/read/Chunk.h"
#include "tovifs/read/LruCache.h"
#include "tovifs/read/ReadSettings.h"

namespace tovi {

class ColdCacheManager;

// Settings of the cold caches, normally read once from the environment.
struct ColdCacheSettings {
  uint64_t budget = 0;             // TOVI_COLD_CACHE, chunks
  uint64_t per_file_cap = 0;       // TOVI_COLD_CACHE_PER_FILE, chunks
  uint64_t window_size = 1000;     // TOVI_COLD_SLD_WIN_SZ, requests
  int32_t window_seconds = 5;      // TOVI_COLD_SLD_WIN_SEC
  int32_t warm_up_seconds = 1;     // TOVI_COLD_CACHE_WARM_UP_TIME
  uint64_t warm_up_requests = 50;  // TOVI_COLD_CACHE_WARM_UP_REQ
  uint64_t chunk_size = 0;         // bytes; 0: ReadPathChunkSize() when a cache is made

  // The environment's values, read on the first call and kept for the process.
  static const ColdCacheSettings& FromEnvironment();
  // The environment's values read now (for tests of the parsing).
  static ColdCacheSettings ParseEnvironment();
};

using ChunkPairs = std::vector<std::pair<uint64_t, std::shared_ptr<Chunk>>>;

// Thread-safe. mutex_ (recursive) guards the LRU and the capacity; stats_mutex_ guards the
// hit-rate window and is never held with another lock. The manager's mutex comes before
// mutex_. Disk-cache writes of evicted chunks run on the evicting thread inside mutex_.
//
// Every chunk that enters gets a fresh error handler, so nothing done to it here reaches a
// reader's stop flag; chunks that lose their place are cancelled, never aborted.
class ColdCache {
 public:
  ColdCache(uint64_t capacity, ColdCacheManager* manager, RemoteObjectInfo info,
            const ColdCacheSettings& settings);
  // Cancels incomplete chunks still downloading, then drops every chunk (none goes to disk).
  virtual ~ColdCache();
  ColdCache(const ColdCache&) = delete;
  ColdCache& operator=(const ColdCache&) = delete;

  // Files a chunk under its index. With capacity 0 it goes straight to the disk cache. Under an
  // index that holds another chunk the better one stays (complete beats incomplete, else more
  // bytes read out; a tie keeps the existing one) and the other is cancelled. Inserting the
  // chunk that is already there changes nothing but its recency.
  void Insert(uint64_t index, std::shared_ptr<Chunk> chunk);
  // Insert for every pair under one lock; `pairs` is empty afterwards.
  void InsertBatch(ChunkPairs& pairs);
  // Takes the chunk of an index out for a hot cache; empty with capacity 0, when absent, or
  // when the chunk failed (a failed chunk stays).
  std::shared_ptr<Chunk> Promote(uint64_t index);
  // A copy of the chunk of an index, left in the cache (made the most recent); empty when
  // absent.
  std::shared_ptr<Chunk> Lookup(uint64_t index);
  // Whether the chunk index of `offset` is held (no recency change); false with capacity 0.
  bool ContainsOffset(uint64_t offset);
  // Evicts every chunk through MoveToDiskCache.
  void EvictAll();
  // Cancels the chunks still downloading and drops every chunk (none goes to the disk cache).
  void DropAll();
  // One request in the sliding hit-rate window.
  void RecordAccess(bool hit);
  // The eviction hook: writes a complete, never-failed chunk holding all its bytes into the
  // file's disk cache; drops anything else.
  void MoveToDiskCache(std::shared_ptr<Chunk>& chunk);
  // A reader's way back: the chunk holding `offset`, taken out when it is complete or has been
  // downloading for at most 1000 ms (origin tier set to the cold cache). A chunk that does not
  // hold the offset stays; one downloading for longer is taken out and cancelled.
  static std::shared_ptr<Chunk> TakeViableChunk(const std::shared_ptr<ColdCache>& cold_cache,
                                                uint64_t offset, const std::string& label,
                                                const std::string& path);

  // The hit-rate score, 0 to 100 (100 during warm-up).
  int Score();
  uint64_t Capacity();
  // Sets the capacity; with `prune`, evicts down to it through MoveToDiskCache.
  void SetCapacity(uint64_t capacity, bool prune);
  size_t Size();
  size_t WindowEntries();
  uint64_t ChunkSize() const { return chunk_size_; }
  const std::string& Name() const { return name_; }
  const RemoteObjectInfo& Info() const { return info_; }
  std::recursive_mutex& Mutex() { return mutex_; }

 private:
  // Steps of Insert under mutex_.
  void InsertLocked(uint64_t index, std::shared_ptr<Chunk> chunk);
  void CancelInProgress();
  std::shared_ptr<Chunk> PromoteLocked(uint64_t index);

  lru11::Cache<uint64_t, std::shared_ptr<Chunk>> lru_;
  std::recursive_mutex mutex_;  // guards lru_ (entries and maxSize)
  const uint64_t chunk_size_;
  ColdCacheManager* manager_;  // not owned; never called
  std::deque<std::pair<bool, int64_t>> window_;
  uint64_t window_hits_ = 0;
  std::mutex stats_mutex_;  // guards window_, window_hits_
  const uint64_t window_size_;
  const int32_t window_seconds_;
  const int64_t creation_time_;
  const int32_t warm_up_seconds_;
  const uint64_t warm_up_requests_;
  const std::string name_;
  const RemoteObjectInfo info_;
};

// Thread-safe: mutex_ (recursive) guards the caches and both budget counters; it is taken before
// any cold cache's mutex. free + allocated always equals the budget.
class ColdCacheManager {
 public:
  explicit ColdCacheManager(const ColdCacheSettings& settings);
  ~ColdCacheManager();
  ColdCacheManager(const ColdCacheManager&) = delete;
  ColdCacheManager& operator=(const ColdCacheManager&) = delete;

  // Makes the process-wide manager from the environment (a second call keeps the first).
  static void Create();
  // Destroys the process-wide manager; cold caches still held by readers live on.
  static void Destroy();
  // The process-wide manager; null before Create and after Destroy.
  static ColdCacheManager* Instance();
  // Run in a forked child, in its only thread: when the parent had a process-wide manager, a
  // fresh one with the same settings and its whole budget free takes its place. The parent's
  // manager and its cold caches are left as they are, never destroyed: a thread the child does
  // not have may have held their locks.
  static void ReplaceInForkedChild();

  // The cold cache of info.path, made with a capacity from the budget when there is none, or
  // when the one there holds another version of the object (another tag or size): that one is
  // emptied (nothing of it goes to the disk cache) and forgotten first.
  std::shared_ptr<ColdCache> GetColdCache(const RemoteObjectInfo& info);
  // Writes every complete chunk of the path's cold cache to the disk cache, forgets the cache
  // and returns its capacity to the free budget.
  void RemoveColdCache(const std::string& path);

  uint64_t FreeBudget();
  uint64_t AllocatedBudget();
  size_t CacheCount();
  const ColdCacheSettings& Settings() const { return settings_; }

 private:
  void Rebalance(uint64_t need);
  void EvictAll();
  // Forgets the cache at `it` and frees its budget; its chunks go to the disk cache when
  // `to_disk`, else are dropped. Under mutex_.
  void ForgetLocked(std::unordered_map<std::string, std::shared_ptr<ColdCache>>::iterator it,
                    bool to_disk);

  ColdCacheSettings settings_;
  std::unordered_map<std::string, std::shared_ptr<ColdCache>> caches_;
  std::recursive_mutex mutex_;  // guards caches_, free_, allocated_
  uint64_t free_;
  uint64_t allocated_ = 0;
};

}  // namespace tovi
