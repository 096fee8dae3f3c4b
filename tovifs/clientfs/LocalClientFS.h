// The ClientFS of the local POSIX file system, and the path and stat helpers the local and
// test back ends share.
#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

#include "tovifs/clientfs/ClientFS.h"

namespace tovi {

// The local back end. Keeps no state besides its root, fixed at construction; every
// operation is thread-safe. Paths longer than PATH_MAX fail with ENAMETOOLONG (they are never
// cut). Path forms (root R, path P):
//   joined: R, "/" when R is not empty and P does not start with "/", then P;
//   native (newStat, utimes): R, "/" when R is not empty and P starts with "/", then
//     ToNativePath(P) unless P is a single "/".
class LocalClientFS : public ClientFS {
 public:
  explicit LocalClientFS(const char* root = nullptr) : root_(root != nullptr ? root : "") {}

  int rm(const char* path) override;
  // Extended attributes are not offered: ENOTSUP, false (removeXattr sets ENOTSUP only for a
  // non-empty path).
  bool setXattr(const char* path, const char* name, const void* value, uint64_t size,
                int flags) override;
  bool getXattr(const char* path, const char* name, void* buffer, uint64_t& size) override;
  bool listXattr(const char* path, std::vector<std::string>& names) override;
  bool removeXattr(const char* path, const char* name) override;
  int mkdir(const char* path, uint32_t mode) override;
  int rmdir(const char* path) override;
  // A null or empty path on either side: -1 with errno untouched. no_replace refuses an
  // existing target with EEXIST; otherwise the target is replaced.
  int rename(const char* old_path, const char* new_path, bool no_replace) override;
  // Opens the joined form with the POSIX part of flags (plus O_CLOEXEC) and mode & 07777.
  std::unique_ptr<ClientFile> open(const char* path, int flags, uint32_t mode) override;
  // Lists the joined form of path; entries get file id and cookie = their index, and
  // directories a default attribute record. "." and ".." are passed through.
  int readDir(const char* path, DirListing& listing, bool prefetch) override;
  // open with the access mode and O_CREAT / O_TRUNC / O_EXCL replaced by read-write plus
  // create, truncate and exclusive, and 0600 added to mode.
  std::unique_ptr<ClientFile> openExclusive(const char* path, int flags, uint32_t mode) override;
  // lstat of the native form: type (directory, symbolic link, else regular), mode with 0600
  // (0400 without owner write permission), link count 1, owner and group 0, size, blocks of
  // 512, device and file id 0, times.
  std::unique_ptr<NFSFileAttrib> newStat(const char* path) override;
  // stat(2) of the joined form; *posix_mode (when given) becomes false.
  int stat(const char* path, PosixStat& st, bool hint, bool* posix_mode) override;
  // lstat(2) of the joined form: a symbolic link reports itself. 0, or -1 with errno.
  int LinkStat(const char* path, PosixStat& st) const;
  bool isOfType(const char* path, bool non_directory) override;
  // Applies, on the native form, exactly the fields given: permission bits (chmod), owner
  // and/or group (chown), size (truncate; a missing file fails with ENOENT), and each time
  // that is given (the other kept). False with errno when any step fails; a null or empty
  // path fails with EINVAL.
  bool utimes(const char* path, const SetAttrRecord& attrs) override;
  // The target of a symbolic link (hard_link is always false): "" with EINVAL for anything
  // that is not a readable symbolic link, a missing path included (ENAMETOOLONG for a path
  // that is too long).
  std::string readlink(const char* path, bool& hard_link) override;
  // link(2) and symlink(2) on the joined forms (the symbolic link's target is stored as given).
  bool link(const char* existing_path, const char* new_path) override;
  bool symlink(const char* target, const char* link_path) override;
  // Statistics of the root (the current directory for an empty root), whatever the path.
  int statfs(StatfsRecord& record, const char* path) override;
  // ENOTSUP (for a non-empty path), false.
  bool getPathLimits(const char* path, uint64_t& max_path, uint64_t& max_name) override;
  bool pathQuery(const char* path, int64_t length) override;

  // The extended attributes of the joined form itself (a symbolic link is not followed), for
  // back ends that keep attributes on local files. Same conventions as the ClientFS
  // operations: flags as for setxattr(2); getXattr with a null buffer or a capacity of 0 asks
  // for the length, a value longer than the capacity fails with ERANGE; listXattr appends.
  // False with errno on failure (a null or empty path or name: EINVAL).
  bool SetNativeXattr(const char* path, const char* name, const void* value, uint64_t size,
                      int flags) const;
  bool GetNativeXattr(const char* path, const char* name, void* buffer, uint64_t& size) const;
  bool ListNativeXattr(const char* path, std::vector<std::string>& names) const;
  bool RemoveNativeXattr(const char* path, const char* name) const;

  const std::string& Root() const { return root_; }
  // The joined form of path, or false with ENAMETOOLONG when it would exceed PATH_MAX.
  bool JoinedForm(const char* path, std::string& out) const;
  // The native form of path, or false with ENAMETOOLONG.
  bool NativeForm(const char* path, std::string& out) const;

 private:
  const std::string root_;
};

// Splits path at every "/" (empty components and "." dropped; ".." removes the last kept
// component, or is kept only with keep_leading_dot_dot when nothing is left to remove).
// absolute receives whether the path starts with "/".
std::vector<std::string> SplitPathComponents(const std::string& path, bool keep_leading_dot_dot,
                                             bool* absolute);
// The components of path joined with "/", starting with "/" unless keep_relative counts (the
// path does not start with "/"). An empty component list gives "".
std::string ToNativePath(const std::string& path, bool keep_relative);

// Converts a stat(2) record.
void StatToPosixStat(const struct stat& native, PosixStat& st);
// stat(2) of path into st (untouched on failure). 0, or -1 with errno.
int LocalStatPath(const std::string& path, PosixStat& st);
int LocalStatCString(const char* path, PosixStat& st);
// Sets the length of the file at path; a missing file fails with ENOENT (it is not created).
// 0, or -1 with errno.
int OSAL_truncate(const char* path, int64_t length);

}  // namespace tovi
