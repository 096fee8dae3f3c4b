#include "tovifs/foundation/ProcessLogger.h"

#include <gtest/gtest.h>

namespace tovi {
namespace {

TEST(ProcessLoggerTest, NothingIsEnabledWithoutALogger) {
  DestroyProcessLogger();
  EXPECT_FALSE(LogLevelEnabled(kLogError));
  LogPrintf(kLogError, "harmless %d", 1);
}

}  // namespace
}  // namespace tovi
