// The process-wide disk cache objects.
#include "tovifs/diskcache/DiskCacheInstanceManager.h"

#include <atomic>
#include <cstdlib>

#include "tovifs/clientfs/RemoteClientFS.h"
#include "tovifs/foundation/ServiceObserver.h"

namespace tovi {
namespace {

// The queue that writes cache records to the cache database.
struct DiskCacheRecordFlushQueue {};
// The background fetcher of pinned and monitored directories.
struct DiskCacheFetchManager {};

std::mutex g_mutex;  // guards the three objects below
std::unique_ptr<DiskCacheInstanceManager> g_manager;
std::unique_ptr<DiskCacheRecordFlushQueue> g_flush_queue;
std::unique_ptr<DiskCacheFetchManager> g_fetch_manager;
std::atomic<DiskCacheInstanceManager*> g_manager_view{nullptr};

}  // namespace

std::string EtagDBFetcher::GetEtag(const std::string& location) {
  return file_system_ != nullptr ? file_system_->GetVersionTag(location.c_str()) : std::string();
}

void DiskCacheInstanceManager::RegisterEtagSource(std::string& name, RemoteClientFS* file_system) {
  if (directory_.empty()) {
    return;
  }
  name += "_DB";
  auto fetcher = std::make_shared<EtagDBFetcher>(file_system);
  std::lock_guard<std::mutex> lock(mutex_);
  etag_sources_[name] = std::move(fetcher);
}

std::shared_ptr<EtagFetcherBase> DiskCacheInstanceManager::EtagSource(
    const std::string& name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = etag_sources_.find(name);
  return it == etag_sources_.end() ? nullptr : it->second;
}

void InitDiskCache() {
  NotifyServiceObserver("InitDiskCache");
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!g_manager) {
    const char* dir = getenv("TOVI_DISK_CACHE");
    g_manager = std::make_unique<DiskCacheInstanceManager>(dir != nullptr ? dir : "");
    g_manager_view.store(g_manager.get());
  }
  if (!g_flush_queue) {
    g_flush_queue = std::make_unique<DiskCacheRecordFlushQueue>();
  }
  if (!g_fetch_manager) {
    g_fetch_manager = std::make_unique<DiskCacheFetchManager>();
  }
}

DiskCacheInstanceManager* GetDiskCacheInstanceManager() { return g_manager_view.load(); }

void ShutdownDiskCache() {
  NotifyServiceObserver("ShutdownDiskCache");
  std::lock_guard<std::mutex> lock(g_mutex);
  g_manager_view.store(nullptr);
  g_manager.reset();
  g_flush_queue.reset();
  g_fetch_manager.reset();
}

void ShutdownDiskCacheFetchManager() {
  NotifyServiceObserver("ShutdownDiskCacheFetchManager");
  std::lock_guard<std::mutex> lock(g_mutex);
  g_fetch_manager.reset();
}

bool DiskCacheFlushQueueExists() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_flush_queue != nullptr;
}

bool DiskCacheFetchManagerExists() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_fetch_manager != nullptr;
}

}  // namespace tovi
