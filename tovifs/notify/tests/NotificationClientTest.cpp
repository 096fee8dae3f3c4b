// Sender, watcher and monitor against the test relay on 127.0.0.1: a post reaches the watch of
// its channel, stream faults and a relay restart are survived, failed posts are counted as such.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "common/SharePersist/SharePersist.h"
#include "tovifs/foundation/OptionSet.h"
#include "tovifs/notify/ChannelIdentity.h"
#include "tovifs/notify/NotificationEndpoint.h"
#include "tovifs/notify/NotificationMonitor.h"
#include "tovifs/notify/NotificationSender.h"
#include "tovifs/notify/NotificationWatcher.h"
#include "tovifs/notify/SyncInfoCache.h"
#include "tovifs/notify/tests/NotifyRelay.h"

namespace tovi::notify {
namespace {

bool Eventually(const std::function<bool()>& done, int seconds = 20) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

int64_t NowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST(NotificationEndpointTest, OnlyVerifiedOrLoopbackServices) {
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case kCases[] = {
      {"https://relay.example.com", true},    {"https://relay.example.com:8443/base", true},
      {"http://127.0.0.1:8080", true},        {"http://localhost", true},
      {"http://[::1]:81/x", true},            {"http://relay.example.com", false},
      {"http://127.0.0.1.evil.example", false}, {"http://127.0.0.1@evil.example", false},
      {"ftp://127.0.0.1", false},             {"", false},
      {"HTTP://LOCALHOST:9", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(NotificationUrlAllowed(c.url), c.allowed);
  }
}

// The port a relay is given is free when it is picked, not always when the relay binds it:
// the relay that finds it taken ends, and whoever holds the port (here another relay, which
// answers every request as this one would) must not pass for it. The first port offered is
// taken on purpose; the relay must come up on another and count only its own traffic.
TEST(NotifyRelayStartTest, ARelayWhosePortIsTakenStartsOnAnother) {
  testing::NotifyRelay holder(30);
  ASSERT_TRUE(holder.ready());
  int picks = 0;
  testing::NotifyRelay relay(30, "qbNotify", [&] {
    return ++picks == 1 ? std::stoi(holder.Url().substr(holder.Url().rfind(':') + 1))
                        : testing::FreeLoopbackPort();
  });
  ASSERT_TRUE(relay.ready());
  EXPECT_GE(picks, 2);
  EXPECT_NE(relay.Url(), holder.Url());
  EXPECT_EQ(relay.Stat("posts"), 0);
  EXPECT_EQ(
      relay.Request("PUT", "/notify/" + std::string(64, 'a') + "/1/0/" + std::string(16, '0'), "x"),
      "");  // refused: a bad token
  EXPECT_EQ(relay.Stat("rejected"), 1);
  EXPECT_EQ(holder.Stat("rejected"), 0);
}

class NotificationClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char dir[] = "/tmp/tovi-notify-store-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    store_dir_ = dir;
    SharePersist::InstWithPath([] { return store_dir_; });
  }

  void SetUp() override {
    relay_ = std::make_unique<testing::NotifyRelay>(30);
    ASSERT_TRUE(relay_->ready());
    // Sender and watcher share this process's database id.
    ASSERT_TRUE(relay_->Control("{\"echo\": true}"));
    OptionSet::Global().notification_url = relay_->Url();
    GetSyncInfoCache()->Store("s3://bucket", SyncInfo{std::string(16, 's'), std::string(16, 'k')});
    SetRemoteEventHandler([this](const FsEvent& e, const std::string& base) {
      std::lock_guard<std::mutex> lock(mutex_);
      received_.push_back(base + "|" + e.arg1_);
      return true;
    });
  }
  void TearDown() override {
    NotificationMonitor::Destroy();
    SetRemoteEventHandler(nullptr);
    relay_.reset();
  }
  size_t Received(const std::string& item) {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::count(received_.begin(), received_.end(), item);
  }
  FsEvent Event(const std::string& name) {
    FsEvent e;
    e.event_ = FsEvent::CREATED;
    e.arg1_ = name;
    e.filesize_ = -1;
    e.event_created_timestamp_ = NowUs();
    return e;
  }
  bool Watching(long long at_least = 1) {
    return Eventually([&] { return relay_->Stat("open_watches") >= at_least; });
  }

  static inline std::string store_dir_;
  std::unique_ptr<testing::NotifyRelay> relay_;
  std::mutex mutex_;  // guards received_
  std::vector<std::string> received_;
};

TEST_F(NotificationClientTest, PostReachesTheWatchOfItsChannelThroughStreamFaults) {
  NotificationMonitor* monitor = NotificationMonitor::Instance();
  ASSERT_NE(monitor, nullptr);
  ASSERT_TRUE(monitor->RegisterWatcher("/tovi/s3/bucket/dir/"));
  ASSERT_TRUE(monitor->RegisterWatcher("s3://bucket//dir"));  // the same location
  EXPECT_EQ(monitor->RegistrationCount("s3://bucket/dir"), 2u);
  EXPECT_EQ(monitor->WatcherCount(), 1u);
  ASSERT_TRUE(Watching());
  NotificationSender sender("s3://bucket/dir");
  NotificationSender other("s3://bucket/elsewhere");
  struct Case {
    const char* name;
    const char* control;  // before the post
    bool stream_breaks;
  };
  const Case kCases[] = {
      {"plain", "{}", false},
      {"split at every byte", "{\"split\": true}", false},
      {"oversized prefix", "{\"split\": false, \"oversized\": 1}", true},
      {"garbage before the frame", "{\"garbage\": 1}", true},
      {"dropped stream", "{\"drop\": true}", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(Watching());
    const uint64_t restarts = monitor->restarts();
    ASSERT_TRUE(relay_->Control(c.control));
    const std::string name = std::string("f-") + c.name;
    ASSERT_TRUE(sender.Push(Event(name)));
    ASSERT_TRUE(other.Push(Event(name + "-other")));
    sender.ProcessQueue();
    other.ProcessQueue();
    if (c.stream_breaks) {
      // The broken frame is lost; the watch opens again and the next post arrives.
      EXPECT_TRUE(Eventually([&] { return monitor->restarts() > restarts; }));
      ASSERT_TRUE(Watching());
      ASSERT_TRUE(sender.Push(Event(name + "-after")));
      sender.ProcessQueue();
      EXPECT_TRUE(Eventually([&] { return Received("s3://bucket//dir|" + name + "-after") == 1; }));
    } else {
      EXPECT_TRUE(Eventually([&] { return Received("s3://bucket//dir|" + name) == 1; }));
    }
  }
  EXPECT_EQ(Received("s3://bucket//dir|f-plain-other"), 0u);  // another channel
  EXPECT_EQ(sender.failed(), 0u);
  monitor->UnregisterWatcher("s3://bucket/dir");
  EXPECT_EQ(monitor->RegistrationCount("s3://bucket/dir"), 1u);
}

// A post the relay may take later (a 5xx answer, an answer that never comes, no relay at all)
// keeps its event, and the events after it, for a retry after a pause; one the relay refuses
// for good (4xx) is counted and dropped.
TEST_F(NotificationClientTest, FailedPostsAreCountedAndThoseTheRelayMayTakeLaterAreHeld) {
  NotificationSender sender("s3://bucket/dir");
  struct Case {
    const char* control;
    uint64_t sent;
    uint64_t failed;
    bool held;
  };
  const Case kCases[] = {
      {"{\"post_status\": [500]}", 0, 1, true},
      {"{\"post_status\": [503, 502]}", 0, 1, true},
      {"{\"post_status\": [404]}", 0, 1, false},
      {"{}", 1, 0, false},
      {"{\"post_silence\": 12}", 0, 1, true},  // longer than the 10 s limit of a post
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.control);
    ASSERT_TRUE(relay_->Control(c.control));
    const uint64_t sent = sender.sent();
    const uint64_t failed = sender.failed();
    const long long posts = relay_->Stat("posts");
    ASSERT_TRUE(sender.Push(Event("x")));
    sender.ProcessQueue();
    EXPECT_EQ(sender.sent() - sent, c.sent);
    EXPECT_EQ(sender.failed() - failed, c.failed);
    EXPECT_EQ(sender.HeldCount(), c.held ? 1u : 0u);
    if (!c.held) continue;
    // Queued behind the held event, a new one waits for it.
    ASSERT_TRUE(sender.Push(Event("behind")));
    sender.ProcessQueue();
    EXPECT_EQ(sender.HeldCount(), 2u);
    // The retries take both, in order, once the relay answers again.
    ASSERT_TRUE(Eventually([&] {
      sender.RetryHeld();
      return sender.HeldCount() == 0;
    }, 60));
    EXPECT_EQ(sender.sent() - sent, 2u);
    EXPECT_GE(relay_->Stat("posts") - posts, 2);
  }
  // A token made with another tag is refused by the relay.
  OptionSet::Global().notification_token_tag = "otherTag";
  const uint64_t failed = sender.failed();
  sender.Push(Event("y"));
  sender.ProcessQueue();
  EXPECT_EQ(sender.failed() - failed, 1u);
  EXPECT_EQ(sender.HeldCount(), 0u);
  EXPECT_GE(relay_->Stat("rejected"), 1);
  OptionSet::Global().notification_token_tag = "qbNotify";
}

// Events posted while the relay is away are held and reach a watch once it is back.
TEST_F(NotificationClientTest, EventsPostedWhileTheRelayIsAwayArriveOnceItIsBack) {
  NotificationMonitor* monitor = NotificationMonitor::Instance();
  ASSERT_TRUE(monitor->RegisterWatcher("s3://bucket"));
  ASSERT_TRUE(Watching());
  relay_->Stop();
  NotificationSender sender("s3://bucket");
  sender.Push(Event("while-away-1"));
  sender.Push(Event("while-away-2"));
  sender.ProcessQueue();
  EXPECT_EQ(sender.HeldCount(), 2u);
  relay_->Start();
  ASSERT_TRUE(relay_->ready());
  ASSERT_TRUE(relay_->Control("{\"echo\": true}"));
  ASSERT_TRUE(Eventually([&] { return relay_->Stat("open_watches") >= 1; }, 30));
  ASSERT_TRUE(Eventually([&] {
    sender.RetryHeld();
    return sender.HeldCount() == 0;
  }, 60));
  EXPECT_TRUE(Eventually([&] {
    return Received("s3://bucket//|while-away-1") == 1 && Received("s3://bucket//|while-away-2") == 1;
  }));
}

TEST_F(NotificationClientTest, WatcherReconnectsWithBackoffAfterTheRelayReturns) {
  NotificationMonitor* monitor = NotificationMonitor::Instance();
  ASSERT_TRUE(monitor->RegisterWatcher("s3://bucket"));
  ASSERT_TRUE(Watching());
  relay_->Stop();
  // While the relay is away the watch fails again and again, spaced out by the back-off.
  const uint64_t restarts = monitor->restarts();
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const uint64_t failures = monitor->restarts() - restarts;
  EXPECT_GE(failures, 1u);
  EXPECT_LE(failures, 6u);  // 0.25 + 0.5 + 1 + 2 s: a handful, not one per pass
  relay_->Start();
  ASSERT_TRUE(relay_->ready());
  ASSERT_TRUE(relay_->Control("{\"echo\": true}"));
  ASSERT_TRUE(Eventually([&] { return relay_->Stat("open_watches") >= 1; }, 30));
  NotificationSender sender("s3://bucket");
  sender.Push(Event("after-restart"));
  sender.ProcessQueue();
  EXPECT_TRUE(Eventually([&] { return Received("s3://bucket//|after-restart") == 1; }));
}

// The relay answers watches with redirects: a couple of hops on the same scheme are followed
// and the watch works; more hops than the limit, or a hop to another scheme, are not followed
// (the watch fails and is tried again later, and nothing reaches the relay in that scheme).
TEST_F(NotificationClientTest, WatcherFollowsOnlyAFewRedirectsOnTheSameScheme) {
  struct Case {
    const char* name;
    const char* control;
    bool watches;
  };
  const Case kCases[] = {
      {"two hops", "{\"redirect\": {\"hops\": 2}}", true},
      {"three hops", "{\"redirect\": {\"hops\": 3}}", true},
      {"more hops than followed", "{\"redirect\": {\"hops\": 5}}", false},
      {"another scheme", "{\"redirect\": {\"hops\": 1, \"scheme\": \"https\"}}", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    relay_ = std::make_unique<testing::NotifyRelay>(30);
    ASSERT_TRUE(relay_->ready());
    OptionSet::Global().notification_url = relay_->Url();
    ASSERT_TRUE(relay_->Control("{\"echo\": true}"));
    ASSERT_TRUE(relay_->Control(c.control));
    NotificationMonitor* monitor = NotificationMonitor::Instance();
    ASSERT_TRUE(monitor->RegisterWatcher("s3://bucket/redirected"));
    if (c.watches) {
      ASSERT_TRUE(Watching());
      NotificationSender sender("s3://bucket/redirected");
      const std::string name = std::string("r-") + c.name;
      sender.Push(Event(name));
      sender.ProcessQueue();
      EXPECT_TRUE(Eventually([&] { return Received("s3://bucket//redirected|" + name) == 1; }));
    } else {
      // Two failed attempts, then look at what the relay saw.
      const uint64_t restarts = monitor->restarts();
      ASSERT_TRUE(Eventually([&] { return monitor->restarts() >= restarts + 2; }, 30));
      EXPECT_GE(relay_->Stat("redirects"), 1);
      EXPECT_EQ(relay_->Stat("watches"), 0);  // no watch request reached its end
      EXPECT_EQ(relay_->Stat("garbled"), 0);  // no TLS hello came to the plain port
    }
    NotificationMonitor::Destroy();
  }
}

TEST_F(NotificationClientTest, IdleEndTeachesTheHeartbeat) {
  relay_ = std::make_unique<testing::NotifyRelay>(3);
  ASSERT_TRUE(relay_->ready());
  OptionSet::Global().notification_url = relay_->Url();
  NotificationWatcher::ResetHeartbeatInterval();
  NotificationMonitor* monitor = NotificationMonitor::Instance();
  ASSERT_TRUE(monitor->RegisterWatcher("s3://bucket/hb"));
  // A 504 after 3 s teaches 2 s; the next watches ask for heartbeats and get them.
  EXPECT_TRUE(Eventually([] { return NotificationWatcher::HeartbeatInterval() == 2; }, 30));
  NotificationWatcher::ResetHeartbeatInterval();
}

}  // namespace
}  // namespace tovi::notify
