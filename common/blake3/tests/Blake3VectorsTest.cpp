// The BLAKE3 build is checked against the official test vectors (hash, keyed hash and key
// derivation, 131 bytes of extended output each) kept in the project's test data.
#include <blake3.h>

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

// Runs the BLAKE3 library against stored vectors in its three modes, then checks the project's own
// hash helpers built on it. Hex turns raw digests into lowercase text so that they compare
// directly with the expected strings. The vector test reads its cases from a JSON file under
// TOVI_TESTDATA_DIR, so it needs that directory at run time; the helper tests need no files.
std::string Hex(const uint8_t* p, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out.push_back(kDigits[p[i] >> 4]);
    out.push_back(kDigits[p[i] & 15]);
  }
  return out;
}

TEST(Blake3, MatchesOfficialVectors) {
  std::ifstream in(std::string(TOVI_TESTDATA_DIR) + "/blake3-test-vectors.json");
  ASSERT_TRUE(in.good());
  nlohmann::json doc = nlohmann::json::parse(in);
  const std::string key = doc.at("key");
  const std::string context = doc.at("context_string");
  // blake3_hasher_init_keyed takes no length and reads BLAKE3_KEY_LEN bytes, so a shorter key must
  // stop the test here.
  ASSERT_EQ(key.size(), size_t{BLAKE3_KEY_LEN});
  ASSERT_GE(doc.at("cases").size(), 30u);
  for (const auto& c : doc.at("cases")) {
    const size_t len = c.at("input_len");
    SCOPED_TRACE("input_len " + std::to_string(len));
    std::string input(len, '\0');
    // The input bytes count from 0 to 250 and start again, so byte 251 is 0.
    for (size_t i = 0; i < len; ++i)
      input[i] = static_cast<char>(i % 251);
    const std::string expect_hash = c.at("hash");
    // Two hex digits stand for one byte, so 262 digits ask for 131 bytes of output.
    const size_t out_len = expect_hash.size() / 2;
    std::string out(out_len, '\0');
    auto* o = reinterpret_cast<uint8_t*>(out.data());

    blake3_hasher h;
    blake3_hasher_init(&h);
    blake3_hasher_update(&h, input.data(), input.size());
    blake3_hasher_finalize(&h, o, out_len);
    EXPECT_EQ(Hex(o, out_len), expect_hash);

    // Initialising again discards the previous mode's state, which lets one hasher and one output
    // buffer serve all three modes.
    blake3_hasher_init_keyed(&h, reinterpret_cast<const uint8_t*>(key.data()));
    blake3_hasher_update(&h, input.data(), input.size());
    blake3_hasher_finalize(&h, o, out_len);
    EXPECT_EQ(Hex(o, out_len), c.at("keyed_hash").get<std::string>());

    blake3_hasher_init_derive_key(&h, context.c_str());
    blake3_hasher_update(&h, input.data(), input.size());
    blake3_hasher_finalize(&h, o, out_len);
    EXPECT_EQ(Hex(o, out_len), c.at("derive_key").get<std::string>());
  }
}

}  // namespace

#include "common/blake3/RecordHash.h"

namespace {

TEST(RecordHash, BytesRoundTripBigEndian) {
  std::string bytes;
  for (int i = 0; i < 16; ++i)
    bytes.push_back(static_cast<char>(i));
  const tovi::Hash128 h = tovi::Hash128::FromBytes(bytes);
  EXPECT_EQ(h.high, 0x0001020304050607ull);
  EXPECT_EQ(h.low, 0x08090A0B0C0D0E0Full);
  EXPECT_EQ(tovi::Hash128::ToBytes(h), bytes);
  EXPECT_EQ(tovi::Hash128::FromBytes(bytes + "more"), h);
}

TEST(RecordHash, TruncatedHashesWithEqualHalvesOrderByLength) {
  const tovi::Hash128 h{1, 2};
  EXPECT_TRUE((tovi::TruncatedHash{h, 8} < tovi::TruncatedHash{h, 9}));
  EXPECT_FALSE((tovi::TruncatedHash{h, 9} < tovi::TruncatedHash{h, 8}));
}

TEST(RecordHash, HashBlake3StopsAtTheFirstZeroByteAndMatchesTheHasher) {
  // Official vector: BLAKE3 of the empty input.
  EXPECT_EQ(Hex(reinterpret_cast<const uint8_t*>(tovi::HashBlake3("", 32).data()), 32),
            "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  // The explicit length 7 keeps the embedded zero and "def" in the argument; without it the string
  // would already end at "abc".
  EXPECT_EQ(tovi::HashBlake3(std::string("abc\0def", 7), 16), tovi::HashBlake3("abc", 16));
  EXPECT_EQ(tovi::HashBlake3("abc", 3), tovi::HashBlake3("abc", 16).substr(0, 3));
}

}  // namespace
