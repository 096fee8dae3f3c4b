// The shared state behind cancellation sources and tokens.
#include "cloudapi/azure/CancellationToken.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "tovifs/foundation/ProcessLogger.h"

namespace tovi::azure {

struct CancellationState {
  std::atomic<bool> cancelled{false};
  std::mutex mutex;  // guards callbacks, next_id, running, runner
  std::condition_variable cv;
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t next_id = 1;
  bool running = false;  // the cancelling thread is running the callbacks
  std::thread::id runner;

  void Cancel() {
    std::map<uint64_t, std::function<void()>> run;
    {
      std::lock_guard<std::mutex> lock(mutex);
      // The flag is set under the mutex, though atomic, so Register either gets its callback into
      // the map before the swap or sees the flag, and WaitFor cannot miss the wake-up.
      if (cancelled.exchange(true))
        return;
      run.swap(callbacks);
      running = true;
      runner = std::this_thread::get_id();
    }
    cv.notify_all();  // sleepers in WaitFor
    // The callbacks run from a local map with no lock held, so they may call Register or
    // Unregister on this state without deadlock.
    for (auto& [id, callback] : run) {
      try {
        callback();
      } catch (...) {
        LogPrintf(kLogError, "Cancellation callback raised an exception");
      }
    }
    {
      std::lock_guard<std::mutex> lock(mutex);
      running = false;
    }
    // Wakes an Unregister that waits for running to clear.
    cv.notify_all();
  }
};

bool CancellationToken::IsCancelled() const {
  return state_ != nullptr && state_->cancelled.load();
}

uint64_t CancellationToken::Register(std::function<void()> callback) const {
  if (state_ == nullptr)
    return 0;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (!state_->cancelled.load()) {
      const uint64_t id = state_->next_id++;
      state_->callbacks.emplace(id, std::move(callback));
      return id;
    }
  }
  // The lock is released by now, so the callback may use the token.
  callback();
  return 0;
}

void CancellationToken::Unregister(uint64_t id) const {
  if (state_ == nullptr || id == 0)
    return;
  std::unique_lock<std::mutex> lock(state_->mutex);
  // A callback still in the map has not been taken by Cancel and now cannot be.
  if (state_->callbacks.erase(id) > 0)
    return;
  // A callback that unregisters itself runs on the runner thread and would wait for its own end.
  // Other threads wait for the whole batch, not just for this id.
  if (state_->running && state_->runner != std::this_thread::get_id()) {
    if (!state_->cv.wait_for(lock, std::chrono::seconds(10), [this] { return !state_->running; }))
      LogPrintf(kLogWarning, "Cancellation callbacks still running after 10 s");
  }
}

bool CancellationToken::WaitFor(std::chrono::milliseconds timeout) const {
  if (state_ == nullptr) {
    std::this_thread::sleep_for(timeout);
    return false;
  }
  std::unique_lock<std::mutex> lock(state_->mutex);
  // The predicate covers spurious wake-ups and a token already cancelled.
  return state_->cv.wait_for(lock, timeout, [this] { return state_->cancelled.load(); });
}

CancellationSource::CancellationSource() : state_(std::make_shared<CancellationState>()) {}

CancellationSource::CancellationSource(const CancellationToken& parent)
    : state_(std::make_shared<CancellationState>()), parent_(parent) {
  // The parent holds only a weak reference, so a linked source may go before its parent.
  std::weak_ptr<CancellationState> weak = state_;
  // With a parent already cancelled the lambda runs right here, so the new source starts out
  // cancelled and the id is 0.
  parent_registration_ = parent_.Register([weak] {
    if (auto state = weak.lock())
      state->Cancel();
  });
}

CancellationSource::~CancellationSource() {
  parent_.Unregister(parent_registration_);
}

void CancellationSource::Cancel() {
  state_->Cancel();
}

bool CancellationSource::IsCancelled() const {
  return state_->cancelled.load();
}

}  // namespace tovi::azure
