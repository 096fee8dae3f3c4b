// strptimeWin32: the conversions, their ranges and the HTTP date forms.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tovifs/foundation/Strptime.h"

namespace tovi {
namespace {

// The expected values use the struct tm bases: years count from 1900 and months from 0, so October
// 2015 is year 115 and mon 9. A row with consumed -1 is checked for a null result alone, which is
// why its fields are all X.
struct Case {
  const char* text;
  const char* format;
  int consumed;  // characters consumed; -1 = the parse fails
  // Expected fields; -99 = not checked.
  int year, mon, mday, hour, min, sec, wday;
};

// Has to be a value no row expects. Zero would not do, because Sunday is wday 0 and 12:30 AM is
// hour 0.
constexpr int X = -99;

// The two-digit year turns over between 68 and 69: "68" gives 168 (2068) and "69" gives 69 (1969).
// With %C the century is given, so "2005" gives 105. On the 12-hour clock 12 PM stays 12 and 12 AM
// becomes 0.
const Case kCases[] = {
    {"Wed, 21 Oct 2015 07:28:00", "%a, %d %b %Y %H:%M:%S", 25, 115, 9, 21, 7, 28, 0, 3},
    {"Wednesday, 21 October 2015", "%A, %d %B %Y", 26, 115, 9, 21, X, X, X, 3},
    {"Sun, 06 Nov 1994 08:49:37 GMT", "%a, %d %b %Y %H:%M:%S %z", 29, 94, 10, 6, 8, 49, 37, 0},
    {"Sun, 06 Nov 1994 08:49:37 GMT", "%a, %d %b %Y %H:%M:%S %Z", 29, 94, 10, 6, 8, 49, 37, 0},
    {"Sun, 06 Nov 1994 08:49:37 +0200", "%a, %d %b %Y %H:%M:%S %z", 31, 94, 10, 6, 8, 49, 37, 0},
    {"Sun, 06 Nov 1994 08:49:37 XYZ", "%a, %d %b %Y %H:%M:%S %z", -1, X, X, X, X, X, X, X},
    {"69", "%y", 2, 69, X, X, X, X, X, X},
    {"68", "%y", 2, 168, X, X, X, X, X, X},
    {"2005", "%C%y", 4, 105, X, X, X, X, X, X},
    {"24", "%H", -1, X, X, X, X, X, X, X},
    {"7:", "%H", 1, X, X, X, 7, X, X, X},
    {"31/12/2020 23:59", "%c", 16, 120, 11, 31, 23, 59, X, X},
    {"12/31/99", "%D", 8, 99, 11, 31, X, X, X, X},
    {"2020-02-29", "%F", 10, 120, 1, 29, X, X, X, X},
    {"23:59:60", "%T", 8, X, X, X, 23, 59, 60, X},
    {"12:30 PM", "%I:%M %p", 8, X, X, X, 12, 30, X, X},
    {"12:30 AM", "%I:%M %p", 8, X, X, X, 0, 30, X, X},
    {"13 PM", "%H %p", -1, X, X, X, X, X, X, X},
    {"5", "%w", 1, X, X, X, X, X, X, 5},
    {"7", "%w", -1, X, X, X, X, X, X, X},
    {"32", "%d", -1, X, X, X, X, X, X, X},  // a first digit 0-3 takes a second digit
    {"45", "%d", 1, X, X, 4, X, X, X, X},
    {"00", "%m", -1, X, X, X, X, X, X, X},
    {"%", "%%", 1, X, X, X, X, X, X, X},
    {"  x", " x", 3, X, X, X, X, X, X, X},
    {"x", "X", -1, X, X, X, X, X, X, X},
    {"12", "%Ey", 2, 112, X, X, X, X, X, X},
    {"12", "%Od", 2, X, X, 12, X, X, X, X},
    {"12", "%Ed", -1, X, X, X, X, X, X, X},
    {"12", "%q", -1, X, X, X, X, X, X, X},
    {"53", "%U", 2, X, X, X, X, X, X, X},
    {"54", "%W", -1, X, X, X, X, X, X, X},
};

TEST(StrptimeTest, Conversions) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.text) + " / " + c.format);
    struct tm tm;
    // Cleared for each row, so a value left by the row before cannot pass for a parsed one.
    std::memset(&tm, 0, sizeof(tm));
    const char* end = strptimeWin32(c.text, c.format, &tm);
    if (c.consumed < 0) {
      EXPECT_EQ(end, nullptr);
      continue;
    }
    ASSERT_NE(end, nullptr);
    // Parsing may stop before the end of the text: "7:" with %H returns a pointer to the colon,
    // one character in.
    EXPECT_EQ(end - c.text, c.consumed);
    auto check = [](int expected, int got, const char* name) {
      if (expected != X) {
        EXPECT_EQ(got, expected) << name;
      }
    };
    check(c.year, tm.tm_year, "year");
    check(c.mon, tm.tm_mon, "mon");
    check(c.mday, tm.tm_mday, "mday");
    check(c.hour, tm.tm_hour, "hour");
    check(c.min, tm.tm_min, "min");
    check(c.sec, tm.tm_sec, "sec");
    check(c.wday, tm.tm_wday, "wday");
  }
}

TEST(StrptimeTest, HttpDatesGiveTheirUtcOffsetAndNothingIsDerived) {
  struct tm tm;
  std::memset(&tm, 0, sizeof(tm));
  ASSERT_NE(strptimeWin32("Sun, 06 Nov 1994 08:49:37 -07:30", "%a, %d %b %Y %H:%M:%S %z", &tm),
            nullptr);
  // For -07:30 this is -(25200 + 1800) = -27000 seconds, so the sign covers the minutes as well as
  // the hours.
  EXPECT_EQ(tm.tm_gmtoff, -(7 * 3600 + 30 * 60));
  EXPECT_EQ(tm.tm_yday, 0);  // not computed
  // With the offset cleared, timegm reads the fields as UTC. The expected number is 08:49:37 UTC,
  // which shows that the parser left the clock fields as written and did not shift them by the
  // offset.
  tm.tm_gmtoff = 0;
  EXPECT_EQ(timegm(&tm), 784111777);
  std::memset(&tm, 0, sizeof(tm));
  // A month other than 0 makes an untouched field distinguishable from one that was reset.
  tm.tm_mon = 4;
  ASSERT_NE(strptimeWin32("2", "%d", &tm), nullptr);
  EXPECT_EQ(tm.tm_mon, 4);  // only named fields are written
  EXPECT_EQ(strptimeWin32(nullptr, "%d", &tm), nullptr);
}

}  // namespace
}  // namespace tovi
