// Ranged reads of Azure blobs for the chunk downloads of the readers.
#pragma once

#include <memory>

#include "cloudapi/azure/AzureBlobClient.h"
#include "tovifs/read/RangedObjectSource.h"

namespace tovi {

// Thread-safe (the wire client is). The blob is container `info.uri.bucket`, name prefix +
// name; a read is pinned to the ETag in `info.etag` (If-Match; empty: not pinned), so an
// overwrite after the open ends it as kStale (412) instead of mixing versions.
class AZRangedObjectSource : public RangedObjectSource {
 public:
  explicit AZRangedObjectSource(std::shared_ptr<azure::AzureBlobClient> client);
  RangedGetResult GetRange(const RemoteObjectInfo& info, uint64_t offset, uint64_t length,
                           const RangeSink& sink, const ContinueTest& keep_going) override;

 private:
  std::shared_ptr<azure::AzureBlobClient> client_;
};

}  // namespace tovi
