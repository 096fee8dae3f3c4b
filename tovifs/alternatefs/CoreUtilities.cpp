// Small shared services of the file-system core.
#include "tovifs/alternatefs/CoreUtilities.h"

#include "tovifs/foundation/CLOUDURI.h"


#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <stdexcept>

namespace tovi {

// Parses numbers, joins a location into one string, and derives the download chunk size from the
// environment. GetDownloadChunkSize relies on StrToULong telling missing digits from overflow by
// exception type, since the two lead to different sizes.
uint64_t StrToULong(const char* text) {
  int saved = errno;
  const char* p = text == nullptr ? "" : text;
  while (isspace(static_cast<unsigned char>(*p))) {
    ++p;
  }
  bool negative = false;
  if (*p == '+' || *p == '-') {
    negative = *p == '-';
    ++p;
  }
  if (!isdigit(static_cast<unsigned char>(*p))) {
    errno = saved;
    throw std::invalid_argument("StrToULong: no digits");
  }
  uint64_t value = 0;
  for (; isdigit(static_cast<unsigned char>(*p)); ++p) {
    uint64_t digit = static_cast<uint64_t>(*p - '0');
    // Tests before multiplying, so value never wraps. At 1844674407370955161 a further digit 5
    // still fits and gives the 64-bit maximum, while 6 lowers the bound to 1844674407370955160 and
    // throws.
    if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) {
      errno = saved;
      throw std::out_of_range("StrToULong: value beyond 64 bits");
    }
    value = value * 10 + digit;
  }
  errno = saved;
  return negative ? uint64_t{0} - value : value;
}

std::string CloudUriToFullString(const CLOUDURI& location) {
  std::string joined = location.prefix;
  if (!joined.empty() && joined.back() != '/' && !location.name.empty() &&
      location.name.front() != '/') {
    joined += '/';
  }
  joined += location.name;
  if (!joined.empty() && joined.front() == '/') {
    joined.erase(0, 1);
  }
  return location.ToString() + joined;
}

uint32_t GetDownloadChunkSize() {
  uint64_t mebibytes = 8;
  const char* value = getenv("TOVI_DL_CHUNK_SZ");
  if (value != nullptr) {
    try {
      mebibytes = StrToULong(value);
    } catch (const std::out_of_range&) {
      mebibytes = 16;
    } catch (const std::invalid_argument&) {
      mebibytes = 8;
    }
  }
  if (mebibytes == 0) {
    mebibytes = 1;
  }
  // This also catches a wrapped negative: "-1" parses to the 64-bit maximum and ends as 16. The
  // cap keeps the shifted result, at most 16777216, within 32 bits.
  if (mebibytes > 16) {
    mebibytes = 16;
  }
  return static_cast<uint32_t>(mebibytes << 20);
}

}  // namespace tovi
