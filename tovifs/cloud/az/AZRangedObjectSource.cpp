// Azure blob ranged reads.
#include "tovifs/cloud/az/AZRangedObjectSource.h"

#include "tovifs/read/S3RangedObjectSource.h"

namespace tovi {

// Turns one byte range of a blob into a single GetBlob request and lets one RangeAnswerGuard judge
// the answer. The guard sees the status and headers, the body pieces and the progress calls
// through the request's callbacks, and its Finish then makes the result from the outcome.
AZRangedObjectSource::AZRangedObjectSource(std::shared_ptr<azure::AzureBlobClient> client)
    : client_(std::move(client)) {}

RangedGetResult AZRangedObjectSource::GetRange(const RemoteObjectInfo& info, uint64_t offset,
                                               uint64_t length, const RangeSink& sink,
                                               const ContinueTest& keep_going) {
  // An empty range has no last byte: offset 0 with length 0 would give a range_last of -1 below.
  if (length == 0)
    return {};
  azure::GetBlobRequest request;
  request.container = info.uri.bucket;
  request.blob = ObjectKeyOf(info.uri);
  request.range_first = static_cast<int64_t>(offset);
  // The last byte is inclusive: offset 100 with length 50 asks for 100 to 149.
  request.range_last = static_cast<int64_t>(offset + length - 1);
  request.if_match = info.etag;
  RangeAnswerGuard guard(info, offset, length, sink, keep_going, "etag");
  // The callbacks hold the guard by reference, so the request must not be used after this call
  // returns.
  request.check = [&](int64_t status, const http::HeaderMap& headers) {
    return guard.CheckHeaders(status, headers);
  };
  request.sink = [&](const char* data, size_t size) { return guard.Body(data, size); };
  request.progress = [&](int64_t, int64_t, int64_t, int64_t) { return guard.Progress(); };
  const azure::Outcome<azure::GetBlobResult> outcome = client_->GetBlob(request);
  // The code with its words: a failure without an answer says what the transport met.
  return guard.Finish(outcome.IsSuccess(), outcome.http_status, outcome.retryable,
                      outcome.error_message.empty()
                          ? outcome.error_code
                          : outcome.error_code + ": " + outcome.error_message);
}

}  // namespace tovi
