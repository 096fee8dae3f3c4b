// The history of applied per-file change events, which tells a directory event that only
// repeats them: per directory, the creation times of its newest events, and a bounded number
// of directories.
#include <gtest/gtest.h>

#include <string>

#include "tovifs/winfsp/FileSyncManager.h"

namespace tovi::frontend {
namespace {

TEST(DirectoryHistoryTest, ADirectoryEventIsCorrelatedOnlyWithATimeOfItsOwnDirectory) {
  ClearDirectoryHistory();
  RecordDirectoryHistory("s3://b/ab/", 1000);
  RecordDirectoryHistory("s3://b/ab/", 2000);
  RecordDirectoryHistory("s3://b/", 3000);
  struct Case {
    const char* directory;
    int64_t created_us;
    bool correlated;
  };
  const Case kCases[] = {
      {"s3://b/ab/", 1000, true},  {"s3://b/ab/", 2000, true},  {"s3://b/ab/", 3000, false},
      {"s3://b/", 3000, true},     {"s3://b/", 1000, false},    {"s3://b/cd/", 1000, false},
      {"s3://b/ab/", 0, false},  // a time of 0 says nothing
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.directory) + " " + std::to_string(c.created_us));
    EXPECT_EQ(IsCorrelated(c.directory, c.created_us), c.correlated);
  }
}

TEST(DirectoryHistoryTest, EachDirectoryKeepsItsNewestTimesAndTheOldestDirectoryGoes) {
  ClearDirectoryHistory();
  for (int64_t t = 1; t <= static_cast<int64_t>(kMaxHistoryPerDirectory) + 10; ++t) {
    RecordDirectoryHistory("s3://b/many/", t);
  }
  EXPECT_FALSE(IsCorrelated("s3://b/many/", 10));  // pushed out by newer ones
  EXPECT_TRUE(IsCorrelated("s3://b/many/", 11));
  EXPECT_TRUE(IsCorrelated("s3://b/many/", static_cast<int64_t>(kMaxHistoryPerDirectory) + 10));

  ClearDirectoryHistory();
  // Directory i was last heard of at time 100 + i; one more than the limit evicts directory 0.
  for (size_t i = 0; i <= kMaxHistoryDirectories; ++i) {
    RecordDirectoryHistory("s3://b/d" + std::to_string(i) + "/", static_cast<int64_t>(100 + i));
  }
  EXPECT_FALSE(IsCorrelated("s3://b/d0/", 100));
  EXPECT_TRUE(IsCorrelated("s3://b/d1/", 101));
  EXPECT_TRUE(IsCorrelated("s3://b/d" + std::to_string(kMaxHistoryDirectories) + "/",
                           static_cast<int64_t>(100 + kMaxHistoryDirectories)));
  ClearDirectoryHistory();
}

}  // namespace
}  // namespace tovi::frontend
