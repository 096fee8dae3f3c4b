// The HTTP status table, the transport mapping, the name encoding and the digests of the Google
// client.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "cloudapi/gcs/GcsClient.h"
#include "cloudapi/gcs/GcsTypes.h"

namespace tovi::gcs {
namespace {

TEST(GcsStatusTest, HttpStatusTable) {
  struct Case {
    int64_t http;
    StatusCode code;
    bool retryable;
  };
  // The table holds a class's ordinary codes next to odd ones: 418 shares the result of 400, and
  // 599 that of 500. Among the 4xx rows only 408 and 429 are retryable; 409 and 412 are not,
  // although both report a conflict with the object's state.
  const Case kCases[] = {
      {200, StatusCode::kOk, false},
      {204, StatusCode::kOk, false},
      {302, StatusCode::kUnknown, false},
      {308, StatusCode::kUnknown, false},
      {400, StatusCode::kInvalidArgument, false},
      {401, StatusCode::kUnauthenticated, false},
      {403, StatusCode::kPermissionDenied, false},
      {404, StatusCode::kNotFound, false},
      {408, StatusCode::kDeadlineExceeded, true},
      {409, StatusCode::kAborted, false},
      {412, StatusCode::kFailedPrecondition, false},
      {416, StatusCode::kOutOfRange, false},
      {418, StatusCode::kInvalidArgument, false},
      {429, StatusCode::kResourceExhausted, true},
      {500, StatusCode::kInternal, true},
      {502, StatusCode::kUnavailable, true},
      {503, StatusCode::kUnavailable, true},
      {504, StatusCode::kDeadlineExceeded, true},
      {599, StatusCode::kInternal, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.http);
    const HttpStatusMapping m = MapHttpStatus(c.http);
    EXPECT_EQ(m.code, c.code) << StatusCodeName(m.code);
    EXPECT_EQ(m.retryable, c.retryable);
  }
  // Failures without any HTTP answer follow the same scheme: a timeout gets the code that 408 and
  // 504 get, while a failed TLS check is final, since a repeat would meet the same certificate.
  EXPECT_TRUE(MapTransportStatus(http::TransportStatus::kReceiveFailed).retryable);
  EXPECT_EQ(MapTransportStatus(http::TransportStatus::kTimedOut).code,
            StatusCode::kDeadlineExceeded);
  EXPECT_FALSE(MapTransportStatus(http::TransportStatus::kTlsFailed).retryable);
}

TEST(GcsStatusTest, NamesAreEncodedOnceWithOnlyUnreservedBytesLeft) {
  struct Case {
    const char* name;
    const char* encoded;
  };
  // A slash inside a name must become %2F, or "../x" would split into path segments; as "..%2Fx"
  // it stays one, dots untouched. A percent sign is itself encoded, so "100%" gives "100%25". The
  // four bytes F3 BB BE 80 are one UTF-8 character and are escaped byte by byte.
  const Case kCases[] = {
      {"a/b", "a%2Fb"},       {"a//b", "a%2F%2Fb"},
      {"../x", "..%2Fx"},     {"100%", "100%25"},
      {"a+b c", "a%2Bb%20c"}, {"d/.\xF3\xBB\xBE\x80/S", "d%2F.%F3%BB%BE%80%2FS"},
      {"~_-.", "~_-."},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PercentEncode(c.name), c.encoded);
  }
}

TEST(GcsStatusTest, PatchFromMetadataRemovesKeysTheDesiredMapLacks) {
  ObjectMetadata current;
  current.metadata = {{"keep", "1"}, {"drop", "2"}};
  ObjectMetadata desired;
  desired.metadata = {{"keep", "3"}, {"new", "4"}};
  desired.content_type = "text/plain";
  const ObjectPatch p = PatchFromMetadata(desired, current);
  EXPECT_EQ(p.metadata.at("keep"), "3");
  EXPECT_EQ(p.metadata.at("new"), "4");
  // The dropped key has to be present in the patch without a value: at() would throw if it were
  // merely left out.
  EXPECT_FALSE(p.metadata.at("drop").has_value());
  EXPECT_EQ(p.content_type, "text/plain");
  EXPECT_FALSE(p.acl.has_value());
}

TEST(GcsStatusTest, EncryptionKeyTravelsAsBase64OfKeyAndDigest) {
  const std::string key(32, 'k');
  const EncryptionKey e = EncryptionKeyFromBytes(key);
  // 32 bytes make ten full triples, each "kkk" giving "a2tr", and two bytes over, which give
  // "a2s=": 44 characters in all. A SHA-256 digest is also 32 bytes long, hence the same length
  // below.
  EXPECT_EQ(e.key_base64, "a2tra2tra2tra2tra2tra2tra2tra2tra2tra2tra2s=");
  EXPECT_EQ(e.sha256_base64.size(), 44u);
  EXPECT_TRUE(EncryptionKeyFromBytes("short").empty());
}

// The crc32c field of an object is the base64 of the big-endian CRC-32C of its bytes
// ("123456789" is the check string of the CRC catalogue); a reader that gives a few bytes at a
// time gives the same digest, and one that fails gives none.
TEST(GcsStatusTest, Crc32cIsTheBase64OfTheBigEndianChecksum) {
  struct Case {
    const char* name;
    std::string data;
    std::string crc32c;
  };
  const Case kCases[] = {{"empty", "", "AAAAAA=="},
                         {"check string", "123456789", "4waSgw=="},
                         {"32 zeros", std::string(32, '\0'), "ipE2qg=="}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Giving at most 3 bytes a call, "123456789" takes three calls, so the digest must advance by
    // the count returned, not by the length it asked for. An offset past the end would wrap the
    // unsigned subtraction.
    const auto read = [&](uint64_t offset, char* buffer, size_t length) -> int64_t {
      const size_t n = std::min<size_t>({length, 3, c.data.size() - offset});
      std::memcpy(buffer, c.data.data() + offset, n);
      return static_cast<int64_t>(n);
    };
    EXPECT_EQ(Crc32cBase64Of(read, c.data.size()), c.crc32c);
  }
  // The empty string marks failure and stays distinct from "AAAAAA==", the checksum 0 of empty
  // data.
  const auto failing = [](uint64_t, char*, size_t) -> int64_t { return -1; };
  EXPECT_EQ(Crc32cBase64Of(failing, 10), "");
}

}  // namespace
}  // namespace tovi::gcs
