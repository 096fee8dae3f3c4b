// The base of the back ends that present object storage (the cloud file systems and the test
// back ends over a local directory): the operations the selector, the aggregate file system
// and the resolver use beyond ClientFS. The cloud framework extends this class with its own
// operations after these.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tovifs/clientfs/ClientFile.h"
#include "tovifs/foundation/CLOUDURI.h"

namespace tovi {

namespace CloudList {
class TransportRecord;
}  // namespace CloudList
class ConsolidationQueue;
struct PosixSettings;

// A 32-bit code of a short name, used as a device number. Names of 1 to 4 bytes are packed
// most significant first ("ROOT" gives 0x524F4F54, "s3" 0x7333). Longer names keep a leading
// part and add up to three characters taken from positions 1 on: digits and capitals, the
// character after a '_' or '-', so that "testLocal" and "testCacheLocal" differ.
uint32_t PackShortName(const char* text, size_t length);

// The inode number of a cloud path or root. Without a prefix (null): CityHash64 of the path.
// With a prefix (an empty one too): one trailing '/' of the path is dropped, the prefix put in
// front and hashed; the first two bytes of the path's last element fill bits 56-63 and 48-55
// over the low 48 bits of the hash. Bits 31 and 63 are always set.
uint64_t MakePathInodeNumber(const char* prefix, const char* path);

// The process-wide mutex that guards the first creation of the cloud client managers; the
// selector's fork hooks hold it across a fork.
std::mutex& GetClientManagerLock();

// Thread-safe as far as the derived back end is; the pin-state pointer is atomic.
class RemoteClientFS : public ClientFS {
 public:
  // rm goes to remoteRm, open to remoteOpen (last argument 0).
  int rm(const char* path) override { return remoteRm(path); }
  std::unique_ptr<ClientFile> open(const char* path, int flags, uint32_t mode) override {
    return remoteOpen(path, flags, mode, 0);
  }
  // stat, then SetFromStat into a new record; null when stat fails.
  std::unique_ptr<NFSFileAttrib> newStat(const char* path) override;
  // Base answer: the record is cleared, ENOTSUP, -1.
  int stat(const char* path, PosixStat& st, bool hint, bool* posix_mode) override;
  // Directories; non-directories are regular files and symbolic links only.
  bool isOfType(const char* path, bool non_directory) override;
  // 1024 and 1024.
  bool getPathLimits(const char* path, uint64_t& max_path, uint64_t& max_name) override;
  // ENOTSUP, false.
  bool setXattr(const char* path, const char* name, const void* value, uint64_t size,
                int flags) override;
  bool getXattr(const char* path, const char* name, void* buffer, uint64_t& size) override;
  bool listXattr(const char* path, std::vector<std::string>& names) override;
  bool removeXattr(const char* path, const char* name) override;
  bool pathQuery(const char* path, int64_t length) override;

  // The scheme name the back end is registered under ("s3", "testLocal", ...); static text.
  virtual std::string_view FsTypeName() const = 0;
  // PackShortName of FsTypeName; the device number of stat answers of the test back ends.
  virtual uint32_t FsTypeCode() const;
  // The helper program of the back end (empty for none).
  virtual std::string HelperProgramName() const { return std::string(); }
  // How many leading components of a remainder or location name the bucket. Base: 1.
  virtual int BucketComponentCount(const char* /*path*/) const { return 1; }
  // Opens path; the last argument is reserved. A new file, or null with errno.
  virtual std::unique_ptr<ClientFile> remoteOpen(const char* path, int flags, uint32_t mode,
                                                 int reserved) = 0;
  // Deletes the object at path; 0 or -1 with errno.
  virtual int remoteRm(const char* path) = 0;
  // The remainder unchanged when it already holds "<scheme>://"; otherwise FsTypeName + "://"
  // + remainder ("" and "/" give FsTypeName + "://").
  virtual std::string ToCloudUri(const char* remainder) const;

  virtual void OnForkPrepare() {}
  virtual void OnForkChild() {}
  virtual void OnForkParent() {}
  // Stops the back end's background work.
  virtual void Shutdown(bool /*final_shutdown*/) {}
  // Starts the back end's background work.
  virtual void StartBackground() {}
  // Stores the pin-state callback pointer and returns the previous one.
  virtual void* SetUserData(void* data) { return user_data_.exchange(data); }
  // The location of a path of this back end, as its client manager parses it. Base: empty.
  virtual CLOUDURI ParseCloudUri(const char* /*path*/) { return CLOUDURI{}; }
  // Nonzero when a server-side copy between the two paths is possible. Base: 0.
  virtual int CanCopyBetween(const char* /*first*/, const char* /*second*/) { return 0; }
  // A text identifying the object's current version (its entity tag). Base: empty, with errno
  // ENOSYS.
  virtual std::string GetVersionTag(const char* /*path*/) {
    errno = ENOSYS;
    return std::string();
  }

  // The pointer stored by SetUserData (null at first).
  void* GetUserData() const { return user_data_.load(); }
  // Text of a location: bucket, a '/' unless the prefix already starts with one, prefix and
  // name, then ToCloudUri of that.
  virtual std::string CloudUriToPath(const CLOUDURI& location) const;
  // Whether the location's object path fits the limits getPathLimits gives for it: the whole
  // path (a trailing '/' counted) at most the path limit, every element at most the element
  // limit. A bucket root only needs a bucket name of at most 1024 bytes.
  bool IsWithinPathLimits(const CLOUDURI& location);
  // IsWithinPathLimits of the location ParseCloudUri makes of `path` (a path of this back end);
  // a null path is parsed as the empty one.
  bool CheckCloudPath(const char* path) { return IsWithinPathLimits(ParseCloudUri(path)); }
  // The limits getPathLimits gives, for callers that check many locations of one bucket
  // against the same limits (the entries of one directory read).
  struct PathLimits {
    uint64_t max_path = 1024;
    uint64_t max_element = 1024;
  };
  // IsWithinPathLimits against limits the caller looked up once; the same answer as
  // IsWithinPathLimits when `limits` are getPathLimits's for the location.
  static bool FitsPathLimits(const CLOUDURI& location, const PathLimits& limits);
  // stat with its hint set (cached answers are fine); `size` receives st_size, or -1 when stat
  // fails. Returns stat's result.
  virtual int cachedStatValue(const char* path, int64_t& size) {
    PosixStat st;
    const int result = stat(path, st, true, nullptr);
    size = result == 0 ? st.st_size : -1;
    return result;
  }
  // Moves one object (server-side copy, then delete of the source). Base: ENOTSUP, -1.
  virtual int remoteMove(const std::string& /*source*/, const std::string& /*destination*/,
                         int /*flags*/, bool /*update_cache*/, bool /*keep_source*/) {
    errno = ENOTSUP;
    return -1;
  }
  // Opens the object itself, bypassing caches. Base: logs "physicalOpen not implemented" at
  // ERROR (standard error unless the log goes to a file) and returns null.
  virtual std::unique_ptr<ClientFile> physicalOpen(const char* path, int flags, uint64_t size);
  // Copies the object metadata of one object to another. Base: ENOTSUP, false.
  virtual bool CloneObjectMetadata(const char* /*source*/, const char* /*destination*/) {
    errno = ENOTSUP;
    return false;
  }
  // Whether POSIX attributes apply to the entry of this path. Base: false.
  virtual bool IsPosixEnabledForEntry(const char* /*path*/) { return false; }
  // The process-wide POSIX settings kept by this file system's metadata cache (computed on
  // first use), by which a bucket whose POSIX mode is not set decides. Base: null (no cache).
  virtual const PosixSettings* CachePosixSettings() { return nullptr; }
  // Deletes and creates hidden attribute objects by name, with up to `parallelism` writers.
  // Returns the number of objects handled. Base: logs "UpdateAttributeSubdir not implemented"
  // at ERROR, errno ENOTSUP, 0.
  virtual int UpdateAttributeSubdir(const std::set<std::string>& names_to_delete,
                                    const std::vector<std::string>& names_to_create,
                                    int parallelism);
  // Consolidates one directory's attribute records. Base: logs
  // "AttributeConsolidationCleanupFromRecords not implemented" at ERROR, errno ENOTSUP, false.
  virtual bool AttributeConsolidationCleanupFromRecords(
      const std::string& directory,
      const std::vector<std::shared_ptr<CloudList::TransportRecord>>& objects,
      const std::vector<std::shared_ptr<CloudList::TransportRecord>>& attribute_records,
      uint64_t period, uint64_t offset);

  using StopTest = std::function<bool()>;
  // Replaces the consolidation set by `root` and runs DoRunPosixConsolidation.
  bool RunConsolidation(const std::string& root, uint64_t period, uint64_t offset,
                        const StopTest& stop);
  // Lists the tree under `root` page by page into one batch of `queue`, the listing a flat
  // attribute consolidation works through; `stop` ends it early. Returns the number of records
  // listed (not negative), or -1 when a listing failed. Base: logs "FillConsolidationListing
  // not implemented" at ERROR (standard error unless the log goes to a file), errno ENOTSUP, 0,
  // and touches nothing of the queue.
  virtual int64_t FillConsolidationListing(const std::string& root, ConsolidationQueue& queue,
                                           const StopTest& stop);
  // Consolidates every root of the consolidation set (walked under ConsolidationMutex).
  // Base: true.
  virtual bool DoRunPosixConsolidation(uint64_t /*period*/, uint64_t /*offset*/,
                                       const StopTest& /*stop*/) {
    return true;
  }
  // The consolidation set and its mutex (the mutex guards the set).
  std::mutex& ConsolidationMutex() { return consolidation_mutex_; }
  const std::set<std::string>& ConsolidationRootsLocked() const { return consolidation_roots_; }
  // Seconds after which a cached entity tag is stale: TOVI_ETAG_VALID_SECONDS when it holds a
  // non-zero number (decimal, 0x hexadecimal or leading-zero octal), else 60. Read once per
  // file system, at its first use.
  int32_t EtagValidSeconds() const;

 private:
  std::atomic<void*> user_data_{nullptr};
  std::mutex consolidation_mutex_;  // guards consolidation_roots_
  std::set<std::string> consolidation_roots_;
  mutable std::once_flag etag_once_;
  mutable int32_t etag_valid_seconds_ = 60;
};

}  // namespace tovi
