// The cloud chunk kinds and the cancellation tokens of the Azure transfers.
#include "tovifs/read/CloudChunks.h"

#include <algorithm>
#include <chrono>

#include "tovifs/foundation/ProcessLogger.h"

namespace tovi {

// Fills chunks from a cloud response and carries cancellation down to the transfers. A transfer
// writes through a stream laid over the chunk's own buffer or through Write; MarkComplete commits
// what still sits in the put area, then the base class decides on completion. An AZChunk has no
// buffer until CreateStream publishes one, so its other methods load the pointer atomically and
// handle null. Cancellation states form a tree with weak links to children: an error on an
// AZErrorHandler cancels its source and, through it, the live chunks linked to it.
CancellationSource::CancellationSource() : state_(std::make_shared<CancellationToken::State>()) {}

CancellationSource CancellationSource::LinkedTo(const CancellationToken& parent) {
  CancellationSource source;
  if (parent.state_ == nullptr) {
    return source;
  }
  {
    std::lock_guard<std::mutex> lock(parent.state_->mutex);
    auto& children = parent.state_->children;
    // Chunks come and go under one long-lived handler: drop the links of the ones gone.
    children.erase(std::remove_if(children.begin(), children.end(),
                                  [](const std::weak_ptr<CancellationToken::State>& c) {
                                    return c.expired();
                                  }),
                   children.end());
    children.push_back(source.state_);
  }
  // Checked only after the link is in place. CancelState sets the flag before it copies the
  // children, so a concurrent cancel either finds this child in the list or is seen here.
  if (parent.state_->cancelled.load()) {
    source.Cancel();
  }
  return source;
}

void CancellationSource::Cancel() {
  CancelState(state_);
}

void CancellationSource::CancelState(const std::shared_ptr<CancellationToken::State>& state) {
  state->cancelled.store(true);
  // Children are held strongly and cancelled after the lock is released, so no two states' mutexes
  // are ever held together here.
  std::vector<std::shared_ptr<CancellationToken::State>> children;
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    for (auto& weak : state->children) {
      if (auto child = weak.lock()) {
        children.push_back(std::move(child));
      }
    }
  }
  for (auto& child : children) {
    if (!child->cancelled.load()) {
      CancelState(child);
    }
  }
}

void AZErrorHandler::SetError() {
  LXStreamErrorHandler::SetError();
  source_.Cancel();
}

S3Chunk::S3Chunk(uint64_t id, uint64_t offset, uint64_t length,
                 std::shared_ptr<LXStreamErrorHandler> handler,
                 std::shared_ptr<ChunkBufferPool> pool)
    : BufferedChunk(id, offset, length, std::move(handler), kS3ChunkKind, kBlockSize,
                    std::move(pool)) {}

// Rewinds the buffer, so a repeated download fills the chunk from byte 0 again. The stream only
// borrows buffer_ and must not outlive the chunk.
std::unique_ptr<LXStream> S3Chunk::CreateStream() {
  buffer_.Reset();
  return std::make_unique<LXStream>(&buffer_);
}

bool S3Chunk::MarkComplete(uint64_t transferred, LXStream* body) {
  if (body != nullptr && body->rdbuf() != nullptr && body->rdbuf() != &buffer_) {
    std::streambuf* foreign = body->rdbuf();
    constexpr std::streamsize kScratch = 512 * 1024;
    std::vector<char> scratch(kScratch, 0);
    uint64_t total = 0;
    // With transferred = 1,200,000 and full reads, the pieces are 524,288, 524,288 and 151,424
    // bytes.
    while (total < transferred) {
      const std::streamsize want =
          static_cast<std::streamsize>(std::min<uint64_t>(kScratch, transferred - total));
      const std::streamsize got = foreign->sgetn(scratch.data(), want);
      if (got <= 0 || !buffer_.Write(scratch.data(), static_cast<uint64_t>(got))) {
        break;  // the foreign body ran dry or overflowed the chunk: completion is refused below
      }
      total += static_cast<uint64_t>(got);
    }
  } else {
    buffer_.CommitPutArea();
    buffer_.ResetPutArea();
  }
  return Chunk::MarkComplete(transferred);
}

int64_t S3Chunk::blk_pread(void* buffer, uint64_t offset, uint64_t length) {
  const int64_t n = BufferedChunk::blk_pread(buffer, offset, length);
  if (n < 0) {
    LogPrintf(kLogTrace, "S3Chunk::BlockingRead returning %d for read request offset=%lu, len=%ld",
              static_cast<int>(n), static_cast<unsigned long>(offset), static_cast<long>(length));
  }
  return n;
}

// One block spans the whole chunk, up to UINT32_MAX bytes; a length of 0 still gives a block size
// of 1.
GSChunk::GSChunk(uint64_t id, uint64_t offset, uint64_t length,
                 std::shared_ptr<LXStreamErrorHandler> handler)
    : BufferedChunk(id, offset, length, std::move(handler), kGSChunkKind,
                    static_cast<uint32_t>(std::clamp<uint64_t>(length, 1, UINT32_MAX))) {}

namespace {
// A null handler or one of another kind yields an unlinked source, which only its own Cancel
// stops.
CancellationSource LinkToHandler(const std::shared_ptr<LXStreamErrorHandler>& handler) {
  if (auto* azure = dynamic_cast<AZErrorHandler*>(handler.get())) {
    return CancellationSource::LinkedTo(azure->GetCancellationToken());
  }
  return CancellationSource();
}
}  // namespace

// The handler is copied to the base, not moved, because source_ still reads it afterwards.
AZChunk::AZChunk(uint64_t id, uint64_t offset, uint64_t length,
                 std::shared_ptr<LXStreamErrorHandler> handler, CompletionCallback on_completion)
    : Chunk(id, offset, length, handler, std::string(), kAZChunkKind),
      on_completion_(std::move(on_completion)),
      source_(LinkToHandler(handler)) {}

AZChunk::~AZChunk() {
  // The stream goes first because it points into the buffer freed last.
  stream_.reset();
  buffer_.store(nullptr);
  owned_buffer_.reset();
}

// Later calls return the same stream without rewinding it. The chunk keeps ownership.
LXStream* AZChunk::CreateStream() {
  std::lock_guard<std::mutex> lock(create_mutex_);
  if (stream_ == nullptr) {
    owned_buffer_ = std::make_unique<DynamicStreambuf>(
        static_cast<uint32_t>(std::clamp<uint64_t>(GetLength(), 1, UINT32_MAX)), GetLength());
    if (IsCancelled()) {
      owned_buffer_->Close();
    }
    stream_ = std::make_unique<LXStream>(owned_buffer_.get());
    // The release store pairs with the acquire loads elsewhere: whoever sees the pointer sees a
    // fully built buffer.
    buffer_.store(owned_buffer_.get(), std::memory_order_release);
    created_.notify_all();
  }
  return stream_.get();
}

// Neither MarkComplete nor Abort calls this, so the transfer must.
void AZChunk::NotifyCompletion() {
  if (on_completion_) {
    on_completion_(id());
  }
}

bool AZChunk::MarkComplete(uint64_t transferred) {
  if (DynamicStreambuf* buffer = buffer_.load(std::memory_order_acquire)) {
    buffer->CommitPutArea();
    buffer->ResetPutArea();
  }
  return Chunk::MarkComplete(transferred);
}

bool AZChunk::Cancel() {
  SetCancelledFlag(true);
  source_.Cancel();
  if (DynamicStreambuf* buffer = buffer_.load(std::memory_order_acquire)) {
    buffer->Close();
  }
  {
    // Passing through the mutex lets a reader that has just checked the flags reach its wait, so
    // the notification below is not lost on it.
    std::lock_guard<std::mutex> lock(create_mutex_);
  }
  created_.notify_all();
  return true;
}

void AZChunk::Abort() {
  // Set before Cancel wakes the readers, so one still waiting for a buffer sees the failure and
  // returns -1, not 0.
  MarkFailed();
  Cancel();
}

bool AZChunk::Write(const void* data, uint64_t length) {
  DynamicStreambuf* buffer = buffer_.load(std::memory_order_acquire);
  return buffer != nullptr && buffer->Write(data, length);
}

int64_t AZChunk::pread(void* destination, uint64_t offset, uint64_t length) {
  DynamicStreambuf* buffer = buffer_.load(std::memory_order_acquire);
  return buffer == nullptr ? 0 : buffer->pread(destination, offset, length);
}

int64_t AZChunk::blk_pread(void* destination, uint64_t offset, uint64_t length) {
  if (offset > GetLength()) {
    return 0;
  }
  DynamicStreambuf* buffer = buffer_.load(std::memory_order_acquire);
  if (buffer == nullptr) {
    // The transfer makes the buffer when it starts on a pool worker; a blocking read that
    // comes first waits for it (or for the chunk to stop) instead of reporting no bytes.
    std::unique_lock<std::mutex> lock(create_mutex_);
    while ((buffer = buffer_.load(std::memory_order_acquire)) == nullptr) {
      if (IsCancelled() || HasFailed() || !ShouldContinue()) {
        return HasFailed() || !ShouldContinue() ? -1 : 0;
      }
      // The flags are also set without this mutex (the reader's stop flag): look again soon.
      created_.wait_for(lock, std::chrono::milliseconds(50));
    }
  }
  // The buffer waits for exactly the count asked, so the request is cut at the chunk's end: offset
  // 90 and length 20 in a 100-byte chunk ask for 10. The check at the top keeps the subtraction
  // from wrapping.
  return buffer->blk_pread(destination, offset, std::min(length, GetLength() - offset));
}

bool AZChunk::HoldsAllBytes() const {
  DynamicStreambuf* buffer = buffer_.load(std::memory_order_acquire);
  return buffer != nullptr && buffer->BytesWritten() == GetLength();
}

}  // namespace tovi
