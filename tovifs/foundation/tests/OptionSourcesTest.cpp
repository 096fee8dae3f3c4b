// Loading the option set from the environment store, the change hooks, the TOVI_DEBUG words
// and the option text of child environments.
#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/win32/EnvStore.h"
#include "tovifs/foundation/OptionParser.h"
#include "tovifs/foundation/OptionSet.h"
#include "tovifs/foundation/OptionSources.h"

namespace tovi {
namespace {

// Sets (or removes) a variable in the process environment store and restores it afterwards.
class StoreVar {
 public:
  // The old value is copied before the store changes, because the destructor can only put back
  // what was read here. An empty optional as `value` removes the variable instead of setting it to
  // "".
  StoreVar(const char* name, std::optional<std::string> value) : name_(name) {
    auto& store = win32::EnvStore::Instance();
    old_ = store.getEnvCopy(name_);
    if (value) {
      store.SetEnv(name_, value->c_str(), win32::kEnvSetByAttribute);
    } else {
      store.UnSetEnv(name_, win32::kEnvSetByAttribute);
    }
  }
  // Restoring uses other flags than the constructor did: kEnvLoaded for a value that existed, 0
  // for a name that did not. Because `old_` is optional, a variable that was set to "" comes back
  // as "" and not as unset.
  ~StoreVar() {
    auto& store = win32::EnvStore::Instance();
    if (old_) {
      store.SetEnv(name_, old_->c_str(), win32::kEnvLoaded);
    } else {
      store.UnSetEnv(name_, 0);
    }
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Records what the option layer asks of the core; unregistered when the test ends.
class RecordedHooks {
 public:
  // The hook captures `this`, so the object has to stay where it is until the destructor replaces
  // the hooks with an empty set. It must exist before the option set under test loads, or the
  // calls go unrecorded.
  RecordedHooks() {
    OptionCoreHooks hooks;
    hooks.path_is_in_cloud = [this](const char* path) {
      // A null path is kept as nullopt, apart from "", because the tests tell the two cases apart:
      // unsetting PWD reports null, loading without __TOVI_PWD__ reports "".
      paths.push_back(path != nullptr ? std::optional<std::string>(path) : std::nullopt);
      return false;
    };
    SetOptionCoreHooks(hooks);
  }
  ~RecordedHooks() { SetOptionCoreHooks({}); }
  std::vector<std::optional<std::string>> paths;
};

// Builds the exact text expected on standard error when a hold happens, unbalanced quote included.
// The process id appears in decimal and then in hex: with pid 4660 and " <<before exec>>" the
// first line ends "'<unknown' <<before exec>>. PID 4660 0x1234 for 0 seconds".
std::string HoldLines(const char* who) {
  return "Holding for debugger on program '<unknown'" + std::string(who) + ". PID " +
         std::to_string(getpid()) + " 0x" +
         [] {
           char hex[32];
           std::snprintf(hex, sizeof(hex), "%x", static_cast<unsigned>(getpid()));
           return std::string(hex);
         }() +
         " for 0 seconds\nNormal progress resumes... you may see this twice!\n";
}

// Flags are compared as whole numbers, so a row also shows which starting bits survive.
// "-log,holduid" turns 3 into 2: the log bit goes and the other stays. An unset variable turns 7
// into 4, while an empty one turns 6 into 1. Only rows with "holduid=0" print the hold text; the
// bare word sets the bit quietly.
TEST(OptionSourcesTest, DebugWordsSetClearAndHold) {
  struct Case {
    const char* value;  // nullptr = the variable is unset
    int32_t start;
    int32_t flags;
    bool holds;
  };
  const Case kCases[] = {
      {"", 6, 1, false},
      {"log", 0, 1, false},
      {"-log,holduid", 3, 2, false},
      {"-log+holduid=0", 1, 2, true},
      {"holduid=0", 0, 2, true},
      {"stacktrace", 0, 0, false},
      {nullptr, 7, 4, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.value != nullptr ? c.value : "(unset)");
    OptionSet set;
    set.set_scratch(true);
    set.debug_flags = c.start;
    ::testing::internal::CaptureStderr();
    DebugWords(c.value, set, false);
    // The whole captured text is compared, so a row that does not hold must print nothing at all.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              c.holds ? HoldLines(" <<before exec>>") : "");
    EXPECT_EQ(set.debug_flags, c.flags);
  }
  // The same unknown word goes in twice: with false as the last argument it is passed over
  // silently, with true it is named on standard error.
  OptionSet set;
  ::testing::internal::CaptureStderr();
  DebugWords("bogus", set, false);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ::testing::internal::CaptureStderr();
  DebugWords("bogus", set, true);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("Sub-option name bogus not recognised"),
            std::string::npos);
}

// The set is not a scratch set, so the load also reaches the core through the recorded hook. The
// hooks and the four variables have to be in place before LoadFromEnvironment runs.
TEST(OptionSourcesTest, LoadFromEnvironmentReadsEverySource) {
  StoreVar debug("TOVI_DEBUG", "log");
  StoreVar mount("TOVI_MOUNT", "1");
  StoreVar pwd("__TOVI_PWD__", "/tovi/s3/b/d");
  StoreVar options("TOVI_OPTIONS", "loglevel=3 -pipes");
  RecordedHooks hooks;
  OptionSet set;
  ::testing::internal::CaptureStderr();
  set.LoadFromEnvironment(false);
  std::string err = ::testing::internal::GetCapturedStderr();
  // An exact match: the line echoing the options is the only output, so neither "log" nor the
  // mount variable may print anything.
  EXPECT_EQ(err, "Quillbridge v26.03.1+b23574167: options \"loglevel=3 -pipes\"\n");
  EXPECT_EQ(set.debug_flags, kDebugFlagLog);
  EXPECT_TRUE(set.tovi_mount);
  EXPECT_EQ(set.loglevel, 3);
  EXPECT_FALSE(set.pipes);
  EXPECT_TRUE(set.file_options_fixed());
  // One call here, against two in the next test, shows that the sources are read once when
  // TOVI_OPTIONS is set.
  ASSERT_EQ(hooks.paths.size(), 1u);
  EXPECT_EQ(hooks.paths[0], std::optional<std::string>("/tovi/s3/b/d"));
}

// The hold text and the path hook both act as counters of the passes over the sources, and each
// shows two. The mode starts as off to prove that the load itself makes it active.
TEST(OptionSourcesTest, WithoutOptionsTheSourcesAreReadTwice) {
  StoreVar debug("TOVI_DEBUG", "holduid=0");
  StoreVar options("TOVI_OPTIONS", std::nullopt);
  StoreVar pwd("__TOVI_PWD__", std::nullopt);
  RecordedHooks hooks;
  OptionSet set;
  set.mode = kOptionModeOff;
  ::testing::internal::CaptureStderr();
  set.LoadFromEnvironment(false);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            HoldLines(" <<before exec>>") + HoldLines(" <<before exec>>"));
  EXPECT_EQ(set.mode, kOptionModeActive);
  EXPECT_EQ(hooks.paths, (std::vector<std::optional<std::string>>{"", ""}));
}

// The patterns are matched against the name of the running test binary, so renaming
// tovi_foundation_tests breaks the first two rows. A colon separates patterns: "nothing:*else"
// offers two and neither matches. The last row has a matching pattern but stays active, because
// the list counts only together with cloudrootover.
TEST(OptionSourcesTest, ProgramListTestMatchesTheRunningProgram) {
  struct Case {
    const char* options;
    uint8_t mode;
  };
  const Case kCases[] = {
      {"cloudrootover cloudrootoverunload=*_tests", kOptionModeUnloadProgram},
      {"cloudrootover cloudrootoverunload=tovi_foundation_tests", kOptionModeUnloadProgram},
      {"cloudrootover cloudrootoverunload=nothing:*else", kOptionModeActive},
      {"cloudrootoverunload=*_tests", kOptionModeActive},  // cloudrootover off
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.options);
    StoreVar options("TOVI_OPTIONS", c.options);
    OptionSet set;
    set.set_scratch(true);
    set.LoadFromEnvironment(false);
    EXPECT_EQ(set.mode, c.mode);
  }
}

TEST(OptionSourcesTest, ChangeHooks) {
  RecordedHooks hooks;
  OptionSet set;
  {
    // OnSetEnv is given just the name, so the store must already hold the new value when it is
    // called. The enclosing block ends this override before the unset hooks are tried.
    StoreVar debug("TOVI_DEBUG", "log");
    set.OnSetEnv(false, "TOVI_DEBUG");
    EXPECT_EQ(set.debug_flags, kDebugFlagLog);
    set.OnSetEnv(false, "PWD");  // accepted by callers, changes nothing
    set.OnSetEnv(false, "LX_TLS_DEBUG");
    EXPECT_TRUE(hooks.paths.empty());
  }
  // Both bits are set first, so the 0 below shows that unsetting the variable clears the two of
  // them and not just the log bit.
  set.debug_flags = kDebugFlagLog | kDebugFlagHoldUid;
  set.OnUnsetEnv("TOVI_DEBUG");
  EXPECT_EQ(set.debug_flags, 0);
  // Unlike the OnSetEnv call for PWD above, unsetting PWD does reach the core, with a null path.
  set.OnUnsetEnv("PWD");
  ASSERT_EQ(hooks.paths.size(), 1u);
  EXPECT_EQ(hooks.paths[0], std::nullopt);
  set.mode = kOptionModeOff;
  set.ReloadVariable("TOVI_OPTIONS");
  EXPECT_EQ(set.mode, kOptionModeActive);

  OptionSet scratch;
  scratch.set_scratch(true);
  scratch.OnUnsetEnv("PWD");
  EXPECT_EQ(hooks.paths.size(), 1u);  // a scratch set never reaches the core
}

// Names are compared with regard to case, and TOVI_OPTIONS is deliberately outside the set of
// source variables. OptionsValueOf needs the "=" straight after the name, so "TOVI_OPTIONSX=a"
// gives nothing, while spaces in the value are kept.
TEST(OptionSourcesTest, VariableNames) {
  EXPECT_TRUE(IsOptionsVariable("TOVI_OPTIONS"));
  EXPECT_FALSE(IsOptionsVariable("tovi_options"));
  for (const char* name : {"TOVI_DEBUG", "PWD", "LX_TLS_DEBUG"}) {
    EXPECT_TRUE(IsOptionSourceVariable(name)) << name;
  }
  EXPECT_FALSE(IsOptionSourceVariable("TOVI_OPTIONS"));
  EXPECT_EQ(OptionsValueOf("TOVI_OPTIONS=a b"), std::optional<std::string>("a b"));
  EXPECT_EQ(OptionsValueOf("TOVI_OPTIONSX=a"), std::nullopt);
  StoreVar options("TOVI_OPTIONS", "loglevel=2");
  OptionSet set;
  set.set_scratch(true);
  EXPECT_TRUE(ParseOptionsFromVariable(set, "TOVI_OPTIONS", false));
  EXPECT_EQ(set.loglevel, 2);
  StoreVar none("QB_UNSET_VARIABLE", std::nullopt);
  EXPECT_FALSE(ParseOptionsFromVariable(set, "QB_UNSET_VARIABLE", false));
}

// A size of 10485760, an age of 3600 and an empty extension list are left out of the text. The
// prefix is written even when nothing follows, and a space is put after "X" but not after " " or
// "". A value with a separator is quoted behind \x01. Single quotes serve for "it's a", where the
// apostrophe is followed by a letter; "a' b" and "'" need double quotes, because there a separator
// or the end follows it.
TEST(OptionSourcesTest, FormatKelvaneOptionsQuotesValuesForTheParser) {
  struct Case {
    int64_t min_size;
    int64_t min_age;
    const char* excl_ext;
    const char* prefix;
    const char* text;
  };
  const Case kCases[] = {
      {10485760, 3600, "", " ", " "},
      {10485760, 3600, "a b", " ", " kelvane_excl_ext=\x01'a b'"},
      {5, 7, "", " ", " kelvane_min_size=5 kelvane_min_age=7"},
      {5, 3600, "", "X", "X kelvane_min_size=5"},
      {5, 3600, "", "", "kelvane_min_size=5"},
      {10485760, 3600, "+", " ", " +kelvane_excl_ext"},
      {10485760, 3600, "mp4:mov", " ", " kelvane_excl_ext=mp4:mov"},
      {10485760, 3600, "it's a", " ", " kelvane_excl_ext=\x01'it's a'"},
      {10485760, 3600, "a' b", " ", " kelvane_excl_ext=\x01\"a' b\""},
      {10485760, 3600, "'", " ", " kelvane_excl_ext=\x01\"'\""},
  };
  // FormatKelvaneOptions takes no set and reads the global one, so the test changes that and puts
  // the saved copy back at the end. The checks in the loop are EXPECT, which do not return early,
  // so the restore is reached.
  OptionSet& global = OptionSet::Global();
  const OptionSet saved = global;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    global.kelvane_min_size = c.min_size;
    global.kelvane_min_age = c.min_age;
    global.kelvane_excl_ext = c.excl_ext;
    EXPECT_EQ(FormatKelvaneOptions(c.prefix, " \t\n"), c.text);
  }
  global = saved;
}

}  // namespace
}  // namespace tovi
