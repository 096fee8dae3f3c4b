/*
 * Checks how activity counters record, print and trigger reports. Each Add call takes a kind, byte
 * counts, a time and a number of calls, and the tests feed these in and read back the counters,
 * the formatted line or the decision that a report is due. Recording and reporting share state:
 * formatting or marking a report clears the new activity, while the traffic totals stay and can
 * still make a report due.
 */
#include "tovifs/foundation/ActivityStatistics.h"

#include <string>

#include <gtest/gtest.h>

namespace tovi {
namespace {

const char kEmptyCloud[] =
    "Cloud:  raw: up 0=0 down 0=0/0 virt: up 0=0 down 0=0/0 comp: down 0=0/0 Local:  virt: up "
    "0=0 down 0=0/0 comp: down 0=0/0";

TEST(ActivityStatsTest, RecordingSkipsSizelessReadsAndImplausibleByteCounts) {
  ActivityStats stats;
  // A read without a file size counts as activity but leaves the kind's counters and the last
  // activity time untouched.
  stats.AddRead(ActivityStats::kCloudRaw, 0, ActivityStats::kNoSize, 50, 1);
  EXPECT_EQ(stats.ActivityCount(), 1u);
  EXPECT_EQ(stats.Get(ActivityStats::kCloudRaw).read_calls, 0u);
  EXPECT_EQ(stats.LastActivityTime(), 0);

  // One byte above the largest count accepted: such a call adds to the number of calls but not to
  // the bytes, while the limit itself is still counted.
  const uint64_t kTooMany = ActivityStats::kMaxCountedBytes + 1;
  stats.AddRead(ActivityStats::kCloudRaw, kTooMany, kTooMany, 60, 1);
  stats.AddRead(ActivityStats::kCloudRaw, 10, 100, 70, 2);
  stats.AddWrite(ActivityStats::kCloudVirtual, kTooMany, 80, 1);
  stats.AddWrite(ActivityStats::kCloudVirtual, ActivityStats::kMaxCountedBytes, 90, 1);
  stats.AddWrite(9, 5, 95, 1);  // no such kind: activity only
  // Counts the six Add calls, not the sum of their last arguments, which would be 7.
  EXPECT_EQ(stats.ActivityCount(), 6u);
  const ActivityStats::Counters raw = stats.Get(ActivityStats::kCloudRaw);
  EXPECT_EQ(raw.read_calls, 3u);
  EXPECT_EQ(raw.bytes_read, 10u);
  EXPECT_EQ(raw.file_bytes_read, 100u);
  const ActivityStats::Counters virt = stats.Get(ActivityStats::kCloudVirtual);
  EXPECT_EQ(virt.write_calls, 2u);
  EXPECT_EQ(virt.bytes_written, ActivityStats::kMaxCountedBytes);
  // The write of the unknown kind at 95 does not move the time past 90.
  EXPECT_EQ(stats.LastActivityTime(), 90);
}

TEST(ActivityStatsTest, ReportsAreNumberedAndListEachReportedKind) {
  ActivityStats stats;
  stats.Start(0, 1000);
  stats.Start(0, 2000);  // the first start time stays
  EXPECT_EQ(stats.StartTime(), 1000);
  // With false the printed number runs downwards from mode 0: first -1, then -2.
  EXPECT_EQ(stats.Format(false, 5), "Activity -1 " + std::string(kEmptyCloud));
  EXPECT_EQ(stats.Format(false, 6), "Activity -2 " + std::string(kEmptyCloud));
  EXPECT_EQ(stats.LastReportTime(), 6);

  ActivityStats fresh;
  EXPECT_EQ(fresh.Format(true, 7), "Activity 1 " + std::string(kEmptyCloud));
  EXPECT_EQ(fresh.Mode(), 1);

  ActivityStats busy;
  busy.Start(3, 0);
  busy.AddWrite(ActivityStats::kCloudRaw, 11, 1, 1);
  busy.AddRead(ActivityStats::kCloudRaw, 12, 13, 1, 1);
  busy.AddWrite(ActivityStats::kCloudVirtual, 21, 1, 2);
  busy.AddRead(ActivityStats::kCloudVirtual, 22, 23, 1, 1);
  busy.AddRead(ActivityStats::kCloudCompressed, 32, 33, 1, 1);
  busy.AddWrite(ActivityStats::kLocalVirtual, 41, 1, 1);
  busy.AddRead(ActivityStats::kLocalVirtual, 42, 43, 1, 1);
  busy.AddRead(ActivityStats::kLocalCompressed, 52, 53, 1, 1);
  busy.AddRead(ActivityStats::kLocalRaw, 62, 63, 1, 1);  // never reported
  EXPECT_TRUE(busy.HasNewActivity());
  // Each group reads calls=bytes, with the file sizes after '/' for reads. The virtual write was
  // recorded with a count of 2, hence "up 2=21".
  EXPECT_EQ(busy.Format(true, 9),
            "Activity 3 Cloud:  raw: up 1=11 down 1=12/13 virt: up 2=21 down 1=22/23 comp: down "
            "1=32/33 Local:  virt: up 1=41 down 1=42/43 comp: down 1=52/53");
  EXPECT_FALSE(busy.HasNewActivity());
}

TEST(ActivityStatsTest, ReportIsDueByModeOrByCloudTraffic) {
  struct Case {
    const char* name;
    int mode;
    int raw_reads;            // cloud raw reads of 1 byte from 1-byte files
    uint64_t comp_bytes;      // one cloud compressed read of this many bytes...
    uint64_t comp_file_size;  // ...from a file of this size
    uint64_t write_bytes;     // one local virtual write of this many bytes
    bool due;
    int mode_after;
  };
  // Every case also has one compressed read and one virtual write (2 calls), plus a local raw
  // write, which never counts.
  const Case kCases[] = {
      {"quiet", 0, 10, 1000, 1000, 1000, false, 0},
      {"negative mode", -1, 0, 0, 0, 0, true, -1},
      {"positive mode with activity", 1, 0, 0, 0, 0, true, 1},
      {"100 calls", 0, 98, 0, 0, 0, true, 0},
      {"10^8 bytes", 0, 0, 50000000, 0, 50000000, true, 0},
      {"10^9 file bytes", 0, 0, 1, 1000000000, 0, true, 0},
      {"just below every limit", 0, 97, 99999000, 900000000, 900, false, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ActivityStats stats;
    stats.Start(c.mode, 1);
    for (int i = 0; i < c.raw_reads; ++i) {
      stats.AddRead(ActivityStats::kCloudRaw, 1, 1, 1, 1);
    }
    stats.AddRead(ActivityStats::kCloudCompressed, c.comp_bytes, c.comp_file_size, 1, 1);
    stats.AddWrite(ActivityStats::kLocalVirtual, c.write_bytes, 1, 1);
    // Large enough in bytes and calls to make every case due if local raw traffic were counted.
    stats.AddWrite(ActivityStats::kLocalRaw, uint64_t{1} << 40, 1, 1000);
    EXPECT_EQ(stats.ReportDue(), c.due);
    EXPECT_EQ(stats.Mode(), c.mode_after);
  }
  ActivityStats reported;
  reported.Start(2, 1);
  // One read recorded as 200 calls passes the limit of 100, and MarkReported does not take that
  // traffic away.
  reported.AddRead(ActivityStats::kCloudRaw, 1, 1, 1, 200);
  reported.MarkReported();
  EXPECT_TRUE(reported.ReportDue());  // traffic limit reached: the mode drops to 0
  EXPECT_EQ(reported.Mode(), 0);
}

}  // namespace
}  // namespace tovi
