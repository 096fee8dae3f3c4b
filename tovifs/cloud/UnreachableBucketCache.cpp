/*
 * Remembers for a limited time which names failed, in two containers holding the same marks: a
 * hash map from name to time answers lookups, and a multimap ordered by time finds the oldest mark
 * to evict. Every change must reach both, so a mark leaves the time index while the map entry that
 * holds its time still exists. There is no sweep: an expired mark stays until its name is asked
 * about, marked again or forgotten, or until it is evicted.
 */
#include "tovifs/cloud/UnreachableBucketCache.h"

#include <chrono>

#include "tovifs/foundation/ProcessLogger.h"

namespace tovi {

int64_t UnreachableBucketCache::SteadyNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

UnreachableBucketCache::UnreachableBucketCache(int64_t lifetime_seconds, uint64_t capacity,
                                               Clock clock)
    : lifetime_seconds_(lifetime_seconds), capacity_(capacity), clock_(std::move(clock)) {
  marked_at_.max_load_factor(1.0f);
}

bool UnreachableBucketCache::IsUnreachable(const std::string& name) {
  const auto it = marked_at_.find(name);
  if (it == marked_at_.end()) {
    return false;
  }
  // Seconds become nanoseconds: 60 gives 60000000000. A mark exactly that old has expired.
  if (clock_() - it->second < lifetime_seconds_ * 1000000000) {
    return true;
  }
  RemoveFromTimeIndex(it->second, name);
  marked_at_.erase(it);
  return false;
}

void UnreachableBucketCache::MarkUnreachable(const std::string& name) {
  // The old mark goes first, so marking a known name again at full capacity evicts no other name.
  const auto it = marked_at_.find(name);
  if (it != marked_at_.end()) {
    RemoveFromTimeIndex(it->second, name);
    marked_at_.erase(it);
  }
  if (marked_at_.size() >= capacity_ && !by_time_.empty()) {
    const auto oldest = by_time_.begin();
    marked_at_.erase(oldest->second);
    by_time_.erase(oldest);
  }
  const int64_t now = clock_();
  marked_at_[name] = now;
  by_time_.emplace(now, name);
}

void UnreachableBucketCache::Forget(const std::string& name) {
  const auto it = marked_at_.find(name);
  if (it == marked_at_.end()) {
    return;
  }
  RemoveFromTimeIndex(it->second, name);
  marked_at_.erase(it);
}

void UnreachableBucketCache::RemoveFromTimeIndex(int64_t time, const std::string& name) {
  // Several names can share one time, so the range is searched for the name.
  auto [first, last] = by_time_.equal_range(time);
  for (auto it = first; it != last; ++it) {
    if (it->second == name) {
      by_time_.erase(it);
      return;
    }
  }
  LogPrintf(kLogDebug, "UnreachableBucketCache: data structure corruption - key not found in time index");
}

}  // namespace tovi
