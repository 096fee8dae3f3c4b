// Lifetime and configuration of the process-wide notification dispatch hub.
#include "tovifs/notify/NotificationsDispatchHub.h"

#include <atomic>

#include "tovifs/foundation/OptionSet.h"
#include "tovifs/foundation/ProcessLogger.h"
#include "tovifs/foundation/ServiceObserver.h"
#include "tovifs/notify/MetadataEventSink.h"

namespace tovi {
namespace {
std::atomic<NotificationsDispatchHub*> g_hub{nullptr};
}  // namespace

void NotificationsDispatchHub::Init() {
  NotifyServiceObserver("NotificationsDispatchHub::Init");
  if (g_hub.load() == nullptr) {
    g_hub.store(new NotificationsDispatchHub());
  }
  InstallMetadataEventSink();
}

NotificationsDispatchHub* NotificationsDispatchHub::Instance() { return g_hub.load(); }

void NotificationsDispatchHub::Destroy() {
  NotifyServiceObserver("NotificationsDispatchHub::Destroy");
  UninstallMetadataEventSink();
  delete g_hub.exchange(nullptr);
}

bool NotificationsDispatchHub::Push(const ChangeEvent& event) {
  (void)event;
  pushed_.fetch_add(1);
  return true;
}

void NotificationsDispatchHub::LoadConfig() {
  NotifyServiceObserver("NotificationsDispatchHub::LoadConfig");
  NotificationsDispatchHub* hub = Instance();
  if (hub == nullptr) {
    LogPrintf(kLogError, "[NotificationsDispatchHub] configuration loaded before Init");
    return;
  }
  // No sender kinds exist yet, so every configured bucket stays without a sender.
  const std::string config = GetNotificationConfig();
  hub->senders_ = 0;
  LogPrintf(kLogDebug, "Set up %lu senders out of %lu", static_cast<unsigned long>(hub->senders_),
            static_cast<unsigned long>(0));
  (void)config;
}

}  // namespace tovi
