// The listing read-ahead's bookkeeping on its own pool: one listing per directory, a queued one
// given up to a caller who lists it itself, a running one waited for, a bound on what waits,
// and a stop that drops what has not started.
#include "tovifs/metadata/ListingReadAhead.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

namespace tovi {
namespace {

using namespace std::chrono_literals;

// Holds a listing running until released.
class Gate {
 public:
  void Wait() { opened_.wait(false); }
  void Open() {
    opened_ = true;
    opened_.notify_all();
  }

 private:
  std::atomic<bool> opened_{false};
};

bool Eventually(const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) {
      return false;
    }
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Takes every worker with a listing held at the gate; `started` counts those running.
void FillWorkers(ListingReadAhead& ahead, Gate& gate, std::atomic<int>& started) {
  for (int i = 0; i < ListingReadAhead::kThreads; ++i) {
    ASSERT_TRUE(ahead.Offer("/busy/" + std::to_string(i) + "/", [&] {
      ++started;
      gate.Wait();
    }));
  }
  ASSERT_TRUE(Eventually([&] { return started.load() == ListingReadAhead::kThreads; }));
}

TEST(ListingReadAheadTest, ADirectoryIsListedOnceAndAQueuedListingGoesToTheCallerWhoNeedsIt) {
  ListingReadAhead ahead;
  Gate gate;
  std::atomic<int> started{0};
  ASSERT_NO_FATAL_FAILURE(FillWorkers(ahead, gate, started));
  std::atomic<int> listed{0};
  ASSERT_TRUE(ahead.Offer("/d/", [&] { ++listed; }));
  EXPECT_FALSE(ahead.Offer("/d/", [&] { ++listed; })) << "offered twice while queued";
  // The caller lists /d/ itself: the queued read-ahead is given up, nothing is waited for.
  EXPECT_FALSE(ahead.AwaitListing("/d/", 10s));
  gate.Open();
  ASSERT_TRUE(Eventually([&] { return ahead.Pending() == 0; }));
  EXPECT_EQ(listed.load(), 0) << "a listing given up to its caller still ran";
  EXPECT_FALSE(ahead.AwaitListing("/never/", 10s)) << "nothing to wait for";
}

TEST(ListingReadAheadTest, ARunningListingIsWaitedForWithinItsBound) {
  ListingReadAhead ahead;
  Gate gate;
  std::atomic<bool> running{false};
  ASSERT_TRUE(ahead.Offer("/d/", [&] {
    running = true;
    gate.Wait();
  }));
  ASSERT_TRUE(Eventually([&] { return running.load(); }));
  EXPECT_FALSE(ahead.AwaitListing("/d/", 20ms)) << "the bound ran out while it still ran";
  auto waited = std::async(std::launch::async, [&] { return ahead.AwaitListing("/d/", 30s); });
  // Opened once the caller waits: a listing that ended before it came has nothing to wait for.
  EXPECT_TRUE(Eventually([&] { return ahead.Waiting() == 1; }));
  gate.Open();
  EXPECT_TRUE(waited.get());
  EXPECT_TRUE(ahead.Offer("/d/", [] {})) << "an ended listing may be offered again";
}

TEST(ListingReadAheadTest, OnlyABoundedNumberWaitsAndTheStopDropsThem) {
  ListingReadAhead ahead;
  Gate gate;
  std::atomic<int> started{0};
  ASSERT_NO_FATAL_FAILURE(FillWorkers(ahead, gate, started));
  std::atomic<int> listed{0};
  size_t taken = 0;
  for (size_t i = 0; i < 2 * ListingReadAhead::kMaxWaiting; ++i) {
    taken += ahead.Offer("/w/" + std::to_string(i) + "/", [&] { ++listed; }) ? 1 : 0;
  }
  EXPECT_EQ(taken + ListingReadAhead::kThreads, ListingReadAhead::kMaxWaiting);
  std::thread opener([&] {
    std::this_thread::sleep_for(50ms);
    gate.Open();
  });
  ahead.Stop();  // waits for the running ones, drops the queued
  opener.join();
  EXPECT_EQ(listed.load(), 0);
  EXPECT_EQ(ahead.Pending(), 0u);
  EXPECT_FALSE(ahead.Offer("/late/", [] {})) << "offered after the stop";
}

}  // namespace
}  // namespace tovi
