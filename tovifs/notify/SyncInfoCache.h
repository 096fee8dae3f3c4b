// The process-wide cache of per-bucket sync information (the ".quill.bridge.sync" object of
// each bucket).
#pragma once

#include <mutex>
#include <string>
#include <unordered_map>

namespace tovi {

// Thread-safe: the map is guarded by its mutex.
class SyncInfoCache {
 public:
  // The stored sync information of a bucket; false when none is cached.
  bool Lookup(const std::string& bucket, std::string* info) const;
  void Store(const std::string& bucket, const std::string& info);

 private:
  mutable std::mutex mutex_;  // guards entries_
  std::unordered_map<std::string, std::string> entries_;
};

// Creates the process-wide, empty cache (a second call keeps the first one).
void InitSyncInfoCache();
// The process-wide cache, or null.
SyncInfoCache* GetSyncInfoCache();
// Frees the cache when it exists; clears the pointer.
void FreeSyncInfoCache();

}  // namespace tovi
