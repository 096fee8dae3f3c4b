// The POSIX attribute layer the cloud file systems share: the codec through which the metadata
// cache names link side files and reads attribute objects and link records back from listings,
// the host that lets the attribute maintenance runner work on a back end's cache, the attribute
// thread that owns a runner (start, stop, flush, forget after fork), and the writer of hidden
// attribute objects. What differs between providers (how an object's metadata is written, how a
// cached entry's kind is read, how one hidden object is created or removed) comes in as small
// callbacks.
#pragma once

#include <cerrno>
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
  ~CloudAttributeThread() { Close(std::chrono::seconds(0)); }
  CloudAttributeThread(const CloudAttributeThread&) = delete;
  CloudAttributeThread& operator=(const CloudAttributeThread&) = delete;

  // Starts a runner over `cache` unless one runs (with `replace`, an earlier runner is stopped
  // and joined first). False when the thread could not start.
  bool Start(RemoteClientFS& fs, CloudClientManager& manager, DeletedObjectsQueue& queue,
             CommonCacheMetadata& cache, CloudAttributeBackEnd back_end, bool replace = false);
  // Stops the runner (it writes what is pending, waiting up to `final_wait` for the delete
  // queue) and returns once it has ended.
  void Stop(std::chrono::milliseconds final_wait);
  // Stops the runner as Stop does, for good: a later Start starts nothing. A file system that
  // is going away closes its thread before it frees the cache and the queue the runner uses,
  // since work still ending then (marker writes, deletes) may ask for the thread again.
  void Close(std::chrono::milliseconds final_wait);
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
  bool closed_ = false;  // guarded by mutex_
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

// ---- links and attribute changes, once the file system has checked client and POSIX mode ----

// 'S' symbolic link, 'H'/'h' second name of a file/link, 'f'/'s' first name of a hard-linked
// file/link.
bool IsLinkKind(char kind);
// The errno of a lookup status that is none of its own ("not cached", "deleted by an action").
int LinkLookupErrno(int status);
// Whether a lookup without a record found nothing there (rather than failing to ask).
inline bool IsMissingLookup(int status) { return LinkLookupErrno(status) == ENOENT; }
PosixTime WallClockNow();
// Sets the modification time of the directory holding `cloud` to now (a bucket's top keeps no
// times); errno is kept.
void TouchCloudParent(ClientFS& fs, const std::string& cloud);
// The directory TouchCloudParent sets the time of for `cloud`; empty when there is none (a
// name at a bucket's top).
std::string CloudParentToTouch(ClientFS& fs, const std::string& cloud);
// The location of an object of `bucket` named by a link key ("/dir/name"): the bucket comes from
// the location, the key from the text, so no key can name another bucket. `key` must be safe.
CLOUDURI LinkKeyLocation(CLOUDURI bucket, const std::string& key);

// A further name of a hard-linked file has no object of its own: its open reads and writes the
// first name's object, whose record then carries the new size for all names. When `r` is such
// a name's record, moves `t` (its `location`, `cloud` and `slot`) to the first name, built by
// `key_location` from the link's key, and looks that up in `cache` again. 0; -1 with errno
// EINVAL for a link that names no key of the bucket, ENOENT when `missing` (of the lookup's
// status) says the first name is gone: no object is then made under the further name.
template <typename FS, typename Cache, typename Target, typename Result, typename KeyLocation,
          typename Missing>
int FollowFurtherName(FS& fs, Cache& cache, Target& t, Result& r, uint32_t lookup,
                      KeyLocation key_location, Missing missing) {
  if (r.record == nullptr || r.record->kind() != 'H') return 0;
  auto link = std::dynamic_pointer_cast<CloudList::TransportRecordSymlink>(r.record);
  if (link == nullptr || !IsSafeLinkKey(link->target())) {
    errno = EINVAL;
    return -1;
  }
  t.location = key_location(t.location, link->target());
  t.cloud = fs.CloudUriToPath(t.location);
  r = cache.SmartGetStatInfo(t.cloud, true, t.slot, lookup);
  if (r.record == nullptr && missing(r.status)) {
    errno = ENOENT;
    return -1;
  }
  return 0;
}
// The entries of a directory listing as a tree move needs them: a listing read back from the
// record store shows every name of a hard-linked file as a plain file ('F'), and such a name has
// no object of its own (a further name) or carries the other names (the first name), so each
// plain entry whose record is a hard-link record (`cache`'s look-up) is replaced by that record.
void RefineListedHardLinks(CommonCacheMetadata& cache, const CloudClientPtr& slot,
                           std::vector<std::shared_ptr<CloudList::TransportRecord>>& records);
// Link count (and a second name's size) of a hard-link record of `location`.
void FillHardLinkStat(RemoteClientFS& fs, CommonCacheMetadata& cache, const CLOUDURI& location,
                      const CloudClientPtr& slot, const CloudList::TransportRecord& record,
                      PosixStat& st);
// The target of the link at `cloud` (for a second name the original's key); empty with errno
// ENOENT, EINVAL for no link or the first name of a hard-linked file.
std::string ReadCachedLink(CommonCacheMetadata& cache, const std::string& cloud,
                           const CloudClientPtr& slot, bool& hard_link);
// Makes `to` another name of the file at `from` (or of its original): false with errno EEXIST,
// ENOENT, EPERM for a directory, EINVAL for an unsafe record, or the cache's errno.
bool AddCachedHardLink(RemoteClientFS& fs, CommonCacheMetadata& cache, const CLOUDURI& from,
                       const std::string& from_cloud, const CloudClientPtr& from_slot,
                       const CLOUDURI& to, const std::string& to_cloud,
                       const CloudClientPtr& to_slot, const SideFileOps& ops);
// Where a bucket keeps no attributes, an object's time is the time it is stored. True when
// `attrs` asks for nothing but a time from the entry's own time (`shown`, at least as old as
// the request) up to the current time, as touch of a new name does, on an object the cache
// still has to store (`pending`) or whose time is that already (within two seconds): the
// request is then met without anything to keep.
bool SetsOnlyTheStoreTime(const SetAttrRecord& attrs, bool pending, const PosixTime& shown);
// Records the mode (type bits `type` added when it has none), owner ids and modification time
// of `attrs` for `cloud` in the cache. False with errno ENOTSUP when nothing is to change, EIO
// when the ids reach no entry.
bool ApplyAttributeChange(CommonCacheMetadata& cache, const std::string& cloud, uint32_t type,
                          const SetAttrRecord& attrs);

}  // namespace tovi
