// The streaming readers of one open file: the interleaved reader (several sequential streams
// inside one file, each followed by a read-ahead segment of its own over one interval cache)
// and the skip-aware reader (one stream that skips forward; what it skipped counts as read and
// chunks far behind it are dropped).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "tovifs/read/CloudReader.h"
#include "tovifs/read/DownloadTokenPool.h"
#include "tovifs/read/IntervalCache.h"
#include "tovifs/read/IntervalTree.h"
#include "tovifs/read/RangedChunkDownloader.h"
#include "tovifs/read/ReadSettings.h"
#include "tovifs/read/RemoteDataSegment.h"

namespace tovi {

class RandomReader;

struct StreamingReaderOptions {
  uint64_t threads = 8;        // the download pool of the reader's cache
  uint64_t chunk_size = 0;     // 0: ReadPathChunkSize()
  uint64_t gc_threshold = 0;   // 0: TOVI_GC_THR (the skip-aware reader's drop distance)
  // A read this many bytes at most past a stream's largest offset read continues that stream;
  // farther on, the interleaved reader starts a new stream there. 0: TOVI_SPLIT.
  uint64_t split_threshold = 0;
  // The skip-aware reader's distance instead, in chunks: a skip this far counts as read.
  uint64_t follow_chunks = 1;
  // The skip-aware reader takes a read for a random one once the forward jumps of the last
  // requests add up to more than this (0: IntervalCache::kRandomJumpLimit, 256 MiB).
  uint64_t random_jump_limit = 0;
  // Each stream's read-ahead window (RemoteDataSegment::Window), in chunks: it starts at
  // `window_chunks` and widens, up to `most_window_chunks` (0: it stays at `window_chunks`),
  // while the stream's reads wait for their downloads. The tokens bound it as well. A window of
  // 0 leaves the tokens the only bound (every token spent at once). Four chunks in flight
  // brought a stream as fast as the server's own parallel GETs; widening past them (to twice
  // the threads, as before) kept up to 30 chunks of 8 MiB per stream and bought no speed.
  uint64_t window_chunks = 4;
  uint64_t most_window_chunks = 0;
  // 1 for the streamer's own reader: without a cold cache given, it asks the cold cache
  // manager for the file's. A hybrid's inner reader uses the hybrid's and never asks.
  bool standalone = true;
};

// Thread-safe: segments_mutex_ guards the segment tree (the segments guard themselves);
// direct_mutex_ guards the lazy creation of the direct reader. Lock order: segments_mutex_, a
// segment's mutex, the cache's lock. No lock of the reader is held while a read waits in a
// chunk. Ends are exclusive: a segment covers [start, end), filed in the tree as
// [start, end - 1].
//
// Every chunk of the cache shares one stop flag: a failed download stops the reader for good
// (Read then answers -1 and its owner makes a new one).
//
// A read more than the split threshold past a segment's largest offset read starts another
// stream: the segment is cut at the read ("Mitosis"). The lengths of the segments so cut that
// were read to their end teach the reader the streams' usual length (the predictor): once one
// length has come back often enough, a far jump off that grid, while two or more segments
// live, is taken as a random read. A read waits up to kSegmentStartWaitMs for its segment's
// read-ahead to reach it; a segment that does not get there in time makes it read randomly.
//
// Reads that no segment can serve are read directly (one download for exactly the range). The
// reader gives up streaming for good and reads everything directly ("random mode", which also
// sets the transition offset to 1, so that an owning hybrid replaces it) after more than
// GetRandomThreshold() counted direct reads in a row (reads behind a stream whose chunks are
// gone), after a failed chunk, and when one offset stays starved: it found no scheduled chunk
// again and again for kStarvedNanos while the segments served no byte.
class InterleavedReader : public CloudReader {
 public:
  // `info` is copied; `tokens` outlives the reader (the streamer or hybrid owns it);
  // `cold_cache` may be empty. Call Start once before the first read.
  InterleavedReader(std::shared_ptr<RangedChunkDownloader> downloader, const RemoteObjectInfo& info,
                    uint64_t start_offset, uint64_t end, DownloadTokenPool* tokens,
                    std::shared_ptr<ColdCache> cold_cache, StreamingReaderOptions options,
                    const char* tag = "ilvd");
  ~InterleavedReader() override;

  // Makes the first segment from the start offset to the end, with the first segment's tokens
  // (the reserve when one is kept, else every available token).
  void Start() override;
  int64_t Read(void* buffer, uint64_t offset, uint64_t length, bool hint) override;
  // One download for exactly the range, beside the read-ahead.
  int64_t ReadDirect(void* buffer, uint64_t offset, uint64_t length) override;
  void Abort() override;
  // Counts the range as read (chunks wholly inside it leave the cache).
  void ReleaseRange(uint64_t offset, uint64_t length) override;
  uint32_t GetType() const override { return kInterleavedReader; }
  void DumpState() override;

  // For tests and diagnostics.
  uint64_t StartOffset() const { return start_offset_; }
  size_t Segments();
  IntervalCache& Cache() { return cache_; }
  bool Failed() const;
  uint64_t DirectReads() const { return direct_reads_.load(); }
  bool StarvationDetection() const { return starvation_detection_; }
  bool Diagnostics() const { return diagnostics_; }
  bool RandomMode() const { return random_mode_.load(); }
  // Counted direct reads since the last read a segment served.
  uint64_t CountedDirectReads() const { return counted_direct_reads_.load(); }
  // The predictor's grid (0: none yet).
  uint64_t EstimatedSegmentSize();
  // The diagnostic report's parts: the object ("File: ..."), then one line per live segment.
  std::string FileText() const;
  std::string TreeText();

  // How long one offset may find nothing scheduled, with no byte served meanwhile, before the
  // reader reads randomly (on the read path's clock).
  static constexpr int64_t kStarvedNanos = 501000000;
  // A purged chunk this little below the start offset is read directly without counting: it
  // is the neighbourhood a hybrid's streaming reader was started in.
  static constexpr uint64_t kUncountedBelowStart = uint64_t{8} << 20;
  static constexpr size_t kStarvationTableLimit = 4096;
  // How long a read waits for its segment's read-ahead to reach its offset.
  static constexpr int64_t kSegmentStartWaitMs = 2000;
  // A length must make up this share of the cut segments read to their end to set the grid.
  static constexpr double kPredictorShare = 0.1;

 protected:
  // TOVI_STARVED ("0" or "off" anywhere switches starvation detection off) and TOVI_DIAG (set:
  // diagnostics on).
  void ApplyStartSettings();
  // Called before a read is served while the reader streams; the skip-aware reader drops
  // chunks behind it here. True when the read is a random one (read directly, never through
  // the segments).
  virtual bool BeforeRead(uint64_t) { return false; }
  // A random read's bytes from the cold cache, read in place; -1 when it holds none there.
  virtual int64_t ReadFromColdCache(void*, uint64_t, uint64_t) { return -1; }
  // Whether a read at `offset` past the stream's largest offset read `lor` still belongs to it.
  virtual bool Follows(uint64_t lor, uint64_t offset) const;
  // A forward jump within the stream: the skip-aware reader counts the gap as read.
  virtual void OnForwardSkip(RemoteDataSegment&, uint64_t, uint64_t) {}
  // A stream leaving its segment at `a` for good (the skip-aware reader retires the rest).
  virtual bool RetiresOnJump() const { return false; }
  // Gives tokens to the first live segment (or the pool's spare when there is none).
  void GiveTokens(uint64_t count);
  // True when `offset` was asked before with no byte served since and kStarvedNanos ago.
  bool IsStarved(uint64_t offset);
  void ForgetStarvedOffset(uint64_t offset);

  const RemoteObjectInfo info_;
  const StreamingReaderOptions options_;
  std::shared_ptr<RangedChunkDownloader> downloader_;
  DownloadTokenPool* tokens_;  // not owned
  std::shared_ptr<ColdCache> cold_cache_;
  IntervalCache cache_;  // before the segments: they point into it

 private:
  using SegmentTree = Intervals::IntervalTree<uint64_t, std::shared_ptr<RemoteDataSegment>>;

  // The segment that serves a read at `offset`: the one holding it (split when the read starts
  // a new stream inside it), else a new one up to the next segment or the end. Null when the
  // predictor takes the read for a random one.
  std::shared_ptr<RemoteDataSegment> SegmentForLocked(uint64_t offset);
  // The predictor learns the length of a cut segment that was read to its end.
  void RecordSegmentSizeLocked(uint64_t length);
  // A new stream's start: the predictor starts over when the reader has no segment left.
  void ResetPredictorLocked();
  std::shared_ptr<RemoteDataSegment> NewSegmentLocked(uint64_t offset);
  void FileLocked(const std::shared_ptr<RemoteDataSegment>& segment);
  // Both return whether the segment was in the tree.
  bool UnfileLocked(const std::shared_ptr<RemoteDataSegment>& segment, uint64_t start,
                    uint64_t end);
  bool RetireLocked(const std::shared_ptr<RemoteDataSegment>& segment);
  uint64_t TakeTokens();
  std::shared_ptr<RandomReader> Direct();
  // One download for exactly the range; `count` counts it towards random mode, `release`
  // marks the range as read in the segments that hold it (so none waits for those bytes).
  int64_t DirectCloudRead(void* buffer, uint64_t offset, uint64_t length, bool count, bool release);
  void CountDirectRead();
  void SwitchToRandomMode();

  const uint64_t start_offset_;
  const uint64_t end_;
  std::mutex segments_mutex_;  // guards segments_
  SegmentTree segments_;
  // The predictor; guarded as segments_.
  uint64_t estimated_segment_size_ = 0;
  uint64_t completed_segments_ = 0;
  std::unordered_map<uint64_t, uint64_t> segment_sizes_;  // length -> occurrences
  std::vector<std::shared_ptr<RemoteDataSegment>> retired_;  // detached; guarded as segments_
  std::mutex direct_mutex_;  // guards direct_
  std::shared_ptr<RandomReader> direct_;
  std::atomic<bool> aborted_{false};
  std::atomic<uint64_t> direct_reads_{0};
  std::atomic<bool> random_mode_{false};  // only ever goes from off to on
  std::atomic<uint64_t> counted_direct_reads_{0};
  std::atomic<uint64_t> bytes_served_{0};  // by the segments
  struct StarvationSnapshot {
    int64_t time;
    uint64_t served;
  };
  std::mutex starvation_mutex_;  // guards starved_; taken alone
  std::unordered_map<uint64_t, StarvationSnapshot> starved_;
  bool starvation_detection_ = true;
  bool diagnostics_ = false;
};

// One stream that skips forward: a skip counts as read (the chunks it covers leave the cache),
// a far jump retires the rest of the segment, and chunks more than the GC distance behind the
// lowest of the last requests are dropped, their tokens going back to read-ahead.
class SkipAwareReader : public InterleavedReader {
 public:
  SkipAwareReader(std::shared_ptr<RangedChunkDownloader> downloader, const RemoteObjectInfo& info,
                  uint64_t start_offset, uint64_t end, DownloadTokenPool* tokens,
                  std::shared_ptr<ColdCache> cold_cache, StreamingReaderOptions options);
  uint32_t GetType() const override { return kSkipAwareReader; }
  uint64_t DroppedBehind() const { return dropped_behind_.load(); }
  // Random reads the cold cache served.
  uint64_t ColdCacheReads() const { return cold_cache_reads_.load(); }

 protected:
  bool BeforeRead(uint64_t offset) override;
  // The chunk of `offset` in the cold cache, read without blocking and left there.
  int64_t ReadFromColdCache(void* buffer, uint64_t offset, uint64_t length) override;
  bool Follows(uint64_t lor, uint64_t offset) const override;
  void OnForwardSkip(RemoteDataSegment& segment, uint64_t from, uint64_t to) override;
  bool RetiresOnJump() const override { return true; }

 private:
  std::atomic<uint64_t> dropped_behind_{0};
  std::atomic<uint64_t> cold_cache_reads_{0};
};

}  // namespace tovi
