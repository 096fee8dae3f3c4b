// The file-system core the cloud back ends (S3, Google Cloud Storage, Azure Blob) share: the
// path operations whose algorithm carries nothing of one service. A back end derives from
// CloudClientFS, keeps its own client lookup, requests, uploads and moves, and hands the core a
// narrow set of object operations (below, "what a back end supplies"); the core holds the
// algorithms written once over them: symbolic and hard links, readlink, the removal and the
// move of link names, utimes and the start of the attribute thread, setxattr and removexattr
// of the control and the caller's own names, the caller checks of control names, the stat and
// readdir answers of cached entries, the attribute step of the delete queue's directory
// removal and the consolidation run over the roots. (The open of a hard link's further name
// follows it to the first name through FollowFurtherName, CloudAttributes.h.)
//
// Where a back end ends and the core begins: everything that sends a request to the service is
// a back end's (S3ClientFS, GSClientFS, AZClientFS); everything that only reads and writes the
// metadata cache and the delete queue, and calls the hooks, is here.
//
// Thread-safe as the back ends are: any operation may run on many threads at once; the cache and
// the delete queue lock for themselves, `caller_mutex_` guards the caller hook.
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "tovifs/attributes/Consolidators.h"
#include "tovifs/clientfs/RemoteClientFS.h"
#include "tovifs/cloud/CloudAttributes.h"
#include "tovifs/cloud/CloudClient.h"
#include "tovifs/cloud/DeletedObjectsQueue.h"
#include "tovifs/cloud/ListedStatCopies.h"
#include "tovifs/cloud/MetadataMapAdapters.h"
#include "tovifs/files/HeldAttributes.h"
#include "tovifs/metadata/CommonCacheMetadata.h"

namespace tovi {

struct PinSource;

// One path as the core sees it: its cloud text ("s3://bucket/key"), its location, the client of
// its bucket (null when there is none) and that client as the metadata cache sees it.
struct CloudEntry {
  std::string cloud;
  CLOUDURI location;
  std::shared_ptr<CloudClient> client;
  CloudClientPtr slot;
};

class CloudClientFS : public RemoteClientFS, protected DeleteBackEnd {
 public:
  // ---- times, modes and owners ----
  // Records the mode, owner ids and modification time of `attrs` for `path` in the metadata
  // cache at once; the attribute thread writes them to the bucket later. The access time is
  // kept by this mount alone (the records of the bucket hold none): stat shows it while the
  // mount runs, until a removal or a rename of the name drops it; a fresh mount shows the
  // modification time instead. A change of the access time alone is done (no ENOTSUP). A
  // file's upload
  // still running ends first (it stamps its own time). Where the bucket keeps no attributes, a
  // time of now on a new or just-stored file is met by the store itself (touch of a new name).
  // False with errno: EINVAL (no path), ENAMETOOLONG, ENOENT, EPERM for a bucket itself,
  // ENOTSUP where the bucket keeps no attributes or nothing is to change, EIO when the ids
  // reach no entry.
  bool utimes(const char* path, const SetAttrRecord& attrs) override;
  // Truncate by path: opens the file for writing through this back end, sets its length as
  // ftruncate would (a longer file reads zeros at its end) and stores it before answering, so
  // that true means the bucket holds the new length. The caller makes sure no file of this
  // mount is open for writing under the path (such a file is truncated through itself, or its
  // later store would bring the old bytes back). False with errno: EINVAL (no path, a negative
  // length), ENAMETOOLONG, EISDIR, ENOENT, EPROTO (no client), EFBIG, EIO (the store failed).
  bool pathQuery(const char* path, int64_t length) override;

 protected:
  // A change utimes checked and prepared (the upload of the file ended, the access time
  // kept) that still has to be recorded: `pending` is false when nothing is left to record,
  // `recorded` true once it is in the metadata cache.
  struct PlannedAttributeChange {
    CloudEntry entry;
    std::string cloud;
    uint32_t type = 0;
    SetAttrRecord attrs;
    bool pending = false;
    bool recorded = false;
  };
  // The checks and preparations of utimes for `path`: false with utimes's errno; true with
  // `plan` set (its `pending` false when the change is done already, e.g. an access time).
  bool PlanAttributeChange(const char* path, const SetAttrRecord& attrs,
                           PlannedAttributeChange* plan);
  // Records the changes held for the new file `cloud` while it was written (one session).
  bool RecordHeldChange(const std::string& cloud, const HeldAttributes::Change& change);
  // The attributes of the file `t` just created (as RecordCreatorAttributes records them), and
  // with `touch_parent` the time of its directory; empty where its bucket keeps no attributes.
  std::vector<PlannedAttributeChange> PlanCreatorAttributes(const CloudEntry& t, uint32_t mode,
                                                            bool touch_parent);
  // Records the pending changes of `plans` in one record-store session and hands them to the
  // attribute thread. False with errno as utimes (EIO when the session was not committed).
  bool ApplyPlannedChanges(std::vector<PlannedAttributeChange>& plans);
  // The two halves of ApplyPlannedChanges, for a caller that has a session of its own: records
  // the pending changes through frames (inside the caller's batch or group; 0, else the errno
  // of the first that failed, the rest not tried), and, once that session was committed, hands
  // the recorded ones to the attribute thread.
  int RecordPlannedChanges(std::vector<PlannedAttributeChange>& plans);
  void FinishPlannedChanges(const std::vector<PlannedAttributeChange>& plans);

 public:
  // ---- stat ----
  // Whether `path` is a file or link (`non_directory`) or a directory; errno stays as it was.
  bool isOfType(const char* path, bool non_directory) override;
  // A bucket has no capacity to report: fixed figures (FillBucketStatfs) keep df and the
  // free-space checks of copying programs working; the name limit is the path's own. 0.
  int statfs(StatfsRecord& record, const char* path) override;

  // ---- links ----
  // The target of a symbolic link, or a further name's original key (`hard_link` true). Empty
  // with errno: the missing-client errno, ENOTSUP where the bucket keeps no attributes, ENOENT,
  // EINVAL for no link or the first name of a hard-linked file.
  std::string readlink(const char* path, bool& hard_link) override;
  // Makes `new_path` a further name of the file at `existing_path`. False with errno EACCES
  // (empty paths, a bucket itself), the missing-client errno, EPERM where the bucket keeps no
  // attributes (refused like a symbolic link there), EXDEV across buckets,
  // ENAMETOOLONG, EEXIST, ENOENT, EPERM for a directory, EINVAL for an unsafe record.
  bool link(const char* existing_path, const char* new_path) override;
  // Of a hard-linked file's first name, the further name that takes its object when it goes
  // (RemoveLinkName); of a further name, the first name. Empty for any other entry.
  std::string otherLinkName(const char* path) override;
  // Makes a symbolic link at `link_path` naming `target`. False with errno EINVAL (empty
  // target), the missing-client errno, ENOTSUP, ENAMETOOLONG, EACCES (a bucket), EEXIST.
  bool symlink(const char* target, const char* link_path) override;

  // ---- extended attributes ----
  // Control names: "qb.dircacheReset" / "user.qb.dircacheReset" clear the cache in the scope the
  // value names; "user.qb.posixAttrTrace" prints the attribute records of a directory;
  // "user.qb.bucketPosix" switches the bucket's POSIX attributes (SetBucketPosixSwitch). The
  // caller's own "user.*" names go to ChangeUserXattrOf. False with errno: EINVAL (no path or
  // name, a size without a value), EPERM (a control name asked by another user than the
  // mounting one or root; any name on a bucket itself), ENOENT without a client, ENOTSUP for
  // any other name, or the errno of the change.
  bool setXattr(const char* path, const char* name, const void* value, uint64_t size,
                int flags) override;
  // Removes one of the caller's own attributes; "system.posix_acl_*" where the bucket keeps
  // attributes: set empty. False with errno ENOENT without a client, ENOTSUP for other names.
  bool removeXattr(const char* path, const char* name) override;

  // Moves one symbolic link or hard-link entry to `destination` through the cache's link
  // records (a hard link stays in its bucket: ENOTSUP otherwise); an entry that is no link
  // moves by remoteMove. 0, or -1 with errno (ENOENT without a client).
  int MoveLinkEntry(const std::shared_ptr<CloudList::TransportRecord>& entry,
                    const std::string& destination);

  // Plain files' listed attributes answered from those built by an earlier listing (tests).
  uint64_t ListedStatHits() { return listed_stats_.Hits(); }

  // ---- the caller of a request ----
  // The user id of the caller of the current request (the front end's hook); without one the
  // caller is this process's user. Control attributes are refused with EPERM to anyone but the
  // mounting user and root.
  void SetCallerUidSource(std::function<int64_t()> source);
  // The mounting user, owner of entries that carry no owner (default this process's user);
  // takes effect before the first use of the metadata cache.
  void SetMountUid(int64_t uid) { mount_uid_.store(uid); }

  // The back end's delete queue.
  virtual DeletedObjectsQueue& DeleteQueue() = 0;

  // ---- pinning ----
  // The bound on the version check of a pinned file whose every byte is in the disk cache: a
  // service that does not answer within it leaves the open to the cached version.
  static constexpr std::chrono::milliseconds kPinnedCheckBound{3000};
  // The answer of "user.qb.isPinned" for `path` ("unpinned", "pinned", "parent pinned", ...;
  // "invalid" without a disk cache); a probe (no buffer, size 0) gets the room it needs in
  // `size`. False with errno ERANGE (buffer too small) or ENODATA.
  bool GetPinState(const char* path, void* buffer, uint64_t& size);
  // Sets "user.qb.isPinned" of `path` to the word `text` ("pinned", "unpinned", "reset"): a
  // directory pins the files below it in the background. False with errno EINVAL (an unknown
  // or unprintable word), ENOTSUP without a disk cache, EIO.
  bool SetPinWord(const char* path, const std::string& text, bool directory);
  // The version the disk cache keeps of the file at `path`: the tag of its cached record
  // (empty when none). No request.
  std::string PinEtag(const std::string& path);
  // Whether the file at `path` in version `etag` is pinned (by itself or through its
  // directory) with every byte in the disk cache.
  bool PinnedInDiskCache(const std::string& path, const std::string& etag);
  // Whether the entry at cloud text `cloud` is a pinned folder or lies directly in one (a
  // subfolder of a pinned folder is pinned through it). Its look-ups that get no answer from
  // the service take the record kept past its expiry (CommonCacheMetadataHybrid::
  // SetExpiredAnswerPolicy), so the folder's files stay reachable offline. No request.
  bool InPinnedFolder(const std::string& cloud);
  // Pins remembered from an earlier run are resumed in the background (after the disk
  // cache's start-up delay); before this file system goes, its pin work is dropped.
  void ResumePins();
  void StopPinWork();

  // ---- attribute consolidation ----
  // The clock (seconds since 1970) consolidation runs judge the age of records by; null: the
  // wall clock. For tests.
  void SetConsolidationClockForTesting(std::function<uint64_t()> clock);

 protected:
  // ---- what a back end supplies ----
  // The entry of a path (a remainder below the back end's prefix, or a cloud path).
  virtual CloudEntry ResolveEntry(const char* path) = 0;
  // The back end's metadata cache.
  virtual CommonCacheMetadata& SharedCache() = 0;
  // Whether the entry's bucket keeps POSIX attributes (and so links). Called with a client.
  virtual bool EntryKeepsPosix(const CloudEntry& entry) = 0;
  // Creates and removes the empty side objects whose names carry a link.
  virtual SideFileOps LinkSideFileOps() = 0;
  // Writes an empty object at `location` of the bucket of `at`, replacing any: 0, or -1 with
  // errno.
  virtual int WriteEmptyObject(const CloudEntry& at, const CLOUDURI& location) = 0;
  // A server-side copy of the object of `from` to `to` (same bucket): 0, or -1 with errno.
  virtual int CopyObjectTo(const CloudEntry& from, const CLOUDURI& to) = 0;
  // The copy of a hard-linked file's object when its first name moves to `to` (same bucket):
  // 0, or -1 with errno. Default: CopyObjectTo.
  virtual int CopyLinkedObject(const CloudEntry& from, const CloudEntry& to) {
    return CopyObjectTo(from, to.location);
  }
  // After a link was made or an attribute changed: the attribute thread (started when it does
  // not run) writes what changed.
  virtual void StartAttributeUpkeep(const CloudEntry& entry) = 0;
  // Sets or removes one of the caller's own attributes of `path` as setxattr's flags ask: false
  // with errno. The back ends that keep them supply it (ENOTSUP otherwise).
  virtual bool ChangeUserXattrOf(const char* path, const char* name, const std::string& value,
                                 int flags, bool remove);
  // The errno of a link operation on a path without a client.
  virtual int MissingClientErrno() const { return EINVAL; }
  // The delete queue's back end (DeleteBackEnd): a back end supplies the deletes
  // (DeleteFiles, DeleteDirectory, SupportsMultiDelete); the marks are the core's, kept in
  // the metadata cache.
  bool IsMarkedForDeletion(const std::string& path) override;
  void MarkForDeletion(const std::string& path, bool delete_requested, bool mark_deleted) override;
  // The path's record shows the name again at once and the name is announced as existing
  // (CommonCacheMetadataMap::SetDeleteSynchronizationFailed).
  void DeleteFailed(const std::string& path) override;
  // The version (object tag) of the file at `path` (as CloudUriToPath forms it) that this mount
  // unlinked, noted with the time of the unlink before its delete is queued: the delete removes
  // that version only, never one another client stored at the name since. Taken by the delete;
  // dropped when the deletion is withdrawn. An empty tag when none was noted.
  struct UnlinkedVersion {
    std::string tag;
    int64_t unlinked_ms = 0;  // wall clock, milliseconds since 1970
  };
  void NoteUnlinkedVersion(const std::string& path, const std::string& tag);
  UnlinkedVersion TakeUnlinkedVersion(const std::string& path);
  // The delete of `path` found another client's version at the name and left it (logged):
  // when the queue ends the deletion, the name shows again at once (as after DeleteFailed)
  // instead of staying removed until its record expires.
  void NoteOtherVersionKept(const std::string& path);

  // ---- the shared steps the back ends call ----
  // The attributes set on the file at `location` while its first store is pending, as its
  // object's metadata carries them (a regular file's mode): false when the bucket's POSIX mode
  // `posix_mode` keeps no attributes in metadata, or none are pending.
  bool PendingFileAttributes(int32_t posix_mode, const CLOUDURI& location,
                             PosixAttributes* out);
  // The rest of a move once its copy stands at `to_cloud` (with `update_cache`: the record
  // store follows). The new name is recorded (`record_moved`) before the old one leaves the
  // bucket, so that a move stopped between the two (the service killed, a look-up failed)
  // leaves a record store that lists the file under a name the bucket holds: the other order
  // left a window in which the old name was gone from the bucket and the new one missing from a
  // complete listing of its directory, so that the file read under neither name until that
  // listing expired. Unless `keep_source`, the old name then leaves the record store before
  // `remove_source` deletes its object, for the same reason. 0, or -1 with errno: a copy that
  // could not be recorded keeps its source (the move did not happen); a source that could not
  // be deleted leaves both names, and the old one is taken from the bucket again.
  int FinishMove(const std::string& from_cloud, const std::string& to_cloud, bool update_cache,
                 bool keep_source, const std::function<bool()>& record_moved,
                 const std::function<bool()>& remove_source);
  // The stat answer of a resolved entry below a bucket (the back end has settled the bucket's
  // POSIX mode): a failure of an upload of the path after its close (reported once), then the
  // cached record's kind, mode, size, owner, times and link count. 0, or -1 with errno (ENOENT
  // when nothing is there, else the lookup's errno).
  int StatCachedEntry(const CloudEntry& t, PosixStat& st);
  // StatCachedEntry of many entries of one bucket (`entries`, all of the client of `entries[0]`;
  // the back end has settled the bucket's POSIX mode) for a directory listing: an entry whose
  // cached record is a plain file ('F') gets StatCachedEntry's answer (kListedStat), one whose
  // upload failed after its close gets its once-only report (kListedFailed, errno EIO); every
  // other entry (a directory, a link of either kind, a record the store does not answer, a
  // failed look-up) is left kListedAsk for a stat by name. The records are read in one
  // record-store session.
  void StatCachedEntries(const std::vector<CloudEntry>& entries, std::vector<ListedStat>& out);
  // ClientFS::statListed over ResolveEntry: the entries of `names` in `directory` (as stat
  // takes paths) that resolve below a bucket, within its path limits, to the client of the
  // first of them are answered by StatCachedEntries; every other one is left kListedAsk. Keeps
  // errno. The back end has settled the bucket's POSIX mode (its readDir does).
  void StatListedEntries(const char* directory, const std::vector<std::string>& names,
                         std::vector<ListedStat>& out);
  // The listing of a resolved directory below a bucket into `listing`. A listing that failed is
  // reported (EIO when nothing else says why), never shown as an empty directory. 0, or -1.
  int ListEntryDirectory(const CloudEntry& t, DirListing& listing, bool prefetch);
  // Removes a link name (symbolic link, or either name of a hard-linked file): 1 when
  // `record` is no link (the object goes the ordinary way), 0 when done, -1 with errno. The
  // first name of a hard-linked file hands its object to its last further name.
  int RemoveLinkName(const CloudEntry& t, const TransportPtr& record);
  // The rename of a file whose source or destination is a link name (neither a directory;
  // no_replace already checked): an existing destination goes first, then a link source moves
  // by MoveLinkEntry. 1 when the source is no link (the back end moves the object), else 0 or
  // -1 with errno.
  int RenameLinkName(const CloudEntry& from, const CloudEntry& to);
  // Whether `from` and `to` are two names of one hard-linked file: a rename of one onto the
  // other then succeeds and changes nothing, both names staying. No request beyond the look-ups.
  bool NamesOneHardLinkedFile(const CloudEntry& from, const CloudEntry& to);
  // The attributes of a moved entry are written anew under its new name (where its bucket keeps
  // them): its mode is recorded again and the attribute thread told.
  void RegisterMovedAttributes(const CloudEntry& t);
  // A file just created carries the mode it was created with, its creator as owner and the
  // time of now (where its bucket keeps attributes). Where the record cannot be written the
  // file still opens and shows the bucket's defaults (logged).
  // With `touch_parent`, the directory holding the file gets the time of now as well, in the
  // same record-store session (as TouchParentOf would, on its own).
  void RecordCreatorAttributes(const CloudEntry& t, uint32_t mode, bool touch_parent = false);
  // After an upload of the file `cloud` was stored and its entry took the write's time: where
  // the bucket keeps the file's attributes in a record with a time of its own (a time or mode
  // set on it, its create's attributes, a record read back), that record is written anew from
  // the entry, so the write's time, not the older one, is what a later mount shows; mode and
  // owner stay. A record still waiting for the attribute thread is replaced, at no further
  // request; a file without such a record gets none. errno stays as it was.
  void KeepWriteTime(const std::string& cloud);
  // Sets the modification time of the directory holding `cloud` to now.
  void TouchParentOf(const std::string& cloud) { TouchCloudParent(*this, cloud); }
  // A new name opened for writing: nothing is stored before the close's upload (a kill before
  // its end leaves no object of the name in the bucket). Until then the name shows on this
  // mount from its record, at the time of the open, marked as a create this process still
  // owes: a listing keeps it, and once this process is gone the record is no answer (the
  // bucket is asked). SettleCreate ends the mark.
  void PlaceCreateEntry(const std::string& cloud);
  // The first upload of a name placed by PlaceCreateEntry ended for good (`result` 0: stored).
  // After a failed one the name shows no more: the bucket holds no object of it. errno stays
  // as it was.
  void SettleCreate(const std::string& cloud, int result);
  // The attribute step of the removal of a file's name (its object already marked deleted in
  // the cache): where the bucket keeps attributes, a change of the name still waiting to be
  // stored is replaced by its removal, so no attribute object of the name is written after its
  // delete. True when the bucket keeps attributes. (The directory's time is set before the
  // removal is marked: TouchParentOf looks at the directory, and a look that lists the object
  // after the mark would bring the name back.)
  bool RecordRemovedName(const CloudEntry& t);
  // A move takes an entry out of one directory and puts it into another: the directories of
  // `from` and `to` get the time of now, each where its bucket keeps attributes, and the
  // access times kept for both names (and below them) go.
  void TouchRenameParents(const CloudEntry& from, const CloudEntry& to);
  // Drops the access times kept for `cloud` and the names below it (a removal, a rename).
  void ForgetAccessTimes(const std::string& cloud);
  // The names of a hard-linked file left after the name of `t` went (link keys, "/dir/name",
  // of its bucket): each takes a change time of now.
  void MarkNamesChanged(const CloudEntry& t, const std::vector<std::string>& keys);
  // The record of `path`, a hard-linked file's first name that just took its object by a
  // copy, names the copy's version (the bucket's answer; none when it gives none). When the
  // name goes in its turn, its delete then knows which version a listing sent before the delete
  // ended may still show. errno stays as it was.
  void RecordCopiedObjectVersion(const std::string& path);
  // Link count (and a further name's size) of a hard-link record.
  void FillLinkStat(const CloudEntry& t, const CloudList::TransportRecord& record, PosixStat& st) {
    FillHardLinkStat(*this, SharedCache(), t.location, t.slot, record, st);
  }

  // Prints the attribute records of the directory of `t` ("posix_mappings:") to standard output.
  void PrintPosixMappings(const CloudEntry& t);

  // ---- the delete queue's directory step ----
  // The attempts of the retried removal of a directory's attribute entries: 32, from 200 ms up
  // to 1000 ms, times 3.0 each time.
  static constexpr int kAttributeRemovalAttempts = 32;
  static constexpr int kAttributeRemovalFirstMs = 200;
  static constexpr int kAttributeRemovalMaxMs = 1000;
  static constexpr float kAttributeRemovalFactor = 3.0f;
  // Removes the hidden attribute entries of a directory the delete queue removes (`path`, its
  // cloud text ending in "/"), before its marker goes. With `complex_pass` one removal runs
  // first that leaves a complex attribute directory alone (`remove` sets its flag); when that
  // did not finish, entries of the tree still waiting for deletion (links) keep the directory.
  // Then `retried` runs the removal until it succeeds (`retried` is the back end's retry
  // policy, kAttributeRemoval* above). True when the entries are gone; false with the
  // directory's record expired.
  bool RemoveDirectoryAttributes(const std::string& path, const CLOUDURI& directory,
                                 const CloudClientPtr& slot, bool complex_pass,
                                 const std::function<int(bool* complex)>& remove,
                                 const std::function<int(const std::function<int()>&)>& retried);

  // ---- attribute consolidation ----
  // The consolidation settings of a bucket with credentials `c` whose locations are texts of
  // `scheme` read by `parser`, with the clock set for tests.
  ConsolidationSettings ConsolidationSettingsOf(const Credentials& c, const char* scheme,
                                                LocationParser parser);
  // Runs the consolidators over every root of the consolidation set, under its mutex, until
  // `stop` says so. `locations_of` turns a root (its cloud text) into the bucket locations it
  // walks (false: the root failed); `ops_for` gives the directory operations of one location
  // (null: that location fails). A failed root or location does not end the run: the others
  // are still walked. False when any failed.
  bool RunConsolidationOverRoots(
      uint64_t period, uint64_t offset, const StopTest& stop,
      const std::function<bool(const std::string& root, std::vector<std::string>& locations)>&
          locations_of,
      const std::function<std::unique_ptr<StoreDirectoryOps>(const std::string&)>& ops_for);

  // ---- pinning ----
  // The disk cache's location text of `path` (a path of this file system or its cloud text):
  // "<scheme>://" and the path without a trailing "/".
  std::string PinLocation(const std::string& path) const;
  // "S3ClientFS", "GSClientFS", "AZClientFS": the back end's name in the pin lines.
  std::string FsClassName() const;
  // What the disk cache pins through: this file system, its version tags, its locations.
  PinSource PinSourceOfThis();
  bool SetPinState(const std::string& path, bool directory, uint32_t requested);
  // The read file of a pinned file (`path`, entry `t`) whose version check got no answer: its
  // reads take the bytes of version `etag` from the disk cache alone, and fail with EIO for
  // any byte it no longer holds (never a read of the service, which may hold another
  // version). Null with errno EIO when the cache has no such version.
  std::unique_ptr<ClientFile> OpenPinnedCopy(const std::string& path, const CloudEntry& t,
                                             int flags, const std::string& etag, uint64_t size);

  // The checks of a server-side copy of a whole file: the source is a regular file (else
  // EISDIR), `length` (negative: all of it) is its size (else ENOTSUP: the services copy whole
  // objects only), and the target is no directory (EISDIR). 0, or -1 with errno.
  int CheckWholeFileCopy(const std::string& source, const std::string& target, int64_t length);

  // The bucket POSIX switch of "user.qb.bucketPosix" on any path `cloud` of a bucket: a value
  // ParsePosixFlagValue reads as on ("true", "yes", "1", ...) forces the bucket's attributes on
  // through bucketQuery, one it reads as off ("false", "no", "0", ...) switches them off, for
  // the live client and, while forced on, for clients built later; the switch lasts until the
  // process ends and is not stored. False with errno EINVAL for any other value or a location
  // without a bucket.
  bool SetBucketPosixSwitch(const std::string& cloud, const std::string& value);

  int64_t CallerUid();
  // False (errno EPERM) for a control name asked by anyone but the mounting user or root.
  bool ControlCallerAllowed(const char* name);

  // Makes this back end's record store the place where `manager` keeps the buckets' resolved
  // POSIX modes, so a client built later (a reload, the next start) takes the stored mode
  // instead of reading the bucket's tags again. Called when the back end starts its background
  // work; a second call keeps the first store.
  void AttachPosixModes(CloudClientManager& manager);
  // What every back end starts with its background work: AttachPosixModes, and the listings'
  // look at this process's uploads, so that a file still being written or uploaded stays
  // listed for as long as its upload lasts.
  void StartCommonBackground(CloudClientManager& manager);
  // Detaches the store from every manager; a back end's destructor calls it before its
  // metadata cache goes.
  void DetachPosixModes();

  std::atomic<int64_t> mount_uid_{static_cast<int64_t>(::getuid())};
  // The bound of the waits for a create, an upload or the delete queue (default 60 s).
  std::chrono::milliseconds wait_limit_{60000};

 private:
  // The dated removal record of the link records of `t`: it hides them from every later
  // listing. 0, or -1 with errno.
  int WriteLinkRemovalRecord(const CloudEntry& t);

  std::mutex posix_modes_mutex_;  // guards posix_modes_
  std::unique_ptr<MetadataMapPosixModeStore> posix_modes_;

  // The access time this mount keeps for `cloud`, laid over `st` when there is one.
  void ShowAccessTime(const std::string& cloud, PosixStat& st);

  // The stat answers of plain files listed lately (StatCachedEntries).
  ListedStatCopies listed_stats_;
  std::mutex access_times_mutex_;  // guards access_times_
  // Access times set through this mount, by cloud text without a trailing "/" (ordered: a
  // directory's entries follow it).
  std::map<std::string, PosixTime> access_times_;
  std::mutex caller_mutex_;  // guards caller_uid_
  std::function<int64_t()> caller_uid_;
  std::mutex consolidation_clock_mutex_;  // guards consolidation_clock_
  std::function<uint64_t()> consolidation_clock_;
  // A leaf: taken under the delete queue's mutex (MarkForDeletion).
  std::mutex unlinked_versions_mutex_;                        // guards unlinked_versions_
  std::map<std::string, UnlinkedVersion> unlinked_versions_;  // by path (NoteUnlinkedVersion)
  std::set<std::string> other_versions_kept_;  // NoteOtherVersionKept; guarded as above
};

// The entry of a back end's typed target (`cloud`, `location`, `client`, `slot`).
template <typename Target>
CloudEntry EntryOf(const Target& t) {
  return CloudEntry{t.cloud, t.location, t.client, t.slot};
}

}  // namespace tovi
