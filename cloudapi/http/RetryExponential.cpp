// The retry policy, its shared cool-down and the Retry-After parser.
#include "cloudapi/http/RetryExponential.h"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <thread>

#include "tovifs/foundation/CloudOptions.h"
#include "tovifs/foundation/ProcessLogger.h"

namespace tovi {

namespace {

// Works out whether and how long a failed request waits before its next try, and turns a
// Retry-After value into milliseconds. A policy fixes its attempt and override limits at
// construction. Each retry then goes either through TakeOverride and SleepForCaller, with a delay
// the caller supplied, or through WaitBeforeRetry, which sleeps a jittered delay and then grows
// it. Policies holding the same SharedRetryState push one deadline forward and wait on it
// together.
class SystemClock final : public RetryClock {
 public:
  int64_t NowMicros() override {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  void SleepMillis(int64_t ms) override {
    if (ms > 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }
  void WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                 int64_t target_us) override {
    // The target counts from the same epoch as NowMicros, so the wait must use the system clock
    // too. It can wake early, which is why WaitCooldown checks the time again in a loop.
    cv.wait_until(lock,
                  std::chrono::system_clock::time_point(std::chrono::microseconds(target_us)));
  }
};

// Attempt counts as the policy computes them: the single-precision product, truncated; the
// override limit doubles the product before truncating.
int32_t TruncateToInt32(float value) {
  if (!(value == value))
    return 0;  // NaN
  // As a float this constant rounds up to 2147483648, so the test catches exactly the values too
  // large for the cast below, which would be undefined for them.
  if (value >= 2147483647.0f)
    return 2147483647;
  if (value <= -2147483648.0f)
    return -2147483647 - 1;
  return static_cast<int32_t>(value);
}

int MonthIndex(std::string_view m) {
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (int i = 0; i < 12; ++i) {
    if (m == kMonths[i])
      return i;
  }
  return -1;
}

bool ParseDigits(std::string_view s, size_t pos, size_t count, int* out) {
  if (pos + count > s.size())
    return false;
  int v = 0;
  for (size_t i = 0; i < count; ++i) {
    const char c = s[pos + i];
    if (c < '0' || c > '9')
      return false;
    v = v * 10 + (c - '0');
  }
  *out = v;
  return true;
}

// "Sun, 06 Nov 1994 08:49:37 GMT" into seconds since the epoch.
bool ParseHttpDate(std::string_view s, int64_t* seconds) {
  static const char* const kDays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
  // The length test comes first because the fixed offsets here and below rely on it: day of month
  // at 5, month at 8, year at 12, time from 17.
  if (s.size() != 29 || s.substr(3, 2) != ", " || s[7] != ' ' || s[11] != ' ' || s[16] != ' ' ||
      s[19] != ':' || s[22] != ':' || s.substr(25) != " GMT") {
    return false;
  }
  bool day_ok = false;
  for (const char* d : kDays)
    day_ok = day_ok || s.substr(0, 3) == d;
  if (!day_ok)
    return false;
  std::tm tm{};
  int mday = 0, year = 0, hour = 0, minute = 0, second = 0;
  const int month = MonthIndex(s.substr(8, 3));
  if (month < 0 || !ParseDigits(s, 5, 2, &mday) || !ParseDigits(s, 12, 4, &year) ||
      !ParseDigits(s, 17, 2, &hour) || !ParseDigits(s, 20, 2, &minute) ||
      !ParseDigits(s, 23, 2, &second)) {
    return false;
  }
  // Second 60 admits a leap second; timegm carries it into the next minute.
  if (mday < 1 || mday > 31 || hour > 23 || minute > 59 || second > 60)
    return false;
  tm.tm_mday = mday;
  tm.tm_mon = month;
  // tm_year counts from 1900, so 1994 becomes 94. timegm reads the fields as UTC, whatever the
  // local time zone.
  tm.tm_year = year - 1900;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  *seconds = static_cast<int64_t>(timegm(&tm));
  return true;
}

}  // namespace

void SetRetrySettings(const RetrySettings& settings) {
  SetRetryFactor(settings.retry_factor);
  SetMaxRetryAfterMillis(settings.max_retry_after_ms);
}

RetrySettings GetRetrySettings() {
  RetrySettings settings;
  settings.retry_factor = GetRetryFactor();
  settings.max_retry_after_ms = GetMaxRetryAfterMillis();
  return settings;
}

RetryClock& SystemRetryClock() {
  // Built on first use and kept until the process exits, so policies can hold its address.
  static SystemClock clock;
  return clock;
}

int64_t ParseRetryAfter(std::string_view value, int64_t now_us) {
  size_t i = 0;
  while (i < value.size() && (value[i] == ' ' || value[i] == '\t' || value[i] == '\n' ||
                              value[i] == '\r' || value[i] == '\f' || value[i] == '\v')) {
    ++i;
  }
  bool negative = false;
  size_t j = i;
  if (j < value.size() && (value[j] == '+' || value[j] == '-')) {
    negative = value[j] == '-';
    ++j;
  }
  if (j < value.size() && value[j] >= '0' && value[j] <= '9') {
    // Seconds; absurdly large numbers saturate rather than overflow.
    constexpr int64_t kMaxSeconds = int64_t{1} << 40;
    int64_t seconds = 0;
    for (; j < value.size() && value[j] >= '0' && value[j] <= '9'; ++j) {
      // Capping at each digit keeps the next multiplication by ten, and the later one by 1000, far
      // inside 64 bits.
      seconds = std::min(kMaxSeconds, seconds * 10 + (value[j] - '0'));
    }
    return (negative ? -seconds : seconds) * 1000;
  }
  int64_t when = 0;
  if (ParseHttpDate(value.substr(i), &when)) {
    // HTTP dates have whole seconds, so the fraction of now is dropped: at 1500000 µs, a date of
    // second 10 gives 9000 ms.
    const int64_t now_seconds = now_us / 1000000;
    return (when - now_seconds) * 1000;
  }
  // Parsed results are multiples of 1000, so -1 cannot be mistaken for one.
  return -1;
}

int64_t ParseRetryAfter(std::string_view value) {
  return ParseRetryAfter(value, SystemRetryClock().NowMicros());
}

RetryExponential::RetryExponential(std::string name, int32_t attempts, int32_t initial_delay_ms,
                                   int32_t max_delay_ms, float multiplier,
                                   std::shared_ptr<SharedRetryState> shared_state)
    : RetryExponential(std::move(name), attempts, initial_delay_ms, max_delay_ms, multiplier,
                       std::move(shared_state), GetRetrySettings(), SystemRetryClock()) {}

RetryExponential::RetryExponential(std::string name, int32_t attempts, int32_t initial_delay_ms,
                                   int32_t max_delay_ms, float multiplier,
                                   std::shared_ptr<SharedRetryState> shared_state,
                                   const RetrySettings& settings, RetryClock& clock)
    : shared_state_(std::move(shared_state)),
      name_(std::move(name)),
      initial_delay_ms_(initial_delay_ms),
      max_delay_ms_(max_delay_ms),
      multiplier_(multiplier),
      current_delay_ms_(initial_delay_ms),
      max_retry_after_ms_(settings.max_retry_after_ms),
      clock_(&clock) {
  // With 5 attempts and a factor of 1.5 the product is 7.5: the attempt limit is 7, but the
  // override limit is 15, not 14.
  const float product = static_cast<float>(attempts) * settings.retry_factor;
  attempt_limit_ = TruncateToInt32(product);
  override_limit_ = TruncateToInt32(2.0f * product);
  // A factor that leaves less than one attempt would make the limit tests never match and
  // retry for ever; such a policy makes one attempt.
  if (attempt_limit_ < 1)
    attempt_limit_ = 1;
  if (override_limit_ < 0)
    override_limit_ = 0;
}

// An override leaves attempt_ and current_delay_ms_ alone, so a later ordinary retry resumes the
// back-off where it stood.
bool RetryExponential::TakeOverride() {
  if (override_count_ >= override_limit_)
    return false;
  ++override_count_;
  return true;
}

void RetryExponential::SleepForCaller(int64_t delay_ms) {
  // With a bound of 120000, a wish of 300000 sleeps 120000. A zero or negative delay, such as a
  // date already past, retries at once.
  if (max_retry_after_ms_ >= 0 && delay_ms > max_retry_after_ms_)
    delay_ms = max_retry_after_ms_;
  LogPrintf(kLogDebug, "%s: Retrying after %dms (%d of %d), cooldown overridden by caller",
            name_.c_str(), static_cast<int>(delay_ms), attempt_, attempt_limit_);
  if (delay_ms > 0)
    clock_->SleepMillis(delay_ms);
}

bool RetryExponential::WaitBeforeRetry(bool override) {
  // Execute starts attempt_ at 1 for the first call, so a limit of 3 allows two waits. Both limits
  // are tested before anything is counted, so a refusal changes nothing.
  if (attempt_ >= attempt_limit_)
    return false;
  // Applies to ordinary retries as well: once the overrides are spent, they stop too.
  if (override_count_ >= override_limit_)
    return false;
  if (override) {
    ++override_count_;
  } else {
    ++attempt_;
  }
  if (shared_state_) {
    // Widened before multiplying, since a delay above 2147 ms would overflow 32 bits in
    // microseconds.
    const int64_t target = clock_->NowMicros() + int64_t{current_delay_ms_} * 1000;
    shared_state_->Extend(target, *clock_);
    const int32_t j = Jitter(current_delay_ms_);
    LogPrintf(kLogDebug, "%s: Retrying after %dms (%d of %d), cool-down shared", name_.c_str(),
              j, attempt_, attempt_limit_);
    // Only the jitter's offset is passed, and WaitCooldown adds its size to the deadline: a delay
    // of 1000 jittered to 800 gives -200, so this caller aims for 200 ms after the deadline.
    SharedRetryState::WaitCooldown(shared_state_, int64_t{j} - current_delay_ms_, *clock_);
  } else {
    const int32_t j = Jitter(current_delay_ms_);
    LogPrintf(kLogDebug, "%s: Retrying after %dms (%d of %d)", name_.c_str(), j, attempt_,
              attempt_limit_);
    if (j > 0)
      clock_->SleepMillis(j);
  }
  // The delay grows on both paths: a request that shares its cool-down with the other parts
  // of an upload still backs off (without it, eight tries of a part passed in 0.1 s).
  const float grown = static_cast<float>(current_delay_ms_) * multiplier_;
  // Grown after the wait, so it applies to the next retry: 500 with multiplier 2 and maximum 3000
  // runs 500, 1000, 2000, 3000. The initial delay itself is not capped.
  current_delay_ms_ = std::min(max_delay_ms_, TruncateToInt32(grown));
  return true;
}

int32_t RetryExponential::Jitter(int32_t delay_ms) {
  std::random_device device;
  // A generator local to the call leaves no state to share between threads.
  std::mt19937 generator(device());
  const double first = generator();
  const double second = generator();
  // Two 32-bit draws form the low and high halves of a 64-bit number, scaled to between 0 and 1.
  const double u = (first + second * 4294967296.0) / 18446744073709551616.0;
  const double v = (0.3 * u) * 2.0 + -0.3;
  // For a delay of 1000, u = 0.25 gives v = -0.15 and a result of 850. Truncating the offset
  // leaves delays of 3 ms or less unchanged.
  return static_cast<int32_t>(delay_ms + std::trunc(static_cast<double>(delay_ms) * v));
}

bool RetryExponential::SharedRetryState::Extend(int64_t target_us, RetryClock& clock) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A target already past is refused, so waiting_ is not raised for a cool-down that is over.
  if (deadline_us_ < target_us && clock.NowMicros() < target_us) {
    deadline_us_ = target_us;
    // No notification is needed: a sleeping waiter wakes at its old target, reads the later
    // deadline and waits again.
    waiting_.store(true);
    return true;
  }
  return false;
}

int64_t RetryExponential::SharedRetryState::DeadlineMicros() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return deadline_us_;
}

void RetryExponential::SharedRetryState::WaitCooldown(
    const std::shared_ptr<SharedRetryState>& state, int64_t extra_ms, RetryClock& clock) {
  if (!state)
    return;
  std::unique_lock<std::mutex> lock(state->mutex_);
  while (state->waiting_.load()) {
    // Recomputed each round, because the mutex is released during the wait and Extend may have
    // moved the deadline.
    const int64_t target = state->deadline_us_ + std::llabs(extra_ms) * 1000;
    const int64_t now = clock.NowMicros();
    LogPrintf(kLogDebug, "Waiting in shared state for %llu",
              static_cast<unsigned long long>(target > now ? (target - now) / 1000 : 0));
    if (now < target) {
      clock.WaitUntil(state->cv_, lock, target);
    } else {
      // The first thread past its own target releases the rest, even those with a larger extra:
      // with extras of 50 and 200 ms, both leave after about 50.
      state->waiting_.store(false);
      state->cv_.notify_all();
    }
  }
}

}  // namespace tovi
