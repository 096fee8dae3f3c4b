// Client names whose client failed verification recently, so that an unreachable bucket is
// refused at once for a minute instead of being rebuilt by every caller.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <unordered_map>

namespace tovi {

// Not thread-safe: the owning client manager guards it with its clients lock.
class UnreachableBucketCache {
 public:
  // Monotonic nanoseconds; injectable for tests.
  using Clock = std::function<int64_t()>;
  static int64_t SteadyNanoseconds();

  UnreachableBucketCache(int64_t lifetime_seconds, uint64_t capacity,
                         Clock clock = &SteadyNanoseconds);

  // True while the name's mark is younger than the lifetime; an expired mark is dropped.
  bool IsUnreachable(const std::string& name);
  // Marks the name now (moving an older mark); at capacity the oldest mark is evicted.
  void MarkUnreachable(const std::string& name);
  // Drops the name's mark, if any.
  void Forget(const std::string& name);
  size_t Size() const { return marked_at_.size(); }
  void SetClock(Clock clock) { clock_ = std::move(clock); }

 private:
  void RemoveFromTimeIndex(int64_t time, const std::string& name);

  const int64_t lifetime_seconds_;
  const uint64_t capacity_;
  Clock clock_;
  std::unordered_map<std::string, int64_t> marked_at_;
  std::multimap<int64_t, std::string> by_time_;
};

}  // namespace tovi
