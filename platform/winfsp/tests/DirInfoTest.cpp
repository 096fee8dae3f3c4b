// Directory buffers and symbolic-link reparse buffers.
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "platform/winfsp/WinFsp.h"

namespace tovi {
namespace {

// Checks how directory records are packed into a caller's buffer, how symbolic-link targets
// survive the trip through a reparse buffer, and which texts the UTF-8 and UTF-16 conversions
// refuse. Entry builds the records for the packing test in a zero-filled vector: a fixed header,
// then the name without a terminator, with Size giving the unpadded length. The tests share no
// state and can run in any order.
std::vector<UINT8> Entry(const std::u16string& name, UINT64 index) {
  std::vector<UINT8> record(sizeof(FSP_FSCTL_DIR_INFO) + name.size() * sizeof(WCHAR));
  auto* info = reinterpret_cast<FSP_FSCTL_DIR_INFO*>(record.data());
  info->Size = static_cast<UINT16>(record.size());
  info->FileInfo.IndexNumber = index;
  std::memcpy(info->FileNameBuf, name.data(), name.size() * sizeof(WCHAR));
  return record;
}

TEST(DirInfoTest, EntriesArePackedAtEightByteBoundariesUntilFull) {
  alignas(8) UINT8 buffer[256];
  std::memset(buffer, 0xAA, sizeof(buffer));
  ULONG used = 0;
  auto a = Entry(u"a", 1);    // 106 bytes
  auto bc = Entry(u"bc", 2);  // 108 bytes, starts at 112
  ASSERT_TRUE(FspFileSystemAddDirInfo(reinterpret_cast<FSP_FSCTL_DIR_INFO*>(a.data()), buffer,
                                      sizeof(buffer), &used));
  // The count stops at the record's last byte; padding is added when the next record goes in, so
  // 106 becomes 112 there.
  EXPECT_EQ(used, 106u);
  ASSERT_TRUE(FspFileSystemAddDirInfo(reinterpret_cast<FSP_FSCTL_DIR_INFO*>(bc.data()), buffer,
                                      sizeof(buffer), &used));
  EXPECT_EQ(used, 112u + 108u);
  FSP_FSCTL_DIR_INFO second;
  std::memcpy(&second, buffer + 112, sizeof(second));
  EXPECT_EQ(second.FileInfo.IndexNumber, 2u);
  // A third entry does not fit and changes nothing.
  auto d = Entry(u"d", 3);
  // The record would start at 224 and end at 330, past the 256 bytes of the buffer.
  EXPECT_FALSE(FspFileSystemAddDirInfo(reinterpret_cast<FSP_FSCTL_DIR_INFO*>(d.data()), buffer,
                                       sizeof(buffer), &used));
  EXPECT_EQ(used, 220u);
  // The end marker is a zero size word at the next boundary.
  ASSERT_TRUE(FspFileSystemAddDirInfo(nullptr, buffer, sizeof(buffer), &used));
  // 220 rounds up to 224, and the two-byte size word ends at 226.
  EXPECT_EQ(used, 226u);
  EXPECT_EQ(buffer[224], 0);
  EXPECT_EQ(buffer[225], 0);
  // 255 rounds up to 256, which leaves no room for the marker, so the count must stay as it was.
  ULONG full = 255;
  EXPECT_FALSE(FspFileSystemAddDirInfo(nullptr, buffer, sizeof(buffer), &full));
  EXPECT_EQ(full, 255u);
}

TEST(DirInfoTest, SymlinkReparseBufferRoundTrip) {
  struct Case {
    std::u16string target;
    bool relative;
  };
  const Case kCases[] = {{u"dir/file", true}, {u"/abs/path", false}, {u"", true}};
  for (const Case& c : kCases) {
    std::vector<UINT8> buffer = MakeSymlinkReparseBuffer(c.target);
    UINT32 tag;
    std::memcpy(&tag, buffer.data(), sizeof(tag));
    EXPECT_EQ(tag, IO_REPARSE_TAG_SYMLINK);
    UINT32 flags;
    // The flags follow the tag, the two 16-bit length fields and four 16-bit name offsets and
    // lengths, 16 bytes in all; the names start at 20.
    std::memcpy(&flags, buffer.data() + 16, sizeof(flags));
    EXPECT_EQ(flags, c.relative ? SYMLINK_FLAG_RELATIVE : 0u);
    // The name is held in Windows form.
    if (!c.target.empty()) {
      WCHAR first_separator = 0;
      for (size_t i = 20; i + 1 < buffer.size(); i += 2) {
        WCHAR ch;
        std::memcpy(&ch, buffer.data() + i, 2);
        if (ch == u'\\' || ch == u'/') {
          first_separator = ch;
          break;
        }
      }
      EXPECT_EQ(first_separator, u'\\');
    }
    std::u16string back;
    ASSERT_TRUE(ParseSymlinkReparseBuffer(buffer.data(), buffer.size(), &back));
    EXPECT_EQ(back, c.target);
    // Ten bytes end inside the fixed header, so the parser must refuse them.
    EXPECT_FALSE(ParseSymlinkReparseBuffer(buffer.data(), 10, &back));
  }
  std::vector<UINT8> other = MakeSymlinkReparseBuffer(u"x");
  other[0] = 0x14;  // another tag
  std::u16string ignored;
  EXPECT_FALSE(ParseSymlinkReparseBuffer(other.data(), other.size(), &ignored));
}

TEST(DirInfoTest, Utf16ConversionRefusesMalformedText) {
  std::u16string wide;
  std::string narrow;
  ASSERT_TRUE(Utf8ToUtf16("a\xc3\xa9\xf0\x9f\x98\x80", &wide));
  EXPECT_EQ(wide, u"a\u00e9\U0001F600");
  ASSERT_TRUE(Utf16ToUtf8(wide, &narrow));
  EXPECT_EQ(narrow, "a\xc3\xa9\xf0\x9f\x98\x80");
  // In order: a sequence cut short, an overlong slash, an encoded surrogate, and a byte that UTF-8
  // never uses.
  const char* kBad[] = {"\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xff"};
  for (const char* bad : kBad) {
    EXPECT_FALSE(Utf8ToUtf16(bad, &wide)) << bad;
  }
  // A high surrogate without its low half has no UTF-8 form.
  EXPECT_FALSE(Utf16ToUtf8(std::u16string(1, u'\xd800'), &narrow));
}

}  // namespace
}  // namespace tovi
