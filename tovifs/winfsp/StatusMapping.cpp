// The errno-to-Win32 table and the failure sequence every callback ends with.
#include "tovifs/winfsp/StatusMapping.h"

#include <errno.h>

#include "platform/win32/LastError.h"
#include "platform/winfsp/WinFsp.h"

namespace tovi::frontend {
namespace {

// Turns a failed operation's errno into the NTSTATUS a callback returns, in two steps: this table
// gives a Win32 code, and the layer's mapping gives the status. NtStatusFromErrno is the whole
// path: it stores the code in errno and the last-error value, reads it back, maps it and notes the
// original errno for the request. ERROR_SUCCESS doubles as the sign for "no row", so no row may
// map to it. Failures without a usable mapping end as STATUS_UNEXPECTED_IO_ERROR.
constexpr ErrnoWin32Row kErrnoToWin32[] = {
    {EPERM, ERROR_CANNOT_MAKE},
    {ENOENT, ERROR_FILE_NOT_FOUND},
    {ESRCH, ERROR_PROC_NOT_FOUND},
    {EINTR, ERROR_OPERATION_ABORTED},
    {EIO, ERROR_IO_DEVICE},
    {ENXIO, ERROR_FILE_INVALID},
    {E2BIG, ERROR_NO_SYSTEM_RESOURCES},
    {ENOEXEC, ERROR_BAD_EXE_FORMAT},
    {EBADF, ERROR_INVALID_HANDLE},
    {ENOMEM, ERROR_NO_SYSTEM_RESOURCES},
    {EACCES, ERROR_ACCESS_DENIED},
    {EFAULT, ERROR_NOACCESS},
    {EBUSY, ERROR_BUSY},
    {EEXIST, ERROR_ALREADY_EXISTS},
    {EXDEV, ERROR_NOT_SAME_DEVICE},
    {ENODEV, ERROR_FILE_NOT_FOUND},
    {ENOTDIR, ERROR_DIRECTORY},
    {EISDIR, ERROR_ACCESS_DENIED},
    {EINVAL, ERROR_INVALID_PARAMETER},
    {ENFILE, ERROR_TOO_MANY_OPEN_FILES},
    {EMFILE, ERROR_TOO_MANY_OPEN_FILES},
    {EFBIG, ERROR_DISK_FULL},
    {ENOSPC, ERROR_DISK_FULL},
    {ESPIPE, ERROR_INVALID_PARAMETER},
    {EROFS, ERROR_WRITE_PROTECT},
    {EMLINK, ERROR_TOO_MANY_LINKS},
    {EPIPE, ERROR_BROKEN_PIPE},
    {EDOM, ERROR_INVALID_PARAMETER},
    {ERANGE, ERROR_INVALID_PARAMETER},
    {EDEADLK, ERROR_POSSIBLE_DEADLOCK},
    {ENAMETOOLONG, ERROR_FILENAME_EXCED_RANGE},
    {ENOLCK, ERROR_LOCK_VIOLATION},
    {ENOSYS, ERROR_INVALID_FUNCTION},
    {ENOTEMPTY, ERROR_DIR_NOT_EMPTY},
    {EILSEQ, ERROR_INVALID_PARAMETER},
    {EADDRINUSE, ERROR_ADDRESS_ALREADY_ASSOCIATED},
    {EALREADY, ERROR_CONNECTION_ACTIVE},
    {ECANCELED, ERROR_OPERATION_ABORTED},
    {ECONNABORTED, ERROR_CONNECTION_ABORTED},
    {ECONNREFUSED, ERROR_CONNECTION_REFUSED},
    {ECONNRESET, ERROR_NETNAME_DELETED},
    {EHOSTUNREACH, ERROR_HOST_UNREACHABLE},
    {EISCONN, ERROR_CONNECTION_ACTIVE},
    {ELOOP, ERROR_CANT_RESOLVE_FILENAME},
    {ENETDOWN, ERROR_HOST_DOWN},
    {ENETRESET, ERROR_NETNAME_DELETED},
    {ENETUNREACH, ERROR_NETWORK_UNREACHABLE},
    {ENOBUFS, ERROR_NO_SYSTEM_RESOURCES},
    {ENODATA, ERROR_HANDLE_EOF},
    {ENOLINK, ERROR_CONNECTION_INVALID},
    {ENOTCONN, ERROR_CONNECTION_INVALID},
    {ENOTSOCK, ERROR_INVALID_HANDLE},
    {ETIMEDOUT, ERROR_UNEXP_NET_ERR},
    // Routine on this platform for extended attributes a file system does not keep; callers
    // such as ls treat it as "no attribute", not as an I/O error.
    {ENOTSUP, ERROR_NOT_SUPPORTED},
};

}  // namespace

uint32_t ErrnoToWin32Error(int errno_value) {
  if (errno_value <= 0) {
    return ERROR_SUCCESS;
  }
  // The first matching row wins, so a second row for the same errno would have no effect.
  for (const ErrnoWin32Row& row : kErrnoToWin32) {
    if (row.errno_value == errno_value) {
      return row.win32_error;
    }
  }
  return ERROR_SUCCESS;
}

bool HasWin32Mapping(int errno_value) {
  return ErrnoToWin32Error(errno_value) != ERROR_SUCCESS;
}

void SetErrnoAsWin32Error(int errno_value) {
  uint32_t code = ErrnoToWin32Error(errno_value);
  if (code == ERROR_SUCCESS) {
    code = ERROR_IO_DEVICE;
  }
  // From here on errno holds a Win32 code: EACCES (13) goes in and ERROR_ACCESS_DENIED (5) is left
  // behind. A caller that still needs the POSIX value must keep its own copy.
  errno = static_cast<int>(code);
  win32::SetLastError(code);
}

NtStatus NtStatusFromWin32Failure(uint32_t win32_error) {
  // Code 0 would be mapped as a success, so it is answered before the layer is asked.
  if (win32_error == ERROR_SUCCESS) {
    return STATUS_UNEXPECTED_IO_ERROR;
  }
  NtStatus status = ::tovi::FspNtStatusFromWin32(win32_error);
  // A failure must never come back as success, whatever the layer's table says.
  return NT_SUCCESS(status) ? STATUS_UNEXPECTED_IO_ERROR : status;
}

NtStatus NtStatusFromErrno(int errno_value) {
  // Asked separately because the last-error value cannot tell: both EIO and an errno without a row
  // leave ERROR_IO_DEVICE there, yet only EIO goes through the layer's mapping.
  bool mapped = HasWin32Mapping(errno_value);
  SetErrnoAsWin32Error(errno_value);
  const NtStatus status =
      mapped ? NtStatusFromWin32Failure(win32::GetLastError()) : STATUS_UNEXPECTED_IO_ERROR;
  // Passes the argument and not errno, which SetErrnoAsWin32Error has just overwritten.
  NoteRequestErrno(status, errno_value);
  return status;
}

void NoteRequestErrno(NtStatus status, int errno_value) {
  ::tovi::FspFileSystemSetOperationErrno(status, errno_value);
}

// On success errno_value is ignored, and neither errno nor the last-error value is touched.
NtStatus NtStatusFromErrnoResult(int64_t result, int errno_value) {
  return result >= 0 ? STATUS_SUCCESS : NtStatusFromErrno(errno_value);
}

// Unlike the errno variant, this one stores no last error and notes no errno for the request.
NtStatus NtStatusFromWin32Result(int64_t result, uint32_t win32_error) {
  return result >= 0 ? STATUS_SUCCESS : NtStatusFromWin32Failure(win32_error);
}

}  // namespace tovi::frontend
