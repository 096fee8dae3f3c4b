// The printed texts of the shell extension.
#include "shellext/Texts.h"

#include <string.h>

#include <algorithm>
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
  // Nothing is known of the speed before a second has passed: 0 s would say it is done.
  if (progress < 2 || elapsed_seconds == 0) {
    return "Estimating...";
  }
  const uint64_t p = static_cast<uint64_t>(progress > 100 ? 100 : progress);
  return FormatDuration((100 - p) * elapsed_seconds / p);
}

namespace {

// The characters in UTF-8 `text`: every byte that does not continue a sequence.
size_t Characters(const std::string& text) {
  size_t count = 0;
  for (const char c : text) {
    count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }
  return count;
}

// `text` cut to at most `room` characters after a whole word; a first word longer than the
// room gives nothing.
std::string CutAtWord(const std::string& text, size_t room) {
  std::string kept;
  size_t kept_characters = 0;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find(' ', start);
    if (end == std::string::npos) {
      end = text.size();
    }
    const std::string word = text.substr(start, end - start);
    const size_t needed = Characters(word) + (kept.empty() ? 0 : 1);
    if (kept_characters + needed > room) {
      break;
    }
    if (!word.empty()) {
      kept += (kept.empty() ? "" : " ") + word;
      kept_characters += needed;
    }
    start = end + 1;
  }
  // A cut that ends on a separator ("... items -") shows a dangling dash.
  while (kept.size() >= 2 && kept.compare(kept.size() - 2, 2, " -") == 0) {
    kept.resize(kept.size() - 2);
  }
  return kept;
}

}  // namespace

std::string FitToWidth(const std::vector<LinePart>& parts, size_t columns) {
  static constexpr char kSeparator[] = " | ";
  const size_t room = columns > 1 ? columns - 1 : 0;
  std::vector<const LinePart*> kept;
  for (const LinePart& part : parts) {
    kept.push_back(&part);
  }
  while (!kept.empty()) {
    std::string joined;
    for (const LinePart* part : kept) {
      joined += (joined.empty() ? "" : kSeparator) + part->text;
    }
    if (Characters(joined) <= room) {
      return joined;
    }
    if (kept.size() == 1) {
      return CutAtWord(joined, room);
    }
    // The first of the least kept parts goes.
    auto least = std::min_element(kept.begin(), kept.end(), [](const LinePart* a, const LinePart* b) {
      return a->keep < b->keep;
    });
    kept.erase(least);
  }
  return std::string();
}

}  // namespace tovi::shellext
