// The MXF header parser on built buffers: the key search, BER lengths, the index region and
// its check against the object, and index table segments.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "tovifs/read/MXFParser.h"

namespace tovi {
namespace {

// The key that opens a partition pack. Byte 14 is 0 here only because Header writes the partition
// status over it.
const unsigned char kPack[16] = {0x06, 0x0E, 0x2B, 0x34, 0x02, 0x05, 0x01, 0x01,
                                 0x0D, 0x01, 0x02, 0x01, 0x01, 0x02, 0x04, 0x00};
const unsigned char kSegment[16] = {0x06, 0x0E, 0x2B, 0x34, 0x02, 0x53, 0x01, 0x01,
                                    0x0D, 0x01, 0x02, 0x01, 0x01, 0x10, 0x01, 0x00};

// Stores the low `bytes` bytes of v most significant first, filling from the last byte back:
// 0x3F05 in two bytes becomes 3F 05. There is no bounds check, so b must already reach at + bytes.
void PutBe(std::vector<unsigned char>& b, size_t at, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i, v >>= 8)
    b[at + i] = static_cast<unsigned char>(v & 0xFF);
}

// A buffer with a header partition pack at `at` (one-byte BER length 0x58).
std::vector<unsigned char> Header(size_t size, size_t at, uint64_t footer, uint64_t header_bytes,
                                  unsigned char status = 0x04, unsigned char ber = 0x58) {
  // The writes below end at at + 57 (16 key bytes, one length byte, 40 bytes of value), so size
  // must be at least that.
  std::vector<unsigned char> b(size, 0);
  memcpy(b.data() + at, kPack, 16);
  b[at + 14] = status;
  b[at + 16] = ber;
  const size_t v = at + 17;
  // Within the pack's value the footer offset is at byte 24 and the header byte count at byte 32,
  // both eight bytes wide.
  PutBe(b, v + 24, footer, 8);
  PutBe(b, v + 32, header_bytes, 8);
  return b;
}

TEST(MXFParserTest, HeaderGivesTheIndexRegionOnlyForAWellFormedPack) {
  struct Case {
    const char* name;
    std::vector<unsigned char> buffer;
    bool valid;
    uint64_t index_offset, read_length;
  };
  // The fields written end at byte 187, inside the 200, but the declared 0x58-byte value would run
  // from 147 to 235.
  std::vector<unsigned char> at_end = Header(200, 130, 1000000, 0x20000);
  // The index offset is the header count rounded down to 4096: 0x12345 gives 0x12000, and the read
  // grows by one such step, 131072 + 4096 = 135168. An aligned count needs no extra step. BER 0x80
  // gives no length at all, and 0x89 announces nine length bytes, more than a uint64_t holds.
  const Case kCases[] = {
      {"unaligned header count", Header(8192, 0, 1000000, 0x12345), true, 0x12000, 135168},
      {"aligned header count", Header(8192, 0, 1000000, 0x20000), true, 0x20000, 131072},
      {"99 bytes", std::vector<unsigned char>(99, 0), false, 0, 0},
      {"open partition", Header(8192, 0, 1000000, 0x20000, 0x01), false, 0, 0},
      {"key too near the end", at_end, false, 0, 0},
      {"BER 0x80", Header(8192, 0, 1, 1, 0x04, 0x80), false, 0, 0},
      {"BER 0x89", Header(8192, 0, 1, 1, 0x04, 0x89), false, 0, 0},
      {"key past 64 KiB", Header(70000, 65537, 1, 0x1000), false, 0, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const MXFHeaderInfo info = MXFParser::Parse(c.buffer.data(), c.buffer.size());
    EXPECT_EQ(info.valid, c.valid);
    if (c.valid) {
      EXPECT_EQ(info.index_offset, c.index_offset);
      EXPECT_EQ(info.index_read_length, c.read_length);
    }
  }
  EXPECT_FALSE(MXFParser::Parse(nullptr, 5000).valid);
  uint64_t length = 0;
  size_t field = 0;
  // 0x83 says three length bytes follow. With a size of 3 the last of them is cut off, so the read
  // must fail.
  const unsigned char ber[] = {0x83, 0x01, 0x02, 0x03};
  EXPECT_TRUE(MXFParser::ReadBERLength(ber, sizeof ber, 0, length, field));
  EXPECT_EQ(length, 0x010203u);
  EXPECT_FALSE(MXFParser::ReadBERLength(ber, 3, 0, length, field));
}

TEST(MXFParserTest, IndexRegionIsCheckedAgainstTheObjectBeforeAnyRequest) {
  struct Case {
    uint64_t footer, header_bytes, object_size;
    bool prefetch;
    uint64_t length;
  };
  // In the last row offset plus 131072 wraps around to 126976, which is below the object's 1048576
  // bytes, so comparing the sum alone would accept it.
  const Case kCases[] = {
      {1000000, 0x20000, 2000000, true, 131072},
      {1000000, 0x20000, 0x20000 + 100, false, 0},      // footer past the end
      {100, 0x20000, 0x20000 + 100, true, 100},         // clipped to the end
      {100, 0xFFFFFFFFFFFFF000ull, 1 << 20, false, 0},  // region far past the end
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.header_bytes);
    std::vector<unsigned char> b = Header(8192, 0, c.footer, c.header_bytes);
    MXFHeaderInfo info = MXFParser::Parse(b.data(), b.size());
    ASSERT_TRUE(info.valid);
    EXPECT_EQ(MXFParser::ClipToObject(info, c.object_size), c.prefetch);
    if (c.prefetch) {
      EXPECT_EQ(info.index_read_length, c.length);
      EXPECT_LE(info.index_offset + info.index_read_length, c.object_size);
    }
  }
}

TEST(MXFParserTest, IndexSegmentGivesTheEditUnitSizeAndRefusesItemsPastItsEnd) {
  std::vector<unsigned char> h = Header(8192, 0, 1000000, 0x20000);
  struct Case {
    const char* name;
    uint16_t item_length;  // of the 0x3F05 item
    uint8_t segment_length;
    bool ok;
    uint64_t last_offset;
  };
  const Case kCases[] = {
      {"constant bit rate", 4, 8, true, 1000000 - 3840},
      {"item past the segment", 40, 8, false, 0},
      {"segment past the buffer", 4, 0x7F, false, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A fresh info for each row, so a refused segment must leave last_edit_unit_offset at 0.
    MXFHeaderInfo info = MXFParser::Parse(h.data(), h.size());
    std::vector<unsigned char> s(60, 0);
    // The key starts at byte 5, so the parser has to search for it. The one item fills the
    // segment's 8 bytes: tag 2, length 2, value 4. The expected offset is the footer less one edit
    // unit, 1000000 - 3840.
    memcpy(s.data() + 5, kSegment, 16);
    s[21] = c.segment_length;
    PutBe(s, 22, 0x3F05, 2);
    PutBe(s, 24, c.item_length, 2);
    PutBe(s, 26, 3840, 4);
    EXPECT_EQ(MXFParser::ParseIndexTable(s.data(), s.size(), 4096, info), c.ok);
    EXPECT_EQ(info.last_edit_unit_offset, c.last_offset);
  }
  // This info never came from Parse, and h holds a partition pack but no segment key.
  MXFHeaderInfo none;
  EXPECT_FALSE(MXFParser::ParseIndexTable(h.data(), h.size(), 0, none));
}

}  // namespace
}  // namespace tovi
