/*
 * Checks the handle tables of the file system front end and the conversions of attributes and
 * times. Fake handles are counted up until the counter leaves its range; after that, candidates
 * are compared with the inserted entries, so the wrap cases insert first and then move the
 * counter. Directory streams are reached through locked references and closed by a callback.
 */
#include <errno.h>
#include <gtest/gtest.h>

#include <vector>

#include "platform/win32/LastError.h"
#include "tovifs/winfsp/HandleTables.h"

namespace tovi::frontend {
namespace {

// The low 40 bits are zero. They carry over into the candidate, so kPastRange | 7 leads to
// kFakeHandleBase | 7.
constexpr uint64_t kPastRange = 0x1235000000000000ull;

TEST(FakeHandleTableTest, HandsOutCountingNumbersFromTheBase) {
  FakeHandleTable table;
  PosixStat st;
  table.Insert(kFakeHandleBase + 1, st);  // ignored while the counter is in range
  EXPECT_EQ(table.Allocate(), kFakeHandleBase);
  EXPECT_EQ(table.Allocate(), kFakeHandleBase + 1);
}

// With 10000 open handles, base to base + 9999 are taken and base + 10000 is handed out. One more
// open handle takes that number too, the search gives up and the result is kInvalidHandle.
TEST(FakeHandleTableTest, AfterWrapSearchesFreeNumbersOnlyUpToTheLimit) {
  struct Case {
    size_t open;
    uint64_t expected;
  };
  const Case kCases[] = {
      {10000, kFakeHandleBase + 10000},
      {10001, kInvalidHandle},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.open);
    FakeHandleTable table;
    PosixStat st;
    for (size_t i = 0; i < c.open; ++i) {
      table.Insert(kFakeHandleBase + i, st);
    }
    table.SetCounterForTest(kPastRange);  // candidate: the base itself, which is taken
    EXPECT_EQ(table.Allocate(), c.expected);
  }
}

TEST(FakeHandleTableTest, WrapTakesAFreeCandidateAndRestartsAtTheBaseWhenTheTopIsFull) {
  FakeHandleTable table;
  PosixStat st;
  table.SetCounterForTest(kPastRange | 7);
  EXPECT_EQ(table.Allocate(), kFakeHandleBase | 7);
  // The last number of the range is taken: the walk leaves the range and restarts at the base.
  uint64_t top = kFakeHandleBase | ((uint64_t{1} << 40) - 1);
  table.Insert(top, st);
  table.Insert(kFakeHandleBase, st);
  table.SetCounterForTest(kPastRange | ((uint64_t{1} << 40) - 1));
  EXPECT_EQ(table.Allocate(), kFakeHandleBase + 1);
}

TEST(FakeHandleTableTest, KeepsTheStatTakenAtOpen) {
  FakeHandleTable table;
  uint64_t h = table.Allocate();
  PosixStat st;
  st.st_size = 42;
  table.Insert(h, st);
  st.st_size = 7;
  table.Insert(h, st);  // a second insertion replaces the copy
  PosixStat out;
  ASSERT_TRUE(table.Find(h, &out));
  EXPECT_EQ(out.st_size, 7);
  table.Erase(h);
  EXPECT_FALSE(table.Find(h, &out));
}

TEST(DescriptorTableTest, RegisterOverwritesAndUnknownHandlesFailWithInvalidParameter) {
  DescriptorTable table;
  uint64_t h = table.Register(5);
  ASSERT_NE(h, kInvalidHandle);
  EXPECT_EQ(table.Lookup(h), 5);
  EXPECT_EQ(table.Register(-1), kInvalidHandle);
  // Cleared so that EINVAL and 87 can only come from the failed lookup.
  errno = 0;
  win32::SetLastError(0);
  EXPECT_EQ(table.Lookup(12345), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(win32::GetLastError(), 87u);
}

struct DirectoryStreamFixture : ::testing::Test {
  // Declared before table and so destroyed after it, which keeps the closer's target alive as long
  // as the table.
  std::vector<void*> closed;
  DirectoryStreamTable table{[this](void* s) {
    closed.push_back(s);
    return 0;
  }};
  int a = 0, b = 0;
};

TEST_F(DirectoryStreamFixture, RegisterFindAndClose) {
  {
    DirectoryStreamRef none = table.Find(1);
    EXPECT_FALSE(none);
    EXPECT_FALSE(none.locked());
    EXPECT_EQ(win32::GetLastError(), 87u);
  }
  EXPECT_FALSE(table.Register(1, &a));  // stored
  EXPECT_FALSE(table.Register(1, &a));  // same stream: nothing changes
  {
    // The first stream keeps the handle: the caller gets the existing entry, locked, and b is not
    // closed. The block ends the reference before Find asks for the entry again.
    DirectoryStreamRef other = table.Register(1, &b);
    ASSERT_TRUE(other);
    EXPECT_TRUE(other.locked());
    EXPECT_EQ(other->stream, &a);
    other->marker.assign(1, u'x');
    other->position = 3;
  }
  {
    DirectoryStreamRef found = table.Find(1);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->marker, u"x");
    EXPECT_EQ(found->position, 3);
  }
  table.Close(2);  // no entry: nothing happens
  EXPECT_TRUE(closed.empty());
  table.Close(1);
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0], &a);
  EXPECT_FALSE(table.Find(1));
  EXPECT_FALSE(table.Register(4, &b));
  // Forget drops the entry without running the closer.
  EXPECT_TRUE(table.Forget(4));
  EXPECT_FALSE(table.Forget(4));
  EXPECT_EQ(closed.size(), 1u);
}

// Only regular files with thumbnails off get 0x400000. The 0x1 comes from a mode without write
// bits or from read_only, so 040555 gives 0x10 | 0x20 | 0x1 = 0x31.
TEST(ConversionsTest, FileAttributesFromMode) {
  struct Case {
    uint32_t mode;
    bool read_only;
    bool thumbnails;
    uint32_t attributes;
  };
  const Case kCases[] = {
      {040755, false, false, 0x30},      {040555, false, false, 0x31},
      {0120777, false, false, 0x420},    {0120555, false, false, 0x421},
      {0100644, false, false, 0x400020}, {0100644, true, false, 0x400021},
      {0100644, false, true, 0x20},      {0100444, false, true, 0x21},
      {040755, true, false, 0x31},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.mode);
    EXPECT_EQ(FileAttributesFromMode(c.read_only, c.mode, c.thumbnails), c.attributes);
  }
}

// File times count 100 ns steps, so 150 ns add 1 and the rest is lost; the round-trip values are
// whole steps. Before 1970 the nanoseconds stay positive, and -11644473600 s is file time 0.
TEST(ConversionsTest, FileTimesRoundTripIncludingBefore1970) {
  EXPECT_EQ(TimespecToFileTime(int64_t{0}, int64_t{0}), 116444736000000000ull);
  EXPECT_EQ(TimespecToFileTime(int64_t{1}, int32_t{150}), 116444736010000001ull);
  struct Case {
    int64_t seconds;
    int32_t nanoseconds;
  };
  const Case kCases[] = {
      {0, 0}, {1700000000, 123456700}, {-1, 500000000}, {4102444800, 0}, {-11644473600, 0}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.seconds);
    PosixTime t = FileTimeToTimespec(TimespecToFileTime(c.seconds, c.nanoseconds));
    EXPECT_EQ(t.tv_sec, c.seconds);
    EXPECT_EQ(t.tv_nsec, c.nanoseconds);
  }
}

}  // namespace
}  // namespace tovi::frontend
