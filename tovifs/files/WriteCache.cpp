// The process-wide registry of open uploads.
#include "tovifs/files/WriteCache.h"

#include <atomic>
#include <vector>

#include "tovifs/foundation/ServiceObserver.h"

namespace tovi {
namespace {
std::mutex g_instance_mutex;  // guards the creation and destruction of g_instance
std::atomic<WriteCache*> g_instance{nullptr};
}  // namespace

WriteCache* WriteCache::Instance() {
  WriteCache* cache = g_instance.load();
  if (cache != nullptr) {
    return cache;
  }
  std::lock_guard<std::mutex> lock(g_instance_mutex);
  if (g_instance.load() == nullptr) {
    g_instance.store(new WriteCache());
  }
  return g_instance.load();
}

void WriteCache::DestroyInstance() {
  NotifyServiceObserver("WriteCache::DestroyInstance");
  std::lock_guard<std::mutex> lock(g_instance_mutex);
  WriteCache* cache = g_instance.exchange(nullptr);
  if (cache == nullptr) {
    return;
  }
  cache->CloseAll();
  delete cache;
}

void WriteCache::Register(const std::shared_ptr<UploadHandle>& upload) {
  std::lock_guard<std::mutex> lock(mutex_);
  uploads_.insert(upload);
}

void WriteCache::Unregister(const std::shared_ptr<UploadHandle>& upload) {
  std::lock_guard<std::mutex> lock(mutex_);
  uploads_.erase(upload);
  if (uploads_.empty()) {
    drained_.notify_all();
  }
}

void WriteCache::CloseAll() {
  std::vector<std::shared_ptr<UploadHandle>> uploads;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    uploads.assign(uploads_.begin(), uploads_.end());
    uploads_.clear();
    drained_.notify_all();
  }
  // Uploads finish outside the lock: a handler may unregister itself while it completes.
  for (const auto& upload : uploads) {
    upload->CloseAndWait();
  }
}

bool WriteCache::WaitForUploads(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mutex_);
  return drained_.wait_for(lock, limit, [this] { return uploads_.empty(); });
}

uint64_t WriteCache::PendingCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return uploads_.size();
}

}  // namespace tovi
