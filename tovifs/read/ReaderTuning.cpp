// Environment settings of the readers.
#include "tovifs/read/ReaderTuning.h"

#include <errno.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <utility>

#include "tovifs/foundation/ProcessLogger.h"
#include "tovifs/read/IntervalCache.h"
#include "tovifs/read/ReadSettings.h"

namespace tovi {
namespace {

// strtoull rules: leading space, optional sign (a minus negates in unsigned arithmetic), the
// rest after the digits ignored.
uint64_t ParseUnsigned(const char* text, uint64_t unset, uint64_t unparsable, uint64_t too_large,
                       uint64_t low, uint64_t high) {
  uint64_t value = unset;
  if (text != nullptr) {
    char* end = nullptr;
    // strtoull sets errno only on failure, so a stale ERANGE from an earlier call would otherwise
    // be taken for an overflow here.
    errno = 0;
    const unsigned long long parsed = strtoull(text, &end, 10);
    if (end == text) {
      value = unparsable;
    } else if (errno == ERANGE) {
      value = too_large;
    } else {
      value = parsed;
    }
  }
  return std::clamp(value, low, high);
}

double ParseDouble(const char* text, double unset, double unparsable, double too_large, double low,
                   double high) {
  double value = unset;
  if (text != nullptr) {
    char* end = nullptr;
    errno = 0;
    const double parsed = strtod(text, &end);
    // NaN parses successfully but compares false with both bounds, so std::clamp would pass it
    // through; it is treated as text without a number.
    if (end == text || std::isnan(parsed)) {
      value = unparsable;
    } else if (errno == ERANGE) {
      value = too_large;
    } else {
      value = parsed;
    }
  }
  return std::clamp(value, low, high);
}

const char* Env(const char* name) {
  return getenv(name);
}

// The value of one setting, parsed on first use and kept for the process (one per instance).
template <class T, T (*Parse)(const char*)>
T Cached(const char* name) {
  // Each pair of type and Parse function has its own static, initialised once even when threads
  // race. The name matters only on that first call: two variables sharing one Parse function and
  // type would both get the value read first, so each cached setting needs its own Parse function.
  static const T value = Parse(Env(name));
  return value;
}

}  // namespace

// The numbers are, in order, the results for unset, unparsable and too large text, then the clamp
// bounds. So "abc" gives 64, "1" gives 2 and "99999" gives 12800.
uint64_t ParsePrefetchTokens(const char* t) {
  return ParseUnsigned(t, 64, 64, 12800, 2, 12800);
}
uint64_t ParseMainCacheSize(const char* t) {
  return ParseUnsigned(t, 32, 32, 12800, 2, 12800);
}
double ParseCoverageThreshold(const char* t) {
  return ParseDouble(t, 0.5, 0.5, 1.0, 0.1, 1.0);
}
// Text after the number is ignored, so "2x" turns the switch on, while "0", "-3" and "yes" leave
// it off.
bool ParseSwitchEnabled(const char* text) {
  // Unset: the pattern-based switch stays off (the coverage switch decides).
  if (text == nullptr)
    return false;
  char* end = nullptr;
  errno = 0;
  const long long parsed = strtoll(text, &end, 10);
  if (end == text)
    return false;
  if (errno == ERANGE || parsed > INT32_MAX)
    return true;
  return parsed > 0;
}
uint64_t ParseSeqDetectWindow(const char* t) {
  return ParseUnsigned(t, 20, 20, 100, 10, 100);
}
uint64_t ParseSeqDetectCheckFreq(const char* t) {
  return ParseUnsigned(t, 5, 5, 50, 1, 50);
}
// The three thresholds are clamped independently and their order is not enforced.
// AccessPatternTracker::Check tests strong first, so a medium value above strong leaves the medium
// band unreachable.
double ParseSeqDetectStrongThreshold(const char* t) {
  return ParseDouble(t, 0.85, 0.85, 1.0, 0.5, 1.0);
}
double ParseSeqDetectMediumThreshold(const char* t) {
  return ParseDouble(t, 0.65, 0.65, 1.0, 0.3, 1.0);
}
double ParseSeqDetectWeakThreshold(const char* t) {
  return ParseDouble(t, 0.5, 0.5, 1.0, 0.1, 1.0);
}
bool ParseStridePrefetch(const char* t) {
  if (t == nullptr)
    return false;
  // atoi's reading: leading white space, an optional sign, then the digits (none: 0).
  return atoi(t) == 1;
}
uint64_t ParseRandomThreshold(const char* t) {
  return ParseUnsigned(t, 5, 5, 1000, 5, 1000);
}
// The value is in plain bytes and a unit suffix is ignored: "1M" parses as 1 and is raised to 256
// KiB.
uint64_t ParseIntervalSplitThreshold(const char* t) {
  constexpr uint64_t kDefault = 0x80000;
  constexpr uint64_t kMax = 0x4000000;
  return ParseUnsigned(t, kDefault, kDefault, kMax, 0x40000, kMax);
}

// The default passes through the clamp as well, so a machine with 4 processors, or a fallback of
// 4, still gives 8.
uint64_t ParseDownloadThreads(const char* text, uint64_t fallback, bool use_processors) {
  uint64_t def = fallback;
  if (use_processors) {
    def = std::thread::hardware_concurrency();
    if (def == 0)
      def = 8;
  }
  return ParseUnsigned(text, def, def, 512, 8, 512);
}

int32_t ParseHeadThreads(const char* text, int32_t current) {
  if (text == nullptr)
    return current;
  char* end = nullptr;
  errno = 0;
  const long long parsed = strtoll(text, &end, 10);
  if (end == text)
    return current;
  // On overflow strtoll returns the extreme value of the matching sign, which tells which end of
  // the range to use.
  if (errno == ERANGE)
    return parsed < 0 ? 1 : 512;
  // Clamping before the narrowing matters: 4294967297 becomes 512, whereas a cast first would wrap
  // it to 1.
  return static_cast<int32_t>(std::clamp<long long>(parsed, 1, 512));
}

uint64_t GetPrefetchTokens() {
  return Cached<uint64_t, ParsePrefetchTokens>("TOVI_DL_TOKENS");
}
uint64_t GetMainCacheSize() {
  return Cached<uint64_t, ParseMainCacheSize>("TOVI_CLR_CACHE_SZ");
}
double GetCoverageThreshold() {
  return Cached<double, ParseCoverageThreshold>("TOVI_CLR_COV_THR");
}
bool GetSwitchEnabled() {
  return Cached<bool, ParseSwitchEnabled>("TOVI_SWITCH");
}
uint64_t GetSeqDetectWindow() {
  return Cached<uint64_t, ParseSeqDetectWindow>("TOVI_SEQ_DETECT_WINDOW");
}
uint64_t GetSeqDetectCheckFreq() {
  return Cached<uint64_t, ParseSeqDetectCheckFreq>("TOVI_SEQ_DETECT_CHECK_FREQ");
}
double GetSeqDetectStrongThreshold() {
  return Cached<double, ParseSeqDetectStrongThreshold>("TOVI_SEQ_DETECT_STRONG_THR");
}
double GetSeqDetectMediumThreshold() {
  return Cached<double, ParseSeqDetectMediumThreshold>("TOVI_SEQ_DETECT_MEDIUM_THR");
}
double GetSeqDetectWeakThreshold() {
  return Cached<double, ParseSeqDetectWeakThreshold>("TOVI_SEQ_DETECT_WEAK_THR");
}
bool GetStridePrefetch() {
  return ParseStridePrefetch(getenv("TOVI_CLR_PREFETCH"));
}

uint64_t GetRandomThreshold() {
  return Cached<uint64_t, ParseRandomThreshold>("TOVI_RND_TOL_THR");
}

uint64_t GetIntervalSplitThreshold() {
  return Cached<uint64_t, ParseIntervalSplitThreshold>("TOVI_SPLIT");
}

uint64_t ParseReadAheadChunks(const char* text) {
  return ParseUnsigned(text, 8, 8, 12800, 8, 12800);
}

uint64_t GetReadAheadChunks() {
  return Cached<uint64_t, ParseReadAheadChunks>("TOVI_DL_CHUNKS");
}

// The cached getters called here fix their settings for the process if nothing has read them yet,
// so later environment changes have no effect on those.
std::string DescribeDownstreamConfiguration() {
  constexpr uint64_t kLongJumpThreshold = uint64_t{256} << 20;
  char coverage[32];
  std::snprintf(coverage, sizeof coverage, "%g", GetCoverageThreshold());
  const std::string chunk_size = std::to_string(ReadPathChunkSize());
  const std::pair<const char*, std::string> lines[] = {
      {"read ahead chunks", std::to_string(GetReadAheadChunks())},
      {"chunk size", chunk_size},
      {"threads", std::to_string(GetDownloadThreads(8, true))},
      {"main cache size", std::to_string(GetMainCacheSize())},
      {"request tracker size", std::to_string(GetRequestTrackerSize())},
      {"cluster coverage switch thresh", coverage},
      {"gc thres", std::to_string(GetGcThreshold())},
      {"long jump thres", std::to_string(kLongJumpThreshold)},
      {"prefetch tokens", std::to_string(GetPrefetchTokens())},
      {"chunk size", chunk_size},
      {"interval split threshold", std::to_string(GetIntervalSplitThreshold())},
      {"switch to random threshold", std::to_string(GetRandomThreshold())},
  };
  std::string text;
  for (const auto& [label, value] : lines) {
    if (!text.empty())
      text += '\n';
    text += "tovi: [TRACE]\t";
    text += label;
    text += ": ";
    text += value;
  }
  return text;
}

uint64_t GetDownloadThreads(uint64_t fallback, bool use_processors) {
  return ParseDownloadThreads(Env("TOVI_DL_THREADS"), fallback, use_processors);
}

// The thread count is held between 1 and the in-flight limit: 512 threads with a limit of 300 give
// 300. The limit is raised to at least 1 first because std::clamp needs its low bound not above
// its high one, and it is computed from the parameter because the base is built before
// in_flight_limit_.
AZDownstreamPool::AZDownstreamPool(std::string name, int64_t max_threads,
                                   int32_t in_flight_limit)
    : ThreadPool(std::move(name),
                 std::clamp<int64_t>(max_threads, 1, std::max<int32_t>(in_flight_limit, 1)), 1),
      in_flight_limit_(std::max<int32_t>(in_flight_limit, 1)) {}

AZDownstreamPool::~AZDownstreamPool() {
  // Before the hooks of this class go.
  Shutdown(false);
}

// After the base shutdown this waits for the counted downloads in up to three rounds of 20 s, with
// a warning after each round that runs out. If some remain after about 60 s it logs an error and
// returns anyway. The wait releases the queue mutex, which RemovePending needs to lower the count.
void AZDownstreamPool::Shutdown(bool drop) {
  ThreadPool::Shutdown(drop);
  std::unique_lock<std::mutex> lock(QueueMutex());
  for (int wait = 0; in_flight_.load() > 0; ++wait) {
    if (wait == kShutdownWaits) {
      LogPrintf(kLogError, "[%s] pool stopped with %d downloads still in flight", Name().c_str(),
                static_cast<int>(in_flight_.load()));
      return;
    }
    if (!WorkCondition().wait_for(lock, std::chrono::seconds(kShutdownWaitSeconds),
                                  [this] { return in_flight_.load() <= 0; })) {
      LogPrintf(kLogWarning, "[%s] waiting for %d downloads in flight to end", Name().c_str(),
                static_cast<int>(in_flight_.load()));
    }
  }
}

// True means a worker may go on: there is a queued task or a stop, and room below the limit. With
// 300 of 300 in flight and tasks queued it is false, and one finished download makes it true. The
// Locked helpers require the queue mutex to be held.
bool AZDownstreamPool::IsBusy() {
  return (StoppedLocked() || QueueSizeLocked() > 0) && in_flight_.load() < in_flight_limit_;
}

void AZDownstreamPool::AddPending() {
  in_flight_.fetch_add(1);
  ThreadPool::AddPending();
}

void AZDownstreamPool::RemovePending() {
  {
    // The download has ended (or its task went back to the queue unrun): a held-back worker
    // may take the next one.
    std::lock_guard<std::mutex> lock(QueueMutex());
    in_flight_.fetch_sub(1);
  }
  // Idle workers and Shutdown wait on the same condition, so waking just one could pick a waiter
  // that cannot proceed and leave the other asleep.
  WorkCondition().notify_all();
  ThreadPool::RemovePending();
}

void AZDownstreamPool::TaskRequeued() {
  // The count of the task put back is released by the RemovePending that follows.
  WorkCondition().notify_one();
}

}  // namespace tovi
