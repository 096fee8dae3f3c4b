// Status tables and encryption-key forms of the Google Cloud Storage client.
#include "cloudapi/gcs/GcsTypes.h"

#include <algorithm>
#include <memory>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <nlohmann/json.hpp>

#include "cloudapi/gcs/GcsInternal.h"
#include "tovifs/foundation/Crc32c.h"

namespace tovi::gcs {

// Turns HTTP answers, transport failures, encryption keys and object bytes into the forms the
// client works with. StatusFromResponse takes its code and retry flag from MapTransportStatus when
// no answer arrived and from MapHttpStatus otherwise, then adds the reason and message found in an
// error body. The digest functions and EncryptionKeyFromBytes pass raw binary through Base64 and
// report failure as empty text or an empty key. Nothing here keeps state between calls.
const char* StatusCodeName(StatusCode code) {
  switch (code) {
    case StatusCode::kOk:
      return "OK";
    case StatusCode::kCancelled:
      return "CANCELLED";
    case StatusCode::kUnknown:
      return "UNKNOWN";
    case StatusCode::kInvalidArgument:
      return "INVALID_ARGUMENT";
    case StatusCode::kDeadlineExceeded:
      return "DEADLINE_EXCEEDED";
    case StatusCode::kNotFound:
      return "NOT_FOUND";
    case StatusCode::kAlreadyExists:
      return "ALREADY_EXISTS";
    case StatusCode::kPermissionDenied:
      return "PERMISSION_DENIED";
    case StatusCode::kResourceExhausted:
      return "RESOURCE_EXHAUSTED";
    case StatusCode::kFailedPrecondition:
      return "FAILED_PRECONDITION";
    case StatusCode::kAborted:
      return "ABORTED";
    case StatusCode::kOutOfRange:
      return "OUT_OF_RANGE";
    case StatusCode::kUnimplemented:
      return "UNIMPLEMENTED";
    case StatusCode::kInternal:
      return "INTERNAL";
    case StatusCode::kUnavailable:
      return "UNAVAILABLE";
    case StatusCode::kDataLoss:
      return "DATA_LOSS";
    case StatusCode::kUnauthenticated:
      return "UNAUTHENTICATED";
  }
  // Reached only by a number cast to StatusCode that matches no enumerator. The switch has no
  // default, so a compiler can warn when a new enumerator lacks a case.
  return "UNKNOWN";
}

namespace {

struct HttpRow {
  int64_t status;
  HttpStatusMapping mapping;
};
constexpr HttpRow kHttpTable[] = {
    {400, {StatusCode::kInvalidArgument, false}},  {401, {StatusCode::kUnauthenticated, false}},
    {403, {StatusCode::kPermissionDenied, false}}, {404, {StatusCode::kNotFound, false}},
    {408, {StatusCode::kDeadlineExceeded, true}},  {409, {StatusCode::kAborted, false}},
    {411, {StatusCode::kInvalidArgument, false}},  {412, {StatusCode::kFailedPrecondition, false}},
    {416, {StatusCode::kOutOfRange, false}},       {429, {StatusCode::kResourceExhausted, true}},
    {500, {StatusCode::kInternal, true}},          {501, {StatusCode::kUnimplemented, true}},
    {502, {StatusCode::kUnavailable, true}},       {503, {StatusCode::kUnavailable, true}},
    {504, {StatusCode::kDeadlineExceeded, true}},
};

}  // namespace

// Exact rows win over the ranges below them, so 501 gives kUnimplemented while an unlisted 599
// falls through to a retryable kInternal. An unlisted 418 becomes kInvalidArgument, and 302
// reaches the last line as kUnknown.
HttpStatusMapping MapHttpStatus(int64_t http_status) {
  if (http_status >= 200 && http_status < 300)
    return {StatusCode::kOk, false};
  for (const HttpRow& row : kHttpTable) {
    if (row.status == http_status)
      return row.mapping;
  }
  if (http_status >= 500 && http_status < 600)
    return {StatusCode::kInternal, true};
  if (http_status >= 400 && http_status < 500)
    return {StatusCode::kInvalidArgument, false};
  return {StatusCode::kUnknown, false};
}

HttpStatusMapping MapTransportStatus(http::TransportStatus transport) {
  using http::TransportStatus;
  switch (transport) {
    case TransportStatus::kOk:
      return {StatusCode::kOk, false};
    case TransportStatus::kInvalidRequest:
      return {StatusCode::kInvalidArgument, false};
    case TransportStatus::kTimedOut:
      return {StatusCode::kDeadlineExceeded, true};
    // The transport's abort becomes kCancelled; the code kAborted comes from HTTP 409 instead.
    case TransportStatus::kAborted:
      return {StatusCode::kCancelled, false};
    // Shares kUnavailable with retryable failures but is final, so callers must look at the retry
    // flag and not at the code alone.
    case TransportStatus::kTlsFailed:
      return {StatusCode::kUnavailable, false};
    default:
      return {StatusCode::kUnavailable, http::IsRetryableTransport(transport)};
  }
}

// Differs from the retryable flag of the tables above: kAborted (409) counts as transient here
// though its row says false, and kResourceExhausted (429) does not though its row says true.
bool IsTransientCode(StatusCode code) {
  switch (code) {
    case StatusCode::kCancelled:
    case StatusCode::kUnknown:
    case StatusCode::kDeadlineExceeded:
    case StatusCode::kAborted:
    case StatusCode::kInternal:
    case StatusCode::kUnavailable:
    case StatusCode::kDataLoss:
      return true;
    default:
      return false;
  }
}

EncryptionKey EncryptionKeyFromBytes(std::string_view key) {
  EncryptionKey result;
  if (key.size() != 32)
    return result;
  unsigned char digest[SHA256_DIGEST_LENGTH];
  // The digest covers the 32 raw bytes, not their base64 text. Both fields end up 44 characters
  // long.
  SHA256(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
  result.key_base64 = internal::Base64(key);
  result.sha256_base64 =
      internal::Base64(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
  return result;
}

std::string Md5Base64(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // Empty text can only mean failure, because even empty data has a 16-byte digest, which encodes
  // to 24 characters.
  if (EVP_Digest(data.data(), data.size(), digest, &size, EVP_md5(), nullptr) != 1)
    return std::string();
  return internal::Base64(std::string_view(reinterpret_cast<const char*>(digest), size));
}

std::string Md5Base64Of(const std::function<int64_t(uint64_t offset, char* buffer,
                                                    size_t length)>& read,
                        uint64_t size) {
  // The deleter frees the context on each early return below.
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (context == nullptr || EVP_DigestInit_ex(context.get(), EVP_md5(), nullptr) != 1)
    return std::string();
  // Pieces of at most 1 MiB keep memory use independent of the object's size.
  std::vector<char> buffer(size_t{1} << 20);
  for (uint64_t at = 0; at < size;) {
    // The minimum is taken in 64 bits before narrowing, so a large remainder is not cut off. For
    // 2.5 MiB the requests are 1 MiB, 1 MiB and 0.5 MiB when each read is filled.
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), size - at));
    const int64_t got = read(at, buffer.data(), want);
    // A read may return fewer bytes than asked, and the loop goes on from there. Zero must count
    // as failure, since the offset would otherwise stop advancing and the loop would never end.
    if (got <= 0 || EVP_DigestUpdate(context.get(), buffer.data(), static_cast<size_t>(got)) != 1)
      return std::string();
    at += static_cast<uint64_t>(got);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1)
    return std::string();
  return internal::Base64(std::string_view(reinterpret_cast<const char*>(digest), length));
}

// Reads in the same pieces as Md5Base64Of, feeding the running checksum back in for each one, so
// the pieces must be hashed in offset order. With size 0 nothing is read and the result is the
// encoding of four zero bytes, not empty text.
std::string Crc32cBase64Of(const std::function<int64_t(uint64_t offset, char* buffer,
                                                       size_t length)>& read,
                           uint64_t size) {
  std::vector<char> buffer(size_t{1} << 20);
  uint32_t crc = 0;
  for (uint64_t at = 0; at < size;) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), size - at));
    const int64_t got = read(at, buffer.data(), want);
    if (got <= 0)
      return std::string();
    crc = Crc32cExtend(crc, buffer.data(), static_cast<size_t>(got));
    at += static_cast<uint64_t>(got);
  }
  // Shifting fixes the byte order whatever the host's own is: 0x01020304 becomes the bytes 1, 2,
  // 3, 4 and encodes to "AQIDBA==".
  const char big_endian[4] = {static_cast<char>(crc >> 24), static_cast<char>(crc >> 16),
                              static_cast<char>(crc >> 8), static_cast<char>(crc)};
  return internal::Base64(std::string_view(big_endian, sizeof big_endian));
}

namespace internal {

std::string Base64(std::string_view data) {
  // EVP_EncodeBlock also writes a terminating NUL that its return value leaves out, hence the
  // extra byte. For 32 input bytes 45 are reserved and the resize below keeps 44.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(data.data()),
                                static_cast<int>(data.size()));
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

// Rewrites the standard alphabet in place after dropping the padding: the bytes 0xFB 0xFF give
// "+/8=" and then "-_8".
std::string Base64Url(std::string_view data) {
  std::string out = Base64(data);
  while (!out.empty() && out.back() == '=')
    out.pop_back();
  for (char& c : out) {
    if (c == '+')
      c = '-';
    else if (c == '/')
      c = '_';
  }
  return out;
}

Status StatusFromResponse(const http::HttpResponse& response) {
  Status status;
  status.transport = response.transport;
  status.http_status = response.status;
  status.headers = response.headers;
  // Without an answer there is no body to read, so the transport's name and text serve as reason
  // and message.
  if (!response.Answered()) {
    const HttpStatusMapping m = MapTransportStatus(response.transport);
    status.code = m.code;
    status.retryable = m.retryable;
    status.reason = http::TransportStatusName(response.transport);
    status.message = response.transport_message;
    return status;
  }
  const HttpStatusMapping m = MapHttpStatus(response.status);
  status.code = m.code;
  status.retryable = m.retryable;
  // A success keeps reason and message empty, and its body is left for the caller to parse.
  if (status.ok())
    return status;
  // With exceptions turned off, a body that is not JSON yields a discarded value, which fails
  // is_object() and leads to the fallback message.
  const nlohmann::json body = nlohmann::json::parse(response.body, nullptr, false);
  if (body.is_object() && body.contains("error")) {
    const nlohmann::json& e = body["error"];
    if (e.is_object()) {
      if (e.contains("message") && e["message"].is_string())
        status.message = e["message"].get<std::string>();
      // Each test guards the next: operator[] on a const json needs the key to exist, and element
      // 0 needs a non-empty array. Only the first entry's reason is used.
      if (e.contains("errors") && e["errors"].is_array() && !e["errors"].empty() &&
          e["errors"][0].is_object() && e["errors"][0].contains("reason") &&
          e["errors"][0]["reason"].is_string())
        status.reason = e["errors"][0]["reason"].get<std::string>();
    } else if (e.is_string()) {
      status.reason = e.get<std::string>();
      if (body.contains("error_description") && body["error_description"].is_string())
        status.message = body["error_description"].get<std::string>();
    }
  }
  // Covers an error page that is not JSON as well as an error without text; a 502 with an HTML
  // body reads "HTTP 502".
  if (status.message.empty())
    status.message = "HTTP " + std::to_string(response.status);
  return status;
}

}  // namespace internal
}  // namespace tovi::gcs
