// The local back end over POSIX calls.
#include "tovifs/clientfs/LocalClientFS.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "platform/win32/PosixShims.h"
#include "tovifs/clientfs/LocalClientFile.h"
#include "tovifs/foundation/ProcessLogger.h"

namespace tovi {

namespace {

// Serves file-system operations on local paths by turning each caller path into a native one and
// making the matching system call. Most path operations build the name with JoinedForm, which puts
// the root in front and leaves the rest as given; newStat and utimes use NativeForm, which also
// resolves dots in the text. Failures come back as -1, false, null or an empty string, with the
// detail in errno, so steps that clean up or log after a failure save errno first. The only state
// used here is root_, which these methods read and do not change. Opened files leave as
// LocalClientFile objects built around the new descriptor.
bool Empty(const char* path) { return path == nullptr || path[0] == '\0'; }

bool FitsPathMax(const std::string& path) {
  // PATH_MAX counts the terminating null byte, so a path of exactly PATH_MAX bytes is already too
  // long.
  if (path.size() >= PATH_MAX) {
    errno = ENAMETOOLONG;
    return false;
  }
  return true;
}

PosixTime TimeOf(const struct timespec& ts) { return PosixTime{ts.tv_sec, ts.tv_nsec}; }

}  // namespace

void StatToPosixStat(const struct stat& native, PosixStat& st) {
  // Resetting first keeps stale values out of any field that is not copied below.
  st = PosixStat{};
  st.st_dev = static_cast<uint64_t>(native.st_dev);
  st.st_ino = static_cast<uint64_t>(native.st_ino);
  st.st_mode = native.st_mode;
  st.st_nlink = static_cast<uint32_t>(native.st_nlink);
  st.st_uid = native.st_uid;
  st.st_gid = native.st_gid;
  st.st_rdev = static_cast<uint64_t>(native.st_rdev);
  st.st_size = static_cast<int64_t>(native.st_size);
  st.st_atim = TimeOf(native.st_atim);
  st.st_mtim = TimeOf(native.st_mtim);
  st.st_ctim = TimeOf(native.st_ctim);
}

int LocalStatPath(const std::string& path, PosixStat& st) { return LocalStatCString(path.c_str(), st); }

// Follows a final link, so the result describes the link's target; LinkStat describes the link
// itself.
int LocalStatCString(const char* path, PosixStat& st) {
  struct stat native;
  if (path == nullptr) {
    errno = EFAULT;
    return -1;
  }
  if (::stat(path, &native) != 0) {
    return -1;
  }
  StatToPosixStat(native, st);
  return 0;
}

// Refuses bad input before the system call, each kind with its own errno: ENOENT for an empty or
// null path, EINVAL for a negative length, ENAMETOOLONG for an overlong path. The null check must
// come first, because FitsPathMax builds a std::string from the pointer.
int OSAL_truncate(const char* path, int64_t length) {
  if (Empty(path)) {
    errno = ENOENT;
    return -1;
  }
  if (length < 0) {
    errno = EINVAL;
    return -1;
  }
  if (!FitsPathMax(path)) {
    return -1;
  }
  if (::truncate(path, length) != 0) {
    // Logging may change errno, so the value is kept here and put back before returning.
    const int err = errno;
    LogPrintf(kLogError, "ERROR: OSAL_truncate: unable to truncate file %s to length %lld: %s\n",
                 path, static_cast<long long>(length), std::strerror(err));
    errno = err;
    return -1;
  }
  return 0;
}

// Works on the text alone and never looks at the disk, so a ".." after a link name removes that
// name, whatever the link points to. "a/../../b" gives {"..", "b"} with keep_leading_dot_dot and
// {"b"} without it.
std::vector<std::string> SplitPathComponents(const std::string& path, bool keep_leading_dot_dot,
                                             bool* absolute) {
  if (absolute != nullptr) {
    *absolute = !path.empty() && path[0] == '/';
  }
  std::vector<std::string> parts;
  size_t start = 0;
  // The condition includes start == size, so a trailing slash yields one last empty part, which is
  // skipped; start then passes the size and the loop ends.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) {
      end = path.size();
    }
    const std::string part = path.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") {
      continue;
    }
    if (part == "..") {
      // A kept ".." must not be popped by the next one: "../.." has to stay two steps up.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (keep_leading_dot_dot) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  return parts;
}

// Without keep_relative the result starts with a slash even for a relative input: "a/./b/../c"
// becomes "/a/c", or "a/c" with keep_relative. A path that cancels out entirely, such as "a/..",
// gives an empty string.
std::string ToNativePath(const std::string& path, bool keep_relative) {
  const bool relative = keep_relative && !(!path.empty() && path[0] == '/');
  bool absolute = false;
  const std::vector<std::string> parts = SplitPathComponents(path, false, &absolute);
  if (parts.empty()) {
    return std::string();
  }
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0 || !relative) {
      out += '/';
    }
    out += parts[i];
  }
  return out;
}

// With root "/data", both "a" and "/a" become "/data/a", and a null or empty path becomes
// "/data/". Without a root the path passes through unchanged, so a relative one depends on the
// working directory. Dots are left for the kernel to resolve.
bool LocalClientFS::JoinedForm(const char* path, std::string& out) const {
  const std::string p = path != nullptr ? path : "";
  out = root_;
  if (!root_.empty() && (p.empty() || p[0] != '/')) {
    out += '/';
  }
  out += p;
  return FitsPathMax(out);
}

// With root "/data", "/a/../b" becomes "/data/b": the separator is added here and the one from
// ToNativePath is cut off.
bool LocalClientFS::NativeForm(const char* path, std::string& out) const {
  const std::string p = path != nullptr ? path : "";
  out = root_;
  if (!root_.empty() && !p.empty() && p[0] == '/') {
    out += '/';
  }
  if (p != "/") {
    const std::string native = ToNativePath(p, false);
    // With a root the separator is already there.
    out += (!root_.empty() && !native.empty() && native[0] == '/') ? native.substr(1) : native;
  }
  // A bare "/" skips the conversion above, so without a root it has to be restored here.
  if (out.empty() && p == "/") {
    out = "/";
  }
  return FitsPathMax(out);
}

// unlink removes a final link itself, not the file it points to.
int LocalClientFS::rm(const char* path) {
  std::string joined;
  if (!JoinedForm(path, joined)) {
    return -1;
  }
  return ::unlink(joined.c_str());
}

// The interface's attribute calls are refused here; the Native variants below do the real work.
bool LocalClientFS::setXattr(const char*, const char*, const void*, uint64_t, int) {
  errno = ENOTSUP;
  return false;
}

bool LocalClientFS::getXattr(const char*, const char*, void*, uint64_t&) {
  errno = ENOTSUP;
  return false;
}

bool LocalClientFS::listXattr(const char*, std::vector<std::string>&) {
  errno = ENOTSUP;
  return false;
}

bool LocalClientFS::removeXattr(const char* path, const char*) {
  if (!Empty(path)) {
    errno = ENOTSUP;
  }
  return false;
}

// The l-prefixed system call acts on a final link itself instead of its target. A null value is
// accepted only with size 0, which stores an empty attribute.
bool LocalClientFS::SetNativeXattr(const char* path, const char* name, const void* value,
                                   uint64_t size, int flags) const {
  std::string joined;
  if (Empty(path) || Empty(name) || (value == nullptr && size != 0)) {
    errno = EINVAL;
    return false;
  }
  if (!JoinedForm(path, joined)) {
    return false;
  }
  return ::lsetxattr(joined.c_str(), name, value, static_cast<size_t>(size), flags) == 0;
}

// size is both input and output: it holds the buffer's capacity on entry and the value's length on
// success, and stays as it was on failure. A null buffer or a capacity of 0 asks for the length
// only.
bool LocalClientFS::GetNativeXattr(const char* path, const char* name, void* buffer,
                                   uint64_t& size) const {
  std::string joined;
  if (Empty(path) || Empty(name)) {
    errno = EINVAL;
    return false;
  }
  if (!JoinedForm(path, joined)) {
    return false;
  }
  const bool length_only = buffer == nullptr || size == 0;
  const ssize_t got = ::lgetxattr(joined.c_str(), name, length_only ? nullptr : buffer,
                                  length_only ? 0 : static_cast<size_t>(size));
  if (got < 0) {
    return false;
  }
  size = static_cast<uint64_t>(got);
  return true;
}

// Appends to names without clearing it first. A file with no attributes succeeds and adds nothing.
bool LocalClientFS::ListNativeXattr(const char* path, std::vector<std::string>& names) const {
  std::string joined;
  if (Empty(path)) {
    errno = EINVAL;
    return false;
  }
  if (!JoinedForm(path, joined)) {
    return false;
  }
  // The list can grow between asking for its length and reading it: ask again (bounded).
  for (int attempt = 0; attempt < 8; ++attempt) {
    const ssize_t needed = ::llistxattr(joined.c_str(), nullptr, 0);
    if (needed < 0) {
      return false;
    }
    std::string buffer(static_cast<size_t>(needed), '\0');
    // A second call with length 0 would only ask for the size again and could report bytes that
    // were never written, so an empty list skips it.
    const ssize_t got =
        needed == 0 ? 0 : ::llistxattr(joined.c_str(), buffer.data(), buffer.size());
    if (got < 0) {
      // ERANGE means the list outgrew the buffer; other errors are final.
      if (errno == ERANGE) {
        continue;
      }
      return false;
    }
    size_t start = 0;
    // Names arrive separated by null bytes. For "user.a" and "user.b", got is 14: the first name
    // ends at 6, the second runs from 7 to 13, and start then reaches 14 and ends the loop.
    while (start < static_cast<size_t>(got)) {
      const size_t end = buffer.find('\0', start);
      const size_t stop = end == std::string::npos ? static_cast<size_t>(got) : end;
      if (stop > start) {
        names.emplace_back(buffer, start, stop - start);
      }
      start = stop + 1;
    }
    return true;
  }
  errno = ERANGE;
  return false;
}

bool LocalClientFS::RemoveNativeXattr(const char* path, const char* name) const {
  std::string joined;
  if (Empty(path) || Empty(name)) {
    errno = EINVAL;
    return false;
  }
  if (!JoinedForm(path, joined)) {
    return false;
  }
  return ::lremovexattr(joined.c_str(), name) == 0;
}

// Unlike a file created by open, the new directory still loses the bits of the process umask.
int LocalClientFS::mkdir(const char* path, uint32_t mode) {
  std::string joined;
  if (!JoinedForm(path, joined)) {
    return -1;
  }
  return ::mkdir(joined.c_str(), static_cast<mode_t>(mode & 07777));
}

int LocalClientFS::rmdir(const char* path) {
  std::string joined;
  if (!JoinedForm(path, joined)) {
    return -1;
  }
  return ::rmdir(joined.c_str());
}

int LocalClientFS::rename(const char* old_path, const char* new_path, bool no_replace) {
  if (Empty(old_path) || Empty(new_path)) {
    return -1;
  }
  std::string from;
  std::string to;
  if (!JoinedForm(old_path, from) || !JoinedForm(new_path, to)) {
    return -1;
  }
  if (no_replace) {
    // The kernel checks and renames in one step, so no other process can create the target in
    // between; an existing target fails with EEXIST.
    return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
  }
  return ::rename(from.c_str(), to.c_str());
}

std::unique_ptr<ClientFile> LocalClientFS::open(const char* path, int flags, uint32_t mode) {
  std::string joined;
  if (!JoinedForm(path, joined)) {
    return nullptr;
  }
  if ((flags & (kOpenText | kOpenBinary)) == 0) {
    flags |= kOpenBinary;
  }
  // O_CLOEXEC keeps the descriptor from leaking into programs started with exec.
  const int posix_flags = PosixOpenFlags(flags) | O_CLOEXEC;
  const mode_t asked = static_cast<mode_t>(mode & 07777);
  int fd = -1;
  if ((posix_flags & O_CREAT) == 0) {
    fd = ::open(joined.c_str(), posix_flags);
  } else {
    // A file this call makes takes the mode given whole: the caller took its umask off
    // already, and the process umask would drop more bits, setuid, setgid and sticky among
    // them. Whether this call made the file is known only with O_EXCL; a name that exists (a
    // file, a directory, a link) is opened as asked and keeps its mode.
    fd = ::open(joined.c_str(), posix_flags | O_EXCL, asked);
    if (fd >= 0) {
      if (::fchmod(fd, asked) != 0) {
        // close and unlink can overwrite errno, so the fchmod error is kept. The file was made by
        // this call, so removing it destroys nothing that was there before.
        const int error = errno;
        ::close(fd);
        ::unlink(joined.c_str());
        errno = error;
        return nullptr;
      }
    } else if (errno == EEXIST && (posix_flags & O_EXCL) == 0) {
      // Reached only when the name exists and the caller did not ask for exclusive creation. The
      // first attempt failed before touching the file, so a requested O_TRUNC takes effect here.
      fd = ::open(joined.c_str(), posix_flags, asked);
    }
  }
  if (fd < 0) {
    return nullptr;
  }
  return std::make_unique<LocalClientFile>(fd, joined.c_str(), flags);
}

// Entries are appended as they are read, "." and ".." included, so after a failure the listing may
// hold part of the directory.
int LocalClientFS::readDir(const char* path, DirListing& listing, bool /*prefetch*/) {
  std::string joined;
  if (!JoinedForm(path, joined)) {
    return -1;
  }
  // opendir fails on an empty name, so no root and no path means the working directory.
  if (joined.empty()) {
    joined = ".";
  }
  DIR* dir = ::opendir(joined.c_str());
  if (dir == nullptr) {
    return -1;
  }
  const int dir_fd = ::dirfd(dir);
  uint64_t index = 0;
  for (;;) {
    // readdir returns null both at the end and on error; only an errno cleared beforehand tells
    // the two apart.
    errno = 0;
    struct dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      const int err = errno;
      ::closedir(dir);
      if (err != 0) {
        errno = err;
        return -1;
      }
      return 0;
    }
    auto item = std::make_unique<NFSEntry>();
    item->name = entry->d_name;
    // Both numbers are the entry's position in this listing, not its inode, so they can change
    // between listings.
    item->fileid = index;
    item->cookie = index;
    ++index;
    bool is_dir = entry->d_type == DT_DIR;
    // Some file systems do not report a type, and a link has to be followed to learn whether it
    // leads to a directory. A dangling link fails fstatat and counts as a non-directory.
    if (entry->d_type == DT_UNKNOWN || entry->d_type == DT_LNK) {
      struct stat st;
      is_dir = ::fstatat(dir_fd, entry->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode);
    }
    if (is_dir) {
      item->attrib = std::make_unique<NFSFileAttrib>();
      item->attrib->SetDefaults();
    }
    listing.push_back(std::move(item));
  }
}

// Replaces the caller's access mode with read-write and forces exclusive creation, so an existing
// name fails. The owner always gets read and write: mode 0444 becomes 0644.
std::unique_ptr<ClientFile> LocalClientFS::openExclusive(const char* path, int flags,
                                                         uint32_t mode) {
  flags &= ~(O_ACCMODE | O_CREAT | O_TRUNC | O_EXCL);
  flags |= O_RDWR | O_CREAT | O_TRUNC | O_EXCL;
  return open(path, flags, mode | 0600);
}

// Describes a final link itself, since it uses lstat. Owner, link count, device and file id are
// fixed values, not those on disk.
std::unique_ptr<NFSFileAttrib> LocalClientFS::newStat(const char* path) {
  std::string native;
  if (!NativeForm(path, native)) {
    return nullptr;
  }
  struct stat st;
  if (::lstat(native.c_str(), &st) != 0) {
    return nullptr;
  }
  auto attrib = std::make_unique<NFSFileAttrib>();
  attrib->SetDefaults();
  // Anything other than a directory or link, such as a pipe or device, is reported as a regular
  // file.
  uint32_t type_bits = S_IFREG;
  attrib->type = kNfsRegular;
  if (S_ISDIR(st.st_mode)) {
    type_bits = S_IFDIR;
    attrib->type = kNfsDirectory;
  } else if (S_ISLNK(st.st_mode)) {
    type_bits = S_IFLNK;
    attrib->type = kNfsSymlink;
  }
  // Permissions shrink to the owner's view: 0644 becomes 0600 and 0444 becomes 0400.
  attrib->mode = type_bits | ((st.st_mode & S_IWUSR) != 0 ? 0600u : 0400u);
  attrib->nlink = 1;
  attrib->uid = 0;
  attrib->gid = 0;
  attrib->size = static_cast<uint64_t>(st.st_size);
  attrib->used = static_cast<uint64_t>(st.st_size);
  attrib->blocksize = 512;
  // Rounds up to whole blocks: 513 bytes give 2, and 0 bytes give 0.
  attrib->blocks = (static_cast<uint64_t>(st.st_size) + 511) / 512;
  attrib->device = 0;
  attrib->fileid = 0;
  attrib->atime = {st.st_atim.tv_sec, static_cast<uint32_t>(st.st_atim.tv_nsec)};
  attrib->mtime = {st.st_mtim.tv_sec, static_cast<uint32_t>(st.st_mtim.tv_nsec)};
  attrib->ctime = {st.st_ctim.tv_sec, static_cast<uint32_t>(st.st_ctim.tv_nsec)};
  return attrib;
}

int LocalClientFS::stat(const char* path, PosixStat& st, bool /*hint*/, bool* posix_mode) {
  if (posix_mode != nullptr) {
    *posix_mode = false;
  }
  std::string joined;
  if (!JoinedForm(path, joined)) {
    return -1;
  }
  return LocalStatPath(joined, st);
}

int LocalClientFS::LinkStat(const char* path, PosixStat& st) const {
  std::string joined;
  // JoinedForm would turn a null path into the root, so null is refused before it.
  if (path == nullptr) {
    errno = EFAULT;
    return -1;
  }
  if (!JoinedForm(path, joined)) {
    return -1;
  }
  struct stat native;
  if (::lstat(joined.c_str(), &native) != 0) {
    return -1;
  }
  StatToPosixStat(native, st);
  return 0;
}

// A failed stat gives false for either question, so false alone does not prove the path has the
// other type. Links are followed: a link to a directory counts as one.
bool LocalClientFS::isOfType(const char* path, bool non_directory) {
  PosixStat st;
  if (stat(path, st, false, nullptr) != 0) {
    return false;
  }
  const bool is_dir = (st.st_mode & S_IFMT) == S_IFDIR;
  return non_directory ? !is_dir : is_dir;
}

// Applies only the attributes marked present, in the order mode, owner, size, times. A failure
// stops at that step and does not undo the earlier ones.
bool LocalClientFS::utimes(const char* path, const SetAttrRecord& attrs) {
  if (Empty(path)) {
    errno = EINVAL;
    return false;
  }
  std::string native;
  if (!NativeForm(path, native)) {
    return false;
  }
  // Callers resolve links before they get here, so a final link means the link itself
  // (a dangling one included): its owner and times change, and it has no mode of its own.
  struct stat st;
  if (::lstat(native.c_str(), &st) != 0) {
    return false;
  }
  const bool link = S_ISLNK(st.st_mode);
  if (attrs.HasMode() && !link &&
      ::chmod(native.c_str(), static_cast<mode_t>(attrs.mode & 07777)) != 0) {
    return false;
  }
  if (attrs.HasUid() || attrs.HasGid()) {
    // An id of -1 tells lchown to leave that owner or group unchanged.
    const uid_t uid = attrs.HasUid() ? static_cast<uid_t>(attrs.uid) : static_cast<uid_t>(-1);
    const gid_t gid = attrs.HasGid() ? static_cast<gid_t>(attrs.gid) : static_cast<gid_t>(-1);
    if (::lchown(native.c_str(), uid, gid) != 0) {
      return false;
    }
  }
  // Truncating would follow the link and change its target, so a size on a link is refused.
  if (attrs.HasSize() && link) {
    errno = EINVAL;
    return false;
  }
  if (attrs.HasSize()) {
    // A larger value would turn negative in the cast below.
    if (attrs.size > static_cast<uint64_t>(INT64_MAX)) {
      errno = EINVAL;
      return false;
    }
    if (OSAL_truncate(native.c_str(), static_cast<int64_t>(attrs.size)) != 0) {
      return false;
    }
  }
  // Times come last because truncating updates the modification time and would overwrite the one
  // set here.
  if (attrs.HasAtime() || attrs.HasMtime()) {
    struct timespec times[2];
    times[0].tv_sec = attrs.atime.tv_sec;
    // UTIME_OMIT leaves this time as it is on disk, so one time can be set without the other.
    times[0].tv_nsec = attrs.HasAtime() ? attrs.atime.tv_nsec : UTIME_OMIT;
    times[1].tv_sec = attrs.mtime.tv_sec;
    times[1].tv_nsec = attrs.HasMtime() ? attrs.mtime.tv_nsec : UTIME_OMIT;
    if (!attrs.HasAtime()) {
      times[0].tv_sec = 0;
    }
    if (!attrs.HasMtime()) {
      times[1].tv_sec = 0;
    }
    if (::utimensat(AT_FDCWD, native.c_str(), times, link ? AT_SYMLINK_NOFOLLOW : 0) != 0) {
      return false;
    }
  }
  return true;
}

// An empty result means failure, with the reason in errno; hard_link is always set to false.
std::string LocalClientFS::readlink(const char* path, bool& hard_link) {
  hard_link = false;
  std::string joined;
  if (!JoinedForm(path, joined)) {
    return std::string();
  }
  std::string target(PATH_MAX, '\0');
  const ssize_t n = ::readlink(joined.c_str(), target.data(), target.size());
  if (n < 0) {
    // Anything that is not a readable symbolic link (a missing path included) is "not a
    // link": callers walk on and let the operation itself report a missing path.
    if (errno != ENAMETOOLONG) {
      errno = EINVAL;
    }
    return std::string();
  }
  // The system call cuts a long target silently, so a completely full buffer may hold only part of
  // it and is treated as too long.
  if (static_cast<size_t>(n) >= target.size()) {
    errno = ENAMETOOLONG;
    return std::string();
  }
  if (n == 0) {
    errno = EINVAL;
    return std::string();
  }
  target.resize(static_cast<size_t>(n));
  return target;
}

bool LocalClientFS::link(const char* existing_path, const char* new_path) {
  std::string from;
  std::string to;
  if (!JoinedForm(existing_path, from) || !JoinedForm(new_path, to)) {
    return false;
  }
  return ::link(from.c_str(), to.c_str()) == 0;
}

// Only the link's own path gets the root; the target is stored exactly as given, and need not
// exist.
bool LocalClientFS::symlink(const char* target, const char* link_path) {
  std::string to;
  if (target == nullptr || target[0] == '\0') {
    errno = ENOENT;
    return false;
  }
  if (!JoinedForm(link_path, to)) {
    return false;
  }
  return ::symlink(target, to.c_str()) == 0;
}

// The path is ignored: the answer describes the file system holding the root, or the working
// directory without one.
int LocalClientFS::statfs(StatfsRecord& record, const char* /*path*/) {
  return win32::statfsWin32(root_.empty() ? "." : root_.c_str(), &record);
}

bool LocalClientFS::getPathLimits(const char* path, uint64_t&, uint64_t&) {
  if (!Empty(path)) {
    errno = ENOTSUP;
  }
  return false;
}

bool LocalClientFS::pathQuery(const char* path, int64_t) {
  if (!Empty(path)) {
    errno = ENOTSUP;
  }
  return false;
}

}  // namespace tovi
