// The read path's clock and its test override.
#include "tovifs/read/ReadClock.h"

#include <atomic>
#include <chrono>

namespace tovi {
namespace {
std::atomic<int64_t (*)()> g_clock{nullptr};
}  // namespace

int64_t ReadClockNanos() {
  if (int64_t(*clock)() = g_clock.load(std::memory_order_acquire)) {
    return clock();
  }
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void SetReadClockForTesting(int64_t (*clock)()) {
  g_clock.store(clock, std::memory_order_release);
}

}  // namespace tovi
