// SigV4 over OpenSSL's digests.
#include "cloudapi/s3/SigV4Signer.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <ctime>

namespace tovi::s3api {

// Builds an AWS Signature Version 4 header from a request, a scope and a key pair, and holds the
// hash, Base64, percent-encoding and date helpers this needs. Authorization drives the steps: the
// request is brought into canonical text, the hash of that text goes into the string to sign, and
// a key derived from the secret signs that string. No state is kept between calls, so the
// canonical text and the signed header list are each rebuilt from the same request. They agree
// because both take their headers from SortedHeaders.
const char kEmptyPayloadSha256[] =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
const char kUnsignedPayload[] = "UNSIGNED-PAYLOAD";

namespace {

std::string Hex(const unsigned char* data, size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out(size * 2, '0');
  for (size_t i = 0; i < size; ++i) {
    out[2 * i] = kDigits[data[i] >> 4];
    out[2 * i + 1] = kDigits[data[i] & 15];
  }
  return out;
}

// Returns the raw digest bytes, not hex: 32 for SHA-256, 16 for MD5. They may include zero bytes,
// so the string is built with an explicit length.
std::string Digest(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), out, &size, md, nullptr);
  return std::string(reinterpret_cast<char*>(out), size);
}

std::string Hmac(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &size);
  return std::string(reinterpret_cast<char*>(out), size);
}

// Changes ASCII letters only, so the result does not depend on the locale.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Trims and folds runs of spaces into one, as the canonical header form requires.
std::string CanonicalValue(std::string_view v) {
  std::string out;
  bool space = false;
  for (char c : v) {
    if (c == ' ' || c == '\t') {
      // A blank is only remembered here and written before the next other character. Leading
      // blanks are dropped because out is still empty, trailing ones because nothing follows: "  a
      // \t b " gives "a b".
      space = !out.empty();
      continue;
    }
    if (space)
      out += ' ';
    space = false;
    out += c;
  }
  return out;
}

// Headers whose names differ only in case become one entry with their values joined by commas in
// request order: "X-A: 1" and "x-a: 2" give x-a with "1,2". Merging comes before sorting, which
// would otherwise reorder the values.
std::vector<std::pair<std::string, std::string>> SortedHeaders(const SigningRequest& r) {
  std::vector<std::pair<std::string, std::string>> headers;
  for (const auto& [name, value] : r.headers) {
    std::string n = Lower(name);
    auto it =
        std::find_if(headers.begin(), headers.end(), [&](const auto& h) { return h.first == n; });
    if (it != headers.end()) {
      it->second.push_back(',');
      it->second += CanonicalValue(value);
    } else {
      headers.emplace_back(std::move(n), CanonicalValue(value));
    }
  }
  std::sort(headers.begin(), headers.end());
  return headers;
}

}  // namespace

std::string Sha256Hex(std::string_view data) {
  const std::string d = Digest(EVP_sha256(), data);
  return Hex(reinterpret_cast<const unsigned char*>(d.data()), d.size());
}

std::string Md5Base64(std::string_view data) {
  return Base64Encode(Digest(EVP_md5(), data));
}

std::string Base64Encode(std::string_view data) {
  // Four characters for each started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock writes. A 16-byte MD5 needs 4 * 6 + 1 = 25, and the resize to n = 24 drops the
  // NUL.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(data.data()),
                                static_cast<int>(data.size()));
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

bool Base64Decode(std::string_view text, std::string* out) {
  // Text without its padding is refused here unless its length happens to be a multiple of four.
  // On failure *out keeps its old value.
  if (text.size() % 4 != 0)
    return false;
  std::string buffer(text.size() / 4 * 3 + 1, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(buffer.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0)
    return false;
  size_t size = static_cast<size_t>(n);
  // EVP_DecodeBlock counts the padding as zero bytes.
  if (!text.empty() && text.back() == '=')
    --size;
  // A second '=' takes off another byte: "TQ==" decodes to 3 bytes, of which 1 remains.
  if (text.size() > 1 && text[text.size() - 2] == '=')
    --size;
  buffer.resize(size);
  *out = std::move(buffer);
  return true;
}

std::string UriEncode(std::string_view text, bool keep_slash) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // A plain char may be negative for bytes from 0x80 up, and the shift below would then index
    // before kDigits. As unsigned, 0xC3 gives "%C3".
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~' || (keep_slash && c == '/')) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kDigits[c >> 4];
      out += kDigits[c & 15];
    }
  }
  return out;
}

std::string AmzDate(int64_t epoch_seconds) {
  const std::time_t t = static_cast<std::time_t>(epoch_seconds);
  // Broken down in UTC, as the literal Z in the format promises: 1369353600 gives
  // "20130524T000000Z".
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y%m%dT%H%M%SZ", &tm);
  return buffer;
}

std::string SigV4Signer::CanonicalQuery(const SigningRequest& request) {
  std::vector<std::pair<std::string, std::string>> q;
  for (const auto& [k, v] : request.query)
    q.emplace_back(UriEncode(k, false), UriEncode(v, false));
  // Sorted after encoding, since the order must be that of the encoded bytes. Pairs compare by
  // value when names are equal, so repeated parameters also get a fixed order.
  std::sort(q.begin(), q.end());
  std::string out;
  for (const auto& [k, v] : q) {
    if (!out.empty())
      out += '&';
    out += k + "=" + v;
  }
  return out;
}

std::string SigV4Signer::SignedHeaders(const SigningRequest& request) {
  std::string out;
  for (const auto& [name, value] : SortedHeaders(request)) {
    if (!out.empty())
      out += ';';
    out += name;
  }
  return out;
}

std::string SigV4Signer::CanonicalRequest(const SigningRequest& request) {
  std::string out =
      request.method + "\n" + request.canonical_uri + "\n" + CanonicalQuery(request) + "\n";
  // Each header line ends with its own newline, so the one appended after the loop makes the blank
  // line before the signed names.
  for (const auto& [name, value] : SortedHeaders(request)) {
    out += name;
    out += ':';
    out += value;
    out += '\n';
  }
  // Appended one part at a time: g++ 12 warns falsely (-Wrestrict) on "literal" + temporary.
  out += '\n';
  out += SignedHeaders(request);
  out += '\n';
  out += request.payload_hash;
  return out;
}

std::string SigV4Signer::StringToSign(const SigningScope& scope,
                                      std::string_view canonical_request) {
  // The day is the first eight characters of amz_date. This scope text must match the one in
  // Authorization's Credential and the inputs of the key chain in Signature.
  return "AWS4-HMAC-SHA256\n" + scope.amz_date + "\n" + scope.amz_date.substr(0, 8) + "/" +
         scope.region + "/" + scope.service + "/aws4_request\n" + Sha256Hex(canonical_request);
}

std::string SigV4Signer::Signature(const SigningKeys& keys, const SigningScope& scope,
                                   std::string_view string_to_sign) {
  // Each HMAC result is the key of the next, passed on as raw bytes; only the final signature
  // becomes hex. The order day, region, service is fixed, and changing any of them gives another
  // signing key.
  const std::string date_key = Hmac("AWS4" + keys.secret_access_key, scope.amz_date.substr(0, 8));
  const std::string region_key = Hmac(date_key, scope.region);
  const std::string service_key = Hmac(region_key, scope.service);
  const std::string signing_key = Hmac(service_key, "aws4_request");
  const std::string sig = Hmac(signing_key, string_to_sign);
  return Hex(reinterpret_cast<const unsigned char*>(sig.data()), sig.size());
}

// The caller sends the request with the headers and query signed here; scope.amz_date has to equal
// the x-amz-date header among them.
std::string SigV4Signer::Authorization(const SigningKeys& keys, const SigningScope& scope,
                                       const SigningRequest& request) {
  const std::string canonical = CanonicalRequest(request);
  const std::string to_sign = StringToSign(scope, canonical);
  return "AWS4-HMAC-SHA256 Credential=" + keys.access_key_id + "/" + scope.amz_date.substr(0, 8) +
         "/" + scope.region + "/" + scope.service +
         "/aws4_request, SignedHeaders=" + SignedHeaders(request) +
         ", Signature=" + Signature(keys, scope, to_sign);
}

}  // namespace tovi::s3api
