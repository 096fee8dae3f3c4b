/*
 * Checks the POSIX-style shims against results known in advance or against the system's own calls.
 * The file tests share a fixture that creates a ten-byte file in a temporary directory for each
 * test, and the other tests cover system figures, identity, environment variables, text conversion
 * and sleeping. Many run a table of cases, and some tables depend on their order because each row
 * starts from the state the previous one left. errno is cleared before a call whose error code is
 * checked, so an old value cannot pass for a new one.
 */
#include "platform/win32/PosixShims.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace tovi::win32 {
namespace {

// A fresh directory under the system's temporary directory, removed with its contents.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qb-shims-XXXXXX").string();
    // mkdtemp replaces the X characters inside the buffer it is given, so it needs writable
    // storage, and afterwards `pattern` is the real directory name.
    char* made = mkdtemp(pattern.data());
    EXPECT_NE(made, nullptr);
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    // The error_code overload reports a failed removal through its argument instead of throwing
    // out of the destructor.
    std::filesystem::remove_all(path_, ignored);
  }
  std::string File(const char* name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

class ShimFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.File("data");
    fd_ = open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    // A fatal failure here skips the test body, so the tests can rely on an open descriptor and
    // the ten digits.
    ASSERT_GE(fd_, 0);
    ASSERT_EQ(pwriteWin32(fd_, "0123456789", 10, 0), 10);
  }
  void TearDown() override {
    // TearDown also runs after a failed SetUp, when fd_ may still be negative.
    if (fd_ >= 0) {
      close(fd_);
    }
  }

  // Destroyed with the fixture, after TearDown has closed fd_, so the directory is removed when
  // the file is no longer open.
  TempDir dir_;
  std::string path_;
  int fd_ = -1;
};

TEST_F(ShimFileTest, PreadReturnsCountsZeroAtEndAndErrnoOnFailure) {
  struct Case {
    const char* name;
    int fd;  // -2 = the test file
    uint32_t count;
    uint64_t offset;
    int64_t result;
    const char* data;
    int error;
  };
  // Reading 8 bytes at offset 6 of a 10-byte file gives the last 4. An offset past the end, even
  // 2^40, counts as end of file and gives 0, while the largest uint64_t does not fit a signed file
  // offset and fails with EINVAL.
  const Case kCases[] = {
      {"whole", -2, 10, 0, 10, "0123456789", 0},
      {"short at the tail", -2, 8, 6, 4, "6789", 0},
      {"at end of file", -2, 4, 10, 0, "", 0},
      {"beyond end of file", -2, 4, 1000, 0, "", 0},
      {"far beyond end of file", -2, 4, uint64_t{1} << 40, 0, "", 0},
      {"offset beyond off_t", -2, 4, std::numeric_limits<uint64_t>::max(), -1, "", EINVAL},
      {"bad descriptor", -1, 4, 0, -1, "", EBADF},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    char buffer[16] = {};
    errno = 0;
    // The table uses -2 for the fixture's descriptor because -1 is itself a case, the bad
    // descriptor.
    int64_t got = preadWin32(c.fd == -2 ? fd_ : c.fd, buffer, c.count, c.offset);
    EXPECT_EQ(got, c.result);
    if (got >= 0) {
      EXPECT_EQ(std::string(buffer, static_cast<size_t>(got)), c.data);
    } else {
      EXPECT_EQ(errno, c.error);
    }
  }
}

TEST_F(ShimFileTest, PositionedIoReachesOffsetsBeyondFourGiB) {
  // The offset is 5368709123. Cut to 32 bits it would be 1073741827, and the file size checked
  // below would then come out too small.
  const uint64_t offset = (uint64_t{5} << 30) + 3;  // sparse: no real disk use
  ASSERT_EQ(pwriteWin32(fd_, "far", 3, offset), 3);
  struct stat info;
  ASSERT_EQ(fstat(fd_, &info), 0);
  EXPECT_EQ(static_cast<uint64_t>(info.st_size), offset + 3);
  char buffer[3] = {};
  ASSERT_EQ(preadWin32(fd_, buffer, 3, offset), 3);
  EXPECT_EQ(std::string(buffer, 3), "far");
  errno = 0;
  EXPECT_EQ(pwriteWin32(-1, "x", 1, 0), -1);
  EXPECT_EQ(errno, EBADF);
}

TEST_F(ShimFileTest, TruncateExtendsCutsAndRefusesNegativeLengths) {
  struct Case {
    const char* name;
    int64_t length;
    int result;
    int error;
    int64_t size_after;
  };
  // The rows work on one file in turn: 10 bytes are left alone, cut to 4, then extended. The last
  // length is 4294967297, which would become 1 if it were cut to 32 bits.
  const Case kCases[] = {
      {"negative leaves the file alone", -1, -1, EINVAL, 10},
      {"cut", 4, 0, 0, 4},
      {"extend beyond 4 GiB", (int64_t{1} << 32) + 1, 0, 0, (int64_t{1} << 32) + 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    errno = 0;
    EXPECT_EQ(__truncateWin32(path_.c_str(), c.length), c.result);
    if (c.result != 0) {
      EXPECT_EQ(errno, c.error);
    }
    struct stat info;
    ASSERT_EQ(stat(path_.c_str(), &info), 0);
    EXPECT_EQ(info.st_size, c.size_after);
  }
  errno = 0;
  EXPECT_EQ(__truncateWin32(dir_.File("missing").c_str(), 0), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST(ShimSystemTest, MemoryFiguresAreWholeByteCounts) {
  SysinfoRecord record;
  ASSERT_EQ(sysinfoWin32(&record), 0);
  // The independent figure: pages times page size, in 64 bits. A figure cut to 32 bits would
  // differ on any machine with 4 GiB or more.
  const uint64_t expected =
      static_cast<uint64_t>(sysconf(_SC_PHYS_PAGES)) * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  EXPECT_EQ(record.totalram, expected);
  EXPECT_GT(record.freeram, 0u);
  EXPECT_LE(record.freeram, record.totalram);
  EXPECT_GT(record.uptime, 0u);
  errno = 0;
  EXPECT_EQ(sysinfoWin32(nullptr), -1);
  EXPECT_EQ(errno, EFAULT);
}

TEST(ShimSystemTest, StatfsReportsWholeVolumeInHalfKilobyteBlocks) {
  TempDir dir;
  StatfsRecord record;
  ASSERT_EQ(statfsWin32(dir.path().c_str(), &record), 0);
  struct statvfs info;
  ASSERT_EQ(statvfs(dir.path().c_str(), &info), 0);
  // statvfs counts f_blocks in units of f_frsize, not f_bsize. With 1000 units of 4096 bytes the
  // volume has 4096000 bytes, or 8000 blocks of 512.
  const uint64_t total_bytes = static_cast<uint64_t>(info.f_blocks) * info.f_frsize;
  EXPECT_EQ(record.f_bsize, kStatfsBlockSize);
  EXPECT_EQ(record.f_blocks, total_bytes / kStatfsBlockSize);
  // The file counts are expected to repeat block counts and are not the volume's inode numbers.
  EXPECT_EQ(record.f_files, record.f_blocks);
  EXPECT_EQ(record.f_ffree, record.f_bavail);
  // Free figures are compared only with each other, since other programs can change the free space
  // between the two calls.
  EXPECT_LE(record.f_bavail, record.f_bfree);
  EXPECT_EQ(record.f_namelen, static_cast<uint64_t>(info.f_namemax));
  EXPECT_EQ(record.f_type, kStatfsTypeOther);

  errno = 0;
  EXPECT_EQ(statfsWin32(dir.File("missing").c_str(), &record), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST(ShimSystemTest, IdentityAndExecutablePath) {
  EXPECT_EQ(getuidWin32(), static_cast<int>(getuid()));
  EXPECT_EQ(getgidWin32(), static_cast<int>(getgid()));
  EXPECT_EQ(gettidWin32(), static_cast<uint64_t>(gettid()));
  const std::string& path = ExecutablePathWin32();
  ASSERT_FALSE(path.empty());
  // Ties the test to the name of the test program; renaming that target means changing this line
  // too.
  EXPECT_EQ(std::filesystem::path(path).filename(), "tovi_win32_tests");
  // Equal addresses show that repeated calls return the same string object, not a new one.
  EXPECT_EQ(&path, &ExecutablePathWin32());
}

TEST(ShimSystemTest, SetenvHonoursOverwriteAndRejectsBadNames) {
  const char* kName = "QB_SHIM_TEST_VARIABLE";
  unsetenv(kName);
  struct Case {
    const char* name;
    const char* value;
    bool overwrite;
    int result;
    const char* visible;  // getenv(kName) afterwards
  };
  // The rows share one variable and must stay in this order. The result is 1 when the value was
  // written, 0 when an existing value was kept, and -1 for an empty name or one with an equals
  // sign, which leaves "three" in place.
  const Case kCases[] = {
      {kName, "one", false, 1, "one"},
      {kName, "two", false, 0, "one"},
      {kName, "three", true, 1, "three"},
      {"", "x", true, -1, "three"},
      {"A=B", "x", true, -1, "three"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.name) + "=" + c.value);
    errno = 0;
    EXPECT_EQ(setenvWin32(c.name, c.value, c.overwrite), c.result);
    if (c.result < 0) {
      EXPECT_EQ(errno, EINVAL);
    }
    ASSERT_NE(std::getenv(kName), nullptr);
    EXPECT_STREQ(std::getenv(kName), c.visible);
  }
  unsetenv(kName);
}

TEST(ShimSystemTest, SectorSizeFallsBackWhenNoDeviceAnswers) {
  TempDir dir;
  EXPECT_EQ(SectorSizeWin32(dir.File("no-device").c_str()), 4096u);
  EXPECT_EQ(SectorSizeWin32(dir.path().c_str()), 4096u);  // not a block device
}

TEST(ShimTextTest, Utf8AndUtf16ConvertStrictly) {
  struct Case {
    const char* name;
    std::string utf8;
    std::u16string utf16;
  };
  const Case kCases[] = {
      {"ascii", "abc", u"abc"},
      {"two-byte", "\xC3\xA9", u"\u00E9"},
      {"three-byte", "\xE2\x82\xAC", u"\u20AC"},
      {"private use", "\xEF\x80\xAA", u"\uF02A"},
      {"surrogate pair", "\xF0\x9F\x98\x80", u"\U0001F600"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Utf8ToWide(c.utf8), c.utf16);
    EXPECT_EQ(WideToUtf8(c.utf16), c.utf8);
  }
  const std::string kBadUtf8[] = {
      "\xC0\x80",          // overlong
      "\xE2\x82",          // cut short
      "a\x80",             // stray continuation byte
      "\xED\xA0\x80",      // encoded surrogate
      "\xF4\x90\x80\x80",  // above U+10FFFF
      "\xFF",
  };
  for (const std::string& bad : kBadUtf8) {
    SCOPED_TRACE(::testing::PrintToString(bad));
    // One bad sequence empties the whole result: "a\x80" does not give "a".
    EXPECT_EQ(Utf8ToWide(bad), u"");
  }
  // The second text is written as two literals because a b directly after \xDC00 would be read as
  // another hex digit. The three cases are a high surrogate at the end, a low one without a high
  // one, and two high ones in a row.
  const std::u16string kBadUtf16[] = {u"a\xD800", u"\xDC00" u"b", u"\xD800\xD800"};
  for (const std::u16string& bad : kBadUtf16) {
    EXPECT_EQ(WideToUtf8(bad), "");
  }
}

TEST(ShimTextTest, WideToAnsiCountsTheTerminatorAndRefusesOverflow) {
  char out[kWideToAnsiBufferSize];
  // Two letters, two bytes for U+00E9 and the terminator make 5. Since the terminator counts, an
  // empty text gives 1, and 0 is left to mean failure.
  EXPECT_EQ(WideToAnsi(u"ab\u00E9", out), 5u);
  EXPECT_STREQ(out, "ab\xC3\xA9");
  EXPECT_EQ(WideToAnsi(u"", out), 1u);
  EXPECT_STREQ(out, "");
  // One character less than the buffer size fills it exactly with the terminator; one more
  // character must be refused, not cut.
  const std::u16string fits(kWideToAnsiBufferSize - 1, u'x');
  EXPECT_EQ(WideToAnsi(fits.c_str(), out), kWideToAnsiBufferSize);
  const std::u16string too_long(kWideToAnsiBufferSize, u'x');
  EXPECT_EQ(WideToAnsi(too_long.c_str(), out), 0u);
  EXPECT_EQ(WideToAnsi(u"\xD800", out), 0u);
}

TEST(ShimTextTest, HasPrefix) {
  struct Case {
    const char* text;
    const char* prefix;
    bool result;
  };
  // A null text behaves like an empty one: it has the empty prefix and no other.
  const Case kCases[] = {
      {"abc", "ab", true}, {"abc", "abcd", false}, {"abc", "", true},
      {"abc", "b", false}, {nullptr, "a", false},  {nullptr, "", true},
  };
  for (const Case& c : kCases) {
    // The null text is replaced for the trace because a std::string must not be built from a null
    // pointer.
    SCOPED_TRACE(std::string(c.text ? c.text : "(null)") + " / " + c.prefix);
    EXPECT_EQ(HasPrefix(c.text, c.prefix), c.result);
  }
}

TEST(ShimSleepTest, RejectsNegativeDurations) {
  EXPECT_EQ(usleepWin32(0), 0);
  EXPECT_EQ(usleepWin32(1), 0);
  errno = 0;
  EXPECT_EQ(usleepWin32(-1), -1);
  EXPECT_EQ(errno, EINVAL);
}

}  // namespace
}  // namespace tovi::win32
