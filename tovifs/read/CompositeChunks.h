// Chunks that hold no bytes of their own: ComboChunk joins several chunks of one object into
// one; TrackedChunk wraps one chunk and adds a last-access time for the interval cache.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "tovifs/read/Chunk.h"

namespace tovi {

// Thread-safe. The inner lock guards the map; fan-out operations hold it while they call the
// inner chunks (whose own locks are taken inside it); reads hold it only to find the next inner
// chunk, so a blocking inner read never stalls the combo. The combo's own handler and coverage
// locks are released before the inner lock is taken.
class ComboChunk : public Chunk {
 public:
  // An empty combo without an error handler.
  explicit ComboChunk(uint64_t id);
  // The handler is the main chunk's (none without one); adds left then main (either may be
  // empty); served from the cold cache when any inner chunk was.
  ComboChunk(uint64_t id, std::shared_ptr<Chunk> left, std::shared_ptr<Chunk> main);

  // False (nothing changes) when a chunk with the same offset is there already.
  bool AddChunk(std::shared_ptr<Chunk> chunk);
  // The inner chunk with the greatest offset not above `offset`, when it contains it.
  std::shared_ptr<Chunk> FindChunkAt(uint64_t offset);

  int64_t read(void* buffer, uint64_t offset, uint64_t length) override;
  int64_t blk_read(void* buffer, uint64_t offset, uint64_t length) override;
  uint64_t GetLength() const override { return length_.load(); }
  uint64_t GetOffset() const override { return offset_.load(); }
  double GetCoverage() override;
  // Returns whether a read through the combo ever returned bytes.
  bool Cancel() override;
  void Uncancel() override;
  void Abort() override;
  bool IsCancelled() const override;
  bool IsComplete() const override;
  bool HasFailed() const override;
  void ClearCoveredRanges() override;
  bool Contains(uint64_t x) const override;
  uint64_t GetNestedCoveredBytes() override;
  void SetErrorHandler(std::shared_ptr<LXStreamErrorHandler> handler) override;
  void ResetErrorHandler() override;

 private:
  int64_t ReadPieces(void* buffer, uint64_t offset, uint64_t length, bool blocking);

  std::atomic<uint64_t> offset_{0};
  std::atomic<uint64_t> length_{0};
  std::atomic<bool> read_{false};
  mutable std::mutex inner_lock_;  // guards inner_ and the range
  std::map<uint64_t, std::shared_ptr<Chunk>> inner_;
};

// Thread-safe. Forwards nearly everything to the wrapped chunk, where reads are recorded. When
// the last reference goes, the wrapped chunk is cancelled.
class TrackedChunk : public Chunk {
 public:
  TrackedChunk(std::shared_ptr<Chunk> wrapped, uint64_t caller_value);
  ~TrackedChunk() override;

  const std::shared_ptr<Chunk>& Wrapped() const { return wrapped_; }
  int64_t LastAccess() const { return last_access_.load(); }
  // Refreshes the last-access time and sets the caller value (a cache reusing the entry).
  void Touch(uint64_t caller_value);
  uint64_t CallerValue() const { return caller_value_.load(); }

  int64_t read(void* buffer, uint64_t offset, uint64_t length) override;
  int64_t blk_read(void* buffer, uint64_t offset, uint64_t length) override;
  uint64_t GetLength() const override { return wrapped_->GetLength(); }
  uint64_t GetOffset() const override { return wrapped_->GetOffset(); }
  double GetCoverage() override { return wrapped_->GetCoverage(); }
  bool Cancel() override;
  void Uncancel() override;
  void Abort() override;
  bool IsCancelled() const override;
  bool IsComplete() const override { return wrapped_->IsComplete(); }
  bool HasFailed() const override { return Chunk::HasFailed() || wrapped_->HasFailed(); }
  void ClearCoveredRanges() override;
  uint64_t GetBufferedBytes() const override { return wrapped_->GetBufferedBytes(); }
  bool Contains(uint64_t x) const override { return wrapped_->Contains(x); }
  int32_t GetServedTier() const override { return wrapped_->GetServedTier(); }
  void SetServedTier(int32_t tier) override { wrapped_->SetServedTier(tier); }
  int32_t GetOriginTier() const override { return wrapped_->GetOriginTier(); }
  void SetOriginTier(int32_t tier) override { wrapped_->SetOriginTier(tier); }
  bool IsPrefetched() const override { return wrapped_->IsPrefetched(); }
  void SetPrefetched(bool value) override { wrapped_->SetPrefetched(value); }
  bool IsTransferCounted() const override { return wrapped_->IsTransferCounted(); }
  void SetTransferCounted(bool value) override { wrapped_->SetTransferCounted(value); }
  void SetErrorHandler(std::shared_ptr<LXStreamErrorHandler> handler) override;
  void ResetErrorHandler() override;
  const Chunk* Underlying() const override { return wrapped_->Underlying(); }

 private:
  const std::shared_ptr<Chunk> wrapped_;
  std::mutex access_lock_;  // guards writes of last_access_
  std::atomic<int64_t> last_access_;
  std::atomic<uint64_t> caller_value_;
};

}  // namespace tovi
