// How a POSIX failure becomes the NTSTATUS a callback returns: one table maps the errno value
// to a Win32 error code, and the layer's Win32-to-NTSTATUS mapping gives the status.
#pragma once

#include <cstdint>

#include "tovifs/winfsp/NtStatusValues.h"

namespace tovi::frontend {

// One row of the errno-to-Win32 table.
struct ErrnoWin32Row {
  int errno_value;
  uint32_t win32_error;
};

// Looks `errno_value` up in the table. Returns the row's Win32 code, or ERROR_SUCCESS (0) when
// the value has no row (0 itself, negative values, errno values the table does not name).
// Pure; thread-safe.
uint32_t ErrnoToWin32Error(int errno_value);

// Whether ErrnoToWin32Error has a row for `errno_value`.
bool HasWin32Mapping(int errno_value);

// Maps `errno_value` and stores the Win32 code in errno and in the thread's last-error value.
// A value without a row stores ERROR_IO_DEVICE, so a later reader never sees success.
void SetErrnoAsWin32Error(int errno_value);

// The NTSTATUS for a failure with `errno_value`: runs SetErrnoAsWin32Error, then maps the
// Win32 code. A value without a row (0 included) gives STATUS_UNEXPECTED_IO_ERROR: a failure
// is never reported as success. Inside a request it also notes `errno_value` with the status
// (NoteRequestErrno), so that the program sees that errno and not the status's translation.
NtStatus NtStatusFromErrno(int errno_value);

// Tells the layer that the failure `status` of the request being served stands for
// `errno_value` (FspFileSystemSetOperationErrno); for a failure a callback cannot return
// (Cleanup), the errno the request's answer should carry. Nothing outside a request.
void NoteRequestErrno(NtStatus status, int errno_value);

// STATUS_SUCCESS when `result` is not negative, else NtStatusFromErrno(errno_value).
NtStatus NtStatusFromErrnoResult(int64_t result, int errno_value);

// STATUS_SUCCESS when `result` is not negative, else the status of `win32_error` (no table
// step). A failure with code 0 gives STATUS_UNEXPECTED_IO_ERROR.
NtStatus NtStatusFromWin32Result(int64_t result, uint32_t win32_error);

// The NTSTATUS of a Win32 error code, through the layer's mapping; 0 gives
// STATUS_UNEXPECTED_IO_ERROR because every caller hands it a failure.
NtStatus NtStatusFromWin32Failure(uint32_t win32_error);

}  // namespace tovi::frontend
