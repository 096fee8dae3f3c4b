// The part-size schedule of a background upload: one fixed size, or a minimum size doubled at
// listed part numbers and at every multiple of an interval, never beyond the maximum (interval
// doubling only) and never beyond half of the process-wide upload cache. Sizes come from the
// bucket's options first, then from the environment (TOVI_UPLOAD_CHUNK_MB,
// TOVI_UPLOAD_MIN_CHUNK_MB, TOVI_UPLOAD_MAX_CHUNK_MB, TOVI_UPLOAD_DOUBLING_INTERVAL), then from
// the back end's defaults.
//
// Not thread-safe: one policy serves one pass over the part numbers of one upload.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tovi {

// The bucket's part-size options, negative when not set ("part-size-mb", "min-part-size-mb",
// "max-part-size-mb", "part-inc-interval").
struct PartSizeOptions {
  int32_t part_size_mb = -1;
  int32_t min_part_size_mb = -1;
  int32_t max_part_size_mb = -1;
  int32_t part_inc_interval = -1;
};

// The back end's bounds and defaults, in MiB.
struct PartSizeLimits {
  uint64_t lower_mb = 5;
  uint64_t upper_mb = 2000;
  std::vector<int32_t> doubling_list;  // ascending part numbers
  uint64_t default_min_mb = 5;
  uint64_t default_max_mb = 200;
  uint32_t default_interval = 1000;
};

class ChunkSizePolicy {
 public:
  static constexpr uint32_t kMaxInterval = 10000;

  // `cache_size` is the upload cache in bytes (the part-size cap is half of it).
  ChunkSizePolicy(const PartSizeOptions& options, const PartSizeLimits& limits,
                  uint64_t cache_size);

  // The size in bytes of part `n` (from 1), given the size of part n - 1 (for n = 1 the
  // minimum part size). Called for n = 1, 2, 3, ... in order.
  uint64_t NextChunkSize(uint64_t previous, int32_t n, uint64_t cache_size);

  uint64_t min_part_size() const { return min_; }
  uint64_t max_part_size() const { return max_; }
  uint32_t interval() const { return interval_; }

  // The largest object an upload over this schedule can take: the sum of the sizes of parts
  // 1 to `max_parts`, stopping before the part that would pass `object_limit` bytes. Runs on
  // a copy, so the policy itself is untouched.
  uint64_t MaxObjectSize(uint64_t object_limit, int32_t max_parts, uint64_t cache_size) const;

 private:
  uint32_t interval_ = 0;
  uint64_t max_ = 0;
  uint64_t min_ = 0;
  std::vector<int32_t> list_;
  size_t cursor_ = 0;
};

}  // namespace tovi
