// Win32 error codes keep their true Windows values; results are errno names of this platform.
#include "tovifs/clientfs/Win32ErrorMap.h"
#include "tovifs/foundation/ProcessLogger.h"

#include <cerrno>
#include <cstdio>

namespace tovi {

namespace {

struct Win32ErrnoPair {
  uint32_t win32;
  int err;
};

// Several Windows "no such thing on the network / no more entries" results have no errno of
// their own here; each takes the nearest errno with the same meaning for a caller.
constexpr Win32ErrnoPair kWin32ToErrno[] = {
    {82, EPERM},          // ERROR_CANNOT_MAKE
    {288, EPERM},         // ERROR_NOT_OWNER
    {2, ENOENT},          // ERROR_FILE_NOT_FOUND
    {3, ENOENT},          // ERROR_PATH_NOT_FOUND
    {123, ENOENT},        // ERROR_INVALID_NAME
    {161, ENOENT},        // ERROR_BAD_PATHNAME
    {104, EINTR},         // ERROR_INVALID_AT_INTERRUPT_TIME
    {23, EIO},            // ERROR_CRC
    {110, EIO},           // ERROR_OPEN_FAILED
    {156, EIO},           // ERROR_SIGNAL_REFUSED
    {205, EIO},           // ERROR_NO_SIGNAL_SENT
    {1117, EIO},          // ERROR_IO_DEVICE
    {1006, ENXIO},        // ERROR_FILE_INVALID
    {6, EBADF},           // ERROR_INVALID_HANDLE
    {128, ECHILD},        // ERROR_WAIT_NO_CHILDREN
    {89, EAGAIN},         // ERROR_NO_PROC_SLOTS
    {164, EAGAIN},        // ERROR_MAX_THRDS_REACHED
    {234, EAGAIN},        // ERROR_MORE_DATA
    {2401, EAGAIN},       // ERROR_OPEN_FILES
    {2402, EAGAIN},       // ERROR_ACTIVE_CONNECTIONS
    {2404, EAGAIN},       // ERROR_DEVICE_IN_USE
    {8, ENOMEM},          // ERROR_NOT_ENOUGH_MEMORY
    {14, ENOMEM},         // ERROR_OUTOFMEMORY
    {5, EACCES},          // ERROR_ACCESS_DENIED
    {32, EACCES},         // ERROR_SHARING_VIOLATION
    {33, EACCES},         // ERROR_LOCK_VIOLATION
    {998, EFAULT},        // ERROR_NOACCESS
    {1067, EFAULT},       // ERROR_PROCESS_ABORTED
    {129, EBUSY},         // ERROR_CHILD_NOT_COMPLETE
    {162, EBUSY},         // ERROR_SIGNAL_PENDING
    {170, EBUSY},         // ERROR_BUSY
    {231, EBUSY},         // ERROR_PIPE_BUSY
    {80, EEXIST},         // ERROR_FILE_EXISTS
    {183, EEXIST},        // ERROR_ALREADY_EXISTS
    {17, EXDEV},          // ERROR_NOT_SAME_DEVICE
    {13, ENODEV},         // ERROR_INVALID_DATA
    {15, ENODEV},         // ERROR_INVALID_DRIVE
    {20, ENODEV},         // ERROR_BAD_UNIT
    {1200, ENODEV},       // ERROR_BAD_DEVICE
    {267, ENOTDIR},       // ERROR_DIRECTORY
    {87, EINVAL},         // ERROR_INVALID_PARAMETER
    {131, EINVAL},        // ERROR_NEGATIVE_SEEK
    {206, EINVAL},        // ERROR_FILENAME_EXCED_RANGE
    {208, EINVAL},        // ERROR_META_EXPANSION_TOO_LONG
    {209, EINVAL},        // ERROR_INVALID_SIGNAL_NUMBER
    {230, EINVAL},        // ERROR_BAD_PIPE
    {1008, EINVAL},       // ERROR_NO_TOKEN
    {2202, EINVAL},       // ERROR_BAD_USERNAME
    {113, ENFILE},        // ERROR_NO_MORE_SEARCH_HANDLES
    {4, EMFILE},          // ERROR_TOO_MANY_OPEN_FILES
    {39, ENOSPC},         // ERROR_HANDLE_DISK_FULL
    {112, ENOSPC},        // ERROR_DISK_FULL
    {1100, ENOSPC},       // ERROR_END_OF_MEDIA
    {1104, ENOSPC},       // ERROR_NO_DATA_DETECTED
    {1129, ENOSPC},       // ERROR_EOM_OVERFLOW
    {1102, ESPIPE},       // ERROR_BEGINNING_OF_MEDIA
    {1103, ESPIPE},       // ERROR_SETMARK_DETECTED
    {19, EROFS},          // ERROR_WRITE_PROTECT
    {109, EPIPE},         // ERROR_BROKEN_PIPE
    {232, EPIPE},         // ERROR_NO_DATA
    {1131, EDEADLK},      // ERROR_POSSIBLE_DEADLOCK
    {36, ENOLCK},         // ERROR_SHARING_BUFFER_EXCEEDED
    {50, ENOSYS},         // ERROR_NOT_SUPPORTED
    {120, ENOSYS},        // ERROR_CALL_NOT_IMPLEMENTED
    {145, ENOTEMPTY},     // ERROR_DIR_NOT_EMPTY
    {1, EBADRQC},         // ERROR_INVALID_FUNCTION: invalid request code
    {51, ENONET},         // ERROR_REM_NOT_LIST: machine not on the network
    {233, ECOMM},         // ERROR_PIPE_NOT_CONNECTED: communication error
    {535, ECOMM},         // ERROR_PIPE_CONNECTED
    {52, ENOTUNIQ},       // ERROR_DUP_NAME: name not unique on the network
    {18, ENOENT},         // ERROR_NO_MORE_FILES: no further entry
    {38, ENODATA},        // ERROR_HANDLE_EOF
    {2250, ENOLINK},      // ERROR_NOT_CONNECTED
    {21, ENOTSUP},        // ERROR_NOT_READY
    {53, EHOSTUNREACH},   // ERROR_BAD_NETPATH: no such host or network path
    {67, EHOSTUNREACH},   // ERROR_BAD_NET_NAME
};

}  // namespace

int Win32ErrorToErrno(uint32_t win32_code) {
  for (const Win32ErrnoPair& pair : kWin32ToErrno) {
    if (pair.win32 == win32_code) {
      return pair.err;
    }
  }
  return 0;
}

int OSAL_err_win2unix(uint32_t win32_code) {
  const int mapped = Win32ErrorToErrno(win32_code);
  if (mapped == 0) {
    LogPrintf(kLogWarning, "WARN: OSAL_err_win2unix: windows error code: %u/0x%x\n", win32_code,
                 win32_code);
  }
  return mapped;
}

}  // namespace tovi
