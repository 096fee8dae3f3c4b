// One read-ahead stream of a streaming reader: the byte range [start, end) of an object that the
// reader expects to read front to back. It schedules chunks ahead of the reader in the reader's
// interval cache, spending one download token per chunk, gets tokens back as chunks are read
// completely, and passes tokens it cannot use to the next segment or back to the pool.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "tovifs/read/DownloadTokenPool.h"
#include "tovifs/read/IntervalCache.h"

namespace tovi {

// How far ahead of the stream's largest offset read chunks are scheduled, in chunks beyond
// the one holding it. The window starts at `initial` and grows by one, up to `most`, for each
// chunk a read had to wait for (its download had not brought the read's bytes yet): a stream that
// its read-ahead keeps fed holds few chunks; one that catches up with its downloads gets
// more of them in parallel. The tokens bound it too. The default has no bound but the tokens.
struct ReadAheadWindow {
  uint64_t initial = ~uint64_t{0};
  uint64_t most = ~uint64_t{0};
};

// Thread-safe. mutex_ (recursive) guards the fields; schedule_mutex_ guards active and the
// published read-ahead offset. Lock order: this segment's mutex, the next segment's mutex, the
// cache's lock, the cold cache's mutex; the link mutex and the schedule mutex last and alone.
//
// Ends are exclusive everywhere: a segment covers [start, end).
class RemoteDataSegment {
 public:
  // Schedules from `start` right away (Init). `tokens_pool` may be null (no spare exchange).
  RemoteDataSegment(IntervalCache* cache, DownloadTokenPool* tokens_pool, uint64_t start,
                    uint64_t end, uint64_t tokens, ReadAheadWindow window = {});
  RemoteDataSegment(const RemoteDataSegment&) = delete;
  RemoteDataSegment& operator=(const RemoteDataSegment&) = delete;

  // Schedules the first chunk as a demand chunk and then prefetched chunks while tokens last.
  void Init();
  // Schedules further chunks with the tokens held plus the pool's spare ones. Returns the
  // number of chunks scheduled.
  uint64_t ReadAhead();
  // Reads through the cache (blocking); on bytes, takes the chunk's tokens back, counts the
  // bytes, widens the window when the read waited, and reads ahead. Sets `done` once the whole
  // segment has been served.
  int64_t Read(void* buffer, uint64_t offset, uint64_t length, bool& done);
  // Marks a skipped range as read and counts the part inside the segment as served.
  void Skip(uint64_t offset, uint64_t length, bool& done);
  // Moves the largest offset read on and schedules what the window then allows, so that a read
  // beyond the window (a skip, reads arriving out of order) finds its chunk scheduled.
  void UpdateLargestOffsetRead(uint64_t offset, uint64_t length);
  // When fully scheduled, hands every held token to the next segment (or the pool's spare).
  void ReleaseTokens();
  // Adds tokens, reads ahead, and passes what is left on to the next segment. Returns count.
  uint64_t AddTokens(uint64_t count);
  // Splits at `a`: this segment becomes [start, a), the new one [a, end). Tokens go where
  // chunks remain to be scheduled; the new one, a stream of its own, starts with the initial
  // window. Null (nothing changes) unless start < a < end.
  std::shared_ptr<RemoteDataSegment> Split(uint64_t a);
  // Returns the tokens to the pool's spare and unlinks the segment; returns the former next.
  RemoteDataSegment* Detach();
  // Waits up to `limit_ms` until the segment is active and `offset` lies below its published
  // read-ahead offset. True when it does.
  bool WaitForOffset(int64_t limit_ms, uint64_t offset);

  uint64_t Start();
  uint64_t End();
  uint64_t TokenCount();
  uint64_t RAO();
  uint64_t LOR();
  // The read-ahead window now, in chunks.
  uint64_t WindowChunks();
  bool FullyScheduled();
  bool Active();
  uint64_t BytesServed();
  RemoteDataSegment* Next();
  RemoteDataSegment* Previous();
  void SetNext(RemoteDataSegment* next);
  void SetPrevious(RemoteDataSegment* previous);

 private:
  struct SplitState {};
  RemoteDataSegment(IntervalCache* cache, DownloadTokenPool* tokens_pool, uint64_t start,
                    uint64_t end, uint64_t tokens, uint64_t rao, ReadAheadWindow window, SplitState);
  void Publish();
  // Under mutex_: whether the window lets the chunk at rao_ be scheduled now.
  bool InWindowLocked() const;
  uint64_t IndexOf(uint64_t offset) const { return offset / cache_->ChunkSize(); }
  // Under mutex_: the tokens a chunk read at `offset` gave back (`back`), less what they paid of
  // the pool's debt (a share that shrank, a new stream's borrowed token). Paid only while the
  // next chunk is scheduled already, so that the stream always keeps a chunk ahead.
  uint64_t AfterDebtLocked(uint64_t back, uint64_t offset);

  IntervalCache* cache_;     // not owned
  DownloadTokenPool* pool_;  // not owned; may be null
  uint64_t lor_;
  uint64_t start_;
  uint64_t end_;
  uint64_t tokens_;
  uint64_t rao_;
  bool fully_scheduled_ = false;
  const ReadAheadWindow limits_;
  uint64_t window_;                          // chunks ahead allowed now
  uint64_t widened_at_ = ~uint64_t{0};       // the chunk index that widened it last
  // The links of every segment chain are guarded by one process-wide mutex, taken last and
  // alone: a segment's own mutex_ may be held when it is taken, never the other way round, so
  // a split and a detach of neighbours cannot lock each other's mutex_ in opposite orders.
  static std::mutex& LinkMutex();
  RemoteDataSegment* next_ = nullptr;      // not owned; guarded by LinkMutex()
  RemoteDataSegment* previous_ = nullptr;  // not owned; guarded by LinkMutex()
  std::recursive_mutex mutex_;             // guards the fields above and bytes_served_
  std::mutex schedule_mutex_;              // guards active_, published_rao_
  std::condition_variable schedule_signal_;
  bool active_ = false;
  uint64_t bytes_served_ = 0;
  uint64_t published_rao_ = 0;
  const std::string init_label_;
  const std::string read_ahead_label_;
};

}  // namespace tovi
