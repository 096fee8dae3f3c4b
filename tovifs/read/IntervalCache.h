// The chunk store of one streaming reader: chunks of one object by chunk index (chunk i covers
// [i x chunk size, (i + 1) x chunk size), clipped to the object size). Read-ahead segments ask
// it to schedule chunks, read through it and hand tokens back when a chunk has been read
// completely; chunks leave it for the file's cold cache when released, stale, far behind the
// reader, or (complete ones) when the cache goes.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>

#include "tovifs/foundation/ThreadPool.h"
#include "tovifs/read/Chunk.h"
#include "tovifs/read/ChunkDownloader.h"
#include "tovifs/read/ColdCacheManager.h"
#include "tovifs/read/CompositeChunks.h"
#include "tovifs/read/DownloadTokenPool.h"
#include "tovifs/read/GlobalCacheStatistics.h"
#include "tovifs/read/ReadSettings.h"

namespace tovi {

// TOVI_GC_THR in bytes: default 128 MiB, clamped to 32 MiB .. 100 GiB; read once.
uint64_t GetGcThreshold();
// TOVI_TRACKER_SZ: default 10, clamped to 10 .. 1000; read once.
int32_t GetRequestTrackerSize();

// The window of the last N request offsets and the sum of their forward jumps. Thread-safe
// (its own mutex, taken alone).
class RequestTracker {
 public:
  RequestTracker(int32_t window, uint64_t start_offset)
      : window_(window < 1 ? 1 : window), highest_(start_offset) {}
  // Records a request; true when the jumps in the window exceed 256 MiB.
  bool Add(uint64_t offset);
  uint64_t JumpSum();
  // The lowest offset in the window; 0 when it is empty.
  uint64_t LowestOffset();

 private:
  std::mutex mutex_;  // guards everything below
  std::deque<std::pair<uint64_t, uint64_t>> requests_;
  std::multiset<uint64_t> offsets_;
  const size_t window_;
  uint64_t jump_sum_ = 0;
  uint64_t highest_;
};

// Thread-safe. lock_ (recursive) guards the chunk map, the pending coverage, the low index and
// the last purge time; it is held for the whole of Fill, ReleaseChunk, MarkCovered,
// PurgeStaleChunks, DropChunksBefore, FlushToColdCache and Dump, and only to copy an entry in
// ReadChunk, so a blocking chunk read holds no cache lock. Lock order: a segment's mutex, then
// lock_, then the cold cache's mutex.
class IntervalCache {
 public:
  static constexpr int64_t kPurgeInterval = 100000000;  // ns between purge passes
  static constexpr uint64_t kRandomJumpLimit = uint64_t{256} << 20;

  // `info` and `tokens` outlive the cache (the reader and its streamer own them). `shared` is
  // the file system's shared pool (S3 only; may be empty); `cold_cache` may be empty; `label`
  // names the statistics ("ilvd"); `gc_threshold` 0 takes GetGcThreshold().
  IntervalCache(uint64_t pool_size, std::shared_ptr<ChunkDownloader> downloader,
                const RemoteObjectInfo& info, std::shared_ptr<ThreadPoolWrapper> shared,
                DownloadTokenPool* tokens, uint64_t start_offset,
                std::shared_ptr<ColdCache> cold_cache, std::string label, uint64_t chunk_size = 0,
                uint64_t gc_threshold = 0);
  ~IntervalCache();
  IntervalCache(const IntervalCache&) = delete;
  IntervalCache& operator=(const IntervalCache&) = delete;

  // Schedules the chunk holding `offset` (requires offset < object size): from the cold cache
  // when it holds a viable one, else as a new download. `length` is set to the chunk's length
  // in every case. Returns 0 when the chunk was there already, else the offset of its last
  // byte. Throws std::runtime_error when the pool has been stopped (the chunk is not added).
  uint64_t Fill(uint64_t offset, uint64_t& length, bool prefetched);
  // ReadChunk of the chunk holding `offset`.
  int64_t Read(void* buffer, uint64_t offset, uint64_t length);
  // Reads from the chunk of `index`, blocking until its bytes are there: > 0 bytes; 0; -1 when
  // the chunk stopped; -2 when nothing holds the bytes at or below the last offset scheduled,
  // -3 beyond it. Falls back to the cold cache, then the disk cache.
  int64_t ReadChunk(void* buffer, uint64_t index, uint64_t offset, uint64_t length);
  // Releases a chunk read completely: 0 (not released), 1 (its token), or 2 (its token and one
  // taken from the pool's available count).
  uint64_t ReleaseChunk(uint64_t index);
  // Records a skipped range as read (in pending coverage for chunks not yet made).
  void MarkCovered(uint64_t start, uint64_t length);
  // Removes entries nobody read for a while that are mostly consumed (at most `maximum`, 0 = no
  // limit), at most one pass per 100 ms. Returns the number removed.
  uint64_t PurgeStaleChunks(uint64_t maximum);
  // Removes every entry more than one chunk below `offset`'s chunk.
  uint64_t DropChunksBefore(uint64_t offset);
  // DropChunksBefore(lowest request offset - GC threshold) when the reader has moved that far.
  uint64_t DropChunksBehindReader();
  // -1 below the last offset; else the chunk distance from it.
  int64_t ChunkDistance(uint64_t offset);
  // True while the reader's forward jumps stay at most 256 MiB (or the limit set instead).
  bool UnderMemoryCap();
  void SetRandomJumpLimit(uint64_t limit) { random_jump_limit_.store(limit); }
  std::string Dump();

  RequestTracker& Tracker() { return tracker_; }
  uint64_t ChunkSize() const { return chunk_size_; }
  uint64_t LastOffset() const { return last_offset_.load(); }
  uint64_t LowOffset() const { return low_offset_.load(); }
  uint64_t Tokens() const { return c_tokens_.load(); }
  CloudKind Kind() const { return kind_; }
  size_t Size();
  // The entry of an index (for tests and diagnostics); empty when absent.
  std::shared_ptr<TrackedChunk> Entry(uint64_t index);
  const std::shared_ptr<LXStreamErrorHandler>& ErrorHandler() const { return handler_; }
  const std::shared_ptr<LXDOWNSTREAM::ReaderStatistics>& Statistics() const { return stats_; }

 private:
  void InitPool(const std::shared_ptr<ThreadPoolWrapper>& shared);
  std::shared_ptr<Chunk> newChunk(uint64_t offset, uint64_t length,
                                  std::shared_ptr<LXStreamErrorHandler> handler);
  std::shared_ptr<Chunk> LookupColdCache(uint64_t index, uint64_t offset, uint64_t length);
  int64_t ReadFromDiskCache(void* buffer, uint64_t index, uint64_t offset, uint64_t length);
  uint64_t EvictChunk(uint64_t index);
  void FlushToColdCache();
  // Marks the chunks as served from the cold cache and files them there (when attached).
  void HandToColdCache(ChunkPairs& chunks);
  void RecomputeLowIndex();

  const RemoteObjectInfo& info_;
  std::shared_ptr<ChunkDownloader> downloader_;
  const CloudKind kind_;
  std::shared_ptr<ThreadPool> pool_;
  std::map<uint64_t, std::shared_ptr<TrackedChunk>> chunks_;
  std::shared_ptr<LXStreamErrorHandler> handler_;
  const uint64_t chunk_size_;
  std::atomic<uint64_t> c_tokens_{0};
  const uint64_t pool_size_;
  std::atomic<uint64_t> last_offset_;
  std::atomic<uint64_t> low_offset_;
  uint64_t low_index_ = 0;
  std::atomic<uint64_t> next_chunk_id_{0};
  DownloadTokenPool* tokens_;
  std::unordered_map<uint64_t, std::shared_ptr<CoverageTree>> pending_;
  int64_t last_purge_time_;
  std::recursive_mutex lock_;  // see the class comment
  RequestTracker tracker_;
  std::atomic<uint64_t> random_jump_limit_{kRandomJumpLimit};
  const uint64_t gc_threshold_;
  std::shared_ptr<ColdCache> cold_cache_;
  std::shared_ptr<LXDOWNSTREAM::ReaderStatistics> stats_;
  const std::string fill_label_;
};

}  // namespace tovi
