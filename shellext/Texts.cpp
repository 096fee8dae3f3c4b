// The printed texts of the shell extension.
#include "shellext/Texts.h"

#include <string.h>

#include <cstdio>
#include <locale>
#include <sstream>
#include <vector>

namespace tovi::shellext {

std::string FormatSize(uint64_t bytes) {
  const double value = static_cast<double>(bytes);
  char text[64];
  if (bytes < 1024) {
    snprintf(text, sizeof(text), "%llu bytes", static_cast<unsigned long long>(bytes));
    return text;
  }
  struct Unit {
    double limit;
    double divisor;
    const char* name;
  };
  static constexpr Unit kUnits[] = {{1048576.0, 1024.0, "KiB"},
                                    {1073741824.0, 1048576.0, "MiB"},
                                    {1099511627776.0, 1073741824.0, "GiB"}};
  for (const Unit& unit : kUnits) {
    if (value < unit.limit) {
      snprintf(text, sizeof(text), "%.2f %s", value / unit.divisor, unit.name);
      return text;
    }
  }
  snprintf(text, sizeof(text), "%.2f TiB", value / 1099511627776.0);
  return text;
}

std::string FormatDuration(uint64_t seconds) {
  char text[64];
  const unsigned long long s = seconds;
  if (s >= 3600) {
    snprintf(text, sizeof(text), "%lluh%02llum%02llus", s / 3600, (s % 3600) / 60, s % 60);
  } else {
    snprintf(text, sizeof(text), "%02llum%02llus", s / 60, s % 60);
  }
  return text;
}

std::string FormatCount(uint64_t count) {
  std::ostringstream out;
  try {
    out.imbue(std::locale(""));
  } catch (const std::exception&) {
    // An environment naming a locale the system lacks: plain digits.
  }
  out << count;
  return out.str();
}

std::string ErrorText(int error) {
  char buffer[256];
  // The GNU strerror_r returns its text (possibly a static one), not an int.
  const char* text = strerror_r(error, buffer, sizeof(buffer));
  if (text == nullptr || strncmp(text, "Unknown error", 13) == 0) {
    snprintf(buffer, sizeof(buffer), "Unknown error code: 0x%x", static_cast<unsigned>(error));
    return buffer;
  }
  return text;
}

int Percent(uint64_t done, uint64_t total) {
  if (total == 0) {
    return 100;
  }
  // Counters read a moment apart may show more done than found; a percentage never exceeds 100.
  if (done >= total) {
    return 100;
  }
  return static_cast<int>(static_cast<unsigned __int128>(done) * 100 / total);
}

int ProgressPercent(uint64_t items_done, uint64_t items_found, uint64_t bytes_done,
                    uint64_t bytes_found) {
  const int items = Percent(items_done, items_found);
  const int bytes = Percent(bytes_done, bytes_found);
  if (items_done > 1) {
    return bytes_done != 0 ? (items + bytes) / 2 : items;
  }
  return bytes;
}

std::string RemainingText(int progress, uint64_t elapsed_seconds) {
  if (progress < 2) {
    return "Estimating...";
  }
  const uint64_t p = static_cast<uint64_t>(progress > 100 ? 100 : progress);
  return FormatDuration((100 - p) * elapsed_seconds / p);
}

std::string FitToWidth(const std::string& line, size_t columns) {
  const size_t room = columns > 1 ? columns - 1 : 0;
  if (line.size() <= room) {
    return line;
  }
  static constexpr char kSeparator[] = " | ";
  std::vector<std::string> parts;
  for (size_t start = 0;;) {
    const size_t at = line.find(kSeparator, start);
    parts.push_back(line.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) {
      break;
    }
    start = at + sizeof(kSeparator) - 1;
  }
  while (parts.size() > 2) {
    parts.erase(parts.end() - 2);
    std::string joined = parts[0];
    for (size_t i = 1; i < parts.size(); ++i) {
      joined += kSeparator + parts[i];
    }
    if (joined.size() <= room) {
      return joined;
    }
  }
  return line.substr(0, room);
}

}  // namespace tovi::shellext
