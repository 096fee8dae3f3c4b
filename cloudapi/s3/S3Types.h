// Requests, results and outcomes of the S3 wire client.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "cloudapi/http/HttpClient.h"

namespace tovi::s3api {

using http::HeaderMap;

// The result of one S3 request: success, or the HTTP status, the service's error code and
// message and whether another attempt may succeed. Value type.
struct OutcomeBase {
  bool success = false;
  int64_t http_status = 0;    // 0 when no answer arrived
  std::string error_code;     // "NoSuchKey", "SlowDown", ...; the transport's on no answer
  std::string error_message;  // may be empty
  bool retryable = false;
  http::TransportStatus transport = http::TransportStatus::kOk;
  HeaderMap headers;  // response headers, lower-case names

  bool IsSuccess() const { return success; }
};

template <class R>
struct Outcome : OutcomeBase {
  R result{};
  const R& GetResult() const { return result; }
};

struct NoResult {};

// The caller delay of an S3 outcome for RetryExponential: the milliseconds a 429 answer's
// "retry-after" header asks for, or -1.
int64_t GetRetryAfterMillis(const OutcomeBase& outcome);

// The one form of every ETag a result carries: in double quotes ("abc", "abc-3"), a weak one
// as W/"abc"; empty stays empty. Services send part-copy and copy ETags with or without the
// quotes; every result of this client goes through here.
std::string NormalizeETag(std::string_view etag);
// The same without its double quotes ("abc" -> abc, W/"abc" -> W/abc).
std::string BareETag(std::string_view etag);

// Server-side encryption with a customer-provided key.
struct CustomerKey {
  std::string algorithm;  // "AES256"; empty: no customer key
  std::string key;        // base64 of the 256-bit key (never logged)
  std::string key_md5;    // base64 MD5 of the key; computed when empty
  bool Empty() const { return algorithm.empty() && key.empty(); }
};

// Encryption of a new object.
struct Encryption {
  std::string sse;         // "AES256" or "aws:kms"; empty: the bucket's default
  std::string kms_key_id;  // with "aws:kms"
  CustomerKey customer;    // SSE-C (excludes sse)
};

using Metadata = std::map<std::string, std::string>;  // user metadata without "x-amz-meta-"

// Standard headers an object keeps; each is sent only when not empty.
struct ContentHeaders {
  std::string cache_control;
  std::string content_disposition;
  std::string content_encoding;
  std::string content_language;
  std::string website_redirect_location;  // x-amz-website-redirect-location
};

// Fields every request shares.
struct RequestBase {
  std::string bucket;
  std::string key;
  bool request_payer = false;  // "x-amz-request-payer: requester"
  http::ProgressCallback progress;
};

struct PutObjectRequest : RequestBase {
  std::string_view body;         // kept alive by the caller
  http::BodySource body_source;  // alternative to body, with body_size bytes
  int64_t body_size = 0;
  std::string content_type;
  ContentHeaders content_headers;
  std::string content_md5;  // base64; empty: none sent
  Metadata metadata;
  std::string acl;  // canned ACL ("private", "bucket-owner-full-control", ...)
  Encryption encryption;
  std::string storage_class;
  bool if_none_match = false;  // create only when absent ("If-None-Match: *")
  std::string if_match;        // replace only that version (its ETag); empty: none sent
  std::string tagging;         // "k1=v1&k2=v2"
};
struct PutObjectResult {
  std::string etag;
  std::string version_id;
};

struct ObjectInfo {
  int64_t content_length = -1;
  std::string etag;
  std::string last_modified;  // HTTP date text as sent
  std::string content_type;
  std::string content_range;
  ContentHeaders content_headers;
  std::string storage_class;
  std::string version_id;
  std::string server_side_encryption;
  Metadata metadata;  // decoded user metadata
};

struct GetObjectRequest : RequestBase {
  int64_t range_first = -1;  // with range_last: bytes=first-last (inclusive)
  int64_t range_last = -1;
  CustomerKey customer;
  std::string if_match;
  // Per-attempt sink of the body; without it the body is returned in GetObjectResult::body.
  http::BodySink sink;
  // Sees the answer's status and headers before the first body byte (false aborts).
  http::ResponseCheck check;
};
struct GetObjectResult : ObjectInfo {
  std::string body;
};

struct HeadObjectRequest : RequestBase {
  CustomerKey customer;
  // The bound on the whole request in milliseconds; -1 takes the client's answer time-out.
  int64_t total_timeout_ms = -1;
};
using HeadObjectResult = ObjectInfo;

struct DeleteObjectRequest : RequestBase {
  // "If-Match": deleted only while the object is under this ETag (412 under another; 404 when
  // there is none), where the service honours it (ConditionalWriteSupport::delete_if_match).
  std::string if_match;
};

struct DeleteObjectsRequest : RequestBase {  // key unused
  std::vector<std::string> keys;             // at most 1000
  // The ETag each key is deleted under, by position (an empty one, or none past the end: no
  // condition); a key under another ETag fails with "PreconditionFailed" where the service
  // honours it (ConditionalWriteSupport::delete_batch_etag).
  std::vector<std::string> etags;
  bool quiet = true;
};
struct DeleteError {
  std::string key;
  std::string code;
  std::string message;
};
struct DeleteObjectsResult {
  std::vector<std::string> deleted;
  std::vector<DeleteError> errors;
};

struct ListObjectsV2Request : RequestBase {  // key unused
  std::string prefix;
  std::string delimiter;
  int32_t max_keys = -1;  // -1: the service's default
  std::string continuation_token;
  std::string start_after;
  // Asks for percent-encoded names ("encoding-type=url") so that keys holding bytes XML cannot
  // carry still list; the result's names are decoded either way (when the answer says they
  // are encoded). On by default; a service that cannot encode may need it off.
  bool url_encoded_names = true;
};
struct ObjectSummary {
  std::string key;
  int64_t size = 0;
  std::string etag;
  std::string last_modified;  // ISO 8601 text as sent
  std::string storage_class;
};
struct ListObjectsV2Result {
  std::vector<ObjectSummary> objects;
  std::vector<std::string> common_prefixes;
  bool is_truncated = false;
  std::string next_continuation_token;
  int64_t key_count = 0;
};

struct CreateMultipartUploadRequest : RequestBase {
  std::string content_type;
  ContentHeaders content_headers;
  Metadata metadata;
  std::string acl;
  Encryption encryption;
  std::string storage_class;
  std::string tagging;
  // "x-amz-checksum-algorithm: CRC32C": the parts carry their CRC-32C (UploadPartRequest::
  // checksum_crc32c), which the completion lists (CompletedPart::checksum_crc32c).
  bool checksum_crc32c = false;
};
struct CreateMultipartUploadResult {
  std::string upload_id;
};

struct UploadPartRequest : RequestBase {
  std::string upload_id;
  int32_t part_number = 0;
  std::string_view body;
  http::BodySource body_source;
  int64_t body_size = 0;
  std::string content_md5;
  CustomerKey customer;
  // The body carries its CRC-32C (an upload created with checksum_crc32c, a body in memory).
  bool checksum_crc32c = false;
};
struct UploadPartResult {
  std::string etag;
  std::string checksum_crc32c;  // the part's CRC-32C as sent (base64), when it carried one
};

struct UploadPartCopyRequest : RequestBase {
  std::string upload_id;
  int32_t part_number = 0;
  std::string source_bucket;
  std::string source_key;
  std::string source_version_id;
  std::string source_if_match;  // "x-amz-copy-source-if-match": copy only that version
  int64_t range_first = -1;  // with range_last: "bytes=first-last"
  int64_t range_last = -1;
  CustomerKey customer;         // of the target
  CustomerKey source_customer;  // of the source
};
struct CopyResult {
  std::string etag;
  std::string last_modified;
  std::string checksum_crc32c;  // a part copy's CRC-32C, when the service gives it
};

struct CompletedPart {
  int32_t part_number = 0;
  std::string etag;
};
struct CompleteMultipartUploadRequest : RequestBase {
  std::string upload_id;
  std::vector<CompletedPart> parts;
  // The parts' CRC-32C (base64), in the order of `parts`, each listed when not empty.
  std::vector<std::string> part_checksums_crc32c;
  bool if_none_match = false;
  std::string if_match;  // complete only over that version (its ETag); empty: none sent
};
struct CompleteMultipartUploadResult {
  std::string location;
  std::string etag;
  std::string version_id;
};

struct AbortMultipartUploadRequest : RequestBase {
  std::string upload_id;
};

struct ListPartsRequest : RequestBase {
  std::string upload_id;
  int32_t max_parts = -1;
  int32_t part_number_marker = 0;
};
struct PartInfo {
  int32_t part_number = 0;
  std::string etag;
  int64_t size = 0;
  std::string last_modified;
};
// The incomplete multipart uploads of the bucket whose keys start with `prefix` (one page).
struct ListMultipartUploadsRequest : RequestBase {
  std::string prefix;
  std::string key_marker;
  std::string upload_id_marker;
};
struct MultipartUploadInfo {
  std::string key;
  std::string upload_id;
  std::string initiated;  // ISO 8601, as the service wrote it
};
struct ListMultipartUploadsResult {
  std::vector<MultipartUploadInfo> uploads;
  bool is_truncated = false;
  std::string next_key_marker;
  std::string next_upload_id_marker;
};
struct ListPartsResult {
  std::vector<PartInfo> parts;
  bool is_truncated = false;
  int32_t next_part_number_marker = 0;
};

struct CopyObjectRequest : RequestBase {
  std::string source_bucket;
  std::string source_key;
  std::string source_version_id;
  std::string source_if_match;     // "x-amz-copy-source-if-match": copy only that version
  bool replace_metadata = false;   // "x-amz-metadata-directive: REPLACE" (else COPY)
  Metadata metadata;               // with replace_metadata
  std::string content_type;        // with replace_metadata
  ContentHeaders content_headers;  // with replace_metadata
  bool if_none_match = false;      // the destination must not exist
  std::string acl;
  Encryption encryption;
  CustomerKey source_customer;
  std::string storage_class;
};

struct Tag {
  std::string key;
  std::string value;
  bool operator==(const Tag&) const = default;
};
using TagSet = std::vector<Tag>;

struct ObjectTaggingRequest : RequestBase {};
struct PutObjectTaggingRequest : RequestBase {
  TagSet tags;
};
struct BucketTaggingRequest : RequestBase {};  // key unused
struct PutBucketTaggingRequest : RequestBase {
  TagSet tags;
};

struct Grant {
  std::string grantee_type;  // "CanonicalUser", "Group" or "AmazonCustomerByEmail"
  std::string id;
  std::string display_name;
  std::string uri;
  std::string email;
  std::string permission;  // "FULL_CONTROL", "READ", ...
};
// The grantee type a grant stands for by its identifying field: "AmazonCustomerByEmail" for an
// e-mail address, else "CanonicalUser" for an ID, else "Group" for a URI; a grant with none of
// the three keeps the type it has. Some services answer grants without a type.
inline std::string GranteeTypeOf(const Grant& grant) {
  if (!grant.email.empty())
    return "AmazonCustomerByEmail";
  if (!grant.id.empty())
    return "CanonicalUser";
  if (!grant.uri.empty())
    return "Group";
  return grant.grantee_type;
}
struct AccessControlPolicy {
  std::string owner_id;
  std::string owner_display_name;
  std::vector<Grant> grants;
};
struct ObjectAclRequest : RequestBase {};
struct PutObjectAclRequest : RequestBase {
  std::string canned_acl;      // used when not empty
  AccessControlPolicy policy;  // otherwise sent as the body
};

struct BucketRequest : RequestBase {};  // create/delete/location of `bucket`
struct CreateBucketRequest : BucketRequest {
  // Sends a LocationConstraint naming the region, only when asked and the region is not
  // us-east-1 (which takes none).
  bool location_constraint = false;
  std::string region;  // empty: the client's region
};

// Whether the service honours "If-None-Match: *" on each kind of write that can carry it, and
// "If-Match: <ETag>" on PutObject and CompleteMultipartUpload, as a probe found out
// (S3ApiClient::ProbeConditionalWrites).
enum class ConditionalSupport { kUnknown, kHonoured, kIgnored };
struct ConditionalWriteSupport {
  ConditionalSupport put = ConditionalSupport::kUnknown;
  ConditionalSupport copy = ConditionalSupport::kUnknown;
  ConditionalSupport complete = ConditionalSupport::kUnknown;
  // "x-amz-copy-source-if-match" on CopyObject (moto ignores it, too).
  ConditionalSupport copy_source_if_match = ConditionalSupport::kUnknown;
  // "If-Match" on PutObject and on CompleteMultipartUpload (moto 5.2.1 honours the first and
  // ignores the second).
  ConditionalSupport put_if_match = ConditionalSupport::kUnknown;
  ConditionalSupport complete_if_match = ConditionalSupport::kUnknown;
  // PutObject's If-Match takes the ETag only without its quotes (Ceph's gateway 16 refuses
  // the quoted form of the object's own version and honours the bare one); put_if_match is
  // judged in that form then.
  bool put_if_match_bare = false;
};
// Which conditional deletes the service honours (S3ApiClient::ProbeConditionalDeletes): "If-Match"
// on DeleteObject and the ETag of a key in DeleteObjects (moto 5.2.1 honours the first and
// ignores the second); honoured only where a delete under the object's own version is taken,
// too.
struct ConditionalDeleteSupport {
  ConditionalSupport if_match = ConditionalSupport::kUnknown;
  ConditionalSupport batch_etag = ConditionalSupport::kUnknown;
};
const char* ConditionalSupportName(ConditionalSupport support);
struct BucketSummary {
  std::string name;
  std::string creation_date;
};
struct ListBucketsResult {
  std::vector<BucketSummary> buckets;
};
struct BucketLocationResult {
  std::string region;  // "us-east-1" for the empty constraint
};

}  // namespace tovi::s3api
