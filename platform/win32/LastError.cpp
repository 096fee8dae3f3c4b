/*
 * Keeps one 32-bit value per thread, zero until that thread first stores another.
 */
#include "platform/win32/LastError.h"

namespace tovi::win32 {
namespace {
thread_local uint32_t t_last_error = 0;
}  // namespace

uint32_t GetLastError() { return t_last_error; }
void SetLastError(uint32_t value) { t_last_error = value; }

}  // namespace tovi::win32
