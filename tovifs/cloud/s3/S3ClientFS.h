// The file system of S3 buckets: what the POSIX core calls for every path under the S3 cloud
// prefix. Paths arrive as "bucket/dir/name" remainders; each operation turns them into
// "s3://bucket/dir/name", finds the bucket's S3Client through the S3 client manager, answers
// existence, type, size and times from the metadata cache (which lists the bucket when it has
// no answer) and sends the rest to the bucket through S3ClientFileOps.
//
// Deletes do not wait for the service: the path is marked deleted in the cache and queued; the
// queue's jobs delete files in batches per bucket and directories with their markers and
// attribute records (S3DeleteBackEnd below).
//
// Open files: reads stream through the readers (ranged GETs with read-ahead), writes go to a
// background upload (one PutObject, or a multipart upload for large files) that a close
// waits for, so a 0 from close means the object is stored; the cache shows the new size and
// time at once (S3ClientFSOpen.cpp).
//
// Thread-safe: any operation may run on many threads at once; the cache and the delete queue
// lock for themselves.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tovifs/attributes/PosixAttributes.h"
#include "tovifs/cloud/CloudAttributes.h"
#include "tovifs/cloud/CloudClientFS.h"
#include "tovifs/cloud/CloudFSSupport.h"
#include "tovifs/cloud/DeletedObjectsQueue.h"
#include "tovifs/cloud/s3/S3Client.h"
#include "tovifs/metadata/CloudCachedMetadata.h"

namespace tovi {

class S3CopyFileHandler;
class SharePersist;
struct S3ObjectRemoteMetadata;

// The narrow view of an S3Client that the metadata cache reads (bucket depth, listing settings).
class S3MetadataClient : public MetadataClientSlot {
 public:
  explicit S3MetadataClient(std::shared_ptr<S3Client> client) : client_(std::move(client)) {}
  int BucketComponentCount(const std::string& path) const override;
  bool IgnoreEmptyPrefixes() const override;
  ListingSettings Settings() const override;
  TransportList ListStoredBuckets(const std::string& leading) const override;
  // Dead prefixes of buckets with "ignore-empty-prefixes": a directory with neither an object of
  // its own name nor anything below it, and the bookkeeping markers of the listing's judgement
  // (written on the calling thread).
  bool IsDeadDir(const CLOUDURI& directory) const override;
  void UpdateDeadDirMarkers(const std::vector<CLOUDURI>& obsolete,
                            const std::vector<CLOUDURI>& updates) const override;
  const std::shared_ptr<S3Client>& client() const { return client_; }

 private:
  std::shared_ptr<S3Client> client_;
};

// The listing calls of the metadata cache over the S3 client's bucket listing. Every call
// builds its own listing object, so concurrent listings do not share error state.
class S3ListingAdapter : public S3ClientListing {
 public:
  int GetListing(const CloudClientPtr& client, const CLOUDURI& location, TransportList& out,
                 int mode) override;
  std::string List(const CloudClientPtr& client, TransportList& out, const ListInfo& request,
                   const std::string& continuation, int* error) override;
  int DirectoryStatus(const CloudClientPtr& client, const CLOUDURI& location) override;
  int ObjectExists(const CloudClientPtr& client, const CLOUDURI& location) override;
};

class S3ClientFS : public CloudClientFS {
 public:
  // What a single PutObject of `location` carried: its pending attribute change (-1: none) and
  // the mode, owners and time the object got, the time being that of the PutObject.
  struct CarriedAttributes {
    int64_t record_time = -1;
    uint32_t mode = 0;
    uint32_t uid = 0;
    uint32_t gid = 0;
    uint64_t time_ms = 0;
  };
  struct Options {
    SharePersist* store = nullptr;  // null: the process-wide store
    std::shared_ptr<ChangeEventSink> sink;
  };
  S3ClientFS();
  explicit S3ClientFS(Options options);
  ~S3ClientFS() override;

  // ---- ClientFS ----
  bool setXattr(const char* path, const char* name, const void* value, uint64_t size,
                int flags) override;
  bool getXattr(const char* path, const char* name, void* buffer, uint64_t& size) override;
  int mkdir(const char* path, uint32_t mode) override;
  int rmdir(const char* path) override;
  int readDir(const char* path, DirListing& listing, bool prefetch) override;
  std::unique_ptr<ClientFile> openExclusive(const char* path, int flags, uint32_t mode) override;
  int stat(const char* path, PosixStat& st, bool hint, bool* posix_mode) override;
  // The plain files among the named entries of `directory` from their cached records, as stat
  // of each would answer them (StatCachedEntries); the rest is left to stat by name.
  std::string currentVersion(const char* path) override;
  void statListed(const char* directory, const std::vector<std::string>& names,
                  std::vector<ListedStat>& out) override;
  bool getPathLimits(const char* path, uint64_t& max_path, uint64_t& max_name) override;

  // ---- RemoteClientFS ----
  std::string_view FsTypeName() const override { return "s3"; }
  std::string HelperProgramName() const override { return "s3helper"; }
  int BucketComponentCount(const char* path) const override;
  std::unique_ptr<ClientFile> remoteOpen(const char* path, int flags, uint32_t mode,
                                         int reserved) override;
  int remoteRm(const char* path) override;
  CLOUDURI ParseCloudUri(const char* path) override;
  void OnForkChild() override;
  void Shutdown(bool final_shutdown) override;

  // The metadata cache of this file system, made on first use (thread-safe).
  S3CachedMetadata& Cache();
  DeletedObjectsQueue& DeleteQueue() override { return *queue_; }

  // Returns when the create-requested mark of `path` (a cloud path) is gone: 0, or -1 with EIO
  // when the mark outlived the wait limit.
  int WaitForCreate(const std::string& path);
  // The bound of WaitForCreate and of the delete queue's waits (default 60 s).
  void SetWaitLimit(std::chrono::milliseconds limit);

  // ---- opening files ----
  // The file object of the object at `cloud` (an "s3://bucket/key" path) of `size` bytes,
  // without the existence checks of remoteOpen: a read file for O_RDONLY or O_PATH, a write
  // file otherwise (O_TRUNC empties it, else its bytes are kept). Null with errno: EPERM for
  // a directory path, EINVAL without a client or for an invalid access mode, EIO when the
  // last background upload of the path failed.
  // A non-empty `etag` pins the reads of a read file to that version: after an overwrite
  // they fail with ESTALE. `version_confirmed` says the bucket named that version (tag and
  // size) at this open: only then are the bytes this process stored of it and still holds
  // (StoredCopies) read in place of the bucket's. With `only_if_absent` (a write file of a
  // new name) the file's first store is made only where the bucket holds no object of the
  // name: another client's object is never overwritten, and the refused upload fails with its
  // bytes kept for the recovery file. `name_was_free` (S3WriteHooks::name_was_free): the
  // bucket held no object of the name as far as this mount knows.
  std::unique_ptr<ClientFile> OpenObject(const std::string& cloud, uint64_t size, int flags,
                                         uint32_t mode, int options,
                                         const std::string& etag = std::string(),
                                         bool version_confirmed = false,
                                         bool only_if_absent = false, bool name_was_free = false);
  // Whether every close waits for its upload. Off by default: a close returns while the
  // upload goes on, except for files opened with O_DSYNC or O_SYNC and files at or above the
  // block-in-close size; a failure after such a close is logged and the next open, stat or
  // close of the path reports EIO. flush and fsync always wait.
  void SetBlockingClose(bool blocking) { blocking_close_.store(blocking); }

  // ---- extended attributes, pinning and attribute consolidation ----
  // Names "user.*" other than the control names are the caller's own attributes, kept with the
  // object on the bucket (a directory keeps them on its marker object, made when missing), so
  // another mount and a fresh record store see them. The control names "user.qb.*" answer the
  // pin state of the disk cache, the bucket membership and remaining path length of a path,
  // and take the pin words, the directory-cache reset and the attribute-record dump. Any other
  // name: ENOTSUP. Each returns false with errno on failure; getXattr with a null buffer or a
  // size of 0 sets size to the length a caller must offer.
  bool listXattr(const char* path, std::vector<std::string>& names) override;
  bool removeXattr(const char* path, const char* name) override;
  // Folds the directory's attribute records older than the cut-off into a consolidation,
  // stores it and then deletes what it replaces: the replaced records go only once every new
  // record name was created. False when storing failed (nothing is deleted then).
  bool AttributeConsolidationCleanupFromRecords(
      const std::string& directory,
      const std::vector<std::shared_ptr<CloudList::TransportRecord>>& objects,
      const std::vector<std::shared_ptr<CloudList::TransportRecord>>& attribute_records,
      uint64_t period, uint64_t offset) override;
  // Runs the consolidator the POSIX settings choose over every root of the consolidation set
  // (the namespace root walks each bucket it lists). False when a root failed.
  bool DoRunPosixConsolidation(uint64_t period, uint64_t offset, const StopTest& stop) override;

 private:
  struct Target;
  // The object that carries the attributes of `path` (the file, or the directory's marker).
  bool FindXattrCarrier(const Target& t, const char* path, CLOUDURI& object);
  // Sets (or with `remove`, removes) one attribute; flags XATTR_CREATE / XATTR_REPLACE.
  bool SetUserXattr(const Target& t, bool is_file, const char* name, const std::string& value,
                    int flags, bool remove);
  void DumpPosixMappings(const Target& t);
  // Writes the first consolidated record (retried); false when it could not be stored.
  bool PutConsolidationRecord(const std::shared_ptr<S3Client>& client, const std::string& name,
                              const std::string& payload);
  // Brings the cache up to date with the end of an upload of `cloud`: its size, ETag and the
  // time of its last write (`write_ms`; 0: the time of the store), also when the size stayed,
  // or, with `time_set_after` (a time was set on the file after its last write), the time set.
  // Where the bucket keeps the file's attributes with a time, that time goes there too
  // (CloudClientFS::KeepWriteTime).
  // `file_closed`: the file was closed before the upload ended (its rewrite mark goes).
  void OnUploadEnd(const std::string& cloud, int result, uint64_t size, const std::string& etag,
                   bool time_set_after, uint64_t write_ms, bool file_closed);
  // After the upload that carried `carried` has stored the file at its time: the attribute
  // change that stamps that time on the file is marked written when it holds exactly what the
  // object carries (no copy of the object onto itself is then made for it).
  void MarkCarriedWritten(const std::string& cloud, const CarriedAttributes& carried);
  // The pending attribute record of `location`; false when none.
  bool PendingAttributeOf(const CLOUDURI& location, AttributeRecord* out);
  // What the last single PutObject of each path carried, until its upload's end is recorded.
  std::mutex carried_mutex_;  // guards carried_
  std::map<std::string, CarriedAttributes> carried_;
  std::atomic<bool> blocking_close_{false};

  struct Target {
    std::string cloud;  // "s3://bucket/key"
    CLOUDURI location;
    std::shared_ptr<S3Client> client;
    CloudClientPtr slot;  // the client as the cache sees it
  };
  // Forms the cloud path and location of `path` and finds its client.
  Target Resolve(const char* path, bool skip_posix_resolution);
  bool PosixApplies(const S3Client& client);
  // Writes the directory's marker objects on the general pool (first the positive marker of
  // an "ignore-empty-prefixes" bucket when `positive` names one); a failing write logs and
  // expires the directory's record so that the next look asks the bucket.
  void QueueMarkerTask(std::shared_ptr<S3Client> client, CLOUDURI marker, bool hidden,
                       std::string directory, const CLOUDURI* positive = nullptr);

  // ---- DeleteBackEnd: the deletes (the marks are CloudClientFS's) ----
  std::vector<CLOUDURI> DeleteFiles(const std::string& bucket,
                                    const std::vector<CLOUDURI>& files) override;
  bool DeleteDirectory(const CLOUDURI& directory) override;
  bool SupportsMultiDelete(const CLOUDURI& location) override;

  Options options_;
  std::once_flag cache_once_;
  std::unique_ptr<S3CachedMetadata> cache_;
  std::unique_ptr<DeletedObjectsQueue> queue_;
  std::shared_ptr<MarkerTasks> markers_ = std::make_shared<MarkerTasks>();

  // ---- rename, move and copy ----
  // S3 has no rename: a file moves by a server-side copy followed by a queued delete of the
  // source; a directory tree moves entry by entry (RemoteClientFSCommon::MoveTreeParallel).
  // The metadata cache is told of both names at once.
 public:
  // remoteMove flag: an existing destination is not replaced.
  static constexpr int kMoveNoReplace = 0x1;
  using CopyMetadata = std::vector<std::pair<std::string, std::string>>;

  int rename(const char* old_path, const char* new_path, bool no_replace) override;
  // Copies (flags: kMoveNoReplace), then deletes the source unless `keep_source` or the
  // source is a directory marker (path ending in "/"). 0, or CopyObject's result.
  int remoteMove(const std::string& source, const std::string& destination, int flags,
                 bool update_cache, bool keep_source) override;
  // A whole-object server-side copy; a partial `length` is refused with ENOTSUP.
  int remoteCopy(const std::string& source, const std::string& target, int64_t length) override;
  // 1 when the service can copy between the two paths' buckets (same service, same access
  // key, and same region or an object small enough for part copies across regions).
  int CanCopyBetween(const char* first, const char* second) override;

  // The one server-side copy between two paths: waits for pending uploads of both, copies
  // (multipart for large objects), then copies tags and ACL and updates the cache. 0; -1 with
  // errno (EEXIST when `no_replace` held on a write-condition bucket); -2 with errno as on
  // entry when the source is a directory without marker object and the destination bucket
  // keeps no directory markers (nothing to copy). `etag`, when given, takes the destination's
  // new ETag (empty when the service named none).
  int CopyObject(const std::string& source, const std::string& destination, bool update_cache,
                 const CopyMetadata& metadata, bool no_replace, std::string* etag = nullptr);
  // The record of a copy's destination carries the tag the copy got (a copy in parts gets
  // another than its source, and reads pinned to the source's tag failed with ESTALE); with
  // no tag known the record expires, so that the next look asks the bucket.
  void RecordCopiedTag(const std::string& destination, const std::string& etag);
  // Moves the tree `source` to `destination` (cloud paths ending in "/"): the number of
  // entries moved, or 0 with errno EIO when the move failed part way (what moved stays moved,
  // the rest stays at the source).
  int MoveTreeRecurse(const std::string& source, const std::string& destination);
  // Part size of multipart copies (0: the handler's default).
  void SetCopyPartSize(uint64_t bytes) { copy_part_size_.store(bytes); }

 private:
  int CheckCopyHandler(S3CopyFileHandler& handler, const std::shared_ptr<S3Client>& destination,
                       const std::string& source, const std::string& destination_path,
                       int entry_errno);
  void ReregisterPosixAttributes(const std::shared_ptr<S3Client>& client,
                                 const std::string& path);
  std::atomic<uint64_t> copy_part_size_{0};

  // ---- links, metadata operations and POSIX attribute upkeep ----
 public:
  // Switches POSIX attributes of the location's bucket on or off (0).
  int bucketQuery(const std::string& location, bool enable) override;
  bool IsPosixEnabledForEntry(const char* path) override;
  // The object's ETag as the metadata cache knows it: the version under which the disk cache
  // keeps the object's data (the pins and the readers use the same). Empty with errno ENOENT
  // when the path has no client or no file entry; errno is kept otherwise.
  std::string GetVersionTag(const char* path) override;
  // The metadata cache's record (computed first when it is not yet).
  const PosixSettings* CachePosixSettings() override;
  // Copies tags and ACL of one object onto another of a bucket with the same credentials; EXDEV
  // otherwise, ENOSYS for directories, EINVAL without clients.
  bool CloneObjectMetadata(const char* source, const char* destination) override;
  // Tags and ACL of an object (cloud path), null for directories, without a client, or when
  // they cannot be read; and their write-back (false for a null holder).
  std::unique_ptr<S3ObjectRemoteMetadata> GetRemoteMetadata(const std::string& path);
  bool PutRemoteMetadata(const std::string& path, const S3ObjectRemoteMetadata* metadata);
  // Deletes and creates hidden attribute objects (cloud paths holding the hidden marker; a
  // creation only while its directory exists) with up to `parallelism` workers. Returns the
  // number of objects handled successfully.
  int UpdateAttributeSubdir(const std::set<std::string>& names_to_delete,
                            const std::vector<std::string>& names_to_create,
                            int parallelism) override;
  // Rewrites the user metadata of each record's object with its POSIX attributes (a copy of the
  // object onto itself); false when any rewrite failed.
  bool SavePosixMetadata(const std::vector<PosixAttributes>& records, int threads);
  // 0, or -1 (errno EINVAL without a client).
  int SaveObjectPosixMetadata(std::string path, const MetadataPairs& pairs);
  // The POSIX metadata an upload of `location` carries (buckets keeping attributes in object
  // metadata), at most 2047 bytes of keys and values. Nothing is marked: once the upload has
  // succeeded, MarkCustomMetadataWritten records that the pending attributes went with it.
  // `record_time` (when given) receives the time of the attribute change the pairs come from,
  // -1 when there are none.
  std::map<std::string, std::string> GetCustomMetadata(const CLOUDURI& location,
                                                       int64_t* record_time = nullptr);
  // With a `record_time` of 0 or more only that change is marked: a later one (a chmod while
  // the upload ran) is still written by the attribute thread.
  void MarkCustomMetadataWritten(const CLOUDURI& location, int64_t record_time = -1);
  // The pairs of GetCustomMetadata with the modification and change times set to `time_ms`,
  // the time the upload stores the file at (0: the record's times, a time set after the last
  // write); `carried` says what they hold.
  std::map<std::string, std::string> UploadMetadata(const CLOUDURI& location, uint64_t time_ms,
                                                    CarriedAttributes* carried);
  // Starts the attribute thread (when POSIX attributes apply under `credentials`, and only
  // once); it writes pending changes to the bucket about every 5 s and at Shutdown. Starts
  // the abort of the multipart uploads that ended runs of this user left open (the journals
  // of S3MultipartUploads), on a thread of its own that Shutdown stops.
  void StartBackground() override;
  // Aborts the uploads ended runs left open, on buckets this file system serves from the same
  // endpoint; the count aborted (or found gone).
  int AbortUploadsOfEndedRuns();
  void StartAttributeThread(const Credentials& credentials);
  void StopAttributeThread();
  // In a child after fork: the attribute thread does not exist there; its record is left
  // behind, never joined, and a later utimes starts a new one.
  void ForgetAttributeThreadAfterFork();
  // One attribute pass now, whatever the age of the changes; false without an attribute thread.
  bool FlushAttributes();
  // Test seam for fault injection: replaces the creation and deletion of attribute objects
  // (create true/false; 0 or -1). Null restores the real requests.
  using AttributeObjectWriter =
      std::function<int(const std::shared_ptr<S3Client>&, const CLOUDURI&, bool create)>;
  void SetAttributeObjectWriterForTesting(AttributeObjectWriter writer);

 private:
  static void InstallAttributeCodec(S3CachedMetadata& cache);
  // ---- CloudClientFS ----
  CloudEntry ResolveEntry(const char* path) override { return EntryOf(Resolve(path, false)); }
  CommonCacheMetadata& SharedCache() override { return Cache(); }
  bool EntryKeepsPosix(const CloudEntry& entry) override;
  SideFileOps LinkSideFileOps() override;
  int WriteEmptyObject(const CloudEntry& at, const CLOUDURI& location) override;
  int CopyObjectTo(const CloudEntry& from, const CLOUDURI& to) override;
  // A moved first name's object goes by CopyObject (uploads waited for, tags and ACL kept).
  int CopyLinkedObject(const CloudEntry& from, const CloudEntry& to) override;
  void StartAttributeUpkeep(const CloudEntry& entry) override;

  void StopUploadSweep();

  std::mutex upkeep_mutex_;  // guards attribute_writer_
  AttributeObjectWriter attribute_writer_;
  CloudAttributeThread attribute_thread_;
  std::mutex sweep_mutex_;  // guards upload_sweep_
  std::unique_ptr<std::thread> upload_sweep_;
  std::atomic<bool> sweep_stopping_{false};
};

// Installs the S3 client factory on the S3 client manager and the factory of S3ClientFS under
// the scheme "s3" of the selector.
void RegisterS3ClientFS();

// The front end's view of the request's caller and of the mounting user, given to every
// S3ClientFS the selector makes (control attributes are refused to other users).
struct S3CallerHooks {
  std::function<int64_t()> caller_uid;  // null: the caller is this process's user
  int64_t mount_uid = -1;               // -1: this process's user
};
void RegisterS3ClientFS(S3CallerHooks hooks);

}  // namespace tovi
