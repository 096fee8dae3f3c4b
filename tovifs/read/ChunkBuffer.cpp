// Chunk buffers: lazily grown block chains with blocking reads, and the stream over them.
#include "tovifs/read/ChunkBuffer.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "tovifs/foundation/ProcessLogger.h"
#include "tovifs/read/ChunkBufferPool.h"

namespace tovi {

// Stores bytes in a chain of equal blocks that one writer appends to while other threads read, and
// puts an output stream buffer on top. The writer copies into a block first and then advances
// written_, the limit below which readers may look; blocking readers sleep until it moves or the
// buffer is closed. range_lock_ protects the block list against growth, wait_mutex_ the sleep and
// wake step. The stream buffer lets characters land directly in the current block and commits them
// later as a count. A pool is used only if its block size equals the buffer's.
DynamicCircularBufferSWMR::DynamicCircularBufferSWMR(uint32_t block_size, uint64_t limit,
                                                     std::shared_ptr<ChunkBufferPool> pool)
    : block_size_(block_size == 0 ? 1 : block_size),
      limit_(limit),
      pool_(pool != nullptr && pool->BlockSize() == block_size_ ? std::move(pool) : nullptr) {}

DynamicCircularBufferSWMR::~DynamicCircularBufferSWMR() {
  Close();
  for (char* block : blocks_) {
    // Mirrors the choice in NewBlock, so that each block returns to the allocator it came from.
    if (pool_ != nullptr) {
      pool_->Release(block);
    } else {
      delete[] block;
    }
  }
}

char* DynamicCircularBufferSWMR::NewBlock() {
  return pool_ != nullptr ? pool_->Acquire() : new char[block_size_];  // no zero fill
}

void DynamicCircularBufferSWMR::Wake() const {
  data_arrived_.notify_all();
}

bool DynamicCircularBufferSWMR::Write(const void* source, uint64_t length) {
  const uint64_t written = written_.load(std::memory_order_relaxed);
  // Written so that nothing overflows: the first test keeps limit_ - length from wrapping. With a
  // limit of 100 and 90 written, 20 more is refused since 90 > 80, and nothing is copied.
  if (length > limit_ || written > limit_ - length) {
    return false;
  }
  if (length == 0) {
    return true;
  }
  // Blocks are added only for bytes that arrive: a write that ends exactly at a block's end
  // allocates nothing beyond it.
  const uint64_t needed = (written + length + block_size_ - 1) / block_size_;
  if (blocks_.size() < needed) {
    // Growing the vector can move its storage while pread indexes it, so growth needs the
    // exclusive lock.
    std::unique_lock<std::shared_mutex> lock(range_lock_);
    blocks_.reserve(needed);
    while (blocks_.size() < needed) {
      blocks_.push_back(NewBlock());
    }
  }
  const char* from = static_cast<const char*>(source);
  uint64_t position = written;
  uint64_t left = length;
  // With blocks of 100 and 150 bytes written, 120 more are copied as 50 into block 1 and 70 into
  // block 2.
  while (left > 0) {
    const uint64_t in_block = position % block_size_;
    const uint64_t piece = std::min<uint64_t>(left, block_size_ - in_block);
    // Only the writer changes blocks_, so reading it here needs no lock; readers never look at
    // bytes at or beyond written_.
    memcpy(blocks_[position / block_size_] + in_block, from, piece);
    {
      // Storing under the mutex keeps a reader from missing the change between testing its
      // condition and going to sleep. The release order makes the copied bytes visible to a reader
      // that loads the new count.
      std::lock_guard<std::mutex> lock(wait_mutex_);
      written_.store(position + piece, std::memory_order_release);
    }
    from += piece;
    position += piece;
    left -= piece;
  }
  Wake();
  return true;
}

// Unlike Write, this adds blocks one by one as they are reached and publishes after each piece, so
// readers can proceed while fill is still producing. When fill fails, the earlier pieces stay
// written and visible; only the failed piece is left out.
bool DynamicCircularBufferSWMR::WriteFrom(uint64_t length, const FillFunction& fill) {
  const uint64_t written = written_.load(std::memory_order_relaxed);
  if (length > limit_ || written > limit_ - length) {
    return false;
  }
  uint64_t position = written;
  uint64_t done = 0;
  bool ok = true;
  while (done < length) {
    const uint64_t in_block = position % block_size_;
    const uint64_t piece = std::min<uint64_t>(length - done, block_size_ - in_block);
    // A piece never crosses a block's end, so at most one block is missing here.
    if (blocks_.size() <= position / block_size_) {
      std::unique_lock<std::shared_mutex> lock(range_lock_);
      blocks_.reserve(position / block_size_ + 1);
      blocks_.push_back(NewBlock());
    }
    // Only the writer changes blocks_; readers never look at bytes at or beyond written_.
    if (!fill(blocks_[position / block_size_] + in_block, done, piece)) {
      ok = false;
      break;
    }
    {
      std::lock_guard<std::mutex> lock(wait_mutex_);
      written_.store(position + piece, std::memory_order_release);
    }
    Wake();
    position += piece;
    done += piece;
  }
  return ok;
}

int64_t DynamicCircularBufferSWMR::pread(void* destination, uint64_t offset,
                                         uint64_t length) const {
  std::shared_lock<std::shared_mutex> lock(range_lock_);
  const uint64_t written = written_.load(std::memory_order_acquire);
  // Zero means that nothing has arrived at this offset yet, which is what makes blk_pread wait. A
  // partly available range gives a short count: with 150 written, 100 bytes at offset 120 yield
  // 30.
  if (offset >= written) {
    return 0;
  }
  const uint64_t count = std::min(length, written - offset);
  char* to = static_cast<char*>(destination);
  uint64_t position = offset;
  uint64_t left = count;
  while (left > 0) {
    const uint64_t in_block = position % block_size_;
    const uint64_t piece = std::min<uint64_t>(left, block_size_ - in_block);
    memcpy(to, blocks_[position / block_size_] + in_block, piece);
    to += piece;
    position += piece;
    left -= piece;
  }
  return static_cast<int64_t>(count);
}

int64_t DynamicCircularBufferSWMR::blk_pread(void* destination, uint64_t offset,
                                             uint64_t length) const {
  char* to = static_cast<char*>(destination);
  uint64_t remaining = length;
  auto deadline = std::chrono::steady_clock::now() + kBlockingReadLimit;
  while (remaining > 0 && !closed_.load()) {
    // Taken before the copy attempt: bytes that arrive between the attempt and the wait make the
    // count differ from seen, so the wait ends at once.
    const uint64_t seen = written_.load(std::memory_order_acquire);
    const int64_t got = pread(to, offset, remaining);
    if (got == 0) {
      std::unique_lock<std::mutex> lock(wait_mutex_);
      // Close ends the wait: the chunk's owner calls it when the download ends without the
      // bytes (cancel, abort, failure). The limit only guards against a writer that vanished.
      if (!data_arrived_.wait_until(lock, deadline, [&] {
            return written_.load(std::memory_order_acquire) != seen || closed_.load();
          })) {
        LogPrintf(kLogError, "blocking chunk read: no bytes at offset %llu for %lld s",
                  static_cast<unsigned long long>(offset),
                  static_cast<long long>(kBlockingReadLimit.count()));
        return -1;
      }
      continue;
    }
    to += got;
    offset += static_cast<uint64_t>(got);
    remaining -= static_cast<uint64_t>(got);
    // Each bit of progress renews the deadline, so the limit applies to one stall and not to the
    // whole read.
    deadline = std::chrono::steady_clock::now() + kBlockingReadLimit;
  }
  // On -1 the destination may already hold part of the bytes.
  return closed_.load() ? -1 : static_cast<int64_t>(length);
}

void DynamicCircularBufferSWMR::Close() {
  {
    // Held for the same reason as in Write: a reader about to sleep must not miss the flag.
    std::lock_guard<std::mutex> lock(wait_mutex_);
    closed_.store(true);
  }
  Wake();
}

void DynamicCircularBufferSWMR::Reset() {
  std::unique_lock<std::shared_mutex> lock(range_lock_);
  // The blocks stay allocated and are filled again from the first one; closed_ is not touched.
  written_.store(0, std::memory_order_release);
}

uint64_t DynamicCircularBufferSWMR::Capacity() const {
  std::shared_lock<std::shared_mutex> lock(range_lock_);
  return static_cast<uint64_t>(blocks_.size()) * block_size_;
}

char* DynamicCircularBufferSWMR::CurrentBlockData() const {
  const uint64_t index = written_.load(std::memory_order_relaxed) / block_size_;
  // Null when no block exists or the last one is exactly full: one block of 100 with 100 written
  // gives index 1.
  return index < blocks_.size() ? blocks_[index] : nullptr;
}

void DynamicCircularBufferSWMR::CommitBytes(uint64_t count) {
  {
    // The bytes are already in the block, so only the count moves. Where both locks are needed,
    // range_lock_ is taken first.
    std::unique_lock<std::shared_mutex> range(range_lock_);
    std::lock_guard<std::mutex> lock(wait_mutex_);
    written_.fetch_add(count, std::memory_order_release);
  }
  Wake();
}

DynamicStreambuf::DynamicStreambuf(uint32_t block_size, uint64_t limit,
                                   std::shared_ptr<ChunkBufferPool> pool)
    : std::streambuf(), DynamicCircularBufferSWMR(block_size, limit, std::move(pool)) {
  ResetPutArea();
}

DynamicStreambuf::~DynamicStreambuf() = default;

void DynamicStreambuf::Reset() {
  // Drops the put area without committing it, so characters still pending there are discarded.
  setp(nullptr, nullptr);
  DynamicCircularBufferSWMR::Reset();
  ResetPutArea();
}

void DynamicStreambuf::CommitPutArea() {
  if (pptr() != nullptr && pptr() > pbase()) {
    CommitBytes(static_cast<uint64_t>(pptr() - pbase()));
  }
  // Clearing the area keeps the same characters from being committed twice. Callers then set up a
  // new one with ResetPutArea.
  setp(nullptr, nullptr);
}

void DynamicStreambuf::ResetPutArea() {
  char* data = CurrentBlockData();
  if (data == nullptr) {
    setp(nullptr, nullptr);  // the next byte goes through overflow, which allocates
    return;
  }
  const uint64_t written = BytesWritten();
  const uint64_t in_block = written % BlockSize();
  // One byte short of the block's end, so that the last byte goes through overflow and Write.
  uint64_t room = BlockSize() - 1 > in_block ? BlockSize() - 1 - in_block : 0;
  // With blocks of 100 and 30 written, the room is 69; a limit of 50 cuts it to 20, so characters
  // cannot be put past the limit.
  room = std::min(room, Limit() - written);
  setp(data + in_block, data + in_block + room);
}

DynamicStreambuf::pos_type DynamicStreambuf::OutputPosition(std::ios_base::openmode which,
                                                            const char* operation) {
  // Asking for the output position commits what is pending and reports the total. The requested
  // target is ignored by both seek functions, so nothing moves.
  if (which == std::ios_base::out) {
    CommitPutArea();
    ResetPutArea();
    return pos_type(static_cast<off_type>(BytesWritten()));
  }
  if (which == std::ios_base::in) {
    LogPrintf(kLogWarning,
              "DynamicStreambuf::%s() called for input but is disabled. Use LXStream::pread() "
              "instead.",
              operation);
  }
  return pos_type(off_type(-1));
}

DynamicStreambuf::pos_type DynamicStreambuf::seekoff(off_type, std::ios_base::seekdir,
                                                     std::ios_base::openmode which) {
  return OutputPosition(which, "seekoff");
}

DynamicStreambuf::pos_type DynamicStreambuf::seekpos(pos_type, std::ios_base::openmode which) {
  return OutputPosition(which, "seekpos");
}

int DynamicStreambuf::sync() {
  // Until a commit, characters in the put area are invisible to readers; a flush of the stream
  // publishes them here.
  CommitPutArea();
  ResetPutArea();
  return 0;
}

std::streamsize DynamicStreambuf::showmanyc() {
  LogPrintf(kLogWarning,
            "DynamicStreambuf::showmanyc() called but is disabled. Use LXStream::pread() "
            "instead.");
  return 0;
}

std::streamsize DynamicStreambuf::xsgetn(char_type*, std::streamsize) {
  LogPrintf(kLogWarning,
            "DynamicStreambuf::xsgetn() called but is disabled. Use LXStream::pread() instead.");
  return 0;
}

DynamicStreambuf::int_type DynamicStreambuf::underflow() {
  LogPrintf(kLogWarning,
            "DynamicStreambuf::underflow() called but is disabled. Use LXStream::pread() "
            "instead.");
  return traits_type::eof();
}

DynamicStreambuf::int_type DynamicStreambuf::uflow() {
  LogPrintf(kLogWarning,
            "DynamicStreambuf::uflow() called but is disabled. Use LXStream::pread() instead.");
  return traits_type::eof();
}

std::streamsize DynamicStreambuf::xsputn(const char_type* s, std::streamsize count) {
  // Pending characters have to be counted first, because Write appends at written_ and would
  // otherwise overwrite them.
  CommitPutArea();
  const bool stored = count <= 0 || Write(s, static_cast<uint64_t>(count));
  ResetPutArea();
  return stored ? count : 0;  // a refused write leaves the stream failed
}

DynamicStreambuf::int_type DynamicStreambuf::overflow(int_type c) {
  CommitPutArea();
  // An eof argument only commits the pending characters. A real character goes through Write,
  // which allocates the next block when needed.
  if (traits_type::eq_int_type(c, traits_type::eof())) {
    ResetPutArea();
    return traits_type::not_eof(c);
  }
  const char byte = traits_type::to_char_type(c);
  const bool stored = Write(&byte, 1);
  ResetPutArea();
  if (!stored) {
    return traits_type::eof();
  }
  // Going through unsigned char keeps a 0xFF byte from turning into -1, which would read as eof.
  return static_cast<int_type>(static_cast<unsigned char>(byte));
}

LXStream::~LXStream() {
  std::streambuf* buffer = rdbuf();
  // A DynamicStreambuf is left to its owner; a buffer of another type is deleted with the stream.
  if (buffer != nullptr && dynamic_cast<DynamicStreambuf*>(buffer) == nullptr) {
    delete buffer;
  }
  rdbuf(nullptr);
}

int64_t LXStream::pread(void* destination, uint64_t offset, uint64_t length) {
  auto* buffer = dynamic_cast<DynamicStreambuf*>(rdbuf());
  // Does not wait: 0 means no bytes there yet, -1 that the stream has no DynamicStreambuf.
  return buffer == nullptr ? -1 : buffer->pread(destination, offset, length);
}

}  // namespace tovi
