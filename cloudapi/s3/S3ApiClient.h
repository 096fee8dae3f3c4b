// The S3 wire client: addressing, SigV4 signing and the REST requests the system makes of an
// S3 service. One attempt per call; callers retry under RetryExponential.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "cloudapi/http/HttpClient.h"
#include "cloudapi/s3/S3Types.h"

namespace tovi::s3api {

// One credential set. Empty keys send unsigned (anonymous) requests.
struct S3Credentials {
  std::string access_key_id;
  std::string secret_access_key;  // never logged
  std::string session_token;      // optional, sent as x-amz-security-token
  // Temporary credentials: the second (since the epoch) they stop being valid; 0: never.
  int64_t expiration = 0;
  bool Empty() const { return access_key_id.empty() || secret_access_key.empty(); }
  bool ExpiredAt(int64_t now) const { return expiration != 0 && now >= expiration; }
};

// Credentials that may change while a client lives (temporary ones renewed from where they
// came from). Implementations are thread-safe: every request asks.
class S3CredentialProvider {
 public:
  virtual ~S3CredentialProvider() = default;
  // The credentials to sign a request made at `now` (seconds since the epoch) with.
  virtual S3Credentials Current(int64_t now) = 0;
};

struct S3ClientConfig {
  http::HttpClientConfig http;
  S3Credentials credentials;
  // When set, asked for the credentials of every request in place of `credentials`.
  std::shared_ptr<S3CredentialProvider> credential_provider;
  // Signing region; "aws-global" (and empty) signs as "us-east-1".
  std::string region = "us-east-1";
  // Endpoint override, "host[:port]" or "scheme://host[:port]"; empty: the AWS endpoint of the
  // region.
  std::string endpoint;
  std::string scheme = "https";  // used when the endpoint names none
  // Virtual-host addressing (bucket in the host name); names that are not DNS-safe, and
  // endpoints given as an IP address, use path-style anyway.
  bool virtual_addressing = true;
  bool sign_payload = true;  // false sends "UNSIGNED-PAYLOAD"
  // PutObject bodies carry their CRC-32C ("x-amz-checksum-crc32c", with the SDKs' companion
  // "x-amz-sdk-checksum-algorithm"), which a service that knows the header checks and sends
  // back in its answer; so do the parts of an upload created with checksum_crc32c.
  bool checksum_bodies = true;
  // Once an answer has sent a body's CRC-32C back, later checksummed bodies go with
  // "UNSIGNED-PAYLOAD" in place of their SHA-256: the service's check of the checksum guards
  // them instead. Only where nothing on the way can change a body to one of the same CRC (TLS,
  // or a service on this machine); an answer without the checksum goes back to signing.
  bool unsigned_checked_bodies = false;
  // One fixed header on every request (for example Consistency-Control: strong-site).
  std::string extra_header_name;
  std::string extra_header_value;
  // Clock for the request date (seconds since the epoch); null: the system clock.
  int64_t (*now_seconds)() = nullptr;
};

// Where a request for (bucket, key) goes.
struct S3Target {
  std::string url;   // scheme://host/path (no query)
  std::string host;  // Host header value (with a non-default port)
  std::string path;  // encoded path as sent and signed
  std::string signing_region;
};

// Resolves addressing: access-point ARNs ("arn:aws:s3:region:account:accesspoint/name"),
// virtual-host or path-style, endpoint override with or without scheme. Pure function.
S3Target ResolveS3Target(const S3ClientConfig& config, std::string_view bucket,
                         std::string_view key);
// Whether nothing between this client and the service can change a request body unseen: the
// requests go over TLS (https), or to this machine (127.0.0.0/8, ::1, localhost) with no proxy
// between. Pure function.
bool BodiesSafeOnTheWay(const S3ClientConfig& config);
// True when `bucket` can be a DNS label set in a host name (3-63 of a-z 0-9 . -, starting and
// ending with a letter or digit, no "..", not an IP address).
bool IsDnsSafeBucketName(std::string_view bucket);

// Thread-safe: any number of threads may send requests through one client at once.
class S3ApiClient {
 public:
  explicit S3ApiClient(S3ClientConfig config);
  ~S3ApiClient();
  S3ApiClient(const S3ApiClient&) = delete;
  S3ApiClient& operator=(const S3ApiClient&) = delete;

  Outcome<PutObjectResult> PutObject(const PutObjectRequest& request);
  Outcome<GetObjectResult> GetObject(const GetObjectRequest& request);
  Outcome<HeadObjectResult> HeadObject(const HeadObjectRequest& request);
  Outcome<NoResult> DeleteObject(const DeleteObjectRequest& request);
  // Sends Content-MD5; per-key failures come back in the result's errors.
  Outcome<DeleteObjectsResult> DeleteObjects(const DeleteObjectsRequest& request);
  Outcome<ListObjectsV2Result> ListObjectsV2(const ListObjectsV2Request& request);
  Outcome<CreateMultipartUploadResult> CreateMultipartUpload(
      const CreateMultipartUploadRequest& request);
  Outcome<UploadPartResult> UploadPart(const UploadPartRequest& request);
  Outcome<CopyResult> UploadPartCopy(const UploadPartCopyRequest& request);
  Outcome<CompleteMultipartUploadResult> CompleteMultipartUpload(
      const CompleteMultipartUploadRequest& request);
  Outcome<NoResult> AbortMultipartUpload(const AbortMultipartUploadRequest& request);
  Outcome<ListPartsResult> ListParts(const ListPartsRequest& request);
  Outcome<ListMultipartUploadsResult> ListMultipartUploads(
      const ListMultipartUploadsRequest& request);
  Outcome<CopyResult> CopyObject(const CopyObjectRequest& request);
  Outcome<TagSet> GetObjectTagging(const ObjectTaggingRequest& request);
  Outcome<NoResult> PutObjectTagging(const PutObjectTaggingRequest& request);
  Outcome<AccessControlPolicy> GetObjectAcl(const ObjectAclRequest& request);
  Outcome<NoResult> PutObjectAcl(const PutObjectAclRequest& request);
  Outcome<TagSet> GetBucketTagging(const BucketTaggingRequest& request);
  Outcome<NoResult> PutBucketTagging(const PutBucketTaggingRequest& request);
  Outcome<NoResult> DeleteBucketTagging(const BucketTaggingRequest& request);
  // Without a LocationConstraint.
  Outcome<NoResult> CreateBucket(const BucketRequest& request);
  Outcome<NoResult> CreateBucket(const CreateBucketRequest& request);
  Outcome<NoResult> DeleteBucket(const BucketRequest& request);
  Outcome<BucketLocationResult> GetBucketLocation(const BucketRequest& request);
  // HEAD of the bucket; the region comes from "x-amz-bucket-region", which the service also
  // sends with a failure (the outcome's headers keep it then).
  Outcome<BucketLocationResult> HeadBucket(const BucketRequest& request);
  Outcome<ListBucketsResult> ListBuckets();

  // Finds out whether the service honours "If-None-Match: *" on PutObject, CopyObject and
  // CompleteMultipartUpload, "x-amz-copy-source-if-match" on CopyObject, and "If-Match" on
  // PutObject and CompleteMultipartUpload: it writes two scratch objects under
  // `scratch_prefix` in `bucket`, tries each conditional write onto an existing key (or from a
  // source, or over a version, with another ETag; 412 means honoured, success means ignored:
  // the scratch target was overwritten), then deletes them and aborts its uploads. Some
  // gateways, and moto on copy and on If-Match of a completion, ignore the headers and
  // overwrite with 200.
  //
  // A create-only-if-absent must not claim what the service cannot guarantee. The safe order,
  // by what the probe found:
  // 1. the write itself honours the condition: send it with If-None-Match: * (412: exists);
  // 2. otherwise, PutObject honours it: claim the name with a conditional PutObject of an empty
  //    object (412: exists), then copy or complete onto the claimed key;
  // 3. otherwise nothing is atomic: HEAD the key (present: exists), write, and report the
  //    result as not guaranteed against a concurrent writer.
  // Only kHonoured answers are trusted; kUnknown (the probe itself failed) counts as ignored.
  ConditionalWriteSupport ProbeConditionalWrites(const std::string& bucket,
                                                 const std::string& scratch_prefix);
  // Finds out whether the service honours "If-Match" on DeleteObject and a key's ETag in
  // DeleteObjects: on a scratch object under `scratch_prefix` in `bucket`, a delete under a
  // version no object has must be refused and one under the object's own version taken.
  ConditionalDeleteSupport ProbeConditionalDeletes(const std::string& bucket,
                                                   const std::string& scratch_prefix);

  const S3ClientConfig& config() const { return config_; }
  // Whether checksummed bodies now go unsigned (unsigned_checked_bodies, and the service has
  // sent a checksum back).
  bool SendsCheckedBodiesUnsigned() const {
    return config_.unsigned_checked_bodies && checksum_checked_.load() > 0;
  }
  // Whether the service has sent a body's checksum back (it knows the header), and whether it
  // has answered one without it (it does not; once so, always so).
  bool ServiceChecksBodies() const { return checksum_checked_.load() > 0; }
  bool ServiceIgnoresChecksums() const { return checksum_checked_.load() < 0; }

 private:
  struct Wire;
  http::HttpResponse Send(Wire& wire);
  // Sends a request whose answer carries nothing but its outcome.
  Outcome<NoResult> SendNoResult(Wire& wire);
  // The tagging sub-resource of an object or a bucket, as the wire already addresses it.
  Outcome<TagSet> SendGetTagging(Wire& wire);
  Outcome<NoResult> SendPutTagging(Wire& wire, const TagSet& tags);

  S3ClientConfig config_;
  std::unique_ptr<http::HttpClient> http_;
  // 1: an answer sent a body's CRC-32C back; -1: an answer to a checksummed body did not (from
  // then on every body is signed); 0: not known yet.
  std::atomic<int> checksum_checked_{0};
};

}  // namespace tovi::s3api
