// The per-bucket sync-information cache.
#include "tovifs/notify/SyncInfoCache.h"

#include <atomic>

#include "tovifs/foundation/ServiceObserver.h"

namespace tovi {
namespace {
std::atomic<SyncInfoCache*> g_cache{nullptr};
}  // namespace

bool SyncInfoCache::Lookup(const std::string& bucket, std::string* info) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find(bucket);
  if (it == entries_.end()) {
    return false;
  }
  if (info != nullptr) {
    *info = it->second;
  }
  return true;
}

void SyncInfoCache::Store(const std::string& bucket, const std::string& info) {
  std::lock_guard<std::mutex> lock(mutex_);
  entries_[bucket] = info;
}

void InitSyncInfoCache() {
  NotifyServiceObserver("InitSyncInfoCache");
  if (g_cache.load() == nullptr) {
    g_cache.store(new SyncInfoCache());
  }
}

SyncInfoCache* GetSyncInfoCache() { return g_cache.load(); }

void FreeSyncInfoCache() {
  NotifyServiceObserver("FreeSyncInfoCache");
  delete g_cache.exchange(nullptr);
}

}  // namespace tovi
