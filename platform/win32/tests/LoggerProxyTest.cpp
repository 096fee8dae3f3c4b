/*
 * Sends short, very long, formatted and raw output to a LoggerProxy while stdout and stderr are
 * captured, and expects a good stream and two empty captures.
 */
#include "platform/win32/LoggerProxy.h"

#include <string>

#include <gtest/gtest.h>

namespace tovi::win32 {
namespace {

TEST(LoggerProxyTest, DiscardsEverythingAndNeverFails) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  {
    // The inner scope ends the proxy before the captures are read, so output from its destructor
    // would be noticed too.
    LoggerProxy proxy(6);
    proxy << "couldn't get drive geometry" << std::endl;
    proxy << std::string(100000, 'x') << 42 << ' ' << 1.5 << std::flush;
    proxy.write("abc", 3).put('\n');
    EXPECT_TRUE(proxy.good());
    EXPECT_EQ(proxy.Level(), 6);
  }
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace tovi::win32
