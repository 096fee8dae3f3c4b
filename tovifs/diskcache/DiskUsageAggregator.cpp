// The disk-usage aggregator.
#include "tovifs/diskcache/DiskUsageAggregator.h"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include "tovifs/diskcache/DiskCacheInstanceManager.h"
#include "tovifs/foundation/ProcessLogger.h"
#include "tovifs/foundation/ServiceObserver.h"

namespace tovi {
namespace {

// Owned by g_aggregator, while the thread works through a raw pointer, so the object must outlive
// the thread. The limit is set before the thread starts and not changed afterwards, so Run reads
// it without the lock.
struct DiskUsageAggregator {
  uint64_t limit = 0;
  bool stop = false;  // guarded by g_mutex
  std::condition_variable wake;
  std::thread thread;
};

std::mutex g_mutex;  // guards g_aggregator and its stop flag
std::unique_ptr<DiskUsageAggregator> g_aggregator;

void Run(DiskUsageAggregator* aggregator) {
  pthread_setname_np(pthread_self(), "dc_usage_calc");
  LogPrintf(kLogDebug, "diskUsageAggregator thread started");
  uint64_t last_estimate = 0;
  std::unique_lock<std::mutex> lock(g_mutex);
  while (!aggregator->stop) {
    // The predicate ignores spurious wake-ups and also catches a stop that was set while the lock
    // was released for a pass. A timeout with stop still false leads to the next pass.
    aggregator->wake.wait_for(lock, std::chrono::seconds(5), [&] { return aggregator->stop; });
    if (aggregator->stop) {
      break;
    }
    // Released during the pass so that starting, stopping and querying the aggregator do not wait
    // for the cache work.
    lock.unlock();
    if (DiskCacheInstanceManager* manager = GetDiskCacheInstanceManager()) {
      // Starts from the last value, so an estimate left untouched by the call is not logged as a
      // change.
      uint64_t estimate = last_estimate;
      manager->EnforceSizeLimit(aggregator->limit, &estimate);
      if (estimate != last_estimate) {
        last_estimate = estimate;
        LogPrintf(kLogDebug, "[DC|usage] disk usage estimate: %llu bytes",
                  static_cast<unsigned long long>(estimate));
      }
    }
    lock.lock();
  }
  lock.unlock();
  LogPrintf(kLogDebug, "diskUsageAggregator thread stopped");
}

}  // namespace

uint64_t ParseDiskCacheSizeLimit(const char* text) {
  if (text == nullptr) {
    return 0;
  }
  while (*text == ' ' || *text == '\t') {
    ++text;
  }
  uint64_t value = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    const uint64_t digit = static_cast<uint64_t>(*text - '0');
    // Tests before multiplying whether value * 10 + digit would pass UINT64_MAX, and saturates if
    // so. For 18446744073709551616 the last digit finds value 1844674407370955161 above the bound
    // 1844674407370955160.
    if (value > (UINT64_MAX - digit) / 10) {
      return UINT64_MAX;
    }
    value = value * 10 + digit;
  }
  return value;
}

void StartDiskUsageAggregator() {
  NotifyServiceObserver("StartDiskUsageAggregator");
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!g_aggregator) {
    g_aggregator = std::make_unique<DiskUsageAggregator>();
    g_aggregator->limit = ParseDiskCacheSizeLimit(getenv("DISK_CACHE_SZL"));
    // Without a limit the object exists but has no thread, and DiskUsageAggregatorRunning still
    // returns true.
    if (g_aggregator->limit > 0) {
      g_aggregator->thread = std::thread(Run, g_aggregator.get());
    }
  }
}

void StopDiskUsageAggregator() {
  NotifyServiceObserver("StopDiskUsageAggregator");
  std::unique_ptr<DiskUsageAggregator> aggregator;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_aggregator) {
      return;
    }
    g_aggregator->stop = true;
    g_aggregator->wake.notify_all();
    // Moved out under the lock but joined after it is released: Run needs g_mutex to see the flag
    // and leave, so joining while holding it would deadlock.
    aggregator = std::move(g_aggregator);
  }
  if (aggregator->thread.joinable()) {
    aggregator->thread.join();
  }
}

bool DiskUsageAggregatorRunning() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_aggregator != nullptr;
}

}  // namespace tovi
