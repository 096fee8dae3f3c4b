/*
 * Checks the record of running slow operations, kept per path with a count and the largest size
 * reported. ReportSlowOp and EndSlowOp belong in pairs: the last end removes the path, and
 * BusyEntry then picks another one or none.
 */
#include <gtest/gtest.h>

#include "tovifs/winfsp/SlowOperations.h"

namespace tovi::frontend {
namespace {

TEST(SlowOperationsTest, CountsPerPathAndRemovesOnLastEnd) {
  SlowOperations ops;
  EXPECT_EQ(ops.ReportSlowOp("/a", 1, 10), 1);
  EXPECT_EQ(ops.ReportSlowOp("/a", 1, 20), 2);
  EXPECT_EQ(ops.ReportSlowOp("/b", 1, 5), 2);
  EXPECT_EQ(ops.EndSlowOp("/a"), 2);  // two paths, /a left with count 1
  ASSERT_TRUE(ops.Find("/a"));
  EXPECT_EQ(ops.Find("/a")->count, 1);
  EXPECT_EQ(ops.Find("/a")->largest_size, 20u);
  EXPECT_EQ(ops.EndSlowOp("/a"), 1);
  EXPECT_FALSE(ops.Find("/a"));
  EXPECT_EQ(ops.EndSlowOp("/missing"), -1);  // minus the number of paths, nothing changes
  EXPECT_TRUE(ops.Find("/b"));
  // Ends never drive a count below zero.
  EXPECT_EQ(ops.EndSlowOp("/b"), 0);
  // No path is left, so minus the number of paths is 0.
  EXPECT_EQ(ops.EndSlowOp("/b"), 0);
  EXPECT_FALSE(ops.BusyEntry());
}

TEST(SlowOperationsTest, DescribesSizeAboveOneMebibyte) {
  SlowOperations ops;
  struct Case {
    uint64_t size;
    const char* text;
  };
  // The size is shown only above 1048576 bytes and is rounded down, so 1048577 gives 1 mb.
  const Case kCases[] = {
      {3145728, "uploading /f 3 mb"}, {1048576, "uploading /f"}, {1048577, "uploading /f 1 mb"}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.size);
    EXPECT_EQ(ops.DescribeSlowOps(SlowOpEntry{"/f", 1, 1, c.size}), c.text);
  }
}

TEST(SlowOperationsTest, FirstLargeUploadStaysTrackedUntilItEnds) {
  SlowOperations ops;
  ops.ReportSlowOp("/small", 1, 100);
  EXPECT_EQ(ops.BusyEntry()->path, "/small");
  ops.ReportSlowOp("/z-big", 1, 2 * 1048576);
  ops.ReportSlowOp("/a-bigger", 1, 8 * 1048576);
  // The first large upload keeps its place although /a-bigger is larger and sorts before it.
  EXPECT_EQ(ops.BusyEntry()->path, "/z-big");
  ops.EndSlowOp("/z-big");
  EXPECT_EQ(ops.BusyEntry()->path, "/a-bigger");  // first path in order once untracked
}

}  // namespace
}  // namespace tovi::frontend
