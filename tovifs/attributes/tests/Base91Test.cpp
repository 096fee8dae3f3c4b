// Base-91 text: fixed vectors worked out by hand from the alphabet and the 13-bit groups,
// round trips with and without "/" separators, and decoding of hostile text.
#include "tovifs/attributes/Base91.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace tovi {
namespace {

std::string Decode(std::string text, int pad, size_t capacity, size_t* count) {
  std::string out(capacity, '\x55');
  *count = Base91Decode(text, reinterpret_cast<uint8_t*>(out.data()), pad, capacity);
  return out;
}

TEST(Base91Test, AlphabetHasNinetyOneCharactersWithoutPathCharacters) {
  const std::string alphabet(kBase91Alphabet);
  ASSERT_EQ(alphabet.size(), 91u);
  EXPECT_EQ(alphabet[0], ' ');
  EXPECT_EQ(alphabet[13], '-');
  EXPECT_EQ(alphabet[14], '0');
  EXPECT_EQ(alphabet[90], '~');
  for (char c : std::string("./:\\"))
    EXPECT_EQ(alphabet.find(c), std::string::npos) << c;
}

// Vectors worked out by hand: 13-bit groups v are written as alphabet[v / 91], alphabet[v % 91].
TEST(Base91Test, EncodesHandComputedVectors) {
  struct Case {
    std::string bytes;
    size_t period;
    std::string text;
    int pad;
  };
  const Case kCases[] = {
      // "abc" = 0110000101100 (3116 = 34*91+22: 'E','8') then 0100110001100 (2444 = 26*91+78).
      {"abc", 0, "E8=r", 1},
      // No separator follows the last character.
      {"abc", 4, "E8=r", 1},
      // A zero byte is group 0: two spaces, the first alphabet character.
      {std::string(1, '\0'), 0, "  ", 1},
      // FF FF: group 8191 = 90*91+1 ('~','!') at the 13-bit boundary, then 111 and ten zero
      // bits = 7168 = 78*91+70 ('r','j').
      {"\xFF\xFF", 0, "~!rj", 2},
      // Thirteen zero bytes make exactly eight groups.
      {std::string(13, '\0'), 0, std::string(16, ' '), 1},
      // With period 4 the elements hold 4, then 3 characters each (separators count).
      {std::string(13, '\0'), 4, "    /   /   /   /   ", 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    auto [text, pad] = Base91Encode(c.bytes, c.period);
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(pad, c.pad);
    EXPECT_EQ(text.front() == '/' || text.back() == '/', false);
  }
  auto [empty, pad] = Base91Encode("", 0);
  EXPECT_EQ(empty, "");
  EXPECT_EQ(pad, 0);
}

TEST(Base91Test, RoundTripsEveryLengthWithAndWithoutSeparators) {
  std::mt19937 rng(7);
  for (size_t length = 1; length < 200; ++length) {
    std::string bytes(length, '\0');
    for (char& b : bytes)
      b = static_cast<char>(rng());
    for (size_t period : {size_t{0}, size_t{2}, size_t{5}, size_t{250}}) {
      SCOPED_TRACE(::testing::Message() << length << " bytes, period " << period);
      auto [text, pad] = Base91Encode(bytes, period);
      EXPECT_LE(text.size(), Base91EncodedSize(length, period));
      // Separators may be moved or added anywhere.
      std::string moved = text;
      moved.insert(moved.begin() + static_cast<long>(moved.size() / 3), '/');
      moved.insert(0, "/");
      for (const std::string& t : {text, moved}) {
        size_t count = 0;
        const std::string out = Decode(t, pad, length + 2, &count);
        ASSERT_EQ(count, length);
        EXPECT_EQ(out.substr(0, length), bytes);
      }
    }
  }
}

TEST(Base91Test, DecodesEdgeCasesOfTheTextAndPad) {
  size_t count = 0;
  // Odd length: nothing is written.
  std::string out = Decode("abc", 1, 4, &count);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(out, std::string(4, '\x55'));
  // Pad 0 counts the byte that would take the next bit.
  Decode("E8", 0, 4, &count);
  EXPECT_EQ(count, 2u);
  // Two tildes (8280) keep their low 13 bits: the same as " |" (0*91+88).
  size_t a = 0, b = 0;
  EXPECT_EQ(Decode("~~", 0, 4, &a), Decode(" |", 0, 4, &b));
  EXPECT_EQ(a, b);
  // Empty text with pad 2 is ill-formed.
  Decode("", 2, 4, &count);
  EXPECT_EQ(count, SIZE_MAX);
  Decode("/", 1, 4, &count);
  EXPECT_EQ(count, 0u);
}

TEST(Base91Test, NeverWritesPastTheCapacityAndSurvivesBytesOutsideTheAlphabet) {
  std::string text = Base91Encode(std::string(13, '\x7F'), 0).first;
  for (size_t capacity = 1; capacity <= 14; ++capacity) {
    SCOPED_TRACE(capacity);
    std::string buffer(capacity + 8, '\x55');
    std::string t = text;
    const size_t n =
        Base91Decode(t, reinterpret_cast<uint8_t*>(buffer.data()), 0, capacity);
    EXPECT_EQ(buffer.substr(capacity), std::string(8, '\x55'));
    EXPECT_GE(n, std::min<size_t>(capacity, 13));
  }
  std::string hostile;
  for (int c = 0; c < 256; ++c)
    hostile.push_back(static_cast<char>(c));
  hostile.push_back('x');  // even once the "/" is gone
  size_t count = 0;
  Decode(hostile, 1, 300, &count);
  EXPECT_NE(count, 0u);
}

}  // namespace
}  // namespace tovi
