// Combined and tracked chunks.
#include "tovifs/read/CompositeChunks.h"

#include <algorithm>

#include "tovifs/foundation/ProcessLogger.h"
#include "tovifs/read/ReadClock.h"

namespace tovi {

// Presents several chunks, or one chunk plus an access time, through the Chunk interface while the
// bytes stay in the inner chunks. ComboChunk keeps its inner chunks in a map ordered by offset:
// reads walk it piece by piece through FindChunkAt, and cancel, abort and handler changes apply to
// the combo first and then fan out. The map's lock is not recursive, so a method holding it must
// not call another that takes it. TrackedChunk stamps the time on a read and forwards to the
// wrapped chunk.
ComboChunk::ComboChunk(uint64_t id) : Chunk(id, 0, 0, nullptr, std::string(), kComboChunkKind) {}

ComboChunk::ComboChunk(uint64_t id, std::shared_ptr<Chunk> left, std::shared_ptr<Chunk> main)
    : Chunk(id, 0, 0, main != nullptr ? main->ErrorHandler() : nullptr, std::string(),
            kComboChunkKind) {
  bool from_cold = false;
  if (left != nullptr) {
    // The tier is read before AddChunk, because the move leaves the pointer null.
    from_cold = from_cold || left->GetServedTier() == kTierColdCache;
    AddChunk(std::move(left));
  }
  if (main != nullptr) {
    from_cold = from_cold || main->GetServedTier() == kTierColdCache;
    AddChunk(std::move(main));
  }
  if (from_cold) {
    SetServedTier(kTierColdCache);
  }
}

bool ComboChunk::AddChunk(std::shared_ptr<Chunk> chunk) {
  if (chunk == nullptr) {
    return false;
  }
  std::lock_guard<std::mutex> lock(inner_lock_);
  // Offset and end are taken first, since emplace moves the chunk away.
  const uint64_t o = chunk->GetOffset();
  const uint64_t e = o + chunk->GetLength();
  if (!inner_.emplace(o, std::move(chunk)).second) {
    return false;
  }
  if (inner_.size() == 1) {
    offset_.store(o);
    length_.store(e - o);
  } else {
    // The range becomes the smallest span over all chunks, gaps included: [0, 100) plus [150, 200)
    // gives offset 0 and length 200.
    const uint64_t start = std::min(offset_.load(), o);
    const uint64_t end = std::max(offset_.load() + length_.load(), e);
    offset_.store(start);
    length_.store(end - start);
  }
  return true;
}

std::shared_ptr<Chunk> ComboChunk::FindChunkAt(uint64_t offset) {
  std::lock_guard<std::mutex> lock(inner_lock_);
  // upper_bound finds the first chunk starting after the offset, so the candidate is the one
  // before it. With chunks at 0 and 100, offset 100 gives the map's end and steps back to the
  // chunk at 100.
  auto it = inner_.upper_bound(offset);
  if (it == inner_.begin()) {
    return nullptr;
  }
  --it;
  return it->second->Contains(offset) ? it->second : nullptr;
}

// Serves the range from one inner chunk after another. A gap, or a result of zero or less, ends
// the loop and the bytes copied so far are returned, so a failure on the first piece shows as 0.
int64_t ComboChunk::ReadPieces(void* buffer, uint64_t offset, uint64_t length, bool blocking) {
  uint64_t total = 0;
  while (length > 0) {
    std::shared_ptr<Chunk> c = FindChunkAt(offset);
    if (c == nullptr) {
      break;
    }
    uint64_t want = length;
    const uint64_t end = c->GetOffset() + c->GetLength();
    // The request is cut at the chunk's end: with chunks [0, 100) and [100, 200), 50 bytes from
    // offset 80 become 20 from the first and 30 from the second.
    if (end < offset + length) {
      want = end - offset;
      LogPrintf(kLogAccess, "Chunk %llu: Normalizing length to %llu - chunk offset:%llu",
                static_cast<unsigned long long>(c->id()), static_cast<unsigned long long>(want),
                static_cast<unsigned long long>(c->GetOffset()));
    }
    char* to = static_cast<char*>(buffer) + total;
    const int64_t got = blocking ? c->blk_read(to, offset, want) : c->read(to, offset, want);
    if (got <= 0) {
      break;
    }
    total += static_cast<uint64_t>(got);
    offset += static_cast<uint64_t>(got);
    length -= static_cast<uint64_t>(got);
  }
  if (total > 0) {
    read_.store(true);
  }
  return static_cast<int64_t>(total);
}

int64_t ComboChunk::read(void* buffer, uint64_t offset, uint64_t length) {
  return ReadPieces(buffer, offset, length, false);
}

int64_t ComboChunk::blk_read(void* buffer, uint64_t offset, uint64_t length) {
  return ReadPieces(buffer, offset, length, true);
}

double ComboChunk::GetCoverage() {
  const uint64_t length = GetLength();
  if (length == 0) {
    return 0.0;
  }
  // Gaps count as uncovered: two fully covered 100-byte chunks with a 50-byte gap give 200 / 250 =
  // 0.8.
  return static_cast<double>(GetNestedCoveredBytes()) / static_cast<double>(length);
}

bool ComboChunk::Cancel() {
  LogPrintf(kLogTrace, "[0x%016llx] chunk being marked as cancelled",
            static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(this)));
  SetCancelledFlag(true);
  std::lock_guard<std::mutex> lock(inner_lock_);
  for (auto& [offset, chunk] : inner_) {
    chunk->Cancel();
  }
  return read_.load();
}

void ComboChunk::Uncancel() {
  SetCancelledFlag(false);
  std::lock_guard<std::mutex> lock(inner_lock_);
  for (auto& [offset, chunk] : inner_) {
    chunk->Uncancel();
  }
}

void ComboChunk::Abort() {
  MarkFailed();
  // Cancel takes and releases the inner lock itself, so it must run before the lock below is
  // taken, or this thread would deadlock.
  Cancel();
  std::lock_guard<std::mutex> lock(inner_lock_);
  for (auto& [offset, chunk] : inner_) {
    chunk->Abort();
  }
}

bool ComboChunk::IsCancelled() const {
  if (Chunk::IsCancelled()) {
    return true;
  }
  std::lock_guard<std::mutex> lock(inner_lock_);
  return std::any_of(inner_.begin(), inner_.end(),
                     [](const auto& entry) { return entry.second->IsCancelled(); });
}

bool ComboChunk::IsComplete() const {
  std::lock_guard<std::mutex> lock(inner_lock_);
  // all_of is true for an empty map, so a combo without chunks counts as complete.
  return std::all_of(inner_.begin(), inner_.end(),
                     [](const auto& entry) { return entry.second->IsComplete(); });
}

bool ComboChunk::HasFailed() const {
  if (Chunk::HasFailed()) {
    return true;
  }
  std::lock_guard<std::mutex> lock(inner_lock_);
  return std::any_of(inner_.begin(), inner_.end(),
                     [](const auto& entry) { return entry.second->HasFailed(); });
}

void ComboChunk::ClearCoveredRanges() {
  Chunk::ClearCoveredRanges();
  std::lock_guard<std::mutex> lock(inner_lock_);
  for (auto& [offset, chunk] : inner_) {
    chunk->ClearCoveredRanges();
  }
}

// Asks the inner chunk instead of the combo's span, so an offset in a gap is not contained.
bool ComboChunk::Contains(uint64_t x) const {
  std::lock_guard<std::mutex> lock(inner_lock_);
  auto it = inner_.upper_bound(x);
  if (it == inner_.begin()) {
    return false;
  }
  --it;
  return it->second->Contains(x);
}

uint64_t ComboChunk::GetNestedCoveredBytes() {
  std::lock_guard<std::mutex> lock(inner_lock_);
  uint64_t total = 0;
  for (auto& [offset, chunk] : inner_) {
    total += chunk->GetCoveredBytes();
  }
  return total;
}

void ComboChunk::SetErrorHandler(std::shared_ptr<LXStreamErrorHandler> handler) {
  Chunk::SetErrorHandler(handler);
  std::lock_guard<std::mutex> lock(inner_lock_);
  for (auto& [offset, chunk] : inner_) {
    chunk->SetErrorHandler(handler);
  }
}

void ComboChunk::ResetErrorHandler() {
  // Going through SetErrorHandler gives the combo and its inner chunks one shared new handler.
  SetErrorHandler(std::make_shared<LXStreamErrorHandler>());
}

// The wrapped chunk must not be null. The base class is initialised before wrapped_, so its
// arguments read the pointer before it is moved from.
TrackedChunk::TrackedChunk(std::shared_ptr<Chunk> wrapped, uint64_t caller_value)
    : Chunk(wrapped->id(), wrapped->GetOffset(), wrapped->GetLength(), wrapped->ErrorHandler(),
            std::string(), kTrackedChunkKind),
      wrapped_(std::move(wrapped)),
      last_access_(ReadClockNanos()),
      caller_value_(caller_value) {}

TrackedChunk::~TrackedChunk() {
  // Runs even when others still hold the wrapped chunk, which is then cancelled for them too.
  wrapped_->Cancel();
}

void TrackedChunk::Touch(uint64_t caller_value) {
  std::lock_guard<std::mutex> lock(access_lock_);
  last_access_.store(ReadClockNanos());
  caller_value_.store(caller_value);
}

int64_t TrackedChunk::read(void* buffer, uint64_t offset, uint64_t length) {
  {
    std::lock_guard<std::mutex> lock(access_lock_);
    last_access_.store(ReadClockNanos());
  }
  return wrapped_->read(buffer, offset, length);
}

int64_t TrackedChunk::blk_read(void* buffer, uint64_t offset, uint64_t length) {
  {
    // The lock is released before the read starts, so a blocking read does not hold up Touch.
    std::lock_guard<std::mutex> lock(access_lock_);
    last_access_.store(ReadClockNanos());
  }
  return wrapped_->blk_read(buffer, offset, length);
}

bool TrackedChunk::Cancel() {
  SetCancelledFlag(true);
  return wrapped_->Cancel();
}

void TrackedChunk::Uncancel() {
  SetCancelledFlag(false);
  wrapped_->Uncancel();
}

void TrackedChunk::Abort() {
  MarkFailed();
  SetCancelledFlag(true);
  wrapped_->Abort();
}

bool TrackedChunk::IsCancelled() const {
  // Also true when the wrapped chunk was cancelled directly, without this wrapper's flag.
  return Chunk::IsCancelled() || wrapped_->IsCancelled();
}

void TrackedChunk::ClearCoveredRanges() {
  Chunk::ClearCoveredRanges();
  wrapped_->ClearCoveredRanges();
}

void TrackedChunk::SetErrorHandler(std::shared_ptr<LXStreamErrorHandler> handler) {
  Chunk::SetErrorHandler(handler);
  wrapped_->SetErrorHandler(std::move(handler));
}

void TrackedChunk::ResetErrorHandler() {
  SetErrorHandler(std::make_shared<LXStreamErrorHandler>());
}

}  // namespace tovi
