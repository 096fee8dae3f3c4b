// The disk-usage aggregator.
#include "tovifs/diskcache/DiskUsageAggregator.h"

#include <memory>
#include <mutex>

#include "tovifs/foundation/ServiceObserver.h"

namespace tovi {
namespace {

struct DiskUsageAggregator {
  bool stop = false;
};

std::mutex g_mutex;  // guards g_aggregator
std::unique_ptr<DiskUsageAggregator> g_aggregator;

}  // namespace

void StartDiskUsageAggregator() {
  NotifyServiceObserver("StartDiskUsageAggregator");
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!g_aggregator) {
    g_aggregator = std::make_unique<DiskUsageAggregator>();
  }
}

void StopDiskUsageAggregator() {
  NotifyServiceObserver("StopDiskUsageAggregator");
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_aggregator) {
    g_aggregator->stop = true;
    g_aggregator.reset();
  }
}

bool DiskUsageAggregatorRunning() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_aggregator != nullptr;
}

}  // namespace tovi
