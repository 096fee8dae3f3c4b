// The monotonic clock of the read path in signed nanoseconds (chunk ages, last access, purge
// rate limits, hit-rate windows). Tests replace it to step time by hand.
#pragma once

#include <cstdint>

namespace tovi {

// Nanoseconds of the monotonic clock, or of the clock installed by SetReadClockForTesting.
// Thread-safe.
int64_t ReadClockNanos();

// Installs `clock` in place of the monotonic clock (null restores it). For tests; call it while
// no other thread reads the clock.
void SetReadClockForTesting(int64_t (*clock)());

}  // namespace tovi
