// String helpers and map files, read from and written to real files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "tovifs/foundation/StringUtils.h"
#include "tovifs/foundation/tests/FoundationTestUtil.h"
#include "tovifs/foundation/tests/ScopedTestLogger.h"

namespace tovi {
namespace {

using ::tovi::testing::ScopedTestLogger;

using testing_util::ScratchDir;

// An open file over a real descriptor with the operations the map functions use.
class FdFile {
 public:
  // Opens without O_TRUNC, so a file prepared by the test keeps its content and reading starts at
  // offset 0. A missing file is created empty.
  explicit FdFile(const std::string& path) : fd_(::open(path.c_str(), O_RDWR | O_CREAT, 0600)) {}
  ~FdFile() { ::close(fd_); }
  int64_t read(void* buffer, uint64_t length) { return ::read(fd_, buffer, length); }
  int64_t write(const void* buffer, uint64_t length) { return ::write(fd_, buffer, length); }
  int64_t lseek(int64_t offset, int whence) { return ::lseek(fd_, offset, whence); }
  int flush() { return ::fsync(fd_); }
  // ftruncate returns 0 on success, which is turned into true here, whereas flush hands on the 0
  // of fsync unchanged.
  bool truncate(uint64_t length) { return ::ftruncate(fd_, static_cast<off_t>(length)) == 0; }

 private:
  int fd_;
};

// Reads through a stream of its own, so the offset of an FdFile open on the same path does not
// matter. Binary mode keeps the bytes exactly as written.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The first two words of a line are key and value, and further words are dropped. Blank lines and
// lines with one word are skipped, surrounding blanks, tabs and carriage returns are trimmed, and
// for a repeated key the last value wins. The final line needs no line feed. The row of 300 and
// 400 characters shows that long words are not cut.
TEST(StringUtilsTest, ParseMapFileLines) {
  struct Case {
    std::string content;
    StringUtils::Map expected;
  };
  const Case kCases[] = {
      {"b 2\na 1\n", {{"a", "1"}, {"b", "2"}}},
      {"k v extra\n", {{"k", "v"}}},
      {"k 1\nk 2", {{"k", "2"}}},
      {"\nonly\n x  y \r\n\tz\t9\r", {{"x", "y"}, {"z", "9"}}},
      {"", {}},
      {std::string(300, 'K') + " " + std::string(400, 'V') + "\nnext 1\n",
       {{std::string(300, 'K'), std::string(400, 'V')}, {"next", "1"}}},
  };
  ScratchDir dir;
  int index = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(index);
    std::string path = dir.Sub("map" + std::to_string(index++));
    // The temporary stream is closed at the end of this statement, so the content is in the file
    // before FdFile opens it.
    std::ofstream(path, std::ios::binary) << c.content;
    FdFile file(path);
    StringUtils::Map map;
    EXPECT_TRUE(StringUtils::ParseMapFile(&file, &map));
    EXPECT_EQ(map, c.expected);
  }
}

TEST(StringUtilsTest, ParseMapFileRefusals) {
  ScratchDir dir;
  std::string path = dir.Sub("big");
  // A file of exactly the limit is refused already, so the largest readable map is one byte
  // smaller.
  std::ofstream(path) << std::string(StringUtils::kMapFileLimit, 'x');
  FdFile file(path);
  // Filled beforehand to show that a refused read leaves the caller's map as it was instead of
  // clearing it.
  StringUtils::Map map{{"keep", "me"}};
  ScopedTestLogger logger("warning");
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(StringUtils::ParseMapFile(&file, &map));
  EXPECT_FALSE(StringUtils::ParseMapFile(static_cast<FdFile*>(nullptr), &map));
  std::string text = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(text.find("StringUtils::ParseMapFile - dataRead = 16384\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("StringUtils::ParseMapFile - file is NULL\n"), std::string::npos) << text;
  EXPECT_EQ(map, (StringUtils::Map{{"keep", "me"}}));
  ::testing::internal::CaptureStderr();
  // A negative length, as a failed read would return, is refused before the data is parsed. The
  // message names ParseMapFile although ParseMapData was called.
  EXPECT_FALSE(StringUtils::ParseMapData("", -1, &map));
  text = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(text.find("StringUtils::ParseMapFile - dataRead = -1\n"), std::string::npos) << text;
}

TEST(StringUtilsTest, WriteMapRoundTripsAndLeavesNoStaleTail) {
  ScratchDir dir;
  std::string path = dir.Sub("map");
  // Longer than the 8 bytes that replace it. Without cutting the file to its new length, "yy 2"
  // would remain at the end and be read back as an entry.
  std::ofstream(path) << "zz old line that is much longer than the new map\nyy 2\n";
  StringUtils::Map map{{"b", "2"}, {"a", "1"}};
  {
    FdFile file(path);
    EXPECT_TRUE(StringUtils::WriteMapToFile(&file, map));
  }
  // Entries are written in key order, whatever the order in the initialiser.
  EXPECT_EQ(Slurp(path), "a 1\nb 2\n");
  FdFile file(path);
  StringUtils::Map back;
  EXPECT_TRUE(StringUtils::ParseMapFile(&file, &back));
  EXPECT_EQ(back, map);
}

TEST(StringUtilsTest, WriteMapRefusesWhatCouldNotBeReadBack) {
  ScratchDir dir;
  std::string path = dir.Sub("map");
  std::ofstream(path) << "a 1\n";
  // The value alone has as many bytes as the limit, so with key, space and line feed the text is
  // over it. The size has to be checked before the first write, since the old content must still
  // be there afterwards.
  StringUtils::Map huge{{"k", std::string(StringUtils::kMapFileLimit, 'v')}};
  FdFile file(path);
  ScopedTestLogger logger("error");
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(StringUtils::WriteMapToFile(&file, huge));
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("too large"), std::string::npos);
  EXPECT_EQ(Slurp(path), "a 1\n");  // untouched
}

TEST(StringUtilsTest, SmallHelpers) {
  EXPECT_TRUE(StringUtils::EndsWith("abc", "bc"));
  EXPECT_TRUE(StringUtils::EndsWith("abc", ""));
  EXPECT_FALSE(StringUtils::EndsWith("bc", "abc"));
  EXPECT_TRUE(StringUtils::StartsWith("abc", ""));
  EXPECT_TRUE(StringUtils::StartsWith("abcab", "ab"));
  EXPECT_FALSE(StringUtils::StartsWith("xab", "ab"));
  EXPECT_FALSE(StringUtils::StartsWith("a", "ab"));

  // On success the name is changed in place; when the suffix does not match, the result is false
  // and the name stays as it was.
  std::string name = "x.tmp";
  EXPECT_TRUE(StringUtils::ReplaceSuffix(".tmp", ".dat", &name));
  EXPECT_EQ(name, "x.dat");
  name = "x.txt";
  EXPECT_FALSE(StringUtils::ReplaceSuffix(".tmp", ".dat", &name));
  EXPECT_EQ(name, "x.txt");

  struct Case {
    const char* path;
    const char* first;
    const char* rest;
  };
  // The split is at the second backslash, and only if the path starts with one: "\a\b\c" gives
  // "\a" and "\b\c", while "a\b" stays whole. With nothing left over, the rest is "\" and not
  // empty. In "\\a" the second backslash follows at once, so the first part is just "\".
  const Case kCases[] = {
      {"\\a\\b\\c", "\\a", "\\b\\c"}, {"\\a", "\\a", "\\"}, {"\\\\a", "\\", "\\a"},
      {"a\\b", "a\\b", "\\"},         {"", "", "\\"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    // Both outputs start with other text, so a result that was left unwritten would be noticed,
    // even for the empty path.
    std::string first = "old";
    std::string rest = "old";
    EXPECT_TRUE(StringUtils::SplitFirstComponent(c.path, &first, &rest));
    EXPECT_EQ(first, c.first);
    EXPECT_EQ(rest, c.rest);
  }
}

}  // namespace
}  // namespace tovi
