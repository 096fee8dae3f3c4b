// The part-size parameters and object-size limits of each back end's uploads, and the
// largest object a write file may grow to.
#pragma once

#include <cstdint>

#include "tovifs/files/ChunkSizePolicy.h"

namespace tovi {

enum class UploadBackEnd {
  kS3,
  kS3Varko,         // S3 hosts of the "VARKO" kind: larger first parts
  kAzure,
  kGoogleParallel,  // GS_SPEEDUP set
  kGoogleFlat,
};

struct ObjectLimits {
  uint64_t size;  // bytes an object may hold
  int32_t parts;  // parts an upload may number
};

PartSizeLimits PartSizeLimitsFor(UploadBackEnd back_end);
ObjectLimits ObjectLimitsFor(UploadBackEnd back_end);
// The Google handler kind of this process: parallel when GS_SPEEDUP is present (read once).
UploadBackEnd GoogleUploadBackEnd();

// The largest object an upload of `back_end` can take with the bucket's part options: the
// sizes of the parts it will number, up to the part-count limit, while the total stays within
// the size limit. S3 hosts of every kind count with the ordinary S3 schedule.
uint64_t MaxObjectSizeFor(UploadBackEnd back_end, const PartSizeOptions& options,
                          uint64_t cache_size);

}  // namespace tovi
