// The part-size schedule of a background upload.
#include "tovifs/files/ChunkSizePolicy.h"

#include <algorithm>
#include <cstdlib>

#include "tovifs/foundation/ProcessLogger.h"

namespace tovi {
namespace {

// Turns options, environment and back-end defaults into a byte range and a doubling rule, then
// steps part sizes through it. The constructor works in MiB and converts to bytes at its end.
// NextChunkSize needs the previous size and consecutive part numbers, since it moves cursor_ along
// the doubling list. MaxObjectSize replays the same steps on a copy.
constexpr uint64_t kMiB = 1048576;

// A present variable as a decimal integer (a text that is not a number reads as 0).
bool EnvNumber(const char* name, int64_t* value) {
  const char* text = std::getenv(name);
  if (text == nullptr)
    return false;
  *value = std::strtoll(text, nullptr, 10);
  return true;
}

// The cap is applied last, so it wins over a larger low: with low 5 and cap 3 the result is 3.
int64_t Clamp(int64_t value, int64_t low, int64_t cap) {
  return std::min(std::max(value, low), cap);
}

}  // namespace

ChunkSizePolicy::ChunkSizePolicy(const PartSizeOptions& options, const PartSizeLimits& limits,
                                 uint64_t cache_size) {
  const uint64_t cache_mb = cache_size / kMiB;
  // A cache of 1024 MiB with an upper limit of 2000 gives a cap of 512; a limit that fits in the
  // cache is used unchanged.
  const int64_t cap = static_cast<int64_t>(limits.upper_mb <= cache_mb ? limits.upper_mb
                                                                       : cache_size / (2 * kMiB));
  const int64_t lower = static_cast<int64_t>(limits.lower_mb);

  int64_t fixed = 0;
  bool has_fixed = false;
  if (options.part_size_mb >= 0) {
    fixed = options.part_size_mb;
    has_fixed = true;
  } else {
    has_fixed = EnvNumber("TOVI_UPLOAD_CHUNK_MB", &fixed);
  }
  // A set value of 0 is raised to the lower bound, so with a bound of 5 and a higher cap it means
  // fixed 5 MiB parts.
  if (has_fixed)
    fixed = Clamp(fixed, lower, cap);
  if (has_fixed && fixed > 0) {
    min_ = max_ = static_cast<uint64_t>(fixed);
    interval_ = 0;
    LogPrintf(kLogTrace, "min/max/chunk_size_mb set to %llu MiB",
              static_cast<unsigned long long>(min_));
  } else {
    int64_t value = static_cast<int64_t>(limits.default_min_mb);
    if (options.min_part_size_mb >= 0)
      value = options.min_part_size_mb;
    else
      EnvNumber("TOVI_UPLOAD_MIN_CHUNK_MB", &value);
    const int64_t minimum = Clamp(value, lower, cap);
    min_ = static_cast<uint64_t>(std::max<int64_t>(minimum, 0));
    LogPrintf(kLogTrace, "min_chunk_size_mb set to %llu MiB",
              static_cast<unsigned long long>(min_));

    value = static_cast<int64_t>(limits.default_max_mb);
    if (options.max_part_size_mb >= 0)
      value = options.max_part_size_mb;
    else
      EnvNumber("TOVI_UPLOAD_MAX_CHUNK_MB", &value);
    max_ = static_cast<uint64_t>(
        std::max<int64_t>(Clamp(value, std::max(minimum, lower), cap), 0));
    LogPrintf(kLogTrace, "max_chunk_size_mb set to %llu MiB",
              static_cast<unsigned long long>(max_));

    int64_t interval = limits.default_interval;
    EnvNumber("TOVI_UPLOAD_DOUBLING_INTERVAL", &interval);
    if (interval < 1)
      interval = 0;
    // Zero is accepted here and turns interval doubling off.
    if (options.part_inc_interval >= 0)
      interval = options.part_inc_interval;
    interval_ = static_cast<uint32_t>(std::min<int64_t>(interval, kMaxInterval));
    LogPrintf(kLogTrace, "chunk_inc_interval set to %u", interval_);
    list_ = limits.doubling_list;
  }
  cursor_ = 0;
  min_ = std::min(min_, max_) * kMiB;
  max_ *= kMiB;
}

uint64_t ChunkSizePolicy::NextChunkSize(uint64_t previous, int32_t n, uint64_t cache_size) {
  if (n <= 1)
    return previous;
  uint64_t size = previous;
  // cursor_ waits at one listed number until exactly that n arrives, so a skipped call would block
  // the later doublings.
  if (cursor_ < list_.size() && n <= list_.back() && list_[cursor_] == n) {
    ++cursor_;
    size = 2 * previous;  // a listed doubling is not limited by the maximum
  } else if (interval_ != 0 && n % static_cast<int32_t>(interval_) == 0) {
    size = std::min(2 * previous, max_);
  }
  // One halving is enough for a size doubled from within the limit: with a 1024 MiB cache, 512
  // doubles to 1024 and comes back to 512.
  return size > cache_size / 2 ? size / 2 : size;
}

uint64_t ChunkSizePolicy::MaxObjectSize(uint64_t object_limit, int32_t max_parts,
                                        uint64_t cache_size) const {
  ChunkSizePolicy schedule = *this;
  uint64_t total = 0;
  uint64_t size = min_;
  for (int32_t n = 1; n <= max_parts; ++n) {
    size = schedule.NextChunkSize(size, n, cache_size);
    if (size == 0 || total + size > object_limit)
      break;
    total += size;
  }
  return total;
}

}  // namespace tovi
