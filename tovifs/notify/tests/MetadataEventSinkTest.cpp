// The metadata map's events reach the dispatch hub once the hub is up and notifications are on,
// converted to wire events with paired match ids.
#include <gtest/gtest.h>

#include "tovifs/foundation/OptionSet.h"
#include "tovifs/notify/ChangeCollection.h"
#include "tovifs/notify/MetadataEventSink.h"
#include "tovifs/notify/NotificationsDispatchHub.h"

namespace tovi {
namespace {

// Turns recorded metadata changes into wire events and checks the URIs, flags and match ids they
// carry. An announcement leaves its id in a pending table under its URI and event type, and the
// later completion takes that id, so both carry the same one. The table outlives each
// CollectEvents call and is shared by the tests here, so they take out the ids they leave behind.
TEST(MetadataEventSink, BucketUris) {
  struct Case {
    const char* path;
    const char* uri;
  };
  // Paths under /tovi/ with a storage scheme are rewritten; backslashes count as slashes and a
  // trailing one is kept. The last two inputs come back unchanged.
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

TEST(MetadataEventSink, CollectorsRecordOnlyWhenEnabled) {
  NotificationsDispatchHub::Init();
  ASSERT_NE(NotificationsDispatchHub::Instance(), nullptr);
  OptionSet& options = OptionSet::Global();
  const bool saved = options.notification_enable;
  for (bool enabled : {false, true}) {
    SCOPED_TRACE(enabled);
    options.notification_enable = enabled;
    ScCollectNotification collector(false);
    collector.RecordEvent("/tovi/s3/b/f", FsEvent::CREATED, false, -1, 0);
    EXPECT_EQ(collector.Pending().size(), enabled ? 1u : 0u);
    collector.Discard();
  }
  // The option set is global, so the old value has to go back. It was saved after the ASSERT, so
  // no early return skips this.
  options.notification_enable = saved;
  NotificationsDispatchHub::Destroy();
  EXPECT_EQ(GetChangeEventSink(), nullptr);
}

TEST(ChangeCollectionTest, AnnouncementsPairWithTheirCompletion) {
  using notify::FsEvent;
  const std::vector<ChangeEvent> events = {
      {"/tovi/s3/b/d/f", "", tovi::FsEvent::CREATED, false, -1, 0},
      {"/tovi/s3/b/d/f", "", tovi::FsEvent::CREATED, false, -1, 0},  // duplicate: dropped
      {"/tovi/s3/b/d/f", "", tovi::FsEvent::CREATED | tovi::FsEvent::COMPLETED, false, -1, 0},
      {"/tovi/s3/b/sub/", "", tovi::FsEvent::CREATED | tovi::FsEvent::IS_DIR, true, -1, 0},
      {"/tovi/s3/b/g", "", tovi::FsEvent::DELETED | tovi::FsEvent::COMPLETED, false, -1, 0},
      {"/tovi/s3/b/y/new.txt", "/tovi/s3/b/x/old.txt", tovi::FsEvent::RENAME, false, -1, 0},
      {"/tovi/s3/b/d/", "", tovi::FsEvent::CREATED, true, -1, 0},  // d was announced above: kept
  };
  const auto out = notify::CollectEvents(events, 77);
  // Seven inputs less the duplicate: from out[1] on, out[n] comes from events[n + 1].
  ASSERT_EQ(out.size(), 6u);
  EXPECT_EQ(out[0].uri, "s3://b/d/f");
  EXPECT_EQ(out[0].event.arg1_, "f");
  EXPECT_NE(out[0].event.match_id, 0);
  EXPECT_EQ(out[1].event.event_, 0x82);
  EXPECT_EQ(out[1].event.match_id, out[0].event.match_id);
  // The completion in out[1] took the id, so nothing stays pending.
  EXPECT_FALSE(notify::PendingEventExists("s3://b/d/f", FsEvent::CREATED));
  EXPECT_EQ(out[2].uri, "s3://b/sub");
  // 0x42 is CREATED (0x02) with the directory bit 0x40; the URI has lost its trailing slash.
  EXPECT_EQ(out[2].event.event_, 0x42);
  EXPECT_EQ(out[2].event.arg1_, "sub");
  EXPECT_TRUE(notify::PendingEventExists("s3://b/sub", FsEvent::CREATED));
  EXPECT_EQ(out[3].event.match_id, 0);  // a completion whose announcement was never recorded
  // A rename is filed under its old location, with the new one in arg2_. It goes out with the 0x80
  // completion bit although it was recorded as plain RENAME.
  EXPECT_EQ(out[4].uri, "s3://b/x/old.txt");
  EXPECT_EQ(out[4].event.event_, 0x83);
  EXPECT_EQ(out[4].event.arg1_, "old.txt");
  EXPECT_EQ(out[4].event.arg2_, "s3://b/y/new.txt");
  EXPECT_EQ(out[4].event.event_created_timestamp_, 77);
  EXPECT_EQ(notify::PendingEventKey("s3://b/f", 0x1C), "s3://b/f:1c");
  // sub and d were announced without a completion, so their ids would otherwise stay for later
  // tests.
  notify::PendingEventRemove("s3://b/sub", FsEvent::CREATED, out[2].event.match_id);
  notify::PendingEventTake("s3://b/d", FsEvent::CREATED);
}

// A failed delete takes the id of its name's pending DELETED announcement (to withdraw it),
// and only that: a CREATED pending for the name keeps its id. When no DELETED is pending (it
// left, or was never announced) the failed delete is a plain CREATED|COMPLETED without an id.
TEST(ChangeCollectionTest, AFailedDeleteWithdrawsItsPendingAnnouncement) {
  // The flags are those of a finished creation; deleteFailed tells the two apart and sends the id
  // lookup to DELETED instead of CREATED.
  ChangeEvent failed{"s3://b/fail/f", "", tovi::FsEvent::CREATED | tovi::FsEvent::COMPLETED,
                     false,           -1, 0};
  failed.deleteFailed = true;
  ChangeEvent failed_dir{"s3://b/fail/d/",
                         "",
                         tovi::FsEvent::CREATED | tovi::FsEvent::COMPLETED | tovi::FsEvent::IS_DIR,
                         true,
                         -1,
                         0};
  failed_dir.deleteFailed = true;
  // The file gets a pending id under both types, so the checks can show which one a failed delete
  // takes.
  const std::vector<ChangeEvent> announced = {
      {"s3://b/fail/f", "", tovi::FsEvent::DELETED, false, -1, 0},
      {"s3://b/fail/f", "", tovi::FsEvent::CREATED, false, -1, 0},
      {"s3://b/fail/d/", "", tovi::FsEvent::DELETED, true, -1, 0},
  };
  const auto first = notify::CollectEvents(announced, 1);
  ASSERT_EQ(first.size(), 3u);
  const auto out = notify::CollectEvents({failed, failed_dir, failed}, 2);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].uri, "s3://b/fail/f");
  EXPECT_EQ(out[0].event.event_, notify::FsEvent::CREATED | notify::FsEvent::COMPLETED);
  EXPECT_EQ(out[0].event.match_id, first[0].event.match_id);
  EXPECT_TRUE(out[0].withdraws);
  EXPECT_EQ(out[1].uri, "s3://b/fail/d");
  EXPECT_EQ(out[1].event.event_,
            notify::FsEvent::CREATED | notify::FsEvent::COMPLETED | notify::FsEvent::IS_DIR);
  EXPECT_EQ(out[1].event.match_id, first[2].event.match_id);
  EXPECT_TRUE(out[1].withdraws);
  // The DELETED is taken: a second failure has nothing to withdraw.
  EXPECT_EQ(out[2].event.match_id, 0);
  EXPECT_FALSE(out[2].withdraws);
  EXPECT_FALSE(notify::PendingEventExists("s3://b/fail/f", notify::FsEvent::DELETED));
  // Taking the id shows it was left alone and also clears it from the table.
  EXPECT_EQ(notify::PendingEventTake("s3://b/fail/f", notify::FsEvent::CREATED),
            first[1].event.match_id);
}

TEST(ChangeCollectionTest, PendingTableIsBounded) {
  const size_t before = notify::PendingEventKeyCount();
  // Ids run from 1 to kMaxIdsPerKey + 5, so the five over the limit push out 1 to 5 and 6 is next.
  // They start at 1 because a take returns 0 for nothing pending, which also ends the emptying
  // loop.
  for (size_t i = 0; i < notify::kMaxIdsPerKey + 5; ++i) {
    notify::PendingEventAdd("s3://bound/one", 4, static_cast<int64_t>(i + 1));
  }
  EXPECT_EQ(notify::PendingEventTake("s3://bound/one", 4), 6);  // the oldest went first
  while (notify::PendingEventTake("s3://bound/one", 4) != 0) {
  }
  for (size_t i = 0; i < notify::kMaxPendingKeys + 10; ++i) {
    notify::PendingEventAdd("s3://bound/" + std::to_string(i), 2, static_cast<int64_t>(i + 1));
  }
  EXPECT_EQ(notify::PendingEventKeyCount(), notify::kMaxPendingKeys);
  // Goes through all the names, evicted ones included; for those the take finds nothing.
  for (size_t i = 0; i < notify::kMaxPendingKeys + 10; ++i) {
    notify::PendingEventTake("s3://bound/" + std::to_string(i), 2);
  }
  EXPECT_EQ(notify::PendingEventKeyCount(), before);
}

}  // namespace
}  // namespace tovi
