// The process logger: the one diagnostic channel of tovifs. Every component logs through
// LogPrintf and asks LogLevelEnabled before it builds costly message text.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <mutex>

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

// One per process, made by CreateProcessLogger. Thread-safe: WriteLine and IsEnabled may be
// called from any thread; the level changes only by atomic exchange.
class ProcessLogger {
 public:
  ProcessLogger();
  ProcessLogger(const ProcessLogger&) = delete;
  ProcessLogger& operator=(const ProcessLogger&) = delete;

  // The filter rule: dump lines need the dump flag, access lines the access flag; other
  // levels pass when they are at or above the current level (0 = off).
  bool IsEnabled(int level) const;
  // Builds and writes one line "tovi: [TAG][time][P/T: pid:(tid)] message".
  void WriteLine(int level, const char* format, va_list args);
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

 private:
  std::atomic<int> current_level_{kLogError};
  int saved_level_ = kLogError;
  FILE* output_;
  bool access_ = false;
  bool dump_ = false;
  std::mutex diagnostics_mutex_;  // guards opening and closing a diagnostics window
  std::atomic<int64_t> diagnostics_start_ns_{0};
  std::atomic<int64_t> diagnostics_period_ms_{300000};
};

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
