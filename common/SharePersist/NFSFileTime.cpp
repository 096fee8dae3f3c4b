// FILETIME conversions of the directory-entry records.
#include "common/SharePersist/NFSFileTime.h"

namespace tovi {

// Converts between POSIX seconds plus nanoseconds and FILETIME ticks by scaling and shifting the
// epoch; null pointers are skipped.
void TimespecToFileTime(int64_t seconds, int64_t nanoseconds, uint64_t* out) {
  if (out == nullptr) {
    return;
  }
  *out = static_cast<uint64_t>(seconds) * 10000000ULL + static_cast<uint64_t>(nanoseconds / 100) +
         kFileTimeUnixEpoch;
}

void FileTimeToTimespec(const uint64_t* file_time, int64_t* seconds, int64_t* nanoseconds) {
  if (file_time == nullptr) {
    return;
  }
  // For 116444736015000000 the difference is 15000000 ticks, which gives 1 second and 500000000
  // nanoseconds.
  const uint64_t d = *file_time - kFileTimeUnixEpoch;
  if (seconds != nullptr) {
    *seconds = static_cast<int64_t>(static_cast<uint32_t>(d / 10000000ULL));
  }
  if (nanoseconds != nullptr) {
    *nanoseconds = static_cast<int64_t>((d % 10000000ULL) * 100);
  }
}

}  // namespace tovi
