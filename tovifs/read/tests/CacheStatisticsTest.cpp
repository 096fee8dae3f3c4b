// Cache statistics: byte counts as text, the reader line, and the system-wide report file,
// which is only ever an absolute path, never followed through a link, created 0600, appended.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tovifs/read/GlobalCacheStatistics.h"

namespace tovi {
namespace {

namespace fs = std::filesystem;

// Counts below 1024 print as whole bytes; larger ones are divided by powers of 1024 and get two
// decimals.
TEST(CacheStatisticsTest, FormatByteCount) {
  struct Case {
    uint64_t bytes;
    const char* text;
  };
  // 1023 is the last count shown in plain bytes, and 1536 / 1024 gives 1.50. PiB is the largest
  // unit, so 2^60, which is 1024 * 2^50, stays at 1024.00 PiB.
  const Case kCases[] = {
      {0, "0 B"},         {1023, "1023 B"},      {1024, "1.00 KiB"},
      {1536, "1.50 KiB"}, {1048576, "1.00 MiB"}, {uint64_t{1} << 60, "1024.00 PiB"}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(FormatByteCount(c.bytes), c.text);
  }
}

TEST(CacheStatisticsTest, ReaderLineAndProcessWideBlock) {
  // Created before the first read, because the process-wide totals checked below must include this
  // reader's reads.
  CreateGlobalCacheStatistics();
  LXDOWNSTREAM::ReaderStatistics stats("ilvd", "s3://b/k");
  EXPECT_EQ(stats.ReportLine(), "");
  // Tiers count from 0, so 0 is L1 and 3 is L4. The origin and promotion arrays start at L2, which
  // puts tier 3 at index 2: 100 + 300 = 400 bytes there. Only the L1 read is a hit, and 100 of 405
  // bytes is 24.7%.
  stats.RecordRead(0, 3, 100, false);
  stats.RecordRead(3, 3, 300, true);
  stats.RecordTransfer(3, 4096, true);
  stats.RecordRead(7, 9, 5, false);  // out-of-range tiers count only in the total
  EXPECT_EQ(stats.ReportLine(),
            "**reader-stats** [ilvd|s3://b/k] Total reads: 2 (L1: 1/50.0%, L2: 0/0.0%, L3: "
            "0/0.0%, L4: 1/50.0%) Hit rate: 50.00% | Total: 405 B, Hits: 100 B (24.7%)");
  const CacheCounters& c = stats.Counters();
  EXPECT_EQ(c.bytes_from_origin[2].load(), 400u);
  EXPECT_EQ(c.prefetched_bytes_read.load(), 300u);
  EXPECT_EQ(c.prefetched_chunks.load(), 1u);
  GlobalCacheStatistics* global = GlobalCacheStatistics::Instance();
  ASSERT_NE(global, nullptr);
  EXPECT_EQ(global->TotalReads(), 2u);
  EXPECT_EQ(global->promotions[2].load(), 1u);
  unsetenv("TOVI_CACHE_STATS");
  // Also frees the block when the variable is unset; Instance() is null from then on.
  ReportAndFreeGlobalCacheStatistics();
  EXPECT_EQ(GlobalCacheStatistics::Instance(), nullptr);
}

// Each test gets its own temporary directory and three counted reads: 1 KiB from L1, 2 KiB from L2
// and 1 KiB from L4. That makes 4 KiB in total, 3 KiB of it hits, and a hit rate of 2 in 3.
class StatsFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X's in place.
    char pattern[] = "/tmp/tovi-stats-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    counters_.RecordRead(0, 1, 1024, false);
    counters_.RecordRead(1, 1, 2048, false);
    counters_.RecordRead(3, 3, 1024, false);
  }
  void TearDown() override {
    unsetenv("TOVI_CACHE_STATS");
    fs::remove_all(dir_);
  }
  // Returns the whole file after the report, or an empty string if it cannot be opened. The
  // variable stays set until TearDown.
  std::string Report(const std::string& value) {
    setenv("TOVI_CACHE_STATS", value.c_str(), 1);
    PrintSystemCacheStatistics(counters_);
    std::ifstream in(value);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  fs::path dir_;
  CacheCounters counters_;
};

TEST_F(StatsFileTest, ReportIsAppendedToAnAbsolutePathCreated0600) {
  const std::string path = (dir_ / "stats.txt").string();
  { std::ofstream(path) << "earlier\n"; }
  chmod(path.c_str(), 0600);
  const std::string text = Report(path);
  // Searching backwards from position 0 can match only at the start, so this checks a prefix.
  EXPECT_EQ(text.rfind("earlier\n===== SYSTEM-WIDE CACHE STATISTICS =====\nTotal reads: 3\n", 0),
            0u)
      << text;
  EXPECT_NE(text.find("L2 (ColdCache): 1 (33.3333%) - 2.00 KiB\n"), std::string::npos);
  EXPECT_EQ(text.find("Promotion Efficiency"), std::string::npos);
  EXPECT_NE(text.find("Overall hit rate: 66.6667%\n"), std::string::npos);
  EXPECT_NE(text.find("Total bytes: 4.00 KiB | Hit bytes: 3.00 KiB (75%)\n"), std::string::npos);

  // With a promotion the efficiency lines use one decimal, and so does what follows.
  counters_.RecordTransfer(1, 0, false);
  const std::string fresh = (dir_ / "fresh.txt").string();
  const std::string second = Report(fresh);
  // Both reads with origin tier 1 count here, 1024 + 2048 bytes. Zero bytes transferred yields
  // 0.0% instead of a division by zero.
  EXPECT_NE(second.find("\nPromotion Efficiency (bytes read / bytes transferred):\n  L2: 1 "
                        "promotions, 0 B transferred, 3.00 KiB read (0.0% efficiency)\n"),
            std::string::npos)
      << second;
  EXPECT_NE(second.find("Overall hit rate: 66.7%\n"), std::string::npos);
  struct stat st;
  ASSERT_EQ(stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(StatsFileTest, RelativePathsAndLinksAreRefused) {
  const fs::path cwd = fs::current_path();
  // A relative path that was wrongly accepted would create its file here, where the check looks.
  fs::current_path(dir_);
  for (const char* value : {"TRUE", "yes", "stats.txt"}) {
    SCOPED_TRACE(value);
    Report(value);
    EXPECT_FALSE(fs::exists(dir_ / value));
  }
  // The working directory belongs to the whole process, so it is restored before TearDown deletes
  // this one.
  fs::current_path(cwd);

  const fs::path target = dir_ / "target";
  { std::ofstream(target) << "keep\n"; }
  const fs::path link = dir_ / "link";
  fs::create_symlink(target, link);
  Report(link.string());
  // Reads the target itself, so a report written through the link would show up.
  std::ifstream in(target);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "keep\n");

  // No reads counted: no file is made at all.
  CacheCounters none;
  // An absolute path in an existing directory, so only the zero read count can keep the file from
  // appearing.
  setenv("TOVI_CACHE_STATS", (dir_ / "none.txt").c_str(), 1);
  PrintSystemCacheStatistics(none);
  EXPECT_FALSE(fs::exists(dir_ / "none.txt"));
}

}  // namespace
}  // namespace tovi
