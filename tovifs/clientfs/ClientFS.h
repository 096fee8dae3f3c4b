// The file-system interface every storage back end implements (local disk, test back ends,
// cloud file systems, the aggregate over a selector), with the attribute-change record it
// takes. The stat record and the listing records (shared with the record store) are in
// tovifs/foundation/FileRecords.h.
//
// Result convention of every ClientFS and ClientFile operation:
//   - int results: 0 (or a count / ticket) on success, -1 on failure;
//   - bool results: true on success, false on failure;
//   - pointer / owned results: null on failure; string results: empty on failure;
//   - on failure errno is set by its <errno.h> name, unless the operation's comment says
//     otherwise. A back end that does not support an operation fails it with ENOTSUP.
// Paths are zero-terminated UTF-8 texts, already resolved for the back end that receives them
// (a back end never follows links or working directories itself). Sizes, offsets and times
// are 64-bit.
//
// Thread safety: the interface takes no lock; any operation may run on many threads at once.
// Each back end guards whatever state it keeps.
#pragma once

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "tovifs/clientfs/OpenFlags.h"
#include "tovifs/foundation/FileRecords.h"

namespace tovi::win32 {
// The file-system statistics record filled by the platform's statfs shim.
struct StatfsRecord;
}  // namespace tovi::win32

namespace tovi {

class ClientFile;
using win32::StatfsRecord;

// The attribute-change record taken by ClientFS::utimes. A field holding its "keep" value is
// left unchanged: kKeep32 for mode, uid and gid, kKeep64 for size, tv_sec == kKeepTime for a
// time.
struct SetAttrRecord {
  static constexpr uint32_t kKeep32 = 0xFFFFFFFFu;
  static constexpr uint64_t kKeep64 = ~uint64_t{0};
  static constexpr int64_t kKeepTime = -1;

  uint32_t mode = kKeep32;
  uint32_t uid = kKeep32;
  uint32_t gid = kKeep32;
  uint64_t size = kKeep64;
  PosixTime atime{kKeepTime, 0};
  PosixTime mtime{kKeepTime, 0};

  bool HasMode() const { return mode != kKeep32; }
  bool HasUid() const { return uid != kKeep32; }
  bool HasGid() const { return gid != kKeep32; }
  bool HasSize() const { return size != kKeep64; }
  bool HasAtime() const { return atime.tv_sec != kKeepTime; }
  bool HasMtime() const { return mtime.tv_sec != kKeepTime; }
};

// The file-system interface. Holds no data. Virtual operations are declared in the order of
// the interface's table; back ends that extend it (RemoteClientFS, AggregateClientFS) append
// after these.
class ClientFS {
 public:
  ClientFS() = default;
  ClientFS(const ClientFS&) = delete;
  ClientFS& operator=(const ClientFS&) = delete;

  // 1. Removes the file (not a directory) at path. int.
  virtual int rm(const char* path) = 0;
  // 2. Sets an extended attribute; flags are those of setxattr(2) (XATTR_CREATE /
  // XATTR_REPLACE), passed through. bool.
  virtual bool setXattr(const char* path, const char* name, const void* value, uint64_t size,
                        int flags) = 0;
  // 3. Reads an extended attribute. On entry size is the capacity of buffer (buffer may be
  // null to ask for the length); on success size is the value's length. bool.
  virtual bool getXattr(const char* path, const char* name, void* buffer, uint64_t& size) = 0;
  // 4. Appends the names of the path's extended attributes to names. bool.
  virtual bool listXattr(const char* path, std::vector<std::string>& names) = 0;
  // 5. Removes one extended attribute. bool.
  virtual bool removeXattr(const char* path, const char* name) = 0;
  // 6. Creates a directory with the permission bits of mode. int.
  virtual int mkdir(const char* path, uint32_t mode) = 0;
  // 7. Removes an empty directory. int.
  virtual int rmdir(const char* path) = 0;
  // 8. Moves old_path to new_path. With no_replace, an existing new_path is not replaced
  // (callers test this themselves before calling). int.
  virtual int rename(const char* old_path, const char* new_path, bool no_replace) = 0;
  // 9. Opens (with O_CREAT, creates) the file; flags is the open-flag word (OpenFlags.h),
  // mode the permission bits for a new file. The result stands for one open of the file;
  // null with errno on failure.
  virtual std::unique_ptr<ClientFile> open(const char* path, int flags, uint32_t mode) = 0;
  // 10. Appends one entry per directory entry to listing. prefetch is true when the caller
  // lists ahead of need; a back end may pick a cheaper listing for it. 0 or -1.
  virtual int readDir(const char* path, DirListing& listing, bool prefetch) = 0;
  // 11. Creates and opens a new file that must not exist (exclusive create). null on failure.
  virtual std::unique_ptr<ClientFile> openExclusive(const char* path, int flags,
                                                    uint32_t mode) = 0;
  // 12. The attributes of path as a new record; null with errno when the path does not exist.
  virtual std::unique_ptr<NFSFileAttrib> newStat(const char* path) = 0;
  // 13. Fills st for path. hint: the caller needs only existence and file type. When
  // posix_mode is not null it receives whether the path's bucket is in POSIX mode (false on
  // back ends without buckets). int.
  virtual int stat(const char* path, PosixStat& st, bool hint, bool* posix_mode) = 0;
  // 14. non_directory false: true when path exists and is a directory; non_directory true:
  // true when it exists and is not a directory. A failing stat gives false.
  virtual bool isOfType(const char* path, bool non_directory) = 0;
  // 15. Applies every field of attrs that is not marked "keep": mode, owner and group, size,
  // then the times. bool; nothing is reported as done that was not done.
  virtual bool utimes(const char* path, const SetAttrRecord& attrs) = 0;
  // 16. The target of a link entry. hard_link is set when the entry is a hard link (the target
  // is then the linked entry's path) and cleared for a symbolic link. Empty with errno on
  // failure (EINVAL: not a link).
  virtual std::string readlink(const char* path, bool& hard_link) = 0;
  // 17. Creates a hard link new_path to existing_path. bool; EXDEV across back ends.
  virtual bool link(const char* existing_path, const char* new_path) = 0;
  // 18. Copies a file within one back end. Default: false, nothing done, errno left as it is
  // (callers must not read errno after it).
  virtual bool copy(const char* /*source*/, const char* /*target*/, unsigned /*flags*/) {
    return false;
  }
  // 19. Copies source to target inside the storage service without moving the data through
  // this machine. length is the byte count asked for (negative: the whole file). 0 on success,
  // any other value on failure (the caller then copies through open files).
  // Default: errno ENOTSUP, -1.
  virtual int remoteCopy(const std::string& /*source*/, const std::string& /*target*/,
                         int64_t /*length*/) {
    errno = ENOTSUP;
    return -1;
  }
  // 20. The back end that serves both paths (so that ClientFile::control may be used between
  // two files of it); null when they lie on different back ends or it cannot tell.
  // Default: null.
  virtual ClientFS* sameClientFS(const std::string& /*first*/, const std::string& /*second*/) {
    return nullptr;
  }
  // 21. Creates a symbolic link at link_path that points to target. bool.
  virtual bool symlink(const char* target, const char* link_path) = 0;
  // 22. File-system statistics for path. int.
  virtual int statfs(StatfsRecord& record, const char* path) = 0;
  // 23 to 26. Constant capability answers (false, false, true, true).
  virtual bool featureFlagA() { return false; }
  virtual bool featureFlagB() { return false; }
  virtual bool featureFlagC() { return true; }
  virtual bool featureFlagD() { return true; }
  // 27, 28. Destruction through a ClientFS pointer destroys the whole back end.
  virtual ~ClientFS() = default;
  // 29. The longest path and the longest name (path element) the back end accepts at path;
  // true when it could answer.
  virtual bool getPathLimits(const char* path, uint64_t& max_path, uint64_t& max_name) = 0;
  // 30. Sets the length of the file at path (truncate by path); length is not negative.
  // bool.
  virtual bool pathQuery(const char* path, int64_t length) = 0;
  // 31. Switches the forced POSIX mode of the bucket named by location on or off.
  // Always 0. Default: does nothing.
  virtual int bucketQuery(const std::string& /*location*/, bool /*enable*/) { return 0; }
  // 32. The stats of entries of directory `directory` (as stat takes paths), named by
  // `names` (plain names, no "/"), as a directory listing wants them: for each name, where the
  // back end can tell cheaply that stat(directory + "/" + name) answers a plain file (no
  // directory, no link of either kind), out[i] gets that answer (answer kListedStat); where
  // that stat fails with an error it reports only once (kListedFailed, error its errno);
  // everything else stays kListedAsk, for the caller to stat by name. `out` has one element
  // per name. Default: answers nothing.
  enum ListedAnswer : uint8_t { kListedAsk = 0, kListedStat = 1, kListedFailed = 2 };
  struct ListedStat {
    ListedAnswer answer = kListedAsk;
    int error = 0;
    PosixStat st;
  };
  virtual void statListed(const char* /*directory*/, const std::vector<std::string>& /*names*/,
                          std::vector<ListedStat>& /*out*/) {}
  // The stored version an open for reading of `path` reads now, as far as this mount knows
  // without asking the service (the text of ClientFile::openedVersion), or empty when it
  // cannot say (a write of the path open or being stored, a failure to report, no record).
  // Default empty.
  virtual std::string currentVersion(const char* /*path*/) { return std::string(); }
  // A name of the file at `path` that stays when `path` goes: another hard link of it, in the
  // form `path` has (where a back end keeps the file's bytes under one of its names, the name
  // that holds them once `path` is gone). Empty when the file has no other name or the back
  // end cannot tell (default); errno is kept.
  virtual std::string otherLinkName(const char* /*path*/) { return std::string(); }
};

}  // namespace tovi

// ClientFS::open and openExclusive hand out ClientFile objects.
#include "tovifs/clientfs/ClientFile.h"
