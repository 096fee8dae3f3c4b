// The cache front on a real record store with a scripted S3 lister (a test double): a miss
// lists once and then hits, the answers without a client, the record-store lookup's flags,
// held sizes, object type and size, object flags and TOVI_CLOUD_SPEEDUP.
#include <cerrno>

#include "common/SharePersist/ProcessIdentity.h"
#include "tovifs/metadata/tests/MetadataTestSupport.h"

namespace tovi {
namespace {

using namespace SpDirFlag;
using test::DirRec;
using test::FileRec;

class FrontTest : public test::CacheTest {};

TEST_F(FrontTest, MissListsOnceThenHitsFromTheStore) {
  // With background listing off, the lister's call counts below come from the lookups the test
  // makes itself.
  client_->settings.backgroundListingDisabled = true;
  listing_->Set("s3://b/d/f", {{FileRec("s3://b/d/f", 42)}});
  StatInfoResult first = cache_->SmartGetStatInfo("s3://b/d/f", false, client_, 0);
  ASSERT_NE(first.record, nullptr);
  EXPECT_EQ(first.record->kind(), 'F');
  EXPECT_EQ(first.record->size(), 42u);
  // The object and its directory form were listed, once each.
  EXPECT_EQ(listing_->Calls("s3://b/d/f"), 1);
  EXPECT_EQ(listing_->Calls("s3://b/d/f/"), 1);
  // The total is saved after the miss, so the hit is judged by the difference, which must be zero,
  // however many listings the miss needed.
  const int after_miss = listing_->TotalCalls();

  StatInfoResult second = cache_->SmartGetStatInfo("s3://b/d/f", false, client_, 0);
  ASSERT_NE(second.record, nullptr);
  EXPECT_EQ(second.record->size(), 42u);
  // With a record, status carries flag bits and is tested by mask. Without one it is a plain error
  // number, as in the tests below.
  EXPECT_NE(second.status & static_cast<int32_t>(kCloudStat), 0);
  EXPECT_EQ(listing_->TotalCalls(), after_miss);
}

TEST_F(FrontTest, UnknownPathWithoutClientOrListingGivesNotCached) {
  struct Case {
    const char* name;
    bool with_client;
    uint32_t flags;
  };
  // Two separate reasons not to list: there is no client to list with, or flag 0x20 forbids it
  // although a client is given. Both must end in the same answer.
  const Case kCases[] = {{"no client", false, 0}, {"flag 0x20", true, 0x20}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    StatInfoResult r = cache_->SmartGetStatInfo("s3://b/unknown", false,
                                                c.with_client ? client_ : nullptr, c.flags);
    EXPECT_EQ(r.record, nullptr);
    EXPECT_EQ(r.status, 11);
    // The first case passes flags 0 and still gets 0x20 back, so this value is not an echo of the
    // caller's flags.
    EXPECT_EQ(r.extended, 0x20);
  }
  // Neither case may reach the lister, so the total is still zero after both.
  EXPECT_EQ(listing_->TotalCalls(), 0);
  char kind = 0;
  EXPECT_EQ(cache_->GetObjectType("s3://b/unknown", nullptr, &kind), 1);
}

TEST_F(FrontTest, RecordStoreFlagsDecideDeletedAndBareRecords) {
  Put("s3://b/gone", kCloudStat | kDeletedByAction);
  Put("s3://b/bare", kInjected);
  struct Case {
    const char* path;
    uint32_t flags;
    // Compared just in the rows whose kind is 0. The 0 in the other rows is a filler, as a
    // returned record is judged by its kind.
    int32_t status;  // without a record
    char kind;       // with a record (0: none)
  };
  // The deleted record gives 120 under 0x200, ENOENT without flags, and the record itself under
  // 0x100. The bare record is turned into status 11 by 0x1000 but is returned as kind 'U' under
  // 0x200, so 0x200 does not hide both.
  const Case kCases[] = {
      {"s3://b/gone", 0x200, 120, 0}, {"s3://b/gone", 0, ENOENT, 0},
      {"s3://b/gone", 0x100, 0, 'F'}, {"s3://b/bare", 0x1000, 11, 0},
      {"s3://b/bare", 0x200, 0, 'U'},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.path) + " flags " + std::to_string(c.flags));
    StatInfoResult r = SmartGetStatInfoCache(*cache_, c.path, false, 1, c.flags);
    if (c.kind != 0) {
      ASSERT_NE(r.record, nullptr);
      EXPECT_EQ(r.record->kind(), c.kind);
    } else {
      EXPECT_EQ(r.record, nullptr);
      EXPECT_EQ(r.status, c.status);
    }
  }
  uint64_t size = 0;
  // Cleared first so that ENOENT below can only have been set by the size lookup.
  errno = 0;
  EXPECT_EQ(cache_->GetObjectSize("s3://b/gone", client_, &size), -2);
  EXPECT_EQ(errno, ENOENT);
  // The size lookup had a client and could have listed; a record marked deleted answers it from
  // the store alone.
  EXPECT_EQ(listing_->TotalCalls(), 0);
}

TEST_F(FrontTest, HeldSizesReplaceTheRecordedSize) {
  Put("s3://b/w", kCloudStat);  // recorded size 5000
  // Holds are filed under the record's key, so it must be built from the same class and path as
  // the record, or the lookups below would not find them.
  const SpKey128 key = SpKey128::FromPath(kSpClassDirRecord, "s3://b/w");
  HeldSize held = cache_->HoldSize(key, 0);
  cache_->HoldWriterSize(key, 777);
  struct Case {
    uint32_t flags;
    uint64_t size;
  };
  // The recorded size is 5000. Flags 0 give the held 0, so zero counts as a real held size and not
  // as "none". Flag 0x2 passes over that hold and shows 5000. Flag 0x1 picks the writer's 777, and
  // still does so when 0x2 is set as well.
  const Case kCases[] = {{0, 0}, {0x2, 5000}, {0x1, 777}, {0x3, 777}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.flags);
    StatInfoResult r = SmartGetStatInfoCache(*cache_, "s3://b/w", false, 1, c.flags);
    ASSERT_NE(r.record, nullptr);
    EXPECT_EQ(r.record->size(), c.size);
  }
  // The counter is unsigned, so -1 is stored as the largest 64-bit value. The lookup must treat it
  // as negative and fall back to the recorded 5000.
  held->store(static_cast<uint64_t>(-1));  // negative: ignored
  EXPECT_EQ(SmartGetStatInfoCache(*cache_, "s3://b/w", false, 1, 0).record->size(), 5000u);
  held->store(12);  // the writer's live size, seen without a new table entry
  EXPECT_EQ(SmartGetStatInfoCache(*cache_, "s3://b/w", false, 1, 0).record->size(), 12u);
  // A successful copy onto the path drops its held sizes.
  Put("s3://b/src", kCloudStat);
  ASSERT_TRUE(cache_->InsertCopyAdaptor(cache_->NewTransID(), "s3://b/src", "s3://b/w", false));
  // -1 means that no size is held. Both values of the second argument are asked, so neither hold
  // may survive the copy, even though the test still has its own handle in scope.
  EXPECT_EQ(cache_->HeldSizeOf(key, false), -1);
  EXPECT_EQ(cache_->HeldSizeOf(key, true), -1);
}

TEST_F(FrontTest, DirectoryRecordNameAndKind) {
  Put("s3://b/d/", kCloudStat | kDirlist);
  StatInfoResult r = SmartGetStatInfoCache(*cache_, "s3://b/d/", false, 1, 0);
  ASSERT_NE(r.record, nullptr);
  EXPECT_EQ(r.record->kind(), 'D');
  // The trailing slash marks a directory in the path but is not part of its base name.
  EXPECT_EQ(r.record->baseName(), "d");
}

TEST_F(FrontTest, ObjectFlagsReplaceOrClearTheObjectBits) {
  Put("s3://b/o", 0xC6 | kDirlist);
  ASSERT_TRUE(cache_->SetObjectFlags(cache_->NewTransID(), "s3://b/o", 0x10));
  // The new bits take the place of the old ones: 0xC6 becomes 0x10, where merging would give 0xD6.
  // The directory-listing flag does not show up in the mode either.
  EXPECT_EQ(cache_->GetCachedMode("s3://b/o", client_), 0x10u);
  Put("s3://b/p", 0xC0 | kDirlist);
  ASSERT_TRUE(cache_->ClearObjectFlags(cache_->NewTransID(), "s3://b/p", 0x80));
  int32_t mask = 0;
  EXPECT_TRUE(cache_->GetCachedModeMasked("s3://b/p", client_, &mask));
  // Clearing touches just the named bit: 0xC0 without 0x80 leaves 0x40.
  EXPECT_EQ(mask, 0x40);
  // Flags can be set only on a path that has a record; for an unknown one the call reports
  // failure.
  EXPECT_FALSE(cache_->SetObjectFlags(cache_->NewTransID(), "s3://b/none", 0x10));
}

TEST_F(FrontTest, CloudSpeedupSwitch) {
  struct Case {
    const char* value;
    bool on;
  };
  // Speed-up is on by default. The exact strings "0", "false" and "off" turn it off; the
  // comparison is case-sensitive and not numeric, so "FALSE", "00" and "no" leave it on.
  const Case kCases[] = {{nullptr, true}, {"0", false}, {"false", false}, {"off", false},
                         {"FALSE", true}, {"00", true}, {"no", true}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.value != nullptr ? c.value : "(unset)");
    test::ScopedEnv env("TOVI_CLOUD_SPEEDUP", c.value);
    // The cache is rebuilt while the variable holds this case's value, so each case is judged on a
    // cache made under its own setting.
    cache_.reset();
    MakeCache();
    EXPECT_EQ(cache_->CloudSpeedup(), c.on);
    // A stale hit asks for a background refresh only while speed-up is on.
    Put("s3://b/s/f", kInjected | kCloudStat, -1000,
        [](SpDirRecord* r) { r->ownerId = static_cast<int64_t>(CurrentProcessIdentity()); });
    // The record is owned by this process in each case, so the switch alone decides the answer.
    EXPECT_EQ(cache_->MaybeFireABackgroundRecursiveListingRequest("s3://b/s/f", client_, 7, false),
              c.on);
  }
}

TEST_F(FrontTest, PathHelpers) {
  EXPECT_EQ(PathBaseName("a/b/"), "b");
  EXPECT_EQ(PathBaseName("b"), "b");
  EXPECT_EQ(PathBaseName(""), "");
  EXPECT_EQ(PathDirName("a/b/"), "a");
  // Unlike POSIX dirname, the helper gives an empty string for a parent of "/" and for a name
  // without a slash, not "/" or ".".
  EXPECT_EQ(PathDirName("/a"), "");
  EXPECT_EQ(PathDirName("b"), "");
}

}  // namespace
}  // namespace tovi
