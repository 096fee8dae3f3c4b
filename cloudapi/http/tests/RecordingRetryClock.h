// Test helper: a retry clock that records the policy's sleeps instead of sleeping, and moves
// its own time forward by them, so retried requests run at once and their pacing can be read.
#pragma once

#include <algorithm>
#include <vector>

#include "cloudapi/http/RetryExponential.h"

namespace tovi::testing {

class RecordingRetryClock final : public RetryClock {
 public:
  int64_t NowMicros() override { return now_us_; }
  void SleepMillis(int64_t ms) override {
    sleeps_.push_back(ms);
    now_us_ += ms * 1000;
  }
  void WaitUntil(std::condition_variable&, std::unique_lock<std::mutex>&, int64_t t) override {
    now_us_ = std::max(now_us_, t);
  }
  int64_t now_us_ = 1'700'000'000'000'000;
  std::vector<int64_t> sleeps_;
};

}  // namespace tovi::testing
