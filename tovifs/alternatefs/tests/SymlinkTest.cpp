// Symbolic links in a bucket of the "testLocal" back end over a temporary directory: a link
// to a name inside the same bucket is made, reported as a link and read back.
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "tovifs/alternatefs/tests/CoreFixture.h"

namespace tovi {
namespace {

using SymlinkTest = testing::CoreTest;

TEST_F(SymlinkTest, LinkInsideTheBucketIsMadeReportedAndRead) {
  dir_.Write("target", "linked data");
  const std::string link = CloudPath("link");
  errno = 0;
  ASSERT_TRUE(core_->wrap_symlinkat("target", -100, link.c_str())) << errno;
  ASSERT_TRUE(std::filesystem::is_symlink(dir_.File("link")));

  PosixStat st;
  errno = 0;
  ASSERT_EQ(core_->StatPath(link.c_str(), &st, 0x1, nullptr, nullptr), 0) << errno;
  EXPECT_TRUE(S_ISLNK(st.st_mode)) << std::oct << st.st_mode;
  errno = 0;
  ASSERT_EQ(core_->StatPath(link.c_str(), &st, 0, nullptr, nullptr), 0) << errno;
  EXPECT_TRUE(S_ISREG(st.st_mode)) << std::oct << st.st_mode;
  EXPECT_EQ(st.st_size, 11);

  char buffer[64] = {};
  errno = 0;
  const int64_t n = core_->wrap_readlink(link.c_str(), buffer, sizeof buffer);
  ASSERT_GT(n, 0) << errno;
  EXPECT_EQ(std::string(buffer, static_cast<size_t>(n)), "target");

  EXPECT_EQ(ReadAt(Open(link, O_RDONLY), 64, 0), "linked data");

  errno = 0;
  EXPECT_EQ(core_->wrap_unlinkat(-100, link.c_str(), 0), 0) << errno;
  EXPECT_FALSE(std::filesystem::is_symlink(dir_.File("link")));
  EXPECT_TRUE(Exists(dir_.File("target"))) << "removing the link leaves its target";
}

}  // namespace
}  // namespace tovi
