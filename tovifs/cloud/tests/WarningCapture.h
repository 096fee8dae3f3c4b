// The warnings the code under test logs, as text: what the logger writes during the scope, to
// standard error (captured; a logger at warning level is made when the binary has none) or to
// the log file the binary opened (read from where it stood).
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tovifs/foundation/ProcessLogger.h"

namespace tovi::testing {

// Not thread-safe: one capture at a time, on the test's thread.
class WarningCapture {
 public:
  // `words` and `level`: the TOVI_LOG words that admit `level`, set when it is not admitted
  // yet ("trace" and kLogTrace for the trace lines too).
  explicit WarningCapture(const char* words = "warning", int level = kLogWarning) {
    if (GetProcessLogger() == nullptr || !LogLevelEnabled(level)) {
      const char* old = std::getenv("TOVI_LOG");
      if (old != nullptr)
        old_ = old;
      had_old_ = old != nullptr;
      changed_ = GetProcessLogger() != nullptr && level != kLogWarning;
      ::setenv("TOVI_LOG", words, 1);
      if (GetProcessLogger() == nullptr) {
        CreateProcessLogger();
        made_ = true;
      } else {
        GetProcessLogger()->ApplyEnvironment();
      }
    }
    FILE* out = GetProcessLogger()->Output();
    if (out != stderr) {
      std::fflush(out);
      file_ = ::fileno(out);
      start_ = ::lseek(file_, 0, SEEK_END);
    } else {
      ::testing::internal::CaptureStderr();
    }
  }
  ~WarningCapture() {
    if (!taken_)
      Take();
    if (made_)
      DestroyProcessLogger();
    if (had_old_) {
      ::setenv("TOVI_LOG", old_.c_str(), 1);
    } else {
      ::unsetenv("TOVI_LOG");
    }
    if (changed_ && GetProcessLogger() != nullptr)
      GetProcessLogger()->ApplyEnvironment();  // the binary's own level again
  }
  WarningCapture(const WarningCapture&) = delete;
  WarningCapture& operator=(const WarningCapture&) = delete;

  // What was written to standard error since the capture began; ends the capture.
  std::string Take() {
    taken_ = true;
    if (file_ < 0)
      return ::testing::internal::GetCapturedStderr();
    std::fflush(GetProcessLogger()->Output());
    const off_t end = ::lseek(file_, 0, SEEK_END);
    std::string text(end > start_ ? static_cast<size_t>(end - start_) : 0, '\0');
    const ssize_t n = text.empty() ? 0 : ::pread(file_, text.data(), text.size(), start_);
    text.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return text;
  }

 private:
  bool made_ = false;
  bool changed_ = false;  // the binary's logger took other words for the capture
  bool had_old_ = false;
  bool taken_ = false;
  std::string old_;
  int file_ = -1;  // the logger's file, when it writes to one
  off_t start_ = 0;
};

}  // namespace tovi::testing
