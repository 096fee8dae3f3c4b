// The process-wide cache of per-bucket sync information (the ".quill.bridge.sync" object of
// each bucket), and the store through which it reads and creates that object.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "tovifs/notify/ChannelIdentity.h"

namespace tovi {

// Reads and writes a bucket's sync object. Installed by the layer that owns the cloud clients;
// implementations must be thread-safe.
class SyncObjectStore {
 public:
  virtual ~SyncObjectStore() = default;
  // The whole object; false when it cannot be read, with errno ENOENT when the bucket has no
  // such object (any other value: the read failed, and the object may well exist).
  virtual bool Read(const std::string& object_uri, std::string* content) = 0;
  // Writes the object; with `if_absent` only when it does not exist yet. 0 on success, EEXIST
  // when the condition failed, another errno value otherwise.
  virtual int Create(const std::string& object_uri, const std::string& content,
                     bool if_absent) = 0;
  // Whether the bucket's service honours conditional creation.
  virtual bool WriteCondition(const std::string& bucket_uri) = 0;
};
void SetSyncObjectStore(std::shared_ptr<SyncObjectStore> store);

// Thread-safe: the map is guarded by its mutex; one missing entry is read or created at a time.
class SyncInfoCache {
 public:
  // The sync values of a bucket, reading or creating its object when none is cached; empty
  // when not available (nothing is cached then, so a later call tries again).
  notify::SyncInfo GetSyncInfo(const std::string& bucket_uri);
  // (channel hash, seed) of a location, or two empty strings.
  std::pair<std::string, std::string> GetHashSeed(const std::string& bucket_root,
                                                  const std::string& path_part);
  // Puts values in place (start-up of a test, or values learned elsewhere).
  void Store(const std::string& bucket_uri, const notify::SyncInfo& info);

 private:
  std::mutex mutex_;           // guards entries_
  std::mutex creation_mutex_;  // held while one missing entry is read or created
  std::unordered_map<std::string, notify::SyncInfo> entries_;
};

// Creates the process-wide, empty cache (a second call keeps the first one).
void InitSyncInfoCache();
// The process-wide cache, created on first use.
SyncInfoCache* GetSyncInfoCache();
// Frees the cache when it exists; clears the pointer.
void FreeSyncInfoCache();

}  // namespace tovi
