// CommonCacheMetadataMap: the record-store side of the metadata cache. Every read or change of
// what is known about a cloud path goes through it, on SpDirRecord records (and per-file value
// records) of one SharePersist store, keyed by SpKey128::FromPath(kSpClassDirRecord, path).
//
// Paths are record paths: "s3://bucket/dir/" for a directory (ending with "/"), without the
// final "/" for objects.
//
// Every modify operation runs in one frame: a read-write session with the operation's reason
// text, a ScCollectNotification, the change, commit, and only after the commit the publication
// of the collected events to the change sink. A change that did not commit publishes nothing
// and reports failure. Quiet operations publish nothing.
//
// Record pointers: a record read in a read session stays valid while the session lives. A record
// fetched in a read-write session is valid only until the next write of that session (a put,
// an erase or another fetch for update may move it): Just* steps fetch again by key.
//
// Thread safety: a map may be used from any number of threads; isolation comes from the store
// (read sessions see a snapshot, read-write sessions are serialised). The callables and the
// sink are set before the map is shared. Nothing here throws across the library boundary.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/SharePersist/FileValueRecord.h"
#include "common/SharePersist/ScCollectNotification.h"
#include "common/SharePersist/SharePersist.h"
#include "common/SharePersist/SpDirRecord.h"
#include "common/SharePersist/TransportRecord.h"
#include "common/blake3/RecordHash.h"
#include "tovifs/foundation/CLOUDURI.h"

namespace tovi {

using TransportPtr = std::shared_ptr<CloudList::TransportRecord>;
using TransportList = std::vector<TransportPtr>;

// What the attribute cache knows of one object: -1 (uid, gid) and 0xFFFF (mode) mean not set;
// a time with seconds 0 is not set.
struct AttrCacheEntry {
  int64_t uid = -1;
  int64_t gid = -1;
  SpTimeField mtime{0, 0, 0};
  SpTimeField ctime{0, 0, 0};
  uint16_t mode = 0xFFFF;
};
// The attribute cache as the map sees it, keyed by the first 16 bytes of the BLAKE3 digest of
// the object's directory part followed by its name (AttributeKeyOf).
using AttributeMap = std::map<Hash128, AttrCacheEntry>;
Hash128 AttributeKeyOf(const CLOUDURI& uri);

// Process-wide POSIX settings (see GetPosixSettings).
struct PosixSettings {
  uint32_t uid = 0;
  uint32_t gid = 0;
  bool posix = false;
  bool attrCleanup = false;
  bool sgCleanup = false;
};

// A read session kept open together with a record found in it. Movable, not copyable. The
// record pointer is valid only while this object lives; without a record the session has
// already ended. Holders must be short-lived: an open read session pins old pages.
class RetrievedRecord {
 public:
  RetrievedRecord() = default;
  RetrievedRecord(SpReadSession session, const SpDirRecord* record);
  RetrievedRecord(RetrievedRecord&&) noexcept = default;
  RetrievedRecord& operator=(RetrievedRecord&&) noexcept = default;

  SpReadSession& session() { return session_; }
  const SpDirRecord* record = nullptr;
  bool knownAbsent = false;  // a listed ancestor shows that the path does not exist
  uint8_t extended = 0;      // 0 nothing, 1 the record's expiry, 2 its parent's was extended

  explicit operator bool() const { return record != nullptr; }
  // Ends the session and forgets the record.
  void Reset();

 private:
  SpReadSession session_;
};

// What the stat lookup found inside a read session the caller holds: the record (valid while
// that session lives), whether a listed ancestor shows the path absent, and the expiries
// extended on the way (as RetrievedRecord).
struct FoundRecord {
  const SpDirRecord* record = nullptr;
  bool knownAbsent = false;
  uint8_t extended = 0;
};

// The listed parent that look-ups in one read session found last, so that the entries of one
// directory read their parent's record once. Valid only with the session it was filled in
// (the record points into that session's view); not thread-safe: one caller at a time.
struct ListedParentMemo {
  std::string parent;  // the parent's record path, with its trailing '/'
  const SpDirRecord* record = nullptr;
  bool valid = false;
};

// The session and collector of one modify operation; operations named Just* work inside one.
struct ModifyContext {
  SpReadWriteSession& session;
  ScCollectNotification& collector;
};

// Outcome of a listing handed to the map: a failed listing is never an empty one.
struct ListingStatus {
  int error = 0;  // 0 the listing succeeded; otherwise the lister's errno
  bool ok() const { return error == 0; }
};

// The "force" argument of UpdateFileEntryAdaptor: changed > 0 means the attributes changed
// even when no field differs.
struct ForceChange {
  int64_t changed = 0;
};

// Option bits of UpdateFileEntryAdaptor.
namespace UpdateOption {
inline constexpr uint32_t kHold = 0x1;         // mark the entry held by this process
inline constexpr uint32_t kReleaseHold = 0x2;  // clear the hold (reported as completed)
inline constexpr uint32_t kKeepSize = 0x10;    // never change the size
inline constexpr uint32_t kKeepDetail = 0x20;  // never merge the detail level
// The time is that of a write this process stored (an upload's end): applied also when the
// size stays (a rewrite of the same length).
inline constexpr uint32_t kStoredTime = 0x40;
}  // namespace UpdateOption

// Option bits of AddFileEntry / JustAddFileEntry beside the quiet bits.
namespace AddOption {
// The record is what a listing or a look-up found on the bucket, not a change this process
// made: its CREATED is the news of whoever made the object and is not posted.
inline constexpr uint32_t kLearned = 0x10;
}  // namespace AddOption

// Option bits of DeleteObject / JustDeleteObject beside the quiet bits.
namespace DeleteOption {
// The bucket no longer holds the object (it was removed before the call, not queued): the
// DELETED is complete as recorded.
inline constexpr uint32_t kBucketHoldsIt = 0x20;
}  // namespace DeleteOption

// Option bits of InsertDirObject / JustInsertDirObject (the low four bits are quiet bits).
namespace InsertOption {
inline constexpr uint32_t kQuietMask = 0xF;
inline constexpr uint32_t kMarkCreated = 0x20;
inline constexpr uint32_t kAcceptCurrent = 0x40;
inline constexpr uint32_t kLongExpiry = 0x80;
}  // namespace InsertOption

// Position of the "/" that ends the n-th path element after the root ("s3://" counts as one
// separator), or -1 when one is missing or the position is the path's last character.
int64_t PathElementEnd(const std::string& path, int n);
// Path forms: 0 add a trailing "/", 1 drop it, 6 switch, others unchanged; an empty path with
// form 0 becomes "/".
void ApplyPathForm(std::string& path, int form);
// The child key for a path form (0 "/" form, 1 without "/", 2, 3, 5 as given, 6 the other
// form, others the all-zero key).
SpKey128 KeyForPathForm(int form, const std::string& path);
// True when a listed object named `name` is the directory `directory` itself (names compared
// whole, with or without the trailing "/"; a sibling of the same length is not it).
bool IsOwnDirectoryRecord(const std::string& directory, const std::string& name);
// The parent directory path (ending with "/") of a record path, or empty when it has none
// (no "/" before the last element, or only the "//" of a scheme).
std::string ParentRecordPath(const std::string& path);

// Whether this process still has an upload of the file at `path` (a record path) under way.
// A listing keeps a name this process is creating while that holds, also beyond the create
// protection window (a large file written for longer than the window). Set once at start by
// the layer that owns the uploads; unset, only the window counts.
using UploadUnderWayQuery = bool (*)(const std::string& path);
void SetUploadUnderWayQuery(UploadUnderWayQuery query);

class CommonCacheMetadataMap {
 public:
  // A map over `store` (the process-wide SharePersist::Inst() when null), publishing to `sink`
  // (the process-wide sink when null).
  explicit CommonCacheMetadataMap(SharePersist* store = nullptr,
                                  std::shared_ptr<ChangeEventSink> sink = nullptr);

  // Parses a record path into its cloud location; false when it cannot. May be empty (then
  // POSIX attributes never apply and the attribute cache is not consulted).
  std::function<bool(const std::string& path, CLOUDURI* out)> uriOf;
  // The bucket's POSIX mode (Credentials::PosixMode: 1..6, 3 defers to the process switch) of
  // a record path; empty means 3.
  std::function<int(const std::string& path)> posixModeOf;
  // The uid of the mounting user: only this user and root may wipe the whole store. Defaults
  // to the process's uid.
  int64_t mountUid;

  SharePersist* Store() const;

  // ---- reading ----

  HideEnum::LxTransID NewTransID();
  RetrievedRecord OpenAndRetrieveRecord(const std::string& path);
  // As OpenAndRetrieveRecord without waiting for the store; no record when it is busy.
  RetrievedRecord TryOpenAndRetrieveRecord(const std::string& path);
  // The live directory record of `path` in `session` (none: missing, other class, dead).
  const SpDirRecord* RetrieveRecord(SpReadSession& session, const std::string& path);
  std::pair<const SpDirRecord*, const SpDirRecord*> RetrieveRecordBothForms(
      SpReadSession& session, const std::string& path);
  // The parent directory's record when it is a listing (dirlist without minidir, or exactly
  // dirent), else none.
  const SpDirRecord* RetrieveListedParent(SpReadSession& session, const std::string& path);
  // The same, answered from `memo` when it holds the same parent (else looked up and kept
  // there); `memo` must have been filled in `session` or be new.
  const SpDirRecord* RetrieveListedParent(SpReadSession& session, const std::string& path,
                                          ListedParentMemo& memo);
  RetrievedRecord OpenAndRetrieveListedParent(const std::string& path);
  // The nearest listed ancestor not above the directory that ends `depth` separators after
  // the root; `path` is shortened in place to the ancestor's child level.
  const SpDirRecord* RetrieveListedAncestor(SpReadSession& session, std::string& path, int depth);
  RetrievedRecord OpenAndRetrieveListedAncestor(const std::string& path, int depth);
  bool IsRecordExpired(const std::string& path);
  // The children of a complete, unexpired listing as transport records. Invalid (empty,
  // second false) when the record is no complete listing, has expired, or any listed child has
  // expired. Children without detail or with deleteRequested are left out.
  // What a directory read saw besides its entries: the earliest expiry of the child records
  // listed, and whether every child was settled (no delete requested).
  struct DirEntriesInfo {
    uint64_t earliestExpiry = ~uint64_t{0};
    bool settled = true;
  };
  std::pair<TransportList, bool> ReadDirEntries(RetrievedRecord& directory,
                                                DirEntriesInfo* info = nullptr);
  static TransportPtr MakeTransportRecord(const SpDirRecord* child);

  // True when the path's record is held by a live process; a dead holder's hold is cleared
  // (publishing CREATED|COMPLETED) and the answer is false.
  bool CheckHolderProcess(const std::string& path);

  // Updates the stat part of one entry. size -1, mtime seconds 0, mode/uid/gid -1 leave the
  // field; detail is a flags value (at most 0xFFFE replaces the whole word); options are
  // UpdateOption bits; a nonzero low nibble of quiet records no events. False when the record
  // is missing, has no detail for a detail update, or the change did not commit.
  bool UpdateFileEntryAdaptor(HideEnum::LxTransID trans_id, const SpKey128& key, int64_t size,
                              SpTimeField mtime, ForceChange force, int32_t mode, int32_t uid,
                              int32_t gid, uint32_t detail, uint32_t options, uint32_t quiet);

  // ---- create- and delete-requested marks ----
  // A mark names its owner by process identity (pid and start time); it counts only while
  // that process lives. No operation here creates a record: a missing record is false.

  // True when the mark is set and its owner lives; a stale mark is removed silently.
  bool CheckDeleteRequested(const std::string& path);
  bool CheckCreateRequested(const std::string& path);
  // As CheckDeleteRequested inside `session`, changing nothing.
  bool IsDeleteRequestedByLiveProcess(SpReadSession& session, const std::string& path);
  // Clear the mark (createRequested also its owner); no event. True when the record exists.
  bool RemoveDeleteRequestedFlag(HideEnum::LxTransID trans_id, const std::string& path);
  bool RemoveCreateRequestedFlag(HideEnum::LxTransID trans_id, const std::string& path);
  // needs_sync sets deleteRequested for this process; false clears it and publishes
  // DELETED|COMPLETED when it was set. mark_deleted adds deletedByAction. Renews the expiry.
  bool SetNeedsDeleteSynchronization(const std::string& path, HideEnum::LxTransID trans_id,
                                     bool needs_sync, bool mark_deleted);
  // The queued delete of `path` failed for good: the object is still in the bucket. When the
  // deleteRequested mark is set, clears it with the record's deleted state and expires the
  // record and its listed parent, so that the next look-up or listing asks the bucket, and
  // publishes that the name exists (CREATED|COMPLETED marked deleteFailed: it withdraws the
  // delete's announcement). Without the mark (a withdrawn or finished delete) changes
  // nothing. True when the record exists.
  bool SetDeleteSynchronizationFailed(const std::string& path, HideEnum::LxTransID trans_id);
  // As above for createRequested, publishing CREATED|COMPLETED when a set mark is cleared.
  bool SetNeedsCreateSynchronization(const std::string& path, HideEnum::LxTransID trans_id,
                                     bool needs_sync);
  // Sets (`on`) the rewrite mark of an existing record with this process as its owner, or
  // clears it. While the owner lives the mark changes nothing; once it is gone (killed while
  // an upload of the object ran or had just ended), the record is no answer for the object's
  // size until a listing or a look at the service renews it. True when the record exists.
  bool SetWriteMark(const std::string& path, HideEnum::LxTransID trans_id, bool on);
  // The first upload of a name this process created failed for good: the bucket never got
  // an object of it. When the record carries this process's createRequested mark, the mark is
  // cleared, the record and its directory's listing expire (the next look and listing ask the
  // bucket), DELETED|COMPLETED is published and the name goes to the vanished-names hook (the
  // kernel drops what it holds of it); true then. False, nothing changed, without such a mark
  // (the name was stored before) or a record.
  bool ForgetUnstoredCreate(const std::string& path, HideEnum::LxTransID trans_id);
  // The bucket answered that the object of `path` is gone (a look-up or a read of it found no
  // object: another client removed it) to a request sent after `asked` was taken. The record
  // becomes a negative entry at once, so that stat, open and create find the name gone and its
  // directory no longer lists it; DELETED|COMPLETED is published (as what the bucket showed)
  // and the name goes to the vanished-names hook (the kernel drops its entry and attributes).
  // A record changed since `asked` (a create of this mount, the end of an upload), one whose
  // create or delete this mount still owes the bucket (a live owner's mark), an injected entry
  // of a live owner and a record without detail stay as they are: false then.
  bool ForgetVanishedObject(const std::string& path, HideEnum::LxTransID asked);
  // Clears createRequested without an event; renews the expiry.
  bool ClearCreateRequested(const std::string& path, HideEnum::LxTransID trans_id);
  // The object of `path` is stored in the bucket: publishes CREATED|COMPLETED for it, which
  // completes a pending announcement of its create (or is one of its own). False when there is
  // no record.
  bool PublishStored(const std::string& path, HideEnum::LxTransID trans_id);
  // Clears createRequested on every directory from the path's own up to the bucket root (never
  // the scheme), publishing CREATED|COMPLETED for each.
  void RecursiveClearCreateRequestedFlag(HideEnum::LxTransID trans_id, std::string path);

  // ---- file entries, ownership, expiry extension ----

  // Stores one listed object as its record inside `ctx` (refreshed in place when the stored
  // record matches, replaced otherwise). keep supplies createRequested, deleteRequested and
  // the POSIX-mode bits; the POSIX-mode bits of an existing record are kept when keep has none.
  // Options: 0x8 re-added by a listing; any low bit: no CREATED event; AddOption::kLearned:
  // found on the bucket (its CREATED is not this mount's news). A name whose queued delete
  // this mount still owes is not brought back by what the bucket shows: the record stays
  // deleted (true, nothing changed). False only when the record could not be built (errno
  // ENAMETOOLONG for a path that does not fit a record).
  bool JustAddFileEntry(ModifyContext& ctx, const TransportPtr& record, const AttributeMap* attrs,
                        uint32_t detail, uint32_t keep, uint32_t options);
  // Links the record of `path` (in path form `form`) into its parent's entry list.
  bool AddToParentDirectory(SpReadWriteSession& session, const std::string& path, int form,
                            int create_requested);
  // Default ownership, overridden by the attribute cache where POSIX attributes apply. True
  // when the attribute cache held the object.
  bool GetOwnershipAndPermissions(const std::string& path, SpStatBlock& stat,
                                  const AttributeMap* attrs, uint16_t mode_type, bool skip);
  void ApplyDefaultOwnership(SpStatBlock& stat, uint16_t mode_type, bool skip, int level);
  // The stat lookup: the record, known absent from a complete listed ancestor, and the
  // expiries extended on the way (in place, without a read-write session).
  RetrievedRecord ExtendExpiry(const std::string& path, bool try_directory, int depth,
                               bool accept_bare);
  // The same lookup inside the caller's read session `s` (several look-ups share one). With
  // `parents` (filled in `s` only), look-ups of entries of one directory read the parent's
  // record once; the answers and the expiries extended are the same.
  FoundRecord ExtendExpiryIn(SpReadSession& s, const std::string& path, bool try_directory,
                             int depth, bool accept_bare, ListedParentMemo* parents = nullptr);

  // ---- listings ----

  // Records a listing of `directory` and links the directory into its parent. A failed
  // listing (status not ok) changes nothing and returns false with errno = status.error. True
  // when the listing was stored and committed; false also when the existing record was kept
  // (current, or deleted).
  bool InsertDirObject(HideEnum::LxTransID trans_id, std::string directory,
                       const TransportList& listing, const AttributeMap* attrs, uint32_t options,
                       ListingStatus status = {});
  // The merge inside `ctx`; `directory` gets a trailing "/". False when the existing record
  // was kept (or the listing failed).
  bool JustInsertDirObject(ModifyContext& ctx, std::string& directory, const TransportPtr& self,
                           const TransportList& listing, const AttributeMap* attrs,
                           uint32_t options, ListingStatus status = {});

  // ---- POSIX settings ----

  const PosixSettings& GetPosixSettings();
  // The stored bucket mode (1..7) while fresh for `max_age_ms`, else 0 (also when busy).
  int GetPosixModeForBucket(const std::string& bucket_root, uint64_t max_age_ms);
  void SetPosixModeForBucket(const std::string& bucket_root, int mode);

  // ---- clearing ----

  // Count of records cleared, 1 for a wipe, or -1 with errno (ENOSYS: whole-store
  // invalidation). With `expired` (recursive invalidation below a path only), the paths of the
  // records it expired are appended to it.
  int64_t ClearCache(const std::string* path, bool recursive, bool invalidate,
                     std::vector<std::string>* expired = nullptr);
  int64_t ClearCacheTree(int scope, const std::string& path, bool invalidate, int depth);
  // The scope words of the cache-reset attribute. Upper case deletes, lower case invalidates.
  // Words that act on the whole store are refused with EPERM (result -1) unless caller_uid is
  // 0 or mountUid. Unknown words: 0 with errno EINVAL; a bare clear that found nothing: -1
  // with ENXIO.
  int64_t ClearCacheCommand(const char* word, size_t length, const std::string& path, int depth,
                            int64_t caller_uid);

  // ---- negative entries, expiry ----

  // Turns the path's record into a negative entry with deletion state `state` (1, 2 or 4),
  // creating a bare one when there is none. State 1 or 2 leaves a record without detail as it
  // is (false). Publishes DELETED (unless quiet) only for a record that had detail; with
  // DeleteOption::kBucketHoldsIt in `quiet` the event is complete at once.
  bool JustDeleteObject(ModifyContext& ctx, const std::string& path, uint32_t state,
                        uint32_t quiet);
  // Expires the record now; false when missing, already expired or written by a later
  // transaction.
  bool JustMakeExpired(ModifyContext& ctx, const std::string& path);
  // A negative entry for a path found missing. With a failed lookup (status not ok) nothing
  // is written: false with errno = status.error.
  bool InjectMissing(HideEnum::LxTransID trans_id, std::string path, int form, uint32_t state,
                     uint32_t quiet, ListingStatus status = {});

  // ---- delete, expire, copy, add ----

  bool DeleteObject(HideEnum::LxTransID trans_id, std::string path, int form, uint32_t state,
                    uint32_t quiet);
  bool MakeExpired(HideEnum::LxTransID trans_id, std::string path, int form);
  // Copies (or moves) the entry of `from` to `to`. Link records keep their link area.
  bool InsertCopy(HideEnum::LxTransID trans_id, const std::string& from, const std::string& to,
                  bool move, uint32_t quiet);
  // Stores one listed object and links it into its directory. True when stored and committed
  // (the parent lists it then, whether it did before or not).
  bool AddFileEntry(HideEnum::LxTransID trans_id, const TransportPtr& record,
                    const AttributeMap* attrs, uint32_t quiet);
  // Links `child` into the record of `parent`, creating or growing it; false when the parent
  // has detail and already lists the child.
  bool AddObjectToParentDir(SpReadWriteSession& session, const std::string& parent,
                            const SpKey128& child, int create_requested);

  // ---- hard links ----

  bool ConvertEntryToHardLinkOriginal(HideEnum::LxTransID trans_id, const std::string& path,
                                      uint64_t hash);
  uint32_t AddHardOriginalBackLink(HideEnum::LxTransID trans_id, const std::string& original,
                                   const std::string& link, bool remove);
  // Moves the original to `new_path` (one of its links). False, nothing changed, when the
  // stored back links differ from `expected`; EINVAL (false) when new_path is shorter than
  // prefix_length.
  bool MoveHardlinkOriginalEntry(HideEnum::LxTransID trans_id, const std::string& old_path,
                                 const std::string& new_path, size_t prefix_length,
                                 const std::vector<std::string>& expected,
                                 const std::string& link_text, uint64_t hash);

  // ---- metadata, ETags, placeholders ----

  bool UpdateMetadata(HideEnum::LxTransID trans_id, const SpKey128& key, const std::string& name,
                      const void* value, uint32_t length);
  bool UpdateETag(HideEnum::LxTransID trans_id, const SpKey128& key, const std::string& etag);
  // The entry of a file being created (new_file: injected and create-requested) or rewritten
  // (keeps the known size; records no event), linked into its directory. True when stored.
  bool AddFilePlaceHolderEntry(HideEnum::LxTransID trans_id, const std::string& path, bool new_file,
                               uint32_t quiet);
  void AddFileAndOrDirEntry(HideEnum::LxTransID trans_id, const std::string& directory,
                            const TransportPtr& file, const TransportPtr& dir,
                            const TransportList* listed, const AttributeMap* attrs, uint32_t quiet,
                            ListingStatus status = {});

  // Whether POSIX attributes apply to `path` (its bucket mode, and the process switch for 3).
  bool PosixApplies(const std::string& path);

  // The modify frame (public for the metadata cache, which runs several Just* steps in one).
  // Inside a Batch of the same map on the same thread, a frame works in the batch's session
  // (and, unless it skips events, the batch's collector): its Finish commits nothing, the
  // batch's end commits every frame's changes at once and then publishes their events.
  class Batch;
  class Frame {
   public:
    Frame(CommonCacheMetadataMap& map, HideEnum::LxTransID trans_id, const std::string& reason,
          bool skip, bool try_form = false);
    ~Frame();
    Frame(const Frame&) = delete;
    Frame& operator=(const Frame&) = delete;
    bool Usable() const { return session_->HasTransaction(); }
    ModifyContext& Context() { return context_; }
    SpReadWriteSession& Session() { return *session_; }
    ScCollectNotification& Collector() { return *collector_; }
    // Commits, then publishes (or, when the commit failed, drops) the events. True when
    // committed (inside a batch: when the batch's session still stands). Called by the
    // destructor when not called before. `after_commit` (when set) is told the result once
    // the session has ended, before the events leave.
    bool Finish(const std::function<void(bool committed)>& after_commit = nullptr);

   private:
    Batch* outer_ = nullptr;
    ScCollectNotification ownCollector_;
    SpReadWriteSession ownSession_;
    SpReadWriteSession* session_;
    ScCollectNotification* collector_;
    ModifyContext context_;
    bool finished_ = false;
    bool committed_ = false;
  };

  // Several modify operations of one thread in one record-store session (one commit, one
  // sync) instead of one session each. Only operations that write through frames belong in a
  // batch: a session started directly on the batch's thread would wait for the batch's
  // writer. Batches do not nest (an inner one is inert: its operations join the outer one).
  class Batch {
   public:
    Batch(CommonCacheMetadataMap& map, HideEnum::LxTransID trans_id, const char* reason);
    ~Batch();
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;
    // Commits and publishes now; true when committed. `after_commit` (when set) is told the
    // result once the session has ended, before the events are published.
    bool Finish(const std::function<void(bool committed)>& after_commit = nullptr);

   private:
    friend class Frame;
    friend class CommonCacheMetadataMap;
    CommonCacheMetadataMap& map_;
    Batch* previous_;
    std::unique_ptr<Frame> frame_;
  };

  // Runs `work` (modify operations through frames only, as in a Batch) in one record-store
  // session together with the work other threads hand in meanwhile: a thread that finds no
  // group under way leads it, runs every waiting work in one batch and commits once (one
  // sync for all); the others wait for that commit. The group's threads are released before
  // its events are published (on the leading thread). Returns once the session that ran
  // `work` has ended: true when it was committed. `work` may run on another thread: it must
  // not rely on the caller's thread (its locks, thread-local state) nor wait for other
  // threads. Inside a batch of this map on this thread it joins that batch and runs at once.
  // With `linger`, the caller first waits that long for another thread's group to take
  // `work` along before it leads one itself (for changes that may come late, so that they
  // ride in the session of the next change instead of a sync of their own).
  bool RunGrouped(const char* reason, const std::function<void()>& work,
                  std::chrono::milliseconds linger = std::chrono::milliseconds(0));

 private:
  friend class Frame;
  friend class Batch;

  struct GroupedWork;

  SharePersist* store_;
  std::shared_ptr<ChangeEventSink> sink_;
  std::mutex group_mutex_;  // guards group_waiting_ and group_leading_
  std::condition_variable group_cv_;
  std::vector<GroupedWork*> group_waiting_;  // handed in, not yet taken by a leader
  bool group_leading_ = false;               // a thread runs a group now
  std::atomic<int32_t> posixState_{-1};
  std::atomic<bool> attrCleanup_{false};
  std::atomic<bool> sgCleanup_{false};
};

}  // namespace tovi
