// Lifetime and configuration of the process-wide notification monitor.
#include "tovifs/notify/NotificationMonitor.h"

#include <atomic>
#include <mutex>

#include "tovifs/foundation/OptionSet.h"
#include "tovifs/foundation/ProcessLogger.h"
#include "tovifs/foundation/ServiceObserver.h"

namespace tovi {
namespace {
std::mutex g_monitor_mutex;  // guards the creation and destruction of g_monitor
std::atomic<NotificationMonitor*> g_monitor{nullptr};
}  // namespace

void NotificationMonitor::Init() {
  NotifyServiceObserver("NotificationMonitor::Init");
  Instance();
}

NotificationMonitor* NotificationMonitor::Instance() {
  NotificationMonitor* monitor = g_monitor.load();
  if (monitor != nullptr) {
    return monitor;
  }
  std::lock_guard<std::mutex> lock(g_monitor_mutex);
  if (g_monitor.load() == nullptr) {
    g_monitor.store(new NotificationMonitor());
  }
  return g_monitor.load();
}

void NotificationMonitor::Destroy() {
  NotifyServiceObserver("NotificationMonitor::Destroy");
  std::lock_guard<std::mutex> lock(g_monitor_mutex);
  delete g_monitor.exchange(nullptr);
}

void NotificationMonitor::LoadConfig() {
  NotifyServiceObserver("NotificationMonitor::LoadConfig");
  NotificationMonitor* monitor = Instance();
  monitor->config_ = GetNotificationConfig();
  LogPrintf(kLogDebug, "[NotificationMonitor] configuration loaded (%zu bytes), 0 watchers",
            monitor->config_.size());
}

}  // namespace tovi
