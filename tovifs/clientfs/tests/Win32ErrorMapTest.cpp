// The Win32 error code table.
#include "tovifs/clientfs/Win32ErrorMap.h"
#include "tovifs/foundation/tests/ScopedTestLogger.h"

#include <cerrno>

#include <gtest/gtest.h>
#include <stdlib.h>

namespace tovi {
namespace {

using ::tovi::testing::ScopedTestLogger;

// Checks the Win32-to-errno table: one test runs a list of code and errno pairs through
// OSAL_err_win2unix, the other checks that codes outside the table give 0 and log a warning.
TEST(Win32ErrorMapTest, MapsCodesToErrnoNames) {
  struct Case {
    uint32_t code;
    int err;
  };
  const Case kCases[] = {
      {5, EACCES},   {32, EACCES},    {33, EACCES},      {2, ENOENT},     {3, ENOENT},
      {123, ENOENT}, {161, ENOENT},   {6, EBADF},        {8, ENOMEM},     {80, EEXIST},
      {183, EEXIST}, {17, EXDEV},     {267, ENOTDIR},    {87, EINVAL},    {206, EINVAL},
      {4, EMFILE},   {112, ENOSPC},   {39, ENOSPC},      {19, EROFS},     {109, EPIPE},
      {145, ENOTEMPTY}, {50, ENOSYS}, {120, ENOSYS},     {38, ENODATA},   {2250, ENOLINK},
      {21, ENOTSUP}, {170, EBUSY},    {1117, EIO},       {1006, ENXIO},   {104, EINTR},
      {288, EPERM},  {1131, EDEADLK}, {36, ENOLCK},      {1102, ESPIPE},  {113, ENFILE},
      {998, EFAULT}, {128, ECHILD},   {234, EAGAIN},     {18, ENOENT},    {53, EHOSTUNREACH},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(OSAL_err_win2unix(c.code), c.err);
  }
}

TEST(Win32ErrorMapTest, UnknownCodeWarnsAndGivesZero) {
  ScopedTestLogger logger("warning");
  ::testing::internal::CaptureStderr();
  // Code 0 is not in the table either, so it is logged like any other unknown code.
  EXPECT_EQ(OSAL_err_win2unix(0), 0);
  // 0xDEAD is 57005 in decimal; the warning shows a code in both bases, and that text is searched
  // for below.
  EXPECT_EQ(OSAL_err_win2unix(0xDEAD), 0);
  const std::string text = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(text.find("WARN: OSAL_err_win2unix: windows error code: 0/0x0\n"), std::string::npos);
  EXPECT_NE(text.find("57005/0xdead"), std::string::npos);
  // The capture has ended by now, so only the returned value is checked here.
  EXPECT_EQ(Win32ErrorToErrno(0xDEAD), 0);
}

}  // namespace
}  // namespace tovi
