// Name operations of AlternateFS: unlink and rmdir, mkdir, symlink, chown and hard links (made
// by the back end, or emulated by a copy or a second symbolic link where the two names lie on
// back ends that cannot link them), and the core's text helpers on open files.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/win32/PosixShims.h"
#include "tovifs/alternatefs/AlternateFS.h"
#include "tovifs/alternatefs/AlternateFSOperations_internal.h"
#include "tovifs/alternatefs/OpenPathRegistry.h"
#include "tovifs/clientfs/AggregateClientFS.h"
#include "tovifs/clientfs/HandleClientFile.h"
#include "tovifs/clientfs/RemoteClientFS.h"
#include "tovifs/clientfs/SelectClientFSImpl.h"
#include "tovifs/files/HeldAttributes.h"
#include "tovifs/foundation/OptionSet.h"
#include "tovifs/foundation/ProcessLogger.h"

namespace tovi {
namespace {

// The longest symbolic-link target Linux takes (PATH_MAX less its terminator).
constexpr size_t kMaxLinkTargetBytes = 4095;

bool EndsWith(const std::string& text, const char* suffix) {
  const size_t n = strlen(suffix);
  return text.size() >= n && text.compare(text.size() - n, n, suffix) == 0;
}

bool IsFakingHandle(ClientFile* file) {
  auto* faking = dynamic_cast<PossFakingHandleClientFile*>(file);
  return faking != nullptr && faking->isFaking();
}

// The first `count` components of a back end's remainder: its bucket (none for a count of 0,
// a back end whose whole store is one bucket).
std::string BucketOf(const char* remainder, int count) {
  std::string bucket;
  if (count <= 0) {
    return bucket;
  }
  int taken = 0;
  std::string part;
  for (const char* p = remainder != nullptr ? remainder : "";; ++p) {
    if (*p == '/' || *p == '\\' || *p == '\0') {
      if (!part.empty()) {
        bucket += (taken > 0 ? "/" : "") + part;
        part.clear();
        if (++taken == count) {
          break;
        }
      }
      if (*p == '\0') {
        break;
      }
    } else {
      part += *p;
    }
  }
  return bucket;
}

// How a path resolves for a name operation.
struct Resolved {
  std::string given;  // the absolute form of the caller's path
  std::string path;   // the resolved path, empty when nothing resolved
  ClientFS* serving = nullptr;
  uint32_t findings = 0;
};

}  // namespace

bool LinkLeavesBucket(AlternateFS& core, const std::string& given, const std::string& resolved,
                      uint32_t findings) {
  if ((findings & kResolveSymlink) == 0) {
    return false;
  }
  const OptionSet& options = OptionSet::Global();
  const auto level = static_cast<int8_t>(options.urifile);
  SelectResult from = core.Selector().Select(given.c_str(), level, options.cloud);
  auto* remote = from.first != core.LocalFS() ? dynamic_cast<RemoteClientFS*>(from.first) : nullptr;
  if (remote == nullptr) {
    return false;
  }
  SelectResult to = core.Selector().Select(resolved.c_str(), level, options.cloud);
  if (to.first != from.first) {
    return true;
  }
  // The bucket is counted in the back end's own form of the path (the remainder after the
  // selection), not in the namespace form the caller gave.
  const int count = remote->BucketComponentCount(from.second);
  return BucketOf(from.second, count) != BucketOf(to.second, count);
}

static Resolved ResolveForName(AlternateFS& core, int dir_fd, const char* path, int mode,
                               bool strict_with_dir_file) {
  const OptionSet& options = OptionSet::Global();
  Resolved out;
  ClientFilePtr dir_file;
  out.given = core.AbsolutePathAt(dir_fd, path, &dir_file);
  uint8_t level = options.urifile;
  uint8_t use_root = options.cloud ? 1 : 0;
  if (dir_file && (strict_with_dir_file || IsFakingHandle(dir_file.get()))) {
    level = 1;
    use_root = 0;
  }
  if (out.given.empty()) {
    errno = ENOENT;
    return out;
  }
  out.path = core.Resolve(out.given.c_str(), mode, level, use_root, &out.serving, &out.findings);
  if (out.path.empty()) {
    SetUnresolvedErrno();
    return out;
  }
  // A link stored in a bucket does not lead a change out of that bucket.
  if (LinkLeavesBucket(core, out.given, out.path, out.findings)) {
    LogPrintf(kLogWarning, "%s: a link leads outside its bucket to %s; not followed",
              out.given.c_str(), out.path.c_str());
    out.path.clear();
    errno = EACCES;
  }
  return out;
}

int AlternateFS::wrap_unlinkat(int dir_fd, const char* path, int flags) {
  if (path == nullptr) {
    errno = EINVAL;
    return -1;
  }
  // Changes held for files being written are recorded before a name goes (a held change of
  // the removed file itself has nothing left to record; its close then finds none).
  {
    const int saved = errno;
    HeldAttributes::Apply(std::string());
    errno = saved;
  }
  const std::string caller = path;
  if (caller.size() >= 2 && EndsWith(caller, "/.")) {
    errno = EINVAL;
    return -1;
  }
  if (caller.size() >= 3 && EndsWith(caller, "/..")) {
    errno = ENOTEMPTY;
    return -1;
  }
  Resolved target = ResolveForName(*this, dir_fd, path, kResolveNoLast, false);
  if (target.path.empty()) {
    return -1;
  }
  // A writer of the file hands its data over before the name goes.
  if (ClientFilePtr writer = ShareOpenFile(target.path, O_WRONLY, true).file) {
    writer->flush();
  }
  const bool directory = (flags & AT_REMOVEDIR) != 0;
  // A file open under this name loses its data with the name, unless another hard link still
  // names it.
  bool last_name = false;
  // With another hard link left: the name that keeps the file, which its open files follow.
  std::string other_name;
  std::vector<ClientFilePtr> followers;
  if (!directory && registry_->CountDescriptors(target.path) > 0) {
    PosixStat st;
    const bool file = RootFS()->stat(target.path.c_str(), st, false, nullptr) == 0 &&
                      !S_ISDIR(st.st_mode);
    last_name = file && st.st_nlink <= 1;
    if (last_name) {
      // The descriptors read on until their last close (the temporary-file idiom): what only
      // the bucket holds is read in while the object still stands.
      for (int fd : registry_->Descriptors(target.path)) {
        if (ClientFilePtr open = LookupDescriptor(fd)) open->keepBytesForRemoval();
      }
    } else if (file) {
      // The file lives on under its other names: its open files go on as files of one of
      // them, as after a rename (a back end that keeps the bytes under one name moves them
      // there, and what the files write later must follow the bytes, not the name that went).
      // What they hold is stored first, so that it moves with the bytes; a file that cannot
      // store it refuses the removal, as it would refuse a rename.
      other_name = RootFS()->otherLinkName(target.path.c_str());
      if (!other_name.empty()) {
        for (int fd : registry_->Descriptors(target.path)) {
          if (ClientFilePtr open = LookupDescriptor(fd)) {
            if (std::find(followers.begin(), followers.end(), open) == followers.end())
              followers.push_back(open);
          }
        }
        bool refused = false;
        for (const ClientFilePtr& open : followers) {
          refused = open->waitPending(other_name) != 0 || refused;
        }
        if (refused) {
          for (const ClientFilePtr& open : followers) open->onRenamed(target.path);
          LogPrintf(kLogError, "unlink %s: an open file of it cannot store its writes; refused",
                    target.path.c_str());
          errno = EIO;
          return -1;
        }
      }
    }
  }
  int result = directory ? RootFS()->rmdir(target.path.c_str()) : RootFS()->rm(target.path.c_str());
  int error = result == 0 ? 0 : errno;
  for (const ClientFilePtr& open : followers) {
    open->onRenamed(result == 0 ? other_name : target.path);
  }
  if (result == 0 && !directory && registry_->CountDescriptors(target.path) > 0) {
    if (last_name) {
      for (int fd : registry_->Descriptors(target.path)) {
        if (ClientFilePtr open = LookupDescriptor(fd)) open->onNameRemoved();
      }
    }
    // The open files no longer answer for the name (stat, a new open sharing them). Files that
    // followed their bytes to a remaining name answer for that name from now on, as after a
    // rename: a new open of it shares them, or it would read the object as it was before
    // their writes. Any other entry moves to a name of its own, never deleted at its close.
    static std::atomic<uint64_t> removals{0};
    const std::string entry_name =
        !followers.empty()
            ? other_name
            : target.path + "\x01(removed " + std::to_string(++removals) + ")";
    std::unique_lock<std::shared_mutex> lock(registry_->sharing_lock());
    // Joining the entry of the remaining name keeps that entry's own delete-after-close flag.
    const bool delete_after_close = !followers.empty() && registry_->GetDeleteAfterClose(entry_name);
    registry_->RenamePath(target.path, entry_name);
    registry_->SetDeleteAfterClose(entry_name, delete_after_close);
    if (!followers.empty()) {
      // Their records name the remaining name too: the release their program's close(2)
      // leaves pending is waited for by the opens of that name, and their close makes its kept
      // read-only files stale (lock order: registry, then the tables).
      std::lock_guard<std::mutex> files_lock(open_files_mutex_);
      for (const ClientFilePtr& open : followers) {
        auto it = open_files_.find(open.get());
        if (it != open_files_.end() && it->second.path == target.path) {
          it->second.path = other_name;
        }
      }
    }
  }
  MarkParentListingsDirty(target.path);
  if (result != 0 && directory && error == ENOTSUP && IsBucketRootPath(*this, target.path)) {
    // A bucket has no directory object of its own to remove.
    errno = 0;
    return 0;
  }
  MarkSharedOpensOfPath(target.path, 1);
  errno = error;
  return result;
}

int AlternateFS::wrap_mkdirat(int dir_fd, const char* path, uint32_t mode) {
  if (path == nullptr) {
    errno = EINVAL;
    return -1;
  }
  const std::string caller = path;
  if (caller == "." || caller == ".." || EndsWith(caller, "/.") || EndsWith(caller, "/..") ||
      EndsWith(caller, "\\.") || EndsWith(caller, "\\..")) {
    errno = EINVAL;
    return -1;
  }
  Resolved target = ResolveForName(*this, dir_fd, path, kResolveFollow2, false);
  if (target.path.empty()) {
    return -1;
  }
  if (RootFS()->mkdir(target.path.c_str(), mode & 07777) != 0) {
    if (errno == ENOTSUP && IsBucketRootPath(*this, target.path)) {
      errno = 0;
      return 0;
    }
    return -1;
  }
  // The new directory belongs to the mounting user and has the mode asked for (the caller's
  // umask already applied); a back end without owners or modes keeps its own.
  const int saved = errno;
  SetAttrRecord owner;
  owner.uid = static_cast<uint32_t>(win32::getuidWin32());
  owner.mode = (mode & 07777) | S_IFDIR;
  RootFS()->utimes(target.path.c_str(), owner);
  errno = saved;
  MarkParentListingsDirty(target.path);
  return 0;
}

bool AlternateFS::wrap_symlinkat(const char* target, int dir_fd, const char* link_path) {
  if (target == nullptr || link_path == nullptr) {
    errno = EINVAL;
    return false;
  }
  Resolved link = ResolveForName(*this, dir_fd, link_path, kResolveFollow2, true);
  if (link.path.empty()) {
    if (errno == ELOOP || errno == EACCES) {
      return false;
    }
    errno = ENODEV;
    return false;
  }
  std::string text = target;
  const OptionSet& options = OptionSet::Global();
  const bool link_remote = link.serving != nullptr && link.serving != LocalFS() &&
                           dynamic_cast<RemoteClientFS*>(link.serving) != nullptr;
  SelectResult to = selector_->Select(target, static_cast<int8_t>(options.urifile), options.cloud);
  auto* target_remote = to.first != LocalFS() ? dynamic_cast<RemoteClientFS*>(to.first) : nullptr;
  if (link_remote && target_remote != nullptr) {
    // A link into a cloud is stored as a location that every mount can follow.
    text =
        std::string(target_remote->FsTypeName()) + "://" + (to.second != nullptr ? to.second : "");
    if (!target_remote->CheckCloudPath(to.second)) {
      errno = ENAMETOOLONG;
      return false;
    }
  } else if (link_remote && text.size() > kMaxLinkTargetBytes) {
    // A relative target (or one outside the clouds) is the link's content, stored in its link
    // records, not a key: Linux's limit holds.
    errno = ENAMETOOLONG;
    return false;
  }
  if (!RootFS()->symlink(text.c_str(), link.path.c_str())) {
    return false;
  }
  const int saved = errno;
  MarkParentListingsDirty(link.path);
  errno = saved;
  return true;
}

int AlternateFS::wrap_fchownat(int dir_fd, const char* path, uint32_t uid, uint32_t gid,
                               int flags) {
  if (uid == SetAttrRecord::kKeep32 && gid == SetAttrRecord::kKeep32) {
    return 0;
  }
  SetAttrRecord attrs;
  attrs.uid = uid;
  attrs.gid = gid;
  return SetAttributes(dir_fd, path, attrs, flags);
}

// A hard link that no back end can make: a copy of a file, a second link of a symbolic link.
static bool EmulateLink(AlternateFS& core, const std::string& old_path, const std::string& new_path,
                        uint8_t mode) {
  ClientFS* root = core.RootFS();
  PosixStat st;
  if (root->stat(old_path.c_str(), st, false, nullptr) != 0) {
    return false;
  }
  switch (st.st_mode & S_IFMT) {
    case S_IFREG: {
      if (root->isOfType(new_path.c_str(), true)) {
        errno = EEXIST;
        return false;
      }
      const int64_t copied = core.copy(old_path.c_str(), new_path.c_str(),
                                       mode == kHardlinkCopyCloudAll, nullptr, nullptr, -1, -1, -1);
      if (copied != st.st_size) {
        if (copied >= 0) {
          errno = EIO;
        }
        return false;
      }
      return true;
    }
    case S_IFLNK: {
      bool hard_link = false;
      std::string target = root->readlink(old_path.c_str(), hard_link);
      if (target.empty()) {
        if (errno == 0) {
          errno = EINVAL;
        }
        return false;
      }
      return root->symlink(target.c_str(), new_path.c_str());
    }
    case S_IFDIR:
      errno = EISDIR;
      return false;
    default:
      errno = ENOENT;
      return false;
  }
}

bool AlternateFS::wrap_linkat(int old_dir_fd, const char* old_path, int new_dir_fd,
                              const char* new_path, int flags) {
  if (old_path == nullptr || new_path == nullptr) {
    errno = EINVAL;
    return false;
  }
  // Changes held for files being written go under their names first (see HeldAttributes).
  if (HeldAttributes::Apply(std::string()) != 0) {
    return false;
  }
  Resolved from = ResolveForName(*this, old_dir_fd, old_path, kResolveFollow2, true);
  if (from.path.empty()) {
    return false;
  }
  Resolved to = ResolveForName(*this, new_dir_fd, new_path, kResolveFollow2, true);
  if (to.path.empty()) {
    return false;
  }
  if ((to.findings & kResolveHardLink) != 0) {
    errno = EEXIST;
    return false;
  }
  if (from.serving == to.serving) {
    if (RootFS()->link(from.path.c_str(), to.path.c_str())) {
      MarkParentListingsDirty(to.path);
      return true;
    }
    if (errno != EXDEV && errno != ENOTSUP) {
      return false;
    }
  }
  const uint8_t mode = OptionSet::Global().hardlink;
  if (mode == kHardlinkOff) {
    errno = ENODEV;
    return false;
  }
  std::string source = from.path;
  if ((flags & AT_SYMLINK_FOLLOW) != 0) {
    ClientFS* serving = nullptr;
    source = Resolve(from.given.c_str(), kResolveFollowAll, 1, 0, &serving, nullptr);
    if (source.empty()) {
      SetUnresolvedErrno();
      return false;
    }
  }
  const bool old_local = from.serving == LocalFS();
  const bool new_local = to.serving == LocalFS();
  bool emulate = false;
  if (old_local && new_local) {
    errno = ENODEV;
  } else if (old_local) {
    errno = EXDEV;
  } else if (new_local) {
    errno = mode < kHardlinkSymCloudVirt ? EINVAL : EXDEV;
  } else if (mode <= kHardlinkCopyCloudVirt) {
    errno = EINVAL;
  } else if (mode == kHardlinkCopyCloudNoCross) {
    emulate = from.serving == to.serving;
    if (!emulate) {
      errno = EXDEV;
    }
  } else {
    emulate = true;
  }
  if (!emulate) {
    return false;
  }
  if (!EmulateLink(*this, source, to.path, mode)) {
    return false;
  }
  MarkParentListingsDirty(to.path);
  return true;
}

}  // namespace tovi

namespace tovi {

int64_t AlternateFS::PrintToFile(ClientFile* file, const char* format, ...) {
  if (file == nullptr || format == nullptr) {
    errno = EINVAL;
    return -1;
  }
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  const int length = vsnprintf(nullptr, 0, format, args);
  va_end(args);
  if (length <= 0) {
    va_end(again);
    return length;
  }
  std::vector<char> text(static_cast<size_t>(length) + 10, '\0');
  vsnprintf(text.data(), text.size(), format, again);
  va_end(again);
  return file->write(text.data(), static_cast<uint64_t>(length));
}

char* AlternateFS::ReadLine(char* buffer, int64_t size, ClientFile* file) {
  if (buffer == nullptr || file == nullptr || size <= 0) {
    errno = EINVAL;
    return nullptr;
  }
  int64_t count = 0;
  while (count < size - 1) {
    char byte = 0;
    const int64_t got = file->read(&byte, 1);
    if (got != 1) {
      if (got < 0 && count == 0) {
        return nullptr;
      }
      break;
    }
    buffer[count++] = byte;
    if (byte == '\n') {
      break;
    }
  }
  buffer[count] = '\0';
  return count == 0 ? nullptr : buffer;
}

int64_t AlternateFS::GetDelimited(int fd, char** buffer, uint64_t* capacity, int delimiter) {
  constexpr int64_t kReadAhead = 65536;
  constexpr uint64_t kFreshCapacity = 1024;
  if (buffer == nullptr || capacity == nullptr) {
    errno = EINVAL;
    return -1;
  }
  ClientFilePtr ungetc = GetUngetcFile(LookupDescriptor(fd));
  auto* reader = dynamic_cast<UngetcHandleClientFile*>(ungetc.get());
  if (reader == nullptr) {
    errno = EBADF;
    return -1;
  }
  if (*buffer == nullptr || *capacity < 50 || *capacity > 1048576) {
    char* fresh = static_cast<char*>(realloc(*buffer, kFreshCapacity));
    if (fresh == nullptr) {
      errno = ENOMEM;
      return -1;
    }
    *buffer = fresh;
    *capacity = kFreshCapacity;
  }
  uint64_t count = 0;
  for (;;) {
    const int byte = reader->getc(kReadAhead);
    if (byte < 0) {
      if (errno != 0 && count == 0) {
        return -1;
      }
      break;
    }
    if (count + 2 > *capacity) {
      char* grown = static_cast<char*>(realloc(*buffer, *capacity * 2));
      if (grown == nullptr) {
        errno = ENOMEM;
        return -1;
      }
      *buffer = grown;
      *capacity *= 2;
    }
    (*buffer)[count++] = static_cast<char>(byte);
    if (byte == delimiter) {
      break;
    }
  }
  (*buffer)[count] = '\0';
  if (count == 0) {
    return -1;
  }
  return static_cast<int64_t>(count);
}

void ConvertStatRecord(const PosixStat& from, struct stat* to) {
  if (to == nullptr) {
    return;
  }
  *to = {};
  to->st_dev = static_cast<dev_t>(from.st_dev);
  to->st_ino = static_cast<ino_t>(from.st_ino);
  to->st_mode = static_cast<mode_t>(from.st_mode);
  to->st_nlink = static_cast<nlink_t>(from.st_nlink);
  to->st_uid = static_cast<uid_t>(from.st_uid);
  to->st_gid = static_cast<gid_t>(from.st_gid);
  to->st_rdev = static_cast<dev_t>(from.st_rdev);
  to->st_size = static_cast<off_t>(from.st_size);
  to->st_atim = {static_cast<time_t>(from.st_atim.tv_sec), static_cast<long>(from.st_atim.tv_nsec)};
  to->st_mtim = {static_cast<time_t>(from.st_mtim.tv_sec), static_cast<long>(from.st_mtim.tv_nsec)};
  to->st_ctim = {static_cast<time_t>(from.st_ctim.tv_sec), static_cast<long>(from.st_ctim.tv_nsec)};
}

}  // namespace tovi
