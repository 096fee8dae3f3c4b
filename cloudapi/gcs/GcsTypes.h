// Status codes, outcomes, metadata records and per-request options of the Google Cloud Storage
// wire client (JSON API).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cloudapi/http/HttpClient.h"

namespace tovi::gcs {

using http::HeaderMap;

// The library's status codes, numbered as Google's client libraries number them, so code written
// against those numbers (CANCELLED 1, UNAVAILABLE 14, ...) reads the same here.
enum class StatusCode : int32_t {
  kOk = 0,
  kCancelled = 1,
  kUnknown = 2,
  kInvalidArgument = 3,
  kDeadlineExceeded = 4,
  kNotFound = 5,
  kAlreadyExists = 6,
  kPermissionDenied = 7,
  kResourceExhausted = 8,
  kFailedPrecondition = 9,
  kAborted = 10,
  kOutOfRange = 11,
  kUnimplemented = 12,
  kInternal = 13,
  kUnavailable = 14,
  kDataLoss = 15,
  kUnauthenticated = 16,
};

const char* StatusCodeName(StatusCode code);

// One row of the HTTP status table: the code an answer maps to and whether another attempt may
// succeed (408, 429 and every 5xx).
struct HttpStatusMapping {
  StatusCode code;
  bool retryable;
};
// 2xx: kOk; 400 kInvalidArgument; 401 kUnauthenticated; 403 kPermissionDenied; 404 kNotFound;
// 408 kDeadlineExceeded; 409 kAborted; 411 kInvalidArgument; 412 kFailedPrecondition;
// 416 kOutOfRange; 429 kResourceExhausted; 500 kInternal; 501 kUnimplemented; 502 and 503
// kUnavailable; 504 kDeadlineExceeded; other 5xx kInternal; other 4xx kInvalidArgument; any
// other status (redirects included, which are never followed) kUnknown.
HttpStatusMapping MapHttpStatus(int64_t http_status);
// The code and retry flag of an attempt that got no answer.
HttpStatusMapping MapTransportStatus(http::TransportStatus transport);
// The codes that the resumable upload treats as worth one more try of a session start.
bool IsTransientCode(StatusCode code);
// The base64 MD5 digest of `data`, as an object's md5Hash gives the digest of its bytes.
std::string Md5Base64(std::string_view data);
// The same digest of `size` bytes that `read` gives in pieces (it fills up to `length` bytes at
// `buffer` from `offset` and returns the count, or -1); empty when a read fails or falls short.
std::string Md5Base64Of(const std::function<int64_t(uint64_t offset, char* buffer,
                                                    size_t length)>& read,
                        uint64_t size);
// The base64 of the big-endian CRC-32C of `size` bytes that `read` gives in pieces, as an
// object's crc32c gives it (the one digest a composite object carries); empty when a read fails
// or falls short.
std::string Crc32cBase64Of(const std::function<int64_t(uint64_t offset, char* buffer,
                                                       size_t length)>& read,
                           uint64_t size);

// The result of one request. Value type.
struct Status {
  StatusCode code = StatusCode::kOk;
  int64_t http_status = 0;  // 0 when no answer arrived
  std::string reason;       // the service's error reason ("notFound", "conditionNotMet", ...)
  std::string message;      // the service's or the transport's explanation; may be empty
  bool retryable = false;
  http::TransportStatus transport = http::TransportStatus::kOk;
  HeaderMap headers;  // response headers, lower-case names

  bool ok() const { return code == StatusCode::kOk; }
};

template <class T>
struct Outcome : Status {
  T result{};
};

struct NoResult {};

struct ObjectAccessControl {
  std::string entity;  // "user-a@example.com", "allUsers", "project-owners-123", ...
  std::string role;    // "OWNER", "READER"
  bool operator==(const ObjectAccessControl&) const = default;
};

// The object resource as the service describes it. Numbers travel as JSON strings; -1 or empty
// where the answer did not carry the field.
struct ObjectMetadata {
  std::string bucket;
  std::string name;
  int64_t generation = -1;
  int64_t metageneration = -1;
  int64_t size = -1;
  std::string etag;
  std::string md5_hash;
  std::string crc32c;
  std::string time_created;      // RFC 3339 text as sent (the generation's, not the name's)
  int64_t time_created_ms = -1;  // milliseconds since 1970-01-01 UTC, -1 when unknown
  std::string updated;           // RFC 3339 text as sent
  int64_t updated_ms = -1;       // milliseconds since 1970-01-01 UTC, -1 when unknown
  int32_t component_count = 0;
  std::string kms_key_name;
  std::string customer_key_sha256;  // set when a customer-supplied key encrypts the object

  // The writable fields (UpdateObject / PatchObject carry exactly these).
  std::vector<ObjectAccessControl> acl;  // present with the "full" projection only
  std::string cache_control;
  std::string content_disposition;
  std::string content_encoding;
  std::string content_language;
  std::string content_type;
  std::string storage_class;
  std::optional<bool> event_based_hold;
  std::map<std::string, std::string> metadata;
};

struct BucketMetadata {
  std::string name;
  std::string location;
  std::string storage_class;
  int64_t metageneration = -1;
  std::map<std::string, std::string> labels;  // in key order
  std::string time_created;                   // RFC 3339 text as sent
};

// A customer-supplied AES-256 key as it travels: base64 of the 32 key bytes and base64 of
// their SHA-256. Empty when not used. Never logged.
struct EncryptionKey {
  std::string key_base64;
  std::string sha256_base64;
  bool empty() const { return key_base64.empty(); }
};
// The travelling form of 32 raw key bytes; an empty key for any other length.
EncryptionKey EncryptionKeyFromBytes(std::string_view key);

// Options every request accepts; each is sent only where the request kind knows it.
struct RequestOptions {
  std::string user_project;             // requester-pays buckets: "userProject"
  std::string projection;               // "full" or "noAcl"; empty: the service's default
  EncryptionKey encryption_key;         // the object's key (writes, reads, compose, rewrite target)
  EncryptionKey source_encryption_key;  // rewrite: the key of the source object
  std::string kms_key_name;             // writes: "kmsKeyName"; rewrite: "destinationKmsKeyName"
  std::optional<int64_t> if_generation_match;  // 0: only when no live object exists
  std::optional<int64_t> if_metageneration_match;
};

}  // namespace tovi::gcs
