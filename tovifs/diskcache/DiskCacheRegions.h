// The region map of a disk cache: which byte ranges of an object its data file holds. Regions
// never overlap; after a join no two regions touch.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tovi {

// One region: bytes [start, end] (end inclusive).
struct interval_t {
  uint64_t start = 0;
  uint64_t end = 0;
  bool flag = false;

  uint64_t Length() const { return end - start + 1; }
  bool operator==(const interval_t& other) const = default;
};

// "interval_t{start, end, flag}".
std::string IntervalText(const interval_t& region);

// Thread-safe: every operation takes the map's recursive mutex. Compound changes (Join, Cut) are
// atomic only under the owner's data-file lock.
class DiskCacheRegionMap {
 public:
  // False, with no change, when a region with the same start exists or any region overlaps.
  bool Add(const interval_t& region);
  bool Remove(uint64_t start);
  // The region holding `offset`, if any.
  std::optional<interval_t> Find(uint64_t offset) const;
  // Every region with start <= b and end >= a, in start order.
  std::vector<interval_t> Overlapping(uint64_t a, uint64_t b) const;
  // Every region with start >= a and end <= b.
  std::vector<interval_t> Contained(uint64_t a, uint64_t b) const;
  // The region that holds all of [a, b], if any.
  std::optional<interval_t> Covering(uint64_t a, uint64_t b) const;
  void Clear();
  // start -> end - start, in start order.
  std::map<uint64_t, uint64_t> OrderedSnapshot() const;
  std::vector<interval_t> Snapshot() const;
  uint64_t CachedBytes() const;
  size_t Count() const;

  // Records a written range [offset, offset + length - 1]: drops the regions it wraps and merges
  // it with the regions it overlaps or touches. length 0 does nothing.
  void Join(uint64_t offset, uint64_t length);
  // Cuts [f, g] out; true when at least one region overlapped.
  bool Cut(uint64_t f, uint64_t g);

 private:
  mutable std::recursive_mutex mutex_;
  std::map<uint64_t, uint64_t> index_;  // start -> end
};

}  // namespace tovi
