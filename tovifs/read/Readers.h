// The readers of one open file: the cluster reader (chunk cache with plans from the strategy
// selector and read-ahead for sequential streams, interleaved ones included, and for streams
// that skip), the random reader (one download per request, on a pool), the direct reader (one
// download per request on the calling thread) and the hybrid reader (a cluster reader that a
// detected access pattern replaces by a streaming one at a transition offset).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "tovifs/foundation/ThreadPool.h"
#include "tovifs/read/CloudReader.h"
#include "tovifs/read/DownloadTokenPool.h"
#include "tovifs/read/GlobalCacheStatistics.h"
#include "tovifs/read/RangedChunkDownloader.h"
#include "tovifs/read/ReadSettings.h"

namespace tovi {

class Chunk;
class ColdCache;
class LXStreamErrorHandler;

// Scores how sequential a cluster reader's recent chunk requests are. Not thread-safe (the
// reader calls it under its lock).
class AccessPatternTracker {
 public:
  AccessPatternTracker(uint64_t window, uint64_t check_frequency, double strong, double medium,
                       double weak);
  void Record(uint64_t index);
  // 0.6 x (share of adjacent pairs among the sorted distinct indexes) + 0.4 x mean read ratio;
  // `read_ratio(index)` answers the share of that chunk already read (0 when not cached).
  template <class RatioOf>
  double Score(RatioOf&& read_ratio) const {
    return Combine(read_ratio);
  }
  // True when `requests` is a multiple of the check frequency and the score reaches a threshold
  // whose request minimum (5, 15, 30) is met; a reached threshold below its minimum stops there.
  bool Check(uint64_t requests, double score) const;
  // chunk size x (largest index in the window + 1); 0 when the window is empty.
  uint64_t TransitionOffset(uint64_t chunk_size) const;
  double Sequentiality() const;
  const std::set<uint64_t>& Distinct() const { return distinct_; }

 private:
  template <class RatioOf>
  double Combine(RatioOf& ratio) const {
    if (distinct_.empty())
      return 0.0;
    double sum = 0;
    for (uint64_t i : distinct_)
      sum += ratio(i);
    return 0.6 * Sequentiality() + 0.4 * (sum / static_cast<double>(distinct_.size()));
  }
  void Rebuild();

  uint64_t window_;
  uint64_t check_frequency_;
  double strong_, medium_, weak_;
  std::deque<uint64_t> indexes_;
  std::set<uint64_t> distinct_;
};

struct ClusterReaderOptions {
  uint64_t chunk_size = 0;           // 0: ReadPathChunkSize()
  uint64_t cache_chunks = 0;         // 0: TOVI_CLR_CACHE_SZ
  // Chunks read ahead of a stream head once the stream has shown itself.
  uint64_t prefetch_chunks = 4;
  // The stride detector and its prefetchers (sequential, strided, repeating pattern of
  // strides), beside the stream-head read-ahead: -1 from TOVI_CLR_PREFETCH (1: on), 0 off, 1 on.
  int stride_prefetch = -1;
  uint64_t threads = 8;
  // Stream heads followed at once for read-ahead (1 for a plain sequential reader).
  uint64_t streams = 4;
  // A read up to this many chunks past a stream head still continues that stream (skips).
  uint64_t skip_tolerance = 0;
  // Set the transition offset once the access pattern is sequential (inside a hybrid).
  bool pattern_switch = false;
  // Or once an evicted chunk was read beyond `coverage_threshold` (0: TOVI_CLR_COV_THR) of its
  // length: the transition offset is that chunk's end (inside a hybrid).
  bool coverage_switch = false;
  double coverage_threshold = 0;
  // Drop chunks more than this many bytes behind every stream head (0: keep them to the LRU).
  uint64_t gc_distance = 0;
  uint32_t type = kClusterReader;
  // The file's share of the read budget in chunks as it changes (a token pool's `granted`;
  // null or 0: none). Read-ahead and the main cache then stay within it, also when the share
  // shrinks after the reader was made.
  const std::atomic<uint64_t>* share = nullptr;
};

// The chunk list is the main cache: at most `cache_chunks` chunks, least recently used going
// first (complete whole chunks to the cold cache). A miss on a chunk among the last evictions
// raises the limit by one, up to twice `cache_chunks`; many evictions without such a return
// lower it again, never below `cache_chunks`. Eviction never takes a chunk in use (a read
// waits in it or its download runs: the cache may then hold more for a while), and takes
// prefetched chunks that nobody has read yet only after every other candidate.
//
// Thread-safe: lock_ guards the chunk list, the stream heads and the tracker; no lock is held
// while a thread waits in a chunk's blocking read. All chunks share one stop flag: the first
// failed download stops the reader for good (Read then answers -1). A read waiting in a chunk
// that is given up without failing (evicted without a cold cache; handed over at the switch,
// then dropped by the next reader) answers 0, and the caller asks again.
class ClusterReader : public CloudReader {
 public:
  // A read away from every stream fetches the pages it touches (at least kRandomFetch, aligned
  // to kRandomAlign): one ranged GET of about the read's size, its cost the round trip.
  static constexpr uint64_t kRandomFetch = 4 * 1024;
  static constexpr uint64_t kRandomAlign = 4 * 1024;
  // How far before or past a stream's last end a read still continues it (out-of-order
  // arrivals of parallel reads from the kernel).
  static constexpr uint64_t kStreamSlack = 256 << 10;
  // Bytes in two reads in a row that show a stream.
  static constexpr uint64_t kStreamBytes = 1 << 20;

  // Without `cold_cache` the reader takes the file's one from the cold cache manager (when
  // there is a manager). At its end a reader that made no switch leaves its whole chunks
  // there: complete ones, and those still downloading unless the reader was stopped first.
  ClusterReader(std::shared_ptr<RangedChunkDownloader> downloader, RemoteObjectInfo info,
                ClusterReaderOptions options, std::shared_ptr<ThreadPool> shared_pool = nullptr,
                std::shared_ptr<ColdCache> cold_cache = nullptr);
  ~ClusterReader() override;

  int64_t Read(void* buffer, uint64_t offset, uint64_t length, bool hint) override;
  int64_t ReadDirect(void* buffer, uint64_t offset, uint64_t length) override;
  void Abort() override;
  void ReleaseRange(uint64_t offset, uint64_t length) override;
  uint32_t GetType() const override { return options_.type; }
  // 0 before the switch; then the transition offset when it falls on a chunk of the cold cache,
  // else `offset` (the read that asks): the next reader starts where whole chunks do, or at
  // the read itself.
  uint64_t GetTransitionOffset(uint64_t offset) override;
  // Queues one download of [offset, offset + length), clipped to the object, into the entry
  // of its first chunk: a combo that holds the regions starting in that chunk. False when the
  // main cache holds the offset already (or the reader failed).
  bool PrefetchRegion(uint64_t offset, uint64_t length);

  // The pool the downloads run on: the shared one given to an S3 reader, else the reader's
  // own ("s3_clst_rder", "gs_clst_rder", "az_clst_rder"; Abort shuts it).
  const std::shared_ptr<ThreadPool>& Pool() const { return pool_; }
  // For tests: chunks held, and chunks dropped behind the readers.
  size_t CachedChunks();
  // The main cache's current limit, in chunks.
  uint64_t CacheLimit();
  uint64_t DroppedBehind() const { return dropped_behind_.load(); }
  bool Failed() const;
  // Once per reader: hands its usable chunks (aligned, whole or the object's last, not failed)
  // to the cold cache, where the streaming reader that follows finds them, and sets the
  // transition offset. `offset` is where the access pattern was seen.
  void SwitchToSequential(uint64_t offset);
  // Chunks handed to the cold cache at the switch.
  uint64_t HandedOver() const { return handed_over_.load(); }

  // The stride detector, fed after every read that brought bytes (chunk index, bytes read):
  // a run of stride 1, a repeated stride of 2..10 chunks, or a repeating cycle of 2, 3 or 4
  // strides queues the chunks that come next. Nothing while stride prefetch is off.
  void UpdatePrefetchPattern(uint64_t index, uint64_t bytes);
  bool StridePrefetchEnabled() const { return prefetch_enabled_.load(); }
  // Whether the main cache holds chunk `index` whole (for tests).
  bool HoldsWholeChunk(uint64_t index);
  // Chunks the prefetchers queued.
  uint64_t StridePrefetched() const { return stride_prefetched_.load(); }
  static constexpr size_t kStrideHistory = 12;
  // The reader's counters (reads by the tier that served them, chunks brought in by origin),
  // kept when TOVI_CACHE_STATS is set at construction and reported when the reader goes;
  // null otherwise. Every count also reaches the process-wide report.
  const std::shared_ptr<LXDOWNSTREAM::ReaderStatistics>& Statistics() const { return stats_; }

 private:
  // Chooses the download pool by cloud (constructor step).
  void InitPool(std::shared_ptr<ThreadPool> shared_pool);
  // The reader's end: its whole chunks go to the cold cache (least recently used first), unless
  // a switch handed over what the next reader needs already.
  void HandOverToColdCache();
  std::shared_ptr<Chunk> FindLocked(uint64_t offset);
  // The cold cache's chunk that holds `offset`, moved into the main cache (the chunk itself,
  // no byte copied), or null; every look-up counts in the cold cache's hit rate.
  std::shared_ptr<Chunk> PromoteFromColdCacheLocked(uint64_t offset);
  // A new chunk of the object's range, clipped, not listed and not queued (null when empty).
  std::shared_ptr<Chunk> MakeLocked(uint64_t offset, uint64_t length, bool prefetched);
  // Counts a chunk's arrival in the main cache once, from the tier it came from.
  void CountTransfer(Chunk& chunk);
  // Files a new chunk; `queue` false leaves its download to the caller.
  std::shared_ptr<Chunk> AddLocked(uint64_t offset, uint64_t length, bool prefetched,
                                   bool queue = true);
  // A stream the reader follows: where its last read ended, and how much it has read in a row.
  struct Stream {
    uint64_t next = 0;
    uint64_t reads = 0;
    uint64_t bytes = 0;
  };
  // The stream a read at `offset` continues (it starts near where that stream's last read
  // ended), or null.
  Stream* StreamAtLocked(uint64_t offset);
  // Whether a read of `length` at `offset` continues a stream that has shown itself sequential
  // with it: three reads in a row, or two that bring kStreamBytes. Only such streams get whole
  // chunks and read-ahead: a random read that lands next to an earlier one by chance costs a
  // page, not a chunk and its read-ahead.
  bool ContinuesStreamLocked(uint64_t offset, uint64_t length);
  static bool Shown(const Stream& stream, uint64_t length);
  void ReadAheadLocked(uint64_t offset, uint64_t length);
  void DropBehindLocked();
  void TrimLocked();
  // A new chunk at `offset`: grows the limit when the chunk there was evicted lately.
  void NoteMissLocked(uint64_t offset);
  void Queue(const std::shared_ptr<Chunk>& chunk);
  // The prefetchers: candidates first + i (sequential), first + i x stride (strided), and
  // from `last` on the strides of the cycle in turn (pattern).
  void PrefetchSequential(uint64_t first, uint64_t count);
  void PrefetchStrided(uint64_t first, uint64_t stride, uint64_t count);
  void PrefetchPattern(const std::vector<uint64_t>& strides, uint64_t last);
  // Queues chunk `index` unless it lies past the object (false: stop) or a cache holds it.
  bool PrefetchCandidate(uint64_t index);

  std::shared_ptr<RangedChunkDownloader> downloader_;
  RemoteObjectInfo info_;
  ClusterReaderOptions options_;
  std::shared_ptr<ColdCache> cold_cache_;
  std::shared_ptr<LXStreamErrorHandler> handler_;
  std::shared_ptr<ThreadPool> pool_;
  bool own_pool_ = true;
  std::shared_ptr<LXDOWNSTREAM::ReaderStatistics> stats_;  // thread-safe itself
  std::recursive_mutex lock_;                 // guards the fields below
  std::list<std::shared_ptr<Chunk>> chunks_;  // most recently used first
  std::deque<Stream> heads_;                  // the streams followed, oldest first
  AccessPatternTracker tracker_;
  uint64_t requests_ = 0;
  uint64_t limit_ = 0;                    // the main cache's limit now
  // The offset of the latest read: where the stream is when an eviction switches readers.
  uint64_t last_read_ = 0;
  // `limit` within the file's share of the read budget now (at least one chunk).
  uint64_t WithinShare(uint64_t limit) const;
  std::deque<uint64_t> recent_evictions_;  // offsets of the last evicted chunks
  uint64_t eviction_overflow_ = 0;
  uint64_t next_id_ = 1;
  std::atomic<uint64_t> dropped_behind_{0};
  std::once_flag switch_once_;
  std::atomic<bool> switched_{false};
  std::atomic<uint64_t> handed_over_{0};

  std::atomic<bool> prefetch_enabled_{false};  // only ever turned on
  std::atomic<uint64_t> stride_prefetched_{0};
  std::mutex prefetch_lock_;  // guards the stride detector below; taken alone
  uint64_t last_index_ = 0;
  uint64_t sequential_run_ = 0;
  uint64_t prefetch_depth_ = 1;
  uint64_t last_stride_ = 0;
  uint64_t stride_repeats_ = 0;
  uint64_t stride_history_[kStrideHistory] = {};  // [0] oldest .. [11] newest
  uint64_t stride_history_count_ = 0;
};

// One download per request; the chunk holds exactly the range. With threads the downloads run
// on a pool of its own, without (0) on the calling thread.
class RandomReader : public CloudReader {
 public:
  RandomReader(std::shared_ptr<RangedChunkDownloader> downloader, RemoteObjectInfo info,
               uint64_t threads);
  ~RandomReader() override;
  int64_t Read(void* buffer, uint64_t offset, uint64_t length, bool hint) override;
  int64_t ReadDirect(void* buffer, uint64_t offset, uint64_t length) override {
    return Read(buffer, offset, length, false);
  }
  void Abort() override;
  uint32_t GetType() const override { return kDirectReader; }

 private:
  std::shared_ptr<RangedChunkDownloader> downloader_;
  RemoteObjectInfo info_;
  std::shared_ptr<LXStreamErrorHandler> handler_;
  std::unique_ptr<ThreadPool> pool_;  // null: downloads on the calling thread
  std::atomic<uint64_t> next_id_{1};
};

// One download per request on the calling thread.
class DirectReader : public RandomReader {
 public:
  DirectReader(std::shared_ptr<RangedChunkDownloader> downloader, RemoteObjectInfo info)
      : RandomReader(std::move(downloader), std::move(info), 0) {}
};

// Modes 257 and 259 start with their streaming reader (interleaved, skip-aware) at the start
// offset; the others start with a cluster reader whose pattern tracker sets a transition offset
// once reads turn sequential. The first read after a reader set its transition offset replaces
// it: a cluster reader by the streaming reader of the mode (interleaved for 257/258, skip-aware
// for 259/260; another cluster reader for other modes), started at the transition offset; a
// streaming reader that gave up streaming (random mode) by a new cluster reader. At the switch the cluster reader hands its usable
// chunks to the hybrid's cold cache, from which the streaming reader takes them instead of
// downloading them again, and the download tokens are reset to the configured count.
// Thread-safe: mutex_ guards the current reader; callers hold a shared reference.
class HybridReader : public CloudReader {
 public:

  // `tokens` (null: a pool of the hybrid's own with `prefetch_tokens`, 0 for TOVI_DL_TOKENS)
  // outlives the hybrid; at the switch the streaming reader gets the pool's granted share
  // when it has one, else `prefetch_tokens`. The cold cache is the file's from the cold cache
  // manager when there is one with this chunk size, else one of the hybrid's own that holds
  // `cold_chunks` chunks (kMainCacheColdChunks: TOVI_CLR_CACHE_SZ; 0 keeps none, a share of
  // the read budget too small for one).
  static constexpr uint64_t kMainCacheColdChunks = ~uint64_t{0};
  HybridReader(std::shared_ptr<RangedChunkDownloader> downloader, RemoteObjectInfo info,
               uint64_t threads, uint32_t mode, std::shared_ptr<ThreadPool> shared_pool,
               uint64_t chunk_size = 0, DownloadTokenPool* tokens = nullptr,
               uint64_t prefetch_tokens = 0,
               uint64_t cold_chunks = kMainCacheColdChunks, uint64_t start_offset = 0);
  ~HybridReader() override;
  int64_t Read(void* buffer, uint64_t offset, uint64_t length, bool hint) override;
  int64_t ReadDirect(void* buffer, uint64_t offset, uint64_t length) override;
  void Abort() override;
  void ReleaseRange(uint64_t offset, uint64_t length) override;
  uint32_t GetType() const override { return mode_; }
  // The current reader's state.
  void DumpState() override;
  bool PrefetchRegion(uint64_t offset, uint64_t length);

  std::shared_ptr<CloudReader> GetCurrentReader(uint64_t offset);
  uint32_t CurrentType();
  uint64_t Switches() const { return switches_.load(); }
  // Chooses the switch trigger of the cluster readers made from now on (by default TOVI_SWITCH:
  // the coverage switch unless it names a positive number), and their main cache size (0:
  // TOVI_CLR_CACHE_SZ). For tests and benchmarks, before the first read.
  void SetSwitchTrigger(bool pattern, uint64_t cluster_cache_chunks = 0);
  // The offset of the last switch (0: none yet).
  uint64_t LastTransition() const { return last_transition_.load(); }
  const std::shared_ptr<ColdCache>& GetColdCache() const { return cold_cache_; }
  // Whether the cold cache is the hybrid's own (not the cold cache manager's).
  bool OwnsColdCache() const { return owns_cold_cache_; }
  DownloadTokenPool& Tokens() { return *tokens_; }

 private:
  std::shared_ptr<CloudReader> MakeReader(uint32_t type, bool pattern_switch, uint64_t start);
  void SwitchReader(uint64_t transition);

  std::shared_ptr<RangedChunkDownloader> downloader_;
  RemoteObjectInfo info_;
  uint64_t threads_;
  uint32_t mode_;
  uint64_t chunk_size_;
  uint64_t prefetch_tokens_;
  uint64_t start_offset_;
  std::shared_ptr<ThreadPool> pool_;
  std::unique_ptr<DownloadTokenPool> own_tokens_;
  DownloadTokenPool* tokens_;  // not owned unless own_tokens_
  std::shared_ptr<ColdCache> cold_cache_;
  bool owns_cold_cache_ = false;
  bool own_pool_ = false;
  std::mutex mutex_;  // guards current_
  std::shared_ptr<CloudReader> current_;
  std::atomic<uint64_t> switches_{0};
  std::atomic<uint64_t> last_transition_{0};
  bool pattern_trigger_;                // guarded by mutex_
  uint64_t cluster_cache_chunks_ = 0;  // guarded by mutex_
};

// Options of the streaming readers that a hybrid or the streamer makes for a type.
ClusterReaderOptions StreamingOptions(uint32_t type, uint64_t chunk_size);

}  // namespace tovi
