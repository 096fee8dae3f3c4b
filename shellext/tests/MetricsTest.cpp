// The run state and the admission of a paste: the state changes, the 2 GiB in-flight limit
// and the release of waiters by a cancel.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "shellext/Metrics.h"

namespace tovi::shellext {
namespace {

constexpr uint64_t kGiB = uint64_t{1} << 30;

// Polls `done` every 10 ms for at most 20 s.
template <typename Pred>
bool Eventually(Pred done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

TEST(MetricsTest, StateChangesFollowRequestsAndChecks) {
  struct Case {
    const char* name;
    void (*steps)(Metrics&);
    JobState state;
    bool cancelled;  // what CheckCancelled then answers
  };
  const Case kCases[] = {
      {"running", [](Metrics&) {}, JobState::Running, false},
      {"paused", [](Metrics& m) { m.Pause(); }, JobState::Paused, false},
      {"resumed", [](Metrics& m) { m.Pause(); m.Resume(); }, JobState::Running, false},
      {"cancel requested", [](Metrics& m) { m.RequestCancel(); }, JobState::Cancelled, true},
      {"pause after a cancel request", [](Metrics& m) { m.RequestCancel(); m.Pause(); },
       JobState::Cancelled, true},
      {"request on cancelled",
       [](Metrics& m) { m.RequestCancel(); m.CheckCancelled(); m.RequestCancel(); },
       JobState::Cancelled, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Metrics m;
    c.steps(m);
    EXPECT_EQ(m.CheckCancelled(), c.cancelled);
    EXPECT_EQ(m.State(), c.state);
  }
}

TEST(MetricsTest, AdmissionWaitsAtTwoGibibytesAndACancelReleasesTheWaiters) {
  Metrics m;
  m.AcquireInFlight(5 * kGiB);  // alone, a file above the limit is admitted
  std::atomic<bool> admitted{false};
  std::thread waiter([&] {
    m.AcquireInFlight(1);
    admitted = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(admitted.load());
  m.ReleaseInFlight(5 * kGiB);
  EXPECT_TRUE(Eventually([&] { return admitted.load(); }));
  waiter.join();
  m.ReleaseInFlight(1);

  // Two of 1.5 GiB are both admitted; a third waits until a cancel request.
  m.AcquireInFlight(3 * kGiB / 2);
  m.AcquireInFlight(3 * kGiB / 2);
  admitted = false;
  std::thread third([&] {
    m.AcquireInFlight(kGiB);
    admitted = true;
  });
  m.RequestCancel();
  EXPECT_TRUE(Eventually([&] { return admitted.load(); }));
  third.join();
  EXPECT_EQ(m.inFlightItems.load(), 3u);
  EXPECT_TRUE(m.CheckCancelled());
}

TEST(MetricsTest, NoItemCountsAsDoneOnceTheJobIsCancelled) {
  Metrics m;
  m.CountItemDone();
  m.RequestCancel();
  m.CountItemDone();  // a request alone does not stop the count
  m.CheckCancelled();
  m.CountItemDone();
  EXPECT_EQ(m.itemsDone.load(), 2u);
}

}  // namespace
}  // namespace tovi::shellext
