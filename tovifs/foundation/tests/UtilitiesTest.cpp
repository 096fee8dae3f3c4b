/*
 * Encodes the same bytes with both Base64 functions and checks that they agree with each other and
 * with the expected text. It also pins down null data: size 0 gives empty text, while size 3 fails
 * and leaves the output pointer empty.
 */
#include "tovifs/foundation/Utilities.h"

#include <string>

#include <gtest/gtest.h>

namespace tovi {
namespace {

std::string Repeat(const std::string& text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) {
    out += text;
  }
  return out;
}

TEST(Base64Test, EncodesStandardVectorsOnOneLine) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  // The explicit length keeps the zero byte in the data. The 99 bytes form 33 groups of three, so
  // the result is 132 characters without a line break.
  const Case kCases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xFF\xFE\x00", 3), "//4A"},
      {std::string(99, 'a'), Repeat("YWFh", 33)},  // longer than one 64-column line
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    const std::string got = Base64EncodeToString(c.bytes.data(), c.bytes.size());
    EXPECT_EQ(got, c.text);
    std::unique_ptr<char[]> raw;
    ASSERT_TRUE(Base64Encode(c.bytes.data(), c.bytes.size(), &raw));
    EXPECT_EQ(std::string(raw.get()), got);
  }
  EXPECT_EQ(Base64EncodeToString(nullptr, 0), "");
  std::unique_ptr<char[]> untouched;
  EXPECT_FALSE(Base64Encode(nullptr, 3, &untouched));
  EXPECT_EQ(untouched, nullptr);
}

}  // namespace
}  // namespace tovi
