#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cloudapi/http/RetryExponential.h"
#include "tovifs/foundation/OptionSet.h"
#include "tovifs/foundation/ProcessLogger.h"

namespace tovi {
namespace {

// A fake clock: sleeping and waiting only move its time forward and record the sleep, so the
// policy's pacing can be checked without waiting.
class FakeClock final : public RetryClock {
 public:
  explicit FakeClock(int64_t start_us = 1'700'000'000'000'000) : now_us_(start_us) {}
  int64_t NowMicros() override { return now_us_; }
  void SleepMillis(int64_t ms) override {
    sleeps_.push_back(ms);
    now_us_ += ms * 1000;
  }
  void WaitUntil(std::condition_variable&, std::unique_lock<std::mutex>&,
                 int64_t target_us) override {
    if (target_us > now_us_)
      now_us_ = target_us;
    ++waits_;
  }
  void Advance(int64_t us) { now_us_ += us; }

  int64_t now_us_;
  std::vector<int64_t> sleeps_;
  int waits_ = 0;
};

RetrySettings Settings(float factor, int64_t cap_ms = 120000) {
  RetrySettings s;
  s.retry_factor = factor;
  s.max_retry_after_ms = cap_ms;
  return s;
}

TEST(RetryExponentialTest, AttemptAndOverrideLimitsFollowTheFactor) {
  struct Case {
    int32_t attempts;
    float factor;
    int32_t limit;
    int32_t override_limit;
  };
  const Case kCases[] = {
      {2, 1.0f, 2, 4}, {2, 1.5f, 3, 6}, {5, 1.5f, 7, 15}, {64, 1.0f, 64, 128},
      {1, 1.0f, 1, 2}, {3, 0.1f, 1, 0}, {0, 1.0f, 1, 0},  {32, 2.0f, 64, 128},
  };
  FakeClock clock;
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.attempts << " x " << c.factor);
    RetryExponential r("t", c.attempts, 10, 1000, 3.0f, nullptr, Settings(c.factor), clock);
    EXPECT_EQ(r.attempt_limit(), c.limit);
    EXPECT_EQ(r.override_limit(), c.override_limit);
  }
}

TEST(RetryExponentialTest, ConstructionReadsTheProcessWideSettings) {
  const RetrySettings saved = GetRetrySettings();
  SetRetrySettings(Settings(1.5f));
  RetryExponential r("t", 5, 10, 1000, 3.0f);
  SetRetrySettings(saved);
  EXPECT_EQ(r.attempt_limit(), 7);
  EXPECT_EQ(r.override_limit(), 15);
}

// What users set in TOVI_OPTIONS reaches the policy: the factor and the Retry-After bound.
TEST(RetryExponentialTest, UserOptionsSetTheFactorAndTheRetryAfterBound) {
  const RetrySettings saved = GetRetrySettings();
  OptionSet options;
  options.ParseOptions("retry-multiplier=1.5 retry-after-max=20", false, true, " ");
  const RetrySettings settings = GetRetrySettings();
  SetRetrySettings(saved);
  EXPECT_FLOAT_EQ(settings.retry_factor, 1.5f);
  EXPECT_EQ(settings.max_retry_after_ms, 20000);

  FakeClock clock;
  RetryExponential r("t", 2, 10, 1000, 3.0f, nullptr, settings, clock);
  EXPECT_EQ(r.attempt_limit(), 3);
  int calls = 0;
  r.Execute([&] { return ++calls; }, [](int c) { return c == 2; },
            [](int) { return int64_t{3'600'000}; });  // "retry-after: 3600"
  EXPECT_EQ(clock.sleeps_, std::vector<int64_t>{20000});
}

TEST(RetryExponentialTest, BackOffGrowsToTheMaximumWithinJitterBounds) {
  struct Case {
    int32_t initial, max;
    float multiplier;
    std::vector<int64_t> delays;
  };
  const Case kCases[] = {
      {10, 1000, 3.0f, {10, 30, 90, 270, 810, 1000, 1000}},
      {100, 1000, 3.0f, {100, 300, 900, 1000}},
      {200, 1000, 3.0f, {200, 600, 1000}},
      {100, 10000, 3.0f, {100, 300, 900, 2700, 8100, 10000}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.initial);
    FakeClock clock;
    const int32_t attempts = static_cast<int32_t>(c.delays.size()) + 1;
    RetryExponential r("S3ClientFileOps::CreateFile::PutObject", attempts, c.initial, c.max,
                       c.multiplier, nullptr, Settings(1.0f), clock);
    int calls = 0;
    const int result = r.Execute([&] { return ++calls; }, [](int) { return false; });
    EXPECT_EQ(result, attempts);  // the last failing result comes back
    EXPECT_EQ(calls, attempts);
    ASSERT_EQ(clock.sleeps_.size(), c.delays.size());
    for (size_t i = 0; i < c.delays.size(); ++i) {
      EXPECT_GE(clock.sleeps_[i], c.delays[i] * 7 / 10) << i;
      EXPECT_LE(clock.sleeps_[i], c.delays[i] * 13 / 10) << i;
    }
  }
}

TEST(RetryExponentialTest, SuccessStopsAndTheLastAttemptMaySucceed) {
  struct Case {
    int32_t attempts;
    int succeed_on;  // 0: never
    int expected_calls;
    bool expected_success;
  };
  const Case kCases[] = {
      {1, 0, 1, false}, {1, 1, 1, true}, {3, 3, 3, true}, {3, 0, 3, false}, {5, 2, 2, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.attempts << "/" << c.succeed_on);
    FakeClock clock;
    RetryExponential r("t", c.attempts, 10, 1000, 3.0f, nullptr, Settings(1.0f), clock);
    int calls = 0;
    const bool ok = r.Execute([&] { return ++calls == c.succeed_on; }, [](bool b) { return b; });
    EXPECT_EQ(ok, c.expected_success);
    EXPECT_EQ(calls, c.expected_calls);
    EXPECT_EQ(clock.sleeps_.size(), static_cast<size_t>(c.expected_calls - 1));
  }
}

TEST(RetryExponentialTest, CallerDelayCountsAgainstTheOverrideLimitAndIsCapped) {
  struct Case {
    int32_t attempts;
    int64_t caller_delay_ms;
    int64_t cap_ms;
    int expected_calls;         // with a server that never succeeds
    int64_t expected_sleep_ms;  // each caller-delayed sleep; 0: none recorded
  };
  const Case kCases[] = {
      {64, 3000, 120000, 1 + 128, 3000},    // 429 "retry-after: 3"
      {64, 0, 120000, 1 + 128, 0},          // "retry-after: 0" retries at once
      {64, -5000, 120000, 1 + 128, 0},      // a date in the past retries at once
      {4, 3'600'000, 60000, 1 + 8, 60000},  // a huge wish waits only the cap
      {1, 3000, 120000, 1, 0},              // one attempt: no retry whatever it says
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.attempts << " " << c.caller_delay_ms);
    FakeClock clock;
    RetryExponential r("t", c.attempts, 10, 1000, 3.0f, nullptr, Settings(1.0f, c.cap_ms), clock);
    int calls = 0;
    r.Execute([&] { return ++calls; }, [](int) { return false; },
              [&](int) { return c.caller_delay_ms; });
    EXPECT_EQ(calls, c.expected_calls);
    EXPECT_EQ(r.attempt(), 1);  // overridden retries leave the attempt number alone
    // Every retry after a positive delay slept exactly that delay; none slept otherwise.
    const std::vector<int64_t> expected(
        c.expected_sleep_ms > 0 ? static_cast<size_t>(c.expected_calls - 1) : 0,
        c.expected_sleep_ms);
    EXPECT_EQ(clock.sleeps_, expected);
  }
}

TEST(RetryExponentialTest, NoOpinionFromTheCallerFallsBackToBackOff) {
  FakeClock clock;
  RetryExponential r("t", 3, 100, 1000, 3.0f, nullptr, Settings(1.0f), clock);
  int calls = 0;
  r.Execute([&] { return ++calls; }, [](int) { return false; }, [](int) { return int64_t{-1}; });
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(r.override_count(), 0);
  ASSERT_EQ(clock.sleeps_.size(), 2u);
  EXPECT_GE(clock.sleeps_[0], 70);
  EXPECT_LE(clock.sleeps_[0], 130);
}

TEST(RetryExponentialTest, ManualWaitsAllowLimitWaitsThenRefuse) {
  FakeClock clock;
  RetryExponential r("t", 3, 10, 1000, 3.0f, nullptr, Settings(1.0f), clock);
  EXPECT_TRUE(r.WaitBeforeRetry(false));
  EXPECT_TRUE(r.WaitBeforeRetry(false));
  EXPECT_TRUE(r.WaitBeforeRetry(false));
  EXPECT_FALSE(r.WaitBeforeRetry(false));
  EXPECT_FALSE(r.WaitBeforeRetry(true));  // the attempt test applies whatever the flag
  EXPECT_EQ(clock.sleeps_.size(), 3u);

  RetryExponential o("t", 2, 10, 1000, 3.0f, nullptr, Settings(1.0f), clock);
  for (int i = 0; i < 4; ++i)
    EXPECT_TRUE(o.WaitBeforeRetry(true)) << i;
  EXPECT_FALSE(o.WaitBeforeRetry(true));
  EXPECT_FALSE(o.WaitBeforeRetry(false));  // override limit used up: gives up for good
  EXPECT_EQ(o.attempt(), 0);
  EXPECT_EQ(o.override_count(), 4);
}

TEST(RetryExponentialTest, JitterStaysWithinThirtyPercent) {
  bool below = false, above = false;
  for (int i = 0; i < 2000; ++i) {
    const int32_t j = RetryExponential::Jitter(1000);
    ASSERT_GE(j, 700);
    ASSERT_LT(j, 1300);
    below = below || j < 1000;
    above = above || j > 1000;
  }
  EXPECT_TRUE(below && above);  // successive waits get independent jitter
  EXPECT_EQ(RetryExponential::Jitter(0), 0);
}

TEST(RetryExponentialTest, ParseRetryAfterReadsSecondsAndHttpDates) {
  // 1994-11-06 08:49:37 UTC
  const int64_t now_us = int64_t{784111777} * 1000000;
  struct Case {
    const char* value;
    int64_t expected_ms;
  };
  const Case kCases[] = {
      {"3", 3000},
      {"  7xyz", 7000},
      {"+2", 2000},
      {"-2", -2000},
      {"0", 0},
      {"", -1},
      {"soon", -1},
      {"Sun, 06 Nov 1994 08:49:47 GMT", 10000},
      {"Sun, 06 Nov 1994 08:49:27 GMT", -10000},
      {"Sun, 06 Nov 1994 08:49:37 UTC", -1},
      {"Sun, 06 Foo 1994 08:49:37 GMT", -1},
      {"99999999999999999999999", (int64_t{1} << 40) * 1000},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(ParseRetryAfter(c.value, now_us), c.expected_ms);
  }
}

TEST(RetryExponentialTest, RetryAfterIsOnlyHonouredFor429) {
  const std::map<std::string, std::string> with{{"retry-after", "3"}};
  const std::map<std::string, std::string> without;
  EXPECT_EQ(RetryAfterMillisFor(429, with), 3000);
  EXPECT_EQ(RetryAfterMillisFor(503, with), -1);
  EXPECT_EQ(RetryAfterMillisFor(429, without), -1);
}

TEST(RetryExponentialTest, SharedCooldownDelaysOthersAndOnlyMovesForward) {
  FakeClock clock;
  auto state = std::make_shared<RetryExponential::SharedRetryState>();
  EXPECT_FALSE(state->Waiting());
  // With no cool-down in force a part request starts at once.
  RetryExponential::SharedRetryState::WaitCooldown(state, 0, clock);
  EXPECT_EQ(clock.waits_, 0);

  RetryExponential a("a", 5, 10, 1000, 3.0f, state, Settings(1.0f), clock);
  const int64_t start = clock.NowMicros();
  ASSERT_TRUE(a.WaitBeforeRetry(false));
  const int64_t first_deadline = state->DeadlineMicros();
  EXPECT_EQ(first_deadline, start + 10000);
  EXPECT_GE(clock.NowMicros(), first_deadline);  // A itself waited the cool-down out
  EXPECT_EQ(a.current_delay_ms(), 30);           // the shared path backs off too
  EXPECT_FALSE(state->Waiting());

  // A later failure with a later target moves the deadline forward...
  RetryExponential b("b", 5, 100, 1000, 3.0f, state, Settings(1.0f), clock);
  ASSERT_TRUE(b.WaitBeforeRetry(false));
  const int64_t second_deadline = state->DeadlineMicros();
  EXPECT_GT(second_deadline, first_deadline);
  // ...and a target before it does not move it back.
  clock.now_us_ = first_deadline - 5000;
  RetryExponential c("c", 5, 1, 1000, 3.0f, state, Settings(1.0f), clock);
  ASSERT_TRUE(c.WaitBeforeRetry(false));
  EXPECT_EQ(state->DeadlineMicros(), second_deadline);
}

// The requests of an upload share a cool-down, and still back off: every try of one request
// waits longer than the one before, up to the policy's largest delay (they once all waited the
// first delay, and eight tries of a part passed in a tenth of a second).
TEST(RetryExponentialTest, SharedCooldownBacksOffLikeThePlainPath) {
  FakeClock clock;
  auto state = std::make_shared<RetryExponential::SharedRetryState>();
  RetryExponential shared("shared", 8, 10, 1000, 3.0f, state, Settings(1.0f), clock);
  const int64_t start = clock.NowMicros();
  std::vector<int32_t> delays;
  while (shared.WaitBeforeRetry(false)) {
    delays.push_back(shared.current_delay_ms());
  }
  EXPECT_EQ(delays, (std::vector<int32_t>{30, 90, 270, 810, 1000, 1000, 1000, 1000}));
  EXPECT_EQ(shared.attempt(), 8);
  EXPECT_EQ(shared.current_delay_ms(), 1000);
  // 10 + 30 + 90 + 270 + 810 + 1000 + 1000 + 1000 ms of cool-down, give or take the jitter.
  EXPECT_GE(clock.NowMicros() - start, int64_t{2000} * 1000);
}

TEST(RetryExponentialTest, WaitingThreadReturnsOnlyAfterTheSharedDeadline) {
  auto state = std::make_shared<RetryExponential::SharedRetryState>();
  RetryExponential a("a", 5, 50, 1000, 3.0f, state);
  std::thread waiter;
  int64_t returned_at = 0;
  // A fails and sets the deadline; B, which arrives during the cool-down, must not start early.
  std::thread failing([&] { a.WaitBeforeRetry(false); });
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (state->DeadlineMicros() == 0 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::yield();
  }
  EXPECT_NE(state->DeadlineMicros(), 0);
  waiter = std::thread([&] {
    RetryExponential::SharedRetryState::WaitCooldown(state, 0);
    returned_at = SystemRetryClock().NowMicros();
  });
  failing.join();
  waiter.join();
  EXPECT_GE(returned_at, state->DeadlineMicros());
  EXPECT_FALSE(state->Waiting());
}

// Collects the process log of one test in a temporary file.
class CapturedLog {
 public:
  CapturedLog() {
    // Lower case only: the logger's setting is read case-insensitively, path included.
    dir_ = "/tmp/qb-retry-log-" + std::to_string(getpid());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directory(dir_);
    path_ = dir_ + "/retry.log";
    setenv("TOVI_LOG", ("debug," + path_).c_str(), 1);
    unsetenv("TOVI_CLOUD_DEBUG");
    CreateProcessLogger();
  }
  ~CapturedLog() {
    DestroyProcessLogger();
    unsetenv("TOVI_LOG");
    if (!dir_.empty())
      std::filesystem::remove_all(dir_);
  }
  // Every line so far containing `needle`.
  std::vector<std::string> Lines(const std::string& needle) {
    if (GetProcessLogger() && GetProcessLogger()->Output())
      fflush(GetProcessLogger()->Output());
    std::ifstream in(path_);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) {
      if (line.find(needle) != std::string::npos)
        out.push_back(line);
    }
    return out;
  }

 private:
  std::string dir_;
  std::string path_;
};

TEST(RetryExponentialTest, EachRetryLogsOneLineHeadedByTheLabel) {
  CapturedLog log;
  FakeClock clock;
  RetryExponential r("S3ClientFileOps::CreateFile::PutObject", 2, 10, 1000, 3.0f, nullptr,
                     Settings(1.0f), clock);
  int calls = 0;
  r.Execute([&] { return ++calls; }, [](int) { return false; });
  ASSERT_EQ(calls, 2);
  const auto lines = log.Lines("S3ClientFileOps::CreateFile::PutObject: Retrying after ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("ms (2 of 2)"), std::string::npos) << lines[0];
  const size_t at = lines[0].find("Retrying after ") + 15;
  const int delay = std::atoi(lines[0].c_str() + at);
  EXPECT_GE(delay, 7);
  EXPECT_LE(delay, 13);

  // A single attempt fails without any line.
  RetryExponential once("OnlyOnce::Op", 1, 10, 1000, 3.0f, nullptr, Settings(1.0f), clock);
  once.Execute([] { return 0; }, [](int) { return false; });
  EXPECT_TRUE(log.Lines("OnlyOnce::Op").empty());

  // A caller-delayed retry says so and keeps the attempt number.
  RetryExponential throttled("Throttled::Op", 64, 10, 1000, 3.0f, nullptr, Settings(1.0f), clock);
  int sends = 0;
  throttled.Execute([&] { return ++sends; }, [](int n) { return n == 2; },
                    [](int) { return int64_t{3000}; });
  const auto overridden = log.Lines(
      "Throttled::Op: Retrying after 3000ms (1 of 64), cooldown "
      "overridden by caller");
  EXPECT_EQ(overridden.size(), 1u);
}

}  // namespace
}  // namespace tovi
