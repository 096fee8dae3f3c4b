// The calling thread's last-error value: the channel through which the POSIX call layer hands
// an errno value to the front end.
#pragma once

#include <cstdint>

namespace tovi::win32 {

// Thread-local; each thread sees only its own value. Starts at 0.
uint32_t GetLastError();
void SetLastError(uint32_t value);

}  // namespace tovi::win32
