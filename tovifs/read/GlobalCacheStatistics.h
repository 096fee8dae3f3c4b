// The process-wide block of cache statistics counters, reported at exit when TOVI_CACHE_STATS
// is set.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace tovi {

// Counters are atomic; any thread may add to them while the block exists.
struct GlobalCacheStatistics {
  std::atomic<uint64_t> memory_hits{0};
  std::atomic<uint64_t> memory_misses{0};
  std::atomic<uint64_t> cold_cache_hits{0};
  std::atomic<uint64_t> disk_cache_hits{0};
  std::atomic<uint64_t> bytes_downloaded{0};
};

// Allocates the zeroed process-wide block (a second call keeps the first one).
void CreateGlobalCacheStatistics();
// The process-wide block, or null before creation and after the report.
GlobalCacheStatistics* GetGlobalCacheStatistics();
// The one-line report of a block's counters.
std::string FormatCacheStatistics(const GlobalCacheStatistics& stats);
// When the block exists: writes its report to standard error (only when TOVI_CACHE_STATS is
// set), frees it and clears the pointer.
void ReportAndFreeGlobalCacheStatistics();

}  // namespace tovi
