// The test back ends over a temporary directory.
#include "tovifs/clientfs/TestLocalClientFS.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "platform/win32/PosixShims.h"
#include "tovifs/clientfs/tests/TestSupport.h"
#include "tovifs/foundation/tests/ScopedTestLogger.h"

namespace tovi {
namespace {

using ::tovi::testing::ScopedTestLogger;

using testing::TempDir;
using testing::WriteFile;

// Checks two back ends that map object-style keys onto local paths, by working on a temporary
// directory from both sides: a test writes a file directly and reads it through a back end, or
// changes it through a back end and looks at the local file. The table tests cover the mapping and
// the escaping of reserved characters alone. The fixture tests then use Key to build keys into the
// directory and check listing, stat, opening, attributes and sharing. The min back end goes
// through the same mapping but refuses paths that are not normalised and several operations
// outright.
const std::string kColonEscaped = "\xEF\x80\xBA";  // U+F0BA, the stored form of ':'

TEST(TestLocalPathTest, MappingTable) {
  struct Case {
    const char* in;
    std::string out;
  };
  // After "?/", a single letter is a drive: c, c: and c$ all give "c:", though the last two only
  // with a slash behind them, so "?/c:" is the plain path "/c:". Only the drive form escapes
  // reserved characters. A longer first component gives an ordinary path from the root. The
  // literal before "b" is split because b is a hexadecimal digit and would otherwise be read into
  // the escape.
  const Case kCases[] = {
      {"", ""},
      {"/abs/x", "/abs/x"},
      {"//abs", "/abs"},
      {"&", ""},
      {"&/", ""},
      {"&/#x", "x"},
      {"&/?/tmp/x", "/tmp/x"},
      {"&z", kTestBadName},
      {"&/z", kTestBadName},
      {"#/x", "x"},
      {"+x", "x"},
      {"#", ""},
      {"=", "/"},
      {"?/", "/"},
      {"@", "/"},
      {"?/c", "c:"},
      {"?/c/", "c:/"},
      {"?/c/Users/a:b.txt", "c:/Users/a" + std::string("\xEF\x82\xBA") + "b.txt"},
      {"?/c:/x", "c:/x"},
      {"?/c:/a?b", "c:/a\xEF\x82\xBF" "b"},
      {"?/c$/x", "c:/x"},
      {"?/c:", "/c:"},
      {"?/tmp/x", "/tmp/x"},
      {"?x", kTestBadName},
      {"zzz", kTestBadName},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(TestWrapLocalClientFS::ToLocalPath(c.in), c.out);
  }
}

TEST(TestLocalPathTest, EscapesRoundTrip) {
  const std::string reserved = "\x01\x1F\"*:<>?\\|";
  const std::string escaped = EscapeReservedChars("a" + reserved + "/b");
  // Each of the ten reserved characters becomes one code point at 0xF080 plus its value, three
  // bytes in UTF-8. With a, the slash and b, that makes 33 bytes.
  EXPECT_EQ(escaped.size(), 3 * reserved.size() + 3) << "the slash is not reserved";
  std::string back = escaped;
  UnescapeReservedChars(back);
  EXPECT_EQ(back, "a" + reserved + "/b");
  std::string other = "\xEF\x82\xA1";  // U+F0A1: '!' is not reserved, stays as it is
  UnescapeReservedChars(other);
  EXPECT_EQ(other, "\xEF\x82\xA1");
}

class TestBackEndTest : public ::testing::Test {
 protected:
  // dir_.path() is absolute, so the key reads "?/" and then the directory. Its first component
  // must be longer than one letter, or it would be taken for a drive.
  std::string Key(const std::string& rel) { return "?" + dir_.path() + "/" + rel; }
  TempDir dir_;
  TestWrapLocalClientFS wrap_;
  TestMinWrapLocalClientFS min_;
};

TEST_F(TestBackEndTest, ReservedNamesAreStoredEscapedAndListedBack) {
  auto file = wrap_.remoteOpen("?/x", O_RDONLY, 0, 0);  // mapped "x:" is too short: a root
  EXPECT_EQ(file, nullptr);
  // Only the drive form escapes; a path under a longer first component keeps its bytes, so
  // write the escaped name through the local back end and list it through the test back end.
  WriteFile(dir_.path() + "/a" + std::string("\xEF\x82\xBA") + "b.txt", "x");
  ASSERT_EQ(::mkdir((dir_.path() + "/sub").c_str(), 0755), 0);
  DirListing listing;
  // The empty name leaves a trailing slash on the key, and the directory is listed through it.
  ASSERT_EQ(wrap_.readDir(Key("").c_str(), listing, false), 0);
  std::map<std::string, bool> names;
  for (const auto& entry : listing) {
    names[entry->name] = entry->attrib != nullptr;
  }
  // Must come before the lookups below, because operator[] would insert a missing name with the
  // value false and the next check would pass.
  ASSERT_TRUE(names.count("a:b.txt")) << "the name is decoded";
  EXPECT_FALSE(names["a:b.txt"]);
  EXPECT_TRUE(names["sub"]) << "directories carry an attribute record";
}

TEST_F(TestBackEndTest, RootAnswers) {
  struct Case {
    const char* path;
    const char* inode_name;
  };
  // These keys stand for roots and are answered without a real directory behind them: "?/c" would
  // map to a drive that does not exist here. The inode number is made from a fixed name for the
  // kind of root, so "" and "=" share one.
  const Case kCases[] = {{"", ":"}, {"=", ":"}, {"&", "&"}, {"?/c", "#"}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    PosixStat st;
    // Starts as true, so the check below proves that stat wrote false.
    bool posix = true;
    ASSERT_EQ(wrap_.stat(c.path, st, false, &posix), 0);
    EXPECT_FALSE(posix);
    EXPECT_EQ(st.st_mode, static_cast<uint32_t>(S_IFDIR | 0777));
    EXPECT_EQ(st.st_dev, wrap_.FsTypeCode());
    EXPECT_EQ(st.st_ino, MakePathInodeNumber("", c.inode_name));
    EXPECT_EQ(st.st_nlink, 1u);
  }
  DirListing top;
  // The top level has a single made-up entry, the bucket itself: "=" for this back end and "?" for
  // the min one.
  ASSERT_EQ(wrap_.readDir("/", top, false), 0);
  ASSERT_EQ(top.size(), 1u);
  EXPECT_EQ(top.front()->name, "=");
  EXPECT_EQ(top.front()->fileid, 5678u);
  EXPECT_EQ(top.front()->cookie, 1234u);
  DirListing min_top;
  ASSERT_EQ(min_.readDir("", min_top, false), 0);
  ASSERT_EQ(min_top.size(), 1u);
  EXPECT_EQ(min_top.front()->name, "?");
  DirListing machine;
  ASSERT_EQ(wrap_.readDir("=", machine, false), 0);
  EXPECT_FALSE(machine.empty()) << "the bucket shows the machine's top level";
}

TEST_F(TestBackEndTest, StatAndOpenThroughTheMapping) {
  WriteFile(dir_ / "f", "hello");
  PosixStat st;
  ASSERT_EQ(wrap_.stat(Key("f").c_str(), st, false, nullptr), 0);
  EXPECT_EQ(st.st_size, 5);
  // The device is the back end's own type code, not that of the local disk on which the file lies.
  EXPECT_EQ(st.st_dev, wrap_.FsTypeCode());
  auto file = wrap_.open(Key("f").c_str(), O_RDONLY, 0);
  ASSERT_NE(file, nullptr);
  // Zeroed and longer than the five bytes read, so the text is terminated for the comparison as a
  // string.
  char buffer[8] = {};
  EXPECT_EQ(file->pread(buffer, 5, 0), 5);
  EXPECT_STREQ(buffer, "hello");
  EXPECT_EQ(file->getFlags(), O_RDONLY);
  EXPECT_EQ(file->close(), 0);
  EXPECT_EQ(wrap_.rm(Key("f").c_str()), 0);
  EXPECT_NE(::access((dir_ / "f").c_str(), F_OK), 0);
}

TEST_F(TestBackEndTest, RemoteOpenDirectoryRules) {
  ASSERT_EQ(::mkdir((dir_ / "d").c_str(), 0755), 0);
  WriteFile(dir_ / "f", "x");
  struct Case {
    std::string path;
    int flags;
    int err;
  };
  // remoteOpen opens files only, and errno tells the caller why a directory was refused. For a
  // missing path, O_DIRECTORY together with creation or writing gives EISDIR, so the flags are
  // judged before the path is looked up; with plain reading the lookup decides and gives ENOENT.
  const Case kCases[] = {
      {"?/c", O_RDONLY, EISDIR},
      {"?/c/", O_RDONLY, EISDIR},
      {Key("d"), O_RDONLY | O_DIRECTORY, EISDIR},
      {Key("d/"), O_RDONLY, EISDIR},
      {Key("f"), O_RDONLY | O_DIRECTORY, ENOTDIR},
      {Key("missing"), O_RDONLY | O_DIRECTORY | O_CREAT, EISDIR},
      {Key("missing"), O_RDWR | O_DIRECTORY, EISDIR},
      {Key("missing"), O_RDONLY | O_DIRECTORY, ENOENT},
      {Key("missing"), O_RDONLY, ENOENT},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path + " " + std::to_string(c.flags));
    errno = 0;
    EXPECT_EQ(wrap_.remoteOpen(c.path.c_str(), c.flags, 0644, 0), nullptr);
    EXPECT_EQ(errno, c.err);
  }
}

TEST_F(TestBackEndTest, MinRefusesPathsThatAreNotNormalised) {
  const std::string base = "?" + dir_.path();
  // Four paths that need simplifying and one that the mapping rejects as a bad name. All five give
  // the same errno and the same message.
  for (const std::string& path : {base + "/./x", base + "//x", base + "/a/..", base + "/a\\b",
                                  std::string("&z")}) {
    SCOPED_TRACE(path);
    ScopedTestLogger logger("error");
    ::testing::internal::CaptureStderr();
    PosixStat st;
    errno = 0;
    EXPECT_EQ(min_.stat(path.c_str(), st, false, nullptr), -1);
    EXPECT_EQ(errno, EHOSTUNREACH);
    errno = 0;
    EXPECT_EQ(min_.open(path.c_str(), O_RDONLY, 0), nullptr);
    EXPECT_EQ(errno, EHOSTUNREACH);
    // Ends the capture, which must happen in each round before the next one starts another. The
    // checks above are therefore EXPECT and not ASSERT, which would leave the test with the
    // capture still open.
    const std::string text = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(text.find("Input path is not simplified/normalised: " + path + "\n"),
              std::string::npos);
  }
  // A trailing slash is allowed, and so is a lone "..", although ".." after another component is
  // refused.
  EXPECT_TRUE(min_.IsNormalisedPath("/tmp/x/"));
  EXPECT_TRUE(min_.IsNormalisedPath(".."));
}

TEST_F(TestBackEndTest, MinFoldsOwnershipAndPermissions) {
  WriteFile(dir_ / "f", "x");
  ASSERT_EQ(::chmod((dir_ / "f").c_str(), 0754), 0);
  PosixStat st;
  ASSERT_EQ(min_.stat(Key("f").c_str(), st, false, nullptr), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, 0u);
  EXPECT_EQ(st.st_dev, min_.FsTypeCode());
  // Only two 16-bit groups of the inode number are fixed; the mask leaves the others free to vary
  // between files.
  EXPECT_EQ(st.st_ino & 0xFFFF0000FFFF0000ull, 0x1234000056780000ull);
  // Our own file: not owned by uid 0 (unless the tests run as root); the group or other
  // triple is folded without execute.
  const uint32_t expected = ::getuid() == 0 ? 0666 : ::getgid() == 0 ? 0444 : 0444;
  EXPECT_EQ(st.st_mode & 0777, expected);
}

TEST_F(TestBackEndTest, MinRefusals) {
  uint64_t size = 0;
  win32::StatfsRecord record;
  SetAttrRecord attrs;
  attrs.mtime = PosixTime{1, 0};
  struct Case {
    const char* op;
    std::function<bool()> refused;
  };
  // Each function returns true when the call was refused. The file behind Key("n") does not exist,
  // yet the answer is ENOTSUP and not ENOENT, so the refusal does not depend on the file.
  const Case kCases[] = {
      {"setXattr", [&] { return !min_.setXattr("?/tmp", "user.a", "v", 1, 0); }},
      {"getXattr", [&] { return !min_.getXattr("?/tmp", "user.a", nullptr, size); }},
      {"link", [&] { return !min_.link("?/tmp/a", "?/tmp/b"); }},
      {"openExclusive", [&] { return min_.openExclusive(Key("n").c_str(), O_RDWR, 0) == nullptr; }},
      {"statfs", [&] { return min_.statfs(record, "?/tmp") == -1; }},
      {"utimes", [&] { return !min_.utimes(Key("n").c_str(), attrs); }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.op);
    errno = 0;
    EXPECT_TRUE(c.refused()) << "refused, never reported as done";
    EXPECT_EQ(errno, ENOTSUP);
  }
}

// The test back end keeps user attributes on the mapped local file, as object storage keeps
// them on an object; the local back end itself does not offer them.
TEST_F(TestBackEndTest, UserAttributesRoundTripOnTheMappedFile) {
  WriteFile(dir_ / "f", "x");
  const std::string key = "=" + dir_.path() + "/f";
  // Tries the file system directly, so that one without user attributes skips the test instead of
  // failing it. The probe stays on the file, which is why the list below is searched for a name
  // and not compared as a whole.
  if (::setxattr((dir_ / "f").c_str(), "user.probe", "1", 1, 0) != 0 && errno == ENOTSUP) {
    GTEST_SKIP() << "the temporary directory's file system keeps no user attributes";
  }
  ASSERT_TRUE(wrap_.setXattr(key.c_str(), "user.colour", "blue", 4, XATTR_CREATE)) << errno;
  char value[16] = {};
  EXPECT_EQ(::getxattr((dir_ / "f").c_str(), "user.colour", value, sizeof value), 4)
      << "stored on the local file itself";

  uint64_t size = 0;
  ASSERT_TRUE(wrap_.getXattr(key.c_str(), "user.colour", nullptr, size));
  EXPECT_EQ(size, 4u) << "a null buffer asks for the length";
  // size works both ways: the room in the buffer goes in and the length of the value comes out. It
  // has to be set again before each read.
  size = sizeof value;
  std::memset(value, 0, sizeof value);
  ASSERT_TRUE(wrap_.getXattr(key.c_str(), "user.colour", value, size));
  EXPECT_EQ(std::string(value, size), "blue");

  std::vector<std::string> names;
  ASSERT_TRUE(wrap_.listXattr(key.c_str(), names));
  EXPECT_NE(std::find(names.begin(), names.end(), "user.colour"), names.end());

  struct Case {
    const char* what;
    std::function<bool()> refused;
    int error;
  };
  // These cases need user.colour to exist with its four bytes: a buffer of 2 is then too small,
  // and creating it again must fail. That is why it is removed only after the loop.
  const Case kCases[] = {
      {"too small a buffer",
       [&] { size = 2; return !wrap_.getXattr(key.c_str(), "user.colour", value, size); }, ERANGE},
      {"create over an existing attribute",
       [&] { return !wrap_.setXattr(key.c_str(), "user.colour", "red", 3, XATTR_CREATE); },
       EEXIST},
      {"replace of a missing attribute",
       [&] { return !wrap_.setXattr(key.c_str(), "user.none", "red", 3, XATTR_REPLACE); },
       ENODATA},
      {"read of a missing attribute",
       [&] { size = sizeof value; return !wrap_.getXattr(key.c_str(), "user.none", value, size); },
       ENODATA},
      {"missing file",
       [&] { return !wrap_.setXattr(("=" + dir_.path() + "/gone").c_str(), "user.a", "v", 1, 0); },
       ENOENT},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    errno = 0;
    EXPECT_TRUE(c.refused());
    EXPECT_EQ(errno, c.error);
  }

  ASSERT_TRUE(wrap_.removeXattr(key.c_str(), "user.colour"));
  size = sizeof value;
  EXPECT_FALSE(wrap_.getXattr(key.c_str(), "user.colour", value, size));
  EXPECT_EQ(errno, ENODATA);
  errno = 0;
  EXPECT_FALSE(wrap_.removeXattr(key.c_str(), "user.colour"));
  EXPECT_EQ(errno, ENODATA);
}

TEST_F(TestBackEndTest, ShareCompatibility) {
  WriteFile(dir_ / "f", "x");
  struct Case {
    int opened;
    int new_open;
    bool compatible;
  };
  // A new open may share the file when its access is covered by that of the file already open.
  // Read-write covers everything here, write-only covers only write-only, and O_PATH counts as
  // reading.
  const Case kCases[] = {
      {O_WRONLY, O_WRONLY, true},  {O_WRONLY, O_RDONLY, false}, {O_WRONLY, O_RDWR, false},
      {O_WRONLY, O_PATH, false},   {O_RDWR, O_WRONLY, true},    {O_RDWR, O_RDONLY, true},
      {O_RDWR, O_RDWR, true},      {O_RDWR, O_PATH, true},      {O_RDONLY, O_RDONLY, true},
      {O_RDONLY, O_PATH, true},    {O_RDONLY, O_WRONLY, false}, {O_RDONLY, O_RDWR, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.opened) + " / " + std::to_string(c.new_open));
    auto file = wrap_.open(Key("f").c_str(), c.opened, 0);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->isShareCompatible(c.new_open), c.compatible);
  }
}

TEST_F(TestBackEndTest, BucketComponentsAndNames) {
  // Counts the leading components that take the place of a bucket: "&/#x" has two, "&" and "#". A
  // path with one leading slash has none, while a second slash adds one.
  EXPECT_EQ(wrap_.BucketComponentCount("&/#x"), 2);
  EXPECT_EQ(wrap_.BucketComponentCount("/x"), 0);
  EXPECT_EQ(wrap_.BucketComponentCount("//x"), 1);
  EXPECT_EQ(wrap_.BucketComponentCount("?/x"), 1);
  EXPECT_EQ(wrap_.FsTypeName(), "testLocal");
  EXPECT_EQ(min_.FsTypeName(), "testMinLocal");
  EXPECT_EQ(wrap_.ToCloudUri("?/x"), "testLocal://?/x");
  EXPECT_EQ(wrap_.HelperProgramName(), "");
  uint64_t max_path = 0, max_name = 0;
  EXPECT_TRUE(wrap_.getPathLimits("?/x", max_path, max_name));
  EXPECT_EQ(max_path, 1024u);
}

TEST_F(TestBackEndTest, ControlBetweenTestFilesOnlyAndFsyncIsForwarded) {
  WriteFile(dir_ / "f", "x");
  auto a = wrap_.open(Key("f").c_str(), O_RDWR, 0);
  auto b = wrap_.open(Key("f").c_str(), O_RDWR, 0);
  auto m = min_.open(Key("f").c_str(), O_RDWR, 0);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(m, nullptr);
  errno = 0;
  // The two files come from different back ends, which is refused as EXDEV before any copying.
  // With two files of one back end the request goes on to the local files, whose own refusal is
  // ENOTSUP.
  EXPECT_EQ(a->control(m.get(), -1, 0, 0), -1);
  EXPECT_EQ(errno, EXDEV);
  errno = 0;
  EXPECT_EQ(a->control(b.get(), -1, 0, 0), -1);
  EXPECT_EQ(errno, ENOTSUP) << "the local files cannot copy between themselves";
  EXPECT_EQ(a->fsync(), 0);
  // Closed on purpose before the second fsync: EBADF can come only from the closed local file,
  // while a wrapper that answered by itself would still report 0.
  a->close();
  errno = 0;
  EXPECT_EQ(a->fsync(), -1) << "fsync reaches the closed local file";
  EXPECT_EQ(errno, EBADF);
}

}  // namespace
}  // namespace tovi
