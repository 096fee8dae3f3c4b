// Per-user directories and working files: the variable fallbacks, the private state directory,
// temporary-file naming and the memo of the last failed name.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "platform/win32/EnvStore.h"
#include "tovifs/foundation/Directories.h"
#include "tovifs/foundation/TempFile.h"
#include "tovifs/foundation/tests/FoundationTestUtil.h"

namespace tovi {
namespace {

using testing_util::EnvGuard;
using testing_util::ScratchDir;

int ModeOf(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

TEST(DirectoriesTest, ConfigDirectoryFallbacks) {
  struct Case {
    const char* config_home;  // nullptr = unset
    const char* xdg;
    const char* home;
    const char* expected;
  };
  const Case kCases[] = {
      {"/cfg", "/x", "/h", "/cfg/"},
      {"/cfg/", nullptr, "/h", "/cfg/"},
      {"", nullptr, "/h", ""},
      {nullptr, "/x", "/h", "/x/Quillbridge/"},
      {nullptr, nullptr, "/h", "/h/.config/Quillbridge/"},
      {nullptr, "relative", "/h/", "/h/.config/Quillbridge/"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.config_home ? c.config_home : "-") + " " + (c.xdg ? c.xdg : "-") +
                 " " + c.home);
    EnvGuard config("TOVI_CONFIG_HOME",
                    c.config_home ? std::optional<std::string>(c.config_home) : std::nullopt);
    EnvGuard xdg("XDG_CONFIG_HOME", c.xdg ? std::optional<std::string>(c.xdg) : std::nullopt);
    EnvGuard home("HOME", std::string(c.home));
    EXPECT_EQ(GetConfigDirectory(false), c.expected);
  }
}

TEST(DirectoriesTest, CredentialsDirectoryFallbacks) {
  ScratchDir dir;
  std::string creds = dir.Sub("creds-here");
  ASSERT_EQ(mkdir(creds.c_str(), 0700), 0);
  std::string config = dir.Sub("cfg");
  EnvGuard config_home("TOVI_CONFIG_HOME", config);
  {
    EnvGuard env("TOVI_CREDENTIALS", creds);
    EXPECT_EQ(GetCredentialsDirectory(false), creds + "/bindpoint/");
  }
  EnvGuard missing("TOVI_CREDENTIALS", dir.Sub("missing"));
  EXPECT_EQ(GetCredentialsDirectory(false), "");
  ASSERT_TRUE(CreateDirectories(config + "/creds/bindpoint", 0700));
  EXPECT_EQ(GetCredentialsDirectory(false), config + "/creds/bindpoint/");
}

TEST(DirectoriesTest, VariablesSetThroughTheVolumeDoNotRedirectFiles) {
  ScratchDir dir;
  std::string mine = dir.Sub("mine");
  std::string theirs = dir.Sub("theirs");
  ASSERT_EQ(mkdir(mine.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(theirs.c_str(), 0777), 0);
  EnvGuard creds("TOVI_CREDENTIALS", mine);
  EnvGuard config("TOVI_CONFIG_HOME", mine);
  // The volume's environment-setting attribute changes the environment store only.
  auto& store = win32::EnvStore::Instance();
  store.SetEnv("TOVI_CREDENTIALS", theirs.c_str(), win32::kEnvSetByAttribute);
  store.SetEnv("TOVI_CONFIG_HOME", theirs.c_str(), win32::kEnvSetByAttribute);
  EXPECT_EQ(GetCredentialsDirectory(false), mine + "/bindpoint/");
  EXPECT_EQ(GetConfigDirectory(false), mine + "/");
  store.UnSetEnv("TOVI_CREDENTIALS", 0);
  store.UnSetEnv("TOVI_CONFIG_HOME", 0);
}

TEST(DirectoriesTest, UserStateDirectoryIsPrivate) {
  ScratchDir dir;
  {
    EnvGuard runtime("XDG_RUNTIME_DIR", dir.path());
    std::string state = GetUserStateDirectory();
    EXPECT_EQ(state, dir.path() + "/quillbridge/");
    EXPECT_EQ(ModeOf(state), 0700);
    ASSERT_EQ(chmod(state.c_str(), 0755), 0);
    EXPECT_EQ(GetUserStateDirectory(), state);
    EXPECT_EQ(ModeOf(state), 0700);  // narrowed again
    EXPECT_EQ(GetProcessTempDirectory(), state);
    EXPECT_EQ(GetSystemTempPath(), state);
  }
  {
    EnvGuard runtime("XDG_RUNTIME_DIR", std::nullopt);
    EnvGuard home("HOME", dir.Sub("home"));
    EXPECT_EQ(GetUserStateDirectory(), dir.Sub("home") + "/.cache/quillbridge/");
    EXPECT_EQ(ModeOf(dir.Sub("home/.cache/quillbridge")), 0700);
  }
  {
    // A link planted where the directory belongs is refused, not followed.
    std::string other = dir.Sub("other");
    ASSERT_EQ(mkdir(other.c_str(), 0777), 0);
    ASSERT_EQ(chmod(other.c_str(), 0777), 0);
    ASSERT_EQ(mkdir(dir.Sub("linked").c_str(), 0700), 0);
    ASSERT_EQ(symlink(other.c_str(), dir.Sub("linked/quillbridge").c_str()), 0);
    EnvGuard runtime("XDG_RUNTIME_DIR", dir.Sub("linked"));
    EnvGuard home("HOME", dir.Sub("home2"));
    EXPECT_EQ(GetUserStateDirectory(), dir.Sub("home2") + "/.cache/quillbridge/");
    ASSERT_EQ(mkdir(dir.Sub("home3").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(dir.Sub("home3/.cache").c_str(), 0700), 0);
    ASSERT_EQ(symlink(other.c_str(), dir.Sub("home3/.cache/quillbridge").c_str()), 0);
    EnvGuard home3("HOME", dir.Sub("home3"));
    EXPECT_EQ(GetUserStateDirectory(), "");
    EXPECT_EQ(GetProcessTempDirectory(), "");
    EXPECT_EQ(OpenTempFileForAppend("never-here.log", 0600), nullptr);
    EXPECT_EQ(ModeOf(other), 0777);  // the planted target was left alone
  }
}

// The look a close takes at the recovery directory (before it asks for the free space of its
// disk) answers what the full check answers: it makes a missing directory, narrows one open to
// others, and refuses a link or a file planted in its place.
TEST(DirectoriesTest, TheRecoveryDirectoryAsACloseLooksAtItKeepsEveryCheck) {
  struct Case {
    const char* name;
    const char* planted;  // "", "open", "link" or "file"
    bool usable;
  };
  const Case kCases[] = {{"missing", "", true},
                         {"open to others", "open", true},
                         {"a link to a private directory", "link", false},
                         {"a plain file", "file", false}};
  ScratchDir dir;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string data = dir.Sub(std::string("data-") + c.planted);
    ASSERT_EQ(mkdir(data.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((data + "/quillbridge").c_str(), 0700), 0);
    const std::string recovery = data + "/quillbridge/recovery";
    const std::string other = data + "/other";
    const std::string planted = c.planted;
    if (planted == "open") {
      ASSERT_EQ(mkdir(recovery.c_str(), 0700), 0);
      ASSERT_EQ(chmod(recovery.c_str(), 0755), 0);
    } else if (planted == "link") {
      ASSERT_EQ(mkdir(other.c_str(), 0700), 0);
      ASSERT_EQ(symlink(other.c_str(), recovery.c_str()), 0);
    } else if (planted == "file") {
      std::ofstream(recovery) << "x";
    }
    EnvGuard xdg("XDG_DATA_HOME", data);
    for (int look = 0; look < 2; ++look) {  // the first look may make or mend it
      EXPECT_EQ(GetPrivateRecoveryDirectory(), c.usable ? recovery + "/" : "");
      EXPECT_EQ(GetPrivateRecoveryDirectory(), GetRecoveryDirectory());
    }
    if (c.usable) {
      EXPECT_EQ(ModeOf(recovery), 0700);
    }
    if (planted == "link") {
      EXPECT_EQ(ModeOf(other), 0700);  // the target was left alone
    }
  }
}

// Temporary files live in a private state directory under a scratch XDG_RUNTIME_DIR.
class TempFileTest : public ::testing::Test {
 protected:
  TempFileTest() : runtime_("XDG_RUNTIME_DIR", dir_.path()) {}
  std::string State(const std::string& name) { return dir_.path() + "/quillbridge/" + name; }
  // Names are unique per test, because the failed-name memo is process-wide.
  std::string Name(const std::string& base) {
    return base + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }

  ScratchDir dir_;
  EnvGuard runtime_;
};

TEST_F(TempFileTest, RelativeNamesGoToTheStateDirectoryWithTheirDirectories) {
  std::string name = Name("logs/sub/a.log");
  FILE* file = OpenTempFileForAppend(name.c_str(), 0644);
  ASSERT_NE(file, nullptr);
  std::fputs("one\n", file);
  std::fclose(file);
  file = OpenTempFileForAppend(name.c_str(), 0644);
  ASSERT_NE(file, nullptr);
  std::fputs("two\n", file);
  std::fclose(file);
  std::ifstream in(State(name));
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(all, "one\ntwo\n");
  EXPECT_EQ(ModeOf(State(name)), 0600);  // never wider than the owner's read and write

  file = OpenTempFileForWrite(name.c_str(), 0600);
  ASSERT_NE(file, nullptr);
  std::fclose(file);
  struct stat st;
  ASSERT_EQ(stat(State(name).c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);  // truncated

  file = OpenTempFileForRead(name.c_str());
  ASSERT_NE(file, nullptr);
  std::fclose(file);
}

TEST_F(TempFileTest, FailedNameIsNotTriedAgain) {
  std::string blocker = Name("blocker");
  std::string name = blocker + "/x.log";
  ASSERT_NE(GetProcessTempDirectory(), "");
  std::ofstream(State(blocker)) << "a file where a directory is needed";
  EXPECT_EQ(OpenTempFileForAppend(name.c_str(), 0600), nullptr);
  EXPECT_EQ(errno, ENOTDIR);
  EXPECT_EQ(LastFailedTempFileName(), name);
  // Even after the obstacle is gone, the same name returns at once, errno untouched.
  ASSERT_EQ(unlink(State(blocker).c_str()), 0);
  errno = EDOM;
  EXPECT_EQ(OpenTempFileForAppend(name.c_str(), 0600), nullptr);
  EXPECT_EQ(errno, EDOM);
  // Another name is tried normally and replaces the memo once it fails.
  FILE* other = OpenTempFileForAppend(Name("other.log").c_str(), 0600);
  ASSERT_NE(other, nullptr);
  std::fclose(other);
}

TEST_F(TempFileTest, AbsoluteNamesAndLinks) {
  // An absolute name is used as it is, without creating directories.
  std::string absolute = dir_.Sub("nodir/f.log");
  EXPECT_EQ(OpenTempFileForAppend(absolute.c_str(), 0600), nullptr);
  EXPECT_EQ(errno, ENOENT);
  // A symbolic link in place of the file is not followed.
  std::string target = dir_.Sub("target");
  std::ofstream(target) << "keep";
  std::string link_name = Name("link.log");
  ASSERT_NE(GetProcessTempDirectory(), "");
  ASSERT_EQ(symlink(target.c_str(), State(link_name).c_str()), 0);
  EXPECT_EQ(OpenTempFileForAppend(link_name.c_str(), 0600), nullptr);
  EXPECT_EQ(errno, ELOOP);
  std::ifstream in(target);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(all, "keep");
  // A null name.
  EXPECT_EQ(OpenTempFile(nullptr, O_RDONLY, 0), nullptr);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(OpenTempFileForRead(nullptr), nullptr);
  EXPECT_EQ(errno, EINVAL);
}

TEST_F(TempFileTest, UniqueTempFilesAreNewPrivateFiles) {
  std::string first;
  std::string second;
  int a = CreateUniqueTempFile("part-", &first);
  int b = CreateUniqueTempFile("part-", &second);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  EXPECT_NE(first, second);
  EXPECT_EQ(first.rfind(State("part-"), 0), 0u);
  EXPECT_EQ(first.size(), State("part-").size() + 6);
  EXPECT_EQ(ModeOf(first), 0600);
  EXPECT_NE(fcntl(a, F_GETFD) & FD_CLOEXEC, 0);
  close(a);
  close(b);
}

}  // namespace
}  // namespace tovi
