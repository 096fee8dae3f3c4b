// The process logger's settings, line format, escaping, hex dumps and diagnostics window.
#include "tovifs/foundation/ProcessLogger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace tovi {
namespace {

// Set at start-up and cleared at tear-down, while no other thread logs; atomic so that readers
// on other threads always see a whole pointer.
std::atomic<ProcessLogger*> g_logger{nullptr};

int64_t MonotonicNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

const char* PrefixFormat(int level) {
  switch (level) {
    case kLogDiag: return "[DIAG][%s.%03ld][P/T: %d:%s] ";
    case kLogTrace: return "[TRACE][%s.%03ld][P/T: %d:%s] ";
    case kLogDebug: return "[DEBUG][%s.%03ld][P/T: %d:%s] ";
    case kLogDev: return "[DEV][%s.%03ld][P/T: %d:%s] ";
    case kLogWarning: return "[WARNING][%s.%03ld][P/T: %d:%s] ";
    case kLogError: return "[ERROR][%s.%03ld][P/T: %d:%s] ";
    case kLogAccess: return "[ACCESS][%s.%03ld][P/T: %d:%s] ";
    case kLogDump: return "[DUMP][%s.%03ld][P/T: %d:%s] ";
    default: return nullptr;
  }
}

// Starts a run of escaped bytes: controls other than tab, line feed and escape, and every byte
// with the high bit set.
bool StartsRun(unsigned char byte) {
  return byte >= 0x80 || (byte < 0x20 && byte != '\t' && byte != '\n' && byte != 0x1B);
}
// Continues a run: any control byte or high byte.
bool ContinuesRun(unsigned char byte) { return byte != 0 && (byte < 0x20 || byte >= 0x80); }

void AppendHexToken(uint64_t value, std::string* out) {
  char token[24];
  snprintf(token, sizeof(token), "\\x%016" PRIx64, value);
  out->append(token);
}

void AppendControlToken(unsigned char byte, std::string* out) {
  switch (byte) {
    case 7: out->append("\\g"); return;
    case 8: out->append("\\b"); return;
    case 9: out->append("\\t"); return;
    case 10: out->append("\\n"); return;
    case 13: out->append("\\r"); return;
    case 27: out->append("\\E"); return;
    default: AppendHexToken(byte, out); return;
  }
}

struct Run {
  size_t start = 0;
  size_t length = 0;
  std::string escape;   // "{...}"
  std::string decoded;  // "[U...]" or empty
};

// Builds the escape and decoded texts of the run text[start, start + length).
void DescribeRun(const unsigned char* text, Run* run) {
  std::string decoded;
  bool any_decoded = false;
  run->escape = "{";
  const size_t end = run->start + run->length;
  size_t i = run->start;
  while (i < end) {
    const unsigned char byte = text[i];
    if (byte < 0x20) {
      AppendControlToken(byte, &run->escape);
      AppendControlToken(byte, &decoded);
      ++i;
      continue;
    }
    if (byte < 0xC0) {  // a continuation byte met on its own
      AppendHexToken(byte, &run->escape);
      decoded.push_back('?');
      ++i;
      continue;
    }
    int expected;
    uint64_t code_point;
    if (byte <= 0xDF) {
      expected = 1;
      code_point = byte & 0x1F;
    } else if (byte <= 0xEF) {
      expected = 2;
      code_point = byte & 0x0F;
    } else if (byte <= 0xF7) {
      expected = 3;
      code_point = byte & 0x07;
    } else if (byte <= 0xFB) {
      expected = 4;
      code_point = byte & 0x03;
    } else if (byte <= 0xFD) {
      expected = 5;
      code_point = byte & 0x01;
    } else {
      expected = byte == 0xFE ? 6 : 7;
      code_point = 0;
    }
    AppendHexToken(byte, &run->escape);
    ++i;
    int consumed = 1;
    int arrived = 0;
    while (arrived < expected && i < end && (text[i] & 0xC0) == 0x80) {
      AppendHexToken(text[i], &run->escape);
      code_point = (code_point << 6) | (text[i] & 0x3F);
      ++arrived;
      ++consumed;
      ++i;
    }
    if (arrived == expected && code_point != 0) {
      AppendHexToken(code_point, &decoded);
      any_decoded = true;
    } else {
      decoded.append(static_cast<size_t>(consumed), '?');
    }
  }
  run->escape.push_back('}');
  run->decoded = any_decoded ? "[U" + decoded + "]" : std::string();
}

}  // namespace

size_t EscapeUnprintableBytes(char* text, size_t limit) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text);
  std::vector<Run> runs;
  size_t length = 0;
  while (length < limit && bytes[length] != 0) {
    if (!StartsRun(bytes[length])) {
      ++length;
      continue;
    }
    Run run;
    run.start = length;
    while (length < limit && ContinuesRun(bytes[length])) {
      ++length;
    }
    run.length = length - run.start;
    runs.push_back(std::move(run));
  }
  if (runs.empty()) {
    return length;
  }
  for (Run& run : runs) {
    DescribeRun(bytes, &run);
  }

  size_t run_bytes = 0;
  size_t escape_bytes = 0;
  size_t decoded_bytes = 0;
  for (const Run& run : runs) {
    run_bytes += run.length;
    escape_bytes += run.escape.size();
    decoded_bytes += run.decoded.size();
  }
  const size_t with_escapes = length - run_bytes + escape_bytes;
  if (with_escapes + decoded_bytes >= limit) {
    if (with_escapes < limit) {
      // Decoded texts stay while they fit; from the first one that does not, all go.
      size_t running = with_escapes;
      bool dropping = false;
      for (Run& run : runs) {
        running += run.decoded.size();
        if (dropping || running >= limit) {
          dropping = true;
          run.decoded.clear();
        }
      }
    } else {
      // Not even the escapes fit: keep escapes while they fit, then one "?" per byte.
      size_t running = length;
      bool questioning = false;
      for (Run& run : runs) {
        run.decoded.clear();
        running += run.escape.size() - run.length;
        if (questioning || running >= limit) {
          questioning = true;
          run.escape.assign(run.length, '?');
        }
      }
    }
  }

  std::string result;
  result.reserve(limit);
  size_t at = 0;
  for (const Run& run : runs) {
    result.append(text + at, run.start - at);
    result.append(run.escape);
    result.append(run.decoded);
    at = run.start + run.length;
  }
  result.append(text + at, length - at);
  // The budget above keeps the result below the limit; the guard only protects the buffer.
  if (result.size() >= limit) {
    result.resize(limit - 1);
  }
  std::memcpy(text, result.c_str(), result.size() + 1);
  return result.size();
}

ProcessLogger::ProcessLogger() : output_(stderr) { diagnostics_start_ns_ = MonotonicNs(); }

ProcessLogger::~ProcessLogger() {
  if (owns_output_ && output_ != nullptr) {
    fclose(output_);
  }
}

namespace {

// Opens the log file `path` for appending, or says in `problem` why it is not used. Only a log
// of ours is written: a regular file of the running user that nobody else may write and that
// is empty or holds our lines. The open never blocks (a FIFO without a reader fails at once)
// and never follows a final link; nothing is ever truncated, so a name that points somewhere
// it should not loses nothing.
int OpenLogFile(const std::string& path, std::string* problem) {
  // Read access too, to look at the first line of a file that is already there.
  const int fd = open(path.c_str(),
                      O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK,
                      S_IRUSR | S_IWUSR);
  if (fd < 0) {
    const int error = errno;
    *problem = error == ELOOP ? "it is a symbolic link" : strerror(error);
    return -1;
  }
  struct stat info;
  if (fstat(fd, &info) != 0) {
    *problem = strerror(errno);
  } else if (!S_ISREG(info.st_mode)) {
    *problem = "it is not a regular file";
  } else if (info.st_uid != geteuid()) {
    *problem = "it belongs to another user (uid " + std::to_string(info.st_uid) + ")";
  } else if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    *problem = "other users may write it";
  } else if (info.st_size > 0) {
    static constexpr char kLead[] = "tovi: ";
    char head[sizeof(kLead) - 1];
    if (pread(fd, head, sizeof(head), 0) != static_cast<ssize_t>(sizeof(head)) ||
        std::memcmp(head, kLead, sizeof(head)) != 0) {
      *problem = "it is not a log of tovifs (its lines do not begin with \"tovi: \")";
    }
  }
  if (!problem->empty()) {
    close(fd);
    return -1;
  }
  // Writes wait for room like any log's; only the open had to be non-blocking.
  fcntl(fd, F_SETFL, O_APPEND);
  return fd;
}

}  // namespace

void ProcessLogger::ApplyEnvironment() {
  const char* name = "TOVI_CLOUD_DEBUG";
  const char* setting = std::getenv(name);
  if (setting == nullptr) {
    name = "TOVI_LOG";
    setting = std::getenv(name);
  }
  if (setting == nullptr) {
    return;
  }
  auto note = [this, name](const std::string& text) {
    problems_.push_back(std::string(name) + ": " + text);
    fprintf(stderr, "tovi: [WARNING] %s\n", problems_.back().c_str());
  };
  const std::string value(setting);
  size_t start = 0;
  while (start <= value.size()) {
    size_t comma = value.find(',', start);
    if (comma == std::string::npos) {
      comma = value.size();
    }
    std::string item = value.substr(start, comma - start);
    start = comma + 1;
    if (item.empty()) {
      continue;
    }
    // A path is used as written: on Linux the case of a name is part of the name.
    if (item[0] == '.' || item[0] == '/') {
      if (item.back() == '/') {
        item += std::to_string(getpid()) + ".cloud.log";
      }
      std::string problem;
      int fd = OpenLogFile(item, &problem);
      if (fd < 0) {
        note("the log file " + item + " is not used (" + problem + "); lines go to " +
             (owns_output_ ? "the log file named before it" : "standard error"));
        continue;  // the output stays as it was
      }
      FILE* stream = fdopen(fd, "a");
      if (stream == nullptr) {
        close(fd);
        if (owns_output_) {
          fclose(output_);
        }
        output_ = stderr;
        owns_output_ = false;
        continue;
      }
      if (owns_output_) {
        fclose(output_);
      }
      output_ = stream;
      owns_output_ = true;
      setvbuf(stdout, nullptr, _IONBF, 0);
      continue;
    }
    std::string word = item;
    for (char& c : word) {
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    if (word == "trace") {
      current_level_.exchange(kLogTrace);
    } else if (word == "debug") {
      current_level_.exchange(kLogDebug);
    } else if (word == "dev") {
      current_level_.exchange(kLogDev);
    } else if (word == "warning") {
      current_level_.exchange(kLogWarning);
    } else if (word == "error") {
      current_level_.exchange(kLogError);
    } else if (word == "access") {
      access_ = true;
    } else if (word == "hexdump") {
      dump_ = true;
    } else {
      note("'" + item +
           "' is ignored: the levels are trace, debug, dev, warning and error, the channels "
           "access and hexdump, and a log file is a path that begins with / or .");
    }
  }
}

bool ProcessLogger::IsEnabled(int level) const {
  if (level == kLogDump) {
    return dump_;
  }
  int current = current_level_.load();
  if (current == kLogOff) {
    return false;
  }
  if (level == kLogAccess) {
    return access_;
  }
  return level >= current;
}

void ProcessLogger::WriteLine(int level, const char* format, va_list args) {
  if (IsEnabled(level)) {
    Emit(level, format, args);
  }
  ExpireDiagnostics();
}

void ProcessLogger::WriteDiagnosticLine(const char* format, va_list args) {
  Emit(kLogDiag, format, args);
  ExpireDiagnostics();
}

void ProcessLogger::Emit(int level, const char* format, va_list args) {
  const char* prefix_format = PrefixFormat(level);
  if (prefix_format != nullptr) {
    char line[kLogLineSize];
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    struct tm local;
    localtime_r(&now.tv_sec, &local);
    char time_text[32];
    strftime(time_text, sizeof(time_text), "%D %H:%M:%S", &local);
    const long milliseconds = (now.tv_nsec / 1000) / 1000;
    const std::string thread_text = "(" + std::to_string(gettid()) + ")";
    const int printed = snprintf(line, kLogLineSize, prefix_format, time_text, milliseconds,
                                 static_cast<int>(getpid()), thread_text.c_str());
    if (printed > 0 && static_cast<size_t>(printed) < kLogLineSize) {
      const size_t prefix = static_cast<size_t>(printed);
      const int message = vsnprintf(line + prefix, kLogLineSize - prefix, format, args);
      const size_t total = prefix + (message > 0 ? static_cast<size_t>(message) : 0);
      size_t length = total < kLogLineSize ? total : kLogLineSize - 1;
      if (total >= 2 && total <= kLogLineSize - 2 && line[total - 1] != '\n') {
        line[total] = '\n';
        line[total + 1] = '\0';
        length = total + 1;
      }
      // A line's own final line feed stays a real line end: it is kept out of the escaping
      // (which would fold it into a run of unprintable bytes before it) and put back after.
      const bool ends_line = line[length - 1] == '\n';
      if (ends_line) {
        line[length - 1] = '\0';
      }
      const size_t room = kLogLineSize - prefix - (ends_line ? 1 : 0);
      size_t escaped = EscapeUnprintableBytes(line + prefix, room);
      if (ends_line) {
        line[prefix + escaped] = '\n';
        line[prefix + escaped + 1] = '\0';
      }
      fprintf(output_, "tovi: %s", line);
      fflush(output_);
    }
  }
}

void ProcessLogger::EnableDiagnostics(uint64_t period_ms) {
  if (current_level_.load() == kLogDiag) {
    return;
  }
  std::lock_guard<std::mutex> lock(diagnostics_mutex_);
  if (current_level_.load() == kLogDiag) {
    return;  // another thread opened the window meanwhile
  }
  fprintf(stderr, "tovi: **  Enabling diagnostics  **\n");
  fflush(stderr);
  diagnostics_start_ns_ = MonotonicNs();
  diagnostics_period_ms_ = static_cast<int64_t>(period_ms);
  saved_level_ = current_level_.load();
  current_level_.exchange(kLogDiag);
}

void ProcessLogger::ExpireDiagnostics() {
  if (current_level_.load() != kLogDiag || diagnostics_period_ms_.load() < 0) {
    return;
  }
  std::lock_guard<std::mutex> lock(diagnostics_mutex_);
  if (current_level_.load() != kLogDiag) {
    return;
  }
  int64_t elapsed_ms = (MonotonicNs() - diagnostics_start_ns_.load()) / 1000000;
  if (elapsed_ms > diagnostics_period_ms_.load()) {
    current_level_.exchange(saved_level_);
    fprintf(stderr, "tovi: **  Disabling diagnostics  **\n");
    fflush(stderr);
  }
}

void CreateProcessLogger() {
  auto* logger = new ProcessLogger();
  logger->ApplyEnvironment();
  g_logger.store(logger);
}

ProcessLogger* GetProcessLogger() { return g_logger.load(); }

void DestroyProcessLogger() {
  delete g_logger.exchange(nullptr);
}

void LogPrintf(int level, const char* format, ...) {
  ProcessLogger* logger = g_logger.load();
  if (logger == nullptr) {
    return;
  }
  va_list args;
  va_start(args, format);
  logger->WriteLine(level, format, args);
  va_end(args);
}

bool LogLevelEnabled(int level) {
  ProcessLogger* logger = g_logger.load();
  return logger != nullptr && logger->IsEnabled(level);
}

void HexDump(int level, const void* buffer, uint64_t length, uint64_t base) {
  ProcessLogger* logger = g_logger.load();
  if (logger == nullptr || buffer == nullptr || !logger->IsEnabled(level)) {
    return;
  }
  LogPrintf(level, "[HexDump] buffer address: %p", buffer);
  const auto* bytes = static_cast<const unsigned char*>(buffer);
  for (uint64_t row = 0; row < length; row += 16) {
    // One row: "[HexDump] " + 12 offset digits + ": " + 16 * 3 = 72 bytes; offsets beyond 12
    // digits only widen it.
    char text[96];
    int used = snprintf(text, sizeof(text), "[HexDump] %012" PRIx64 ": ", base + row);
    for (uint64_t column = 0; column < 16 && used > 0; ++column) {
      const uint64_t at = row + column;
      if (at < length) {
        used += snprintf(text + used, sizeof(text) - static_cast<size_t>(used), "%02x ",
                         bytes[at]);
      } else {
        used += snprintf(text + used, sizeof(text) - static_cast<size_t>(used), "   ");
      }
    }
    LogPrintf(level, "%s", text);
  }
}

void DumpBuffer(const void* buffer, uint64_t length, uint64_t base) {
  HexDump(kLogDump, buffer, length, base);
}

}  // namespace tovi
