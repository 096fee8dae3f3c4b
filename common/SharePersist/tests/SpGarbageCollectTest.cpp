// The bounded garbage collection on a real database: passes, the shared owner field with real
// child processes, and the directory records' sweep callback.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "common/SharePersist/ProcessIdentity.h"
#include "common/SharePersist/SharePersist.h"
#include "common/SharePersist/SpDirRecord.h"
#include "common/SharePersist/tests/SpTestSupport.h"

namespace tovi {
namespace {

using test::AsRecord;
using test::MakeRecord;

class GarbageCollectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = std::make_unique<SharePersist>(dir_.path(), nullptr);
    ASSERT_TRUE(store_->Good());
    control_ = store_->Control();
    ASSERT_NE(control_, nullptr);
  }
  SpKey128 Key(int i) { return SpKey128::FromPath(kSpClassFileValue, "/r" + std::to_string(i)); }
  void PutAged(int first, int count, int64_t age_ms) {
    auto rec = MakeRecord(kSpClassFileValue, 32, Now() - age_ms, 0);
    SpReadWriteSession s = store_->StartReadWriteSession(HideEnum::kNoTransID, "fill");
    for (int i = first; i < first + count; ++i)
      ASSERT_TRUE(s.Put(Key(i), AsRecord(rec)));
  }
  int Present(int first, int count) {
    SpReadSession s = store_->StartReadSession();
    int n = 0;
    for (int i = first; i < first + count; ++i)
      n += s.Get(Key(i)) != nullptr;
    return n;
  }
  // Passes are rate-limited by the shared last-start time; tests make the next one due.
  int64_t Pass(int64_t steps, int64_t keys) {
    control_->Store(control_->lastStart, 0);
    return store_->GarbageCollect(steps, keys, 10);
  }

  test::TempDir dir_;
  test::ScopedEnv geometry_{"TOVI_DB_GEOMETRY", test::kSmallGeometry};
  std::unique_ptr<SharePersist> store_;
  SpCollectionControl* control_ = nullptr;
};

TEST_F(GarbageCollectTest, BoundedPassesSweepTheWholeTable) {
  PutAged(0, 40, 120000);     // expired two minutes ago: collectable
  PutAged(100, 20, -600000);  // fresh
  PutAged(200, 5, 30000);     // expired 30 s ago: too recent for a pass
  int64_t erased = 0;
  for (int pass = 0; pass < 30 && erased < 40; ++pass) {
    int64_t r = Pass(10, 500);
    SCOPED_TRACE(pass);
    ASSERT_TRUE(r == -4 || (r >= 0 && r <= 10)) << r;  // at most `steps` records examined
    if (r > 0)
      erased += r;
    EXPECT_EQ(control_->Load(control_->owner), 0u);  // released after every pass
  }
  EXPECT_EQ(erased, 40);
  EXPECT_EQ(Present(0, 40), 0);
  EXPECT_EQ(Present(100, 20), 20);
  EXPECT_EQ(Present(200, 5), 5);
  // The keys limit caps what one pass erases.
  PutAged(300, 30, 120000);
  EXPECT_EQ(Pass(5000, 7), 7);
}

TEST_F(GarbageCollectTest, PassesAreRateLimitedAndFreshTablesGiveMinus4) {
  PutAged(100, 5, -600000);
  EXPECT_EQ(Pass(5000, 500), -4);
  EXPECT_EQ(control_->Load(control_->owner), 0u);
  EXPECT_NE(control_->Load(control_->resume), 0u);
  EXPECT_EQ(store_->GarbageCollect(5000, 500, 10), -3);  // not due yet
  EXPECT_EQ(store_->GarbageCollect(0, 500, 10), -10);
}

TEST_F(GarbageCollectTest, OwnerFieldAcrossProcesses) {
  PutAged(0, 3, 120000);
  // A live child process that claimed the field keeps every other process out.
  const std::string path = dir_.path();
  test::Child owner([&](test::Child& self) {
    SharePersist store(path, nullptr);
    if (!store.Good() || store.Control()->TryClaimCollection(Now()) == 0)
      return 10;
    self.TellParent('c');
    self.WaitParent();
    store.Control()->ReleaseCollection(0);
    self.TellParent('r');
    self.WaitParent();
    return 0;
  });
  ASSERT_EQ(owner.WaitChild(), 'c');
  const uint64_t child_token = MakeProcessIdentity(owner.pid(), ProcessStartTicks(owner.pid()));
  EXPECT_EQ(control_->Load(control_->owner), child_token);  // process id and start time
  EXPECT_EQ(IdentityPid(child_token), static_cast<uint64_t>(owner.pid()));
  EXPECT_EQ(Pass(5000, 500), -2);
  EXPECT_EQ(Present(0, 3), 3);
  owner.Tell('x');
  ASSERT_EQ(owner.WaitChild(), 'r');
  EXPECT_EQ(Pass(5000, 500), 3);  // free again: this process collects
  // Owner values that name no collecting process, while the child's process id is still in
  // use: each is freed by one pass, and the next pass collects.
  struct Case {
    const char* name;
    uint64_t owner;
  };
  const Case kCases[] = {
      {"reused process id (another start time)", child_token + (uint64_t{1} << 32)},
      {"bare process id without a start time", static_cast<uint64_t>(owner.pid())},
      {"the value 1", 1},
      {"all-ones", ~uint64_t{0}},
  };
  int first = 1000;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    PutAged(first, 2, 120000);
    control_->Store(control_->owner, c.owner);
    EXPECT_EQ(Pass(5000, 500), -2);
    EXPECT_EQ(control_->Load(control_->owner), 0u);
    EXPECT_EQ(Pass(5000, 500), 2);
    first += 10;
  }
  // A dead owner: the next pass frees the field, the one after claims it.
  PutAged(10, 2, 120000);
  control_->Store(control_->owner, child_token);
  owner.Tell('x');
  ASSERT_EQ(owner.Wait(), 0);
  EXPECT_EQ(Pass(5000, 500), -2);
  EXPECT_EQ(control_->Load(control_->owner), 0u);
  EXPECT_EQ(Pass(5000, 500), 2);
  EXPECT_EQ(control_->Load(control_->owner), 0u);
  // Another thread of this process collecting: this process's token in the field.
  control_->Store(control_->owner, CurrentProcessIdentity());
  EXPECT_EQ(Pass(5000, 500), -2);
  EXPECT_EQ(control_->Load(control_->owner), CurrentProcessIdentity());
  control_->Store(control_->owner, 0);
}

TEST_F(GarbageCollectTest, LastStartInTheFutureIsClampedToNow) {
  PutAged(0, 3, 120000);
  control_->Store(control_->lastStart, Now() + 86400000);  // a clock that jumped back a day
  EXPECT_EQ(store_->GarbageCollect(5000, 500, 1), -3);
  EXPECT_LE(control_->Load(control_->lastStart), Now());
  // Due again after the interval (class 1: 60 ms), not after a day.
  std::this_thread::sleep_for(std::chrono::milliseconds(120));
  EXPECT_EQ(store_->GarbageCollect(5000, 500, 1), 3);
}

TEST_F(GarbageCollectTest, ChildProcessesCollectOneAtATime) {
  PutAged(0, 200, 120000);
  const std::string path = dir_.path();
  std::vector<std::unique_ptr<test::Child>> children;
  for (int c = 0; c < 3; ++c) {
    children.push_back(std::make_unique<test::Child>([&](test::Child& self) {
      SharePersist store(path, nullptr);
      if (!store.Good())
        return 100;
      self.WaitParent();
      // Passes until one finds nothing left to erase (-4); while another process runs its
      // pass, this one's passes answer busy (how often depends on the machine's speed).
      int64_t erased = 0;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (std::chrono::steady_clock::now() < deadline) {
        store.Control()->Store(store.Control()->lastStart, 0);
        int64_t r = store.GarbageCollect(5000, 10, 10);
        if (r > 0)
          erased += r;
        else if (r == -4)
          break;
      }
      self.WriteToParent(&erased, sizeof(erased));
      return 0;
    }));
  }
  for (auto& c : children)
    c->Tell('g');
  int64_t total = 0;
  for (auto& c : children) {
    std::string out = c->ReadAll();
    ASSERT_EQ(c->Wait(), 0);
    ASSERT_EQ(out.size(), sizeof(int64_t));
    total += *reinterpret_cast<const int64_t*>(out.data());
  }
  // Concurrent collectors of several processes erase every expired record exactly once.
  EXPECT_EQ(total, 200);
  EXPECT_EQ(Present(0, 200), 0);
}

TEST_F(GarbageCollectTest, EndingAReadWriteSessionRunsAPass) {
  PutAged(0, 4, 120000);
  control_->Store(control_->lastStart, 0);
  { SpReadWriteSession s = store_->StartReadWriteSession(HideEnum::kNoTransID, "no pass"); }
  EXPECT_EQ(Present(0, 4), 4);  // id 1 runs no collection
  { SpReadWriteSession s = store_->StartReadWriteSession(store_->NextTransID(), "pass"); }
  EXPECT_EQ(Present(0, 4), 0);
}

// Writes a directory record with the given flags and age.
void PutDir(SpReadWriteSession& s, const std::string& path, uint32_t flags, int64_t age_ms,
            int64_t owner = 0) {
  SpDirRecord* r = SpDirRecord::New(5, path, "", 1, 0);
  ASSERT_NE(r, nullptr);
  r->flags = flags;
  r->base.expiry = Now() - age_ms;
  if (owner != 0)
    r->ownerId = owner;
  ASSERT_TRUE(s.Put(SpKey128::FromPath(kSpClassDirRecord, path), &r->base));
  SpDirRecord::Delete(r);
}

TEST_F(GarbageCollectTest, DirectoryRecordsStayWhileTheirListingIsFresh) {
  using namespace SpDirFlag;
  {
    SpReadWriteSession s = store_->StartReadWriteSession(HideEnum::kNoTransID, "fill");
    PutDir(s, "s3://b/", kDirlist | kComplete, -600000);   // fresh listing
    PutDir(s, "s3://b/d/", kDirlist | kComplete, 120000);  // expired listing, named by b/
    PutDir(s, "s3://b/d/f", kCloudStat, 120000);           // expired, parent expired
    PutDir(s, "s3://b/keep", kCloudStat, 120000);          // expired, parent fresh
    PutDir(s, "s3://c/x", kCloudStat | kInjected, 120000, static_cast<int64_t>(CurrentProcessId()));
  }
  EXPECT_EQ(Pass(5000, 500), 1);
  SpReadSession s = store_->StartReadSession();
  auto get = [&](const char* p) {
    return reinterpret_cast<const SpDirRecord*>(s.Get(SpKey128::FromPath(kSpClassDirRecord, p)));
  };
  EXPECT_EQ(get("s3://b/d/f"), nullptr);
  ASSERT_NE(get("s3://b/d/"), nullptr);
  EXPECT_EQ(get("s3://b/d/")->flags & kComplete, 0u);  // its listing lost a member
  EXPECT_NE(get("s3://b/keep"), nullptr);
  EXPECT_NE(get("s3://c/x"), nullptr);  // injected by a live owner
}

}  // namespace
}  // namespace tovi
