// Reads of trusted files on real files, links, a FIFO and a device: what is refused, and that
// no refusal waits (a FIFO without a writer) or reads without end (/dev/zero).
#include "tovifs/foundation/TrustedFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace tovi {
namespace {

namespace fs = std::filesystem;

// Gives each test a fresh temporary directory and removes it with its contents afterwards.
class TrustedFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = (fs::temp_directory_path() / "tovi-trusted-XXXXXX").string();
    // mkdtemp writes the final name over the X characters, so it needs a writable string, and dir_
    // can be set only after the call.
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    dir_ = templ;
  }
  void TearDown() override {
    // With an error code, a failed removal does not throw out of TearDown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string Make(const std::string& name, const std::string& text, mode_t mode) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << text;
    // The mode is set after the file is created because creation is subject to the umask, which
    // commonly turns 0666 into 0644. chmod sets exactly the mode that the expected messages quote.
    chmod(path.c_str(), mode);
    return path;
  }
  std::string dir_;
};

TEST_F(TrustedFileTest, RefusesWhatIsNotAPrivateRegularFileOfBoundedSize) {
  const std::string good = Make("good", "key = value\n", 0600);
  const std::string loose = Make("loose", "x", 0666);
  const std::string group = Make("group", "x", 0620);
  const std::string big = Make("big", std::string(2000, 'a'), 0600);
  ASSERT_EQ(mkfifo((dir_ + "/fifo").c_str(), 0600), 0);
  // A relative target is resolved from the link's own directory, so this leads to the good file.
  ASSERT_EQ(symlink("good", (dir_ + "/link").c_str()), 0);
  ASSERT_EQ(symlink("/dev/zero", (dir_ + "/zero").c_str()), 0);
  const std::string other = Make("other", "x", 0600);
  // Giving a file to another user needs root. Without it the file stays the test's own, and its
  // row then expects a normal read.
  const bool root = geteuid() == 0;
  if (root) {
    ASSERT_EQ(chown(other.c_str(), 65534, 65534), 0);
  }
  struct Case {
    const char* name;
    std::string path;
    TrustedFileRule rule;
    const char* why;  // null: read
  };
  // As the rows show, the three values are the size limit in bytes, whether a symbolic link is
  // followed, and whether owner and mode are checked.
  const TrustedFileRule kPrivate{1000, false, true};
  const TrustedFileRule kFollow{1000, true, true};
  const TrustedFileRule kAnyOwner{1000, true, false};
  const Case kCases[] = {
      {"private file", good, kPrivate, nullptr},
      {"written by all", loose, kPrivate, "may be written by other users (mode 0666)"},
      {"written by the group", group, kPrivate, "may be written by other users (mode 0620)"},
      {"any owner, any mode", loose, kAnyOwner, nullptr},
      {"too large", big, kAnyOwner, "is larger than 1000 bytes"},
      {"FIFO", dir_ + "/fifo", kAnyOwner, "is a FIFO, not a regular file"},
      {"link refused", dir_ + "/link", kPrivate, "is a symbolic link"},
      {"link followed", dir_ + "/link", kFollow, nullptr},
      {"link to /dev/zero", dir_ + "/zero", kAnyOwner, "is a character device, not a regular file"},
      {"directory", dir_, kAnyOwner, "is a directory, not a regular file"},
      {"missing", dir_ + "/none", kAnyOwner, "cannot be opened: No such file or directory"},
      {"another user's", other, kPrivate, root ? "belongs to another user (uid 65534)" : nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A marker value: a refusal must leave the output alone, and a successful read must replace
    // it.
    std::string text = "unchanged";
    std::string why;
    const bool read = ReadTrustedFile(c.path, c.rule, &text, &why);
    if (c.why == nullptr) {
      EXPECT_TRUE(read) << why;
      EXPECT_NE(text, "unchanged");
    } else {
      EXPECT_FALSE(read);
      EXPECT_EQ(why, c.why);
      EXPECT_EQ(text, "unchanged");
    }
  }
}

// An empty reason means no objection, not that the directory exists: a missing one gives it too. A
// trailing slash makes no difference.
TEST_F(TrustedFileTest, DirectoriesOfOthersOrWritableByOthersAreUntrusted) {
  fs::create_directories(dir_ + "/own");
  fs::create_directories(dir_ + "/open");
  // Set explicitly because create_directories is subject to the umask, while the test needs
  // exactly 0700 and 0777.
  chmod((dir_ + "/own").c_str(), 0700);
  chmod((dir_ + "/open").c_str(), 0777);
  const std::string file = dir_ + "/file";
  std::ofstream(file) << "x";
  EXPECT_EQ(UntrustedDirectoryReason(dir_ + "/own"), "");
  EXPECT_EQ(UntrustedDirectoryReason(dir_ + "/own/"), "");
  EXPECT_EQ(UntrustedDirectoryReason(dir_ + "/missing"), "");
  EXPECT_EQ(UntrustedDirectoryReason(dir_ + "/open"), "may be written by other users (mode 0777)");
  EXPECT_EQ(UntrustedDirectoryReason(file), "is a file, not a directory");
  if (geteuid() == 0) {
    fs::create_directories(dir_ + "/theirs");
    chmod((dir_ + "/theirs").c_str(), 0700);
    ASSERT_EQ(chown((dir_ + "/theirs").c_str(), 65534, 65534), 0);
    EXPECT_EQ(UntrustedDirectoryReason(dir_ + "/theirs"), "belongs to another user (uid 65534)");
  }
}

}  // namespace
}  // namespace tovi
