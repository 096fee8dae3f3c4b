// Log-file records.
#include "tovifs/foundation/LogMessage.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "tovifs/foundation/OptionSet.h"
#include "tovifs/foundation/TempFile.h"

namespace tovi {

namespace {

// Writes one record to standard error, to a log file, or to both. The constructor asks LogTargets
// which targets apply and copies the log-file name; Printf and Puts then open the file, append to
// it and close it again for each record. A name that could not be opened is kept in FailedName()
// under this mutex, and LogTargets leaves the file out for as long as the set still has that name.
std::mutex g_logfile_mutex;  // guards FailedName()
std::string& FailedName() {
  static std::string* name = new std::string();
  return *name;
}

// Printf puts this text in front of its format string, so it must stay free of percent signs.
std::string RecordPrefix() {
  char stamp[64];
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  std::strftime(stamp, sizeof(stamp), "%F@%T", &utc);
  return std::string(stamp) + ":" + std::to_string(static_cast<long long>(::getpid())) + ":";
}

}  // namespace

std::pair<bool, bool> OptionSet::LogTargets(int level) const {
  bool to_stderr = loglevel >= level;
  bool to_file = false;
  if (logfile && !logfile_name.empty()) {
    std::lock_guard<std::mutex> lock(g_logfile_mutex);
    // Compares names instead of keeping a flag, so choosing another log file makes the file target
    // available again.
    to_file = logfile_name != FailedName();
  }
  return {to_stderr, to_file};
}

LogMessage::LogMessage(const OptionSet& set, int level) {
  // Held until the name and both targets are read, so that they belong to the same state of the
  // options.
  OptionReadLock lock;
  logfile_name_ = set.logfile_name;
  auto targets = set.LogTargets(level);
  to_stderr_ = targets.first;
  to_file_ = targets.second;
}

LogMessage& LogMessage::Printf(const char* format, ...) {
  if (to_stderr_) {
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
  }
  if (to_file_) {
    FILE* file = OpenTempFileForAppend(logfile_name_.c_str(), 0600);
    if (file != nullptr) {
      std::string combined = RecordPrefix() + format;
      va_list args;
      // The list read for standard error is used up by then, so the file gets its own.
      va_start(args, format);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
      std::vfprintf(file, combined.c_str(), args);
#pragma GCC diagnostic pop
      va_end(args);
      std::fclose(file);
    } else {
      std::lock_guard<std::mutex> lock(g_logfile_mutex);
      FailedName() = logfile_name_;
      to_file_ = false;
    }
  }
  return *this;
}

LogMessage& LogMessage::Puts(const char* text) {
  if (to_stderr_) {
    std::fputs(text, stderr);
  }
  if (to_file_) {
    FILE* file = OpenTempFileForAppend(logfile_name_.c_str(), 0600);
    if (file != nullptr) {
      std::string line = RecordPrefix() + text;
      std::fputs(line.c_str(), file);
      std::fclose(file);
    } else {
      std::lock_guard<std::mutex> lock(g_logfile_mutex);
      FailedName() = logfile_name_;
      to_file_ = false;
    }
  }
  return *this;
}

std::string FailedLogFileName() {
  std::lock_guard<std::mutex> lock(g_logfile_mutex);
  return FailedName();
}

}  // namespace tovi
