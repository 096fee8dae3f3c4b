// Symbolic links through the core, over the "testLocal" back end and the local file system in
// a temporary directory: a link to a name of the same bucket is made, reported as a link by
// lstat, followed by stat and open, read back and removed without touching its target.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "platform/win32/PosixShims.h"
#include "tovifs/alternatefs/PosixCalls.h"
#include "tovifs/alternatefs/tests/CoreFixture.h"

namespace tovi {
namespace {

class SymlinkTest : public testing::CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    core_->AddTestClouds(true);
  }
};

constexpr uint32_t kNoFollow = 0x1;

TEST_F(SymlinkTest, LinkInsideTheBucketIsMadeReportedAndRead) {
  dir_.Write("target", "linked data");
  struct Case {
    const char* name;
    std::string link;
  };
  const Case kCases[] = {
      {"testLocal bucket", CloudPath("link")},
      {"local directory", dir_.File("local-link")},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string local_link = c.link.substr(c.link.rfind('/') + 1);
    errno = 0;
    ASSERT_TRUE(core_->wrap_symlinkat("target", AT_FDCWD, c.link.c_str())) << errno;
    ASSERT_TRUE(std::filesystem::is_symlink(dir_.File(local_link)));

    PosixStat st;
    errno = 0;
    ASSERT_EQ(core_->StatPath(c.link.c_str(), &st, kNoFollow, nullptr, nullptr), 0) << errno;
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "lstat reports the link itself: " << std::oct
                                     << st.st_mode;
    EXPECT_EQ(st.st_size, 6) << "the length of the target text";
    errno = 0;
    ASSERT_EQ(core_->StatPath(c.link.c_str(), &st, 0, nullptr, nullptr), 0) << errno;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << std::oct << st.st_mode;
    EXPECT_EQ(st.st_size, 11);

    char buffer[64] = {};
    errno = 0;
    const int64_t n = core_->wrap_readlink(c.link.c_str(), buffer, sizeof buffer);
    ASSERT_GT(n, 0) << errno;
    EXPECT_EQ(std::string(buffer, static_cast<size_t>(n)), "target");

    const int fd = Open(c.link, O_RDONLY);
    ASSERT_GE(fd, 0) << errno;
    EXPECT_EQ(ReadAt(fd, 64, 0), "linked data");
    core_->CloseDescriptor(fd);

    errno = 0;
    EXPECT_EQ(core_->wrap_unlinkat(AT_FDCWD, c.link.c_str(), 0), 0) << errno;
    EXPECT_FALSE(std::filesystem::is_symlink(dir_.File(local_link)));
    EXPECT_TRUE(Exists(dir_.File("target"))) << "removing the link leaves its target";
  }
}

// The call layer the mount uses: its lstat reports the link, its readlink the stored target.
TEST_F(SymlinkTest, CallLayerMakesAndReportsLinks) {
  dir_.Write("target", "linked data");
  struct Case {
    const char* name;
    std::string link;
  };
  const Case kCases[] = {
      {"testLocal bucket", CloudPath("link")},
      {"local directory", dir_.File("local-link")},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::u16string wide = win32::Utf8ToWide(c.link);
    errno = 0;
    ASSERT_EQ(wrap_symlink("target", wide.c_str()), 0) << errno;
    PosixStat st;
    ASSERT_EQ(wrap_lstat(wide.c_str(), &st), 0) << errno;
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << std::oct << st.st_mode;
    ASSERT_EQ(wrap_stat(wide.c_str(), &st), 0) << errno;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << std::oct << st.st_mode;
    char16_t buffer[64] = {};
    errno = 0;
    const int64_t n = wrap_readlink(c.link.c_str(), buffer, 64);
    ASSERT_EQ(n, 6) << errno;
    EXPECT_EQ(std::u16string(buffer, 6), u"target");
    EXPECT_EQ(wrap_unlink(c.link.c_str()), 0) << errno;
    EXPECT_TRUE(Exists(dir_.File("target")));
  }
}

}  // namespace
}  // namespace tovi
