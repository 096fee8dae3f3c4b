// The part-size parameters and object-size limits of each back end's uploads.
#include "tovifs/files/UploadLimits.h"

#include <cstdlib>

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
  const ChunkSizePolicy policy(options, PartSizeLimitsFor(back_end), cache_size);
  const ObjectLimits limits = ObjectLimitsFor(back_end);
  return policy.MaxObjectSize(limits.size, limits.parts, cache_size);
}

}  // namespace tovi
