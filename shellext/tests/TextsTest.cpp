// The printed texts: sizes, durations, percentages (a total of 0 among them) and the
// remaining time.
#include <errno.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "shellext/Texts.h"

namespace tovi::shellext {
namespace {

TEST(TextsTest, FormatSizePicksTheLargestUnitWithTwoDecimals) {
  struct Case {
    uint64_t bytes;
    const char* text;
  };
  const Case kCases[] = {{0, "0 bytes"},           {1, "1 bytes"},
                         {1023, "1023 bytes"},     {1024, "1.00 KiB"},
                         {1536, "1.50 KiB"},       {1048575, "1024.00 KiB"},
                         {1048576, "1.00 MiB"},    {uint64_t{3} << 30, "3.00 GiB"},
                         {uint64_t{5} << 40, "5.00 TiB"}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(FormatSize(c.bytes), c.text);
  }
}

TEST(TextsTest, FormatDurationShowsHoursOnlyFromOneHour) {
  struct Case {
    uint64_t seconds;
    const char* text;
  };
  const Case kCases[] = {{0, "00m00s"}, {59, "00m59s"}, {90, "01m30s"}, {3725, "1h02m05s"},
                         {36000, "10h00m00s"}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(FormatDuration(c.seconds), c.text);
  }
}

TEST(TextsTest, PercentagesAndRemainingTimeSurviveEmptyTotals) {
  struct Case {
    uint64_t items_done, items_found, bytes_done, bytes_found, elapsed;
    int progress;
    const char* remaining;
  };
  const Case kCases[] = {
      {3, 10, 50, 100, 60, 40, "01m30s"},   // the mean of 30 % and 50 %
      {0, 0, 0, 0, 5, 100, "00m00s"},       // nothing found yet: complete, no division by 0
      {5, 10, 0, 0, 10, 50, "00m10s"},      // only empty files: the bytes count as done
      {2, 10, 0, 100, 10, 20, "00m40s"},    // no byte done yet: the items alone
      {1, 100, 1, 100, 10, 1, "Estimating..."},
      {0, 100, 5, 100, 0, 5, "Estimating..."},  // 5 % within the first second said 00m00s
      {12, 10, 120, 100, 10, 100, "00m00s"}, // counters a moment apart never pass 100 %
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.progress);
    const int p = ProgressPercent(c.items_done, c.items_found, c.bytes_done, c.bytes_found);
    EXPECT_EQ(p, c.progress);
    EXPECT_EQ(RemainingText(p, c.elapsed), c.remaining);
  }
  EXPECT_EQ(Percent(0, 0), 100);
  EXPECT_EQ(Percent(uint64_t{1} << 62, uint64_t{1} << 63), 50);  // no overflow
}

TEST(TextsTest, ErrorTextNamesTheErrorOrItsCode) {
  EXPECT_EQ(ErrorText(ENOENT), "No such file or directory");
  EXPECT_EQ(ErrorText(123456), "Unknown error code: 0x1e240");
}

}  // namespace
// The progress line wrapped at 80 columns, and then was cut at column 80 in the middle of a
// word, so the rate, the times and the curve never showed.
TEST(TextsTest, FitToWidthDropsWholePartsAndNeverCutsAWord) {
  const std::vector<LinePart> parts = {
      {"Completed 1 of 9 items - 11%", 4},
      {"1.00 MB of 9.00 MB - 11%", 1},
      {"1.00 MB/s, 1 items/s", 2},
      {"Time: 00m01s Remaining time: 00m08s", 3},
      {"|\u2581\u2583\u2585\u2588|", 0},  // 6 characters in 14 bytes
  };
  struct Case {
    size_t columns;
    std::string expected;
  };
  const std::string all =
      "Completed 1 of 9 items - 11% | 1.00 MB of 9.00 MB - 11% | 1.00 MB/s, 1 items/s | "
      "Time: 00m01s Remaining time: 00m08s | |\u2581\u2583\u2585\u2588|";
  const Case kCases[] = {
      {200, all},
      {all.size() - 8 + 1, all},  // the curve's blocks count as one column each
      {120, "Completed 1 of 9 items - 11% | 1.00 MB of 9.00 MB - 11% | 1.00 MB/s, 1 items/s | "
            "Time: 00m01s Remaining time: 00m08s"},
      {100, "Completed 1 of 9 items - 11% | 1.00 MB/s, 1 items/s | Time: 00m01s Remaining "
            "time: 00m08s"},
      {80, "Completed 1 of 9 items - 11% | Time: 00m01s Remaining time: 00m08s"},
      {20, "Completed 1 of 9"},
      {5, ""},
      {0, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.columns);
    const std::string fitted = FitToWidth(parts, c.columns);
    EXPECT_EQ(fitted, c.expected);
  }
}

}  // namespace tovi::shellext
