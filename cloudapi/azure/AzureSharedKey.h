// Azure Storage request signing: the SharedKey string to sign and Authorization header, shared
// access signatures (account and container tokens), and the encoding helpers the Azure client
// shares (base64, MD5, percent-encoding, HTTP dates).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovi::azure {

std::string Base64Encode(std::string_view data);
// False when `text` is not standard base64 (RFC 4648 alphabet, padding optional).
bool Base64Decode(std::string_view text, std::string* out);
// Base64 of the MD5 digest of `data`, the form of Content-MD5.
std::string Md5Base64(std::string_view data);
// Percent-encoding of every byte but A-Z a-z 0-9 - _ . ~ (and '/' when `keep_slash`).
std::string PercentEncode(std::string_view text, bool keep_slash);
// Decodes %XX escapes; other bytes, '+' included, stay as they are.
std::string PercentDecode(std::string_view text);

// "Sun, 06 Nov 1994 08:49:37 GMT" for seconds since the epoch.
std::string HttpDate(int64_t epoch_seconds);
// Milliseconds since the epoch of an RFC 1123 date, or -1 when `text` is not one.
int64_t ParseHttpDateMillis(std::string_view text);
// "2026-12-16T01:02:03Z" for seconds since the epoch (the time form of signed tokens).
std::string IsoTime(int64_t epoch_seconds);

// One request as the SharedKey signature sees it. Value type.
struct SharedKeyRequest {
  std::string method;
  // The URI path as sent (percent-encoded); in path-style addressing it begins with the
  // account ("/devstoreaccount1/container/blob").
  std::string encoded_path;
  // Query parameters, not encoded.
  std::vector<std::pair<std::string, std::string>> query;
  // Every header sent, any case.
  std::vector<std::pair<std::string, std::string>> headers;
  // The body length; 0 leaves the Content-Length line empty.
  int64_t content_length = 0;
};

// Stateless and thread-safe. The key is the decoded account key; neither it nor a signature
// is ever logged.
class SharedKeySigner {
 public:
  // "/account/encoded/path\nparam:value..." (parameter names lower-cased and sorted, values
  // of a repeated name sorted and joined by ",").
  static std::string CanonicalizedResource(std::string_view account, const SharedKeyRequest& r);
  // "x-ms-name:value\n" for every x-ms- header, names lower-cased and sorted.
  static std::string CanonicalizedHeaders(const SharedKeyRequest& r);
  static std::string StringToSign(std::string_view account, const SharedKeyRequest& r);
  // base64(HMAC-SHA256(key, string to sign)).
  static std::string Signature(std::string_view key, std::string_view string_to_sign);
  // "SharedKey account:signature".
  static std::string Authorization(std::string_view account, std::string_view key,
                                   const SharedKeyRequest& r);
};

// The fields of a shared access signature the client can make. Times are seconds since the
// epoch; 0 leaves the start out.
struct SasFields {
  std::string permissions = "rl";  // subset of "racwdxltmeop" in that order
  int64_t start = 0;
  int64_t expiry = 0;
  std::string protocol = "https";  // "https" or "https,http"
  std::string version = "2021-08-06";
};

// An account SAS for the blob service on service, container and object level: the query text
// without a leading "?". `key` is the decoded account key.
std::string MakeAccountSas(std::string_view account, std::string_view key, const SasFields& fields);
// A service SAS for one container (signed resource "c").
std::string MakeContainerSas(std::string_view account, std::string_view container,
                             std::string_view key, const SasFields& fields);

}  // namespace tovi::azure
