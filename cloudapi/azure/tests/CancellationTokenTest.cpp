// Cancellation sources, tokens and linked sources.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "cloudapi/azure/CancellationToken.h"

namespace tovi::azure {
namespace {

TEST(CancellationTokenTest, CancelRunsEachCallbackOnceAndWakesWaiters) {
  CancellationSource source;
  CancellationToken token = source.Token();
  std::atomic<int> runs{0};
  token.Register([&] { ++runs; });
  const uint64_t forgotten = token.Register([&] { runs += 100; });
  token.Unregister(forgotten);
  EXPECT_FALSE(token.IsCancelled());

  std::thread waiter([&] { EXPECT_TRUE(token.WaitFor(std::chrono::seconds(60))); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  source.Cancel();
  source.Cancel();
  waiter.join();
  EXPECT_TRUE(token.IsCancelled());
  EXPECT_EQ(runs.load(), 1);

  // Registering on a cancelled token runs the callback at once.
  EXPECT_EQ(token.Register([&] { ++runs; }), 0u);
  EXPECT_EQ(runs.load(), 2);
  EXPECT_TRUE(token.WaitFor(std::chrono::seconds(60)));
}

TEST(CancellationTokenTest, LinkedSourcesFollowTheirParentOnly) {
  CancellationSource parent;
  CancellationSource child(parent.Token());
  CancellationSource other_child(parent.Token());
  other_child.Cancel();
  EXPECT_FALSE(parent.IsCancelled());  // a child's cancellation leaves the parent running
  EXPECT_FALSE(child.IsCancelled());
  {
    CancellationSource short_lived(parent.Token());
  }  // gone before its parent: nothing left to reach
  parent.Cancel();
  EXPECT_TRUE(child.IsCancelled());
  EXPECT_TRUE(child.Token().IsCancelled());

  CancellationSource late(parent.Token());  // linked to an already cancelled token
  EXPECT_TRUE(late.IsCancelled());
}

TEST(CancellationTokenTest, DefaultTokenIsNeverCancelled) {
  CancellationToken none;
  EXPECT_FALSE(none.CanBeCancelled());
  EXPECT_FALSE(none.IsCancelled());
  EXPECT_FALSE(none.WaitFor(std::chrono::milliseconds(1)));
  EXPECT_EQ(none.Register([] { FAIL() << "never runs"; }), 0u);
}

}  // namespace
}  // namespace tovi::azure
