// The dispatch hub's registrations of senders: counted per location, kept for a while after
// the last one goes (so that a directory closed and opened again keeps its channel, and the
// events of a closing directory still leave on it), then removed by the hub's own thread.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "tovifs/notify/NotificationMonitor.h"
#include "tovifs/notify/NotificationSender.h"
#include "tovifs/notify/NotificationsDispatchHub.h"

namespace tovi {
namespace {

bool Eventually(const std::function<bool()>& done, int seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

class DispatchHubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    NotificationsDispatchHub::Init();
    hub_ = NotificationsDispatchHub::Instance();
    ASSERT_NE(hub_, nullptr);
  }
  void TearDown() override {
    NotificationsDispatchHub::Destroy();
    NotificationMonitor::Destroy();
  }
  NotificationsDispatchHub* hub_ = nullptr;
};

TEST_F(DispatchHubTest, ASenderOutlivesItsLastRegistrationForAWhile) {
  const std::string dir = "s3://bucket/d";
  ASSERT_TRUE(hub_->RegisterSender(dir));
  ASSERT_TRUE(hub_->RegisterSender(dir));
  const auto sender = hub_->SenderOf(dir);
  ASSERT_NE(sender, nullptr);
  hub_->UnregisterSender(dir);
  EXPECT_EQ(hub_->RegistrationCount(dir), 1);
  EXPECT_EQ(hub_->SenderOf(dir), sender);

  // The last registration goes: the sender stays (its channel still takes the location's
  // events), and a registration in the meantime takes the same sender back with one count.
  hub_->UnregisterSender(dir);
  EXPECT_EQ(hub_->RegistrationCount(dir), 0);
  EXPECT_EQ(hub_->SenderOf(dir), sender);
  ASSERT_TRUE(hub_->RegisterSender(dir));
  EXPECT_EQ(hub_->RegistrationCount(dir), 1);
  EXPECT_EQ(hub_->SenderOf(dir), sender);

  // Unregistering a directory leaves its bucket's queue.
  ASSERT_NE(hub_->QueueOf("s3://bucket"), nullptr);
  hub_->UnregisterSender(dir);
  EXPECT_NE(hub_->QueueOf("s3://bucket"), nullptr);
  // A sender already waiting for its removal has no registration left to drop.
  hub_->UnregisterSender(dir);
  EXPECT_EQ(hub_->SenderOf(dir), sender);
  // Once the delay has passed the hub's thread removes it.
  const int limit = static_cast<int>(NotificationsDispatchHub::kUnregisterDelay.count() / 1000) + 30;
  EXPECT_TRUE(Eventually([&] { return hub_->SenderOf(dir) == nullptr; }, limit));
  // A registration after that makes a new sender.
  ASSERT_TRUE(hub_->RegisterSender(dir));
  EXPECT_NE(hub_->SenderOf(dir), nullptr);
  EXPECT_NE(hub_->SenderOf(dir), sender);
  EXPECT_EQ(hub_->RegistrationCount(dir), 1);
}

TEST_F(DispatchHubTest, EnsureTakesBackAWaitingSenderAndTheRootsLastRegistrationEndsItsQueue) {
  const std::string root = "s3://bucket2";
  // No relay is set: the root's watcher cannot be made, its sender and queue are.
  hub_->RegisterBucketRoot(root);
  ASSERT_NE(hub_->SenderOf(root), nullptr);
  ASSERT_NE(hub_->QueueOf(root), nullptr);
  // A second registration of the root keeps its count at one.
  hub_->RegisterBucketRoot(root);
  EXPECT_EQ(hub_->RegistrationCount(root), 1);
  const auto sender = hub_->SenderOf(root);
  hub_->UnregisterSender(root);
  EXPECT_EQ(hub_->QueueOf(root), nullptr);  // the root's own count reached zero
  EXPECT_EQ(hub_->SenderOf(root), sender);
  ASSERT_TRUE(hub_->EnsureSender(root));
  EXPECT_EQ(hub_->RegistrationCount(root), 1);
  EXPECT_EQ(hub_->SenderOf(root), sender);
}

// Once a bucket's queue is gone, an event of a directory still watched waits in that
// directory's sender instead of being refused; a directory without a sender refuses it, and so
// does a location without a bucket.
TEST_F(DispatchHubTest, ABucketWithoutAQueueLeavesEventsWithTheDirectorysSender) {
  const std::string root = "s3://bucket3";
  hub_->RegisterBucketRoot(root);
  ASSERT_TRUE(hub_->RegisterSender(root + "/d"));
  hub_->UnregisterSender(root);
  ASSERT_EQ(hub_->QueueOf(root), nullptr);
  const auto sender = hub_->SenderOf(root + "/d");
  ASSERT_NE(sender, nullptr);
  notify::FsEvent created;
  created.event_ = notify::FsEvent::CREATED | notify::FsEvent::COMPLETED;
  created.arg1_ = "f";
  struct Case {
    const char* uri;
    bool taken;
    size_t waiting;  // in the directory's sender afterwards
  };
  const Case kCases[] = {
      {"s3://bucket3/d/f", true, 1},
      {"s3://bucket3/other/f", false, 1},
      {"nobucket", false, 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.uri);
    EXPECT_EQ(hub_->PushNotification(c.uri, created), c.taken);
    EXPECT_EQ(sender->Unsent(), c.waiting);
  }
}

}  // namespace
}  // namespace tovi
