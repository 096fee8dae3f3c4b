// The byte store of a chunk being downloaded: one writer appends the response body in arrival
// order while any number of readers copy bytes out at chunk-relative offsets, either what is
// there (pread) or blocking until the bytes arrive or the buffer closes (blk_pread). Also the
// output stream buffer and stream that a cloud client can write a body into.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <iostream>
#include <limits>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <streambuf>
#include <vector>

namespace tovi {

class ChunkBufferPool;

// A chain of equal-sized blocks, allocated only when a write reaches them, so that the memory
// held never exceeds the bytes written rounded up to a block. An optional limit refuses writes
// that would go beyond it (a chunk's length). With a pool of the same block size the blocks come
// from it and go back to it; they may then hold an earlier user's bytes, which no read reaches
// (reads stop at the bytes written).
//
// Thread-safe for one writer (Write, Reset, and the stream buffer's put area) and any number of
// readers. Lock order: range lock before wait mutex.
class DynamicCircularBufferSWMR {
 public:
  static constexpr uint64_t kNoLimit = std::numeric_limits<uint64_t>::max();
  // Longest time a blocking read waits without any byte arriving before it gives up with -1.
  static constexpr std::chrono::seconds kBlockingReadLimit{900};

  // block_size must be at least 1 (0 is taken as 1).
  explicit DynamicCircularBufferSWMR(uint32_t block_size, uint64_t limit = kNoLimit,
                                     std::shared_ptr<ChunkBufferPool> pool = nullptr);
  DynamicCircularBufferSWMR(const DynamicCircularBufferSWMR&) = delete;
  DynamicCircularBufferSWMR& operator=(const DynamicCircularBufferSWMR&) = delete;
  // Closes the buffer (waking every blocked reader) and frees the blocks (or returns them).
  virtual ~DynamicCircularBufferSWMR();

  // Appends `length` bytes. Returns false, writing nothing, when they would run past the limit.
  // Throws std::bad_alloc when a block cannot be had.
  bool Write(const void* source, uint64_t length);
  // Fills the next `length` bytes in place: `fill(destination, at, count)` writes `count` bytes
  // at offset `at` of the fill (0 .. length) straight into the buffer's block, in block-sized
  // pieces at most; each piece counts as written once `fill` returns true. False when the
  // bytes would run past the limit (nothing asked) or when `fill` refuses a piece (the pieces
  // before it stay written).
  using FillFunction = std::function<bool(char* destination, uint64_t at, uint64_t count)>;
  bool WriteFrom(uint64_t length, const FillFunction& fill);
  // Copies what is already there from `offset`, without waiting: min(length, written - offset)
  // bytes, 0 at or beyond the bytes written.
  int64_t pread(void* destination, uint64_t offset, uint64_t length) const;
  // Copies exactly `length` bytes, waiting for them. Returns length, or -1 once the buffer is
  // closed (whatever was copied), or when no byte arrived for kBlockingReadLimit.
  int64_t blk_pread(void* destination, uint64_t offset, uint64_t length) const;
  // Final: every blocked and later blk_pread returns -1; pread keeps working.
  void Close();
  bool IsClosed() const { return closed_.load(); }
  // Rewinds for a repeated download: bytes written back to 0, blocks kept, closed unchanged.
  void Reset();

  uint64_t BytesWritten() const { return written_.load(std::memory_order_acquire); }
  uint64_t Capacity() const;
  uint32_t BlockSize() const { return block_size_; }
  uint64_t Limit() const { return limit_; }

 protected:
  // For the stream buffer: the block that receives the next byte, null when not yet allocated.
  char* CurrentBlockData() const;
  // Adds `count` bytes stored straight into the current block (the put area) to the bytes
  // written and wakes readers.
  void CommitBytes(uint64_t count);

 private:
  void Wake() const;
  char* NewBlock();

  const uint32_t block_size_;
  const uint64_t limit_;
  const std::shared_ptr<ChunkBufferPool> pool_;  // null: blocks from new[]
  mutable std::shared_mutex range_lock_;  // guards blocks_ (the chain's structure)
  mutable std::mutex wait_mutex_;         // taken by blocked readers; written_ grows under it
  mutable std::condition_variable data_arrived_;
  std::atomic<bool> closed_{false};
  std::vector<char*> blocks_;  // owned (the pool's or new[])
  std::atomic<uint64_t> written_{0};
};

// A standard output stream buffer whose bytes go into the buffer it is made of. The input side
// is disabled: every input operation logs a warning and fails.
class DynamicStreambuf : public std::streambuf, public DynamicCircularBufferSWMR {
 public:
  explicit DynamicStreambuf(uint32_t block_size,
                            uint64_t limit = DynamicCircularBufferSWMR::kNoLimit,
                            std::shared_ptr<ChunkBufferPool> pool = nullptr);
  ~DynamicStreambuf() override;

  // Rewinds the buffer and the put area.
  void Reset();
  // Turns the bytes in the put area into written bytes.
  void CommitPutArea();
  virtual void ResetPutArea();

 protected:
  pos_type seekoff(off_type offset, std::ios_base::seekdir direction,
                   std::ios_base::openmode which) override;
  pos_type seekpos(pos_type position, std::ios_base::openmode which) override;
  int sync() override;
  std::streamsize showmanyc() override;
  std::streamsize xsgetn(char_type* s, std::streamsize count) override;
  int_type underflow() override;
  int_type uflow() override;
  std::streamsize xsputn(const char_type* s, std::streamsize count) override;
  int_type overflow(int_type c) override;

 private:
  // seekoff and seekpos: the committed byte count for the output side; -1 otherwise.
  pos_type OutputPosition(std::ios_base::openmode which, const char* operation);
};

// The body stream handed to a cloud client. A DynamicStreambuf under it belongs to its chunk and
// is never destroyed by the stream; any other stream buffer installed in it is.
class LXStream : public std::iostream {
 public:
  explicit LXStream(std::streambuf* buffer) : std::iostream(buffer) {}
  ~LXStream() override;
  // pread of the DynamicStreambuf under the stream; -1 when there is none.
  int64_t pread(void* destination, uint64_t offset, uint64_t length);
};

}  // namespace tovi
