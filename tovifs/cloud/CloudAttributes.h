// The POSIX attribute layer the cloud file systems share: the codec through which the metadata
// cache names link side files and reads attribute objects and link records back from listings,
// the host that lets the attribute maintenance runner work on a back end's cache, the attribute
// thread that owns a runner (start, stop, flush, forget after fork), and the writer of hidden
// attribute objects. What differs between providers (how an object's metadata is written, how a
// cached entry's kind is read, how one hidden object is created or removed) comes in as small
// callbacks.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "tovifs/attributes/PosixAttributes.h"
#include "tovifs/cloud/AttributeMaintenanceRunner.h"
#include "tovifs/cloud/CloudClientManager.h"
#include "tovifs/cloud/DeletedObjectsQueue.h"
#include "tovifs/metadata/CommonCacheMetadata.h"

namespace tovi {

// True for a link key read back from a bucket that names an object of that bucket: it starts
// with "/" and holds no ".." element (and no NUL).
bool IsSafeLinkKey(const std::string& key);

// Installs on `cache` the codec that names link side files and parses attribute objects and
// link records of listings. `key_base` is a bucket location of the provider ("s3://b",
// "gs://b") that stands in for the bucket while names are built from object keys; `manager`
// parses the locations named by attribute records.
void InstallCloudAttributeCodec(CommonCacheMetadata& cache, std::string key_base,
                                CloudClientManager& manager);

// A cache attribute record as the attribute encoders and metadata writers take it.
PosixAttributes ToPosixAttributes(const AttributeRecord& record);

// Runs `tasks` on a pool of up to `threads` workers named `name`, or on the calling thread with
// fewer than two; returns once all have run.
void RunCloudTasks(const char* name, int threads, std::vector<std::function<void()>> tasks);

// What the attribute runner needs of a back end beyond its metadata cache.
struct CloudAttributeBackEnd {
  // The kind letter of the cached entry of `object_path`, 0 when none is cached.
  std::function<char(const std::string& object_path, const std::shared_ptr<CloudClient>& client)>
      cached_kind;
  // Writes the object metadata of the records with up to `parallelism` writers; false when any
  // failed (they are retried later).
  std::function<bool(const std::vector<PosixAttributes>& records, int parallelism)> save_metadata;
};

// The attribute thread of one file system. Thread-safe.
class CloudAttributeThread {
 public:
  CloudAttributeThread() = default;
  ~CloudAttributeThread() { Stop(std::chrono::seconds(0)); }
  CloudAttributeThread(const CloudAttributeThread&) = delete;
  CloudAttributeThread& operator=(const CloudAttributeThread&) = delete;

  // Starts a runner over `cache` unless one runs (with `replace`, an earlier runner is stopped
  // and joined first). False when the thread could not start.
  bool Start(RemoteClientFS& fs, CloudClientManager& manager, DeletedObjectsQueue& queue,
             CommonCacheMetadata& cache, CloudAttributeBackEnd back_end, bool replace = false);
  // Stops the runner (it writes what is pending, waiting up to `final_wait` for the delete
  // queue) and returns once it has ended.
  void Stop(std::chrono::milliseconds final_wait);
  // One attribute pass without the rate limit; false when no runner runs.
  bool Flush();
  bool Running();
  // In a forked child: the runner's thread does not exist there; its state is abandoned
  // without taking locks a parent thread may have held.
  void ForgetAfterFork();

 private:
  struct Upkeep;
  std::mutex mutex_;  // guards upkeep_
  std::shared_ptr<Upkeep> upkeep_;
};

// Creates (`create`) or removes the hidden attribute object at `location`; 0 on success.
using HiddenObjectWriter =
    std::function<int(const std::string& name, const CLOUDURI& location, bool create)>;

// Writes hidden attribute objects: removes `names_to_delete`, creates `names_to_create` (those of
// directories that are gone meanwhile count as handled and are not written). Names without the
// hidden marker are left alone. Returns the number of objects handled.
int UpdateCloudAttributeObjects(RemoteClientFS& fs, CloudClientManager& manager,
                                const std::set<std::string>& names_to_delete,
                                const std::vector<std::string>& names_to_create, int parallelism,
                                const HiddenObjectWriter& writer);

}  // namespace tovi
