// The compact attribute form and the object-metadata pairs of a record, and the path that
// carries raw ACL hash bytes into request headers.
#include "tovifs/attributes/PosixAttributes.h"

#include <gtest/gtest.h>

#include "cloudapi/http/HttpClient.h"

namespace tovi {
namespace {

PosixAttributes Unset() {
  PosixAttributes r;
  r.st_mode = kModeNotSet;
  return r;
}

std::string Pack(const PosixAttributes& r, int* presence) {
  uint8_t buffer[64];
  size_t position = 0;
  *presence = PackAttributes(r, buffer, sizeof buffer, position);
  return std::string(reinterpret_cast<char*>(buffer), position);
}

TEST(PosixAttributesTest, PacksOnlyPresentValuesInTheFixedOrder) {
  int presence = -1;
  EXPECT_EQ(Pack(Unset(), &presence), "");
  EXPECT_EQ(presence, 0);

  PosixAttributes r = Unset();
  r.st_mode = 0104755;  // regular file with set-uid
  r.st_mtim = {0, 1};
  r.st_ctim = {-5, 0};  // before 1970: not stored
  r.acl_hash = "ABCD";
  r.location_id = 0x0102;
  const std::string bytes = Pack(r, &presence);
  EXPECT_EQ(presence, kMaskMode | kMaskMtime | kMaskAcl | kMaskLocation);
  EXPECT_EQ(bytes, std::string("\x00\x01\xED", 3) + std::string("\0\0\0\0\0\0\0\x01", 8) +
                       "ABCD" + "\x01\x02");

  PosixAttributes back;
  ASSERT_TRUE(UnpackAttributes(static_cast<uint8_t>(presence),
                               reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), back));
  EXPECT_EQ(back.st_mode, 0755);  // set-id and type bits do not travel
  EXPECT_EQ(back.st_mtim, (AttributeTime{0, 1}));
  EXPECT_EQ(back.acl_hash, "ABCD");
  EXPECT_EQ(back.location_id, 0x0102);
  EXPECT_EQ(back.st_uid, kIdNotSet);
  EXPECT_EQ(back.persisted, kPersistedFromStore);

  // A short buffer is reported, not overrun.
  uint8_t small[4];
  size_t position = 0;
  EXPECT_EQ(PackAttributes(r, small, sizeof small, position), -1);
}

TEST(PosixAttributesTest, Mode4755IsStoredAs0755) {
  PosixAttributes r = Unset();
  r.st_mode = 04755;
  int presence = 0;
  const std::string bytes = Pack(r, &presence);
  EXPECT_EQ(bytes, std::string("\x00\x01\xED", 3));
}

// The sticky bit of a directory travels in the bit above the nine permission bits.
TEST(PosixAttributesTest, TheStickyBitIsStoredAboveThePermissionBits) {
  struct Case {
    uint16_t mode;
    const char* bytes;
    uint16_t back;
  };
  const Case kCases[] = {{01777, "\x00\x03\xFF", 01777},
                         {041777, "\x00\x03\xFF", 01777},  // the type bits stay behind
                         {07755, "\x00\x03\xED", 01755}};  // and so do the set-id bits
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.mode);
    PosixAttributes r = Unset();
    r.st_mode = c.mode;
    int presence = 0;
    const std::string bytes = Pack(r, &presence);
    EXPECT_EQ(bytes, std::string(c.bytes, 3));
    PosixAttributes back;
    ASSERT_TRUE(UnpackAttributes(static_cast<uint8_t>(presence),
                                 reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(),
                                 back));
    EXPECT_EQ(back.st_mode, c.back);
  }
}

TEST(PosixAttributesTest, UnpackSkipsOwnerAndGroupAndStopsOnShortInput) {
  const std::string fields("\x00\x01\xA4" "\x00\x00\x03\xE8" "\x00\x00\x03\xE8", 11);
  PosixAttributes r;
  ASSERT_TRUE(UnpackAttributes(0x18, reinterpret_cast<const uint8_t*>(fields.data()), 11, r));
  EXPECT_EQ(r.st_mode, 0644);
  EXPECT_EQ(r.st_uid, kIdNotSet);
  EXPECT_EQ(r.st_gid, kIdNotSet);
  PosixAttributes s;
  EXPECT_FALSE(UnpackAttributes(0x18, reinterpret_cast<const uint8_t*>(fields.data()), 6, s));
  EXPECT_EQ(s.st_mode, 0644);
  // Every presence bit with no bytes at all.
  PosixAttributes t;
  EXPECT_FALSE(UnpackAttributes(0xFF, nullptr, 0, t));
}

TEST(PosixAttributesTest, BuildsMetadataInBothKeyStyles) {
  PosixAttributes r;
  r.st_uid = 4294967295u;
  r.st_gid = 100;
  r.st_mode = 0100644;
  r.st_mtim = {1700000000, 5};
  r.st_ctim = {1600000000, 0};
  r.st_atim = {1800000000, 0};  // never written
  r.acl_hash = "RMVD";
  r.default_acl_hash = "rmvd";
  const MetadataPairs s3 = {
      {"tovi-owner", "4294967295"},
      {"tovi-group", "100"},
      {"tovi-permissions", "0100644"},
      {"tovi-atime", "1700000000000000005ns"},
      {"tovi-ctime", "1600000000000000000ns"},
      {"tovi-mtime", "1700000000000000005ns"},
      {"tovi-posix-acl-default", "rmvd"},
  };
  EXPECT_EQ(BuildPosixMetadata(r, kMetadataStyleS3), s3);
  EXPECT_EQ(BuildPosixMetadata(r, kMetadataStyleGoogle), s3);
  const MetadataPairs azure = {
      {"ToviOwner", "4294967295"},
      {"ToviGroup", "100"},
      {"ToviPermissions", "0100644"},
      {"ToviATime", "1700000000000000005ns"},
      {"ToviCTime", "1600000000000000000ns"},
      {"ToviMTime", "1700000000000000005ns"},
      {"ToviPosixAclDefault", "rmvd"},
  };
  EXPECT_EQ(BuildPosixMetadata(r, kMetadataStyleAzure), azure);
  EXPECT_TRUE(BuildPosixMetadata(r, 3).empty());

  PosixAttributes epoch;
  const MetadataPairs six = BuildPosixMetadata(epoch, kMetadataStyleS3);
  ASSERT_EQ(six.size(), 6u);
  EXPECT_EQ(six[2].second, "00");
  EXPECT_EQ(six[5].second, "0000000000ns");
  EXPECT_EQ(FormatTimeValue(-1, 0), "18446744073709551615000000000ns");
  EXPECT_EQ(FormatInteger(040755, 8, 0), "040755");
}

// Raw ACL hash bytes are placed into x-amz-meta headers by the S3 wire client, which encodes
// any value holding control or non-ASCII bytes; the value that reaches the wire is always a
// valid header value and decodes back to the same bytes.
TEST(PosixAttributesTest, RawAclBytesReachHeadersOnlyEncoded) {
  PosixAttributes r;
  r.acl_hash = std::string("\r\n\x00\xFF", 4);
  r.default_acl_hash = "OK12";
  for (const auto& [key, value] : BuildPosixMetadata(r, kMetadataStyleS3)) {
    SCOPED_TRACE(key);
    const std::string sent = http::EncodeHeaderValue(value);
    EXPECT_TRUE(http::IsValidHeaderValue(sent));
    EXPECT_EQ(http::DecodeHeaderValue(sent), value);
    if (key == "tovi-posix-acl") {
      EXPECT_NE(sent, value);
    }
  }
}

}  // namespace
}  // namespace tovi
