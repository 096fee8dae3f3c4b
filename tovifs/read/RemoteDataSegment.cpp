// Read-ahead segments of the streaming readers.
#include "tovifs/read/RemoteDataSegment.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "tovifs/foundation/ProcessLogger.h"

namespace tovi {
namespace {
// Schedules the chunks of one byte range ahead of its reader and pays a token for each chunk the
// cache newly schedules. Construction schedules the first chunks; after that Read takes tokens
// back, moves lor_ on and calls ReadAhead, which advances rao_ until the tokens, the window or the
// range run out. Split, AddTokens and ReleaseTokens move tokens along a chain of neighbouring
// segments. The links are raw pointers, so Detach must take a segment out of the chain before it
// is destroyed. Waiters watch a published copy of rao_ under a mutex of its own.
std::string Label(IntervalCache* cache, const char* function) {
  return std::string("RemoteDataSegment<") + CloudClientName(cache->Kind()) + ">::" + function;
}
}  // namespace

RemoteDataSegment::RemoteDataSegment(IntervalCache* cache, DownloadTokenPool* tokens_pool,
                                     uint64_t start, uint64_t end, uint64_t tokens,
                                     ReadAheadWindow window)
    : RemoteDataSegment(cache, tokens_pool, start, end, tokens, start, window, SplitState{}) {}

// Split passes an `rao` beyond `start` when the lower segment has already scheduled past the cut.
// limits_ must stay declared before window_, which is initialised from it; a window of {0, 5}
// becomes {1, 5}, and {4, 2} becomes {4, 4}.
RemoteDataSegment::RemoteDataSegment(IntervalCache* cache, DownloadTokenPool* tokens_pool,
                                     uint64_t start, uint64_t end, uint64_t tokens, uint64_t rao,
                                     ReadAheadWindow window, SplitState)
    : cache_(cache),
      pool_(tokens_pool),
      lor_(start),
      start_(start),
      end_(end),
      tokens_(tokens),
      rao_(rao),
      limits_{std::max<uint64_t>(window.initial, 1), std::max(window.initial, window.most)},
      window_(limits_.initial),
      init_label_(Label(cache, "Init")),
      read_ahead_label_(Label(cache, "ReadAhead")) {
  Init();
}

void RemoteDataSegment::Publish() {
  {
    // mutex_ can be held across cache calls, so waiters check this copy and need only
    // schedule_mutex_.
    std::lock_guard<std::mutex> lock(schedule_mutex_);
    active_ = true;
    published_rao_ = rao_;
  }
  schedule_signal_.notify_all();
}

// Counts chunks, not bytes: with 8-byte chunks, lor_ 20 and rao_ 40 lie in chunks 2 and 5, so a
// window of 3 lets the chunk at rao_ through and a window of 2 does not.
bool RemoteDataSegment::InWindowLocked() const {
  const uint64_t chunk = cache_->ChunkSize();
  const uint64_t ahead = IndexOf(rao_) > IndexOf(lor_) ? IndexOf(rao_) - IndexOf(lor_) : 0;
  return chunk == 0 || ahead <= window_;
}

void RemoteDataSegment::Init() {
  LogPrintf(kLogDebug, "[%s | Tokens left: %llu] starting chunk offset: %llu", init_label_.c_str(),
            static_cast<unsigned long long>(tokens_), static_cast<unsigned long long>(start_));
  if (rao_ < end_ && tokens_ > 0) {
    uint64_t length = 0;
    // After a split rao_ can begin past start_; such a segment has no demand chunk and only
    // prefetches.
    bool first = rao_ == start_;
    while (true) {
      LogPrintf(kLogDebug,
                "[%s | Tokens left: %llu] calling cache_.Fill(offset: %llu, length: %llu)",
                init_label_.c_str(), static_cast<unsigned long long>(tokens_),
                static_cast<unsigned long long>(rao_), 0ull);
      // A nonzero r is the last offset scheduled: 99 moves rao_ to 100 and costs a token. With r
      // at 0, a nonzero length is a stretch passed over without paying.
      const uint64_t r = cache_->Fill(rao_, length, !first);
      first = false;
      if (r != 0) {
        --tokens_;
        rao_ = r + 1;
      } else if (length == 0) {
        rao_ = end_;  // past the object's end: nothing left to schedule
      } else {
        rao_ += length;
      }
      // Published after each fill, so that a waiter for an early chunk need not sit out the whole
      // loop.
      Publish();
      if (rao_ >= end_ || tokens_ == 0 || !InWindowLocked()) {
        break;
      }
    }
  }
  // Tokens left over mean the segment reached its end, unless the window stopped it.
  fully_scheduled_ = rao_ >= end_;
}

uint64_t RemoteDataSegment::ReadAhead() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (fully_scheduled_) {
    return 0;
  }
  // Spare tokens are drawn before the window is tested, so the segment may end up holding them
  // unspent.
  const uint64_t extra = pool_ != nullptr ? pool_->TakeSpare() : 0;
  if (extra != 0) {
    LogPrintf(kLogDebug, "[%s] Acquired %llu extra tokens", read_ahead_label_.c_str(),
              static_cast<unsigned long long>(extra));
    tokens_ += extra;
  }
  if (tokens_ == 0) {
    return 0;
  }
  uint64_t scheduled = 0;
  const uint64_t chunk_size = cache_->ChunkSize();
  while (tokens_ > 0 && !fully_scheduled_ && InWindowLocked()) {
    // The last request is cut at end_: with end_ 20, rao_ 16 and 8-byte chunks it asks for 4
    // bytes.
    uint64_t length = end_ < rao_ + chunk_size ? end_ - rao_ : chunk_size;
    LogPrintf(kLogDebug, "[%s | Tokens left: %llu] calling cache_.Fill(offset: %llu, length: %llu)",
              read_ahead_label_.c_str(), static_cast<unsigned long long>(tokens_),
              static_cast<unsigned long long>(rao_), static_cast<unsigned long long>(length));
    const uint64_t r = cache_->Fill(rao_, length, true);
    if (r != 0) {
      --tokens_;
      rao_ = r + 1;
      ++scheduled;
    } else if (length == 0) {
      rao_ = end_;
    } else {
      rao_ += length;
    }
    Publish();
    if (rao_ >= end_) {
      fully_scheduled_ = true;
    }
  }
  return scheduled;
}

int64_t RemoteDataSegment::Read(void* buffer, uint64_t offset, uint64_t length, bool& done) {
  // The read waits when its bytes have not arrived yet: the read-ahead did not reach far
  // enough for this stream.
  bool waits = false;
  // Has to be found out before ReadChunk, which blocks until the bytes are there. A chunk at 800
  // with 100 bytes buffered reaches 900, so a read of 100 bytes at 850 waits. An unbounded window
  // cannot widen, so the lookup is skipped for it.
  if (limits_.initial != ReadAheadWindow{}.initial) {
    const std::shared_ptr<TrackedChunk> entry = cache_->Entry(IndexOf(offset));
    waits = entry != nullptr && !entry->IsComplete() &&
            entry->GetOffset() + entry->GetBufferedBytes() < offset + length;
  }
  const int64_t n = cache_->ReadChunk(buffer, IndexOf(offset), offset, length);
  if (n > 0) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Several small reads in a row may wait on one chunk; widened_at_ makes them widen the window
    // once.
    if (waits && window_ < limits_.most && widened_at_ != IndexOf(offset)) {
      widened_at_ = IndexOf(offset);
      ++window_;
    }
    // Window, tokens and lor_ must all be up to date before ReadAhead below, which decides by
    // them.
    tokens_ += AfterDebtLocked(cache_->ReleaseChunk(IndexOf(offset)), offset);
    bytes_served_ += static_cast<uint64_t>(n);
    if (bytes_served_ >= end_ - start_) {
      done = true;
    }
    lor_ = std::max(lor_, offset + static_cast<uint64_t>(n));
    ReadAhead();
  }
  return n;
}

uint64_t RemoteDataSegment::AfterDebtLocked(uint64_t back, uint64_t offset) {
  if (back == 0 || pool_ == nullptr)
    return back;
  // With 8-byte chunks and offset 10 the next chunk ends at 24: at rao_ 20 the stream keeps all of
  // `back`, at 24 it pays debt first.
  const uint64_t next_chunk_end = (IndexOf(offset) + 2) * cache_->ChunkSize();
  if (rao_ < next_chunk_end && rao_ < end_)
    return back;
  return back - pool_->PayDebt(back);
}

void RemoteDataSegment::Skip(uint64_t offset, uint64_t length, bool& done) {
  cache_->MarkCovered(offset, length);
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (offset >= end_) {
    return;
  }
  // A skip of 30 bytes at 90 in a segment ending at 100 counts 10. The tokens regained stay held
  // until a later ReadAhead, since Skip schedules nothing itself.
  const uint64_t n = std::min(length, end_ - offset);
  tokens_ += cache_->ReleaseChunk(IndexOf(offset));
  bytes_served_ += n;
  if (bytes_served_ >= end_ - start_) {
    done = true;
  }
  lor_ = std::max(lor_, offset + n);
}

void RemoteDataSegment::UpdateLargestOffsetRead(uint64_t offset, uint64_t length) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  lor_ = std::max(lor_, offset + length);
  if (limits_.initial != ReadAheadWindow{}.initial)
    ReadAhead();
}

void RemoteDataSegment::ReleaseTokens() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (!fully_scheduled_ || tokens_ == 0) {
    return;
  }
  const uint64_t count = tokens_;
  tokens_ = 0;
  if (RemoteDataSegment* next = Next()) {
    next->AddTokens(count);
  } else if (pool_ != nullptr) {
    pool_->GiveSpare(count);
  }
}

uint64_t RemoteDataSegment::AddTokens(uint64_t count) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  tokens_ += count;
  if (!fully_scheduled_) {
    ReadAhead();
  }
  // What is left moves on whether the end or the window stopped the read-ahead; the last segment
  // of the chain keeps it.
  RemoteDataSegment* next = tokens_ > 0 ? Next() : nullptr;
  if (next != nullptr) {
    const uint64_t pass = tokens_;
    tokens_ = 0;
    next->AddTokens(pass);
  }
  return count;
}

std::shared_ptr<RemoteDataSegment> RemoteDataSegment::Split(uint64_t a) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (a <= start_ || a >= end_) {
    return nullptr;
  }
  const uint64_t old_end = end_;
  end_ = a;
  uint64_t upper_tokens = 0;
  if (fully_scheduled_ || a <= rao_) {
    fully_scheduled_ = true;
    upper_tokens = tokens_;
    tokens_ = 0;
  } else {
    // Rounded up, as a partial chunk costs a full token: 30 bytes in 8-byte chunks need 4, so of 6
    // tokens 2 go to the upper segment.
    const uint64_t need = static_cast<uint64_t>(
        std::ceil(static_cast<double>(a - rao_) / static_cast<double>(cache_->ChunkSize())));
    if (tokens_ > need) {
      upper_tokens = tokens_ - need;
      tokens_ = need;
    }
  }
  // The constructor schedules at once, so the tokens must be divided before this. Bytes between a
  // and rao_ are scheduled already, hence the larger of the two as its start.
  auto upper = std::shared_ptr<RemoteDataSegment>(new RemoteDataSegment(
      cache_, pool_, a, old_end, upper_tokens, std::max(a, rao_), limits_, SplitState{}));
  {
    std::lock_guard<std::mutex> links(LinkMutex());
    upper->next_ = next_;
    upper->previous_ = this;
    if (next_ != nullptr) {
      next_->previous_ = upper.get();
    }
    next_ = upper.get();
  }
  // Init publishes only after a fill. An upper segment without tokens would stay inactive although
  // [a, rao_) is scheduled, and its waiters would time out.
  if (a < rao_) {
    std::lock_guard<std::recursive_mutex> upper_lock(upper->mutex_);
    upper->Publish();
  }
  return upper;
}

RemoteDataSegment* RemoteDataSegment::Detach() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (tokens_ > 0 && pool_ != nullptr) {
    pool_->GiveSpare(tokens_);
  }
  tokens_ = 0;
  std::lock_guard<std::mutex> links(LinkMutex());
  RemoteDataSegment* former_next = next_;
  if (previous_ != nullptr) {
    previous_->next_ = next_;
  }
  if (next_ != nullptr) {
    next_->previous_ = previous_;
  }
  next_ = nullptr;
  previous_ = nullptr;
  return former_next;
}

// The published offset is exclusive: at 100, offset 99 is met and offset 100 still waits.
bool RemoteDataSegment::WaitForOffset(int64_t limit_ms, uint64_t offset) {
  std::unique_lock<std::mutex> lock(schedule_mutex_);
  return schedule_signal_.wait_for(lock, std::chrono::milliseconds(limit_ms),
                                   [&] { return active_ && offset < published_rao_; });
}

uint64_t RemoteDataSegment::Start() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return start_;
}
// Split can lower end_, so the value is only a snapshot.
uint64_t RemoteDataSegment::End() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return end_;
}
uint64_t RemoteDataSegment::TokenCount() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return tokens_;
}
uint64_t RemoteDataSegment::RAO() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return rao_;
}
uint64_t RemoteDataSegment::LOR() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return lor_;
}
uint64_t RemoteDataSegment::WindowChunks() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return window_;
}
bool RemoteDataSegment::FullyScheduled() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return fully_scheduled_;
}
bool RemoteDataSegment::Active() {
  std::lock_guard<std::mutex> lock(schedule_mutex_);
  return active_;
}
uint64_t RemoteDataSegment::BytesServed() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return bytes_served_;
}
std::mutex& RemoteDataSegment::LinkMutex() {
  static std::mutex links;
  return links;
}
RemoteDataSegment* RemoteDataSegment::Next() {
  std::lock_guard<std::mutex> links(LinkMutex());
  return next_;
}
RemoteDataSegment* RemoteDataSegment::Previous() {
  std::lock_guard<std::mutex> links(LinkMutex());
  return previous_;
}
// Sets one side of the link; the caller must set the neighbour's previous_ to match.
void RemoteDataSegment::SetNext(RemoteDataSegment* next) {
  std::lock_guard<std::mutex> links(LinkMutex());
  next_ = next;
}
void RemoteDataSegment::SetPrevious(RemoteDataSegment* previous) {
  std::lock_guard<std::mutex> links(LinkMutex());
  previous_ = previous;
}

}  // namespace tovi
