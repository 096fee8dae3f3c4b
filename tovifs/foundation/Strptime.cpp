// strptimeWin32: a small, locale-free strptime.
#include "tovifs/foundation/Strptime.h"

#include <strings.h>

#include <cctype>
#include <cstring>
#include <initializer_list>

namespace tovi {

namespace {

// Parses date text by walking a format string and writing each converted field straight into the
// caller's tm. Parse is the engine: it consumes text left to right, using small helpers that
// return the position after their match, or null on a mismatch. Composite conversions such as %D
// call Parse again with a shorter format and the same ParseState, so year and century parts
// combine across nesting levels. Fields already written stay in tm when a later part of the text
// fails.
const char* const kDays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                             "Thursday", "Friday", "Saturday"};
const char* const kMonths[] = {"January",   "February", "March",    "April",
                               "May",       "June",     "July",     "August",
                               "September", "October",  "November", "December"};

// Lives for one strptimeWin32 call, so a tm_year left in tm by the caller is not mistaken for a
// year this text supplied.
struct ParseState {
  bool have_year = false;     // %Y, %y or %C seen in this call
  bool have_century = false;  // %C seen
};

const char* SkipSpace(const char* text) {
  while (std::isspace(static_cast<unsigned char>(*text))) {
    ++text;
  }
  return text;
}

// Reads a number of up to `max_digits` digits. `more` decides, from the value of the digits
// read so far, whether one further digit may belong to it.
const char* ReadNumber(const char* text, int max_digits, int low, int high, bool (*more)(int),
                       int* out) {
  if (!std::isdigit(static_cast<unsigned char>(*text))) {
    return nullptr;
  }
  int value = *text++ - '0';
  int digits = 1;
  while (digits < max_digits && std::isdigit(static_cast<unsigned char>(*text)) &&
         (more == nullptr || more(value))) {
    value = value * 10 + (*text++ - '0');
    ++digits;
  }
  if (value < low || value > high) {
    return nullptr;
  }
  *out = value;
  return text;
}

const char* MatchName(const char* text, const char* const* names, int count, int* index) {
  // Full names are tried before three-letter forms; otherwise "Monday" would match as "Mon" and
  // leave "day" to break the rest of the format.
  for (int i = 0; i < count; ++i) {
    size_t len = std::strlen(names[i]);
    if (strncasecmp(text, names[i], len) == 0) {
      *index = i;
      return text + len;
    }
  }
  for (int i = 0; i < count; ++i) {
    if (strncasecmp(text, names[i], 3) == 0) {
      *index = i;
      return text + 3;
    }
  }
  return nullptr;
}

const char* ParseZoneOffset(const char* text, struct tm* tm) {
  // "UTC" must come before "UT", or the shorter name would match first and leave a stray "C". This
  // comparison is case-sensitive.
  for (const char* name : {"GMT", "UTC", "UT", "Z"}) {
    size_t len = std::strlen(name);
    if (std::strncmp(text, name, len) == 0) {
      tm->tm_gmtoff = 0;
      tm->tm_isdst = 0;
      return text + len;
    }
  }
  if (*text != '+' && *text != '-') {
    return nullptr;
  }
  int sign = *text == '-' ? -1 : 1;
  ++text;
  // Reads exactly two digits and advances the captured text only on success. The second character
  // is looked at only if the first is a digit, so the read never passes the terminator.
  auto two = [&](int* out) {
    if (!std::isdigit(static_cast<unsigned char>(text[0])) ||
        !std::isdigit(static_cast<unsigned char>(text[1]))) {
      return false;
    }
    *out = (text[0] - '0') * 10 + (text[1] - '0');
    text += 2;
    return true;
  };
  int hours = 0;
  int minutes = 0;
  if (!two(&hours) || hours > 23) {
    return nullptr;
  }
  if (*text == ':') {
    ++text;
    if (!two(&minutes)) {
      return nullptr;
    }
  } else if (std::isdigit(static_cast<unsigned char>(*text))) {
    if (!two(&minutes)) {
      return nullptr;
    }
  }
  if (minutes > 59) {
    return nullptr;
  }
  // Seconds east of UTC: "+0530" gives 5 * 3600 + 30 * 60 = 19800, and "-08:00" gives -28800.
  tm->tm_gmtoff = sign * (hours * 3600 + minutes * 60);
  tm->tm_isdst = 0;
  return text;
}

const char* Parse(const char* text, const char* format, struct tm* tm, ParseState* state) {
  while (*format != '\0') {
    if (text == nullptr) {
      return nullptr;
    }
    // One whitespace character in the format matches any run of whitespace in the text, including
    // none.
    if (std::isspace(static_cast<unsigned char>(*format))) {
      text = SkipSpace(text);
      ++format;
      continue;
    }
    if (*format != '%') {
      if (*text != *format) {
        return nullptr;
      }
      ++text;
      ++format;
      continue;
    }
    ++format;
    char c = *format;
    // The E and O modifiers are checked against the conversions they may precede and then ignored;
    // the plain conversion runs.
    if (c == 'E' || c == 'O') {
      char next = format[1];
      bool ok = (c == 'E') ? std::strchr("CcXxYyZ", next) != nullptr
                           : std::strchr("deHImMSUWwyZ", next) != nullptr;
      // strchr also finds the terminating null of its list, so a format that ends right after the
      // modifier needs its own test.
      if (next == '\0' || !ok) {
        return nullptr;
      }
      ++format;
      c = *format;
    }
    // For a format ending in a lone "%", this steps past the terminator, but c is then null and
    // the default case returns before format is read again.
    ++format;
    int value = 0;
    switch (c) {
      case '%':
        if (*text != '%') {
          return nullptr;
        }
        ++text;
        break;
      case 'A':
      case 'a':
        text = MatchName(text, kDays, 7, &value);
        if (text != nullptr) {
          tm->tm_wday = value;
        }
        break;
      case 'B':
      case 'b':
      case 'h':
        text = MatchName(text, kMonths, 12, &value);
        if (text != nullptr) {
          tm->tm_mon = value;
        }
        break;
      case 'C':
        text = ReadNumber(text, 2, 0, 99, nullptr, &value);
        if (text != nullptr) {
          // Keeps the last two digits of a year already parsed: "94" by %y and then "19" by %C
          // gives 1900 + 94, stored as 94. Without an earlier year the century starts at its year
          // 00.
          int low = state->have_year ? ((tm->tm_year + 1900) % 100 + 100) % 100 : 0;
          tm->tm_year = value * 100 - 1900 + low;
          state->have_year = true;
          state->have_century = true;
        }
        break;
      case 'd':
      case 'e':
        text = ReadNumber(
            text, 2, 1, 31, [](int v) { return v <= 3; }, &value);
        if (text != nullptr) {
          tm->tm_mday = value;
        }
        break;
      case 'H':
      case 'k':
        text = ReadNumber(
            text, 2, 0, 23, [](int v) { return v <= 2; }, &value);
        if (text != nullptr) {
          tm->tm_hour = value;
        }
        break;
      case 'I':
      case 'l':
        text = ReadNumber(
            text, 2, 1, 12, [](int v) { return v <= 1; }, &value);
        if (text != nullptr) {
          // Stores 12 as 0 so that %p can simply add 12 for PM: 12 AM becomes 0 and 12 PM becomes
          // 12.
          tm->tm_hour = value == 12 ? 0 : value;
        }
        break;
      // The limit of 36 lets a third digit follow only where the result could still be within 366:
      // "365" is read whole, while "400" stops at 40.
      case 'j':
        text = ReadNumber(
            text, 3, 1, 366, [](int v) { return v <= 36; }, &value);
        if (text != nullptr) {
          // tm_yday counts from 0, so day 1 of the year is stored as 0.
          tm->tm_yday = value - 1;
        }
        break;
      case 'M':
        text = ReadNumber(
            text, 2, 0, 59, [](int v) { return v <= 5; }, &value);
        if (text != nullptr) {
          tm->tm_min = value;
        }
        break;
      case 'm':
        text = ReadNumber(
            text, 2, 1, 12, [](int v) { return v <= 1; }, &value);
        if (text != nullptr) {
          tm->tm_mon = value - 1;
        }
        break;
      case 'n':
      case 't':
        text = SkipSpace(text);
        break;
      case 'p':
        if (strncasecmp(text, "AM", 2) == 0) {
          text += 2;
        } else if (strncasecmp(text, "PM", 2) == 0) {
          if (tm->tm_hour > 11) {
            return nullptr;
          }
          tm->tm_hour += 12;
          text += 2;
        } else {
          return nullptr;
        }
        break;
      case 'S':
        text = ReadNumber(
            text, 2, 0, 61, [](int v) { return v <= 6; }, &value);
        if (text != nullptr) {
          tm->tm_sec = value;
        }
        break;
      // Week numbers are range-checked and consumed, but nothing in tm is set from them.
      case 'U':
      case 'W':
        text = ReadNumber(
            text, 2, 0, 53, [](int v) { return v <= 5; }, &value);
        break;
      case 'w':
        text = ReadNumber(text, 1, 0, 6, nullptr, &value);
        if (text != nullptr) {
          tm->tm_wday = value;
        }
        break;
      case 'Y':
        text = ReadNumber(text, 4, 0, 9999, nullptr, &value);
        if (text != nullptr) {
          tm->tm_year = value - 1900;
          state->have_year = true;
        }
        break;
      case 'y':
        text = ReadNumber(text, 2, 0, 99, nullptr, &value);
        if (text != nullptr) {
          // With a year or century known, only the last two digits are replaced: %C reading "20"
          // and then %y reading "24" gives 2024, stored as 124.
          if (state->have_year || state->have_century) {
            int full = tm->tm_year + 1900;
            tm->tm_year = (full / 100) * 100 + value - 1900;
          } else {
            // Without a century, 0 to 68 means 2000 to 2068 and 69 to 99 means 1969 to 1999; 68 is
            // stored as 168 and 69 as 69.
            tm->tm_year = value <= 68 ? value + 100 : value;
          }
          state->have_year = true;
        }
        break;
      case 'Z': {
        if (std::strncmp(text, "GMT", 3) == 0) {
          tm->tm_isdst = 0;
          text += 3;
          break;
        }
        // tzset fills tzname from the process time zone: entry 0 is the standard name and entry 1
        // the daylight name, so the matching index is also the tm_isdst value. tm_gmtoff is left
        // alone.
        tzset();
        bool matched = false;
        for (int dst = 0; dst < 2 && !matched; ++dst) {
          const char* name = tzname[dst];
          size_t len = name != nullptr ? std::strlen(name) : 0;
          // An empty name would match any text with length zero, so it is skipped.
          if (len > 0 && strncasecmp(text, name, len) == 0) {
            tm->tm_isdst = dst;
            text += len;
            matched = true;
          }
        }
        if (!matched) {
          return nullptr;
        }
        break;
      }
      case 'z':
        text = ParseZoneOffset(text, tm);
        break;
      case 'D':
        text = Parse(text, "%m/%d/%y", tm, state);
        break;
      case 'F':
        text = Parse(text, "%Y-%m-%d", tm, state);
        break;
      case 'R':
      case 'X':
        text = Parse(text, "%H:%M", tm, state);
        break;
      case 'T':
        text = Parse(text, "%H:%M:%S", tm, state);
        break;
      case 'c':
        text = Parse(text, "%d/%m/%Y %H:%M", tm, state);
        break;
      case 'r':
        text = Parse(text, "%I:%M", tm, state);
        break;
      case 'x':
        text = Parse(text, "%d/%m/%Y", tm, state);
        break;
      default:
        return nullptr;
    }
    if (text == nullptr) {
      return nullptr;
    }
  }
  return text;
}

}  // namespace

const char* strptimeWin32(const char* text, const char* format, struct tm* tm) {
  if (text == nullptr || format == nullptr || tm == nullptr) {
    return nullptr;
  }
  ParseState state;
  return Parse(text, format, tm, &state);
}

}  // namespace tovi
