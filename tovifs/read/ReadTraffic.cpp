// Process-wide read traffic counters.
#include "tovifs/read/ReadTraffic.h"

#include <atomic>

namespace tovi {
namespace {

// Keeps two process-wide byte totals that threads add to without a lock; a snapshot loads one
// after the other, so additions in between can leave the pair slightly out of step.
std::atomic<uint64_t> g_fetched{0};
std::atomic<uint64_t> g_served{0};

}  // namespace

void CountBytesFetched(uint64_t bytes) {
  g_fetched.fetch_add(bytes, std::memory_order_relaxed);
}

void CountBytesServed(uint64_t bytes) {
  g_served.fetch_add(bytes, std::memory_order_relaxed);
}

ReadTraffic GetReadTraffic() {
  ReadTraffic t;
  t.fetched = g_fetched.load(std::memory_order_relaxed);
  t.served = g_served.load(std::memory_order_relaxed);
  return t;
}

}  // namespace tovi
