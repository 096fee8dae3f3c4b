// The one retry policy under which every cloud request runs: exponential back-off with a
// ±30 % jitter, an attempt limit scaled by the process-wide retry factor, an optional delay the
// caller derives from the server's answer (capped), and an optional cool-down deadline shared
// by the concurrent requests of one upload.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace tovi {

// What the policy takes from the process-wide cloud options: the retry factor
// (`retry-multiplier`) and the Retry-After bound (`retry-after-max`, in seconds), pushed when
// the options are applied (CloudOptions::Apply); programs without options keep the defaults.
struct RetrySettings {
  float retry_factor = 1.0f;  // multiplies every attempt count; no bounds
  // Upper bound on a delay a server asks for (Retry-After); a larger wish waits this long;
  // negative: no bound.
  int64_t max_retry_after_ms = 120000;
};

// The process-wide settings (GetRetryFactor and GetMaxRetryAfterMillis of the cloud options),
// read by every RetryExponential construction that is given none. SetRetrySettings replaces
// both. Thread-safe.
void SetRetrySettings(const RetrySettings& settings);
RetrySettings GetRetrySettings();

// Time and sleeping as the policy sees them; tests inject their own. Implementations must be
// thread-safe.
class RetryClock {
 public:
  virtual ~RetryClock() = default;
  // Wall-clock microseconds since 1970-01-01 UTC.
  virtual int64_t NowMicros() = 0;
  virtual void SleepMillis(int64_t ms) = 0;
  // Waits on `cv` (with `lock` held on entry and exit) until notified or until the clock
  // reaches `target_us`.
  virtual void WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                         int64_t target_us) = 0;
};

// The system wall clock and real sleeps.
RetryClock& SystemRetryClock();

// The delay a Retry-After value asks for, in milliseconds, or -1: a base-10 integer of seconds
// (leading white space, optional sign, text after the digits ignored) or an RFC 1123 HTTP date
// ("Sun, 06 Nov 1994 08:49:37 GMT"; milliseconds from `now_us`, negative when past).
int64_t ParseRetryAfter(std::string_view value, int64_t now_us);
int64_t ParseRetryAfter(std::string_view value);

// The caller delay of an HTTP answer: ParseRetryAfter of its "retry-after" header when the
// status is 429, otherwise -1. `headers` is any map from lower-case names to values.
template <class HeaderMap>
int64_t RetryAfterMillisFor(int64_t http_status, const HeaderMap& headers) {
  if (http_status != 429)
    return -1;
  auto it = headers.find("retry-after");
  if (it == headers.end())
    return -1;
  return ParseRetryAfter(it->second);
}

// One object serves one retried operation and is used by one thread at a time (not
// thread-safe); its SharedRetryState may be shared between threads.
class RetryExponential {
 public:
  // The cool-down deadline shared by the part requests of one upload. Thread-safe.
  class SharedRetryState {
   public:
    // Blocks while a cool-down is in force, until the deadline plus |extra_ms|. The first
    // thread that finds it over ends it for all. Bounded by the deadline, which only moves
    // forward and is set at most one current delay ahead per failure.
    static void WaitCooldown(const std::shared_ptr<SharedRetryState>& state, int64_t extra_ms,
                             RetryClock& clock = SystemRetryClock());

    int64_t DeadlineMicros() const;
    bool Waiting() const { return waiting_.load(); }

   private:
    friend class RetryExponential;
    // Moves the deadline to `target_us` when that is later and not already past; returns
    // true when it moved.
    bool Extend(int64_t target_us, RetryClock& clock);

    mutable std::mutex mutex_;  // guards deadline_us_
    int64_t deadline_us_ = 0;
    std::atomic<bool> waiting_{false};
    std::condition_variable cv_;
  };

  // Uses the process-wide settings and the system clock.
  RetryExponential(std::string name, int32_t attempts, int32_t initial_delay_ms,
                   int32_t max_delay_ms, float multiplier,
                   std::shared_ptr<SharedRetryState> shared_state = nullptr);
  // Explicit settings and clock (the clock must outlive the policy).
  RetryExponential(std::string name, int32_t attempts, int32_t initial_delay_ms,
                   int32_t max_delay_ms, float multiplier,
                   std::shared_ptr<SharedRetryState> shared_state, const RetrySettings& settings,
                   RetryClock& clock);

  // Runs `call` until `succeeded(result)` holds or the policy gives up, and returns the last
  // result. `caller_delay(result)` (optional) answers a delay in milliseconds, or -1 for none;
  // such retries count against the override limit rather than the attempt limit.
  template <class Call, class Succeeded>
  auto Execute(Call&& call, Succeeded&& succeeded) {
    using R = std::invoke_result_t<Call&>;
    return Execute(std::forward<Call>(call), std::forward<Succeeded>(succeeded),
                   std::function<int64_t(const R&)>());
  }
  template <class Call, class Succeeded, class CallerDelay>
  auto Execute(Call&& call, Succeeded&& succeeded, CallerDelay&& caller_delay) {
    using R = std::invoke_result_t<Call&>;
    current_delay_ms_ = initial_delay_ms_;
    attempt_ = 1;
    for (;;) {
      R result = call();
      if (succeeded(static_cast<const R&>(result)))
        return result;
      if (attempt_ >= attempt_limit_)
        return result;
      int64_t delay = -1;
      if (HasCallable(caller_delay))
        delay = caller_delay(static_cast<const R&>(result));
      if (delay != -1) {
        if (!TakeOverride())
          return result;
        SleepForCaller(delay);
        continue;
      }
      if (!WaitBeforeRetry(false))
        return result;
    }
  }

  // Waits before the caller's next try: true after waiting, false when the policy gives up
  // (nothing waited). `override` counts the retry against the override limit.
  bool WaitBeforeRetry(bool override);

  // `delay_ms` moved by a uniform random fraction in [-0.3, 0.3), truncated. Thread-safe.
  static int32_t Jitter(int32_t delay_ms);

  const std::string& name() const { return name_; }
  int32_t attempt_limit() const { return attempt_limit_; }
  int32_t override_limit() const { return override_limit_; }
  int32_t attempt() const { return attempt_; }
  int32_t override_count() const { return override_count_; }
  int32_t current_delay_ms() const { return current_delay_ms_; }

 private:
  template <class F>
  static bool HasCallable(const F& f) {
    if constexpr (std::is_constructible_v<bool, const F&>) {
      return static_cast<bool>(f);
    } else {
      return true;
    }
  }
  // Counts one caller-delayed retry; false when the override limit is used up.
  bool TakeOverride();
  // Logs and sleeps a caller-requested delay, capped by the settings.
  void SleepForCaller(int64_t delay_ms);

  std::shared_ptr<SharedRetryState> shared_state_;
  std::string name_;
  int32_t attempt_limit_;
  int32_t initial_delay_ms_;
  int32_t max_delay_ms_;
  float multiplier_;
  int32_t current_delay_ms_;
  int32_t attempt_ = 0;
  int32_t override_limit_;
  int32_t override_count_ = 0;
  int64_t max_retry_after_ms_;
  RetryClock* clock_;
};

}  // namespace tovi
