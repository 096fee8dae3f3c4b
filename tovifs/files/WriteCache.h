// The process-wide registry of open uploads. Close of a cloud write file returns at once and the
// upload finishes in the background; the registry lets later operations on the same object wait
// for it, and lets exit finish every upload still running.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>

namespace tovi {

// One upload that the registry tracks. Implemented by the cloud upload handlers.
class UploadHandle {
 public:
  virtual ~UploadHandle() = default;
  // Completes (or abandons) the upload; returns when it is finished.
  virtual void CloseAndWait() = 0;
};

// Thread-safe: every member is guarded by mutex_.
class WriteCache {
 public:
  // The process-wide registry, made on first use.
  static WriteCache* Instance();
  // When the registry exists: closes every upload still registered (CloseAll, which waits for
  // their completion), frees it and clears the pointer; otherwise nothing.
  static void DestroyInstance();

  void Register(const std::shared_ptr<UploadHandle>& upload);
  void Unregister(const std::shared_ptr<UploadHandle>& upload);
  // Closes every registered upload and waits for each.
  void CloseAll();
  // Waits until no upload is registered, at most `limit`; false when the limit ran out.
  bool WaitForUploads(std::chrono::milliseconds limit = std::chrono::minutes(10));

  uint64_t PendingCount() const;

 private:
  WriteCache() = default;

  mutable std::mutex mutex_;  // guards uploads_
  std::condition_variable drained_;
  std::set<std::shared_ptr<UploadHandle>> uploads_;
};

}  // namespace tovi
