// The metadata cache of the cloud back ends: stat and listings of cloud paths answered from
// the record store, cloud listings fetched when a record is missing or stale (in the
// foreground, or refreshed in the background by the directory-usage tracker), and the
// attribute cache of POSIX changes not yet written.
//
// Class tree: CommonCacheMetadataCache (the record-store side: the map and the held-size
// tables) <- CommonCacheMetadataSmartCache <- CommonCacheMetadataAdaptors;
// CommonCacheMetadataClient (the per-cloud slots); CommonCacheMetadataHybrid derives both;
// CommonCacheMetadata is the base of the per-cloud caches.
//
// Thread safety: every operation may be called from any thread. The held-size tables are
// guarded by the hold lock (single look-ups only); the attribute cache by its own mutex, never
// held across a listing or a record-store session.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/SharePersist/CommonCacheMetadataMap.h"
#include "tovifs/clientfs/ClientFS.h"
#include "tovifs/foundation/ThreadPool.h"
#include "tovifs/metadata/CloudListing.h"
#include "tovifs/metadata/ListingMemo.h"
#include "tovifs/metadata/ListingReadAhead.h"
#include "tovifs/metadata/ListingRefusals.h"
#include "tovifs/metadata/SmallLru.h"

namespace tovi {

// What the stat lookups answer. Without a record, status is 11 (not in the record store),
// 2 (known absent), 120 (deleted by an action of this system) or a listing's errno.
struct StatInfoResult {
  TransportPtr record;
  int32_t status = 11;
  uint8_t extended = 0x20;
  uint64_t addTime = 0;
};

// Flags of SmartGetStatInfo.
namespace StatFlag {
inline constexpr uint32_t kWriterSize = 0x1;
inline constexpr uint32_t kNoHeldSize = 0x2;
inline constexpr uint32_t kSkipStore = 0x10;
inline constexpr uint32_t kNoListing = 0x20;
inline constexpr uint32_t kListingRecord = 0x40;
inline constexpr uint32_t kDeletedPresent = 0x100;
inline constexpr uint32_t kDeletedStates = 0x200;
inline constexpr uint32_t kNeedDetail = 0x1000;
inline constexpr uint32_t kNoBackground = 0x2000;
}  // namespace StatFlag

// True when POSIX attributes apply under these settings: modes 2, 4, 5, 6, or 3 while the
// process switch is on.
bool PosixAttributesApply(const ListingSettings& settings, CommonCacheMetadataMap& map);

std::string PathBaseName(std::string text);
std::string PathDirName(std::string text);

// Orders record keys by the high half, then the low half.
struct SpKeyLess {
  bool operator()(const SpKey128& a, const SpKey128& b) const {
    return a.first != b.first ? a.first < b.first : a.second < b.second;
  }
};
using HeldSize = std::shared_ptr<std::atomic<uint64_t>>;

class CommonCacheMetadataCache : public CommonCacheMetadataMap {
 public:
  explicit CommonCacheMetadataCache(SharePersist* store = nullptr,
                                    std::shared_ptr<ChangeEventSink> sink = nullptr)
      : CommonCacheMetadataMap(store, std::move(sink)) {}
  virtual ~CommonCacheMetadataCache() = default;

  // Puts a new shared size for `key` into the table (replacing one there) and returns it.
  HeldSize HoldSize(const SpKey128& key, uint64_t size);
  HeldSize HoldWriterSize(const SpKey128& key, uint64_t size);
  // Drops the key from both tables.
  void ReleaseHold(const SpKey128& key);
  // Drops `held` from the table when it is still the key's size there (a later writer's hold
  // of the same key stays).
  void ReleaseHold(const SpKey128& key, const HeldSize& held);
  // The held size of `key` (writer table or not); negative (as signed) or missing: -1.
  int64_t HeldSizeOf(const SpKey128& key, bool writer);
  // True while this process writes `key`'s object: a file of it open for writing, or its
  // upload still running after the close, holds a size in either table.
  bool WrittenHere(const SpKey128& key) {
    return HeldSizeOf(key, false) >= 0 || HeldSizeOf(key, true) >= 0;
  }

 private:
  std::mutex hold_lock_;
  std::map<SpKey128, HeldSize, SpKeyLess> heldSizes_;
  std::map<SpKey128, HeldSize, SpKeyLess> heldWriterSizes_;
};

// The stat lookup through the record store alone (see the flags above).
StatInfoResult SmartGetStatInfoCache(CommonCacheMetadataCache& cache, const std::string& path,
                                     bool try_directory, int depth, uint32_t flags);

class CommonCacheMetadataSmartCache : public CommonCacheMetadataCache {
 public:
  using CommonCacheMetadataCache::CommonCacheMetadataCache;
};

class CommonCacheMetadataAdaptors : public CommonCacheMetadataSmartCache {
 public:
  using CommonCacheMetadataSmartCache::CommonCacheMetadataSmartCache;
  bool IsPosixEnabled(const ListingSettings& settings);
  bool DeleteObjectAdaptor(HideEnum::LxTransID trans_id, std::string path, int form,
                           uint32_t state, uint32_t quiet);
  bool AddFilePlaceHolderEntryAdaptor(HideEnum::LxTransID trans_id, std::string path,
                                      bool new_file);
  // A successful copy drops the destination from both held-size tables.
  bool InsertCopyAdaptor(HideEnum::LxTransID trans_id, const std::string& from,
                         const std::string& to, bool move);
};

// A directory read: the directory's own record, its entries, and a status (0 found, 2 not
// found, 11 not cached, 120 removed by an action, a listing's errno, or a bare record's flags).
struct CachedListing {
  TransportPtr record;
  TransportList entries;
  int32_t status = 11;
};

// One lister of the listing plan.
struct Lister {
  CLOUDURI location;
  int32_t mode = 0;  // 0: not armed
  TransportList records;
  int status = 0;  // 0, or the errno of the failed listing
  // Why the listing was refused for its content (its pages, entries or tokens, or no page
  // within its wait); empty when it was not.
  std::string refusal;
};
inline constexpr int kListerCount = 9;
using ListerArray = std::array<Lister, kListerCount>;

// The per-cloud slots.
class CommonCacheMetadataClient {
 public:
  virtual ~CommonCacheMetadataClient() = default;
  // The listing of `location`: 0 or the errno of the failure.
  virtual int FetchListing(const CloudClientPtr& client, const CLOUDURI& location,
                           TransportList& out, int32_t mode) = 0;
  // One segment; the continuation of the next one (empty at the end); *error 0 or errno.
  virtual std::string FetchObject(const CloudClientPtr& client, const CLOUDURI& location,
                                  TransportList& out, const std::string& continuation,
                                  int32_t mode, int* error) = 0;
  // The parser of record paths into locations (the client manager's).
  virtual bool ParseUri(const std::string& path, CLOUDURI* out) = 0;
  virtual ListingSettings GetListingSettings(const std::string& path) = 0;
  // True while the client manager stops (unless it lets listers finish): a paged listing of a
  // refresh takes no further page then.
  virtual bool ListingsMustStop() { return false; }
  virtual void StartBackgroundWork(const CloudClientPtr& client, ListerArray& listers,
                                   uint32_t flags, const std::string& path) = 0;
  virtual TransportPtr GetAndCacheListing(const std::string& path, TransportList* entries,
                                          const CloudClientPtr& client, uint32_t flags) = 0;
  virtual TransportPtr AddTransportRecord(const TransportPtr& record);
  // Pages through a directory tree; *completed true when every page was listed.
  virtual void RefreshDirectory(const CloudClientPtr& client, const std::string& directory,
                                const KeepGoing& keep_going, bool* completed,
                                HideEnum::LxTransID trans_id, bool option) = 0;
};

// One POSIX attribute change (or deletion, mode 0xFFFF) waiting to be written.
struct AttributeRecord {
  std::string path;
  int64_t timeNs = 0;
  uint32_t uid = 0;
  uint32_t gid = 0;
  SpTimeField atime{0, 0, 0};
  SpTimeField mtime{0, 0, 0};
  SpTimeField ctime{0, 0, 0};
  uint16_t mode = 0;
  std::string recordText;
  Hash128 digest;
  std::string textA;
  std::string textB;
  uint8_t mask = 0;
  uint32_t pushState = 0;  // 0 new, 1 handed out, 2 seen again, 130 settled, 129 from a listing
  bool written = false;
  bool tracked = false;
  bool inFlight = false;  // handed to the writer, not yet acknowledged
};
using AttributeRecordMap = std::map<Hash128, AttributeRecord>;
struct AttributeCacheEntry {
  AttributeRecordMap attributes;
  uint64_t unpersisted = 0;
  int64_t updateTimeNs = 0;
  bool tracking = false;
};

// The side-file operations of the link bookkeeping: create makes an empty object whose key is
// the location's object key (0, or -1 with errno); remove deletes it.
struct SideFileOps {
  std::function<int(const CloudClientPtr&, const CLOUDURI&)> create;
  std::function<void(const CloudClientPtr&, const CLOUDURI&)> remove;
};

// Builds the names of side files (the attribute-object encoding). An empty list (errno
// ENAMETOOLONG) when a name cannot respect the bucket limits.
class SideFileNamer {
 public:
  virtual ~SideFileNamer() = default;
  // Flags: 0x1 symbolic link, 0x2 carries `value`, 0x4 hard-link original. marker_only: the
  // name without the record (removals, time markers).
  virtual std::vector<std::string> AttributeObjectNames(const std::string& object_key,
                                                        const std::string* link, uint32_t flags,
                                                        uint64_t value, bool marker_only,
                                                        const ListingSettings& limits) = 0;
  virtual std::vector<std::string> HardLinkPairNames(const std::string& original_key,
                                                     const std::string& link_key, bool remove,
                                                     const ListingSettings& limits) = 0;
};

// Object-key forms of a location: 0 without a leading "/", 1 with one, 2 the bucket (and
// leading part) followed by form 1, 3 the record path.
std::string FormatLocation(const CLOUDURI& location, int form);

// The attribute layer's decoding of attribute objects, handed to the cache by the cloud file
// systems. Without one, listings carry no POSIX attributes from attribute objects.
class AttributeRecordParser {
 public:
  virtual ~AttributeRecordParser() = default;
  // The attribute records that `attribute_objects` (a listing of an attribute folder) hold
  // for the `listed` objects; records they describe that are no plain objects (links,
  // hard-link originals) are appended to `parts`.
  virtual AttributeRecordMap ParseRecords(const TransportList& attribute_objects,
                                          const TransportList& listed, TransportList* parts,
                                          const std::string& description) = 0;
  // The records that part objects (stored parts of symbolic links) make, appended to `parts`.
  // True when anything was assembled.
  virtual bool AssembleListingRecords(const TransportList& part_objects, TransportList* parts,
                                      const std::string& description) = 0;
};

// The attribute cache's record as the metadata map reads it.
AttrCacheEntry ToAttrCacheEntry(const AttributeRecord& record);
// Folds attribute-derived parts (sorted by name) into sorted entries: a part of kind 's' or
// 'f' takes the listed entry's size and modification time and replaces it; a part of kind
// 'f' without a listed object is dropped; any other part without one is inserted in name order.
void MergeEntryParts(TransportList& entries, const TransportList& parts);

// The pieces of the listing plan read from the environment and the clock; tests replace them.
struct MetadataClock {
  std::function<int64_t()> nowNs;  // system clock, nanoseconds since 1970
};

class CommonCacheMetadataHybrid : public CommonCacheMetadataClient,
                                  public CommonCacheMetadataAdaptors {
 public:
  class DirectoryUsageTracker;

  explicit CommonCacheMetadataHybrid(SharePersist* store = nullptr,
                                     std::shared_ptr<ChangeEventSink> sink = nullptr);
  ~CommonCacheMetadataHybrid() override;

  StatInfoResult SmartGetStatInfo(const std::string& path, bool try_directory,
                                  const CloudClientPtr& client, uint32_t flags);
  StatInfoResult GetStatInfo(const std::string& path, const CloudClientPtr& client,
                             uint32_t flags);
  // The record-store part of GetStatInfo for many paths in one read session: each answer is
  // what GetStatInfo gives when the store answers it (a record, ENOENT or 120, with the same
  // background refresh); status 11 where the store cannot answer and GetStatInfo would ask the
  // bucket (the caller asks GetStatInfo for those). One answer per path, in order.
  // With `keep`: what the answers may be kept for. Its snapshot is the store's snapshot number
  // they were read at; no answer marked keepable changes before validUntilMs (the store's clock)
  // without that number changing: each is a record's, read with no expiry extended, without a
  // mark of any process and without a size this process holds, and the time is before the
  // earliest expiry of those records and of their parent's last 30 s (when a look-up extends it).
  struct StoredStatsKeep {
    uint64_t snapshot = 0;
    uint64_t validUntilMs = 0;
    std::vector<bool> keepable;
  };
  std::vector<StatInfoResult> GetStoredStatInfos(const std::vector<std::string>& paths,
                                                 const CloudClientPtr& client, uint32_t flags,
                                                 StoredStatsKeep* keep = nullptr);
  // The store's snapshot number and clock now (ms); false without a store.
  bool StoreSnapshotNow(uint64_t* snapshot, uint64_t* now_ms);
  // 0 found, 1 not cached, -2 known deleted (errno ENOENT), -1 other (errno = status).
  int32_t GetObjectType(const std::string& path, const CloudClientPtr& client, char* kind);
  int32_t GetObjectSize(const std::string& path, const CloudClientPtr& client, uint64_t* size);
  bool GetCachedModeMasked(const std::string& path, const CloudClientPtr& client, int32_t* mask);
  uint32_t GetCachedMode(const std::string& path, const CloudClientPtr& client);
  bool HasFreshCompleteListing(const std::string& path, const CloudClientPtr& client);
  bool SetObjectFlags(HideEnum::LxTransID trans_id, const std::string& path, uint32_t bits);
  bool ClearObjectFlags(HideEnum::LxTransID trans_id, const std::string& path, uint32_t bits);
  bool AddFileEntryHybrid(HideEnum::LxTransID trans_id, const TransportPtr& record);
  // Applies TOVI_CLOUD_SPEEDUP ("0", "false", "off" switch background listings off).
  bool CloudSpeedupEnabled();
  bool CloudSpeedup() const { return cloudSpeedup_; }

  // ---- listing plan ----
  void SelectGetAndCacheListers(const std::string& path, AttributeMap& collected,
                                ListerArray& listers, uint32_t flags, bool ignore_empty_prefixes);
  void StartBackgroundWork(const CloudClientPtr& client, ListerArray& listers, uint32_t flags,
                           const std::string& path) override;
  // Runs the listers (in parallel with flags 0x4, then waiting for them while their pages
  // arrive: a lister without a page for `wait` is cut with ETIMEDOUT, and one whose caller
  // stopped waiting, or that the cache's stop cancels, with ECANCELED).
  void RunListersWithin(const CloudClientPtr& client, ListerArray& listers, uint32_t flags,
                        std::chrono::milliseconds wait, bool count_unanswered);
  void RunLister(const CloudClientPtr& client, Lister& lister);
  // True when a background refresh was queued.
  bool MaybeFireABackgroundRecursiveListingRequest(std::string path, const CloudClientPtr& client,
                                                   int32_t flags, bool only_when_stale);
  // How long a parallel listing waits for a lister that does not answer (then ETIMEDOUT).
  void SetListerWaitBound(std::chrono::milliseconds bound) { listerBound_ = bound; }

  // ---- listing into the cache ----
  // Sub-directories listed without a directory marker are asked of the client: dead ones
  // (prefixes with nothing below) leave the directory listing, and the markers are brought
  // up to date. Nothing happens when the directory or marker listing failed.
  void FilterDeadDirectories(const CloudClientPtr& client, ListerArray& listers,
                             const ListingSettings& settings);
  TransportPtr GetAndCacheListing(const std::string& path, TransportList* entries,
                                  const CloudClientPtr& client, uint32_t flags) override;
  // The same, where a parallel listing (flags 0x4) waits at most `wait` for its listers; with
  // `count_unanswered`, a lister left running past that wait counts in
  // unansweredOfflineListers_ until it ends.
  TransportPtr GetAndCacheListingWithin(const std::string& path, TransportList* entries,
                                        const CloudClientPtr& client, uint32_t flags,
                                        std::chrono::milliseconds wait, bool count_unanswered);
  void RefreshDirectory(const CloudClientPtr& client, const std::string& directory,
                        const KeepGoing& keep_going, bool* completed,
                        HideEnum::LxTransID trans_id, bool option) override;

  // ---- directory reads and new directories ----
  CachedListing LookupCachedListing(std::string path, int depth, uint32_t options);
  // From a complete, alive listing in the store, else listed from the cloud (flags: 0x10 list
  // at once, 0x20 never list, 0x40 the listing's own answer, 0x100/0x200 bare records, 0x4000
  // freshness-checked listing). A failed listing answers its errno, never "not found".
  CachedListing GetCachedListing(const std::string& path, const CloudClientPtr& client,
                                 uint32_t flags);
  // The number of entries (appended to `entries` when given), or -1 with errno = status. The
  // subdirectories of a directory read are listed ahead in the background.
  int64_t ListDirectory(const std::string& path, DirListing* entries,
                        const CloudClientPtr& client, bool flag8_listing);
  static void AppendNfsEntries(DirListing& list, const TransportList& entries);
  bool InsertNewDirectory(const std::string& path);
  bool GetDirectoryAttributes(const std::string& path, TransportList* objects,
                              TransportList* attributes, const CloudClientPtr& client, bool force);

  // ---- attribute cache ----
  std::pair<bool, AttributeMap> GetCachedAttributeTable(const std::string& key);
  // The attribute table of the directory that holds the record `path` (a cloud URI) is read
  // from the bucket again by the next listing: another client changed an attribute there.
  // Attributes this process has not written yet are kept (merged with what is read).
  void ForgetAttributeTable(const std::string& path);
  void UpdateAttributeCache(const std::string& key, const AttributeRecordMap& parsed);
  // Puts into `attrs` the attribute changes of table `key` that this process has not written
  // yet, over what a listing read from the bucket: the bucket's record of such a name is older
  // than the name's mode, owners and times. Thread-safe.
  void OverlayUnwrittenAttributes(const std::string& key, AttributeMap* attrs);
  // The refresh's form: the update time stays; with unpersisted attributes both tables are
  // merged (MergeAttributeTables), else the parsed table replaces the cached one.
  void UpdateAttributeCacheFromRefresh(const std::string& key, AttributeRecordMap& parsed);
  // Both tables end up holding the union of their digests; for a digest in both, a cached
  // record not yet written (push state 0..2) wins, else the incoming one.
  static void MergeAttributeTables(AttributeRecordMap& cached, AttributeRecordMap& incoming);
  void InsertAttributeEntry(const std::string& path, const CLOUDURI& location,
                            const SpStatBlock& stat, const std::string& deletion_key,
                            const std::string& text_a, const std::string& text_b);
  void SetAttributes(const std::string& path, const CloudClientPtr& client,
                     const std::string& deletion_key, const std::string& text_a,
                     const std::string& text_b);
  // Hands out the records at least min_age_ms old. Each handed-out record stays in flight
  // until AcknowledgeAttributes: written ones settle, failed ones return to state 0.
  std::vector<AttributeRecord> GetAttributesToWrite(uint32_t min_age_ms);
  void AcknowledgeAttributes(const std::vector<AttributeRecord>& records, bool written);
  // Takes the records, writes them through `writer` (outside the mutex) and acknowledges
  // them by its answer. The number of records written.
  size_t WriteAttributes(uint32_t min_age_ms,
                         const std::function<bool(const std::vector<AttributeRecord>&)>& writer);
  // With `only_time_ns` of 0 or more, only a record of that time is marked (false otherwise).
  bool GetAttributeToWriteAndMarkAsCloudMetadataWritten(const CLOUDURI& location,
                                                        const std::string& path,
                                                        AttributeRecord* out,
                                                        int64_t only_time_ns = -1);
  void RemoveCachedAttributesKey(CLOUDURI location);
  // Queues one access list to be stored as a hidden attribute object: `acl_hash` is its 4-byte
  // key (the hash attribute records name it by), `attribute_folder` the hidden attribute folder
  // of its directory as the writer names objects (ending with "/"), `value` the list text. A
  // second list under the same key replaces a queued one.
  void QueueAttributeRecord(const std::string& acl_hash, const std::string& attribute_folder,
                            const std::string& value);
  // The object names of the queued lists (the folder, "A/", then each part that carries the
  // list's length and text), taken out of the queue; names given back by
  // ReturnAttributeRecordNames come first. Names are built outside the cache's mutex.
  std::vector<std::string> GetAttributeRecordsToPersist();
  // Names handed out by GetAttributeRecordsToPersist that could not be stored: the next call
  // hands them out again.
  void ReturnAttributeRecordNames(std::vector<std::string> names);
  size_t AttributeCacheSize();
  bool AttributeCacheEntryOf(const std::string& key, AttributeCacheEntry* out);
  // The attribute record kept in memory for `location` (in the attribute folder of `named`:
  // the location itself, or for a directory a name inside it), such as one set while the
  // object's first store is pending; false when there is none.
  bool PendingAttributeOf(const CLOUDURI& named, const CLOUDURI& location, AttributeRecord* out);
  // The attribute-cache key of a location's attribute folder.
  static std::string AttributeKey(const CLOUDURI& attribute_folder);
  static Hash128 AttributeDigest(CLOUDURI location, bool is_directory);

  // ---- link side files ----
  void SetSideFileNamer(std::shared_ptr<SideFileNamer> namer) { namer_ = std::move(namer); }
  void SetAttributeParser(std::shared_ptr<AttributeRecordParser> parser) {
    parser_ = std::move(parser);
  }
  bool WriteSideFiles(const CloudClientPtr& client, CLOUDURI location,
                      const std::vector<std::string>& names, const SideFileOps& ops,
                      bool rollback);
  bool AddSymlink(const CLOUDURI& location, const std::string& path, const std::string& target,
                  const CloudClientPtr& client, uint64_t time_ms, const SideFileOps& ops);
  // False with errno ENOENT when the original has no cached record.
  bool AddHardLink(const CLOUDURI& link_location, const std::string& link_path,
                   const CLOUDURI& original_location, const std::string& original_path,
                   const CloudClientPtr& client, const SideFileOps& ops);
  bool RemoveHardLinkEntry(const CLOUDURI& location, const std::string& path,
                           const std::string& link_text, const CloudClientPtr& client,
                           const SideFileOps& ops);
  bool RenameHardLink(const CLOUDURI& old_location, const std::string& old_path,
                      const std::string& link_text, const std::string& new_path,
                      const CloudClientPtr& client, const SideFileOps& ops);
  // (the new original's back link, errno); ENOENT when the original has no cached hard-link
  // record.
  std::pair<std::string, int> MoveHardLinkOriginal(const CLOUDURI& location,
                                                   const std::string& path,
                                                   const CloudClientPtr& client,
                                                   const std::string& back_link,
                                                   const SideFileOps& ops);
  bool UpdateHardLinkReferees(const CLOUDURI& location, const CloudClientPtr& client,
                              bool enabled, const SideFileOps& ops);

  // The symbolic-link part records stored for a path about to be deleted (through the
  // attribute layer's parser; none without one).
  TransportList CollectDeletionCandidates(const CloudClientPtr& client, const std::string& path,
                                          bool is_directory);

  DirectoryUsageTracker& Tracker() { return *tracker_; }
  // Where a look-up that the service leaves without an answer (its listing failed with EIO,
  // ETIMEDOUT or a connection error) may be answered by the record the store still holds
  // past its expiry: `allowed(path)` says so for a path (the folders the disk cache keeps
  // offline). Such a look-up whose record is kept waits at most `wait` for the listing (a
  // stalled service must not hold it for the lister bound); one without a kept record waits
  // as any other. A failure the service answered (ENOENT, EACCES, ...) is never covered. Set
  // once, before the cache is shared.
  void SetExpiredAnswerPolicy(std::function<bool(const std::string& path)> allowed,
                              std::chrono::milliseconds wait) {
    expiredAnswerAllowed_ = std::move(allowed);
    expiredAnswerWait_ = wait;
  }
  // The in-memory copies of complete listings (see ListingMemo.h).
  ListingMemo& Listings() { return listingMemo_; }
  MetadataClock clock;
  // Stops the usage tracker's refreshes and waits for stray listers; idempotent. The most
  // derived cache calls it first in its destructor, while its virtual members still stand, and
  // the file system's final shutdown calls it before the process's exit handlers run.
  void StopBackgroundWork();

 protected:
  std::unique_ptr<DirectoryUsageTracker> tracker_;
  std::unique_ptr<ListingReadAhead> readAhead_;
  // Offers the subdirectories among `entries` (a directory read's) to the listing read-ahead.
  void ReadAheadSubdirectories(const TransportList& entries, const CloudClientPtr& client);
  // The directories programs read lately (ListDirectory). A look-up of a directory whose
  // record had aged refreshes that directory in the background only when a program entered
  // it: `ls -l` of a directory of many subdirectories looks each of them up, and refreshing
  // every one would list the whole tree below each time.
  // A directory read of more than ListingReadAhead::kLargeListing entries is not refreshed in
  // the background either: its tree cannot be listed within a refresh's pages, and each try
  // took them all for nothing. It is listed again when a program reads it.
  void NoteEnteredDirectory(const std::string& directory, size_t entries);
  bool WasEntered(const std::string& directory);
  bool KnownLarge(const std::string& directory);
  std::mutex enteredMutex_;  // guards entered_
  SmallLru<std::string, size_t> entered_{256, 64};  // directory -> entries read
  bool cloudSpeedup_ = true;
  std::chrono::milliseconds listerBound_{30000};
  // Stores a listed subtree (records named by full path) below `directory`, as a refresh does.
  void StoreListedSubtree(const std::string& directory, const TransportList& records,
                          HideEnum::LxTransID trans_id, bool option);
  // Lister threads still running after their caller stopped waiting.
  std::shared_ptr<std::atomic<int>> stragglers_ = std::make_shared<std::atomic<int>>(0);
  // The stop flags of the lister threads running now; StopBackgroundWork sets them all, so
  // that every listing stops at its next page.
  struct RunningListers {
    std::mutex mutex;  // guards flags and stopped
    std::set<std::shared_ptr<std::atomic<bool>>> flags;
    bool stopped = false;
  };
  std::shared_ptr<RunningListers> runningListers_ = std::make_shared<RunningListers>();
  // Waits (bounded by the lister bound) for lister threads that outlived their wait; every
  // concrete cache calls it first in its destructor.
  void WaitForStragglers();
  std::shared_ptr<SideFileNamer> namer_;
  std::shared_ptr<AttributeRecordParser> parser_;
  ListingMemo listingMemo_;

  std::mutex attr_mutex_;  // guards attributeCache_, pruneDeadline_ and the record queue
  std::map<std::string, AttributeCacheEntry> attributeCache_;
  // Queued access lists by key: (attribute folder, list text).
  std::map<std::string, std::pair<std::string, std::string>> pendingRecords_;
  // Built names whose store failed, handed out again first.
  std::vector<std::string> returnedRecordNames_;
  int64_t pruneDeadlineNs_ = 0;
  int64_t refreshPruneDeadlineNs_ = 0;
  // Prunes idle entries above 1000 at most once a second per deadline (mutex held).
  void PruneAttributeCache(int64_t now, int64_t& deadline);

 private:
  int64_t NowNs() const;
  int DepthOf(const CloudClientPtr& client, const std::string& path) const;
  // The answer of the record of `path` the store holds, expired or not (status EIO without
  // one).
  StatInfoResult ExpiredAnswer(const std::string& path, bool try_directory, uint32_t flags);
  std::function<bool(const std::string& path)> expiredAnswerAllowed_;
  std::chrono::milliseconds expiredAnswerWait_{0};
  // Listings of look-ups under the expired-answer policy that got no answer within
  // expiredAnswerWait_ and still wait for the service. While one does, such look-ups answer
  // from their kept records at once: a stalled service is not asked again (and its pooled
  // connections are not all taken up by listings nobody waits for) until it answers one.
  std::shared_ptr<std::atomic<int>> unansweredOfflineListers_ =
      std::make_shared<std::atomic<int>>(0);
  // For a look-up of `path` that the store cannot answer: lists the directory holding it from
  // the service as a directory read does (or waits for a running read-ahead of it), so that this look-up and those of the directory's other names (present or
  // not) are answered from the store. One such listing of a directory runs at a time; the
  // look-ups that arrive meanwhile wait for it, at most the lister bound. Whether the store
  // holds the directory's listing afterwards (false: the look-up asks for its name alone).
  bool ListDirectoryForLookup(const std::string& path, const CloudClientPtr& client);
  // Whether ListDirectoryForLookup applies to this cloud's look-ups.
  virtual bool ListsDirectoriesForLookups() const { return true; }
  struct LookupListing;
  std::mutex lookupListingMutex_;  // guards lookupListings_ (never held across a listing)
  std::map<std::string, std::shared_ptr<LookupListing>> lookupListings_;  // by directory
};

// The usage table and the "dir_tracker" pool that runs background refreshes.
class CommonCacheMetadataHybrid::DirectoryUsageTracker {
 public:
  struct Stat {
    int32_t count = 0;
    int64_t lastUse = 0;
    std::shared_ptr<std::atomic<bool>> pending = std::make_shared<std::atomic<bool>>(false);
    KeepGoing keepGoing = std::make_shared<std::atomic<bool>>(true);
  };
  static constexpr size_t kTableSize = 50;
  static constexpr size_t kElasticity = 1000;
  static constexpr size_t kCancelledMax = 1000;
  // Refreshes queued or running at most; a refresh asked beyond them is not run (the
  // directory is listed when it is read).
  static constexpr size_t kMaxQueued = 16;

  DirectoryUsageTracker();
  ~DirectoryUsageTracker();
  bool RecordUsage(const std::string& directory);
  void Enqueue(const std::string& directory, const CloudClientPtr& client,
               CommonCacheMetadataClient* cache, HideEnum::LxTransID trans_id, bool option);
  void ResetUsage(const std::string& directory);
  // Stops the pool, giving up running refreshes; called by the cache's destructor.
  void Stop();
  // Waits (bounded) until no refresh is queued or running; for tests and shutdown.
  bool WaitIdle(std::chrono::milliseconds bound);
  size_t TableSize();
  bool Lookup(const std::string& directory, Stat* out);

 private:
  std::mutex lock_;
  SmallLru<std::string, Stat> table_{kTableSize, kElasticity};
  std::deque<std::string> cancelled_;
  std::atomic<bool> stopping_{false};
  size_t queued_ = 0;  // refreshes queued or running (guarded by lock_)
  std::unique_ptr<ThreadPool> pool_;
};

class CommonCacheMetadata : public CommonCacheMetadataHybrid {
 public:
  using CommonCacheMetadataHybrid::CommonCacheMetadataHybrid;
};

}  // namespace tovi
