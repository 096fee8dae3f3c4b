// Google Cloud Storage ranged reads.
#include "tovifs/cloud/gs/GSRangedObjectSource.h"

#include <cstdlib>

#include "tovifs/read/S3RangedObjectSource.h"

namespace tovi {

GSRangedObjectSource::GSRangedObjectSource(std::shared_ptr<gcs::GcsClient> client,
                                           std::string user_project)
    : client_(std::move(client)) {
  options_.user_project = std::move(user_project);
}

GSRangedObjectSource::GSRangedObjectSource(std::shared_ptr<gcs::GcsClient> client,
                                           gcs::RequestOptions options)
    : client_(std::move(client)), options_(std::move(options)) {
  // A condition left in the caller's options would apply to every object read through this source,
  // so both are dropped here; GetRange sets the generation for each object.
  options_.if_generation_match.reset();
  options_.if_metageneration_match.reset();
}

RangedGetResult GSRangedObjectSource::GetRange(const RemoteObjectInfo& info, uint64_t offset,
                                               uint64_t length, const RangeSink& sink,
                                               const ContinueTest& keep_going) {
  // With offset 0 and length 0 the last byte below would wrap around to -1.
  if (length == 0)
    return {};
  gcs::ReadObjectRequest request;
  request.bucket = info.uri.bucket;
  request.name = ObjectKeyOf(info.uri);
  request.range_first = static_cast<int64_t>(offset);
  // The range includes its last byte: offset 100 with length 50 asks for 100 to 149.
  request.range_last = static_cast<int64_t>(offset + length - 1);
  // A copy, so that one object's generation never stays in the options that concurrent reads
  // share.
  request.options = options_;
  if (!info.etag.empty()) {
    char* end = nullptr;
    const long long generation = strtoll(info.etag.c_str(), &end, 10);
    // Only text that is a positive number to its end pins the read: "12ab" stops at 'a' and sets
    // no condition.
    if (end != nullptr && *end == '\0' && generation > 0)
      request.options.if_generation_match = generation;
  }
  RangeAnswerGuard guard(info, offset, length, sink, keep_going, "x-goog-generation");
  // The callbacks hold the guard by reference, so none may run after this call returns.
  request.check = [&](int64_t status, const http::HeaderMap& headers) {
    return guard.CheckHeaders(status, headers);
  };
  request.sink = [&](const char* data, size_t size) { return guard.Body(data, size); };
  request.progress = [&](int64_t, int64_t, int64_t, int64_t) { return guard.Progress(); };
  const gcs::Outcome<gcs::ReadObjectResult> outcome = client_->ReadObject(request);
  return guard.Finish(outcome.ok(), outcome.http_status, outcome.retryable,
                      outcome.reason.empty() ? outcome.message : outcome.reason);
}

}  // namespace tovi
