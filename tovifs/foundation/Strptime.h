// A strptime of our own with a fixed, documented set of conversions, so that date parsing does
// not depend on the C library's locale handling.
#pragma once

#include <ctime>

namespace tovi {

// Parses `text` against `format` and writes the fields the conversions name into `tm` (nothing
// is derived or normalised). Returns the position after what the format consumed, or null when
// the text does not match or the format holds an unsupported conversion. A null text gives
// null. Besides the usual conversions, %z accepts "GMT", "UTC", "UT", "Z" and numeric offsets
// (+hhmm, +hh:mm, +hh), which it stores in tm_gmtoff with tm_isdst 0, so that HTTP dates
// ("Sun, 06 Nov 1994 08:49:37 GMT") parse with "%a, %d %b %Y %H:%M:%S %z".
// Thread-safe.
const char* strptimeWin32(const char* text, const char* format, struct tm* tm);

}  // namespace tovi
