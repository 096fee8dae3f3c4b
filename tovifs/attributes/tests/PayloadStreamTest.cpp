// Payload streams: ITF8/LTF8 vectors, the zstd block stream (block sizes, stored blocks, the
// shared history) and its refusal of hostile input, hash bit strings, and the integer helpers.
#include "tovifs/attributes/PayloadStream.h"

#include <gtest/gtest.h>

#include "TestSupport.h"

#include <random>

namespace tovi {
namespace {

using ::tovi::testing::Hex;


TEST(PayloadStreamTest, Itf8AndLtf8MatchTheirByteForms) {
  struct Case {
    uint64_t value;
    bool ltf8;
    std::string hex;
  };
  const Case kCases[] = {
      {0x7F, false, "7F"},
      {0x80, false, "80 80"},
      {0x3FFF, false, "BF FF"},
      {0x4000, false, "C0 40 00"},
      {0x0FFFFFFF, false, "EF FF FF FF"},
      {0x10000000, false, "F1 00 00 00 00"},
      {0xFFFFFFFF, false, "FF FF FF FF 0F"},
      {0x7FFFFFFFFull, true, "F7 FF FF FF FF"},
      {0x800000000ull, true, "F8 08 00 00 00 00"},
      {1ull << 56, true, "FF 01 00 00 00 00 00 00 00"},
      {~0ull, true, "FF FF FF FF FF FF FF FF FF"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.hex);
    StdStringWriter w;
    if (c.ltf8)
      w.Ltf8Write(c.value);
    else
      w.Itf8Write(static_cast<uint32_t>(c.value));
    EXPECT_EQ(Hex(w.str()), c.hex);
    StdStringReader r(w.str());
    if (c.ltf8) {
      uint64_t v = 0;
      EXPECT_EQ(r.Ltf8Read(v), static_cast<int>(w.str().size()));
      EXPECT_EQ(v, c.value);
    } else {
      uint32_t v = 0;
      EXPECT_EQ(r.Itf8Read(v), static_cast<int>(w.str().size()));
      EXPECT_EQ(v, c.value);
    }
  }
  uint32_t v;
  StdStringReader truncated(std::string("\xC0\x40", 2));
  EXPECT_EQ(truncated.Itf8Read(v), -1);
}

std::string Compress(const std::vector<std::string>& writes) {
  StdStringWriter sink;
  CompressWriter z(&sink, 13);
  for (const std::string& w : writes)
    z.Write(w.data(), w.size());
  EXPECT_TRUE(z.Flush());
  return sink.str();
}

// Reads the block sizes of a stream without decompressing (ITF8 c, or 0 and ITF8 r).
std::vector<std::pair<uint32_t, uint32_t>> Blocks(const std::string& stream) {
  std::vector<std::pair<uint32_t, uint32_t>> blocks;
  StdStringReader r(stream);
  while (r.remaining() > 0) {
    uint32_t c = 0, stored = 0;
    if (r.Itf8Read(c) < 0)
      break;
    if (c == 0)
      r.Itf8Read(stored);
    blocks.emplace_back(c, stored);
    std::string skip(c ? c : stored, '\0');
    r.Read(skip.data(), skip.size());
  }
  return blocks;
}

std::string Decompress(const std::string& stream, size_t n, bool* ok) {
  StdStringReader source(stream);
  DecompressReader z(&source);
  std::string out(n, '\0');
  *ok = true;
  for (size_t at = 0; at < n;) {
    const size_t take = std::min<size_t>(8, n - at);
    if (z.Read(out.data() + at, take) != static_cast<int64_t>(take)) {
      *ok = false;
      break;
    }
    at += take;
  }
  return out;
}

TEST(PayloadStreamTest, BlocksHoldAtMost131072BytesAndLargeWritesAreSplit) {
  const std::string full(kPayloadBlockSize, 'a');
  EXPECT_EQ(Blocks(Compress({full})).size(), 1u);
  const auto two = Blocks(Compress({full, "b"}));
  EXPECT_EQ(two.size(), 2u);
  // One write of more than the buffer holds is split, never overrun.
  std::mt19937 rng(3);
  std::string big(3 * kPayloadBlockSize + 17, '\0');
  for (char& c : big)
    c = static_cast<char>('a' + rng() % 4);
  const std::string stream = Compress({big});
  EXPECT_EQ(Blocks(stream).size(), 4u);
  bool ok = false;
  EXPECT_EQ(Decompress(stream, big.size(), &ok), big);
  EXPECT_TRUE(ok);
}

TEST(PayloadStreamTest, StoredBlocksJoinTheHistoryOfLaterBlocks) {
  std::mt19937 rng(11);
  std::string noise(2000, '\0');
  for (char& c : noise)
    c = static_cast<char>(rng());
  // Random bytes cannot shrink: the first block is stored. Every block is compressed from the
  // one fixed buffer, so a shorter second block leaves the first block's tail in place behind
  // it; repeating that tail compresses only by referring into the stored block.
  const std::string tail = noise.substr(1000);
  StdStringWriter sink;
  CompressWriter z(&sink, 13);
  z.Write(noise.data(), noise.size());
  ASSERT_TRUE(z.Flush());
  z.Write(tail.data(), tail.size());
  ASSERT_TRUE(z.Flush());
  const auto blocks = Blocks(sink.str());
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0], (std::pair<uint32_t, uint32_t>{0, 2000}));
  EXPECT_GT(blocks[1].first, 0u);
  EXPECT_LT(blocks[1].first, 100u);
  bool ok = false;
  EXPECT_EQ(Decompress(sink.str(), 3000, &ok), noise + tail);
  EXPECT_TRUE(ok);
}

TEST(PayloadStreamTest, StreamsDecodeAloneWhateverStreamsCameBefore) {
  // Compression contexts pass from one writer to the next: a later stream must never refer
  // into the bytes of an earlier one, nor into those of a writer still open beside it.
  std::mt19937 rng(5);
  std::string noise(5000, '\0');
  for (char& c : noise)
    c = static_cast<char>(rng());
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    StdStringWriter first_sink, second_sink;
    {
      CompressWriter first(&first_sink, 13);
      CompressWriter second(&second_sink, 13);
      first.Write(noise.data(), noise.size());
      second.Write(noise.data(), noise.size());
      second.Write(noise.data(), noise.size());
      ASSERT_TRUE(first.Flush());
      ASSERT_TRUE(second.Flush());
    }
    bool ok = false;
    EXPECT_EQ(Decompress(first_sink.str(), noise.size(), &ok), noise);
    EXPECT_TRUE(ok);
    EXPECT_EQ(Decompress(second_sink.str(), 2 * noise.size(), &ok), noise + noise);
    EXPECT_TRUE(ok);
    // The second copy compresses by referring back within its own stream.
    EXPECT_LT(second_sink.str().size(), noise.size() + 200);
  }
}

TEST(PayloadStreamTest, RefusesHostileBlockStreamsWithoutCrashing) {
  struct Case {
    const char* name;
    std::string stream;
  };
  std::string oversized_stored;
  {
    StdStringWriter w;
    w.Itf8Write(0);
    w.Itf8Write(kPayloadBlockSize + 1);
    oversized_stored = w.str() + std::string(kPayloadBlockSize + 1, 'x');
  }
  std::string oversized_compressed;
  {
    StdStringWriter w;
    w.Itf8Write(kPayloadBlockSize + 1);
    oversized_compressed = w.str() + std::string(16, 'x');
  }
  const Case kCases[] = {
      {"stored block larger than the buffer", oversized_stored},
      {"compressed size larger than the buffer", oversized_compressed},
      {"garbage instead of a zstd block", std::string("\x05\xFF\xFE\xFD\xFC\xFB", 6)},
      {"block body cut short", std::string("\x20\x01\x02", 3)},
      {"empty stream", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    StdStringReader source(c.stream);
    DecompressReader z(&source);
    char buffer[8];
    EXPECT_EQ(z.Read(buffer, 8), -1);
    EXPECT_TRUE(z.failed());
    EXPECT_EQ(z.Read(buffer, 1), -1);
  }
}

TEST(PayloadStreamTest, ReadersAnswerShortReadsAsDescribed) {
  StdStringReader five("12345");
  char buffer[8];
  EXPECT_EQ(five.Read(buffer, 6), -1);
  EXPECT_TRUE(five.failed());
  // "E8=r" holds the three bytes "abc" with pad 1; a 4-byte read is answered with 3.
  DecodeReader decoded("E8=r", 1);
  EXPECT_EQ(decoded.Read(buffer, 4), 3);
  EXPECT_FALSE(decoded.failed());
  DecodeReader ill("", 2);
  EXPECT_TRUE(ill.failed());
  // A read spanning into a missing next block fails.
  const std::string one = Compress({"z"});
  StdStringReader source(one);
  DecompressReader z(&source);
  EXPECT_EQ(z.Read(buffer, 2), -1);
}

TEST(PayloadStreamTest, HashBitStringsRoundTripAndPack) {
  StdStringWriter w;
  BitWriter bits(&w);
  uint8_t one[16] = {0x80};
  uint8_t all[16];
  std::fill(std::begin(all), std::end(all), 0xA5);
  uint8_t twelve[16] = {0xAB, 0xC0};
  bits.WriteBits(1, one);
  bits.WriteBits(128, all);
  bits.Finish();
  StdStringReader r(w.str());
  BitReader reader(&r);
  ASSERT_TRUE(reader.Prime());
  uint8_t out[16];
  EXPECT_EQ(reader.ReadBits(out), 1u);
  EXPECT_EQ(out[0], 0x80);
  EXPECT_EQ(reader.ReadBits(out), 128u);
  EXPECT_EQ(std::string(out, out + 16), std::string(all, all + 16));

  StdStringWriter w2;
  BitWriter two(&w2);
  two.WriteBits(12, twelve);
  two.WriteBits(12, twelve);
  two.Finish();
  EXPECT_EQ(w2.str().size(), 5u);  // 7 + 12 + 7 + 12 = 38 bits
  // 0001011 101010111100 0001011 101010111100 00
  EXPECT_EQ(Hex(w2.str()), "17 57 82 EA F0");
}

TEST(PayloadStreamTest, IntegerHelpers) {
  struct Width {
    uint64_t count;
    size_t width;
  };
  for (const Width& c : {Width{0, 1}, Width{1, 1}, Width{255, 1}, Width{256, 2},
                         Width{65535, 2}, Width{65536, 3}})
    EXPECT_EQ(ByteWidth(c.count), c.width) << c.count;
  const SortedDeltasResult d = SortedDeltas({30, UINT64_MAX, 10, 20});
  EXPECT_EQ(d.deltas, (std::vector<uint64_t>{10, 10, 10, 0}));
  EXPECT_EQ(d.order, (std::vector<size_t>{2, 3, 0, 1}));
  EXPECT_EQ(FixedWidthBytes({1, 300}, 300),
            (std::vector<std::string>{std::string("\x00\x01", 2), std::string("\x01\x2C", 2)}));
  EXPECT_EQ(WriteBigEndian(0x0102030405ull, 3), "\x03\x04\x05");
  EXPECT_EQ(ReadBigEndian("\x01\x02"), 0x0102u);
  EXPECT_TRUE(CompareShortBytes("aaa", "zz"));
  EXPECT_TRUE(CompareShortBytes("\xFF", "\x01"));
  EXPECT_FALSE(CompareShortBytes("ab", "ab"));
  const uint8_t bytes[8] = {0, 0, 0, 0, 1, 2, 3, 4};
  uint64_t v = 0;
  size_t position = 2;
  EXPECT_TRUE(ReadBigEndian48(bytes, v, position, 8));
  EXPECT_EQ(v, 0x01020304u);
  EXPECT_EQ(position, 8u);
  EXPECT_FALSE(ReadBigEndian64(bytes, v, position, 8));
}

}  // namespace
}  // namespace tovi
