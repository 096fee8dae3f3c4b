// The per-bucket sync-information cache.
#include "tovifs/notify/SyncInfoCache.h"

#include <errno.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "tovifs/foundation/ProcessLogger.h"
#include "tovifs/foundation/ServiceObserver.h"

namespace tovi {
namespace {
// Hands out the sync values of a bucket and derives from them the channel hash and seed of a
// location. A lookup tries the map, then reads the bucket's sync object through the installed
// store, and creates that object when it is missing or malformed. Results go into the map only
// when they hold values, so the next call retries after a failure. A store must be installed
// before a lookup can get past the map. One lock is held briefly around the map, another across
// the slow store calls.
std::mutex g_cache_mutex;  // guards creation and destruction of g_cache
std::atomic<SyncInfoCache*> g_cache{nullptr};
std::mutex g_store_mutex;  // guards g_store
std::shared_ptr<SyncObjectStore> g_store;

std::shared_ptr<SyncObjectStore> Store() {
  // The caller gets its own reference, so the store it is using stays alive when another thread
  // installs a different one.
  std::lock_guard<std::mutex> lock(g_store_mutex);
  return g_store;
}
}  // namespace

void SetSyncObjectStore(std::shared_ptr<SyncObjectStore> store) {
  std::lock_guard<std::mutex> lock(g_store_mutex);
  g_store = std::move(store);
}

void SyncInfoCache::Store(const std::string& bucket_uri, const notify::SyncInfo& info) {
  std::lock_guard<std::mutex> lock(mutex_);
  entries_[bucket_uri] = info;
}

notify::SyncInfo SyncInfoCache::GetSyncInfo(const std::string& bucket) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(bucket);
    if (it != entries_.end()) {
      LogPrintf(kLogTrace, "Using cached sync info for bucket: %s", bucket.c_str());
      return it->second;
    }
  }
  // Store calls run under this lock and not under mutex_, so lookups of cached buckets go on
  // meanwhile. It is one lock for the whole cache: misses of different buckets also wait for each
  // other.
  std::lock_guard<std::mutex> creation(creation_mutex_);
  {
    // A thread that waited above may now find the entry its predecessor stored, and then needs no
    // store call.
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(bucket);
    if (it != entries_.end()) {
      LogPrintf(kLogTrace, "Using cached sync info for bucket: %s (after lock)", bucket.c_str());
      return it->second;
    }
  }
  // Qualified because plain Store names the member function here.
  std::shared_ptr<SyncObjectStore> store = tovi::Store();
  if (store == nullptr) {
    LogPrintf(kLogDebug, "Notification hash: No S3 client available for bucket: %s",
              bucket.c_str());
    return {};
  }
  const std::string object = notify::SyncObjectUri(bucket);
  notify::SyncInfo info;
  std::string content;
  bool have = false;
  // Cleared so that an older value is not taken for the result of this read. A failed read that
  // leaves it at 0 is logged as EIO and does not count as a missing object.
  errno = 0;
  if (store->Read(object, &content)) {
    if (notify::ParseSyncInfo(content, &info)) {
      LogPrintf(kLogDev, "Retrieved existing sync info for bucket: %s", bucket.c_str());
      have = true;
    } else {
      LogPrintf(kLogWarning, "Sync info malformed, expected length %zu, got %zu",
                notify::kSyncInfoLength, content.size());
    }
  } else if (errno != ENOENT) {
    // A failed read says nothing of the object: making a new one could replace the values
    // every other mount of the bucket uses (a service without conditional writes overwrites).
    LogPrintf(kLogWarning, "Failed to read the sync object %s (%s); tried again later",
              object.c_str(), strerror(errno != 0 ? errno : EIO));
    return {};
  }
  if (!have) {
    const bool condition = store->WriteCondition(bucket);
    notify::SyncInfo fresh = notify::NewSyncInfo();
    const int rc = store->Create(object, notify::FormatSyncInfo(fresh), condition);
    if (rc == 0) {
      info = fresh;
      LogPrintf(kLogDev, "Created new sync info for bucket: %s", bucket.c_str());
    } else if (condition && rc == EEXIST) {
      // Another mount created the object first. Its values must win, since a different salt would
      // give the same location another channel hash.
      LogPrintf(kLogDev, "Concurrent creation detected, reading sync info again");
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      if (!store->Read(object, &content) || !notify::ParseSyncInfo(content, &info)) {
        LogPrintf(kLogWarning, "Failed to read sync info after creation attempt: %s",
                  object.c_str());
        // Drops anything a failed parse left behind, so that the Empty check below ends the call.
        info = {};
      }
    } else {
      LogPrintf(kLogWarning, "Failed to create sync info file in S3: %s", object.c_str());
    }
  }
  if (info.Empty()) {
    LogPrintf(kLogWarning, "Failed to generate sync info for bucket: %s", bucket.c_str());
    return {};
  }
  // Runs with creation_mutex_ still held, so the next waiting thread finds the entry on its second
  // look.
  Store(bucket, info);
  return info;
}

std::pair<std::string, std::string> SyncInfoCache::GetHashSeed(const std::string& bucket_root,
                                                               const std::string& path_part) {
  if (bucket_root.empty()) {
    LogPrintf(kLogWarning, "GetHashSeed called with empty bucket_uri");
    return {};
  }
  notify::SyncInfo info = GetSyncInfo(bucket_root);
  if (info.Empty()) {
    LogPrintf(kLogWarning, "Failed to retrieve sync info for bucket: %s", bucket_root.c_str());
    return {};
  }
  std::string hash = notify::ChannelHash(info.hash_salt, bucket_root, path_part);
  if (hash.empty()) {
    return {};
  }
  // The path enters the hash alone; locations of one bucket share its seed.
  return {hash, info.seed};
}

void InitSyncInfoCache() {
  NotifyServiceObserver("InitSyncInfoCache");
  GetSyncInfoCache();
}

SyncInfoCache* GetSyncInfoCache() {
  SyncInfoCache* cache = g_cache.load();
  if (cache != nullptr) {
    return cache;
  }
  std::lock_guard<std::mutex> lock(g_cache_mutex);
  // Two callers can both have seen null above; the second one must keep the first one's cache.
  if (g_cache.load() == nullptr) {
    g_cache.store(new SyncInfoCache());
  }
  return g_cache.load();
}

void FreeSyncInfoCache() {
  NotifyServiceObserver("FreeSyncInfoCache");
  std::lock_guard<std::mutex> lock(g_cache_mutex);
  // Pointers handed out earlier are invalid from here on, so their users must be done. A later
  // GetSyncInfoCache starts with an empty cache.
  delete g_cache.exchange(nullptr);
}

}  // namespace tovi
