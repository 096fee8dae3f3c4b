// Rename and copy of AlternateFS. A rename keeps the core's tables of open files in step with
// the new names (also for files open below a renamed directory), moves an open target aside
// under a hidden name that is deleted at its last close, and undoes all of it when the back end
// refuses. Copies run inside the storage service when it can, else through open files. Beside
// them: truncate, fsync, fallocate and cancelling an upload.
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "tovifs/alternatefs/AlternateFS.h"
#include "tovifs/alternatefs/AlternateFSOperations_internal.h"
#include "tovifs/alternatefs/CoreUtilities.h"
#include "tovifs/alternatefs/OpenPathRegistry.h"
#include "tovifs/clientfs/AggregateClientFS.h"
#include "tovifs/clientfs/HandleClientFile.h"
#include "tovifs/files/HeldAttributes.h"
#include "tovifs/foundation/OptionSet.h"
#include "tovifs/foundation/ProcessLogger.h"

namespace tovi {
namespace {

// Attempts at a hidden name that no object holds yet.
constexpr int kHiddenNameAttempts = 16;
constexpr uint64_t kCopyBlock = 16384;

bool IsFakingHandle(ClientFile* file) {
  auto* faking = dynamic_cast<PossFakingHandleClientFile*>(file);
  return faking != nullptr && faking->isFaking();
}

// The file a faking handle serves through, else the file itself.
ClientFile* Unwrapped(ClientFile* file) {
  if (auto* fake = dynamic_cast<FakeHandleClientFile*>(file)) {
    if (fake->getReal() != nullptr) {
      return fake->getReal();
    }
  }
  return file;
}

ClientFile* RealFile(ClientFile* file) {
  auto* faking = dynamic_cast<PossFakingHandleClientFile*>(file);
  if (faking != nullptr && faking->getReal() != nullptr) {
    return faking->getReal();
  }
  return file;
}

// `path` renamed when it is `from` or lies below it; empty otherwise.
std::string RenamedPath(const std::string& path, const std::string& from, const std::string& to) {
  if (path == from) {
    return to;
  }
  if (path.size() > from.size() && path.compare(0, from.size(), from) == 0 &&
      (path[from.size()] == '/' || (!from.empty() && from.back() == '/'))) {
    return to + path.substr(from.size());
  }
  return std::string();
}

// The hidden name of an open rename target: its parent, "/.", its name and the nanoseconds of
// the real-time clock. Each call gives a new name.
std::string HiddenName(const std::string& target, uint32_t attempt) {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  const uint64_t nanos = (static_cast<uint64_t>(now.tv_nsec) + attempt * 7919u) % 1000000000u;
  std::string directory;
  std::string name;
  SplitPathDirFile(target + std::to_string(nanos), &directory, &name, false);
  if (directory.size() > 1 && directory.back() == '/') {
    directory.pop_back();
  }
  return (directory == "/" ? std::string() : directory) + "/." + name;
}

struct OpenOnRename {
  ClientFilePtr file;
  std::string old_name;
  std::string new_name;
};

}  // namespace

int AlternateFS::wrap_renameat(int old_dir_fd, const char* old_path, int new_dir_fd,
                               const char* new_path, int no_replace) {
  if (old_path == nullptr || new_path == nullptr) {
    errno = EINVAL;
    return -1;
  }
  // Changes held for files being written go under their names first (see HeldAttributes).
  if (HeldAttributes::Apply(std::string()) != 0) {
    return -1;
  }
  const OptionSet& options = OptionSet::Global();
  auto resolve = [&](int dir_fd, const char* path, ClientFS** serving, uint32_t* findings,
                     std::string* given) {
    ClientFilePtr dir_file;
    *given = AbsolutePathAt(dir_fd, path, &dir_file);
    uint8_t level = options.urifile;
    uint8_t use_root = options.cloud ? 1 : 0;
    if (dir_file && IsFakingHandle(dir_file.get())) {
      level = 1;
      use_root = 0;
    }
    return given->empty()
               ? std::string()
               : Resolve(given->c_str(), kResolveNoLast, level, use_root, serving, findings);
  };
  ClientFS* source_fs = nullptr;
  ClientFS* target_fs = nullptr;
  uint32_t source_findings = 0;
  uint32_t target_findings = 0;
  std::string source_given;
  std::string target_given;
  const std::string source =
      resolve(old_dir_fd, old_path, &source_fs, &source_findings, &source_given);
  if (source.empty()) {
    SetUnresolvedErrno();
    return -1;
  }
  const std::string target =
      resolve(new_dir_fd, new_path, &target_fs, &target_findings, &target_given);
  if (target.empty()) {
    SetUnresolvedErrno();
    return -1;
  }
  if (LinkLeavesBucket(*this, source_given, source, source_findings) ||
      LinkLeavesBucket(*this, target_given, target, target_findings)) {
    LogPrintf(kLogWarning, "rename %s to %s: a link leads outside its bucket; not followed",
              source_given.c_str(), target_given.c_str());
    errno = EACCES;
    return -1;
  }
  if (source == target) {
    // Renaming a name onto itself changes nothing when the name exists.
    PosixStat st;
    return RootFS()->stat(source.c_str(), st, true, nullptr) == 0 ? 0 : -1;
  }
  if (target_fs != LocalFS()) {
    std::string parent;
    std::string name;
    SplitPathDirFile(target, &parent, &name, false);
    if (RenamedPath(parent, source, source) == source) {
      errno = EINVAL;  // a directory cannot move into itself
      return -1;
    }
  }
  if (no_replace != 0 && no_replace != 1) {
    errno = EINVAL;
    return -1;
  }
  if (no_replace == 0) {
    // Two names of one hard-linked file: the rename succeeds and does nothing else, both
    // names staying (before anything below moves an open file of the target aside).
    PosixStat from_st;
    PosixStat to_st;
    const int saved = errno;
    const bool same_file = RootFS()->stat(source.c_str(), from_st, true, nullptr) == 0 &&
                           RootFS()->stat(target.c_str(), to_st, true, nullptr) == 0 &&
                           S_ISREG(from_st.st_mode) && S_ISREG(to_st.st_mode) &&
                           from_st.st_nlink > 1 && from_st.st_ino == to_st.st_ino &&
                           from_st.st_dev == to_st.st_dev;
    errno = saved;
    if (same_file) {
      return 0;
    }
  }
  if (no_replace == 1) {
    PosixStat st;
    const int saved = errno;
    if (RootFS()->stat(target.c_str(), st, true, nullptr) == 0) {
      errno = EEXIST;
      return -1;
    }
    errno = saved;
  }
  LogPrintf(kLogDebug, "rename %s to %s noreplace:%d\n", source.c_str(), target.c_str(),
            no_replace);

  // A hidden name that holds no object yet.
  std::string hidden;
  for (uint32_t attempt = 0; attempt < kHiddenNameAttempts; ++attempt) {
    hidden = HiddenName(target, attempt);
    PosixStat st;
    const int saved = errno;
    const bool taken = RootFS()->stat(hidden.c_str(), st, true, nullptr) == 0;
    errno = saved;
    if (!taken) {
      break;
    }
  }

  // The open files of the target and of the source (or below a source directory).
  std::vector<OpenOnRename> target_files;
  std::vector<OpenOnRename> source_files;
  {
    std::lock_guard<std::mutex> lock(descriptor_mutex_);
    for (const auto& [fd, file] : descriptors_) {
      auto* named = dynamic_cast<NamedClientFile*>(file.get());
      if (named == nullptr) {
        continue;
      }
      const std::string name = named->getName();
      if (name == target) {
        target_files.push_back({file, name, hidden});
        continue;
      }
      std::string renamed = RenamedPath(name, source, target);
      if (!renamed.empty()) {
        source_files.push_back({file, name, renamed});
      }
    }
  }
  // Writers finish their pending work first (outside the table's lock: it may take a while).
  // A writer that cannot store what it holds refuses the rename: its rewrites would not follow
  // the object, so nothing moves and every file keeps its name.
  bool refused = false;
  for (OpenOnRename& open : target_files) {
    refused = open.file->waitPending(hidden) != 0 || refused;
    LogPrintf(kLogDebug, "rename %s to %s. Found open handle to the target file\n", source.c_str(),
              target.c_str());
  }
  for (OpenOnRename& open : source_files) {
    refused = open.file->waitPending(open.new_name) != 0 || refused;
    LogPrintf(kLogDebug, "rename %s to %s. Found open handle to the source file\n", source.c_str(),
              target.c_str());
  }
  if (refused) {
    for (OpenOnRename& open : target_files) {
      open.file->onRenamed(target);
    }
    for (OpenOnRename& open : source_files) {
      open.file->onRenamed(open.old_name);
    }
    LogPrintf(kLogError, "rename %s to %s: an open file of it cannot store its writes; refused",
              source.c_str(), target.c_str());
    errno = EIO;
    return -1;
  }
  bool target_open = !target_files.empty();

  // Every change made to the registry and to the open-file records, in order, so that a refused
  // rename undoes exactly what it did.
  std::vector<std::pair<std::string, std::string>> registry_moves;       // (from, to)
  std::vector<std::pair<const ClientFile*, std::string>> record_changes;  // (record, old path)
  // Only an entry with open descriptors moves: an entry without any belongs to an open in
  // progress, which releases it under the name it took. An entry never merges into the entry
  // of another open path.
  auto move_entry = [&](const std::string& from, const std::string& to) {
    std::unique_lock<std::shared_mutex> lock(registry_->sharing_lock());
    if (registry_->CountDescriptors(from) > 0 && registry_->CountDescriptors(to) == 0) {
      registry_->RenamePath(from, to);
      registry_moves.emplace_back(from, to);
    }
  };
  auto rename_records = [&](const std::string& from, const std::string& to, bool exact) {
    std::lock_guard<std::mutex> lock(open_files_mutex_);
    for (auto& [key, entry] : open_files_) {
      std::string renamed =
          exact ? (entry.path == from ? to : std::string()) : RenamedPath(entry.path, from, to);
      if (!renamed.empty()) {
        record_changes.emplace_back(key, entry.path);
        entry.path = renamed;
      }
    }
  };
  if (target_open) {
    // Decided under the lock a close takes its descriptor out under: a target whose last
    // descriptor went since the look above is replaced as a closed file is (moved aside, its
    // object would stay behind, since no close is left to remove it).
    std::unique_lock<std::shared_mutex> lock(registry_->sharing_lock());
    target_open =
        registry_->CountDescriptors(target) > 0 && registry_->CountDescriptors(hidden) == 0;
    if (target_open) {
      // The records move under the same lock: a close in between would remove the path its
      // record still names, the target's own name (lock order: registry, then the tables).
      registry_->RenamePath(target, hidden);
      registry_moves.emplace_back(target, hidden);
      registry_->SetDeleteAfterClose(hidden, true);
      rename_records(target, hidden, true);
    }
  }
  move_entry(source, target);
  for (const OpenOnRename& open : source_files) {
    move_entry(open.old_name, open.new_name);
  }
  rename_records(source, target, false);

  bool moved_aside = false;
  if (target_open) {
    close_tracker_.SetReplacing(target);
    // Never over an existing object: the hidden name is taken without replacing, and a name
    // that turned out to be taken is replaced by a new one.
    for (uint32_t attempt = 1; attempt <= kHiddenNameAttempts; ++attempt) {
      if (RootFS()->rename(target.c_str(), hidden.c_str(), true) == 0) {
        moved_aside = true;
        break;
      }
      if (errno != EEXIST || attempt == kHiddenNameAttempts) {
        break;
      }
      const std::string fresh = HiddenName(target, attempt);
      move_entry(hidden, fresh);
      rename_records(hidden, fresh, true);
      for (OpenOnRename& open : target_files) {
        open.new_name = fresh;
      }
      hidden = fresh;
    }
    if (!moved_aside) {
      const int saved = errno;
      LogPrintf(kLogWarning, "rename %s to %s. Failed to move %s to temporary %s: %s\n",
                source.c_str(), target.c_str(), target.c_str(), hidden.c_str(), strerror(saved));
      errno = saved;
    }
  }
  int result = RootFS()->rename(source.c_str(), target.c_str(), no_replace != 0);
  int error = result == 0 ? 0 : errno;
  if (result != 0) {
    LogPrintf(kLogWarning, "rename %s to %s. Failed\n", source.c_str(), target.c_str());
    if (moved_aside) {
      // The target goes back under its own name: a refused rename changes nothing.
      const int saved = errno;
      if (RootFS()->rename(hidden.c_str(), target.c_str(), true) != 0) {
        LogPrintf(kLogError, "rename %s to %s. Failed to move %s back to %s\n", source.c_str(),
                  target.c_str(), hidden.c_str(), target.c_str());
      }
      errno = saved;
    }
    {
      std::lock_guard<std::mutex> lock(open_files_mutex_);
      for (auto it = record_changes.rbegin(); it != record_changes.rend(); ++it) {
        auto entry = open_files_.find(it->first);
        if (entry != open_files_.end()) {
          entry->second.path = it->second;
        }
      }
    }
    for (auto it = registry_moves.rbegin(); it != registry_moves.rend(); ++it) {
      std::unique_lock<std::shared_mutex> lock(registry_->sharing_lock());
      registry_->RenamePath(it->second, it->first);
    }
    if (target_open) {
      setDeleteAfterClose(target, false);
    }
  }
  // The target's open files learn where their object went before the name is given free: a
  // look at one of them by its name (a read-only open answers by name) would otherwise
  // describe the source, which holds the name now.
  for (OpenOnRename& open : target_files) {
    open.file->onRenamed(result == 0 && moved_aside ? hidden : target);
  }
  if (target_open) {
    close_tracker_.SetReplaced(target);
  }
  for (OpenOnRename& open : source_files) {
    open.file->onRenamed(result == 0 ? open.new_name : open.old_name);
  }
  if (result == 0 && moved_aside) {
    // The last descriptor of the target may have gone between the decision above and the
    // move: its close found no object to remove yet.
    bool still_open;
    {
      std::unique_lock<std::shared_mutex> lock(registry_->sharing_lock());
      still_open = registry_->CountDescriptors(hidden) > 0;
    }
    if (!still_open) {
      const int saved = errno;
      RootFS()->rm(hidden.c_str());
      errno = saved;
    }
  }
  if (result != 0 && error == ENOTSUP) {
    error = EXDEV;  // callers copy and delete instead
  }
  MarkParentListingsDirty(target);
  MarkParentListingsDirty(source);
  errno = error;
  return result;
}

int AlternateFS::ExchangePaths(const char* path_a, const char* path_b) {
  if (path_a == nullptr || path_b == nullptr) {
    errno = EINVAL;
    return -1;
  }
  if (HeldAttributes::Apply(std::string()) != 0) {
    return -1;
  }
  const std::string a = path_a;
  const std::string b = path_b;
  // The parking name of B never replaces an existing object.
  std::string swap;
  int result = -1;
  for (int attempt = 0; attempt < kHiddenNameAttempts; ++attempt) {
    swap = b + ".swap" + (attempt == 0 ? std::string() : std::to_string(attempt));
    result = wrap_renameat(AT_FDCWD, b.c_str(), AT_FDCWD, swap.c_str(), 1);
    if (result == 0 || errno != EEXIST) {
      break;
    }
  }
  if (result != 0) {
    return result;
  }
  result = wrap_renameat(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), 0);
  if (result != 0) {
    const int error = errno;
    wrap_renameat(AT_FDCWD, swap.c_str(), AT_FDCWD, b.c_str(), 0);
    errno = error;
    return result;
  }
  result = wrap_renameat(AT_FDCWD, swap.c_str(), AT_FDCWD, a.c_str(), 0);
  if (result != 0) {
    const int error = errno;
    wrap_renameat(AT_FDCWD, b.c_str(), AT_FDCWD, a.c_str(), 0);
    wrap_renameat(AT_FDCWD, swap.c_str(), AT_FDCWD, b.c_str(), 0);
    errno = error;
    return result;
  }
  return 0;
}

int AlternateFS::RemoteCopy(const char* source, const char* target, bool raw) {
  if (source == nullptr || target == nullptr) {
    errno = ENOENT;
    return -1;
  }
  if (raw) {
    return RootFS()->remoteCopy(source, target, -2);
  }
  const OptionSet& options = OptionSet::Global();
  ClientFS* fs = nullptr;
  std::string from =
      Resolve(source, kResolveFollow2, options.urifile, options.cloud ? 1 : 0, &fs, nullptr);
  std::string to =
      Resolve(target, kResolveFollow2, options.urifile, options.cloud ? 1 : 0, &fs, nullptr);
  if (from.empty() || to.empty()) {
    errno = ENOENT;
    return -1;
  }
  return RootFS()->remoteCopy(from, to, -2);
}

int64_t AlternateFS::copy(const char* source, const char* target, bool allow_fallback,
                          ClientFile* source_file, ClientFile* target_file, int64_t length,
                          int64_t source_offset, int64_t target_offset) {
  if (source == nullptr || target == nullptr) {
    errno = EINVAL;
    return -1;
  }
  ClientFS* root = RootFS();
  PosixStat st;
  if (root->stat(source, st, false, nullptr) != 0) {
    return -1;  // the stat's own reason
  }
  const bool whole = length == -1 || length == -2 || length == st.st_size;
  const bool from_start =
      (source_offset == -1 || source_offset == 0) && (target_offset == -1 || target_offset == 0);
  bool fallback = false;
  if (!whole || !from_start) {
    if (!allow_fallback) {
      errno = ENOTSUP;
      return -1;
    }
    fallback = true;
  }
  // Files not opened yet (or opened without reaching the object) let the service copy.
  const bool unopened = (source_file == nullptr || IsFakingHandle(source_file)) &&
                        (target_file == nullptr || IsFakingHandle(target_file));
  if (!fallback && !unopened) {
    if (!allow_fallback) {
      errno = ENOTSUP;
      return -1;
    }
    fallback = true;
  }
  if (!fallback) {
    const int remote = root->remoteCopy(source, target, length);
    if (remote == 0) {
      if (target_file != nullptr) {
        RealFile(target_file)->setKnownSize(static_cast<uint64_t>(st.st_size));
      }
      if (source_file != nullptr) {
        RealFile(source_file)->reservedHook3(static_cast<uint64_t>(st.st_size));
      }
      MarkParentListingsDirty(target);
      return st.st_size;
    }
    LogPrintf(kLogWarning, "Failed remote copy, falling back to download/upload copy: err: %d",
              remote);
    if (!allow_fallback && errno == EXDEV) {
      return -1;
    }
  }
  std::unique_ptr<ClientFile> opened_source;
  std::unique_ptr<ClientFile> opened_target;
  ClientFile* from = source_file;
  ClientFile* to = target_file;
  if (from == nullptr) {
    opened_source = root->open(source, O_RDONLY, 0);
    if (!opened_source) {
      return -1;
    }
    from = opened_source.get();
  }
  if (to == nullptr) {
    opened_target = root->open(target, O_WRONLY | O_CREAT | O_EXCL, st.st_mode & 07777);
    if (!opened_target) {
      const int error = errno;
      if (opened_source) {
        opened_source->close();
      }
      errno = error;
      return -1;
    }
    to = opened_target.get();
    MarkParentListingsDirty(target);
  }
  int64_t result = -1;
  if (root->sameClientFS(source, target) != nullptr) {
    result = to->control(from, length, source_offset, target_offset);
  }
  if (allow_fallback && result == -1) {
    result = copyData(from, to, length, source_offset, target_offset);
  }
  bool ok = result != -1 && (length < 0 || result == length);
  int error = ok ? 0 : (errno != 0 ? errno : EIO);
  if (opened_source) {
    opened_source->close();
  }
  if (opened_target) {
    // The copy exists only once its upload is done: close reports its failure.
    if (opened_target->close() != 0 && ok) {
      ok = false;
      error = errno != 0 ? errno : EIO;
    }
  }
  opened_source.reset();
  opened_target.reset();
  if (ok) {
    return result;
  }
  if (to != nullptr && to != target_file && error != EEXIST) {
    root->rm(target);
  }
  errno = error;
  return -1;
}

int64_t AlternateFS::copyData(ClientFile* source_file, ClientFile* target_file, int64_t length,
                              int64_t source_offset, int64_t target_offset) {
  if (source_file == nullptr || target_file == nullptr) {
    errno = EINVAL;
    return -1;
  }
  if (source_offset != -1 && source_file->lseek(source_offset, SEEK_SET) < 0) {
    errno = EIO;
    return -1;
  }
  if (target_offset != -1 && target_file->lseek(target_offset, SEEK_SET) < 0) {
    errno = EIO;
    return -1;
  }
  if (length == 0) {
    return 0;
  }
  const bool to_end = length < 0;
  const uint64_t block = to_end ? kCopyBlock : std::min<uint64_t>(length, kCopyBlock);
  std::unique_ptr<char[]> buffer(new char[block]);
  uint64_t read_total = 0;
  uint64_t written_total = 0;
  for (;;) {
    uint64_t want = block;
    if (!to_end) {
      want = std::min<uint64_t>(want, static_cast<uint64_t>(length) - read_total);
    }
    if (want == 0) {
      break;
    }
    const int64_t got = source_file->read(buffer.get(), want);
    if (got < 0) {
      errno = EIO;
      return -1;
    }
    if (got == 0) {
      break;
    }
    read_total += static_cast<uint64_t>(got);
    uint64_t done = 0;
    while (done < static_cast<uint64_t>(got)) {
      const int64_t put =
          target_file->write(buffer.get() + done, static_cast<uint64_t>(got) - done);
      // A write that makes no progress would loop for ever: it counts as a failure.
      if (put <= 0) {
        errno = EIO;
        return -1;
      }
      done += static_cast<uint64_t>(put);
    }
    written_total += done;
  }
  return static_cast<int64_t>(written_total);
}

int AlternateFS::wrap_truncate(const char* path, int64_t size) {
  if (size < 0) {
    errno = EINVAL;
    return -1;
  }
  if (path == nullptr) {
    errno = ENOENT;
    return -1;
  }
  const OptionSet& options = OptionSet::Global();
  ClientFS* fs = nullptr;
  uint32_t findings = 0;
  std::string target =
      Resolve(path, kResolveFollow2, options.urifile, options.cloud ? 1 : 0, &fs, &findings);
  if (target.empty()) {
    SetUnresolvedErrno();
    return -1;
  }
  if (LinkLeavesBucket(*this, path, target, findings)) {
    errno = EACCES;
    return -1;
  }
  // A file this mount has open for writing under the name is truncated through itself: its
  // later store would otherwise put back the bytes a truncate of the object alone cut.
  if (ClientFilePtr writer = ShareOpenFile(target, O_WRONLY, true).file) {
    return Unwrapped(writer.get())->truncate(size) ? 0 : -1;
  }
  return RootFS()->pathQuery(target.c_str(), size) ? 0 : -1;
}

int AlternateFS::wrap_ftruncate(const ClientFilePtr& file, int64_t size) {
  if (!file) {
    errno = EBADF;
    return -1;
  }
  if (size < 0) {
    errno = EINVAL;
    return -1;
  }
  return Unwrapped(file.get())->truncate(size) ? 0 : -1;
}

int AlternateFS::wrap_fsync(const ClientFilePtr& file) {
  if (!file) {
    errno = EBADF;
    return -1;
  }
  return Unwrapped(file.get())->fsync();
}

int AlternateFS::wrap_fallocate(const ClientFilePtr& file, int64_t offset, int64_t length) {
  if (length <= 0 || offset < 0) {
    return EINVAL;
  }
  if (!file) {
    errno = EBADF;
    return -1;
  }
  // posix_fallocate answers with the error number itself; the caller reads errno.
  const int error = Unwrapped(file.get())->posix_fallocate(offset, length);
  if (error != 0) {
    errno = error;
    return -1;
  }
  return 0;
}

int AlternateFS::CancelUpload(int fd) {
  ClientFilePtr file = LookupDescriptor(fd);
  auto* fake = dynamic_cast<FakeHandleClientFile*>(file.get());
  if (fake == nullptr) {
    errno = EBADF;
    return -1;
  }
  return fake->cancelUpload();
}

}  // namespace tovi
