// Asynchronous block uploads of one block blob: each block is queued on a thread pool, sent
// with linear retries, and handed to the caller's continuation; the count of blocks in flight
// returns to zero on every path (success, failure, cancellation, a pool that refuses or drops
// the task). The first block that fails for good cancels the others, so one failure ends the
// whole transfer promptly. The block list is then committed by the caller. Give the uploader
// a pool of its own (not the one whose thread calls Submit), so that the caller's thread is
// free again as soon as the block is queued.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "cloudapi/azure/AzureBlobClient.h"
#include "cloudapi/azure/CancellationToken.h"

namespace tovi {
class ThreadPool;
}

namespace tovi::azure {

// The base64 id of block `counter`: its `width` bytes, least significant first.
std::string BlockIdForCounter(uint64_t counter, size_t width = 8);

// What a block's continuation learns.
struct BlockUploadResult {
  std::string block_id;
  int64_t size = 0;
  OutcomeBase outcome;  // the last attempt's outcome (kCancelledCode when cancelled)
};

// The call that sends one block; the default is the client's PutBlock. Tests put a
// fault-injecting wrapper here.
using PutBlockCall = std::function<Outcome<NoResult>(const PutBlockRequest&)>;

struct AsyncBlockUploaderOptions {
  LinearRetry retry = kBlockUploadRetry;
  bool send_md5 = false;  // Content-MD5 on every block (worth it without TLS)
  PutBlockCall put_block;
};

// Thread-safe. The uploader must outlive the pool's tasks it queued; its destructor cancels
// what is still running and waits (bounded) until nothing is in flight.
class AsyncBlockUploader {
 public:
  using Continuation = std::function<void(const BlockUploadResult&)>;

  // `parent` cancels the whole transfer from outside (for example an error handler's token).
  AsyncBlockUploader(std::shared_ptr<AzureBlobClient> client, ThreadPool* pool,
                     std::string container, std::string blob, CancellationToken parent = {},
                     AsyncBlockUploaderOptions options = {});
  ~AsyncBlockUploader();
  AsyncBlockUploader(const AsyncBlockUploader&) = delete;
  AsyncBlockUploader& operator=(const AsyncBlockUploader&) = delete;

  // Queues one block and returns at once. `data` stays alive until the block is done. The
  // continuation runs exactly once, on a pool thread (or on this thread when the pool refuses
  // the task), before the in-flight count drops.
  void Submit(std::string block_id, std::shared_ptr<const std::string> data, Continuation done);
  // The same over bytes the caller owns: `body` must stay valid until the continuation has
  // run (the continuation is where the caller lets go of it).
  void Submit(std::string block_id, std::string_view body, Continuation done);

  // Cancels every block still queued or running.
  void Cancel();

  enum class WaitResult { kIdle, kTimedOut, kCancelled };
  // Waits until nothing is in flight, at most `timeout`; `cancel` (optional) ends the wait
  // early with kCancelled.
  WaitResult WaitIdle(std::chrono::milliseconds timeout, const CancellationToken& cancel = {});

  int64_t InFlight() const;
  // True once a block failed for good or the transfer was cancelled.
  bool Failed() const;
  // The first failure's outcome (success when none).
  OutcomeBase FirstFailure() const;
  CancellationToken Token() const { return source_.Token(); }

 private:
  class Pending;
  void Queue(std::shared_ptr<Pending> pending);
  void Run(const std::shared_ptr<Pending>& pending);
  void Finish(Pending& pending, BlockUploadResult result);

  std::shared_ptr<AzureBlobClient> client_;
  ThreadPool* pool_;
  std::string container_;
  std::string blob_;
  AsyncBlockUploaderOptions options_;
  CancellationSource source_;

  mutable std::mutex mutex_;  // guards in_flight_, failed_, first_failure_
  std::condition_variable idle_cv_;
  int64_t in_flight_ = 0;
  bool failed_ = false;
  OutcomeBase first_failure_;
};

}  // namespace tovi::azure
