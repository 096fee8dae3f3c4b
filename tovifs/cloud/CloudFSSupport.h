// Pieces every cloud file system shares that carry nothing of one service: errno keeping,
// path-text shaping, stat answers built from cache records, the bounded wait for a directory
// that this process is still creating, and the fixed statfs answer of a bucket.
//
// Stateless functions and one small value type: thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/SharePersist/CommonCacheMetadataMap.h"
#include "common/SharePersist/TransportRecord.h"
#include "tovifs/foundation/CLOUDURI.h"
#include "tovifs/foundation/FileRecords.h"

namespace tovi::win32 {
struct StatfsRecord;
}  // namespace tovi::win32

namespace tovi {

using win32::StatfsRecord;

// Saves errno when made; Restore puts it back (the path operations leave errno as they found
// it when they succeed).
class SavedErrno {
 public:
  SavedErrno();
  void Restore() const;

 private:
  int value_;
};

// `text` with one "/" at its end (an empty text becomes "/").
std::string TrailingSlash(std::string text);
// `text` without any "/" at its end.
std::string NoTrailingSlash(std::string text);
// The parent of a cloud path ("az://a/c/d/e" gives "az://a/c/d"); the path itself (without a
// trailing "/") when nothing above it lies after the scheme.
std::string CloudPathParent(const std::string& cloud_path);
// True when the location names only its bucket (no prefix beyond "/", no name).
bool NamesBucketOnly(const CLOUDURI& location);

// Says once per bucket (`bucket`: "s3://name", "gs://name", "az://account/name"), on standard
// error and in the log, that the bucket keeps no POSIX attributes: what works with default
// modes, what is refused, and the tovimgr command that turns them on.
void NoteBucketWithoutPosix(const std::string& bucket);

// Says on standard error, once per text (its numbers aside), why the credentials of `bucket` ("gs://name",
// "az://account/name") were not taken (`text`: a failed token exchange with its URI and
// answer, an account key that is not base64, a key the service does not take), and keeps the
// text as the bucket's last credential failure. Thread-safe.
void NoteCredentialFailure(const std::string& bucket, const std::string& text);
// The last text NoteCredentialFailure kept for `bucket`, or "".
std::string CredentialFailureOf(const std::string& bucket);

// A look at a bucket's top lists the entries there and keeps them as the top's listing (clients
// of a top are handed out without settling the bucket's POSIX mode): the mode is settled first,
// or the entries' links and attributes would be missing from that listing until it expires.
// `t` holds `client`, `slot`, `cloud` and `location`; `manager` hands out `Client`s; `Slot` is
// the metadata slot made over one.
template <typename Client, typename Slot, typename Manager, typename Target>
void SettlePosixModeOfTop(Target& t, Manager* manager) {
  if (t.client == nullptr || !NamesBucketOnly(t.location) || t.client->ResolvedPosixMode() != 0)
    return;
  if (auto settled = manager->template GetClientAs<Client>(t.cloud, false)) {
    t.client = std::move(settled);
    t.slot = std::make_shared<Slot>(t.client);
  }
}

// A stat answer from a cache record: kind and mode, size, owner and times (the record's POSIX
// block when it has one, else its listing time), one link, `device` as st_dev.
void StatFromRecord(const CloudList::TransportRecord& record, uint32_t device, PosixStat& st);
// The inode number of a record's name: one number for a directory whether its record came
// from a listing's prefix ("d/") or from a marker or a mkdir ("d"), so that it stays the same
// while the mount runs (tar saw a directory it worked in change its number), and one for a
// file however often it is written (SQLite takes a changed number for a database moved away).
uint64_t InodeOfRecord(const CloudList::TransportRecord& record);
// The stat answer of a back end's top directory (the list of its buckets): read-only.
void StatOfTop(uint32_t device, uint64_t inode, PosixStat& st);

// The listing of a back end's top directory: one directory entry per bucket paired in the
// credential store under `provider` ("s3", "gs"). A store without pairings lists empty.
void ListPairedBuckets(const std::string& provider, DirListing& listing);

// Polls the create-requested mark of `path` until it is gone (soon at first, then every 10 ms):
// 0, or -1 with errno EIO when it outlived `limit`.
int WaitForCreateMark(CommonCacheMetadataMap& cache, const std::string& path,
                      std::chrono::milliseconds limit);

// Writes the marker of a directory whose mkdir has answered 0 (`write`: 0, or -1 with errno),
// trying again with a doubling delay while it fails, as an upload is behind its close: for
// the upload retry time, but at most 45 s (the last write's own tries may take longer), so
// that a back end's end, which waits for its marker tasks (MarkerTasks::WaitAtExit), outlasts
// it. 0, or -1 with the last errno.
int WriteDirectoryMarker(const std::function<int()>& write, const std::string& directory);

// The one report of a marker WriteDirectoryMarker gave up (`error`: its last errno): the
// directory whose mkdir answered 0 is not in the bucket.
void ReportMarkerGivenUp(const std::string& directory, int error);

// The directory markers a back end is writing behind their mkdir (each of a task on the
// general pool), by directory. A mkdir answered 0 before its marker was stored, so the end of
// the process waits for them as for uploads: a request still running when the exit handlers
// free what it needs (OpenSSL's state, the logger) would crash or vanish without a word.
// Thread-safe; shared with the tasks, which may outlive their file system's end.
class MarkerTasks {
 public:
  // A task for `directory` starts; every Begin is matched by one End.
  void Begin(const std::string& directory);
  void End(const std::string& directory);
  // Waits until no task is left, at most `limit`. True when none is.
  bool WaitIdle(std::chrono::milliseconds limit) const;
  // At the end of the service: says what it waits for (how many markers, the first
  // directories), waits at most `limit`, and reports at ERROR the directories whose markers
  // are still not stored then. True when every task ended.
  bool WaitAtExit(std::chrono::milliseconds limit) const;

  // How long the end of the service waits: longer than a task can last.
  static constexpr std::chrono::minutes kExitLimit{3};

 private:
  std::vector<std::string> NamesLocked() const;  // the first eleven, for FirstNames

  mutable std::mutex mutex_;  // guards pending_
  mutable std::condition_variable changed_;
  std::multiset<std::string> pending_;
};

// A bucket has no capacity to tell: a large fixed volume keeps df and the free-space checks of
// copying programs working.
void FillBucketStatfs(StatfsRecord& record, uint32_t fs_id, uint64_t max_name);

// ---- the caller's own extended attributes ----
// A path's "user.*" attributes travel as one custom metadata value of the object that carries
// them (the file, or a directory's marker): "1:" and the Base64 text of the encoded set.

// The metadata key of that value.
inline constexpr char kUserXattrsKey[] = "tovi-xattrs";

using UserXattrSet = std::map<std::string, std::string>;

// True for the "user.*" names a caller keeps (not the "user.qb.*" control names).
bool IsUserXattrName(const char* name);
// True for a name setxattr can store: a user name without NUL bytes, at most XATTR_NAME_MAX
// bytes long.
bool IsStorableUserXattrName(const std::string& name);
// True for the control names ("user.qb.*" and "qb.dircacheReset").
bool IsControlXattrName(const char* name);
// The control name that switches a bucket's POSIX attributes on or off for this process.
inline constexpr char kBucketPosixXattr[] = "user.qb.bucketPosix";
// The stored value of `set`.
std::string EncodeUserXattrs(const UserXattrSet& set);
// The set in a stored value, without the entries whose names are not storable; false for a
// value this code did not write (the caller reports EIO and changes nothing).
bool DecodeUserXattrs(const std::string& text, UserXattrSet& set);
// Sets `name` to `value` in `set`, or removes it (`remove`), as setxattr's flags ask:
// 0, or EEXIST (XATTR_CREATE, present) or ENODATA (XATTR_REPLACE or removal, absent).
int ChangeUserXattr(UserXattrSet& set, const std::string& name, const std::string& value,
                    int flags, bool remove);
// getxattr's answer from `set`: the value of `name` copied into `buffer` (a null buffer with
// size 0 asks for the length only) and its length in `size`; false with ENODATA (absent) or
// ERANGE (the buffer is too small).
bool AnswerUserXattr(const UserXattrSet& set, const char* name, void* buffer, size_t& size);

// In the records of one directory listing from `from` on: a file whose name is also a
// directory's (objects "a" and "a/b" both stored) is left out, so that the directory and what
// lies below it show; the first such file is named in a WARNING. The number left out. Only for
// listings with a delimiter (a flat listing names every key, which moves and deletes need).
size_t DropFilesShadowedByDirectories(TransportList& out, size_t from);

}  // namespace tovi

#include "tovifs/cloud/Credentials.h"
#include "tovifs/files/UploadLimits.h"
#include "tovifs/metadata/CloudListing.h"

namespace tovi {

// Writes the answer of the bucket-existence attribute ("user.qb.zovuvBucket"): 1 when `found`,
// else 0, in the width the caller's buffer size asks for: 1, 2, 4 or 8 bytes (native order); 3
// writes 2, 5 to 7 and more than 8 write 4. `size` becomes the width written, so a read with a
// large buffer answers the same 4 bytes as the size query does. Requires a buffer of `size` > 0
// bytes.
void WriteBucketFlag(void* buffer, uint64_t& size, bool found);

// The listing settings the metadata cache reads from a bucket's credentials.
ListingSettings ListingSettingsOf(const Credentials& credentials);
// The part-size overrides of a bucket's credentials.
PartSizeOptions PartSizeOptionsOf(const Credentials& credentials);

}  // namespace tovi
