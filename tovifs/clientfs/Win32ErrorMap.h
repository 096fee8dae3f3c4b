// The mapping of Windows (Win32) error codes, as the platform layer reports them, to this
// platform's errno values.
#pragma once

#include <cstdint>

namespace tovi {

// Returns the errno value for a Win32 error code, or 0 for a code outside the table (after
// writing "WARN: OSAL_err_win2unix: windows error code: <dec>/0x<hex>" to standard error).
// Callers decide what 0 means (the local file reports EIO). Thread-safe.
int OSAL_err_win2unix(uint32_t win32_code);

// The same look-up without the warning: the errno value, or 0 when the code is not mapped.
int Win32ErrorToErrno(uint32_t win32_code);

}  // namespace tovi
