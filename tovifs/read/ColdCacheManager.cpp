// Lifetime of the process-wide cold cache manager.
#include "tovifs/read/ColdCacheManager.h"

#include <atomic>

#include "tovifs/foundation/ServiceObserver.h"

namespace tovi {
namespace {
std::atomic<ColdCacheManager*> g_manager{nullptr};
}  // namespace

void ColdCacheManager::Create() {
  NotifyServiceObserver("ColdCacheManager::Create");
  if (g_manager.load() == nullptr) {
    g_manager.store(new ColdCacheManager());
  }
}

void ColdCacheManager::Destroy() {
  NotifyServiceObserver("ColdCacheManager::Destroy");
  delete g_manager.exchange(nullptr);
}

ColdCacheManager* ColdCacheManager::Instance() { return g_manager.load(); }

}  // namespace tovi
