// Ranged reads of Google Cloud Storage objects for the chunk downloads of the readers.
#pragma once

#include <memory>

#include "cloudapi/gcs/GcsClient.h"
#include "tovifs/read/RangedObjectSource.h"

namespace tovi {

// Thread-safe (the wire client is). The object is bucket `info.uri.bucket`, name prefix +
// name; a read is pinned to the generation in `info.etag` (its decimal text; empty: not
// pinned), so an overwrite after the open ends it as kStale (412) instead of mixing versions.
// `user_project` bills a requester-pays bucket; `options` carry what every read of the
// bucket sends (the billing project, the customer-supplied key of encrypted objects).
class GSRangedObjectSource : public RangedObjectSource {
 public:
  explicit GSRangedObjectSource(std::shared_ptr<gcs::GcsClient> client,
                                std::string user_project = "");
  GSRangedObjectSource(std::shared_ptr<gcs::GcsClient> client, gcs::RequestOptions options);
  RangedGetResult GetRange(const RemoteObjectInfo& info, uint64_t offset, uint64_t length,
                           const RangeSink& sink, const ContinueTest& keep_going) override;

 private:
  std::shared_ptr<gcs::GcsClient> client_;
  gcs::RequestOptions options_;
};

}  // namespace tovi
