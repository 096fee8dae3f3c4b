// The process-wide registry of open uploads.
#include "tovifs/files/WriteCache.h"

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "tovifs/foundation/ProcessLogger.h"
#include "tovifs/foundation/ServiceObserver.h"

namespace tovi {
namespace {
std::mutex g_instance_mutex;  // guards g_instance
WriteCache* g_instance = nullptr;
// How long the end of an upload waits for the end of an earlier-closed upload of its path.
constexpr std::chrono::minutes kCloseOrderWait{10};
}  // namespace

WriteCache::WriteCache(const UpstreamSettings& settings)
    : pool_(std::make_unique<UpstreamPool>(settings)) {}

// The pools go first: their queued completions still use the registry.
WriteCache::~WriteCache() { pool_.reset(); }

WriteCache* WriteCache::Instance() {
  std::lock_guard<std::mutex> lock(g_instance_mutex);
  if (g_instance == nullptr) {
    g_instance = new WriteCache(UpstreamSettings::FromEnvironment(
        PhysicalMemory(), std::thread::hardware_concurrency()));
  }
  return g_instance;
}

void WriteCache::DestroyInstance() {
  NotifyServiceObserver("WriteCache::DestroyInstance");
  WriteCache* cache = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_instance_mutex);
    cache = g_instance;
    g_instance = nullptr;
  }
  if (cache == nullptr)
    return;
  cache->CloseAll();
  delete cache;
}

void WriteCache::ForgetInstance() {
  std::lock_guard<std::mutex> lock(g_instance_mutex);
  g_instance = nullptr;  // the parent's threads do not exist here; its memory is left alone
}

void WriteCache::SetRegisterWait(std::chrono::milliseconds wait) {
  std::lock_guard<std::mutex> lock(mutex_);
  register_wait_ = wait;
}

int32_t WriteCache::Register(std::shared_ptr<UploadHandle> upload, const std::string& path,
                             bool blocking) {
  std::unique_lock<std::mutex> lock(mutex_);
  const uint32_t limit = pool_->settings().open_limit;
  if (!blocking && open_uploads_ >= limit) {
    if (!changed_.wait_for(lock, register_wait_, [&] { return open_uploads_ < limit; })) {
      LogPrintf(kLogWarning,
                "%u uploads are open; the upload of %s goes on and its close will wait",
                open_uploads_, path.c_str());
      blocking = true;
    }
  }
  ++open_uploads_;
  const int32_t id = next_id_++;
  uploads_[id] = Entry{std::move(upload), path, blocking};
  return id;
}

bool WriteCache::BlocksInClose(int32_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = uploads_.find(id);
  return it != uploads_.end() && it->second.blocking;
}

std::shared_ptr<UploadHandle> WriteCache::Find(int32_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = uploads_.find(id);
  return it == uploads_.end() ? nullptr : it->second.upload;
}

void WriteCache::Remove(int32_t id) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (uploads_.erase(id) == 0)
      return;
    --open_uploads_;
  }
  changed_.notify_all();
}

int WriteCache::Close(int32_t id, bool wait) {
  std::shared_ptr<UploadHandle> upload;
  bool blocking = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = uploads_.find(id);
    if (it == uploads_.end() || it->second.closed)
      return 0;
    it->second.closed = true;
    it->second.close_order = next_close_order_++;
    upload = it->second.upload;
    blocking = it->second.blocking || wait;
  }
  if (!blocking) {
    pool_->EnqueueTask([this, id] { CompleteInBackground(id); });
    return 0;
  }
  WaitForEarlierCloses(id);
  const int rc = upload->Close();
  const int saved = errno;
  Remove(id);
  errno = saved;
  return rc;
}

void WriteCache::WaitForEarlierCloses(int32_t id) {
  std::unique_lock<std::mutex> lock(mutex_);
  auto it = uploads_.find(id);
  if (it == uploads_.end())
    return;
  const std::string path = it->second.path;
  const uint64_t order = it->second.close_order;
  auto earlier = [&] {
    for (const auto& [other, entry] : uploads_)
      if (other != id && entry.path == path && entry.closed && entry.close_order < order)
        return true;
    return false;
  };
  if (!changed_.wait_for(lock, kCloseOrderWait, [&] { return !earlier(); }))
    LogPrintf(kLogWarning, "An earlier upload of %s did not end in time: this one ends now",
              path.c_str());
}

void WriteCache::CompleteInBackground(int32_t id) {
  std::shared_ptr<UploadHandle> upload;
  std::string path;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = uploads_.find(id);
    if (it == uploads_.end())
      return;
    upload = it->second.upload;
    path = it->second.path;
  }
  WaitForEarlierCloses(id);
  if (upload->Close() != 0) {
    const int error = errno != 0 ? errno : EIO;
    LogPrintf(kLogError, "The upload of %s failed after its close: %s", path.c_str(),
              std::strerror(error));
    std::lock_guard<std::mutex> lock(mutex_);
    failures_[path] = EIO;
  }
  Remove(id);
}

void WriteCache::Cancel(int32_t id, int error) {
  if (auto upload = Find(id))
    upload->Cancel(error);
}

bool WriteCache::Synchronize(const std::string& path, std::chrono::milliseconds limit,
                             bool closed_only) {
  std::unique_lock<std::mutex> lock(mutex_);
  auto uploading = [&] {
    for (const auto& [id, entry] : uploads_)
      if (entry.path == path && (entry.closed || !closed_only))
        return true;
    return false;
  };
  if (!changed_.wait_for(lock, limit, [&] { return !uploading(); })) {
    LogPrintf(kLogWarning, "Gave up waiting for the upload of %s", path.c_str());
    return false;
  }
  return true;
}

bool WriteCache::WaitForUploads(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!changed_.wait_until(lock, deadline, [this] { return uploads_.empty(); }))
      return false;
  }
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return pool_->WaitIdle(std::max(left, std::chrono::milliseconds(0)));
}

int WriteCache::TakeFailure(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = failures_.find(path);
  if (it == failures_.end())
    return 0;
  const int error = it->second;
  failures_.erase(it);
  return error;
}

void WriteCache::CloseAll(std::chrono::milliseconds limit) {
  std::vector<int32_t> ids;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [id, entry] : uploads_)
      ids.push_back(id);
  }
  for (int32_t id : ids)
    Close(id);
  if (!WaitForUploads(limit))
    LogPrintf(kLogError, "%llu uploads did not end at exit",
              static_cast<unsigned long long>(PendingCount()));
}

uint64_t WriteCache::PendingCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return uploads_.size();
}

}  // namespace tovi
