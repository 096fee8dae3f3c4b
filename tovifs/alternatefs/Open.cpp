// Open: flag checks, serialised opens of one path, sharing of compatible open file objects,
// reuse of files from the close-keep cache, the back-end open, and the registry operations that
// open, close, unlink and rename share.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tovifs/alternatefs/AlternateFS.h"
#include "tovifs/alternatefs/AlternateFSOperations_internal.h"
#include "tovifs/alternatefs/FilePrefetchCache.h"
#include "tovifs/alternatefs/OpenPathRegistry.h"
#include "tovifs/clientfs/HandleClientFile.h"
#include "tovifs/foundation/OptionSet.h"
#include "tovifs/foundation/ProcessLogger.h"
#include "tovifs/metadata/ReadAheadObjLevelCache.h"

namespace tovi {
namespace {

// Findings bits of the resolver that open reads.
constexpr uint32_t kFindMissing = 0x0001;    // the last component does not exist
constexpr uint32_t kFindLink = 0x0020;       // a symbolic link was met
constexpr uint32_t kFindDirForm = 0x0F00;    // ".", "..", a trailing "/", the namespace root

bool Writable(int flags) {
  int mode = flags & O_ACCMODE;
  return (mode == O_WRONLY || mode == O_RDWR) && (flags & O_PATH) == 0;
}

bool HasAll(int flags, int bits) { return (flags & bits) == bits; }

int HandleFdOf(ClientFile* file) {
  auto* handle = dynamic_cast<HandleClientFile*>(file);
  return handle != nullptr ? handle->getFd() : -1;
}

// Releases what an open holds on every way out: the path's owner mark and the slot of a
// descriptor it registered.
class OpenGuard {
 public:
  OpenGuard(AlternateFS* core, OpenPathRegistry* registry) : core_(core), registry_(registry) {}
  ~OpenGuard() {
    int saved = errno;
    if (slot_fd_ >= 0) {
      core_->UnlockDescriptorSlot(slot_fd_);
    }
    if (owns_path_) {
      registry_->ReleasePath(path_);
    }
    errno = saved;
  }
  OpenGuard(const OpenGuard&) = delete;
  OpenGuard& operator=(const OpenGuard&) = delete;

  void OwnPath(const std::string& path) {
    path_ = path;
    owns_path_ = true;
  }
  void SlotLocked(int fd) { slot_fd_ = fd; }

 private:
  AlternateFS* core_;
  OpenPathRegistry* registry_;
  std::string path_;
  bool owns_path_ = false;
  int slot_fd_ = -1;
};

}  // namespace

ClientFilePtr AlternateFS::wrap_open(const char* path, int flags, uint32_t mode) {
  LogPrintf(kLogAccess, "wrap_open %s flag %d", path != nullptr ? path : "(null)", flags);
  if (path == nullptr) {
    return nullptr;
  }
  const int caller_flags = flags;
  if ((flags & O_ACCMODE) == O_ACCMODE) {
    flags = (flags & ~O_ACCMODE) | O_RDWR;
  }
  if ((flags & O_ACCMODE) == O_RDONLY) {
    flags &= ~kOpenShortLived;
  }
  const bool exclusive = HasAll(caller_flags, O_CREAT | O_EXCL);
  const bool follow = !exclusive && (flags & O_NOFOLLOW) == 0;
  const OptionSet& options = OptionSet::Global();

  ClientFS* serving = nullptr;
  uint32_t findings = 0;
  std::string resolved = Resolve(path, follow ? kResolveFollowAll : kResolveHardOnly,
                                 options.urifile, options.cloud ? 1 : 0, &serving, &findings);
  if (resolved.empty()) {
    SetUnresolvedErrno();
    return nullptr;
  }
  if ((flags & kOpenTemporary) != 0) {
    errno = EOPNOTSUPP;
    return nullptr;
  }
  if ((caller_flags & O_CREAT) != 0) {
    MarkParentListingsDirty(resolved);
  }
  close_tracker_.WaitForClose(resolved);

  OpenGuard guard(this, registry_.get());
  if (!registry_->LockPath(resolved, true)) {
    return nullptr;
  }
  guard.OwnPath(resolved);

  if (exclusive) {
    // An exclusive create never shares: a path that is open exists.
    if (registry_->CountDescriptors(resolved) > 0) {
      errno = EEXIST;
      return nullptr;
    }
  } else {
    ShareResult shared = ShareOpenFile(resolved, flags, false);
    if (!shared.proceed) {
      return nullptr;
    }
    if (shared.file) {
      guard.SlotLocked(HandleFdOf(shared.file.get()));
      if ((flags & O_TRUNC) != 0) {
        int saved = errno;
        shared.file->truncate(0);
        errno = saved;
      }
      return shared.file;
    }
    // A close of the path's last descriptor that began after the wait above took it out of
    // the tables before the sharing looked: it ends first, or this open would read the file
    // as it was before that close's writes were handed to their upload.
    close_tracker_.WaitForClose(resolved);
    ClientFilePtr kept = ReopenFromCloseKeepCache(resolved, flags);
    if (kept) {
      return kept;
    }
  }

  const bool path_only = (flags & O_PATH) != 0;
  const bool create = (caller_flags & O_CREAT) != 0;
  if ((findings & kFindMissing) != 0 && (findings & kFindLink) != 0 && !create && !path_only) {
    errno = ENOENT;
    return nullptr;
  }
  if ((findings & kFindDirForm) != 0 && Writable(flags)) {
    errno = EISDIR;
    return nullptr;
  }
  if ((findings & kFindLink) != 0 && HasAll(flags, O_DIRECTORY | O_NOFOLLOW)) {
    errno = ENOTDIR;
    return nullptr;
  }
  const bool not_local = serving != LocalFS();
  if (not_local) {
    SwitchRootToAggregate();
  }
  if ((flags & O_NOFOLLOW) != 0 && !path_only && (findings & kFindLink) != 0) {
    errno = ELOOP;
    return nullptr;
  }
  if (create && !path_only) {
    // Primes the back end's view of the path; the answer does not matter.
    int saved = errno;
    PosixStat ignored;
    AggregateFS()->stat(resolved.c_str(), ignored, false, nullptr);
    errno = saved;
  }
  std::unique_ptr<ClientFile> file = OpenOnBackEnd(resolved, flags, mode, not_local);
  if (!file) {
    return nullptr;
  }
  ClientFilePtr registered = RegisterFile(std::move(file), flags, resolved, true, true);
  if (registered) {
    guard.SlotLocked(HandleFdOf(registered.get()));
  }
  return registered;
}

ClientFilePtr AlternateFS::RegisterClone(std::unique_ptr<ClientFile> clone, int flags,
                                         const std::string& path) {
  // The caller holds the registry's sharing lock.
  ClientFilePtr registered = RegisterFile(std::move(clone), flags & O_ACCMODE, path, false, true);
  if (registered) {
    registry_->AddDescriptor(HandleFdOf(registered.get()), path);
  }
  return registered;
}

ShareResult AlternateFS::ShareOpenFile(const std::string& path, int flags, bool reuse) {
  registry_->LockPath(path, !reuse);
  std::unique_lock<std::shared_mutex> registry_lock(registry_->sharing_lock());
  auto find_candidate = [&]() -> ClientFilePtr {
    for (int fd : registry_->Descriptors(path)) {
      if (fd == -1 || fd == AT_FDCWD || !PresenceBit(fd)) {
        continue;
      }
      ClientFilePtr file = LookupDescriptor(fd);
      if (file && file->isShareCompatible(flags) && HandleFdOf(file.get()) != -1) {
        return file;
      }
    }
    return nullptr;
  };
  ClientFilePtr candidate = find_candidate();
  if (!candidate) {
    return {};
  }
  if (reuse) {
    return {candidate, true};
  }
  if (dynamic_cast<FakeWeakHandleClientFile*>(candidate.get()) != nullptr) {
    return {};
  }
  if (auto* shared = dynamic_cast<SharedHandleClientFile*>(candidate.get())) {
    int new_fd = dup(shared->getFd());
    if (new_fd < 0) {
      LogPrintf(kLogError, "ERROR: unable to dup handle %d[%s]\n", shared->getFd(), strerror(errno));
      LogPrintf(kLogError, "Unable to clone shared file object %s handle %i may be bad.\n",
                shared->getName().c_str(), shared->getFd());
      return {nullptr, false};
    }
    ClientFilePtr clone = RegisterClone(shared->Clone(new_fd, flags), flags, path);
    return {clone, static_cast<bool>(clone)};
  }
  // A plain file: wrap it for sharing, then clone the wrapper for the new descriptor.
  candidate = find_candidate();
  auto handle = std::dynamic_pointer_cast<HandleClientFile>(candidate);
  if (!handle || handle->getFd() == -1) {
    return {};
  }
  int new_fd = dup(handle->getFd());
  if (new_fd < 0) {
    return {};
  }
  auto wrapper = std::make_shared<SharedHandleClientFile>(handle);
  ReplaceFile(candidate, wrapper);
  ClientFilePtr clone = RegisterClone(wrapper->Clone(new_fd, flags), flags, path);
  return {clone, static_cast<bool>(clone)};
}

ClientFilePtr AlternateFS::ReopenFromCloseKeepCache(const std::string& path, int flags) {
  if (close_keep_ticks_ == 0) {
    return nullptr;
  }
  {
    std::shared_lock<std::shared_mutex> lock(close_keep_lock_);
    if (kept_files_.count(path) == 0) {
      return nullptr;
    }
  }
  ClientFilePtr kept;
  {
    std::unique_lock<std::shared_mutex> lock(close_keep_lock_);
    kept = TakeKeptFileLocked(path);
  }
  if (!kept) {
    return nullptr;
  }
  if ((flags & (O_ACCMODE | O_CREAT | O_TRUNC)) != 0) {
    AccountAndClose(kept);
    return nullptr;
  }
  // A reopened file starts where a fresh open would.
  kept->lseek(0, SEEK_SET);
  int fd = HandleFdOf(kept.get());
  std::unique_lock<std::shared_mutex> registry_lock(registry_->sharing_lock());
  InsertDescriptor(fd, kept, flags, path);
  registry_->AddDescriptor(fd, path);
  return kept;
}

std::unique_ptr<ClientFile> AlternateFS::OpenOnBackEnd(const std::string& resolved, int flags,
                                                       uint32_t mode, bool not_local) {
  std::unique_ptr<ClientFile> file;
  const bool writable = Writable(flags);
  auto fake_directory = [&] {
    return std::make_unique<FakeWeakHandleClientFile>(resolved, AggregateFS(),
                                                      flags | O_DIRECTORY);
  };
  if (!writable && IsCloudRootDir(resolved)) {
    file = std::make_unique<FakeWeakHandleClientFile>(resolved, AggregateFS(), flags);
  }
  if (!file && prefetch_ && (flags & (O_PATH | O_DIRECTORY | O_ACCMODE)) == 0 &&
      !HasAll(flags, O_CREAT | O_EXCL)) {
    std::shared_ptr<ReadAheadObjLevelCache> cache =
        prefetch_->Get(static_cast<uint64_t>(RequestProcessId()));
    std::unique_ptr<ClientFile> ahead = cache ? cache->getClientFile(resolved) : nullptr;
    if (ahead) {
      // The file opened ahead reads the version stored when the directory was read ahead. It
      // serves only while that is the version an open reads now: not after this mount wrote
      // the file, while an upload of it runs, or once a change heard from another mount
      // renewed its record.
      const std::string version = ahead->openedVersion();
      if (!version.empty() && version == AggregateFS()->currentVersion(resolved.c_str())) {
        file = std::move(ahead);
        LogPrintf(kLogDiag, "[%s] IFP: yes cf", resolved.c_str());
      } else {
        ahead->close();
      }
    }
  }
  if (!file) {
    LogPrintf(kLogDiag, "[%s] IFP: no cf", resolved.c_str());
    // The caller's umask is already off the mode (the kernel takes it off before it asks):
    // the file takes every bit it is given, setuid, setgid and sticky included.
    file = AggregateFS()->open(resolved.c_str(), flags, mode & 07777);
    if (!file) {
      int error = errno;
      if (not_local) {
        if (error == EISDIR) {
          if ((flags & O_CREAT) != 0 || writable) {
            errno = EINVAL;
            return nullptr;
          }
          file = fake_directory();
        } else if (error == ENOTDIR && (flags & O_PATH) != 0) {
          file = fake_directory();
        } else {
          errno = error;
          return nullptr;
        }
      } else if (IsAboveCloudRoot(resolved)) {
        file = fake_directory();
      } else {
        errno = error;
        return nullptr;
      }
    }
  }
  return MakeOpenHandle(std::move(file), -1, resolved, flags);
}

void AlternateFS::setDeleteAfterClose(const std::string& path, bool flag) {
  LogPrintf(kLogDebug, "setDeleteAfterClose(%s, %d)", path.c_str(), flag ? 1 : 0);
  std::unique_lock<std::shared_mutex> lock(registry_->sharing_lock());
  registry_->SetDeleteAfterClose(path, flag);
}

bool AlternateFS::GetDeleteAfterClose(const std::string& path) {
  std::unique_lock<std::shared_mutex> lock(registry_->sharing_lock());
  return registry_->GetDeleteAfterClose(path);
}

uint64_t AlternateFS::CountOpenDescriptors(const std::string& path) {
  return registry_->CountDescriptors(path);
}

void AlternateFS::RenameOpenPathEntry(const std::string& old_path, const std::string& new_path) {
  std::unique_lock<std::shared_mutex> lock(registry_->sharing_lock());
  registry_->RenamePath(old_path, new_path);
}

void AlternateFS::MarkSharedOpensOfPath(const std::string& path, int flags) {
  ClientFile* previous = nullptr;
  for (;;) {
    ClientFilePtr file = ShareOpenFile(path, flags, true).file;
    if (!file || file.get() == previous) {
      return;
    }
    if (auto* named = dynamic_cast<NamedClientFile*>(file.get())) {
      named->SetBitsProcessSharing(10);
    }
    previous = file.get();
  }
}

ClientFilePtr AlternateFS::GetUngetcFile(const ClientFilePtr& file) {
  if (!file) {
    return nullptr;
  }
  if ((file->getFlags() & kOpenUngetcMark) != 0) {
    ClientFile* current = file.get();
    while (current != nullptr) {
      if (dynamic_cast<UngetcHandleClientFile*>(current) != nullptr) {
        // Hand out the descriptor table's own reference when it is this object.
        return current == file.get() ? file : ClientFilePtr(file, current);
      }
      auto* wrapper = dynamic_cast<PossFakingHandleClientFile*>(current);
      ClientFile* next = wrapper != nullptr ? wrapper->getReal() : nullptr;
      if (next == current) {
        break;
      }
      current = next;
    }
    return nullptr;
  }
  auto handle = std::dynamic_pointer_cast<HandleClientFile>(file);
  if (!handle) {
    return nullptr;
  }
  auto ungetc = std::make_shared<UngetcHandleClientFile>(handle);
  ReplaceFile(file, ungetc);
  return ungetc;
}

void AlternateFS::SetProcessHook(ProcessHook hook, bool force) {
  std::lock_guard<std::mutex> lock(hook_mutex_);
  if (force || !process_hook_) {
    process_hook_ = std::move(hook);
  }
}

int64_t AlternateFS::RequestProcessId() {
  ProcessHook hook;
  {
    std::lock_guard<std::mutex> lock(hook_mutex_);
    hook = process_hook_;
  }
  return hook ? hook(0) : static_cast<int64_t>(getpid());
}

}  // namespace tovi
