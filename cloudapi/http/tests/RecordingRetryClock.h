// Test helper: a retry clock that records the policy's sleeps instead of sleeping, and moves
// its own time forward by them, so retried requests run at once and their pacing can be read.
// Requests retried on several threads at once (a parallel listing) share one clock, so its
// time and record are kept under a lock; read them once the requests have ended.
#pragma once

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "cloudapi/http/RetryExponential.h"

namespace tovi::testing {

class RecordingRetryClock final : public RetryClock {
 public:
  int64_t NowMicros() override { return now_us_.load(); }
  void SleepMillis(int64_t ms) override {
    std::lock_guard<std::mutex> lock(record_mutex_);
    sleeps_.push_back(ms);
    now_us_ += ms * 1000;
  }
  void WaitUntil(std::condition_variable&, std::unique_lock<std::mutex>&, int64_t t) override {
    int64_t now = now_us_.load();
    while (now < t && !now_us_.compare_exchange_weak(now, t)) {
    }
  }
  std::atomic<int64_t> now_us_{1'700'000'000'000'000};
  std::vector<int64_t> sleeps_;

 private:
  std::mutex record_mutex_;
};

}  // namespace tovi::testing
