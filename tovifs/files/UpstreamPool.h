// The shared resources of all uploads: the upload cache (the memory budget of part buffers,
// with uploaded buffers kept for reuse), the pools "gen_pool" (also the background pool of the
// cloud file systems), "crt_pool" (overflow of part uploads) and "xfer_pool" (the requests a
// part task starts without waiting for them), the open-upload limit and the
// blocking-close switch and the retries behind a background close. Settings:
// TOVI_UPLOAD_CACHE_GB, TOVI_UPLOAD_THREADS, TOVI_UPLOAD_FILES, TOVI_UPLOAD_BLOCKING_CLOSE,
// TOVI_UPLOAD_RETRY_SECONDS, TOVI_UPLOAD_RETRY_DELAY_MS.
//
// Thread-safe: the buffer pool is guarded by mutex_, the pools by enqueue_mutex_.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "tovifs/foundation/ThreadPool.h"

namespace tovi {

// One part buffer of the pool: owned by its part while in use, by the pool once retained.
struct RetainedBuffer {
  uint64_t token = 0;
  uint64_t size = 0;
  uint64_t offset = 0;  // the file offset of its first byte
  std::unique_ptr<char[]> data;
};

struct UpstreamSettings {
  uint64_t cache_size = 0;
  uint32_t threads = 0;
  uint32_t open_limit = 0;
  bool blocking_close = false;
  // How long an upload behind a background close is tried again after a failure, and the
  // delay before its first retry (doubling up to kMaxRetryDelay).
  std::chrono::milliseconds retry_time{std::chrono::minutes(5)};
  std::chrono::milliseconds retry_delay{std::chrono::seconds(2)};
  static constexpr std::chrono::milliseconds kMaxRetryDelay{std::chrono::minutes(1)};
  // Bytes of released buffers the pool keeps for reuse; the rest goes back at once.
  uint64_t reserve = kDefaultReserve;
  static constexpr uint64_t kDefaultReserve = 32ull << 20;

  // From the memory figure, the core count and the environment.
  static UpstreamSettings FromEnvironment(uint64_t physical_memory, unsigned cores);
  // One eighth of the memory, in whole 128 MiB steps, at most 2 GiB; 2 GiB when unknown (0).
  static uint64_t CacheSizeFor(uint64_t physical_memory);
};

// The physical memory of the machine in bytes, 0 when unknown.
uint64_t PhysicalMemory();

class UpstreamPool {
 public:
  explicit UpstreamPool(const UpstreamSettings& settings);
  // Waits until "gen_pool" is idle, then "crt_pool", then "xfer_pool"; frees the retained
  // buffers.
  ~UpstreamPool();
  UpstreamPool(const UpstreamPool&) = delete;
  UpstreamPool& operator=(const UpstreamPool&) = delete;

  const UpstreamSettings& settings() const { return settings_; }

  // Queues a background task on "gen_pool" (start time now unless given).
  void EnqueueTask(std::function<void()> task,
                   ThreadPool::TimePoint start = ThreadPool::TimePoint{});
  // Queues a part upload on "gen_pool" while it can take it at once, else on "crt_pool".
  void EnqueuePart(std::function<void()> task, std::chrono::milliseconds delay = {});
  // The pool "xfer_pool", on which a back end runs the requests of a part that its part task
  // starts and does not wait for (Azure blocks): the part pool's thread is free again as soon
  // as the request is queued. Its tasks never wait for the part pools. As many threads as the
  // two part pools together.
  ThreadPool* TransferPool() { return transfer_pool_.get(); }
  // Waits until "gen_pool" is idle, at most `limit`; false when the limit ran out.
  bool WaitIdle(std::chrono::milliseconds limit);

  // A buffer of `size` bytes (not cleared), or none when the cache is held by parts still
  // being written and nothing will be released (the caller then writes a delta), or when no
  // buffer was released within `limit`.
  std::optional<RetainedBuffer> AllocateBuffer(
      uint64_t size, std::chrono::milliseconds limit = std::chrono::seconds(60));
  // Counts a buffer as being uploaded; its release frees the bytes of the count.
  void MarkInTransfer(const RetainedBuffer& buffer);
  // Gives a buffer back: kept (for ReclaimBuffer, until evicted) or freed. The pool keeps at
  // most settings().reserve bytes of released buffers, the oldest leave first. A buffer the
  // pool did not hand out is logged and dropped.
  void ReleaseBuffer(RetainedBuffer buffer, bool keep);
  // The retained buffer of `token`, with its data and offset, or none when it was evicted,
  // reused or freed. Waits (at most `limit`) while the buffer is still in use.
  std::optional<RetainedBuffer> ReclaimBuffer(
      uint64_t token, std::chrono::milliseconds limit = std::chrono::seconds(60));

  // Bytes of buffers handed out or kept, and of those kept for reuse alone.
  uint64_t cache_used() const;
  uint64_t retained_bytes() const;
  uint64_t bytes_in_transfer() const { return in_transfer_bytes_.load(); }

 private:
  void EvictLocked(uint64_t needed);

  const UpstreamSettings settings_;
  std::mutex enqueue_mutex_;  // guards the choice of pool
  std::unique_ptr<ThreadPool> gen_pool_;
  std::unique_ptr<ThreadPool> crt_pool_;
  std::unique_ptr<ThreadPool> transfer_pool_;

  mutable std::mutex mutex_;  // guards everything below but the atomic
  std::condition_variable released_;
  uint64_t next_token_ = 1;
  uint64_t cache_used_ = 0;
  uint64_t retained_bytes_ = 0;
  std::map<uint64_t, uint64_t> in_use_;      // token -> size
  std::map<uint64_t, bool> in_transfer_;     // tokens counted in in_transfer_bytes_
  std::map<uint64_t, RetainedBuffer> retained_;  // by token, oldest first
  std::atomic<uint64_t> in_transfer_bytes_{0};
};

}  // namespace tovi
