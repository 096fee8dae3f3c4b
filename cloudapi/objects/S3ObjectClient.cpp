// The object-client interface over the S3 wire client: requests built from the neutral ones,
// outcomes mapped to ObjectStatus.
#include "cloudapi/objects/S3ObjectClient.h"

#include <utility>

#include "cloudapi/s3/SigV4Signer.h"

namespace tovi::objects {

namespace {

// Carries store-neutral object calls to the S3 wire client held in client_. A typical method
// copies its arguments into a wire request, makes one call and then either hands the outcome to
// Failed or repacks the result in neutral types. StatusFromS3 is the single place where S3 error
// codes and HTTP statuses become ObjectErrc values, and the per-key errors of a batch delete are
// routed through it too. The only state is client_, so calls depend on each other only through the
// store: a multipart upload needs the id from CreateMultipart, then its parts, then a completion
// or an abort.
bool IsOneOf(const std::string& code, std::initializer_list<const char*> codes) {
  for (const char* c : codes) {
    if (code == c)
      return true;
  }
  return false;
}

// Call this only after IsSuccess() was false: the value is left default-built, so a successful
// outcome passed here would come back as Ok with an empty value.
template <class T, class R>
ObjectResult<T> Failed(const s3api::Outcome<R>& outcome) {
  ObjectResult<T> r;
  r.status = StatusFromS3(outcome);
  return r;
}

// Keys and values are encoded one by one before joining, so an '&' or '=' inside a tag cannot be
// taken for a separator. One tag kind/test gives "kind=test"; no tags give an empty string.
std::string TagQuery(const TagSet& tags) {
  std::string q;
  for (const Tag& t : tags) {
    if (!q.empty())
      q += '&';
    q += s3api::UriEncode(t.key, false) + "=" + s3api::UriEncode(t.value, false);
  }
  return q;
}

s3api::TagSet ToS3(const TagSet& tags) {
  s3api::TagSet out;
  for (const Tag& t : tags)
    out.push_back(s3api::Tag{t.key, t.value});
  return out;
}

// The size taken here is the length of the answer's body, which is the object's size only for a
// whole read or a HEAD; Get overwrites it for ranged reads.
ObjectAttributes FromS3(const s3api::ObjectInfo& info) {
  ObjectAttributes a;
  a.size = info.content_length;
  a.etag = info.etag;
  a.last_modified = info.last_modified;
  a.content_type = info.content_type;
  a.storage_class = info.storage_class;
  a.version_id = info.version_id;
  a.metadata = info.metadata;
  return a;
}

// The object's whole size from "bytes first-last/size", or -1.
int64_t SizeFromContentRange(const std::string& range) {
  const size_t slash = range.rfind('/');
  if (slash == std::string::npos || slash + 1 >= range.size() || range[slash + 1] == '*')
    return -1;
  int64_t v = 0;
  for (size_t i = slash + 1; i < range.size(); ++i) {
    // One character that is not a digit, a sign or a space included, makes the whole total unknown
    // rather than yielding the digits read so far.
    if (range[i] < '0' || range[i] > '9')
      return -1;
    v = v * 10 + (range[i] - '0');
  }
  return v;
}

}  // namespace

// The branches run from specific to general and their order is part of the contract: the first
// match wins, while retryable and the retry delay are copied unchanged whichever code is chosen.
ObjectStatus StatusFromS3(const s3api::OutcomeBase& o) {
  if (o.IsSuccess())
    return ObjectStatus::Ok();
  ObjectStatus s;
  s.http_status = o.http_status;
  s.retryable = o.retryable;
  s.retry_after_ms = s3api::GetRetryAfterMillis(o);
  // The S3 code leads the message, so callers can still look for a name such as InvalidPart after
  // several codes have been folded into one ObjectErrc.
  s.message = o.error_code + (o.error_message.empty() ? "" : ": " + o.error_message);
  const std::string& c = o.error_code;
  if (o.transport == http::TransportStatus::kInvalidRequest) {
    // Tested before any code or HTTP status, so a request marked invalid at the transport level is
    // the caller's error whatever else the outcome holds. DeleteBatch relies on this.
    s.code = ObjectErrc::kInvalidArgument;
  } else if (c == "MissingETag") {
    // Placed ahead of the status and retryable tests, so that a missing ETag is reported as an
    // unknown outcome and not as a plain failure.
    s.code = ObjectErrc::kUnknownOutcome;
  } else if (c == "NoSuchUpload") {
    // S3 sends this code with a 404, so it must come before the 404 test below, or a lost upload
    // would look like a missing object.
    s.code = ObjectErrc::kNoSuchUpload;
  } else if (IsOneOf(c, {"NoSuchKey", "NoSuchBucket", "NotFound"}) || o.http_status == 404) {
    // The status alone is enough because the answer to a HEAD has no body and so may bring no
    // error code. A missing bucket and a missing key give the same result.
    s.code = ObjectErrc::kNotFound;
  } else if (c == "PreconditionFailed" || o.http_status == 412) {
    s.code = ObjectErrc::kPreconditionFailed;
  } else if (c == "InvalidRange" || o.http_status == 416) {
    s.code = ObjectErrc::kInvalidRange;
  } else if (c == "AccessDenied" || o.http_status == 403) {
    s.code = ObjectErrc::kAccessDenied;
  } else if (o.retryable) {
    // Comes before the 400 test, so a 400 that the wire client marked retryable ends up here and
    // not as an invalid argument.
    s.code = ObjectErrc::kUnavailable;
  } else if (IsOneOf(c, {"EntityTooSmall", "InvalidPart", "InvalidPartOrder", "InvalidArgument",
                         "InvalidRequest", "MalformedXML", "TooManyKeys", "KeyTooLongError",
                         "InvalidTag", "BadRequest", "InvalidBucketName"}) ||
             o.http_status == 400) {
    // The names are listed as well as the status because an error can arrive without a 400 of its
    // own, as the per-key errors in DeleteBatch do.
    s.code = ObjectErrc::kInvalidArgument;
  } else {
    s.code = ObjectErrc::kIo;
  }
  return s;
}

S3ObjectClient::S3ObjectClient(std::shared_ptr<s3api::S3ApiClient> client)
    : client_(std::move(client)) {}

S3ObjectClient::S3ObjectClient(const s3api::S3ClientConfig& config)
    : client_(std::make_shared<s3api::S3ApiClient>(config)) {}

ObjectStatus S3ObjectClient::CreateBucket(const std::string& bucket) {
  s3api::CreateBucketRequest r;
  r.bucket = bucket;
  r.location_constraint = true;
  return StatusFromS3(client_->CreateBucket(r));
}

ObjectResult<WriteInfo> S3ObjectClient::Put(const std::string& bucket, const std::string& key,
                                            std::string_view body, const PutOptions& options) {
  s3api::PutObjectRequest r;
  r.bucket = bucket;
  r.key = key;
  r.body = body;
  r.content_type = options.content_type;
  r.metadata = options.metadata;
  r.storage_class = options.storage_class;
  r.if_none_match = options.if_none_match;
  // The tags travel as one encoded string in the same request as the body, so the object is never
  // visible without them; PutTags sends a list instead.
  r.tagging = TagQuery(options.tags);
  auto o = client_->PutObject(r);
  if (!o.IsSuccess())
    return Failed<WriteInfo>(o);
  return {ObjectStatus::Ok(), WriteInfo{o.result.etag, o.result.version_id}};
}

ObjectResult<GetResult> S3ObjectClient::Get(const GetRequest& request) {
  s3api::GetObjectRequest r;
  r.bucket = request.bucket;
  r.key = request.key;
  r.range_first = request.first;
  r.range_last = request.last;
  // Refused before anything is sent. First and last of -1 read the whole object and 500 with -1
  // reads from byte 500 on, but -1 with 9 has no meaning here; in HTTP, "-9" would ask for the
  // last nine bytes.
  if (request.first < 0 && request.last >= 0) {
    ObjectResult<GetResult> refused;
    refused.status = ObjectStatus::Error(ObjectErrc::kInvalidArgument, "range without a start");
    return refused;
  }
  r.if_match = request.if_match;
  int64_t received = 0;
  // Without a caller's sink the wire request gets none either, and the body is then taken from the
  // result. The lambda refers to locals of this call, so it must not be kept after GetObject
  // returns.
  if (request.sink) {
    r.sink = [&received, &request](const char* data, size_t n) {
      received += static_cast<int64_t>(n);
      return request.sink(data, n);
    };
  }
  auto o = client_->GetObject(r);
  if (!o.IsSuccess())
    return Failed<GetResult>(o);
  ObjectResult<GetResult> out;
  out.value.attributes = FromS3(o.result);
  // For bytes 0-9 of a 10000-byte object the content length is 10, while "bytes 0-9/10000" gives
  // the 10000 that callers expect as the size. It becomes -1 if the server does not state the
  // total.
  if (!o.result.content_range.empty())
    out.value.attributes.size = SizeFromContentRange(o.result.content_range);
  out.value.body = std::move(o.result.body);
  // Measured on the body after the move, since the wire result's string no longer holds it. With a
  // sink the count comes from the chunks passed on.
  out.value.bytes = request.sink ? received : static_cast<int64_t>(out.value.body.size());
  return out;
}

ObjectResult<ObjectAttributes> S3ObjectClient::Head(const std::string& bucket,
                                                    const std::string& key) {
  s3api::HeadObjectRequest r;
  r.bucket = bucket;
  r.key = key;
  auto o = client_->HeadObject(r);
  if (!o.IsSuccess())
    return Failed<ObjectAttributes>(o);
  return {ObjectStatus::Ok(), FromS3(o.result)};
}

// Fetches one page only. To go on, the caller repeats the request with the returned
// next_continuation_token while truncated is set.
ObjectResult<ListPage> S3ObjectClient::List(const ListRequest& request) {
  s3api::ListObjectsV2Request r;
  r.bucket = request.bucket;
  r.prefix = request.prefix;
  r.delimiter = request.delimiter;
  r.max_keys = request.max_keys;
  r.continuation_token = request.continuation_token;
  r.start_after = request.start_after;
  auto o = client_->ListObjectsV2(r);
  if (!o.IsSuccess())
    return Failed<ListPage>(o);
  ObjectResult<ListPage> out;
  for (const s3api::ObjectSummary& s : o.result.objects) {
    out.value.objects.push_back(
        ObjectEntry{s.key, s.size, s.etag, s.last_modified, s.storage_class});
  }
  out.value.common_prefixes = std::move(o.result.common_prefixes);
  out.value.truncated = o.result.is_truncated;
  out.value.next_continuation_token = std::move(o.result.next_continuation_token);
  return out;
}

// S3 reports success for a key that does not exist, so Ok means the key is absent now, not that
// something was removed.
ObjectStatus S3ObjectClient::Delete(const std::string& bucket, const std::string& key) {
  s3api::DeleteObjectRequest r;
  r.bucket = bucket;
  r.key = key;
  return StatusFromS3(client_->DeleteObject(r));
}

// Failure has two levels: a failed request gives a failed status and no lists, while an Ok status
// can still come with keys in failed.
ObjectResult<BatchDeleteResult> S3ObjectClient::DeleteBatch(
    const std::string& bucket, const std::vector<std::string>& keys) {
  ObjectResult<BatchDeleteResult> out;
  // No request is sent for an empty list, which S3 would refuse as malformed; the default-built
  // result stands for success, as it does at the end.
  if (keys.empty())
    return out;
  s3api::DeleteObjectsRequest r;
  r.bucket = bucket;
  r.keys = keys;
  // In quiet mode S3 names only the keys that failed, and deleted would stay empty.
  r.quiet = false;
  auto o = client_->DeleteObjects(r);
  if (!o.IsSuccess())
    return Failed<BatchDeleteResult>(o);
  out.value.deleted = std::move(o.result.deleted);
  for (const s3api::DeleteError& e : o.result.errors) {
    // Each per-key error is dressed up as an outcome of its own, so that it gets the same mapping
    // as a failed call. There is no HTTP status per key, so retryable has to be worked out from
    // the code: SlowDown becomes a retryable kUnavailable, AccessDenied a final kAccessDenied.
    s3api::OutcomeBase as_outcome;
    as_outcome.error_code = e.code;
    as_outcome.error_message = e.message;
    as_outcome.retryable = e.code == "InternalError" || e.code == "SlowDown" ||
                           e.code == "ServiceUnavailable";
    // StatusFromS3 does not know this code by name; without the transport mark it would fall
    // through to kIo instead of kInvalidArgument.
    if (e.code == "InvalidKeyForBatch")
      as_outcome.transport = http::TransportStatus::kInvalidRequest;
    out.value.failed.push_back(DeleteFailure{e.key, StatusFromS3(as_outcome)});
  }
  return out;
}

ObjectResult<WriteInfo> S3ObjectClient::Copy(const CopyRequest& request) {
  s3api::CopyObjectRequest r;
  r.bucket = request.bucket;
  r.key = request.key;
  r.source_bucket = request.source_bucket;
  r.source_key = request.source_key;
  r.source_if_match = request.source_if_match;
  // On S3 the metadata and content type below take effect only when this is set; otherwise the
  // copy keeps those of its source.
  r.replace_metadata = request.replace_metadata;
  r.metadata = request.metadata;
  r.content_type = request.content_type;
  r.if_none_match = request.if_none_match;
  auto o = client_->CopyObject(r);
  if (!o.IsSuccess())
    return Failed<WriteInfo>(o);
  return {ObjectStatus::Ok(), WriteInfo{o.result.etag, {}}};
}

// Metadata, content type, storage class and tags are settled here, as completion takes none of
// them. The options' if_none_match is not sent: that condition belongs to CompleteMultipart, where
// the object comes into being.
ObjectResult<std::string> S3ObjectClient::CreateMultipart(const std::string& bucket,
                                                          const std::string& key,
                                                          const PutOptions& options) {
  s3api::CreateMultipartUploadRequest r;
  r.bucket = bucket;
  r.key = key;
  r.content_type = options.content_type;
  r.metadata = options.metadata;
  r.storage_class = options.storage_class;
  r.tagging = TagQuery(options.tags);
  auto o = client_->CreateMultipartUpload(r);
  if (!o.IsSuccess())
    return Failed<std::string>(o);
  return {ObjectStatus::Ok(), o.result.upload_id};
}

ObjectResult<PartRef> S3ObjectClient::UploadPart(const std::string& bucket, const std::string& key,
                                                 const std::string& upload_id,
                                                 int32_t part_number, std::string_view body) {
  s3api::UploadPartRequest r;
  r.bucket = bucket;
  r.key = key;
  r.upload_id = upload_id;
  r.part_number = part_number;
  r.body = body;
  auto o = client_->UploadPart(r);
  if (!o.IsSuccess())
    return Failed<PartRef>(o);
  // The PartRef pairs the caller's own part number with the server's ETag; CompleteMultipart needs
  // both, so callers must keep it.
  return {ObjectStatus::Ok(), PartRef{part_number, o.result.etag}};
}

ObjectResult<PartRef> S3ObjectClient::UploadPartCopy(const std::string& bucket,
                                                     const std::string& key,
                                                     const std::string& upload_id,
                                                     int32_t part_number,
                                                     const PartCopyRequest& source) {
  s3api::UploadPartCopyRequest r;
  r.bucket = bucket;
  r.key = key;
  r.upload_id = upload_id;
  r.part_number = part_number;
  r.source_bucket = source.source_bucket;
  r.source_key = source.source_key;
  r.source_if_match = source.source_if_match;
  r.range_first = source.first;
  r.range_last = source.last;
  auto o = client_->UploadPartCopy(r);
  if (!o.IsSuccess())
    return Failed<PartRef>(o);
  return {ObjectStatus::Ok(), PartRef{part_number, o.result.etag}};
}

ObjectResult<WriteInfo> S3ObjectClient::CompleteMultipart(const std::string& bucket,
                                                          const std::string& key,
                                                          const std::string& upload_id,
                                                          const std::vector<PartRef>& parts,
                                                          bool if_none_match) {
  s3api::CompleteMultipartUploadRequest r;
  r.bucket = bucket;
  r.key = key;
  r.upload_id = upload_id;
  r.if_none_match = if_none_match;
  // The parts go out in the caller's order, without sorting. S3 wants ascending part numbers and
  // answers InvalidPartOrder otherwise, which maps to kInvalidArgument.
  for (const PartRef& p : parts)
    r.parts.push_back(s3api::CompletedPart{p.part_number, p.etag});
  auto o = client_->CompleteMultipartUpload(r);
  if (!o.IsSuccess())
    return Failed<WriteInfo>(o);
  return {ObjectStatus::Ok(), WriteInfo{o.result.etag, o.result.version_id}};
}

ObjectStatus S3ObjectClient::AbortMultipart(const std::string& bucket, const std::string& key,
                                            const std::string& upload_id) {
  s3api::AbortMultipartUploadRequest r;
  r.bucket = bucket;
  r.key = key;
  r.upload_id = upload_id;
  return StatusFromS3(client_->AbortMultipartUpload(r));
}

ObjectResult<TagSet> S3ObjectClient::GetTags(const std::string& bucket, const std::string& key) {
  s3api::ObjectTaggingRequest r;
  r.bucket = bucket;
  r.key = key;
  auto o = client_->GetObjectTagging(r);
  if (!o.IsSuccess())
    return Failed<TagSet>(o);
  ObjectResult<TagSet> out;
  for (const s3api::Tag& t : o.result)
    out.value.push_back(Tag{t.key, t.value});
  return out;
}

// S3 replaces the object's whole tag set, so to add one tag a caller must read the set with
// GetTags and send it back extended.
ObjectStatus S3ObjectClient::PutTags(const std::string& bucket, const std::string& key,
                                     const TagSet& tags) {
  s3api::PutObjectTaggingRequest r;
  r.bucket = bucket;
  r.key = key;
  r.tags = ToS3(tags);
  return StatusFromS3(client_->PutObjectTagging(r));
}

ConditionSupport S3ObjectClient::ProbeConditions(const std::string& bucket,
                                                 const std::string& scratch_prefix) {
  const s3api::ConditionalWriteSupport found =
      client_->ProbeConditionalWrites(bucket, scratch_prefix);
  // Only a clear kHonoured counts as support. Every other finding becomes false, so callers never
  // lean on a condition that the store may ignore.
  auto honoured = [](s3api::ConditionalSupport s) {
    return s == s3api::ConditionalSupport::kHonoured;
  };
  ConditionSupport s;
  s.put_if_none_match = honoured(found.put);
  s.copy_if_none_match = honoured(found.copy);
  s.complete_if_none_match = honoured(found.complete);
  s.copy_source_if_match = honoured(found.copy_source_if_match);
  return s;
}

}  // namespace tovi::objects
