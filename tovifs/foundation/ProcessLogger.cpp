// The process logger's settings, line format and diagnostics window.
#include "tovifs/foundation/ProcessLogger.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <ctime>

namespace tovi {
namespace {

ProcessLogger* g_logger = nullptr;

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

}  // namespace

ProcessLogger::ProcessLogger() : output_(stderr) { diagnostics_start_ns_ = MonotonicNs(); }

void ProcessLogger::ApplyEnvironment() {}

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
  if (!IsEnabled(level)) {
    return;
  }
  const char* prefix_format = PrefixFormat(level);
  if (prefix_format != nullptr) {
    constexpr size_t kLine = 2048;
    char line[kLine];
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    struct tm local;
    localtime_r(&now.tv_sec, &local);
    char time_text[32];
    strftime(time_text, sizeof(time_text), "%D %H:%M:%S", &local);
    char thread_text[32];
    snprintf(thread_text, sizeof(thread_text), "(%ld)", static_cast<long>(syscall(SYS_gettid)));
    int prefix = snprintf(line, kLine, prefix_format, time_text, now.tv_nsec / 1000000L,
                          static_cast<int>(getpid()), thread_text);
    if (prefix > 0 && static_cast<size_t>(prefix) < kLine) {
      int message = vsnprintf(line + prefix, kLine - prefix, format, args);
      size_t total = static_cast<size_t>(prefix) + (message > 0 ? message : 0);
      if (total >= 2 && total <= 2046 && line[total - 1] != '\n') {
        line[total] = '\n';
        line[total + 1] = '\0';
      }
      fprintf(output_, "tovi: %s", line);
      fflush(output_);
    }
  }
  ExpireDiagnostics();
}

void ProcessLogger::EnableDiagnostics(uint64_t period_ms) {
  if (current_level_.load() == kLogDiag) {
    return;
  }
  std::lock_guard<std::mutex> lock(diagnostics_mutex_);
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
  int64_t elapsed_ms = (MonotonicNs() - diagnostics_start_ns_.load()) / 1000000;
  if (elapsed_ms > diagnostics_period_ms_.load()) {
    current_level_.exchange(saved_level_);
    fprintf(stderr, "tovi: **  Disabling diagnostics  **\n");
  }
}

void CreateProcessLogger() {
  auto* logger = new ProcessLogger();
  logger->ApplyEnvironment();
  g_logger = logger;
}

ProcessLogger* GetProcessLogger() { return g_logger; }

void DestroyProcessLogger() {
  delete g_logger;
  g_logger = nullptr;
}

void LogPrintf(int level, const char* format, ...) {
  ProcessLogger* logger = g_logger;
  if (logger == nullptr) {
    return;
  }
  va_list args;
  va_start(args, format);
  logger->WriteLine(level, format, args);
  va_end(args);
}

bool LogLevelEnabled(int level) {
  ProcessLogger* logger = g_logger;
  return logger != nullptr && logger->IsEnabled(level);
}

void HexDump(int, const void*, uint64_t, uint64_t) {}

void DumpBuffer(const void* buffer, uint64_t length, uint64_t base) {
  HexDump(kLogDump, buffer, length, base);
}

}  // namespace tovi
