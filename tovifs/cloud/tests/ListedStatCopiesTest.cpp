// The kept stat answers of listed files: an answer is given only for the snapshot it was read at
// and before its end, answers of an older snapshot go once a newer one is kept, and
// the bounds hold (a directory larger than all copies keeps none; others make room least recently
// used first), and answers nobody asked for lately go at the periodic trim.
#include "tovifs/cloud/ListedStatCopies.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace tovi {
namespace {

PosixStat Sized(int64_t size) {
  PosixStat st;
  st.st_size = size;
  st.st_mode = 0100644;
  return st;
}

// -1 when no answer is kept, else the kept size.
int64_t Found(ListedStatCopies& copies, const std::string& path, uint64_t snapshot,
              uint64_t now) {
  PosixStat st;
  return copies.Find(path, snapshot, now, &st) ? st.st_size : -1;
}

TEST(ListedStatCopiesTest, AnswersOnlyTheirSnapshotBeforeTheirEnd) {
  struct Case {
    const char* label;
    uint64_t snapshot;
    uint64_t now;
    int64_t want;
  };
  const Case kCases[] = {
      {"same snapshot, before the end", 5, 999, 7},
      {"at the end", 5, 1000, -1},
      {"another snapshot", 6, 10, -1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    ListedStatCopies copies(10, 4);
    copies.Keep("s3://b/d/a", 5, 1000, Sized(7));
    EXPECT_EQ(Found(copies, "s3://b/d/a", c.snapshot, c.now), c.want);
    EXPECT_EQ(Found(copies, "s3://b/d/a", 5, 0), c.want < 0 ? -1 : 7)
        << "a copy found stale is dropped";
  }
  ListedStatCopies copies(10, 4);
  copies.Keep("s3://b/d/a", 5, 1000, Sized(1));
  copies.Keep("s3://b/d/b", 5, 500, Sized(2));
  EXPECT_EQ(Found(copies, "s3://b/d/a", 5, 600), -1) << "a directory's answers end together";
  copies.Keep("s3://b/d/a", 5, 1000, Sized(1));
  copies.Keep("s3://b/d/b", 6, 1000, Sized(3));
  EXPECT_EQ(Found(copies, "s3://b/d/a", 5, 0), -1) << "the older snapshot's answers went";
  copies.Keep("s3://b/d/a", 5, 1000, Sized(4));
  EXPECT_EQ(Found(copies, "s3://b/d/a", 6, 0), -1) << "an older answer is not kept";
  EXPECT_EQ(Found(copies, "s3://b/d/b", 6, 0), 3);
  EXPECT_EQ(Found(copies, "s3://b/d/", 6, 0), -1);
  EXPECT_EQ(copies.Hits(), 1u);
  copies.Keep("s3://b/e/a", 6, 1000, Sized(5));
  copies.Keep("s3://b/f/a", 7, 1000, Sized(6));
  EXPECT_EQ(Found(copies, "s3://b/e/a", 6, 0), -1)
      << "a newer snapshot kept anywhere drops every directory of an older one";
  EXPECT_EQ(Found(copies, "s3://b/f/a", 7, 0), 6);
}

// Answers asked for many at once are those asked one by one: in the order kept, out of it,
// over several directories, with names never kept and a directory of another snapshot.
// The periodic trim lets go of the answers of directories nobody asked about within its idle
// time (in every ListedStatCopies of the process), and keeps those asked about since (a wait on
// the clock: 1.5 s).
TEST(ListedStatCopiesTest, AnswersUnusedForTheIdleTimeAreDropped) {
  ListedStatCopies copies(100, 8);
  ListedStatCopies other(100, 8);
  copies.Keep("s3://b/used/f", 5, 1000, Sized(1));
  copies.Keep("s3://b/idle/f", 5, 1000, Sized(2));
  other.Keep("s3://b/else/f", 5, 1000, Sized(3));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(Found(copies, "s3://b/used/f", 5, 10), 1);
  ListedStatCopies::DropUnusedEverywhere(1000);
  EXPECT_EQ(Found(copies, "s3://b/used/f", 5, 10), 1) << "asked about within the idle time";
  EXPECT_EQ(Found(copies, "s3://b/idle/f", 5, 10), -1);
  EXPECT_EQ(Found(other, "s3://b/else/f", 5, 10), -1) << "another copy set of the process";
  copies.DropUnused(0);
  EXPECT_EQ(Found(copies, "s3://b/used/f", 5, 10), -1);
}

TEST(ListedStatCopiesTest, ManyAtOnceAnswerAsOneByOne) {
  struct Case {
    const char* label;
    std::vector<std::string> paths;
    uint64_t snapshot;
  };
  const Case kCases[] = {
      {"in the order kept", {"s3://b/d/a", "s3://b/d/b", "s3://b/d/c"}, 5},
      {"out of order, twice", {"s3://b/d/c", "s3://b/d/a", "s3://b/d/c", "s3://b/d/b"}, 5},
      {"several directories", {"s3://b/d/a", "s3://b/e/x", "s3://b/d/b", "s3://b/e/y"}, 5},
      {"names never kept", {"s3://b/d/zz", "s3://b/d/a", "s3://b/d/", "s3://b/q/a"}, 5},
      {"another snapshot", {"s3://b/d/a", "s3://b/d/b"}, 6},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    auto fill = [](ListedStatCopies& copies) {
      copies.Keep("s3://b/d/a", 5, 1000, Sized(1));
      copies.Keep("s3://b/d/b", 5, 1000, Sized(2));
      copies.Keep("s3://b/d/c", 5, 1000, Sized(3));
      copies.Keep("s3://b/e/x", 5, 1000, Sized(4));
      copies.Keep("s3://b/e/y", 5, 1000, Sized(5));
      copies.Keep("s3://b/d/b", 5, 1000, Sized(22));  // kept again: the later answer holds
    };
    ListedStatCopies one_by_one(10, 4);
    fill(one_by_one);
    ListedStatCopies at_once(10, 4);
    fill(at_once);
    std::vector<PosixStat> sts;
    std::vector<uint8_t> found;
    at_once.FindAll(c.paths, c.snapshot, 10, &sts, &found);
    ASSERT_EQ(sts.size(), c.paths.size());
    ASSERT_EQ(found.size(), c.paths.size());
    for (size_t i = 0; i < c.paths.size(); ++i) {
      SCOPED_TRACE(c.paths[i]);
      EXPECT_EQ(found[i] != 0 ? sts[i].st_size : -1,
                Found(one_by_one, c.paths[i], c.snapshot, 10));
    }
    EXPECT_EQ(at_once.Hits(), one_by_one.Hits());
    EXPECT_EQ(Found(at_once, "s3://b/d/a", 5, 10), Found(one_by_one, "s3://b/d/a", 5, 10))
        << "a directory found stale at once is dropped as one by one";
  }
}

// A directory of many answers: its table of names grows many times over, and every name is
// still found by itself (in an order no cursor follows), a name kept again replaces its answer
// without counting twice, and names never kept (close to kept ones) are not found.
TEST(ListedStatCopiesTest, ManyAnswersFoundByName) {
  constexpr int kNames = 5000;
  ListedStatCopies copies(kNames, 4);
  const auto path = [](int i) { return "az://a/c/big/entry-" + std::to_string(i); };
  for (int i = 0; i < kNames; ++i) {
    copies.Keep(path(i), 7, 1000, Sized(i));
  }
  copies.Keep(path(1234), 7, 1000, Sized(-5));  // at the bound: kept again, not one more
  struct Case {
    const char* label;
    std::string path;
    int64_t size;
  };
  const Case kCases[] = {
      {"kept again", path(1234), -5},
      {"the first kept", path(0), 0},
      {"the last kept", path(kNames - 1), kNames - 1},
      {"a name one longer", path(4999) + "0", -1},
      {"a name one shorter", "az://a/c/big/entry-", -1},
      {"another directory", "az://a/c/other/entry-7", -1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(Found(copies, c.path, 7, 10), c.size);
  }
  for (int i = kNames - 1; i >= 0; i -= 3) {
    SCOPED_TRACE(i);
    ASSERT_EQ(Found(copies, path(i), 7, 10), i == 1234 ? -5 : i);
  }
  std::vector<std::string> paths;
  for (int i = 0; i < kNames; i += 7) {
    paths.push_back(path((i * 13) % kNames));
  }
  std::vector<PosixStat> sts;
  std::vector<uint8_t> found;
  copies.FindAll(paths, 7, 10, &sts, &found);
  for (size_t k = 0; k < paths.size(); ++k) {
    SCOPED_TRACE(paths[k]);
    ASSERT_NE(found[k], 0);
    EXPECT_EQ(path(static_cast<int>(sts[k].st_size == -5 ? 1234 : sts[k].st_size)), paths[k]);
  }
}

TEST(ListedStatCopiesTest, BoundsHold) {
  ListedStatCopies copies(3, 2);
  copies.Keep("s3://b/big/1", 1, 100, Sized(1));
  copies.Keep("s3://b/big/2", 1, 100, Sized(2));
  copies.Keep("s3://b/big/3", 1, 100, Sized(3));
  copies.Keep("s3://b/big/4", 1, 100, Sized(4));
  for (const char* name : {"1", "2", "3", "4"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(Found(copies, std::string("s3://b/big/") + name, 1, 0), -1);
  }
  copies.Keep("s3://b/big/1", 2, 100, Sized(1));  // a later snapshot: still too large
  EXPECT_EQ(Found(copies, "s3://b/big/1", 2, 0), -1);
  copies.Keep("s3://b/x/1", 1, 100, Sized(1));
  copies.Keep("s3://b/y/1", 1, 100, Sized(2));
  EXPECT_EQ(Found(copies, "s3://b/x/1", 1, 0), 1);  // x is now the most recently used
  copies.Keep("s3://b/z/1", 1, 100, Sized(3));      // two directories at most: y goes
  EXPECT_EQ(Found(copies, "s3://b/y/1", 1, 0), -1);
  EXPECT_EQ(Found(copies, "s3://b/x/1", 1, 0), 1);
  copies.Keep("s3://b/z/2", 1, 100, Sized(4));
  copies.Keep("s3://b/z/3", 1, 100, Sized(5));  // three answers at most: x makes room
  EXPECT_EQ(Found(copies, "s3://b/x/1", 1, 0), -1);
  EXPECT_EQ(Found(copies, "s3://b/z/3", 1, 0), 5);
}

// A directory larger than the copies, read while the store's snapshot moves between its names,
// keeps none of its answers (it kept the answers read since the last move); one small enough,
// listed again at later snapshots, is kept each time.
TEST(ListedStatCopiesTest, BoundsHoldWhileTheSnapshotMoves) {
  ListedStatCopies copies(3, 4);
  for (uint64_t n = 1; n <= 5; ++n) {
    copies.Keep("s3://b/big/" + std::to_string(n), n, 100, Sized(static_cast<int64_t>(n)));
  }
  EXPECT_EQ(Found(copies, "s3://b/big/5", 5, 0), -1);
  for (uint64_t snapshot = 6; snapshot <= 9; ++snapshot) {
    SCOPED_TRACE(snapshot);
    copies.Keep("s3://b/small/1", snapshot, 100, Sized(1));
    copies.Keep("s3://b/small/2", snapshot, 100, Sized(2));
    EXPECT_EQ(Found(copies, "s3://b/small/1", snapshot, 0), 1);
    EXPECT_EQ(Found(copies, "s3://b/small/2", snapshot, 0), 2);
  }
}

}  // namespace
}  // namespace tovi
