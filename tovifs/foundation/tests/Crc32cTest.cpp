// CRC-32C against the vectors of RFC 3720.
#include "tovifs/foundation/Crc32c.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace tovi {
namespace {

TEST(Crc32cTest, Rfc3720Vectors) {
  std::string inc, dec;
  for (int i = 0; i < 32; ++i) {
    inc.push_back(static_cast<char>(i));
    dec.push_back(static_cast<char>(31 - i));
  }
  // The iSCSI SCSI Read (10) command PDU of the RFC's appendix.
  const unsigned char pdu[48] = {0x01, 0xc0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                 0x14, 0, 0, 0, 0, 0, 0x04, 0, 0, 0, 0, 0x14, 0, 0, 0, 0x18,
                                 0x28, 0, 0, 0, 0, 0, 0, 0, 0x02, 0, 0, 0, 0, 0, 0, 0};
  struct Case {
    const char* name;
    std::string data;
    uint32_t crc;
  };
  const Case kCases[] = {
      {"32 zeros", std::string(32, '\0'), 0x8A9136AA},
      {"32 x 0xFF", std::string(32, '\xFF'), 0x62A8AB43},
      {"incrementing", inc, 0x46DD794E},
      {"decrementing", dec, 0x113FDB5C},
      {"read PDU", std::string(reinterpret_cast<const char*>(pdu), 48), 0xD9963A56},
      {"check string", "123456789", 0xE3069283},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Crc32c(c.data), c.crc);
    // Extending piece by piece gives the same value.
    uint32_t crc = 0;
    for (char ch : c.data) crc = Crc32cExtend(crc, &ch, 1);
    EXPECT_EQ(crc, c.crc);
    EXPECT_EQ(Crc32cExtendPortable(0, c.data.data(), c.data.size()), c.crc);
  }
}

// The fast path (several streams over long stretches, joined again) agrees with the table a
// byte at a time for every start alignment and length around its block sizes, extended in one
// call or in uneven pieces.
TEST(Crc32cTest, LongAndUnalignedInputsAgreeWithTheTable) {
  std::string data(3 * 3 * 8192 + 4096 + 13, '\0');
  uint32_t seed = 12345;
  for (char& ch : data) {
    seed = seed * 1103515245u + 12345u;
    ch = static_cast<char>(seed >> 16);
  }
  const size_t kLengths[] = {0, 1, 7, 8, 9, 3 * 8192 - 1, 3 * 8192, 3 * 8192 + 5,
                             2 * 3 * 8192 + 77, data.size() - 8};
  for (size_t start = 0; start < 8; ++start) {
    for (size_t length : kLengths) {
      SCOPED_TRACE(testing::Message() << "start " << start << " length " << length);
      const char* p = data.data() + start;
      const uint32_t expected = Crc32cExtendPortable(0, p, length);
      EXPECT_EQ(Crc32cExtend(0, p, length), expected);
      uint32_t pieces = 0;
      size_t at = 0;
      for (size_t step = 1; at < length; step = step * 3 + 1) {
        const size_t n = std::min(step, length - at);
        pieces = Crc32cExtend(pieces, p + at, n);
        at += n;
      }
      EXPECT_EQ(pieces, expected);
    }
  }
}

}  // namespace
}  // namespace tovi
