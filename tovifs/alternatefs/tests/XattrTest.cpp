// The extended attributes the core answers itself: selector letters on the internal letter
// lists, the cloud root with its "user.qb.setenv." names, read-ahead commands, the caller check
// on those control names, and `xattrforcesidefile`.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>

#include "platform/win32/EnvStore.h"
#include "tovifs/alternatefs/PosixCalls.h"
#include "tovifs/alternatefs/tests/CoreOperationsFixture.h"

namespace tovi {
namespace {

// Sends attribute calls through the core and checks which it answers itself and which reach a
// file's back end. On the cloud root, setting "user.qb.setenv.NAME" stores a variable in EnvStore
// and applies it to the global OptionSet, and removing it undoes both, so the tests look at these
// two places afterwards. The caller's uid comes from a hook, which lets a test pose as another
// user. Get folds value, length and error into one string so that a table can compare them.
class XattrTest : public testing::CoreOperationsTest {
 protected:
  // EnvStore is shared by the whole process, so a variable left there would reach the next test.
  void TearDown() override {
    win32::EnvStore::Instance().UnSetEnv("TOVI_OPTIONS", 0);
    win32::EnvStore::Instance().UnSetEnv("TOVI_DEBUG", 0);
    CoreOperationsTest::TearDown();
  }
  int Set(const std::string& path, const std::string& name, const std::string& value) {
    // The length passed is that of the text alone, with no NUL at the end.
    return core_->wrap_setxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0,
                                kResolveFollow2);
  }
  // The value read, or "errno N".
  std::string Get(const std::string& path, const std::string& name, uint64_t size = 256) {
    std::string buffer(size, '\0');
    errno = 0;
    // A size of 0 goes with a null buffer and asks for the length alone, which comes back as "size
    // N".
    int64_t n = core_->wrap_getxattr(path.c_str(), name.c_str(),
                                     size == 0 ? nullptr : buffer.data(), size, kResolveFollow2);
    if (n < 0) {
      return "errno " + std::to_string(errno);
    }
    return size == 0 ? "size " + std::to_string(n) : buffer.substr(0, static_cast<size_t>(n));
  }
};

TEST_F(XattrTest, SelectorLettersPickAnEntryOfAnInternalList) {
  dir_.Write("f", "x");
  const std::string path = FaultyPath("f");
  // Entries have the form letter, colon, value, semicolon. E is present but empty, which lets the
  // test tell an empty entry from a missing one; both read as ENODATA.
  const std::string list = "M:1700000000;C:42;E:;";
  const std::string name = "user.tovi.internals.timestamps";
  ASSERT_EQ(Set(path, name, list), 0) << strerror(errno);
  struct Case {
    std::string name;
    uint64_t size;
    std::string want;
  };
  // ":M" yields the text between "M:" and the next semicolon, ":*" the whole list, and the bare
  // name nothing. A length query for ":M" answers 21, the length of the whole list, not the 10 of
  // the entry, so a buffer of that size holds whichever entry is picked.
  const Case kCases[] = {
      {name + ":M", 256, "1700000000"},
      {name + ":C", 256, "42"},
      {name + ":*", 256, list},
      {name, 256, "errno " + std::to_string(ENODATA)},
      {name + ":E", 256, "errno " + std::to_string(ENODATA)},  // an empty entry
      {name + ":Z", 256, "errno " + std::to_string(ENODATA)},  // no such entry
      {name + ":M", 0, "size " + std::to_string(list.size())},
      {"user.tovi.other:M", 256, "errno " + std::to_string(ENODATA)},  // "user.tovi.other" unset
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name + " size " + std::to_string(c.size));
    EXPECT_EQ(Get(path, c.name, c.size), c.want);
  }
  // The value looks like a letter list, but the name is not an internal one, so it is neither
  // split nor hidden.
  ASSERT_EQ(Set(path, "user.plain", "M:1;"), 0);
  EXPECT_EQ(Get(path, "user.plain"), "M:1;");  // other names pass unchanged
}

TEST_F(XattrTest, CloudRootSetsVariablesOfTheMount) {
  EXPECT_EQ(Get("/tovi", "user.anything"), "errno " + std::to_string(ENODATA));
  EXPECT_EQ(Get("/tovi/", "user.qb.setenv.TOVI_OPTIONS"), "errno " + std::to_string(ENODATA));
  struct Case {
    const char* name;
    std::string attribute;
    std::string value;
    int error;
  };
  const Case kCases[] = {
      {"other name on the root", "user.other", "1", ENOTSUP},
      {"variable naming a directory", "user.qb.setenv.TOVI_DISK_CACHE", "/tmp/x", EPERM},
      {"variable loading code", "user.qb.setenv.LD_PRELOAD", "/tmp/x.so", EPERM},
      {"option naming a file", "user.qb.setenv.TOVI_OPTIONS", "+symlinks logfile=/tmp/x", EPERM},
      {"option enabling test back ends", "user.qb.setenv.TOVI_OPTIONS", "+debugtest", EPERM},
      {"options without NUL", "user.qb.setenv.TOVI_OPTIONS", "+symlinks", 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Cleared for each case, so that the check below sees the effect of this value alone.
    OptionSet::Global().symlinks = false;
    EXPECT_EQ(ErrorOf([&] { return Set("/tovi", c.attribute, c.value) == 0; }), c.error);
    // A refused value must have no partial effect: "+symlinks logfile=/tmp/x" begins with an
    // option that is accepted on its own, yet symlinks has to stay off.
    EXPECT_EQ(OptionSet::Global().symlinks, c.error == 0);
  }
  EXPECT_EQ(win32::EnvStore::Instance().GetEnv("TOVI_OPTIONS"), "+symlinks");
}

// A removal of a variable through the volume (removexattr, as `setfattr -x` sends it) takes
// the variable out of the mount's environment and its effect out of the options.
TEST_F(XattrTest, RemovingAVariableOnTheCloudRootTakesItsEffectBack) {
  ASSERT_EQ(Set("/tovi", "user.qb.setenv.TOVI_DEBUG", "log"), 0);
  ASSERT_EQ(OptionSet::Global().debug_flags & kDebugFlagLog, kDebugFlagLog);
  // The removal goes through the free function, not core_, but the hook set on core_ further down
  // still governs it. errno is read at once, before another call can change it.
  const auto remove = [](const char* name) {
    return wrap_removexattr("/tovi", name) == 0 ? 0 : errno;
  };
  EXPECT_EQ(remove("user.qb.setenv.TOVI_DEBUG"), 0);
  EXPECT_EQ(OptionSet::Global().debug_flags & (kDebugFlagLog | kDebugFlagHoldUid), 0);
  // The variable has to be gone, not merely empty.
  EXPECT_FALSE(win32::EnvStore::Instance().GetEnv("TOVI_DEBUG").has_value());

  ASSERT_EQ(Set("/tovi", "user.qb.setenv.TOVI_OPTIONS", "+symlinks"), 0);
  EXPECT_EQ(remove("user.qb.setenv.TOVI_OPTIONS"), 0);
  EXPECT_FALSE(win32::EnvStore::Instance().GetEnv("TOVI_OPTIONS").has_value());
  EXPECT_EQ(OptionSet::Global().mode, kOptionModeActive);

  struct Case {
    const char* name;
    const char* attribute;
    int64_t caller;
    int error;
  };
  // The uid must be neither the mounting user's nor root's, since both are allowed. Under uid 1000
  // this gives 1001, and when the test itself runs as root it gives 4242.
  const int64_t stranger = getuid() == 0 ? 4242 : static_cast<int64_t>(getuid()) + 1;
  const Case kCases[] = {
      {"other name on the root", "user.other", getuid(), ENOTSUP},
      {"no variable name", "user.qb.setenv.", getuid(), EINVAL},
      {"variable fixed at start-up", "user.qb.setenv.LD_PRELOAD", getuid(), EPERM},
      {"another user", "user.qb.setenv.TOVI_DEBUG", stranger, EPERM},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const int64_t caller = c.caller;
    // The hook stays installed after this iteration ends, so the uid is captured by value; a
    // reference to the local variable would dangle.
    core_->SetCallerUidHook([caller] { return caller; });
    EXPECT_EQ(remove(c.attribute), c.error);
  }
  // Takes the posed caller away again.
  core_->SetCallerUidHook(nullptr);
}

TEST_F(XattrTest, ControlNamesOnlyFromTheMountingUserOrRoot) {
  const int64_t stranger = getuid() == 0 ? 4242 : static_cast<int64_t>(getuid()) + 1;
  struct Case {
    const char* name;
    int64_t caller;
    std::string attribute;
    int error;
  };
  // A read-ahead name has the form "user.tovi.ml.", process number, dot, command. The test's own
  // number is used, as that process surely exists.
  const std::string pid = std::to_string(getpid());
  // A stranger gets EPERM for both kinds of control name, while the mounting user and root may set
  // variables. For a permitted caller, a name with a missing or unknown part gives EINVAL.
  const Case kCases[] = {
      {"setenv by another user", stranger, "user.qb.setenv.TOVI_OPTIONS", EPERM},
      {"read-ahead command by another user", stranger, "user.tovi.ml." + pid + ".disable", EPERM},
      {"setenv by the mounting user", getuid(), "user.qb.setenv.TOVI_OPTIONS", 0},
      {"setenv by root", 0, "user.qb.setenv.TOVI_OPTIONS", 0},
      {"read-ahead command by the mounting user", getuid(), "user.tovi.ml." + pid + ".disable", 0},
      {"read-ahead name without a command", getuid(), "user.tovi.ml." + pid, EINVAL},
      {"read-ahead name without a process", getuid(), "user.tovi.ml.x.disable", EINVAL},
      {"unknown read-ahead command", getuid(), "user.tovi.ml." + pid + ".bogus", EINVAL},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const int64_t caller = c.caller;
    core_->SetCallerUidHook([caller] { return caller; });
    // The same value goes with each name. The disable command succeeds with it too, although the
    // text is meant for the options variable.
    EXPECT_EQ(ErrorOf([&] { return Set("/tovi", c.attribute, "+symlinks") == 0; }), c.error);
  }
  core_->SetCallerUidHook(nullptr);
}

TEST_F(XattrTest, ForcedSideFileRefusesAllButTheRoot) {
  dir_.Write("f", "x");
  // From here on, reading and writing attributes of a file both fail with ENOTSUP, even though the
  // back end could store them.
  OptionSet::Global().xattrforcesidefile = true;
  EXPECT_EQ(Get(FaultyPath("f"), "user.plain"), "errno " + std::to_string(ENOTSUP));
  EXPECT_EQ(ErrorOf([&] { return Set(FaultyPath("f"), "user.plain", "1") == 0; }), ENOTSUP);
  // The root still accepts its control name, because the core handles it without storing an
  // attribute on a file.
  EXPECT_EQ(Set("/tovi", "user.qb.setenv.TOVI_OPTIONS", "+symlinks"), 0);
}

}  // namespace
}  // namespace tovi
