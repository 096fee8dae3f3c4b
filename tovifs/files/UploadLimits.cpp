// The part-size parameters and object-size limits of each back end's uploads.
#include "tovifs/files/UploadLimits.h"

#include <cstdlib>
#include <map>
#include <mutex>
#include <tuple>

#include "tovifs/foundation/ProcessLogger.h"

namespace tovi {

PartSizeLimits PartSizeLimitsFor(UploadBackEnd back_end) {
  switch (back_end) {
    case UploadBackEnd::kS3: return PartSizeLimits{5, 2000, {30, 80}, 5, 200, 1000};
    case UploadBackEnd::kS3Varko: return PartSizeLimits{5, 2000, {10, 20, 30}, 8, 256, 2000};
    case UploadBackEnd::kAzure: return PartSizeLimits{1, 2000, {}, 5, 100, 1000};
    case UploadBackEnd::kGoogleParallel: return PartSizeLimits{1, 2000, {30, 80}, 8, 256, 1000};
    case UploadBackEnd::kGoogleFlat: return PartSizeLimits{1, 2000, {}, 4, 512, 1};
  }
  return PartSizeLimits{};
}

ObjectLimits ObjectLimitsFor(UploadBackEnd back_end) {
  if (back_end == UploadBackEnd::kAzure)
    return ObjectLimits{uint64_t{50000} * 4000 * 1048576, 50000};
  return ObjectLimits{uint64_t{5} << 40, 10000};
}

UploadBackEnd GoogleUploadBackEnd() {
  static const bool parallel = [] {
    const bool set = std::getenv("GS_SPEEDUP") != nullptr;
    if (set)
      LogPrintf(kLogTrace, "%s", "Using parallel");
    return set;
  }();
  return parallel ? UploadBackEnd::kGoogleParallel : UploadBackEnd::kGoogleFlat;
}

uint64_t MaxObjectSizeFor(UploadBackEnd back_end, const PartSizeOptions& options,
                          uint64_t cache_size) {
  if (back_end == UploadBackEnd::kS3Varko)
    back_end = UploadBackEnd::kS3;
  // Every open for writing asks, and the answer walks the whole part schedule (10,000 parts on
  // S3): the few combinations a process meets (one per bucket's part options and cache size)
  // are kept.
  using Key = std::tuple<int, int32_t, int32_t, int32_t, int32_t, uint64_t>;
  // Never destroyed: an upload thread may still ask while the process ends.
  static std::mutex* const mutex = new std::mutex;  // guards known
  static std::map<Key, uint64_t>* const known = new std::map<Key, uint64_t>;
  constexpr size_t kMaxKnown = 64;
  const Key key{static_cast<int>(back_end), options.part_size_mb,      options.min_part_size_mb,
                options.max_part_size_mb,   options.part_inc_interval, cache_size};
  {
    std::lock_guard<std::mutex> lock(*mutex);
    const auto it = known->find(key);
    if (it != known->end())
      return it->second;
  }
  const ChunkSizePolicy policy(options, PartSizeLimitsFor(back_end), cache_size);
  const ObjectLimits limits = ObjectLimitsFor(back_end);
  const uint64_t size = policy.MaxObjectSize(limits.size, limits.parts, cache_size);
  std::lock_guard<std::mutex> lock(*mutex);
  if (known->size() >= kMaxKnown)
    known->clear();
  known->emplace(key, size);
  return size;
}

}  // namespace tovi
