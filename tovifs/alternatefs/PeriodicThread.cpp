// The periodic worker thread.
#include "tovifs/alternatefs/PeriodicThread.h"

#include <chrono>

namespace tovi {

void PeriodicThread::Start(int64_t period_ms, std::function<void()> job) {
  Stop();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = false;
  }
  worker_ = std::thread([this, period_ms, job = std::move(job)]() mutable {
    Run(period_ms, std::move(job));
  });
}

void PeriodicThread::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  if (worker_.joinable()) {
    worker_.join();
  }
}

void PeriodicThread::Run(int64_t period_ms, std::function<void()> job) {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stop_) {
    if (period_ms > 0) {
      // A full period must pass without a stop request; any wake-up starts a new period.
      auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(period_ms);
      if (wake_.wait_until(lock, deadline, [this] { return stop_; })) {
        break;
      }
    }
    job();
  }
}

}  // namespace tovi
