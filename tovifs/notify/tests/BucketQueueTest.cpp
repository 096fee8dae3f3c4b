// The bucket queue's ordering, completion, batching, burst and coarse rules, driven cycle by
// cycle with a clock the test sets. The output records what the queue sends.
#include <gtest/gtest.h>

#include <functional>

#include "tovifs/notify/BucketQueue.h"

namespace tovi::notify {
namespace {

struct Sent {
  std::string channel;  // folder, or the bucket root for root events
  uint8_t type;
  std::string arg1;
};

class RecordingOutput : public BucketQueueOutput {
 public:
  void SendFine(const std::string& folder, const std::vector<FsEvent>& events) override {
    for (const FsEvent& e : events) sent.push_back({folder, e.event_, e.arg1_});
  }
  void SendRoot(const std::string& root, const FsEvent& e) override {
    sent.push_back({root, e.event_, e.arg1_});
  }
  std::vector<Sent> Take() {
    std::vector<Sent> out;
    out.swap(sent);
    return out;
  }
  std::vector<Sent> sent;
};

class BucketQueueTest : public ::testing::Test {
 protected:
  std::unique_ptr<BucketQueue> Make(int32_t ticks = 1) {
    BucketQueue::Settings s;
    s.coarse_delay_ticks = ticks;
    BucketQueueClock clock{[this] { return steady_ns_; }, [this] { return system_us_; }};
    return std::make_unique<BucketQueue>(
        "s3://bucket", &out_, s, clock,
        [this](const std::string& uri, uint8_t kind, int64_t id) {
          stale_.push_back(uri + ":" + std::to_string(kind) + ":" + std::to_string(id));
        });
  }
  FsEvent Ev(uint8_t type, const std::string& name, int64_t id) {
    FsEvent e;
    e.event_ = type;
    e.arg1_ = name;
    e.match_id = id;
    e.filesize_ = -1;
    e.event_created_timestamp_ = system_us_;
    return e;
  }
  void Advance(int64_t ms) {
    steady_ns_ += ms * 1'000'000;
    system_us_ += ms * 1000;
  }
  RecordingOutput out_;
  std::vector<std::string> stale_;
  int64_t steady_ns_ = 1'000'000'000'000;
  int64_t system_us_ = 1'700'000'000'000'000;
};

TEST_F(BucketQueueTest, ThresholdDecidesFineOrCoarse) {
  struct Case {
    int events;
    size_t first_cycle_sends;
    uint8_t first_type;
  };
  const Case kCases[] = {{10, 10, FsEvent::MODIFIED_TIME}, {11, 1, FsEvent::MULTIPLE_CHANGES}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.events);
    auto q = Make();
    for (int i = 0; i < c.events; ++i) {
      q->File("/d", "f" + std::to_string(i), Ev(FsEvent::MODIFIED_TIME, "f", 100 + i));
    }
    q->RunCycle();
    auto sent = out_.Take();
    ASSERT_EQ(sent.size(), c.first_cycle_sends);
    EXPECT_EQ(sent[0].type, c.first_type);
    EXPECT_EQ(sent[0].channel, c.first_type == FsEvent::MULTIPLE_CHANGES ? "s3://bucket" : "s3://bucket/d");
    Advance(100);
    q->RunCycle();
    sent = out_.Take();
    if (c.events == 10) {
      ASSERT_EQ(sent.size(), 1u);  // the directory-changed event, one cycle later
      EXPECT_EQ(sent[0].type, FsEvent::IS_DIR | FsEvent::MODIFIED_TIME);
      EXPECT_EQ(sent[0].channel, "s3://bucket");
      EXPECT_EQ(sent[0].arg1, "/d");
    } else {
      EXPECT_TRUE(sent.empty());
    }
  }
}

// Unsent counts an event from its filing until the cycle that hands it to the output has ended:
// while it waits for its completion, behind another, while the output sends it (which may wait
// for the change to reach the bucket), and a directory event delayed to a later cycle.
TEST_F(BucketQueueTest, UnsentCountsEveryEventUntilItsCycleHasHandedItOut) {
  std::unique_ptr<BucketQueue> q;
  size_t unsent_while_sending = 0;
  class Watching : public RecordingOutput {
   public:
    std::function<void()> on_send;
    void SendFine(const std::string& folder, const std::vector<FsEvent>& events) override {
      on_send();
      RecordingOutput::SendFine(folder, events);
    }
  } output;
  output.on_send = [&] {
    unsent_while_sending = q->Unsent();
  };
  BucketQueueClock clock{[this] { return steady_ns_; },
                         [this] {
                           return system_us_;
                         }};
  q = std::make_unique<BucketQueue>("s3://bucket", &output, BucketQueue::Settings{}, clock);
  EXPECT_EQ(q->Unsent(), 0u);
  q->File("/d", "new", Ev(FsEvent::CREATED, "new", 1));       // waits for its completion
  q->File("/d", "other", Ev(FsEvent::FILESIZE, "other", 2));  // complete, but behind it
  struct Step {
    const char* name;
    std::function<void()> act;
    size_t unsent_after;
    size_t sent_after;
  };
  const Step kSteps[] = {
      {"a cycle before the completion", [&] { q->RunCycle(); }, 2, 0},
      {"the completion",
       [&] { q->File("/d", "new", Ev(FsEvent::CREATED | FsEvent::COMPLETED, "new", 1)); }, 2, 0},
      {"the cycle that sends both", [&] { q->RunCycle(); }, 1, 2},  // the directory event waits
      {"the cycle of the directory event", [&] { q->RunCycle(); }, 0, 3},
  };
  for (const Step& step : kSteps) {
    SCOPED_TRACE(step.name);
    step.act();
    EXPECT_EQ(q->Unsent(), step.unsent_after);
    EXPECT_EQ(output.sent.size(), step.sent_after);
    Advance(100);
  }
  // While the output sent the two, they still counted (with the directory event not yet made).
  EXPECT_EQ(unsent_while_sending, 2u);
}

TEST_F(BucketQueueTest, CoarseDelayTicks) {
  struct Case {
    int32_t ticks;
    int cycle_of_dir_event;  // 0: the cycle of the fine send
  };
  const Case kCases[] = {{0, 0}, {1, 1}, {3, 3}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.ticks);
    auto q = Make(c.ticks);
    q->File("/d", "f", Ev(FsEvent::FILESIZE, "f", 1));
    for (int cycle = 0; cycle <= 4; ++cycle) {
      q->RunCycle();
      Advance(100);
      bool dir_event = false;
      for (const Sent& s : out_.Take()) {
        dir_event = dir_event || s.type == (FsEvent::IS_DIR | FsEvent::MODIFIED_TIME);
      }
      EXPECT_EQ(dir_event, cycle == c.cycle_of_dir_event) << "cycle " << cycle;
    }
  }
}

TEST_F(BucketQueueTest, BurstIsFoldedIntoOneMultipleChanges) {
  auto q = Make(0);
  q->File("/d", "a", Ev(FsEvent::FILESIZE, "a", 1));
  q->RunCycle();
  ASSERT_EQ(out_.Take().size(), 2u);  // fine send and directory event
  Advance(50);
  q->File("/d", "b", Ev(FsEvent::FILESIZE, "b", 2));
  q->File("/d", "c", Ev(FsEvent::FILESIZE, "c", 3));
  int multiple = 0;
  int64_t elapsed = 50;
  for (int cycle = 0; cycle < 12; ++cycle) {
    Advance(50);
    elapsed += 50;
    q->RunCycle();
    for (const Sent& s : out_.Take()) {
      ASSERT_EQ(s.type, FsEvent::MULTIPLE_CHANGES);
      EXPECT_GE(elapsed, 500);
      ++multiple;
    }
  }
  EXPECT_EQ(multiple, 1);
  // A cycle without events brings the directory back to fine-grained sends.
  Advance(100);
  q->RunCycle();
  q->File("/d", "e", Ev(FsEvent::FILESIZE, "e", 4));
  q->RunCycle();
  auto sent = out_.Take();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0].type, FsEvent::FILESIZE);
}

TEST_F(BucketQueueTest, EventsLeaveInMatchIdOrderOnceComplete) {
  auto q = Make(5);
  q->File("/", "new", Ev(FsEvent::CREATED, "new", 7));
  q->File("/", "other", Ev(FsEvent::MODIFIED_TIME, "other", 8));
  q->RunCycle();
  EXPECT_TRUE(out_.Take().empty());  // 8 is complete but waits for 7
  q->File("/", "new", Ev(FsEvent::CREATED | FsEvent::COMPLETED, "new", 7));
  q->RunCycle();
  auto sent = out_.Take();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].type, FsEvent::CREATED);  // the COMPLETED itself is not sent
  EXPECT_EQ(sent[0].channel, "s3://bucket/");
  EXPECT_EQ(sent[1].arg1, "other");
  // A DELETED|COMPLETED without an announcement is dropped; a CREATED|COMPLETED goes at once.
  Advance(1000);
  q->RunCycle();  // a quiet cycle: the root directory is idle again
  q->File("/", "g", Ev(FsEvent::DELETED | FsEvent::COMPLETED, "g", 0));
  q->File("/", "h", Ev(FsEvent::CREATED | FsEvent::COMPLETED, "h", 0));
  q->RunCycle();
  sent = out_.Take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].arg1, "h");
}

TEST_F(BucketQueueTest, StaleAnnouncementIsReleasedAndForgotten) {
  auto q = Make(5);
  q->File("/d", "never", Ev(FsEvent::CREATED | FsEvent::IS_DIR, "never", 3));
  q->File("/d", "later", Ev(FsEvent::FILESIZE, "later", 4));
  Advance(9000);
  q->RunCycle();
  EXPECT_TRUE(out_.Take().empty());
  Advance(1100);
  q->RunCycle();
  auto sent = out_.Take();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].arg1, "never");
  EXPECT_EQ(stale_, std::vector<std::string>{"s3://bucket/d/never:2:3"});
}

// The DELETED of a name whose queued delete then failed: still pending, it is withdrawn and
// never sent, and the events it held back leave; already released (stale), it stays sent and
// the name's CREATED follows it, so that peers end with the name that the bucket still holds.
// A delete that was done completes its DELETED as before.
TEST_F(BucketQueueTest, AFailedDeleteWithdrawsItsAnnouncementOrFollowsItWithACreate) {
  const uint8_t kCreatedDone = FsEvent::CREATED | FsEvent::COMPLETED;
  {
    SCOPED_TRACE("withdrawn while pending");
    auto q = Make(5);
    q->File("/d", "kept", Ev(FsEvent::DELETED, "kept", 20));
    q->File("/d", "after", Ev(FsEvent::MODIFIED_TIME, "after", 21));
    q->RunCycle();
    EXPECT_TRUE(out_.Take().empty());
    EXPECT_TRUE(q->Withdraw("/d", "kept", Ev(kCreatedDone, "kept", 20)));
    q->RunCycle();
    auto sent = out_.Take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].arg1, "after");
    EXPECT_EQ(q->QueuedCount(), 0u);
    Advance(11000);
    q->RunCycle();
    for (const Sent& e : out_.Take())
      EXPECT_NE(e.arg1, "kept");
    EXPECT_TRUE(stale_.empty());
  }
  {
    SCOPED_TRACE("released before the failure");
    auto q = Make(5);
    q->File("/d", "late", Ev(FsEvent::DELETED, "late", 30));
    Advance(10100);
    q->RunCycle();
    auto sent = out_.Take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].type, FsEvent::DELETED);
    Advance(1000);
    q->RunCycle();  // the directory is idle again
    out_.Take();
    EXPECT_TRUE(q->Withdraw("/d", "late", Ev(kCreatedDone, "late", 30)));
    q->RunCycle();
    sent = out_.Take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].type, kCreatedDone);
    EXPECT_EQ(sent[0].arg1, "late");
  }
  {
    SCOPED_TRACE("done");
    auto q = Make(5);
    q->File("/d", "gone", Ev(FsEvent::DELETED, "gone", 40));
    q->File("/d", "gone", Ev(FsEvent::DELETED | FsEvent::COMPLETED, "gone", 40));
    q->RunCycle();
    auto sent = out_.Take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].type, FsEvent::DELETED);
  }
}

TEST_F(BucketQueueTest, QueueIsBounded) {
  auto q = Make();
  for (size_t i = 0; i < BucketQueue::kMaxQueued; ++i) {
    ASSERT_TRUE(q->File("/d", "f", Ev(FsEvent::CREATED, "f", static_cast<int64_t>(i + 1))));
  }
  EXPECT_FALSE(q->File("/d", "f", Ev(FsEvent::CREATED, "f", 1'000'000)));
  EXPECT_EQ(q->dropped(), 1u);
  EXPECT_EQ(q->QueuedCount(), BucketQueue::kMaxQueued);
}

}  // namespace
}  // namespace tovi::notify
