// Block uploads on a thread pool, with the in-flight count kept by a guard that settles
// every block exactly once.
#include "cloudapi/azure/AsyncBlockUploader.h"

#include <atomic>

#include "cloudapi/azure/AzureSharedKey.h"
#include "tovifs/foundation/ProcessLogger.h"
#include "tovifs/foundation/ThreadPool.h"

namespace tovi::azure {

// Sends the blocks of one blob through a thread pool and accounts for each until it is settled.
// Submit raises in_flight_, wraps the block in a shared Pending and passes it to Queue; the pool
// task calls Run, which sends it with retries and gives the result to Finish. Finish is the common
// exit: it keeps the first failure, cancels the shared source, runs the continuation and lowers
// the count. mutex_ guards the count and the failure state, and WaitIdle and the destructor sleep
// on idle_cv_ until the count is zero.
std::string BlockIdForCounter(uint64_t counter, size_t width) {
  std::string bytes(width, '\0');
  // A width below 8 keeps just the low bytes, so at width 1 counters 1 and 257 share an id; a
  // wider id is padded with zero bytes. Counter 1 at width 8 encodes to AQAAAAAAAAA=.
  for (size_t i = 0; i < width && i < sizeof counter; ++i)
    bytes[i] = static_cast<char>((counter >> (8 * i)) & 0xff);
  return Base64Encode(bytes);
}

// One queued block. Whoever drops the last reference without the block having been settled
// (a pool that refused or discarded the task) settles it as cancelled, so the continuation
// always runs and the in-flight count always drops.
class AsyncBlockUploader::Pending {
 public:
  // body_ is built from data_, so data_ has to stay declared before it. With shared data the view
  // points into the string kept here; without it, the caller's own view is used.
  Pending(AsyncBlockUploader* owner, std::string id, std::shared_ptr<const std::string> data,
          std::string_view body, Continuation done)
      : owner_(owner),
        id_(std::move(id)),
        data_(std::move(data)),
        body_(data_ != nullptr ? std::string_view(*data_) : body),
        done_(std::move(done)) {}
  ~Pending() {
    // owner_ is touched only while the block is unsettled, so a settled Pending may be released
    // after the uploader is gone.
    if (!settled_.load()) {
      BlockUploadResult result;
      result.block_id = id_;
      result.size = static_cast<int64_t>(body_.size());
      result.outcome.error_code = kCancelledCode;
      result.outcome.error_message = "block task was not run";
      result.outcome.cancelled = true;
      result.outcome.transport = http::TransportStatus::kAborted;
      owner_->Finish(*this, std::move(result));
    }
  }
  Pending(const Pending&) = delete;
  Pending& operator=(const Pending&) = delete;

 private:
  friend class AsyncBlockUploader;
  AsyncBlockUploader* owner_;
  std::string id_;
  std::shared_ptr<const std::string> data_;  // null when the caller owns the bytes
  std::string_view body_;
  Continuation done_;
  std::atomic<bool> settled_{false};
};

AsyncBlockUploader::AsyncBlockUploader(std::shared_ptr<AzureBlobClient> client, ThreadPool* pool,
                                       std::string container, std::string blob,
                                       CancellationToken parent, AsyncBlockUploaderOptions options)
    : client_(std::move(client)),
      pool_(pool),
      container_(std::move(container)),
      blob_(std::move(blob)),
      options_(std::move(options)),
      source_(parent) {
  if (!options_.put_block) {
    // A raw pointer is enough: client_ is a member and keeps the client alive as long as options_
    // holds this call.
    AzureBlobClient* c = client_.get();
    options_.put_block = [c](const PutBlockRequest& r) {
      return c->PutBlock(r);
    };
  }
}

AsyncBlockUploader::~AsyncBlockUploader() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (in_flight_ == 0)
    return;
  // Cancelling happens without mutex_, because a callback like the one WaitIdle registers takes
  // that mutex and would deadlock if it ran on this thread.
  lock.unlock();
  source_.Cancel();
  lock.lock();
  // Cancelled transfers end within about a second; the bound covers a pool whose threads are
  // all busy with other work.
  if (!idle_cv_.wait_for(lock, std::chrono::seconds(120), [this] { return in_flight_ == 0; })) {
    LogPrintf(kLogError, "AsyncBlockUploader: %lld blocks of %s still in flight at destruction",
              static_cast<long long>(in_flight_), blob_.c_str());
  }
}

void AsyncBlockUploader::Submit(std::string block_id, std::shared_ptr<const std::string> data,
                                Continuation done) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Counted before queueing; otherwise the task could finish first, or a waiter could see zero
    // while this block is on its way.
    ++in_flight_;
  }
  if (!data)
    data = std::make_shared<const std::string>();
  Queue(std::make_shared<Pending>(this, std::move(block_id), std::move(data), std::string_view(),
                                  std::move(done)));
}

void AsyncBlockUploader::Submit(std::string block_id, std::string_view body, Continuation done) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++in_flight_;
  }
  Queue(std::make_shared<Pending>(this, std::move(block_id), nullptr, body, std::move(done)));
}

void AsyncBlockUploader::Queue(std::shared_ptr<Pending> pending) {
  try {
    // The task holds its own reference to the block. If the pool drops the task unrun, that
    // reference goes with it and the destructor of Pending settles the block.
    pool_->enqueueWithStartTime(ThreadPool::Now(), [this, pending]() mutable {
      Run(pending);
      pending.reset();
    });
  } catch (const std::exception& e) {
    // The task and its copy of `pending` are gone; ours settles the block when it goes.
    LogPrintf(kLogError, "AsyncBlockUploader: cannot queue block of %s: %s", blob_.c_str(),
              e.what());
  }
}

void AsyncBlockUploader::Run(const std::shared_ptr<Pending>& pending) {
  BlockUploadResult result;
  result.block_id = pending->id_;
  result.size = static_cast<int64_t>(pending->body_.size());
  PutBlockRequest request;
  request.container = container_;
  request.blob = blob_;
  request.block_id = pending->id_;
  request.body = pending->body_;
  request.send_md5 = options_.send_md5;
  request.cancel = source_.Token();
  try {
    // One request object serves all attempts, so the bytes behind its body view must stay readable
    // until the last attempt ends.
    Outcome<NoResult> o = RunWithLinearRetry(options_.retry, request.cancel,
                                             [&] { return options_.put_block(request); });
    result.outcome = o;
  } catch (const std::exception& e) {
    result.outcome.success = false;
    result.outcome.error_code = "Exception";
    result.outcome.error_message = e.what();
  }
  Finish(*pending, std::move(result));
}

void AsyncBlockUploader::Finish(Pending& pending, BlockUploadResult result) {
  // The exchange lets one caller through, so a second call for the same block neither runs the
  // continuation nor lowers the count again.
  if (pending.settled_.exchange(true))
    return;
  if (!result.outcome.success) {
    bool first = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Blocks that end as cancelled because of an earlier failure find failed_ set, so they
      // neither replace the root cause nor add a log line.
      if (!failed_) {
        failed_ = true;
        first = true;
        first_failure_ = result.outcome;
      }
    }
    if (first) {
      LogPrintf(kLogError, "UploadChunk: block %s of %s: %s %s", result.block_id.c_str(),
                blob_.c_str(), result.outcome.error_code.c_str(),
                result.outcome.error_message.c_str());
      source_.Cancel();  // the other blocks of this blob are of no use now
    }
  }
  // An exception from the continuation stops here; if it escaped, the count below would not drop
  // and waiters would hang.
  try {
    if (pending.done_)
      pending.done_(result);
  } catch (...) {
    LogPrintf(kLogError, "AsyncBlockUploader: continuation of %s raised an exception",
              blob_.c_str());
  }
  std::lock_guard<std::mutex> lock(mutex_);
  --in_flight_;
  // Notified with mutex_ still held, so a destructor waiting for zero cannot return and destroy
  // idle_cv_ during this call.
  idle_cv_.notify_all();
}

void AsyncBlockUploader::Cancel() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // An earlier real failure is kept; the cancellation is recorded only when nothing failed
    // before.
    if (!failed_) {
      failed_ = true;
      first_failure_.error_code = kCancelledCode;
      first_failure_.error_message = "cancelled";
      first_failure_.cancelled = true;
      first_failure_.transport = http::TransportStatus::kAborted;
    }
  }
  source_.Cancel();
}

AsyncBlockUploader::WaitResult AsyncBlockUploader::WaitIdle(std::chrono::milliseconds timeout,
                                                            const CancellationToken& cancel) {
  const uint64_t registration = cancel.Register([this] {
    // Taking the mutex before notifying closes the gap between a waiter's test of its condition
    // and its sleep, where the wake-up would be lost.
    std::lock_guard<std::mutex> lock(mutex_);
    idle_cv_.notify_all();
  });
  WaitResult result;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    const bool done =
        idle_cv_.wait_for(lock, timeout, [&] { return in_flight_ == 0 || cancel.IsCancelled(); });
    // The count is tested first: if the last block ends just as the token is cancelled or the time
    // runs out, the result is kIdle.
    result = in_flight_ == 0 ? WaitResult::kIdle
             : done          ? WaitResult::kCancelled
                             : WaitResult::kTimedOut;
  }
  cancel.Unregister(registration);
  return result;
}

int64_t AsyncBlockUploader::InFlight() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return in_flight_;
}

bool AsyncBlockUploader::Failed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return failed_;
}

OutcomeBase AsyncBlockUploader::FirstFailure() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!failed_) {
    OutcomeBase ok;
    ok.success = true;
    return ok;
  }
  return first_failure_;
}

}  // namespace tovi::azure
