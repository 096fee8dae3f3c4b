// The process logger: the one diagnostic channel of tovifs. Every component logs through
// LogPrintf and asks LogLevelEnabled before it builds costly message text.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

namespace tovi {

// Message levels; the number opens the line's tag ("[DIAG]" ... "[DUMP]").
enum LogLevel : int {
  kLogOff = 0,
  kLogDiag = 1,
  kLogTrace = 2,
  kLogDebug = 3,
  kLogDev = 4,
  kLogWarning = 5,
  kLogError = 6,
  kLogAccess = 100,
  kLogDump = 101,
};

// Size of the line buffer: a written line (without the "tovi: " lead) is at most one byte less.
inline constexpr size_t kLogLineSize = 2048;
// Period of a diagnostics window opened without an explicit period.
inline constexpr int64_t kDefaultDiagnosticsPeriodMs = 300000;

// One per process, made by CreateProcessLogger. Thread-safe: WriteLine and IsEnabled may be
// called from any thread; the level changes only by atomic exchange.
//
// Settings (read from TOVI_CLOUD_DEBUG, or TOVI_LOG when that is unset, by ApplyEnvironment):
// the value is split at ","; an item beginning with "." or "/" names the log file, kept as
// written (a trailing "/" names a directory that gets "<pid>.cloud.log"; the file is created
// 0600, or appended to when it is already a log of ours: a regular file of the running user
// that nobody else may write, empty or beginning with our lead "tovi: "; any other file is never
// written); the other items are compared without regard to case: "trace", "debug", "dev",
// "warning", "error" set the level, "access" and "hexdump" switch on the access and dump
// channels. An item that is none of these, and a log file that is not used, are ignored with a
// warning on standard error naming them (also kept in SettingProblems()).
class ProcessLogger {
 public:
  ProcessLogger();
  // Closes the log file, if one was opened (standard error stays open).
  ~ProcessLogger();
  ProcessLogger(const ProcessLogger&) = delete;
  ProcessLogger& operator=(const ProcessLogger&) = delete;

  // The filter rule: dump lines need the dump flag, access lines the access flag; other
  // levels pass when they are at or above the current level (0 = off).
  bool IsEnabled(int level) const;
  // Builds and writes one line "tovi: [TAG][time][P/T: pid:(tid)] message".
  void WriteLine(int level, const char* format, va_list args);
  // Writes one "[DIAG]" line whatever the current level: the lines a user asked for with the
  // front end's -d switch, which no TOVI_LOG setting lets through WriteLine's filter.
  void WriteDiagnosticLine(const char* format, va_list args);
  // Opens a timed window in which every message is written (level 1).
  void EnableDiagnostics(uint64_t period_ms);
  // Closes the window when its period has passed.
  void ExpireDiagnostics();

  int CurrentLevel() const { return current_level_.load(); }
  bool AccessEnabled() const { return access_; }
  bool DumpEnabled() const { return dump_; }
  // The stream lines go to (standard error unless a log file was opened).
  FILE* Output() const { return output_; }

  // Applies TOVI_CLOUD_DEBUG (or, when unset, TOVI_LOG) to this logger.
  void ApplyEnvironment();
  // What the setting asked for that was not done, one line each ("TOVI_LOG: ...").
  const std::vector<std::string>& SettingProblems() const { return problems_; }

 private:
  // Formats and writes one line at `level` without asking the filter.
  void Emit(int level, const char* format, va_list args);

  std::atomic<int> current_level_{kLogError};
  int saved_level_ = kLogError;
  FILE* output_;
  bool owns_output_ = false;  // output_ is a log file this logger opened
  bool access_ = false;
  bool dump_ = false;
  std::vector<std::string> problems_;
  std::mutex diagnostics_mutex_;  // guards opening and closing a diagnostics window
  std::atomic<int64_t> diagnostics_start_ns_{0};
  std::atomic<int64_t> diagnostics_period_ms_{kDefaultDiagnosticsPeriodMs};
};

// Replaces each run of unprintable bytes in the zero-terminated `text` by a readable escape:
// "{\x...}" with each byte as sixteen hexadecimal digits (\t, \n, \E, \r, \b, \g for
// the usual controls), followed by "[U\x...]" with the code points of well-formed UTF-8
// sequences. Tab, line feed and escape between printable bytes stay as they are. The result,
// terminator included, never needs more than `limit` bytes (the buffer must hold that many):
// decoded parts are dropped first, then runs that do not fit become one "?" per byte.
// Returns the new length.
size_t EscapeUnprintableBytes(char* text, size_t limit);

// Builds a new logger from the environment and installs it as the process logger.
void CreateProcessLogger();
// The process logger, or null before creation and after destruction.
ProcessLogger* GetProcessLogger();
// Frees the process logger; later LogPrintf calls do nothing.
void DestroyProcessLogger();

// Writes one line at `level` when the logger exists and the level passes its filter.
void LogPrintf(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
// False without a logger; otherwise the logger's filter rule.
bool LogLevelEnabled(int level);

// Logs `length` bytes from `buffer` as hexadecimal rows of 16, offsets starting at `base`.
void HexDump(int level, const void* buffer, uint64_t length, uint64_t base);
// HexDump at the dump level.
void DumpBuffer(const void* buffer, uint64_t length, uint64_t base);

}  // namespace tovi
