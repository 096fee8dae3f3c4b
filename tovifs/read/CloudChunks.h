// The chunks a download fills: S3Chunk, GSChunk and AZChunk keep their range's bytes in a
// chunk buffer and wake every blocked reader when they are cancelled or aborted. Also the
// cancellation tokens that stop Azure transfers together, and the Azure stop flag that owns
// them.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tovifs/read/Chunk.h"
#include "tovifs/read/ChunkBuffer.h"
#include "tovifs/read/ChunkBufferPool.h"

namespace tovi {

// A cancellation flag that may be linked below another: cancelling a source cancels every
// source linked to it (transitively), never the other way. Thread-safe.
class CancellationToken {
 public:
  CancellationToken() = default;
  bool IsCancelled() const { return state_ != nullptr && state_->cancelled.load(); }
  bool Empty() const { return state_ == nullptr; }

 private:
  friend class CancellationSource;
  struct State {
    std::atomic<bool> cancelled{false};
    std::mutex mutex;  // guards children
    std::vector<std::weak_ptr<State>> children;
  };
  explicit CancellationToken(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

class CancellationSource {
 public:
  CancellationSource();
  // A source that is cancelled when `parent` is (at once when it already is).
  static CancellationSource LinkedTo(const CancellationToken& parent);

  void Cancel();
  bool IsCancelled() const { return state_->cancelled.load(); }
  CancellationToken Token() const { return CancellationToken(state_); }

 private:
  static void CancelState(const std::shared_ptr<CancellationToken::State>& state);
  std::shared_ptr<CancellationToken::State> state_;
};

// The stop flag of an Azure reader or cache: setting it also cancels the token every AZChunk of
// that owner is linked to, so all their transfers stop together. Thread-safe.
class AZErrorHandler : public LXStreamErrorHandler {
 public:
  void SetError() override;
  CancellationToken GetCancellationToken() const { return source_.Token(); }

 private:
  CancellationSource source_;
};

// A chunk that owns its buffer from construction: writes append to it, reads copy from it, and
// cancelling or aborting closes it, which wakes every blocked reader. Writes past the chunk's
// length are refused. Thread-safe as Chunk.
template <class Buffer>
class BufferedChunk : public Chunk {
 public:
  bool Cancel() override {
    SetCancelledFlag(true);
    buffer_.Close();
    return true;
  }
  void Abort() override {
    MarkFailed();
    Cancel();
  }
  bool Write(const void* data, uint64_t length) override { return buffer_.Write(data, length); }
  bool WriteFrom(uint64_t length, const FillFunction& fill) override {
    return buffer_.WriteFrom(length, fill);
  }
  // The memory the chunk's buffer holds (for tests and diagnostics).
  uint64_t BufferCapacity() const { return buffer_.Capacity(); }

 protected:
  BufferedChunk(uint64_t id, uint64_t offset, uint64_t length,
                std::shared_ptr<LXStreamErrorHandler> handler, int32_t kind, uint32_t block_size,
                std::shared_ptr<ChunkBufferPool> pool = nullptr)
      : Chunk(id, offset, length, std::move(handler), std::string(), kind),
        buffer_(block_size, length, std::move(pool)) {}

  int64_t pread(void* buffer, uint64_t offset, uint64_t length) override {
    return buffer_.pread(buffer, offset, length);
  }
  // Never waits for bytes beyond the chunk's end: they will not come.
  int64_t blk_pread(void* buffer, uint64_t offset, uint64_t length) override {
    if (offset > GetLength()) {
      return 0;
    }
    return buffer_.blk_pread(buffer, offset, std::min(length, GetLength() - offset));
  }
  bool HoldsAllBytes() const override { return buffer_.BytesWritten() == GetLength(); }

  Buffer buffer_;
};

// Block size 1 MiB; the blocks come from `pool` (by default the process's shared pool).
class S3Chunk : public BufferedChunk<DynamicStreambuf> {
 public:
  static constexpr uint32_t kBlockSize = ChunkBufferPool::kDefaultBlockSize;

  S3Chunk(uint64_t id, uint64_t offset, uint64_t length,
          std::shared_ptr<LXStreamErrorHandler> handler,
          std::shared_ptr<ChunkBufferPool> pool = ChunkBufferPool::Shared());

  // Rewinds the buffer (a new attempt of the request writes the body again from offset 0) and
  // returns a new stream over it, owned by the caller.
  std::unique_ptr<LXStream> CreateStream();
  // When `body` no longer writes into this chunk's buffer (the client replaced its stream
  // buffer), first copies up to `transferred` bytes from it into the chunk; then records
  // completion as Chunk::MarkComplete does.
  bool MarkComplete(uint64_t transferred, LXStream* body);
  bool MarkComplete(uint64_t transferred) override { return MarkComplete(transferred, nullptr); }
  uint64_t GetBufferedBytes() const override { return buffer_.BytesWritten(); }

 protected:
  int64_t blk_pread(void* buffer, uint64_t offset, uint64_t length) override;
};

// One block of the chunk's length.
class GSChunk : public BufferedChunk<DynamicCircularBufferSWMR> {
 public:
  GSChunk(uint64_t id, uint64_t offset, uint64_t length,
          std::shared_ptr<LXStreamErrorHandler> handler);
};

// Thread-safe as Chunk. Has no buffer until the download calls CreateStream: until then writes
// are refused and reads return 0 at once. Its cancellation source is linked to the token of its
// handler when that is an AZErrorHandler.
class AZChunk : public Chunk {
 public:
  using CompletionCallback = std::function<void(uint64_t)>;

  AZChunk(uint64_t id, uint64_t offset, uint64_t length,
          std::shared_ptr<LXStreamErrorHandler> handler, CompletionCallback on_completion);
  ~AZChunk() override;

  // Makes the buffer (one block of the chunk's length) and a stream over it, kept by the chunk;
  // returns the stream. A second call returns the same stream.
  LXStream* CreateStream();
  // The token the range download carries; cancelled with this chunk or with its handler.
  CancellationToken GetCancellationToken() const { return source_.Token(); }
  // Called by the download once it has ended, whatever the outcome.
  void NotifyCompletion();

  // Commits what the stream holds, then records completion as Chunk::MarkComplete does.
  bool MarkComplete(uint64_t transferred) override;
  bool Cancel() override;
  void Abort() override;
  bool Write(const void* data, uint64_t length) override;

 protected:
  int64_t pread(void* buffer, uint64_t offset, uint64_t length) override;
  int64_t blk_pread(void* buffer, uint64_t offset, uint64_t length) override;
  bool HoldsAllBytes() const override;

 private:
  std::mutex create_mutex_;  // serialises CreateStream; with created_ the wait for the buffer
  std::condition_variable created_;  // signalled when the buffer is published or the chunk stops
  std::unique_ptr<DynamicStreambuf> owned_buffer_;
  std::unique_ptr<LXStream> stream_;
  std::atomic<DynamicStreambuf*> buffer_{nullptr};  // published once the buffer is complete
  CompletionCallback on_completion_;
  CancellationSource source_;
};

}  // namespace tovi
