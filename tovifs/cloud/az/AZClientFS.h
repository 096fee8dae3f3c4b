// The file system of Azure Blob containers: what the POSIX core calls for every path under
// the "az" cloud prefix. Paths arrive as "account/container/dir/name" remainders; each
// operation turns them into "az://account/container/dir/name", finds the container's AZClient
// through the Azure client manager, answers existence, type, size and times from the metadata
// cache (which lists the container through AZListing when it has no answer) and sends the
// rest to the container through AZClientFileOps.
//
// Deletes do not wait for the service: the path is marked deleted in the cache and queued;
// the queue's jobs delete one entry each (a directory with its marker and attribute entries).
// Creates of directories are answered at once and their marker blobs written on the general
// pool; later operations below such a directory wait (bounded) for the marker.
//
// Open: reads go through a cloud read file over ranged Get Blob requests pinned to the blob's
// ETag; writes through a cloud write file over the block-list upload. O_TRUNC without write
// access is ignored. A create for writing sends nothing at the open: the file's first upload
// stores the blob with "If-None-Match: *", so that no other writer's blob of the name is
// overwritten, and an exclusive create asks for the blob at the open (EEXIST). A create for
// reading alone puts the empty blob at once, with the same condition.
//
// Thread-safe: the cache and the delete queue lock for themselves.
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "cloudapi/azure/AzureBlobTypes.h"
#include "tovifs/attributes/PosixAttributes.h"
#include "tovifs/cloud/CloudAttributes.h"
#include "tovifs/cloud/CloudClientFS.h"
#include "tovifs/cloud/CloudFSSupport.h"
#include "tovifs/cloud/DeletedObjectsQueue.h"
#include "tovifs/cloud/RenameTree.h"
#include "tovifs/cloud/az/AZClient.h"
#include "tovifs/metadata/CloudCachedMetadata.h"

namespace tovi {

class SharePersist;

class AZClientFS : public CloudClientFS {
 public:
  struct Options {
    SharePersist* store = nullptr;  // null: the process-wide store
    std::shared_ptr<ChangeEventSink> sink;
    // The listing calls of the cache; null: AZListing (tests put a faulty one here).
    std::shared_ptr<AZClientListing> listing;
  };
  AZClientFS();
  explicit AZClientFS(Options options);
  ~AZClientFS() override;

  // ---- ClientFS ----
  // Extended attributes: the caller's "user.*" names are kept in the metadata of the blob
  // that carries them (the file, or a directory's marker; EPERM on a container itself or a
  // symbolic link). Control names: set "qb.dircacheReset" / "user.qb.dircacheReset" (clear
  // the cache in the scope the value names), get "user.qb.zovuvBucket" (does the path's
  // container exist in its account) and "user.qb.pathconf_PC_PATH_MAX" (what may still be
  // appended to the path); set "user.qb.posixAttrTrace" prints the attribute records of a
  // directory. Every other name: ENOTSUP (EPERM on a container itself). setxattr and
  // removexattr are the shared CloudClientFS ones.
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
  std::string_view FsTypeName() const override { return "az"; }
  int BucketComponentCount(const char* path) const override;
  std::unique_ptr<ClientFile> remoteOpen(const char* path, int flags, uint32_t mode,
                                         int reserved) override;
  int remoteRm(const char* path) override;
  CLOUDURI ParseCloudUri(const char* path) override;
  // "az://account/container/" + blob name.
  std::string CloudUriToPath(const CLOUDURI& location) const override;
  std::string GetVersionTag(const char* path) override;
  // Server-side copy of one blob (Copy Blob, within one account; a pending copy is waited for
  // at most the copy wait limit, then aborted), then the delete of the source unless
  // `keep_source`. Blobs of another account or credential set: EXDEV. 0, or -1 with errno.
  int remoteMove(const std::string& source, const std::string& destination, int flags,
                 bool update_cache, bool keep_source) override;
  int CanCopyBetween(const char* first, const char* second) override;
  // A whole blob copied by the service (Copy Blob), metadata included; a part (`length` not
  // the blob's size), a directory or another account: -1 (the caller copies through files).
  int remoteCopy(const std::string& source, const std::string& target, int64_t length) override;
  ClientFS* sameClientFS(const std::string& first, const std::string& second) override;
  void OnForkChild() override;
  void Shutdown(bool final_shutdown) override;

  AZCachedMetadata& Cache();
  DeletedObjectsQueue& DeleteQueue() override { return *queue_; }
  // Returns when the create-requested mark of `path` (a cloud path) is gone: 0, or -1 EIO.
  int WaitForCreate(const std::string& path);
  // The bound of WaitForCreate and of the delete queue's waits (default 60 s).
  void SetWaitLimit(std::chrono::milliseconds limit);
  // The bound of the wait for a pending server-side copy (default 10 min) and its poll step.
  void SetCopyWaitLimit(std::chrono::milliseconds limit, std::chrono::milliseconds poll);

  // ---- POSIX attributes ----
  // Where the container's POSIX mode allows it, modes, owners, times and links are kept: the
  // change is in the metadata cache at once, and the attribute thread ("az_posix", started by
  // the first change) writes it about every 5 s as hidden attribute blobs, and as blob
  // metadata ("ToviOwner", "ToviPermissions", ...) where the container keeps it. A write that
  // fails leaves the change pending for a later pass.
  bool IsPosixEnabledForEntry(const char* path) override;
  // Switches POSIX attributes of the location's container on or off (0).
  int bucketQuery(const std::string& location, bool enable) override;
  // Copies the user metadata of one blob onto another of the same account and key (its other
  // keys stay). EXDEV across accounts or keys, ENOSYS for directories, EINVAL without clients.
  bool CloneObjectMetadata(const char* source, const char* destination) override;
  // Deletes and creates hidden attribute blobs (cloud paths holding the hidden marker; names
  // without it are skipped unlooked), with up to `parallelism` workers ("az_psx_save"). The
  // number of names handled.
  int UpdateAttributeSubdir(const std::set<std::string>& names_to_delete,
                            const std::vector<std::string>& names_to_create,
                            int parallelism) override;
  // Writes each record's POSIX keys into its blob's metadata ("az_psx_savemd" workers); false
  // when any write failed.
  bool SavePosixMetadata(const std::vector<PosixAttributes>& records, int threads);
  // Sets `pairs` in the metadata of the blob `path` (a cloud path), keeping its other keys and
  // its content. 0; -1 with errno EINVAL without a client, with errno as on entry when the
  // container cannot be had, or with the write's errno.
  int SaveObjectPosixMetadata(const std::string& path, const MetadataPairs& pairs);
  // The POSIX metadata pairs of the attributes of `location` still waiting to be written
  // (where the container keeps attributes in blob metadata), which the first upload of a new
  // name carries; empty without such a change.
  azure::Metadata PendingPosixMetadata(const AZClient& client, const CLOUDURI& location);
  // Consolidates the attribute records of every directory below the roots of the
  // consolidation set (a root above the containers walks each container the credential store
  // pairs there). False when a root failed.
  bool DoRunPosixConsolidation(uint64_t period, uint64_t offset, const StopTest& stop) override;
  void StartBackground() override;
  void StartAttributeThread();
  void StopAttributeThread();
  // One attribute pass now, whatever the age of the changes; false without an attribute thread.
  bool FlushAttributes();
  // Test seam for fault injection: replaces the blob-metadata write (0, or -1 with errno).
  // Null restores the real request.
  using MetadataWriter = std::function<int(const std::shared_ptr<AZClient>&, const CLOUDURI&,
                                           const MetadataPairs&)>;
  void SetMetadataWriterForTesting(MetadataWriter writer);

 private:
  struct Target;
  bool PosixApplies(const AZClient& client);
  // The blob that carries the "user.*" attributes of `path` into `t`: the file's, a further
  // name's first name's, or a directory's marker (`directory`). 0; 1 where nothing can carry
  // them (a container, a symbolic link); -1 with errno.
  int FindUserXattrCarrier(const char* path, Target& t, bool& directory);
  // The stored set of `path` (empty where nothing is stored). False with errno.
  bool ReadUserXattrs(const char* path, UserXattrSet& set);
  // Sets or removes one attribute as setxattr's flags ask. False with errno.
  bool ChangeUserXattrOf(const char* path, const char* name, const std::string& value, int flags,
                         bool remove) override;

  // ---- CloudClientFS ----
  CloudEntry ResolveEntry(const char* path) override { return EntryOf(Resolve(path)); }
  CommonCacheMetadata& SharedCache() override { return Cache(); }
  bool EntryKeepsPosix(const CloudEntry& entry) override;
  SideFileOps LinkSideFileOps() override;
  int WriteEmptyObject(const CloudEntry& at, const CLOUDURI& location) override;
  int CopyObjectTo(const CloudEntry& from, const CLOUDURI& to) override;
  void StartAttributeUpkeep(const CloudEntry&) override { StartAttributeThread(); }

  static void InstallAttributeCodec(AZCachedMetadata& cache);

  std::mutex upkeep_mutex_;  // guards metadata_writer_
  MetadataWriter metadata_writer_;
  CloudAttributeThread attribute_thread_;

  struct Target {
    std::string cloud;  // "az://account/container/key"
    CLOUDURI location;
    std::shared_ptr<AZClient> client;
    CloudClientPtr slot;
  };
  Target Resolve(const char* path);
  // False with errno when `location` may not be created or removed here: EPERM for a
  // container or an account, ENAMETOOLONG, EINVAL without a client.
  bool Changeable(const Target& t, const CLOUDURI& location);
  // The directory listing of an account (its paired containers) or of the top (the accounts).
  int ListStore(const CLOUDURI& location, DirListing& listing);
  void QueueMarkerTask(std::shared_ptr<AZClient> client, CLOUDURI directory, std::string path);
  // Stores the blob's current record in the cache (after a write), or expires it; `in_place`:
  // updates the size, time and ETag of the entry there (which keeps its kind, links, mode and
  // owner), or expires it when there is none.
  // `learned`: the blob is what the container shows of another client's change, whose CREATED
  // is not this mount's news and is not posted. True when the record took the blob's state.
  // `keep_time` (in place only): the entry keeps its time (one set after the last write).
  // `write_ms` (in place only, not 0): the store of a write of this mount made at that time,
  // which becomes the entry's time whatever the size. `stored`: the blob as the answer to this
  // mount's store of it described it (its size, ETag and time), taken instead of asking the
  // container; null: the container is asked.
  bool RefreshRecord(const std::shared_ptr<AZClient>& client, const CLOUDURI& location,
                     const std::string& cloud, bool in_place = false, bool learned = false,
                     bool keep_time = false, uint64_t write_ms = 0,
                     const azure::BlobProperties* stored = nullptr);
  // `blob` false: the name's record stands for no blob (a symbolic link), none is looked up.
  // `size` and `etag` are the record's (`linked`: the first name of a hard-linked file); a blob
  // found changed since replaces them in the record.
  std::unique_ptr<ClientFile> OpenForRead(const Target& t, int flags, uint64_t size,
                                          bool blob = true, const std::string& etag = "",
                                          bool linked = false);
  // The cache's listings as the tree move reads them.
  class TreeListing : public RemoteClientFSCommon::RenameListing {
   public:
    explicit TreeListing(AZClientFS& fs) : fs_(fs) {}
    Result GetCachedListing(const std::string& directory,
                            const std::shared_ptr<CloudClient>& client) override;
    void MarkMoving(const std::string& directory, bool on) override;
    void ForgetMovedName(const std::string& path) override;

   private:
    AZClientFS& fs_;
  };
  // Copies the blob `from` to `to` (clients of one account): 0, or -1 with errno EIO.
  int CopyBlob(const Target& from, const Target& to);
  // Records the copy of a moved blob under its new name `to` while the container still holds
  // `from`; false when the new name could not be recorded (its record expires then).
  bool RecordMoved(const Target& from, const Target& to);

  // Deletes the blob of `file` (at `path`), only the version this mount unlinked when one was
  // noted: 0 (deleted or absent), AZClientFileOps::kAZOtherVersion (the name holds another
  // client's version), or -1.
  int RemoveUnlinkedVersion(const std::shared_ptr<AZClient>& client, const CLOUDURI& file,
                            const std::string& path);

  // ---- DeleteBackEnd: the deletes (the marks are CloudClientFS's) ----
  std::vector<CLOUDURI> DeleteFiles(const std::string& bucket,
                                    const std::vector<CLOUDURI>& files) override;
  bool DeleteDirectory(const CLOUDURI& directory) override;
  bool SupportsMultiDelete(const CLOUDURI&) override { return false; }

  Options options_;
  std::once_flag cache_once_;
  std::unique_ptr<AZCachedMetadata> cache_;
  std::unique_ptr<DeletedObjectsQueue> queue_;
  std::atomic<int64_t> copy_wait_ms_{600000};
  std::atomic<int64_t> copy_poll_ms_{500};
  std::shared_ptr<MarkerTasks> markers_ = std::make_shared<MarkerTasks>();
};

// The Azure client manager with the Azure client factory installed (a manager made anew after
// a shutdown gets it too).
AZClientManager* AZManagerWithFactory();

// Installs the Azure client factory on the Azure client manager and the factory of
// AZClientFS under the scheme "az" of the selector.
void RegisterAZClientFS();

// The front end's view of the request's caller and of the mounting user, given to every
// AZClientFS the selector makes (cache resets of the whole store are refused to other users).
struct AZCallerHooks {
  std::function<int64_t()> caller_uid;  // null: the caller is this process's user
  int64_t mount_uid = -1;               // -1: this process's user
};
void RegisterAZClientFS(AZCallerHooks hooks);

}  // namespace tovi
