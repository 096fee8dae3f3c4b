// The region map.
#include "tovifs/diskcache/DiskCacheRegions.h"

#include <cinttypes>
#include <cstdio>

#include "tovifs/foundation/ProcessLogger.h"

namespace tovi {

std::string IntervalText(const interval_t& region) {
  // Two 20-digit numbers with the fixed text and the terminator come to 58 bytes at most, so
  // nothing is cut off.
  char text[96];
  snprintf(text, sizeof(text), "interval_t{%" PRIu64 ", %" PRIu64 ", %d}", region.start,
           region.end, region.flag ? 1 : 0);
  return text;
}

bool DiskCacheRegionMap::Add(const interval_t& region) {
  if (region.end < region.start) {
    return false;
  }
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Stored regions never overlap, so checking the two neighbours of region.start is enough. With
  // [0, 99] stored, [50, 60] is refused because the region before it ends at 99, while [100, 120]
  // is accepted and stays separate: merging is left to Join.
  auto next = index_.lower_bound(region.start);
  if (next != index_.end() && next->first <= region.end) {
    return false;  // same start or overlaps from the right
  }
  if (next != index_.begin() && std::prev(next)->second >= region.start) {
    return false;
  }
  index_.emplace(region.start, region.end);
  return true;
}

bool DiskCacheRegionMap::Remove(uint64_t start) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return index_.erase(start) > 0;
}

std::optional<interval_t> DiskCacheRegionMap::Find(uint64_t offset) const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // upper_bound goes one past a region that starts exactly at offset, so the step back lands on
  // the last region with start <= offset, the only one that can hold it.
  auto it = index_.upper_bound(offset);
  if (it == index_.begin()) {
    return std::nullopt;
  }
  --it;
  if (it->second < offset) {
    return std::nullopt;
  }
  return interval_t{it->first, it->second, false};
}

std::vector<interval_t> DiskCacheRegionMap::Overlapping(uint64_t a, uint64_t b) const {
  std::vector<interval_t> out;
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Only the region just before a can start earlier and still reach into the range, so one step
  // back is enough; the end test in the loop drops it when it stops short of a.
  auto it = index_.lower_bound(a);
  if (it != index_.begin()) {
    --it;
  }
  for (; it != index_.end() && it->first <= b; ++it) {
    if (it->second >= a) {
      out.push_back({it->first, it->second, false});
    }
  }
  return out;
}

std::vector<interval_t> DiskCacheRegionMap::Contained(uint64_t a, uint64_t b) const {
  std::vector<interval_t> out;
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // No step back here, since a region that starts before a cannot be contained.
  for (auto it = index_.lower_bound(a); it != index_.end() && it->first <= b; ++it) {
    if (it->second <= b) {
      out.push_back({it->first, it->second, false});
    }
  }
  return out;
}

std::optional<interval_t> DiskCacheRegionMap::Covering(uint64_t a, uint64_t b) const {
  // The whole range has to lie in one region. Two regions that merely touch, such as [0, 99] and
  // [100, 120], do not cover [50, 110].
  std::optional<interval_t> region = Find(a);
  if (region && region->end >= b) {
    return region;
  }
  return std::nullopt;
}

void DiskCacheRegionMap::Clear() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  index_.clear();
}

std::map<uint64_t, uint64_t> DiskCacheRegionMap::OrderedSnapshot() const {
  std::map<uint64_t, uint64_t> out;
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  for (const auto& [start, end] : index_) {
    // Stored as the distance to the last byte, one less than the length, which is the form
    // DiskCacheRegionSnapshot::regions uses.
    out.emplace(start, end - start);
  }
  return out;
}

std::vector<interval_t> DiskCacheRegionMap::Snapshot() const {
  std::vector<interval_t> out;
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  for (const auto& [start, end] : index_) {
    out.push_back({start, end, false});
  }
  return out;
}

uint64_t DiskCacheRegionMap::CachedBytes() const {
  uint64_t total = 0;
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  for (const auto& [start, end] : index_) {
    total += end - start + 1;
  }
  return total;
}

size_t DiskCacheRegionMap::Count() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return index_.size();
}

void DiskCacheRegionMap::Join(uint64_t offset, uint64_t length) {
  // The zero test comes first so that length - 1 cannot wrap. The second test refuses a range
  // whose last byte would lie beyond UINT64_MAX.
  if (length == 0 || offset > UINT64_MAX - (length - 1)) {
    return;
  }
  // Held across all the steps; the helpers called below lock the same mutex again, which is why it
  // must be recursive.
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  interval_t r{offset, offset + length - 1, false};
  // Contained returns a copy, so removing from the map does not disturb this loop.
  for (const interval_t& w : Contained(r.start, r.end)) {
    LogPrintf(kLogDebug, "dc removing %s (fully wrapped by %s)", IntervalText(w).c_str(),
              IntervalText(r).c_str());
    Remove(w.start);
  }
  // A region overlapping or touching on the left widens r to its start.
  for (const interval_t& p : Overlapping(r.start == 0 ? 0 : r.start - 1, r.start)) {
    // A region that starts before r and ends after it already holds every byte of r, so it stays
    // as it is.
    if (p.end <= r.end) {
      r.start = std::min(r.start, p.start);
      Remove(p.start);
    }
  }
  // One overlapping or touching on the right widens it to its end.
  const uint64_t right = r.end == UINT64_MAX ? r.end : r.end + 1;
  for (const interval_t& q : Overlapping(r.end, right)) {
    if (q.start >= r.start) {
      r.end = std::max(r.end, q.end);
      Remove(q.start);
    }
  }
  for (const interval_t& w : Contained(r.start, r.end)) {
    Remove(w.start);
  }
  // Refused when one stored region already contains r, and then the map needs no change: joining
  // [20, 29] into [0, 99] leaves [0, 99].
  Add(r);
}

bool DiskCacheRegionMap::Cut(uint64_t f, uint64_t g) {
  if (g < f) {
    return false;
  }
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  const std::vector<interval_t> hits = Overlapping(f, g);
  for (const interval_t& region : hits) {
    // The old region has to go first, or Add would refuse the remainders as overlapping. Cutting
    // [50, 149] from [0, 299] puts back [0, 49] and [150, 299]. The two comparisons also ensure
    // that f - 1 and g + 1 cannot wrap.
    Remove(region.start);
    if (region.start < f) {
      Add({region.start, f - 1, false});
    }
    if (region.end > g) {
      Add({g + 1, region.end, false});
    }
  }
  return !hits.empty();
}

}  // namespace tovi
