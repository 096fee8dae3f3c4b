// AWS Signature Version 4: canonical request, string to sign and the Authorization header,
// plus the hashing and encoding helpers the S3 client shares.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovi::s3api {

// The hex SHA-256 of an empty payload.
extern const char kEmptyPayloadSha256[];
// The payload hash sent when the body is not signed.
extern const char kUnsignedPayload[];

std::string Sha256Hex(std::string_view data);
std::string Md5Base64(std::string_view data);
std::string Base64Encode(std::string_view data);
bool Base64Decode(std::string_view text, std::string* out);
// RFC 3986 percent-encoding of everything but A-Z a-z 0-9 - _ . ~ (and '/' when kept).
std::string UriEncode(std::string_view text, bool keep_slash);

// "20130524T000000Z" for seconds since the epoch.
std::string AmzDate(int64_t epoch_seconds);

// One request as the signature sees it. Thread-compatible value type.
struct SigningRequest {
  std::string method;
  std::string canonical_uri;  // the path as sent: already percent-encoded, starts with '/'
  // Query parameters, not encoded; the signer encodes and sorts them.
  std::vector<std::pair<std::string, std::string>> query;
  // The headers to sign (any case; must include host and x-amz-date).
  std::vector<std::pair<std::string, std::string>> headers;
  std::string payload_hash;  // hex SHA-256 of the body, or kUnsignedPayload
};

struct SigningKeys {
  std::string access_key_id;
  std::string secret_access_key;
};

struct SigningScope {
  std::string amz_date;  // "YYYYMMDDTHHMMSSZ"
  std::string region;
  std::string service;
};

// The steps of a signature, each exposed so it can be checked against published examples.
// Stateless and thread-safe.
class SigV4Signer {
 public:
  // "GET\n/path\nquery\ncanonical headers\n\nsigned headers\npayload hash".
  static std::string CanonicalRequest(const SigningRequest& request);
  // "host;x-amz-date;...": the lower-case names, sorted.
  static std::string SignedHeaders(const SigningRequest& request);
  // The encoded, sorted query string ("a=1&b=").
  static std::string CanonicalQuery(const SigningRequest& request);
  static std::string StringToSign(const SigningScope& scope, std::string_view canonical_request);
  // Lower-case hex signature.
  static std::string Signature(const SigningKeys& keys, const SigningScope& scope,
                               std::string_view string_to_sign);
  // "AWS4-HMAC-SHA256 Credential=.../date/region/service/aws4_request, SignedHeaders=...,
  // Signature=...".
  static std::string Authorization(const SigningKeys& keys, const SigningScope& scope,
                                   const SigningRequest& request);
};

}  // namespace tovi::s3api
