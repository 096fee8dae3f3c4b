// The FAULT INJECTOR (FaultyObjectClient) itself, over the in-memory store, and the fault
// scenarios a back end must survive, over both stores (in memory and the S3 wire client on
// moto_server or TOVI_TEST_S3_ENDPOINT) under the retry policy with a clock that records
// instead of sleeping.
#include <gtest/gtest.h>

#include "cloudapi/http/RetryExponential.h"
#include "cloudapi/http/tests/RecordingRetryClock.h"
#include "cloudapi/objects/testsupport/FaultyObjectClient.h"
#include "cloudapi/objects/testsupport/MemoryObjectStore.h"
#include "cloudapi/objects/tests/ObjectStoreTargets.h"

namespace tovi::objects {
namespace {

using RecordingClock = tovi::testing::RecordingRetryClock;

template <class Call>
auto Retried(Call call, RecordingClock& clock) {
  RetryExponential policy("test", 12, 10, 1000, 3.0f, nullptr, RetrySettings{}, clock);
  return policy.Execute(
      call, [](const auto& r) { return r.status.ok() || !r.status.retryable; },
      [](const auto& r) { return r.status.retry_after_ms; });
}

std::vector<bool> Outcomes(uint64_t seed) {
  MemoryObjectStore store;
  store.CreateBucket("bkt");
  FaultPlan plan;
  plan.seed = seed;
  plan.fail_rate = 0.3;
  FaultyObjectClient faulty(store, plan);
  std::vector<bool> ok;
  for (int i = 0; i < 200; ++i)
    ok.push_back(faulty.Put("bkt", "k" + std::to_string(i), "x", {}).ok());
  return ok;
}

TEST(FaultyObjectClientTest, TheSameSeedGivesTheSameFaults) {
  const std::vector<bool> a = Outcomes(7), b = Outcomes(7), c = Outcomes(8);
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  const auto failures = std::count(a.begin(), a.end(), false);
  EXPECT_GT(failures, 30);
  EXPECT_LT(failures, 90);
}

TEST(FaultyObjectClientTest, LostAnswersApplyLostWritesDoNot) {
  MemoryObjectStore store;
  store.CreateBucket("bkt");
  FaultPlan plan;
  plan.lost_answer_rate = 1;
  FaultyObjectClient faulty(store, plan);
  auto answer_lost = faulty.Put("bkt", "applied", "body", {});
  EXPECT_EQ(answer_lost.status.code, ObjectErrc::kUnavailable);
  EXPECT_TRUE(answer_lost.status.retryable);
  EXPECT_TRUE(store.Head("bkt", "applied").ok());

  plan.lost_answer_rate = 0;
  plan.lost_write_rate = 1;
  faulty.SetPlan(plan);
  auto lost = faulty.Put("bkt", "vanished", "body", {});
  ASSERT_TRUE(lost.ok());
  EXPECT_EQ(lost.value.etag, MemoryObjectStore::ETagOf("body"));
  EXPECT_EQ(store.Head("bkt", "vanished").status.code, ObjectErrc::kNotFound);
  EXPECT_TRUE(faulty.Delete("bkt", "applied").ok());
  EXPECT_TRUE(store.Head("bkt", "applied").ok());
  const FaultCounts counts = faulty.counts();
  EXPECT_EQ(counts.lost_answers, 1);
  EXPECT_EQ(counts.lost_writes, 2);
}

TEST(FaultyObjectClientTest, DelayedWritesBecomeVisibleLaterInOrder) {
  MemoryObjectStore store;
  store.CreateBucket("bkt");
  ASSERT_TRUE(store.Put("bkt", "k", "old", {}).ok());
  FaultPlan plan;
  plan.delay_rate = 1;
  plan.delay_calls = 3;
  FaultyObjectClient faulty(store, plan);
  ASSERT_TRUE(faulty.Put("bkt", "k", "new", {}).ok());
  ASSERT_TRUE(faulty.Delete("bkt", "gone-later").ok());  // a second delayed write
  auto read = [&] {
    GetRequest r;
    r.bucket = "bkt";
    r.key = "k";
    return faulty.Get(r).value.body;
  };
  EXPECT_EQ(read(), "old");  // the delete and this read: the put's first two later calls
  EXPECT_EQ(read(), "new");  // applied before its third
  FaultyObjectClient later(store, plan);
  ASSERT_TRUE(later.Put("bkt", "k", "newest", {}).ok());
  EXPECT_EQ(store.Get(GetRequest{"bkt", "k", -1, -1, "", nullptr}).value.body, "new");
  later.ApplyDelayedWrites();
  EXPECT_EQ(store.Get(GetRequest{"bkt", "k", -1, -1, "", nullptr}).value.body, "newest");
}

TEST(FaultyObjectClientTest, ScriptedFaultHitsTheChosenCall) {
  MemoryObjectStore store;
  store.CreateBucket("bkt");
  for (int i = 0; i < 5; ++i)
    store.Put("bkt", "k" + std::to_string(i), "x", {});
  FaultyObjectClient faulty(store, FaultPlan{});
  ObjectStatus denied = ObjectStatus::Error(ObjectErrc::kAccessDenied, "scripted");
  faulty.FailNext(ObjectOp::kList, denied, 1);  // the second page
  ListRequest r;
  r.bucket = "bkt";
  r.max_keys = 2;
  // A failed page fails the listing: nothing gathered before it is handed out as the whole.
  auto all = ListAll(faulty, r);
  EXPECT_EQ(all.status.code, ObjectErrc::kAccessDenied);
  EXPECT_TRUE(all.value.objects.empty());
  auto again = ListAll(faulty, r);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.value.objects.size(), 5u);
  EXPECT_EQ(faulty.counts().scripted, 1);
}

using testing::ObjectStoreTest;
class FaultScenarioTest : public ObjectStoreTest {};

// Writes retried through failed calls, throttling and lost answers each land once, with the
// body written; throttled retries wait what the answer asked for.
TEST_P(FaultScenarioTest, RetriedWritesLandDespiteFailuresThrottlingAndLostAnswers) {
  FaultPlan plan;
  plan.seed = 42;
  plan.fail_rate = 0.2;
  plan.throttle_rate = 0.1;
  plan.throttle_retry_after_ms = 1500;
  plan.lost_answer_rate = 0.2;
  FaultyObjectClient faulty(client(), plan);
  RecordingClock clock;
  for (int i = 0; i < 20; ++i) {
    const std::string key = Key("f" + std::to_string(i));
    auto put = Retried([&] { return faulty.Put(bucket(), key, "body " + key, {}); }, clock);
    ASSERT_TRUE(put.ok()) << key << ": " << put.status.message;
  }
  ListRequest r;
  r.bucket = bucket();
  r.prefix = target_->prefix();
  auto all = ListAll(client(), r);
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all.value.objects.size(), 20u);
  for (const auto& o : all.value.objects) {
    GetRequest g;
    g.bucket = bucket();
    g.key = o.key;
    EXPECT_EQ(client().Get(g).value.body, "body " + o.key);
  }
  const FaultCounts counts = faulty.counts();
  EXPECT_GT(counts.failed + counts.lost_answers, 0);
  ASSERT_GT(counts.throttled, 0);
  EXPECT_EQ(std::count(clock.sleeps_.begin(), clock.sleeps_.end(), 1500), counts.throttled);
}

// A create-only-if-absent whose answer was lost finds its own object on the retry (412): the
// caller tells its own write from another's by the ETag, never by the status alone.
TEST_P(FaultScenarioTest, RetriedCreateAfterALostAnswerMeetsItsOwnObject) {
  FaultyObjectClient faulty(client(), FaultPlan{});
  const std::string key = Key("exclusive");
  PutOptions once;
  once.if_none_match = true;
  FaultPlan lose;
  lose.lost_answer_rate = 1;
  faulty.SetPlan(lose);
  auto first = faulty.Put(bucket(), key, "mine", once);
  EXPECT_TRUE(first.status.retryable);
  faulty.SetPlan(FaultPlan{});
  auto retry = faulty.Put(bucket(), key, "mine", once);
  EXPECT_EQ(retry.status.code, ObjectErrc::kPreconditionFailed);
  auto head = client().Head(bucket(), key);
  ASSERT_TRUE(head.ok());
  EXPECT_EQ(head.value.etag, MemoryObjectStore::ETagOf("mine"));
}

INSTANTIATE_TEST_SUITE_P(Stores, FaultScenarioTest,
                         ::testing::ValuesIn(testing::kObjectStoreKinds),
                         testing::ObjectStoreKindName);

}  // namespace
}  // namespace tovi::objects
