// The table of the environment settings tovifs checks at start.
#include "tovifs/foundation/EnvironmentCheck.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace tovi {
namespace {

enum class Form {
  kWhole,         // a decimal whole number from `least` to `most`
  kWord,          // one of the words in `words`, as the setting's reader takes them
  kAbsolutePath,  // a path that starts with '/'
};

struct Setting {
  const char* name;
  Form form;
  int64_t least;
  int64_t most;
  const char* words;  // kWord: the values taken, separated by '|'; exactly as written
  // What stands in for a value that cannot be taken, for the warning.
  const char* fallback;
  // A bad value stops the start: falling back would put data where the user did not ask.
  bool refuse;
};

constexpr int64_t kMaxWhole = INT64_MAX;

// Ranges are those the readers take whole; a value outside them was clamped, or turned into
// something else without a word, before this check.
constexpr Setting kSettings[] = {
    {"TOVI_READ_DEADLINE", Form::kWhole, 1, 604800, nullptr, "the default of 120 seconds is used",
     false},
    {"TOVI_READ_ATTEMPTS", Form::kWhole, 1, 1000000, nullptr, "the default of 32 tries is used",
     false},
    {"TOVI_READ_BUDGET", Form::kWhole, 64, 1048576, nullptr, "the default of 128 MiB is used",
     false},
    {"TOVI_KERNEL_READ_AHEAD_KB", Form::kWhole, 0, 1048576, nullptr,
     "the default of 1024 KiB is used", false},
    {"TOVI_UPLOAD_CACHE_GB", Form::kWhole, 1, 65536, nullptr,
     "the default (one eighth of the memory, at most 2 GiB) is used", false},
    {"TOVI_UPLOAD_THREADS", Form::kWhole, 1, 4096, nullptr,
     "the default (8 a core, at most 256) is used", false},
    {"TOVI_UPLOAD_RETRY_SECONDS", Form::kWhole, 1, 86400, nullptr,
     "the default of 300 seconds is used", false},
    {"TOVI_UPLOAD_RETRY_DELAY_MS", Form::kWhole, 1, 60000, nullptr,
     "the default of 2000 ms is used", false},
    {"TOVI_UPLOAD_DELAY_MS", Form::kWhole, 0, 86400000, nullptr, "the default of 3000 ms is used",
     false},
    {"TOVI_UPLOAD_OFFSET_MB", Form::kWhole, 0, 1048576, nullptr, "the default of 10 MiB is used",
     false},
    {"TOVI_UPLOAD_TMP_SIZE_MB", Form::kWhole, 0, 1048576, nullptr,
     "the default of 2048 MiB is used", false},
    {"TOVI_PIN_RESCAN_SECONDS", Form::kWhole, 1, 86400, nullptr,
     "the default of 60 seconds is used", false},
    {"TOVI_LISTING_COPIES", Form::kWhole, 0, kMaxWhole, nullptr,
     "the default of 512 directories is used", false},
    {"TOVI_MALLOC_ARENAS", Form::kWhole, 1, 64, nullptr, "the default of 4 arenas is used", false},
    {"S3_TIMEOUT", Form::kWhole, 0, INT32_MAX, nullptr, "the default is used", false},
    {"S3_ANSWER_TIMEOUT", Form::kWhole, 0, INT32_MAX, nullptr, "the default is used", false},
    {"DISK_CACHE_SZL", Form::kWhole, 0, kMaxWhole, nullptr, "no size limit is set", false},
    {"TOVI_UPLOAD_BLOCKING_CLOSE", Form::kWord, 0, 0, "true|1|false|0",
     "closes do not wait (the default)", false},
    {"TOVI_UPLOAD_PER_FILE_POOLS", Form::kWord, 0, 0, "1|0",
     "the shared pools are used (the default)", false},
    {"TOVI_READ_BUFFER", Form::kWord, 0, 0, "ring|prefetch|none",
     "reads go to the object's readers alone (the default)", false},
    {"TOVI_CLOUD_SPEEDUP", Form::kWord, 0, 0, "1|true|on|0|false|off", "it stays on (the default)",
     false},
    // Any value switches it on where it is read; 1 is the one the README gives.
    {"GS_SPEEDUP", Form::kWord, 0, 0, "1", "it stays off (the default)", false},
    {"TOVI_CACHE_STATS", Form::kAbsolutePath, 0, 0, nullptr, "no report is written", false},
    {"TOVI_DISK_CACHE", Form::kAbsolutePath, 0, 0, nullptr,
     "nothing is mounted (a relative directory would depend on where tovifs was started)", true},
};

bool IsOneOf(const std::string& text, const std::string& words) {
  size_t start = 0;
  for (;;) {
    const size_t bar = words.find('|', start);
    if (words.compare(start, bar == std::string::npos ? std::string::npos : bar - start, text) ==
        0) {
      return true;
    }
    if (bar == std::string::npos) {
      return false;
    }
    start = bar + 1;
  }
}

bool IsWholeIn(const char* text, int64_t least, int64_t most) {
  if (*text < '0' || *text > '9') {
    return false;  // also a sign, a space or nothing
  }
  errno = 0;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text, &end, 10);
  if (errno == ERANGE || *end != '\0') {
    return false;
  }
  return value >= static_cast<unsigned long long>(least) &&
         value <= static_cast<unsigned long long>(most);
}

std::string Expected(const Setting& s) {
  switch (s.form) {
    case Form::kWhole:
      if (s.most == kMaxWhole) {
        return "a whole number from " + std::to_string(s.least);
      }
      return "a whole number from " + std::to_string(s.least) + " to " + std::to_string(s.most);
    case Form::kWord: {
      std::string list = s.words;
      for (size_t bar = list.find('|'); bar != std::string::npos; bar = list.find('|', bar)) {
        list.replace(bar, 1, ", ");
      }
      return "one of " + list;
    }
    case Form::kAbsolutePath:
      return "an absolute path";
  }
  return std::string();
}

}  // namespace

std::vector<EnvironmentProblem> CheckEnvironmentSettings() {
  std::vector<EnvironmentProblem> problems;
  for (const Setting& s : kSettings) {
    const char* text = std::getenv(s.name);
    if (text == nullptr) {
      continue;
    }
    bool good = false;
    switch (s.form) {
      case Form::kWhole:
        good = IsWholeIn(text, s.least, s.most);
        break;
      case Form::kWord:
        good = IsOneOf(text, s.words);
        break;
      case Form::kAbsolutePath:
        good = text[0] == '/' || text[0] == '\0';  // empty: as if unset
        break;
    }
    if (good) {
      continue;
    }
    problems.push_back(
        {std::string(s.name) + "='" + text + "' is not " + Expected(s) + "; " + s.fallback,
         s.refuse});
    if (!s.refuse) {
      unsetenv(s.name);
    }
  }
  return problems;
}

}  // namespace tovi
