// The process logger at a chosen level for the length of one test, writing to standard error
// (where the test captures it); removed afterwards, environment and all.
#pragma once

#include <stdlib.h>

#include "tovifs/foundation/ProcessLogger.h"

namespace tovi::testing {

class ScopedTestLogger {
 public:
  explicit ScopedTestLogger(const char* level) {
    unsetenv("TOVI_CLOUD_DEBUG");
    setenv("TOVI_LOG", level, 1);
    CreateProcessLogger();
  }
  ~ScopedTestLogger() {
    DestroyProcessLogger();
    unsetenv("TOVI_LOG");
  }
  ScopedTestLogger(const ScopedTestLogger&) = delete;
  ScopedTestLogger& operator=(const ScopedTestLogger&) = delete;
};

}  // namespace tovi::testing
