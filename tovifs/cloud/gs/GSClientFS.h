// The file system of Google Cloud Storage buckets: what the POSIX core calls for every path
// under the "gs" cloud prefix. Paths arrive as "bucket/dir/name" remainders; each operation
// turns them into "gs://bucket/dir/name", finds the bucket's GSClient through the Google client
// manager, answers existence, type, size and times from the metadata cache (which lists the
// bucket when it has no answer) and sends the rest to the bucket through GSClientOps.
//
// Deletes do not wait for the service: the path is marked deleted in the cache and queued; the
// queue's jobs delete one entry each (files, and directories with their marker and attribute
// entries). Files open for reading read ranges of the object; files open for writing upload
// through a resumable session, or with GS_SPEEDUP through composed part objects, and close
// waits for the object.
//
// Thread-safe: any operation may run on many threads at once; the cache and the delete queue
// lock for themselves.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tovifs/attributes/PosixAttributes.h"
#include "tovifs/cloud/CloudAttributes.h"
#include "tovifs/cloud/CloudClientFS.h"
#include "tovifs/cloud/CloudFSSupport.h"
#include "tovifs/cloud/DeletedObjectsQueue.h"
#include "tovifs/cloud/gs/GSClient.h"
#include "tovifs/metadata/CloudCachedMetadata.h"

namespace tovi {

class SharePersist;

class GSClientFS : public CloudClientFS {
 public:
  struct Options {
    SharePersist* store = nullptr;  // null: the process-wide store
    std::shared_ptr<ChangeEventSink> sink;
    // Composed parallel uploads; unset: when GS_SPEEDUP is present.
    std::optional<bool> parallel_upload;
  };
  GSClientFS();
  explicit GSClientFS(Options options);
  ~GSClientFS() override;

  // ---- ClientFS ----
  bool getXattr(const char* path, const char* name, void* buffer, uint64_t& size) override;
  bool listXattr(const char* path, std::vector<std::string>& names) override;
  int mkdir(const char* path, uint32_t mode) override;
  int rmdir(const char* path) override;
  int rename(const char* old_path, const char* new_path, bool no_replace) override;
  int readDir(const char* path, DirListing& listing, bool prefetch) override;
  // The plain files among the named entries of `directory` from their cached records, as stat
  // of each would answer them (StatListedEntries); the rest is left to stat by name.
  void statListed(const char* directory, const std::vector<std::string>& names,
                  std::vector<ListedStat>& out) override;
  std::unique_ptr<ClientFile> openExclusive(const char* path, int flags, uint32_t mode) override;
  int stat(const char* path, PosixStat& st, bool hint, bool* posix_mode) override;
  bool getPathLimits(const char* path, uint64_t& max_path, uint64_t& max_name) override;

  // ---- RemoteClientFS ----
  std::string_view FsTypeName() const override { return "gs"; }
  std::string HelperProgramName() const override { return "gshelper"; }
  std::unique_ptr<ClientFile> remoteOpen(const char* path, int flags, uint32_t mode,
                                         int reserved) override;
  int remoteRm(const char* path) override;
  CLOUDURI ParseCloudUri(const char* path) override;
  // Moves one object server-side (rewrite, then delete of the source). 0, or -1 with errno.
  int remoteMove(const std::string& source, const std::string& destination, int flags,
                 bool update_cache, bool keep_source) override;
  // Copies a whole file within the service (a rewrite): no byte passes through this machine.
  // 0, or -1 with errno (EXDEV without a client of either path, EISDIR for a directory, ENOTSUP
  // for a part of a file, the request's errno).
  int remoteCopy(const std::string& source, const std::string& target, int64_t length) override;
  int CanCopyBetween(const char* first, const char* second) override;
  std::string GetVersionTag(const char* path) override;
  bool CloneObjectMetadata(const char* source, const char* destination) override;
  // Switches POSIX attributes of the location's bucket on or off for this process (0): the
  // bucket's live client at once, clients made for it later too.
  int bucketQuery(const std::string& location, bool enable) override;
  bool IsPosixEnabledForEntry(const char* path) override;
  void OnForkChild() override;
  void Shutdown(bool final_shutdown) override;

  // ---- POSIX attribute upkeep ----
  // Starts the attribute thread when POSIX attributes apply under `credentials` (or marker
  // cleanup is on); a running one is stopped and joined first. It writes pending changes to the
  // bucket about every 5 s and at Shutdown.
  void StartBackground() override;
  void StartAttributeThread(const Credentials& credentials);
  void StopAttributeThread();
  // One attribute pass now, whatever the age of the changes; false without an attribute thread.
  bool FlushAttributes();
  // Removes and creates hidden attribute objects (cloud paths holding the hidden marker; a
  // creation only while its directory exists). Returns the number handled successfully.
  int UpdateAttributeSubdir(const std::set<std::string>& names_to_delete,
                            const std::vector<std::string>& names_to_create,
                            int parallelism) override;
  // Writes each record's POSIX attributes into its object's custom metadata; false when any
  // write failed (the runner hands those records back for a later pass).
  bool SavePosixMetadata(const std::vector<PosixAttributes>& records, int threads);
  // The POSIX metadata pairs of the attributes of `location` still waiting to be written
  // (where the bucket keeps attributes in object metadata), which the first upload of a new
  // name carries; empty without such a change.
  std::map<std::string, std::string> PendingPosixMetadata(const GSClient& client,
                                                          const CLOUDURI& location);
  // PATCHes the keys into the object's metadata (every other field stays). 0, or -1 with errno
  // (EINVAL without a client, the request's errno otherwise). A directory without a marker
  // object keeps its attributes in its attribute objects alone: 0.
  int SaveObjectPosixMetadata(const std::string& path, const MetadataPairs& pairs);

  // The metadata cache of this file system, made on first use (thread-safe).
  GSCachedMetadata& Cache();
  DeletedObjectsQueue& DeleteQueue() override { return *queue_; }

  // Returns when the create-requested mark of `path` (a cloud path) is gone: 0, or -1 with EIO
  // when the mark outlived the wait limit.
  int WaitForCreate(const std::string& path);
  // The bound of WaitForCreate and of the delete queue's waits (default 60 s).
  void SetWaitLimit(std::chrono::milliseconds limit);
  // Waits (bounded) until the directory-marker tasks have ended; true when they have.
  bool WaitForMarkerTasks(std::chrono::milliseconds limit);

  // Folds the attribute records of every directory below the consolidation roots (a root above
  // the buckets: every paired bucket). False when a root could not be walked.
  bool DoRunPosixConsolidation(uint64_t period, uint64_t offset, const StopTest& stop) override;

 private:
  struct Target {
    std::string cloud;  // "gs://bucket/key"
    CLOUDURI location;
    std::shared_ptr<GSClient> client;
    CloudClientPtr slot;  // the client as the cache sees it
  };
  Target Resolve(const char* path, bool skip_posix_resolution);
  Target ResolveCloud(const std::string& cloud, bool skip_posix_resolution);
  // The target and directory location of a mkdir or rmdir: 0, or -1 with errno
  // (ENAMETOOLONG, EPERM for a bucket, EINVAL without a client).
  int ResolveDirectory(const char* path, Target& t, CLOUDURI& location);
  // The caller's own "user.*" attributes. The object that carries those of `path` (the file,
  // or the directory's marker): false with errno ENOENT when the path is not there.
  bool FindUserXattrCarrier(const char* path, Target& t, CLOUDURI& object, bool& directory);
  // The stored set (empty where no object carries one): false with errno (EIO for a failed
  // read or a value this code did not write).
  bool ReadUserXattrs(const char* path, UserXattrSet& set);
  // Sets or removes one attribute as setxattr's flags ask: false with errno (EEXIST, ENODATA,
  // EPERM on a bucket, ENOSPC past the bucket's metadata limit, EAGAIN while the file's object
  // is not written yet, EIO).
  bool ChangeUserXattrOf(const char* path, const char* name, const std::string& value, int flags,
                         bool remove) override;
  void QueueMarkerTask(std::shared_ptr<GSClient> client, CLOUDURI marker, std::string directory);
  // Stores the object's current state (one metadata read, or `seen` when given) as its cache
  // record; false when it cannot be read.
  // learned: the object is what the bucket shows of another client's change (its record's
  // CREATED is not this mount's news and is not posted).
  bool RecordObject(const Target& t, const gcs::ObjectMetadata* seen = nullptr,
                    bool learned = false);
  // The same into the entry there: size, time and tag go into its record, which keeps its kind,
  // its list of other names (the first name of a hard-linked file), mode and owner; without an
  // entry it expires. What the mount wrote is recorded so; with `keep_time` (a time was set on
  // the file after its last write) the entry keeps its time. `write_ms` (not 0): the store of
  // a write of this mount made at that time, which becomes the entry's time whatever the size.
  bool RecordObjectInPlace(const Target& t, const gcs::ObjectMetadata* seen = nullptr,
                           bool keep_time = false, uint64_t write_ms = 0);
  // Records the copy of a moved object under its new name `to` while the bucket still holds
  // `from`; false when the new name could not be recorded (its record expires then).
  bool RecordMoved(const Target& from, const Target& to);
  // `created`: a new name placed by PlaceCreateEntry, which the file's first upload settles;
  // with `only_if_absent` (no deletion of the name by this process is pending) that upload
  // stores the object only where the bucket holds none of the name.
  std::unique_ptr<ClientFile> OpenForWrite(const Target& t, int flags, bool exists, uint64_t size,
                                           bool created = false, bool only_if_absent = false);
  // Opens the object for reading. `size` and `etag` are the record's (`linked`: the first name
  // of a hard-linked file); an object found changed since replaces the record.
  std::unique_ptr<ClientFile> OpenForRead(const Target& t, int flags, uint64_t size,
                                          const std::string& etag, bool linked);
  std::unique_ptr<DeletedObjectsQueue> MakeQueue();
  bool PosixApplies(const GSClient& client);

  // ---- CloudClientFS ----
  CloudEntry ResolveEntry(const char* path) override { return EntryOf(Resolve(path, false)); }
  CommonCacheMetadata& SharedCache() override { return Cache(); }
  bool EntryKeepsPosix(const CloudEntry& entry) override;
  SideFileOps LinkSideFileOps() override;
  int WriteEmptyObject(const CloudEntry& at, const CLOUDURI& location) override;
  int CopyObjectTo(const CloudEntry& from, const CLOUDURI& to) override;
  void StartAttributeUpkeep(const CloudEntry& entry) override;
  int MissingClientErrno() const override { return ENOENT; }

  // Deletes the object of `file` (at `path`), only the version this mount unlinked where this
  // process knows its generation (GSRemoveResult; kGSOtherGeneration: the name holds another
  // client's).
  int RemoveUnlinkedVersion(const std::shared_ptr<GSClient>& client, const CLOUDURI& file,
                            const std::string& path);

  // ---- DeleteBackEnd: the deletes (the marks are CloudClientFS's) ----
  std::vector<CLOUDURI> DeleteFiles(const std::string& bucket,
                                    const std::vector<CLOUDURI>& files) override;
  bool DeleteDirectory(const CLOUDURI& directory) override;
  bool SupportsMultiDelete(const CLOUDURI&) override { return false; }

  Options options_;
  bool parallel_upload_ = false;
  std::once_flag cache_once_;
  std::unique_ptr<GSCachedMetadata> cache_;
  std::unique_ptr<DeletedObjectsQueue> queue_;
  std::shared_ptr<MarkerTasks> markers_ = std::make_shared<MarkerTasks>();
  CloudAttributeThread attribute_thread_;
};

// Installs the Google client factory on the Google client manager and the factory of
// GSClientFS under the scheme "gs" of the selector.
void RegisterGSClientFS();

// The same, with the front end's view of who calls: each file system made takes the caller's
// user id from `caller_uid` and treats `mount_uid` as the mounting user (control attributes).
struct GSCallerHooks {
  std::function<int64_t()> caller_uid;  // null: the caller is this process's user
  int64_t mount_uid = -1;               // -1: this process's user
};
void RegisterGSClientFS(GSCallerHooks hooks);

}  // namespace tovi
