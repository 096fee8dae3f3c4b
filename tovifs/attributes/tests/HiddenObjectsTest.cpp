// Names of hidden attribute objects, checked byte for byte against a reference encoder written
// here from the base-91 rules (a plain bit string cut into 13-bit groups), and the marker area.
#include "tovifs/attributes/HiddenObjects.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "common/blake3/RecordHash.h"
#include "tovifs/attributes/Base91.h"
#include "tovifs/attributes/ConsolidatedAttributes.h"

namespace tovi {
namespace {

// Independent of Base91Encode: bits as characters, groups of 13, no period.
std::string Reference91(const std::string& bytes) {
  std::string bits;
  for (unsigned char c : bytes)
    for (int b = 7; b >= 0; --b)
      bits.push_back(((c >> b) & 1) ? '1' : '0');
  while (bits.size() % 13)
    bits.push_back('0');
  std::string out;
  for (size_t i = 0; i < bits.size(); i += 13) {
    const int v = std::stoi(bits.substr(i, 13), nullptr, 2);
    out.push_back(kBase91Alphabet[v / 91]);
    out.push_back(kBase91Alphabet[v % 91]);
  }
  return out;
}

std::string DecodeText(std::string text, int pad) {
  std::string out(text.size() + 2, '\0');
  const size_t n = Base91Decode(text, reinterpret_cast<uint8_t*>(out.data()), pad, out.size());
  out.resize(n);
  return out;
}

std::string Bytes16() {
  std::string h;
  for (int i = 0; i < 16; ++i)
    h.push_back(static_cast<char>(i));
  return h;
}

TEST(HiddenObjectsTest, SingleRecordNameIsKeyTextThenOnePart) {
  PosixAttributes r;
  r.st_mode = 0644;
  r.record_hash = Bytes16();
  r.timestamp_nsec = 1700000000LL * 1000000000;
  const auto pairs = EncodeAttributeMarker(r, 50, 0, 1024, false);
  ASSERT_EQ(pairs.size(), 1u);
  EXPECT_EQ(pairs[0].first, Reference91(Bytes16()) + "/");
  EXPECT_EQ(pairs[0].first.size(), 21u);
  const std::string& part = pairs[0].second;
  // Kind 0; 18 bytes take 12 groups = 24 characters, so the pad is 19 - 18 = 1.
  ASSERT_EQ(part.substr(0, 2), "01");
  const std::string bytes = DecodeText(part.substr(2), 1);
  ASSERT_EQ(bytes.size(), 14u);
  // hash (4, chosen by the writer) | part 00 00 | 1700000000 = 65 53 F1 00 | presence 10 and
  // the mode 00 01 A4.
  const std::string expected = bytes.substr(0, 4) + std::string("\x00\x00\x65\x53\xF1\x00", 6) +
                               std::string("\x10\x00\x01\xA4", 4);
  EXPECT_EQ(bytes, expected);
  EXPECT_EQ(part, "01" + Reference91(expected));

  // A record written again a moment later gets a different payload hash.
  std::this_thread::sleep_for(std::chrono::milliseconds(3));
  const auto again = EncodeAttributeMarker(r, 50, 0, 1024, false);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_NE(again[0].second, part);
  // Without a record hash there is no name.
  EXPECT_TRUE(EncodeAttributeMarker(PosixAttributes{}, 50, 0, 1024, false).empty());
}

TEST(HiddenObjectsTest, AclPayloadNameCarriesTheAclHashAndText) {
  const std::string payload = AclPayload("u::rw-");
  EXPECT_EQ(payload, std::string("\x06\x00\x00\x00u::rw-", 10));
  const auto before = std::chrono::system_clock::now();
  const auto parts = BuildSingleAttributePayload(payload, 40, "WXYZ", 0, 1024);
  ASSERT_EQ(parts.size(), 1u);
  const int pad = parts[0][1] - '0';
  const std::string bytes = DecodeText(parts[0].substr(2), pad);
  ASSERT_EQ(bytes.size(), 20u);
  const uint32_t t = (uint32_t(uint8_t(bytes[6])) << 24) | (uint32_t(uint8_t(bytes[7])) << 16) |
                     (uint32_t(uint8_t(bytes[8])) << 8) | uint8_t(bytes[9]);
  const auto seconds = [](auto tp) {
    return std::chrono::duration_cast<std::chrono::seconds>(tp.time_since_epoch()).count();
  };
  EXPECT_GE(t, seconds(before));
  EXPECT_LE(t, seconds(std::chrono::system_clock::now()));
  const std::string expected = "WXYZ" + std::string("\x00\x00", 2) + bytes.substr(6, 4) + payload;
  EXPECT_EQ(parts[0], "0" + std::to_string(pad) + Reference91(expected));
}

TEST(HiddenObjectsTest, SinglePartsFollowTheRoomOfTheName) {
  bool no_room = false;
  std::string hash = "HHHH";
  EXPECT_TRUE(WriteSinglePayloadParts("x", 1011, no_room, 0, 0, 1024, false, hash, 1).empty());
  EXPECT_TRUE(no_room);  // room 14
  // Room 925 (maximum 1024, planning 100): part 0 carries 647 bytes, later parts 652.
  const std::string payload(2000, 'p');
  const auto parts = WriteSinglePayloadParts(payload, 100, no_room, 0, 0, 1024, false, hash, 7);
  ASSERT_EQ(parts.size(), 4u);
  const size_t sizes[] = {647 + 10, 652 + 6, 652 + 6, 2000 - 647 - 652 - 652 + 6};
  for (size_t i = 0; i < parts.size(); ++i) {
    EXPECT_LE(parts[i].size() + 100, 1024u + 1);
    EXPECT_EQ(DecodeText(parts[i].substr(2), parts[i][1] - '0').size(), sizes[i]) << i;
  }
  // Room 15: part 0 carries two data bytes.
  const auto small = WriteSinglePayloadParts("abcdef", 1010, no_room, 0, 0, 1024, false, hash, 7);
  ASSERT_FALSE(small.empty());
  EXPECT_EQ(DecodeText(small[0].substr(2), small[0][1] - '0').size(), 12u);
}

TEST(HiddenObjectsTest, PartialConsolidationNameHoldsThePayloadHead) {
  PosixAttributes r;
  r.record_hash = Bytes16();
  r.mask = kMaskMode;
  r.st_mode = 0600;
  r.timestamp_nsec = 1700000000LL * 1000000000;
  const std::string prefix = "s3://b/d/" + std::string(kHiddenDir);
  const auto names = EncodeAttributePayloadParts({r}, prefix, 0, 1024);
  ASSERT_EQ(names.size(), 1u);
  const std::string head = prefix + "P/0";
  ASSERT_EQ(names[0].substr(0, head.size()), head);
  const int pad = names[0][head.size()] - '0';
  const std::string text = names[0].substr(head.size() + 1);
  const std::string bytes = DecodeText(text, pad);
  EXPECT_EQ(text, Reference91(bytes));
  // Payload hash (3) and part number 00, then the payload: N = 01, the smallest timestamp
  // 1700000000 in five ITF8 bytes F6 55 3F 10 00, and 7 + 128 hash bits starting 1111111 0.
  const std::string payload = bytes.substr(4);
  EXPECT_EQ(bytes.substr(0, 3), Blake3Digest(payload, 3));
  EXPECT_EQ(bytes[3], '\0');
  EXPECT_EQ(payload.substr(0, 7), std::string("\x01\xF6\x55\x3F\x10\x00\xFE", 7));
  ConsolidationPtr back = ReadConsolidatedPayload(payload, 1);
  ASSERT_EQ(back->error, 0);
  ASSERT_EQ(back->size(), 1u);
  EXPECT_EQ(Hash128::ToBytes(back->hashes[0]), Bytes16());
  EXPECT_EQ(back->modes[0], 0600);
  EXPECT_EQ(back->timestamps[0], 1700000000);
}

TEST(HiddenObjectsTest, MarkerAreaAndMarkerNames) {
  struct Case {
    std::string prefix;
    std::string leaf;
    std::string area;
  };
  const std::string h = std::string(kHiddenDir) + "d/";
  const Case kCases[] = {
      {"/a/b/", "b", "/a/" + h},
      {"/top/", "top", h},
      {"x", "x", h},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.prefix);
    CLOUDURI u;
    u.prefix = c.prefix;
    EXPECT_EQ(MarkerAreaOfDirectory(u, true), c.leaf);
    EXPECT_EQ(u.prefix, c.area);
  }
  const std::string name = DirectoryMarkerName("sub", 0);
  EXPECT_EQ(name.size(), 23u);
  EXPECT_EQ(name, "1" + Reference91(" " + HashBlake3("sub", 16)));
}

}  // namespace
}  // namespace tovi
