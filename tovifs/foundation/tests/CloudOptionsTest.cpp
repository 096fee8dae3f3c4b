// The cloud option block: what the option keywords push, and what they leave alone.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tovifs/foundation/CloudOptions.h"
#include "tovifs/foundation/OptionSet.h"

namespace tovi {
namespace {

// Records the record-store pushes (a real observer registered through the push hooks) and
// puts the process-wide block back to its defaults afterwards.
class CloudOptionsTest : public ::testing::Test {
 protected:
  // The hooks go in before the defaults are applied, so this reset is itself recorded. The three
  // lists are cleared last, so that a test sees the pushes it causes and nothing from the set-up.
  void SetUp() override {
    CloudOptionPushHooks hooks;
    hooks.set_expiry_base_unit = [this](int64_t ms) {
      expiry.push_back(ms);
    };
    hooks.set_persist_directory_list = [this](const std::string& list) {
      lists.push_back(list);
    };
    hooks.set_persist_clean_limits = [this](int64_t search, int64_t del) {
      limits.push_back({search, del});
    };
    SetCloudOptionPushHooks(hooks);
    CloudOptions::Apply(CloudOptions());
    expiry.clear();
    lists.clear();
    limits.clear();
  }
  // The hooks capture this fixture, so they are removed first: the reset that follows must not
  // write into its lists, and no hook may stay registered once the fixture is destroyed.
  void TearDown() override {
    SetCloudOptionPushHooks({});
    CloudOptions::Apply(CloudOptions());
  }

  // Parses with apply on into a set that may push (not scratch).
  static void Push(const char* options) {
    OptionSet set;
    set.ParseOptions(options, false, true, " ");
  }

  std::vector<int64_t> expiry;
  std::vector<std::string> lists;
  std::vector<std::pair<int64_t, int64_t>> limits;
};

TEST_F(CloudOptionsTest, DefaultsOfBothConstructors) {
  CloudOptions plain;
  EXPECT_EQ(plain.expiry_base, 15);
  EXPECT_FALSE(plain.force_posix);
  EXPECT_EQ(plain.block_in_close_size, 0);
  EXPECT_EQ(plain.exclusive_write_extensions, (std::set<std::string>{"lck", "prlock"}));
  CloudOptions two(30, false);
  EXPECT_EQ(two.expiry_base, 30);
  EXPECT_FALSE(two.directory_tree);
  EXPECT_EQ(two.uid, -1);
  EXPECT_FALSE(two.directory_list.has_value());
}

TEST_F(CloudOptionsTest, KeywordsPushTheBlock) {
  Push("clouddirtimeout=30 symlinks uid=5 async-close-size=1K cachehome=/db/ cachecleansearch=9");
  CloudOptions now = CloudOptions::Current();
  EXPECT_EQ(now.expiry_base, 30);
  EXPECT_TRUE(now.force_posix);
  EXPECT_TRUE(IsPosixForced());
  EXPECT_EQ(now.uid, 5);
  EXPECT_EQ(GetBlockInCloseSize(), 1024);
  EXPECT_EQ(now.directory_list, std::optional<std::string>("/db/"));
  // Calling front() on an empty vector is undefined, hence the ASSERT. The first recorded push
  // must already carry the new value, converted to milliseconds: 30 seconds times 1000 is 30000.
  ASSERT_FALSE(expiry.empty());
  EXPECT_EQ(expiry.front(), 30000);
  EXPECT_EQ(lists.back(), "/db/");
  // The delete limit was not given, so its default of 500 travels with the 9: the hook takes both
  // limits in one call.
  EXPECT_EQ(limits.back(), (std::pair<int64_t, int64_t>{9, 500}));
}

TEST_F(CloudOptionsTest, ZeroExpiryLeavesTheUnitAlone) {
  CloudOptions block(0, true);
  CloudOptions::Apply(block);
  EXPECT_TRUE(expiry.empty());
  // Applying the block still pushes the directory list, once; a zero expiry base holds back just
  // the unit push.
  EXPECT_EQ(lists.size(), 1u);
}

TEST_F(CloudOptionsTest, ExclusiveWriteExtensionsSurviveLaterPushes) {
  struct Case {
    const char* options;
    std::set<std::string> extensions;
  };
  // The first two rows give the same words in both orders, so a push caused by uid must not put
  // the default list back. "a:b::c" gives three names: the empty one between the colons is
  // dropped.
  const Case kCases[] = {
      {"exclwrite=tmp uid=5", {"tmp"}},
      {"uid=5 exclwrite=tmp", {"tmp"}},
      {"exclwrite=a:b::c clouddirtimeout=20 symlinks", {"a", "b", "c"}},
      {"gid=1", {"lck", "prlock"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.options);
    // The list is process-wide and outlives a row. Without this reset the gid=1 row would still
    // find a, b and c from the row before it.
    SetExclusiveWriteExtensions({"lck", "prlock"});
    Push(c.options);
    EXPECT_EQ(CloudOptions::Current().exclusive_write_extensions, c.extensions);
  }
  EXPECT_FALSE(IsExclusiveWriteExtension("tmp"));
  EXPECT_TRUE(IsExclusiveWriteExtension("lck"));
}

// Which exclusive creates take a lock (decided by the bucket at the open): git's "*.lock" in
// any case, and the exclusive-write extensions; temporary files are not locks.
TEST_F(CloudOptionsTest, LocksTakenByACreateAreKnownByTheirNames) {
  SetExclusiveWriteExtensions({"lck", "prlock"});
  // The false rows mark the limits: ".lock" has nothing before the suffix, "lock" has no dot,
  // "file.locks" goes on after the suffix, and in "dir.lock/x" the suffix belongs to a directory
  // and not to the last component.
  const std::pair<const char*, bool> kCases[] = {
      {"index.lock", true},    {"refs/heads/main.lock", true},
      {"HEAD.LOCK", true},     {"doc.lck", true},
      {"a.PRLOCK", true},      {".lock", false},
      {"tmp_obj_ab12", false}, {"lock", false},
      {"file.locks", false},   {"dir.lock/x", false},
  };
  for (const auto& [name, lock] : kCases) {
    EXPECT_EQ(IsLockTakenByCreate(name), lock) << name;
  }
}

TEST_F(CloudOptionsTest, ScratchOrNotApplyingPushesNothing) {
  int core_calls = 0;
  OptionCoreHooks hooks;
  hooks.apply_cloud_root_over = [&](OptionSet&) {
    return ++core_calls > 0;
  };
  hooks.enable_s3_clouds = [&](bool on) {
    return ++core_calls > 0 && on;
  };
  // The copies hold the same reference to core_calls, so one counter covers all these switches.
  hooks.enable_az_clouds = hooks.enable_s3_clouds;
  hooks.enable_gs_clouds = hooks.enable_s3_clouds;
  hooks.add_test_clouds = hooks.enable_s3_clouds;
  hooks.handle_command = [&](const std::string&) {
    ++core_calls;
  };
  SetOptionCoreHooks(hooks);
  OptionSet scratch;
  scratch.set_scratch(true);
  scratch.ParseOptions("uid=7 exclwrite=zz clouddirtimeout=40", false, true);
  scratch.ParseOptions("s3 -az gs debugtest cloudroot=x cloudrootover=/m +cloud=y off=cmd", false,
                       true);
  SetOptionCoreHooks({});
  EXPECT_EQ(core_calls, 0);
  // The reverse of the scratch case: this set may push, but apply is off.
  OptionSet quiet;
  quiet.ParseOptions("uid=8 exclwrite=yy", false, false);
  EXPECT_EQ(CloudOptions::Current().uid, -1);
  EXPECT_FALSE(IsExclusiveWriteExtension("zz"));
  EXPECT_FALSE(IsExclusiveWriteExtension("yy"));
  EXPECT_TRUE(expiry.empty());
}

TEST_F(CloudOptionsTest, RetryMultiplierSetsTheRetryFactor) {
  Push("retry-multiplier=2");
  EXPECT_FLOAT_EQ(GetRetryFactor(), 2.0f);
  // The factor is process-wide, so the second push also leaves it at 1, the multiplier's default,
  // for later tests.
  Push("retry-multiplier=1");
  EXPECT_FLOAT_EQ(GetRetryFactor(), 1.0f);
}

TEST_F(CloudOptionsTest, SwitchesReachTheCore) {
  std::vector<std::string> calls;
  OptionCoreHooks hooks;
  hooks.enable_s3_clouds = [&](bool on) {
    calls.push_back(std::string("s3:") + (on ? "1" : "0"));
    return on;
  };
  hooks.enable_az_clouds = [&](bool on) {
    calls.push_back(std::string("az:") + (on ? "1" : "0"));
    return on;
  };
  hooks.enable_gs_clouds = [&](bool on) {
    calls.push_back(std::string("gs:") + (on ? "1" : "0"));
    return on;
  };
  hooks.add_test_clouds = [&](bool on) {
    calls.push_back(std::string("test:") + (on ? "1" : "0"));
    return on;
  };
  SetOptionCoreHooks(hooks);
  OptionSet set;
  // The words reach the hooks in the order given. "-debugtest" makes no call and leaves debugtest
  // true, so "test:1" is the last entry.
  set.ParseOptions("-s3 az +gs debugtest -debugtest", false, true);
  set.ParseOptions("s3", false, false);  // not applying
  SetOptionCoreHooks({});
  EXPECT_EQ(calls, (std::vector<std::string>{"s3:0", "az:1", "gs:1", "test:1"}));
  EXPECT_TRUE(set.debugtest);
}

}  // namespace
}  // namespace tovi
