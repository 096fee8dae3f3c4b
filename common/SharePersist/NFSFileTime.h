// Conversions between POSIX times and Windows FILETIME values (100-nanosecond ticks since
// 1601-01-01), used by the local back end for its listings. Pure functions; thread-safe.
#pragma once

#include <cstdint>

namespace tovi {

inline constexpr uint64_t kFileTimeUnixEpoch = 116444736000000000ULL;

// Stores seconds * 10^7 + nanoseconds / 100 + the 1970 offset into `out` when given.
void TimespecToFileTime(int64_t seconds, int64_t nanoseconds, uint64_t* out);
// From a FILETIME (when given): seconds are the low 32 bits (unsigned) of the tick difference
// / 10^7, nanoseconds its remainder * 100.
void FileTimeToTimespec(const uint64_t* file_time, int64_t* seconds, int64_t* nanoseconds);

}  // namespace tovi
