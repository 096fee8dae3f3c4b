// The metadata map's events reach the dispatch hub once the hub is up and notifications are on.
#include <gtest/gtest.h>

#include "tovifs/foundation/OptionSet.h"
#include "tovifs/notify/MetadataEventSink.h"
#include "tovifs/notify/NotificationsDispatchHub.h"

namespace tovi {
namespace {

TEST(MetadataEventSink, BucketUris) {
  struct Case {
    const char* path;
    const char* uri;
  };
  const Case kCases[] = {
      {"/tovi/s3/b/x", "s3://b/x"}, {"\\tovi\\gs\\b\\d\\", "gs://b/d/"},
      {"/tovi/az/c", "az://c"},     {"/other/s3/b", "/other/s3/b"},
      {"s3://b/x", "s3://b/x"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(ExtractBucketUri(c.path), c.uri);
  }
}

TEST(MetadataEventSink, CollectorsPublishToTheHubWhenEnabled) {
  NotificationsDispatchHub::Init();
  NotificationsDispatchHub* hub = NotificationsDispatchHub::Instance();
  ASSERT_NE(hub, nullptr);
  OptionSet& options = OptionSet::Global();
  const bool saved = options.notification_enable;
  for (bool enabled : {false, true}) {
    SCOPED_TRACE(enabled);
    options.notification_enable = enabled;
    const uint64_t before = hub->PushedCount();
    {
      ScCollectNotification collector(false);
      collector.RecordEvent("s3://b/f", FsEvent::CREATED, false, -1, 0);
      collector.RecordEvent("s3://b/f", FsEvent::CREATED, false, -1, 0);  // duplicate dropped
      collector.RecordEvent("s3://b/d/", FsEvent::DELETED, true, -1, 0);
    }
    EXPECT_EQ(hub->PushedCount() - before, enabled ? 2u : 0u);
  }
  options.notification_enable = saved;
  NotificationsDispatchHub::Destroy();
  EXPECT_EQ(GetChangeEventSink(), nullptr);
}

}  // namespace
}  // namespace tovi
