// The process-wide disk cache: its instance manager (cache directory, entity-tag sources), the
// record-flush queue and the fetch manager of pinned directories. For now the manager knows its
// directory and the sources that tell an object's current version; the cache files, regions
// and background fetches come with the disk cache.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace tovi {

class RemoteClientFS;

// Tells the disk cache the current version (entity tag) of an object.
class EtagFetcherBase {
 public:
  virtual ~EtagFetcherBase() = default;
  // The version tag of the object at a cloud location; empty when unknown.
  virtual std::string GetEtag(const std::string& location) = 0;
};

// The entity-tag source over a cloud file system (not owned).
class EtagDBFetcher : public EtagFetcherBase {
 public:
  explicit EtagDBFetcher(RemoteClientFS* file_system) : file_system_(file_system) {}
  // The back end's version tag of the object (empty when it keeps none).
  std::string GetEtag(const std::string& location) override;
  RemoteClientFS* FileSystem() const { return file_system_; }

 private:
  RemoteClientFS* file_system_;  // not owned
};

// Thread-safe: the source map is guarded by mutex_; the directory is fixed at construction.
class DiskCacheInstanceManager {
 public:
  explicit DiskCacheInstanceManager(std::string directory) : directory_(std::move(directory)) {}

  // The cache directory; empty when no disk cache is configured (TOVI_DISK_CACHE unset).
  const std::string& Directory() const { return directory_; }
  // With a cache directory: appends "_DB" to name and stores a new EtagDBFetcher for
  // file_system under it (replacing an entry there). Without one: nothing.
  void RegisterEtagSource(std::string& name, RemoteClientFS* file_system);
  // The source stored under a name, or null.
  std::shared_ptr<EtagFetcherBase> EtagSource(const std::string& name) const;

 private:
  const std::string directory_;
  mutable std::mutex mutex_;  // guards etag_sources_
  std::map<std::string, std::shared_ptr<EtagFetcherBase>> etag_sources_;
};

// Creates the process-wide manager (directory from TOVI_DISK_CACHE, or empty), the record-flush
// queue and the fetch manager. A second call keeps what exists.
void InitDiskCache();
// The process-wide manager; never null between InitDiskCache and ShutdownDiskCache.
DiskCacheInstanceManager* GetDiskCacheInstanceManager();
// Destroys the manager, the record-flush queue and the fetch manager, in that order, each when
// it exists.
void ShutdownDiskCache();
// Destroys only the fetch manager (stopping its background fetches).
void ShutdownDiskCacheFetchManager();
// Whether the record-flush queue / the fetch manager exist (diagnostics and tests).
bool DiskCacheFlushQueueExists();
bool DiskCacheFetchManagerExists();

}  // namespace tovi
