/*
 * Checks the table that carries a copy or move request from its source to its target under a
 * token. Register stores the source and returns the token, SetTarget completes the entry, Find
 * reads it and Take consumes it. The owner is compared on each of these later calls, and requests
 * expire by age during sweeps.
 */
#include <gtest/gtest.h>

#include "tovifs/winfsp/RemoteCopyRequests.h"

namespace tovi::frontend {
namespace {

const RequestOwner kOwner{100, 1000};

TEST(RemoteCopyRequestsTest, TokensAreDistinctLowercaseHex) {
  std::string a = RemoteCopyRequests::NewToken();
  std::string b = RemoteCopyRequests::NewToken();
  EXPECT_NE(a, b);
  for (const std::string& t : {a, b}) {
    ASSERT_EQ(t.size(), 32u);
    EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos) << t;
  }
}

TEST(RemoteCopyRequestsTest, TakeIsSingleUseAndTargetNeedsAKnownToken) {
  RemoteCopyRequests table;
  std::string token = table.Register("/src/f", kOwner);
  EXPECT_FALSE(table.SetTarget("0123", kOwner, "/dst/f", 1));
  ASSERT_TRUE(table.SetTarget(token, kOwner, "/dst/f", 1));
  auto found = table.Find(token, kOwner);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->source, "/src/f");
  EXPECT_EQ(found->target, "/dst/f");
  EXPECT_EQ(found->move, 1);
  ASSERT_TRUE(table.Take(token, kOwner));
  EXPECT_FALSE(table.Take(token, kOwner));
  EXPECT_FALSE(table.Find(token, kOwner));
}

TEST(RemoteCopyRequestsTest, TokenIsHonouredOnlyForItsProcessAndUser) {
  RemoteCopyRequests table;
  std::string token = table.Register("/src/f", kOwner);
  // Each row differs from kOwner in one field, so both fields must match.
  const RequestOwner kOthers[] = {{101, 1000}, {100, 1001}};
  for (const RequestOwner& other : kOthers) {
    SCOPED_TRACE(other.pid);
    EXPECT_FALSE(table.Find(token, other));
    EXPECT_FALSE(table.SetTarget(token, other, "/x", 1));
    EXPECT_FALSE(table.Take(token, other));
  }
  EXPECT_TRUE(table.Take(token, kOwner));  // the failed attempts did not consume it
}

TEST(RemoteCopyRequestsTest, SweepDropsRequestsOlderThanSixtySeconds) {
  RemoteCopyRequests table;
  // Times are in seconds and passed in, so nothing waits. At t0 the last sweep is 60 s back and a
  // new one runs: age 61 is dropped, age 60 is just kept.
  const int64_t t0 = 1000000;
  table.Sweep(t0 - 60);  // the previous sweep
  std::string old_one = table.Register("/old", kOwner, t0 - 61);
  std::string kept = table.Register("/kept", kOwner, t0 - 60);
  table.Sweep(t0 - 1);  // too early: nothing happens
  EXPECT_TRUE(table.Find(old_one, kOwner));
  table.Sweep(t0);
  EXPECT_FALSE(table.Find(old_one, kOwner));  // created 61 s before the sweep
  EXPECT_TRUE(table.Find(kept, kOwner));      // created 60 s before
  // Registration sweeps too, so abandoned requests do not pile up.
  table.Register("/new", kOwner, t0 + 200);
  // At t0 + 200 this request is 260 s old, so only /new is left.
  EXPECT_FALSE(table.Find(kept, kOwner));
  EXPECT_EQ(table.Size(), 1u);
}

}  // namespace
}  // namespace tovi::frontend
