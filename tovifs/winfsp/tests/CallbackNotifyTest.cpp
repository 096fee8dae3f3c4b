// Directory monitors and volume paths of notifications.
#include <map>

#include "tovifs/foundation/OptionSet.h"
#include "tovifs/winfsp/Notifications.h"
#include "tovifs/winfsp/tests/CallbackTestSupport.h"

namespace tovi::frontend {
namespace {

// Counts watcher references per path instead of talking to a notification service (a fake of
// the service, to observe the balance of additions and removals).
class MonitorTest : public CallbackVolume {
 protected:
  void SetUp() override {
    CallbackVolume::SetUp();
    // The options and the hooks are process-wide, so both are copied before being overwritten;
    // saving later would make TearDown restore this fixture's own values for the tests that
    // follow.
    saved_enable_ = OptionSet::Global().notification_enable;
    OptionSet::Global().notification_enable = true;
    saved_hooks_ = MonitorHooks();
    // The lambdas capture this, so they must not outlive the fixture; TearDown puts the saved
    // hooks back before the object is destroyed.
    MonitorHooks().register_bucket_root = [this](const std::string& r, const std::string& b) {
      roots_.push_back(r + b);
    };
    MonitorHooks().register_watcher = [this](const std::string& p) {
      return ++watchers_[p] > 0;
    };
    MonitorHooks().unregister_watcher = [this](const std::string& p) {
      // Indexing creates a missing entry at 0, so a removal without an addition stays visible as
      // -1 instead of being lost.
      --watchers_[p];
    };
    MonitorHooks().register_sender = [this](const std::string& p) {
      return ++senders_[p] > 0;
    };
    MonitorHooks().unregister_sender = [this](const std::string& p) {
      --senders_[p];
    };
  }
  void TearDown() override {
    MonitorHooks() = saved_hooks_;
    OptionSet::Global().notification_enable = saved_enable_;
    CallbackVolume::TearDown();
  }
  bool saved_enable_ = false;
  NotificationHooks saved_hooks_;
  std::vector<std::string> roots_;
  std::map<std::string, int> watchers_, senders_;
};

TEST_F(MonitorTest, RemovalsUseTheSameGuardsAsAdditions) {
  // A bucket root is set so that a refusal must come from the context, not from the root being
  // local.
  mount_.RootPath = u"/tovi/s3/bucket";
  std::u16string dir = u"\\dir";
  OpenContext fake;
  fake.IsFake = true;
  OpenContext no_descriptor;
  no_descriptor.Handle = 0x5555555;
  OpenContext* const kRefused[] = {nullptr, &fake, &no_descriptor};
  for (OpenContext* context : kRefused) {
    EXPECT_EQ(MonitorAdded(&fs_, context, dir.data()), STATUS_SUCCESS);
    EXPECT_EQ(MonitorRemoved(&fs_, context, dir.data()), STATUS_SUCCESS);
  }
  for (const auto& [path, count] : watchers_) {
    EXPECT_EQ(count, 0) << path;  // never below zero, never above
  }
  EXPECT_TRUE(roots_.empty());
}

TEST_F(MonitorTest, BucketRootRegistersNoWatcherAndLocalDirectoriesNothing) {
  WriteLocal("f", "x");
  // Opened while the root is still the temporary directory that holds f; only afterwards is the
  // root switched to a bucket.
  PVOID context = OpenName("f", FILE_READ_DATA);
  ASSERT_NE(context, nullptr);
  std::u16string root_name = u"\\";
  mount_.RootPath = u"/tovi/s3/bucket";
  EXPECT_EQ(MonitorAdded(&fs_, context, root_name.data()), STATUS_SUCCESS);
  // The hook gets the location in two parts, which the fake joins into one string.
  EXPECT_EQ(roots_, std::vector<std::string>{"s3://bucket"});
  EXPECT_TRUE(watchers_.empty());
  std::u16string dir = u"\\dir";
  EXPECT_EQ(MonitorAdded(&fs_, context, dir.data()), STATUS_SUCCESS);
  // The key is the root plus the name with its backslash turned round: /tovi/s3/bucket and \dir
  // give /tovi/s3/bucket/dir.
  EXPECT_EQ(watchers_["/tovi/s3/bucket/dir"], 1);
  EXPECT_EQ(MonitorRemoved(&fs_, context, dir.data()), STATUS_SUCCESS);
  EXPECT_EQ(watchers_["/tovi/s3/bucket/dir"], 0);
  EXPECT_EQ(senders_["/tovi/s3/bucket/dir"], 0);

  // Emptied so that entries from the bucket root cannot hide whether the local root registers one.
  roots_.clear();
  Utf8ToUtf16(dir_, &mount_.RootPath);
  EXPECT_EQ(MonitorAdded(&fs_, context, dir.data()), STATUS_SUCCESS);
  EXPECT_TRUE(roots_.empty());
  CloseContext(context);
}

TEST_F(MonitorTest, VolumePathsOfCloudAndPosixPaths) {
  mount_.RootPath = u"/tovi/s3/bucket";
  struct Case {
    const char* path;
    const char16_t* expected;
  };
  // The root is stripped only at a component boundary: /tovi/s3/bucket/a:b becomes \a:b, while
  // bucketx merely starts like the root and keeps its whole path. A backslash inside a name
  // becomes U+F05C, since a plain one would read as a separator.
  const Case kCases[] = {
      {"s3://bucket/dir/f", u"\\dir\\f"},
      {"/tovi/s3/other/f", u"\\tovi\\s3\\other\\f"},
      {"/tovi/s3/bucketx/f", u"\\tovi\\s3\\bucketx\\f"},
      {"/tovi/s3/bucket/a:b", u"\\a:b"},
      {"/tovi/s3/bucket/back\\slash", u"\\back\uF05Cslash"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(VolumePathOf(c.path, &fs_), c.expected);
  }
}

}  // namespace
}  // namespace tovi::frontend
