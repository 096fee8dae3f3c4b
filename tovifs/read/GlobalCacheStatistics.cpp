// The process-wide cache statistics block and its exit report.
#include "tovifs/read/GlobalCacheStatistics.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "tovifs/foundation/ServiceObserver.h"

namespace tovi {
namespace {
std::atomic<GlobalCacheStatistics*> g_stats{nullptr};
}  // namespace

void CreateGlobalCacheStatistics() {
  NotifyServiceObserver("CreateGlobalCacheStatistics");
  if (g_stats.load() == nullptr) {
    g_stats.store(new GlobalCacheStatistics());
  }
}

GlobalCacheStatistics* GetGlobalCacheStatistics() { return g_stats.load(); }

std::string FormatCacheStatistics(const GlobalCacheStatistics& stats) {
  char line[256];
  snprintf(line, sizeof(line),
           "cache stats: memory hits %" PRIu64 " misses %" PRIu64 ", cold cache hits %" PRIu64
           ", disk cache hits %" PRIu64 ", bytes downloaded %" PRIu64,
           stats.memory_hits.load(), stats.memory_misses.load(), stats.cold_cache_hits.load(),
           stats.disk_cache_hits.load(), stats.bytes_downloaded.load());
  return line;
}

void ReportAndFreeGlobalCacheStatistics() {
  NotifyServiceObserver("ReportAndFreeGlobalCacheStatistics");
  GlobalCacheStatistics* stats = g_stats.exchange(nullptr);
  if (stats == nullptr) {
    return;
  }
  if (getenv("TOVI_CACHE_STATS") != nullptr) {
    fprintf(stderr, "%s\n", FormatCacheStatistics(*stats).c_str());
  }
  delete stats;
}

}  // namespace tovi
