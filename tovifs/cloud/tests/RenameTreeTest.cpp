// Tree moves over the fake remote file system of MemoryCloudFS (faults on command).
#include "tovifs/cloud/RenameTree.h"

#include <gtest/gtest.h>

#include "CloudTestSupport.h"
#include "MemoryCloudFS.h"

namespace tovi {
namespace {

using namespace RemoteClientFSCommon;
using testing::MemoryCloudFS;

// Each test builds a tree in one in-memory file system, moves it with MoveTreeParallel and then
// looks at the same store for what left the source and what reached the destination. Faults are
// planted in the store's sets before the move starts.
class RenameTreeTest : public ::testing::Test {
 protected:
  // The manager is a process-wide instance, so it is given its clients anew for each test and shut
  // down in TearDown; otherwise one test's clients would carry over into the next.
  void SetUp() override {
    manager_ = S3ClientManager::Instance();
    testing::UseReadyClients(*manager_);
  }
  void TearDown() override { S3ClientManager::Shutdown(true); }

  // 10 directories of 99 files under src, plus the directories themselves: 1000 entries.
  void BuildThousand() {
    fs_.AddDirectory("s3://b/src", 0750);
    for (int d = 0; d < 10; ++d) {
      const std::string dir = "s3://b/src/d" + std::to_string(d);
      fs_.AddDirectory(dir);
      for (int f = 0; f < 99; ++f) {
        fs_.AddFile(dir + "/f" + std::to_string(f));
      }
    }
  }

  // The lambda captures the fixture, so the mover must not be used after the test ends. It answers
  // -1 for any link it is handed; the trees here hold only directories and files.
  LinkMover NoLinks() {
    return [this](const std::shared_ptr<CloudList::TransportRecord>&, const std::string&) {
      ++link_moves_;
      return -1;
    };
  }

  // Passed for both file system arguments of MoveTreeParallel, so source and destination can be
  // checked in one place.
  MemoryCloudFS fs_;
  S3ClientManager* manager_ = nullptr;
  std::atomic<int> link_moves_{0};
};

TEST_F(RenameTreeTest, MovesAThousandEntries) {
  BuildThousand();
  const int32_t moved = MoveTreeParallel("s3://b/src", "s3://b/dst", *manager_, fs_, fs_, NoLinks());
  // The result counts the top directory too, while CountUnder leaves out the directory it is asked
  // about: 1 + 10 + 990 = 1001 moved, 1000 under dst.
  EXPECT_EQ(moved, 1001);  // the source directory, 10 subdirectories, 990 files
  EXPECT_EQ(fs_.CountUnder("s3://b/dst"), 1000u);
  EXPECT_FALSE(fs_.Has("s3://b/src"));
  EXPECT_FALSE(fs_.Has("s3://b/src/d3"));
  const auto top = fs_.Get("s3://b/dst");
  ASSERT_TRUE(top.has_value());
  // The new top directory must carry the source's attributes: 0750 is the mode BuildThousand gave
  // src.
  EXPECT_EQ(top->mode, static_cast<uint32_t>(S_IFDIR | 0750));
  EXPECT_EQ(top->uid, 1000u);
  EXPECT_EQ(top->mtime, (PosixTime{1700000000, 5}));
}

TEST_F(RenameTreeTest, AnUnlistableSubdirectoryFailsTheMoveBeforeAnythingMoves) {
  BuildThousand();
  fs_.unlistable.insert("s3://b/src/d7");
  errno = 0;
  const int32_t moved = MoveTreeParallel("s3://b/src", "s3://b/dst", *manager_, fs_, fs_, NoLinks());
  EXPECT_EQ(moved, -1);
  EXPECT_EQ(errno, EIO);
  // Not one move was tried although nine of the ten subdirectories can be listed, so the whole
  // tree has to be listed before the first object moves.
  EXPECT_EQ(fs_.moves.load(), 0);
  EXPECT_EQ(fs_.CountUnder("s3://b/src"), 1000u);
  EXPECT_FALSE(fs_.Has("s3://b/dst"));
  EXPECT_NE(testing::CapturedLog().find("Directory s3://b/src/d7/ cannot be listed"), std::string::npos);
}

TEST_F(RenameTreeTest, AFailedMoveIsReportedWithTheCount) {
  BuildThousand();
  fs_.failing_moves.insert("s3://b/src/d2/f5");
  const int32_t moved = MoveTreeParallel("s3://b/src", "s3://b/dst", *manager_, fs_, fs_, NoLinks());
  // A failure during the moves gives a value below -1, which keeps it apart from the plain -1 of a
  // move that never started.
  EXPECT_LT(moved, -1);
  EXPECT_TRUE(fs_.Has("s3://b/src/d2/f5"));
  EXPECT_TRUE(fs_.Has("s3://b/src/d2"));  // still holds the object, so it stays
  EXPECT_NE(testing::CapturedLog().find("Failed to move s3://b/src/d2/f5 to s3://b/dst/d2/f5"),
            std::string::npos);
}

TEST_F(RenameTreeTest, RefusesMovesOntoItselfUnreachableBucketsAndStrangers) {
  fs_.AddDirectory("s3://b/src");
  fs_.AddFile("s3://b/src/a");
  struct Case {
    const char* dst;
  };
  // The source itself, the same with a trailing slash, a place inside the source, and a bucket
  // that cannot be reached. Each is refused with EINVAL and leaves the source as it was, so the
  // next case can reuse it.
  const Case kCases[] = {{"s3://b/src"}, {"s3://b/src/"}, {"s3://b/src/inner"}, {"s3://unreachable/x"}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.dst);
    errno = 0;
    EXPECT_EQ(MoveTreeParallel("s3://b/src", c.dst, *manager_, fs_, fs_, NoLinks()), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_TRUE(fs_.Has("s3://b/src/a"));
  }
  // A sibling whose name only starts like the source is a different tree.
  fs_.AddDirectory("s3://b/srcx");
  EXPECT_EQ(MoveTreeParallel("s3://b/src", "s3://b/srcx/in", *manager_, fs_, fs_, NoLinks()), 2);

  // A listing that names an object outside the source fails that step.
  fs_.AddDirectory("s3://b/t");
  fs_.AddFile("s3://b/t/ok");
  fs_.AddFile("s3://b/other/victim");
  // The foreign object must stay where it is, yet the rest of the tree still moves: ok arrives
  // under u although the result is negative.
  fs_.extra_children["s3://b/t"] = {"s3://b/other/victim"};
  EXPECT_LT(MoveTreeParallel("s3://b/t", "s3://b/u", *manager_, fs_, fs_, NoLinks()), 0);
  EXPECT_TRUE(fs_.Has("s3://b/other/victim"));
  EXPECT_TRUE(fs_.Has("s3://b/u/ok"));
}

// With no children the result is 1 for the directory alone, so 0 is not what a successful move of
// an empty tree returns.
TEST_F(RenameTreeTest, EmptyDirectoryCountsOne) {
  fs_.AddDirectory("s3://b/empty", 0700);
  EXPECT_EQ(MoveTreeParallel("s3://b/empty", "s3://b/full", *manager_, fs_, fs_, NoLinks()), 1);
  EXPECT_TRUE(fs_.Has("s3://b/full"));
  EXPECT_FALSE(fs_.Has("s3://b/empty"));
}

// AbortOnFailure turns a failed state into an aborted one and reports whether it did. A later
// MarkFailed does not take the state back to failed, and a move counted after the abort is
// ignored, so Moved stays at 1.
TEST(RenameStateTest, StatusMovesForwardOnly) {
  RenameState state;
  EXPECT_FALSE(state.AbortOnFailure());
  state.CountMoved();
  state.MarkFailed();
  EXPECT_TRUE(state.AbortOnFailure());
  state.MarkFailed();
  EXPECT_TRUE(state.IsAborted());
  state.CountMoved();
  EXPECT_EQ(state.Moved(), 1);
}

// Only the capitals D and F mean directory and file; the other letters tried, a small f among
// them, give a link entry.
TEST(RenameEntryTest, KindLettersPickTheEntryClass) {
  struct Case {
    char kind;
    bool dir, file, link;
  };
  const Case kCases[] = {{'D', true, false, false}, {'F', false, true, false}, {'S', false, false, true},
                         {'s', false, false, true}, {'h', false, false, true}, {'H', false, false, true},
                         {'f', false, false, true}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.kind);
    auto record = std::make_shared<CloudList::TransportRecord>(c.kind, "s3://b/x", "x", "", 0, 0);
    auto entry = MakeEntry(record);
    EXPECT_EQ(entry->IsDir(), c.dir);
    EXPECT_EQ(entry->IsFile(), c.file);
    EXPECT_EQ(entry->IsLink(), c.link);
  }
  // Only a leading match is replaced and the rest is kept: "/x" follows the new prefix. A path
  // without the prefix comes back unchanged, and an empty prefix matches everything, so "x"
  // becomes "p/x".
  EXPECT_EQ(ReplacePathPrefix("s3://b/a/x", "s3://b/a", "s3://b/z"), "s3://b/z/x");
  EXPECT_EQ(ReplacePathPrefix("s3://c/x", "s3://b/a", "s3://b/z"), "s3://c/x");
  EXPECT_EQ(ReplacePathPrefix("x", "", "p/"), "p/x");
}

}  // namespace
}  // namespace tovi
