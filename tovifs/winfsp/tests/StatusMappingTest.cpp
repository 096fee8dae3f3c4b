/*
 * Checks the way from a failed POSIX or Win32 call to an NTSTATUS. An errno value goes through a
 * table to a Win32 code, and that code becomes the status; results that already carry a Win32 code
 * skip the first step. A failure must not come out as success, even when its error value is 0 or
 * unknown.
 */
#include <errno.h>
#include <gtest/gtest.h>

#include "platform/win32/LastError.h"
#include "tovifs/winfsp/StatusMapping.h"

namespace tovi::frontend {
namespace {

// Several errno values share a code, such as EACCES and EISDIR with 5, so the mapping cannot be
// reversed.
TEST(StatusMappingTest, ErrnoMapsToTheWin32CodeOfItsRow) {
  struct Case {
    int errno_value;
    uint32_t win32;
  };
  const Case kCases[] = {
      {EPERM, 82},      {ENOENT, 2},    {ENODEV, 2},         {EIO, 1117},      {ENXIO, 1006},
      {E2BIG, 1450},    {ENOMEM, 1450}, {EBADF, 6},          {EACCES, 5},      {EISDIR, 5},
      {EEXIST, 183},    {EXDEV, 17},    {ENOTDIR, 267},      {EINVAL, 87},     {ESPIPE, 87},
      {EDOM, 87},       {ERANGE, 87},   {EILSEQ, 87},        {EMFILE, 4},      {EFBIG, 112},
      {ENOSPC, 112},    {EROFS, 19},    {ENAMETOOLONG, 206}, {ENOSYS, 1},      {ENOTEMPTY, 145},
      {ELOOP, 1921},    {ENODATA, 38},  {ETIMEDOUT, 59},     {ECONNRESET, 64}, {ENOTSOCK, 6},
      {ECANCELED, 995}, {EINTR, 995},   {ENOTSUP, 50},       {EOPNOTSUPP, 50},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.errno_value);
    EXPECT_EQ(ErrnoToWin32Error(c.errno_value), c.win32);
  }
}

TEST(StatusMappingTest, ValuesWithoutARowNeverBecomeSuccess) {
  // 0, negative values and errno values the table does not name must still fail.
  const int kCases[] = {0, -5, EAGAIN, EOVERFLOW, EPROTO, ECHILD, 100000};
  for (int value : kCases) {
    SCOPED_TRACE(value);
    EXPECT_FALSE(HasWin32Mapping(value));
    EXPECT_EQ(NtStatusFromErrno(value), STATUS_UNEXPECTED_IO_ERROR);
    EXPECT_EQ(win32::GetLastError(), ERROR_IO_DEVICE);
    EXPECT_EQ(NtStatusFromErrnoResult(-1, value), STATUS_UNEXPECTED_IO_ERROR);
  }
}

TEST(StatusMappingTest, FailureLeavesTheWin32CodeInErrnoAndLastError) {
  // The result decides, not the error value: 0 is success even with EIO beside it.
  EXPECT_EQ(NtStatusFromErrnoResult(0, EIO), STATUS_SUCCESS);
  errno = 0;
  win32::SetLastError(0);
  NtStatus status = NtStatusFromErrnoResult(-1, EIO);
  EXPECT_FALSE(NT_SUCCESS(status));
  EXPECT_EQ(status, NtStatusFromWin32Failure(ERROR_IO_DEVICE));
  // errno now holds the Win32 code and no longer EIO, so a caller that needs the errno value has
  // to read it before the conversion.
  EXPECT_EQ(errno, 1117);
  EXPECT_EQ(win32::GetLastError(), 1117u);
}

TEST(StatusMappingTest, Win32ResultSkipsTheTable) {
  EXPECT_EQ(NtStatusFromWin32Result(3, ERROR_INVALID_PARAMETER), STATUS_SUCCESS);
  EXPECT_EQ(NtStatusFromWin32Result(-1, ERROR_INVALID_PARAMETER),
            NtStatusFromWin32Failure(ERROR_INVALID_PARAMETER));
  // A failure with error code 0 still gets a failing status.
  EXPECT_EQ(NtStatusFromWin32Result(-1, 0), STATUS_UNEXPECTED_IO_ERROR);
  EXPECT_EQ(NtStatusFromErrno(ENOENT), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(NtStatusFromErrno(EACCES), STATUS_ACCESS_DENIED);
}

}  // namespace
}  // namespace tovi::frontend
