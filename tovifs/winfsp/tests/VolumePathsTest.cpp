/*
 * Pins down three helpers of the mount front end with fixed inputs: splitting and relativising
 * volume paths, spotting a program that lists directories in quick succession, and timing
 * directory reads. The path tests are tables of independent rows, while the detector and the
 * timing record carry state from call to call, so the order of their lines matters. Times are
 * passed in as plain numbers, so no test sleeps.
 */
#include <gtest/gtest.h>

#include "tovifs/winfsp/VolumePaths.h"

namespace tovi::frontend {
namespace {

TEST(VolumePathsTest, SplitBucketRoot) {
  struct Case {
    const char* path;
    const char* root;
    const char* rest;
  };
  // An az root spans account and container, and an access point ARN keeps its "/ap1". A bare root
  // leaves "/", and a path that doesn't start with a scheme gives two empty strings.
  const Case kCases[] = {
      {"s3://bucket/a/b", "s3://bucket", "/a/b"},
      {"s3://bucket", "s3://bucket", "/"},
      {"gs://b/x", "gs://b", "/x"},
      {"az://acct/cont/x", "az://acct/cont", "/x"},
      {"az://acct/cont", "az://acct/cont", "/"},
      {"s3://arn:aws:s3:region:account:accesspoint/ap1/k",
       "s3://arn:aws:s3:region:account:accesspoint/ap1", "/k"},
      {"/tovi/s3/x", "", ""},
      {"x/s3://b", "", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    auto [root, rest] = SplitBucketRoot(c.path);
    EXPECT_EQ(root, c.root);
    EXPECT_EQ(rest, c.rest);
  }
}

TEST(VolumePathsTest, VolumeRelativePath) {
  struct Case {
    const char* path;
    const char* root;
    const char* expected;
  };
  // Both spellings of a bucket match. A path outside the root comes back unchanged, and "bucketx"
  // is outside "bucket" because a match must end at a component boundary.
  const Case kCases[] = {
      {"s3://bucket/dir/f", "/tovi/s3/bucket", "/dir/f"},
      {"/tovi/s3/other/f", "/tovi/s3/bucket", "/tovi/s3/other/f"},
      {"/tovi/s3/bucketx/f", "/tovi/s3/bucket", "/tovi/s3/bucketx/f"},
      {"/tovi/s3/bucket/d/", "/tovi/s3/bucket/", "/d"},
      {"/srv/data/a", "/srv/data", "/a"},
      {"rel", "/srv/data", "/rel"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(VolumeRelativePath(c.path, c.root), c.expected);
  }
}

TEST(VolumePathsTest, ScanDetectorFiresOnTheFourthQuickListing) {
  DirectoryScanDetector detector;
  const std::string kResolve = "/opt/Resolve/bin/resolve";
  const int64_t kSecond = 1000000000;
  EXPECT_EQ(detector.Detect("/usr/bin/ls", "/m/a", 0), "");  // other programs never count
  EXPECT_EQ(detector.Detect(kResolve, "/m/a", 0), "");
  EXPECT_EQ(detector.Detect(kResolve, "/m/b", kSecond / 2), "");
  // Only the third counted listing; had ls counted, this would be the fourth and fire.
  EXPECT_EQ(detector.Detect(kResolve, "/m/c", kSecond), "");
  EXPECT_NE(detector.Detect(kResolve, "/m/d", kSecond * 3 / 2), "");
  // The history was cleared; entries older than the window are dropped.
  EXPECT_EQ(detector.Detect(kResolve, "/m/e", 10 * kSecond), "");
  EXPECT_EQ(detector.Detect(kResolve, "/m/f", 20 * kSecond), "");
  EXPECT_EQ(detector.Detect(kResolve, "/m/g", 30 * kSecond), "");
  // Fourth listing since the clearing, yet silent, as the earlier ones have aged out.
  EXPECT_EQ(detector.Detect(kResolve, "/m/h", 40 * kSecond), "");
}

// The timing record of directory reading: time inside the calls and between them, reported
// and started afresh with one call and no time.
TEST(VolumePathsTest, ReadDirectoryStatsAccumulateAndStartAfresh) {
  ReadDirectoryStats stats("ReadDirectory");
  EXPECT_EQ(stats.Enter(1000), 1u);
  stats.Leave(1004);  // 4 ms inside
  EXPECT_EQ(stats.Enter(1010), 2u);  // 6 ms between
  stats.Leave(1013);  // 3 ms inside
  EXPECT_EQ(stats.ReportAndReset(1020),
            "Accumulated 2 calls to ReadDirectory time 7 ms interval 6 ms ");
  // The gap runs from the reset at 1020, not from the last Leave at 1013, which would give 17 ms.
  EXPECT_EQ(stats.Enter(1030), 2u);  // 10 ms between, counted after the reset
  stats.Leave(1031);
  EXPECT_EQ(stats.ReportAndReset(1040),
            "Accumulated 2 calls to ReadDirectory time 1 ms interval 10 ms ");
}

}  // namespace
}  // namespace tovi::frontend
