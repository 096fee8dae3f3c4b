// The start-up check of environment settings: bad values named, the default put back, the start
// refused where a default would put data elsewhere.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "tovifs/foundation/EnvironmentCheck.h"

namespace tovi {
namespace {

// Runs CheckEnvironmentSettings against one variable per row and compares the reported problem,
// its fatal flag and what is left in the environment. A value that passes yields no problem and
// stays set. A value refused without being fatal is removed, so that code reading the variable
// later finds it unset. The fatal row, a relative TOVI_DISK_CACHE, keeps its value. The loop sets,
// checks and unsets in that order, because a row expects at most one problem.
TEST(EnvironmentCheckTest, BadValuesAreNamedAndFallBackOrRefuse) {
  struct Case {
    const char* name;
    const char* value;
    const char* said;  // nullptr: taken without a word
    bool kept;         // still set after the check
    bool fatal;
  };
  // Several rows sit at a limit: TOVI_READ_BUDGET refuses 1 and takes 64, its minimum. Trailing
  // text spoils a number (45 passes, 45s does not), case matters in words ("Ring" is refused), and
  // zero is judged per variable: refused for TOVI_MALLOC_ARENAS, taken for TOVI_LISTING_COPIES.
  const Case kCases[] = {
      {"TOVI_READ_DEADLINE", "abc",
       "TOVI_READ_DEADLINE='abc' is not a whole number from 1 to 604800; the default of 120 "
       "seconds is used",
       false, false},
      {"TOVI_READ_DEADLINE", "45", nullptr, true, false},
      {"TOVI_READ_DEADLINE", "45s", "TOVI_READ_DEADLINE='45s' is not a whole number", false, false},
      {"TOVI_READ_ATTEMPTS", "-5", "TOVI_READ_ATTEMPTS='-5' is not a whole number from 1", false,
       false},
      {"TOVI_READ_BUDGET", "1", "TOVI_READ_BUDGET='1' is not a whole number from 64 to 1048576",
       false, false},
      {"TOVI_READ_BUDGET", "64", nullptr, true, false},
      {"TOVI_UPLOAD_CACHE_GB", "lots", "TOVI_UPLOAD_CACHE_GB='lots'", false, false},
      {"TOVI_KERNEL_READ_AHEAD_KB", "xyz", "TOVI_KERNEL_READ_AHEAD_KB='xyz'", false, false},
      {"TOVI_KERNEL_READ_AHEAD_KB", "0", nullptr, true, false},
      {"S3_ANSWER_TIMEOUT", "soon", "S3_ANSWER_TIMEOUT='soon'", false, false},
      {"DISK_CACHE_SZL", "10G", "DISK_CACHE_SZL='10G' is not a whole number from 0; no size limit",
       false, false},
      {"TOVI_MALLOC_ARENAS", "0",
       "TOVI_MALLOC_ARENAS='0' is not a whole number from 1 to 64; the default of 4 arenas", false,
       false},
      {"TOVI_MALLOC_ARENAS", "2", nullptr, true, false},
      {"TOVI_LISTING_COPIES", "many", "TOVI_LISTING_COPIES='many'", false, false},
      {"TOVI_LISTING_COPIES", "0", nullptr, true, false},
      {"TOVI_UPLOAD_BLOCKING_CLOSE", "true", nullptr, true, false},
      {"TOVI_UPLOAD_BLOCKING_CLOSE", "yes",
       "TOVI_UPLOAD_BLOCKING_CLOSE='yes' is not one of true, 1, false, 0; closes do not wait",
       false, false},
      {"TOVI_READ_BUFFER", "Ring",
       "TOVI_READ_BUFFER='Ring' is not one of ring, prefetch, none; reads go to the object's "
       "readers alone",
       false, false},
      {"TOVI_READ_BUFFER", "prefetch", nullptr, true, false},
      {"TOVI_CLOUD_SPEEDUP", "maybe", "TOVI_CLOUD_SPEEDUP='maybe'", false, false},
      {"GS_SPEEDUP", "2", "GS_SPEEDUP='2' is not one of 1; it stays off", false, false},
      {"GS_SPEEDUP", "0", "GS_SPEEDUP='0' is not one of 1; it stays off", false, false},
      {"TOVI_CLOUD_SPEEDUP", "off", nullptr, true, false},
      {"GS_SPEEDUP", "1", nullptr, true, false},
      {"TOVI_CACHE_STATS", "relative.txt",
       "TOVI_CACHE_STATS='relative.txt' is not an absolute path; no report is written", false,
       false},
      {"TOVI_CACHE_STATS", "/tmp/stats.txt", nullptr, true, false},
      {"TOVI_DISK_CACHE", "relative", "TOVI_DISK_CACHE='relative' is not an absolute path", true,
       true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.name) + "=" + c.value);
    ASSERT_EQ(setenv(c.name, c.value, 1), 0);
    const std::vector<EnvironmentProblem> problems = CheckEnvironmentSettings();
    if (c.said == nullptr) {
      EXPECT_TRUE(problems.empty()) << problems.front().text;
    } else {
      // Has to stop the test on a mismatch, since problems[0] is read next. A count of one also
      // requires that the surrounding environment holds no other bad setting.
      ASSERT_EQ(problems.size(), 1u);
      // A substring match, so a row may give just the part of the message that matters to it.
      EXPECT_NE(problems[0].text.find(c.said), std::string::npos) << problems[0].text;
      EXPECT_EQ(problems[0].fatal, c.fatal);
    }
    EXPECT_EQ(getenv(c.name) != nullptr, c.kept);
    // Values that pass the check are still set here and would leak into later rows and tests.
    unsetenv(c.name);
  }
}

}  // namespace
}  // namespace tovi
