// CRC-32C against the vectors of RFC 3720.
#include "tovifs/foundation/Crc32c.h"

#include <gtest/gtest.h>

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
  }
}

}  // namespace
}  // namespace tovi
