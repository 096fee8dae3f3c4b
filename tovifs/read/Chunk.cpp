// The chunk base class, the shared stop flag and the discarding log stream.
#include "tovifs/read/Chunk.h"

#include <cerrno>
#include <vector>

#include "tovifs/foundation/ProcessLogger.h"
#include "tovifs/read/ReadClock.h"

namespace tovi {

// Implements what chunks share whatever holds their bytes: stopping, completion and the record of
// what was read. A read first passes the stop test, which looks at the shared handler and the
// chunk's own cancel flag, then goes to the virtual pread or blk_pread with a chunk-relative
// offset, and the bytes returned are recorded as an object range. Failure sets a flag that blocks
// MarkComplete from then on, while a cancel can be undone. Recorded ranges are merged lazily, when
// a total or a description is asked for.
void LXStreamErrorHandler::SetError() {
  LoggerProxy(1) << "Someone set the error. " << std::endl;
  error_.store(true);
}

// The base gets a null buffer because buffer_ is not constructed yet at that point. Attaching it
// in the body also clears the bad state that a null buffer leaves on the stream.
LoggerProxy::LoggerProxy(unsigned char level) : std::ostream(nullptr), level_(level) {
  rdbuf(&buffer_);
}

LoggerProxy::~LoggerProxy() = default;

Chunk::Chunk(uint64_t id, uint64_t offset, uint64_t length,
             std::shared_ptr<LXStreamErrorHandler> handler, std::string name, int32_t kind)
    : name_(std::move(name)),
      id_(id),
      length_(length),
      offset_(offset),
      creation_time_(ReadClockNanos()),
      completion_time_(creation_time_.load()),
      handler_(std::move(handler)),
      kind_(kind) {}

Chunk::~Chunk() {
  // completion_time_ starts out equal to the creation time, so for a chunk that MarkComplete never
  // stamped this is the time since construction.
  const long long elapsed = static_cast<long long>(ReadClockNanos() - completion_time_.load());
  if (complete_.load()) {
    LogPrintf(kLogTrace, "Chunk %llu completed after %lld ns", static_cast<unsigned long long>(id_),
              elapsed);
  } else {
    LogPrintf(kLogTrace, "Chunk %llu cancelled after %lld ns", static_cast<unsigned long long>(id_),
              elapsed);
  }
}

// A missing handler counts as no error. The shared lock keeps SetErrorHandler from swapping the
// reference during the test.
bool Chunk::PassesStopTest() const {
  std::shared_lock<std::shared_mutex> lock(handler_lock_);
  return !(handler_ != nullptr && handler_->HasError()) && !cancelled_.load();
}

bool Chunk::ShouldContinue() const {
  return PassesStopTest();
}

int64_t Chunk::ReadAndRecord(void* buffer, uint64_t offset, uint64_t length, bool blocking) {
  if (!PassesStopTest()) {
    LogPrintf(kLogWarning, "Chunk::read returning error due to ShouldContinue==false, errno=%d",
              errno);
    return -1;
  }
  // Must come before the subtraction below, which is unsigned: offset 90 in a chunk at 100 would
  // wrap to a huge relative offset.
  if (offset < offset_) {
    return 0;
  }
  const int64_t n = blocking ? blk_pread(buffer, offset - offset_, length)
                             : pread(buffer, offset - offset_, length);
  // Coverage is kept in object offsets. In a chunk at 1000, a read at 1200 that returns 50 bytes
  // asks pread for offset 200 and records [1200, 1250].
  if (n > 0) {
    AddCoveredRange(offset, static_cast<uint64_t>(n));
  }
  return n;
}

int64_t Chunk::read(void* buffer, uint64_t offset, uint64_t length) {
  return ReadAndRecord(buffer, offset, length, false);
}

int64_t Chunk::blk_read(void* buffer, uint64_t offset, uint64_t length) {
  return ReadAndRecord(buffer, offset, length, true);
}

double Chunk::GetCoverage() {
  const uint64_t length = GetLength();
  if (length == 0) {
    return 0.0;
  }
  return static_cast<double>(GetCoveredBytes()) / static_cast<double>(length);
}

bool Chunk::Cancel() {
  cancelled_.store(true);
  return true;
}

void Chunk::Uncancel() {
  cancelled_.store(false);
}

void Chunk::MarkFailed() {
  failed_.store(true);
  std::shared_lock<std::shared_mutex> lock(handler_lock_);
  if (handler_ != nullptr) {
    handler_->SetError();
  }
}

// The failure is stored before the cancel, so a thread that sees the cancel also finds HasFailed
// true. Uncancel lifts only the second.
void Chunk::Abort() {
  MarkFailed();
  Cancel();
}

bool Chunk::MarkComplete(uint64_t) {
  if (failed_.load() || !HoldsAllBytes()) {
    return false;
  }
  // The time is stored before the flag, so whoever sees the chunk complete also reads its
  // completion time.
  completion_time_.store(ReadClockNanos());
  complete_.store(true);
  return true;
}

void Chunk::ClearCoveredRanges() {
  std::lock_guard<std::recursive_mutex> lock(coverage_lock_);
  coverage_.Clear();
  dirty_ = true;
}

bool Chunk::Contains(uint64_t x) const {
  // Subtracting avoids the overflow that offset_ + length_ could have near the top of the range.
  return offset_ <= x && x - offset_ < length_;
}

bool Chunk::Write(const void*, uint64_t) {
  return false;
}

bool Chunk::WriteFrom(uint64_t length, const FillFunction& fill) {
  constexpr uint64_t kPiece = 256 * 1024;
  std::vector<char> scratch(std::min(length, kPiece));
  // 600 KiB goes through as pieces of 256, 256 and 88 KiB. A failure midway leaves the earlier
  // pieces written; a zero length succeeds without calling fill.
  for (uint64_t at = 0; at < length;) {
    const uint64_t n = std::min(length - at, kPiece);
    if (!fill(scratch.data(), at, n) || !Write(scratch.data(), n)) {
      return false;
    }
    at += n;
  }
  return true;
}

int64_t Chunk::pread(void*, uint64_t, uint64_t) {
  return 0;
}

int64_t Chunk::blk_pread(void*, uint64_t, uint64_t) {
  return 0;
}

void Chunk::SetErrorHandler(std::shared_ptr<LXStreamErrorHandler> handler) {
  std::unique_lock<std::shared_mutex> lock(handler_lock_);
  handler_ = std::move(handler);
}

void Chunk::ResetErrorHandler() {
  SetErrorHandler(std::make_shared<LXStreamErrorHandler>());
}

std::shared_ptr<LXStreamErrorHandler> Chunk::ErrorHandler() const {
  std::shared_lock<std::shared_mutex> lock(handler_lock_);
  return handler_;
}

void Chunk::ResetCreationTime() {
  creation_time_.store(ReadClockNanos());
}

void Chunk::AddCoveredRange(uint64_t offset, uint64_t length) {
  std::lock_guard<std::recursive_mutex> lock(coverage_lock_);
  Intervals::Interval<uint64_t, uint64_t> range(offset, offset + length, 0);
  if (coverage_.HasContaining(range.start, range.end)) {
    return;  // already recorded; the cached total stays valid
  }
  coverage_.Insert(range);
  dirty_ = true;
}

uint64_t Chunk::GetCoveredBytes() {
  std::lock_guard<std::recursive_mutex> lock(coverage_lock_);
  if (!dirty_) {
    return covered_bytes_;
  }
  // One ordered pass merges every run of overlapping or touching ranges (closed ends, so
  // [0, 10] and [10, 20] become [0, 20]); the tree is rebuilt only when something merged.
  std::vector<Intervals::Interval<uint64_t, uint64_t>> ranges;
  coverage_.CollectIntervals(ranges);
  std::vector<Intervals::Interval<uint64_t, uint64_t>> merged;
  for (const auto& r : ranges) {
    // Relies on the ranges arriving ordered by start: [0, 10], [5, 20], [30, 40] become [0, 20],
    // [30, 40], a total of 30 bytes.
    if (!merged.empty() && r.start <= merged.back().end) {
      merged.back().end = std::max(merged.back().end, r.end);
    } else {
      merged.push_back(r);
    }
  }
  if (merged.size() != ranges.size()) {
    coverage_.Clear();
    for (const auto& r : merged) {
      coverage_.Insert(r);
    }
  }
  uint64_t total = 0;
  for (const auto& r : merged) {
    total += r.end - r.start;
  }
  covered_bytes_ = total;
  dirty_ = false;
  return total;
}

void Chunk::MergeCoveredRanges(const CoverageTree& other) {
  std::lock_guard<std::recursive_mutex> lock(coverage_lock_);
  std::vector<Intervals::Interval<uint64_t, uint64_t>> ranges;
  other.CollectIntervals(ranges);
  for (const auto& r : ranges) {
    // Takes coverage_lock_ a second time, which works only because the mutex is recursive.
    AddCoveredRange(r.start, r.end - r.start);
  }
}

std::string Chunk::DescribeCoveredRanges() {
  std::lock_guard<std::recursive_mutex> lock(coverage_lock_);
  // Called for its side effect: it merges the tree, so the text shows no overlapping ranges.
  GetCoveredBytes();
  std::vector<Intervals::Interval<uint64_t, uint64_t>> ranges;
  coverage_.CollectIntervals(ranges);
  std::string text = "{";
  for (const auto& r : ranges) {
    text.append("[").append(std::to_string(r.start)).append(",");
    text.append(std::to_string(r.end)).append("] , ");
  }
  text += "}";
  return text;
}

}  // namespace tovi
