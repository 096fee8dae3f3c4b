// The descriptor table and the open-file table of AlternateFS: wrapping files into handles with
// a runtime descriptor, registration, replacement, and close with delete-after-close, the
// close-keep cache and the transfer statistics.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "tovifs/alternatefs/AlternateFS.h"
#include "tovifs/alternatefs/OpenPathRegistry.h"
#include "tovifs/clientfs/HandleClientFile.h"
#include "tovifs/files/CachedWriterFile.h"
#include "tovifs/foundation/ProcessLogger.h"

namespace tovi {
namespace {


// The size a handle reports when the open neither creates nor truncates: the end position.
int64_t MeasureSize(ClientFile* file, int64_t size, int flags) {
  // A size the caller already knows saves the seeks, and for a creating or truncating open the
  // caller's value is passed on as it is, even -1.
  if ((flags & (O_CREAT | O_TRUNC)) != 0 || size != -1) {
    return size;
  }
  if (dynamic_cast<CachedWriterFile*>(file) != nullptr) {
    return -1;  // a write file knows its size itself; seeking it would disturb the upload
  }
  // The offset of the end is the length. The second seek puts the position back to 0, so this must
  // run before anyone reads through the file.
  int64_t end = file->lseek(0, SEEK_END);
  file->lseek(0, SEEK_SET);
  return end;
}

bool IsReadOnlyMode(int flags) {
  int mode = flags & O_ACCMODE;
  // The mode with both access bits set is counted as read-only along with O_RDONLY.
  return mode == O_RDONLY || mode == O_ACCMODE;
}

int HandleFd(ClientFile* file) {
  // A file that is no handle gives -1 just like a handle without a descriptor, so callers need to
  // test only one value.
  auto* handle = dynamic_cast<HandleClientFile*>(file);
  return handle != nullptr ? handle->getFd() : -1;
}

}  // namespace

// Makes sure that a file has a descriptor: one that already has it comes back unchanged, any other
// is wrapped in a FakeHandleClientFile that takes over ownership. Null stays null.
std::unique_ptr<ClientFile> MakeFakeHandle(std::unique_ptr<ClientFile> file, int64_t size,
                                           const std::string& path, int flags) {
  if (!file) {
    return nullptr;
  }
  if (HandleFd(file.get()) != -1) {
    return file;
  }
  size = MeasureSize(file.get(), size, flags);
  int handle_flags = flags | (IsTrackedPath(path) ? kOpenFakeSharedMark : 0);
  std::unique_ptr<ClientFile> handle = std::move(file);
  if (IsReadOnlyMode(flags)) {
    handle = std::make_unique<FakeHandleClientFile>(std::move(handle), path, size, handle_flags);
  }
  // Writable files arrive here still unwrapped. A read-only file that got its descriptor from the
  // wrapper above is not wrapped again.
  if (HandleFd(handle.get()) == -1) {
    handle = std::make_unique<FakeHandleClientFile>(std::move(handle), path, size, handle_flags);
  }
  return handle;
}

std::unique_ptr<ClientFile> MakeOpenHandle(std::unique_ptr<ClientFile> file, int64_t size,
                                           const std::string& path, int flags) {
  if (!file) {
    return nullptr;
  }
  bool own_fd = HandleFd(file.get()) != -1;
  auto* faking = dynamic_cast<PossFakingHandleClientFile*>(file.get());
  // Files that already fake, have no descriptor or are open for writing go through MakeFakeHandle,
  // which returns those with a descriptor untouched. Only a read-only file with a real descriptor
  // gets the extra wrapper below.
  if ((faking != nullptr && faking->isFaking()) || !own_fd || !IsReadOnlyMode(flags)) {
    return MakeFakeHandle(std::move(file), size, path, flags);
  }
  // A read-only open of a plain file with its own descriptor is served through a fake handle,
  // so that its descriptor number is one the core owns and sharing can duplicate it.
  size = MeasureSize(file.get(), size, flags);
  return std::make_unique<FakeHandleClientFile>(std::move(file), path, size, flags);
}

// One bit per descriptor from 0 to 1023, in words of 64: descriptor 70 is bit 6 of word 1. Higher
// numbers have no bit and are reported as present, so that the caller goes on to search the table;
// negative ones are never present.
bool AlternateFS::PresenceBit(int fd) const {
  if (fd < 0 || fd > 1023) {
    return fd > 1023;
  }
  return (presence_[fd >> 6].load() & (uint64_t{1} << (fd & 63))) != 0;
}

void AlternateFS::SetPresenceBit(int fd) {
  if (fd >= 0 && fd <= 1023) {
    presence_[fd >> 6].fetch_or(uint64_t{1} << (fd & 63));
  }
}

void AlternateFS::ClearPresenceBit(int fd) {
  if (fd >= 0 && fd <= 1023) {
    presence_[fd >> 6].fetch_and(~(uint64_t{1} << (fd & 63)));
  }
}

ClientFilePtr AlternateFS::LookupDescriptor(int fd) const {
  // The bit test answers for descriptors that are not ours without taking descriptor_mutex_. A set
  // bit is only a hint, and the map below decides.
  if (fd == -1 || fd == AT_FDCWD || fd < 0 || !PresenceBit(fd)) {
    return nullptr;
  }
  std::lock_guard<std::mutex> lock(descriptor_mutex_);
  auto it = descriptors_.find(fd);
  return it == descriptors_.end() ? nullptr : it->second;
}

ClientFilePtr AlternateFS::LookupFakeDescriptor(int fd) const {
  ClientFilePtr file = LookupDescriptor(fd);
  auto* faking = dynamic_cast<PossFakingHandleClientFile*>(file.get());
  return faking != nullptr && faking->isFaking() ? file : nullptr;
}

ClientFilePtr AlternateFS::TakeDescriptor(int fd) {
  std::lock_guard<std::mutex> lock(descriptor_mutex_);
  auto it = descriptors_.find(fd);
  if (it == descriptors_.end()) {
    return nullptr;
  }
  ClientFilePtr file = it->second;
  auto* handle = dynamic_cast<HandleClientFile*>(file.get());
  // A handle created by another process, as seen after a fork, is returned but stays in the table.
  // Only its own process, or a file that is no handle, has the entry removed.
  if (handle == nullptr || handle->ProcessId() == static_cast<int64_t>(getpid())) {
    descriptors_.erase(it);
  }
  return file;
}

void AlternateFS::InsertDescriptor(int fd, const ClientFilePtr& file, int flags,
                                   const std::string& path) {
  // Takes the descriptor table's lock before the open-file table's, the same order as ReplaceFile;
  // the opposite order could deadlock. Registering a file again under another number adds to its
  // descriptor set, while the flags and path of the last call win.
  std::lock_guard<std::mutex> descriptor_lock(descriptor_mutex_);
  descriptors_[fd] = file;
  SetPresenceBit(fd);
  std::lock_guard<std::mutex> files_lock(open_files_mutex_);
  OpenFileEntry& entry = open_files_[file.get()];
  entry.file = file;
  entry.descriptors.insert(fd);
  entry.flags = flags;
  entry.path = path;
}

ClientFilePtr AlternateFS::RegisterFile(std::unique_ptr<ClientFile> file, int flags,
                                        const std::string& path, bool use_registry,
                                        bool check_slot) {
  if (!file) {
    errno = EBADF;
    return nullptr;
  }
  // When the registry is used, its lock is held exclusively from here to the return, so that
  // whoever holds the sharing lock sees the descriptor in both the tables and the registry or in
  // neither.
  std::unique_lock<std::shared_mutex> registry_lock(registry_->sharing_lock(), std::defer_lock);
  if (use_registry) {
    registry_lock.lock();
  }
  int fd = HandleFd(file.get());
  if (check_slot) {
    if (fd < 0) {
      if (auto* handle = dynamic_cast<HandleClientFile*>(file.get())) {
        handle->setFd(-1);
      }
      file.reset();
      errno = EBADF;
      return nullptr;
    }
    (*slots_)[fd & 255].mutex.lock();  // unlocked by the registering open (UnlockDescriptorSlot)
  }
  ClientFilePtr shared(std::move(file));
  InsertDescriptor(fd, shared, flags, path);
  if (use_registry) {
    registry_->AddDescriptor(fd, path);
  }
  return shared;
}

ClientFilePtr AlternateFS::RegisterFakeHandle(std::unique_ptr<ClientFile> file, int64_t size,
                                              const std::string& handle_path, int flags,
                                              const std::string& registered_path) {
  // The wrapper is built with handle_path, while the open-file table records registered_path; the
  // two may differ. The registry and the slot lock are left out.
  std::unique_ptr<ClientFile> handle = MakeFakeHandle(std::move(file), size, handle_path, flags);
  if (!handle) {
    return nullptr;
  }
  return RegisterFile(std::move(handle), flags, registered_path, false, false);
}

bool AlternateFS::ReplaceFile(const ClientFilePtr& old_file, const ClientFilePtr& new_file) {
  // Lock order: descriptor table, then open-file table.
  std::lock_guard<std::mutex> descriptor_lock(descriptor_mutex_);
  std::lock_guard<std::mutex> files_lock(open_files_mutex_);
  auto old_it = open_files_.find(old_file.get());
  if (old_it == open_files_.end()) {
    return false;
  }
  // The entry is moved out before it is erased, as its descriptors, flags and path are needed for
  // the new file. If new_file already has an entry, the descriptor sets are merged and the old
  // file's flags and path replace its own.
  OpenFileEntry moved = std::move(old_it->second);
  open_files_.erase(old_it);
  OpenFileEntry& entry = open_files_[new_file.get()];
  entry.file = new_file;
  entry.descriptors.insert(moved.descriptors.begin(), moved.descriptors.end());
  entry.flags = moved.flags;
  entry.path = moved.path;
  for (int fd : entry.descriptors) {
    auto it = descriptors_.find(fd);
    if (it != descriptors_.end()) {
      it->second = new_file;
    }
  }
  return true;
}

bool AlternateFS::CloseDescriptor(int fd) {
  if (fd == -1 || fd == AT_FDCWD || fd < 0 || !PresenceBit(fd)) {
    return false;
  }
  ClientFilePtr file = LookupDescriptor(fd);
  if (!file) {
    return false;
  }
  std::unique_ptr<CloseCompletionGuard> completion;
  auto* named = dynamic_cast<NamedClientFile*>(file.get());
  // The closing mark is set before any table changes, so an open that waits for this path does not
  // overtake the close. Weak handles are closed without a mark.
  if (dynamic_cast<FakeWeakHandleClientFile*>(file.get()) == nullptr && named != nullptr) {
    std::string name = named->getName();
    if (close_tracker_.SetInClosing(name)) {
      // The guard clears the mark on each return path below. It is made only when SetInClosing
      // succeeded.
      completion = std::make_unique<CloseCompletionGuard>(&close_tracker_, name);
    }
  }
  // SetInClosing may have slept while another thread closed the same number, so the descriptor is
  // looked up again.
  if (!LookupDescriptor(fd)) {
    return false;
  }
  if (named != nullptr) {
    int bits = named->getProcessSharingBits();
    if ((bits & ~kShareNone) != 0 && (bits & kShareRefuse) == 0) {
      named->SetBitsProcessSharing(kShareRefuse);
    }
  }
  auto* handle = dynamic_cast<HandleClientFile*>(file.get());
  // A handle inherited from another process only loses its number here: the table entry goes and
  // the number is closed, but the file's own close() is not called. The exception is when the top
  // of the process id stack names the current process.
  if (handle != nullptr && handle->ProcessId() != static_cast<int64_t>(getpid())) {
    bool ours = false;
    {
      std::lock_guard<std::mutex> lock(pid_stack_mutex_);
      ours = !pid_stack_.empty() && pid_stack_.back() != -1 && pid_stack_.back() != 0 &&
             pid_stack_.back() == static_cast<int64_t>(getpid());
    }
    if (!ours) {
      {
        std::lock_guard<std::mutex> lock(descriptor_mutex_);
        descriptors_.erase(fd);
        ClearPresenceBit(fd);
      }
      ::close(fd);
      return true;
    }
  }

  bool last_close = false;
  int entry_flags = 0;
  std::string path;
  std::pair<uint64_t, bool> still_open{0, false};
  {
    // The sharing lock keeps an open of the same path from sharing this file while its
    // descriptor leaves both tables (lock order: registry, then the tables).
    std::unique_lock<std::shared_mutex> registry_lock(registry_->sharing_lock());
    // This is the decisive removal. The lookups above ran without the sharing lock, so a competing
    // close may have won; then only the registry entry is left to remove.
    file = TakeDescriptor(fd);
    if (!file) {
      registry_->RemoveDescriptor(fd);
      LogPrintf(kLogDebug,
                "closeHandle early return (no hcf) for handle %d: delete_after_close=%d "
                "still_open=%zu",
                fd, 0, static_cast<size_t>(0));
      return false;
    }
    ClearPresenceBit(fd);
    {
      std::lock_guard<std::mutex> lock(open_files_mutex_);
      auto it = open_files_.find(file.get());
      if (it != open_files_.end()) {
        path = it->second.path;
        it->second.descriptors.erase(fd);
        // Duplicated descriptors share one entry. With 5 and 9 on one file, closing 5 leaves 9 and
        // last_close stays false; closing 9 empties the set, drops the entry and lets the file
        // itself be closed.
        if (it->second.descriptors.empty()) {
          entry_flags = it->second.flags;
          open_files_.erase(it);
          last_close = true;
        }
      }
    }
    // Yields how many descriptors the registry still counts and whether the file is to be deleted.
    // The deletion below needs a count of zero together with that flag.
    still_open = registry_->RemoveDescriptor(fd);
  }
  // Only a number that differs from the handle's own, such as a duplicate, is closed directly
  // here.
  if (HandleFd(file.get()) != fd) {
    ::close(fd);
  }
  LogPrintf(kLogDebug, "closeResult for %s: delete_after_close=%d still_open=%zu", path.c_str(),
            still_open.second ? 1 : 0, static_cast<size_t>(still_open.first));
  // A rename target moved aside goes once its last descriptor is closed, after the file's own
  // close: a writer that followed it there stores its last bytes first.
  auto delete_if_moved_aside = [&] {
    if (still_open.first == 0 && still_open.second) {
      LogPrintf(kLogDebug,
                "Deleting unlinked rename target file %s after all handles have been closed",
                path.c_str());
      // The caller may read errno after the close, so the outcome of the deletion must not change
      // it.
      int saved = errno;
      RootFS()->rm(path.c_str());
      errno = saved;
    }
  };
  if (!last_close) {
    delete_if_moved_aside();
    return true;
  }
  // With no keep time the cache is off and the file is closed at once.
  if (close_keep_ticks_ == 0) {
    AccountAndClose(file);
    delete_if_moved_aside();
    return true;
  }
  ClientFilePtr evicted;
  bool kept = false;
  {
    std::unique_lock<std::shared_mutex> lock(close_keep_lock_);
    // A plain read-only open has none of these bits, so only such files can be kept.
    if ((entry_flags & (O_ACCMODE | O_CREAT | O_TRUNC)) != 0) {
      // A written file makes a kept read-only copy of its path stale.
      evicted = TakeKeptFileLocked(path);
    } else if (kept_files_.count(path) == 0) {
      // The file is kept until a tick count, not a clock time: at tick 100 with a keep time of 5
      // it is filed under 105. Both maps get the path, and TakeKeptFileLocked relies on finding it
      // in both. If the path already has a kept file, this one is closed below instead.
      uint64_t expiry = tick_.load() + static_cast<uint64_t>(close_keep_ticks_);
      kept_files_[path] = KeptFile{file, expiry};
      expiry_[expiry].insert(path);
      kept = true;
    }
  }
  // Files are closed only after close_keep_lock_ is released, so a slow close does not hold up
  // other users of the cache.
  if (evicted) {
    AccountAndClose(evicted);
  }
  if (!kept) {
    AccountAndClose(file);
  }
  delete_if_moved_aside();
  return true;
}

// The caller must hold close_keep_lock_ exclusively. The path leaves both kept_files_ and expiry_,
// and a tick with no paths left is dropped. The returned file is still open, and closing it falls
// to the caller.
ClientFilePtr AlternateFS::TakeKeptFileLocked(const std::string& path) {
  auto it = kept_files_.find(path);
  if (it == kept_files_.end()) {
    return nullptr;
  }
  ClientFilePtr file = std::move(it->second.file);
  auto expiry = expiry_.find(it->second.expiry);
  if (expiry != expiry_.end()) {
    expiry->second.erase(path);
    if (expiry->second.empty()) {
      expiry_.erase(expiry);
    }
  }
  kept_files_.erase(it);
  return file;
}

void AlternateFS::AccountAndClose(const ClientFilePtr& file) {
  if (!file) {
    return;
  }
  // The statistics are taken before close(), while the file is still open.
  AccountTransfer(file);
  file->close();
}

// For a descriptor of 0 or more this returns with the slot's mutex held, whatever the result, and
// the caller must release it through UnlockDescriptorSlot. A negative one gives 1 without locking.
// The result is 2 while the registry knows the descriptor, otherwise the slot's state.
int AlternateFS::LockDescriptorSlot(int fd) {
  if (fd < 0) {
    return 1;
  }
  // Slots are shared by the low eight bits, so descriptors 5 and 261 use the same mutex and state.
  // A thread holding one must not lock the other.
  DescriptorSlot& slot = (*slots_)[fd & 255];
  slot.mutex.lock();
  if (registry_->HasDescriptor(fd)) {
    return 2;
  }
  return static_cast<int>(slot.state);
}

void AlternateFS::UnlockDescriptorSlot(int fd) {
  if (fd >= 0) {
    (*slots_)[fd & 255].mutex.unlock();
  }
}

void AlternateFS::MarkSlotClosed(int fd) {
  // Only state 0 changes to 1; other states are left as they are. No lock is taken here.
  if (fd >= 0 && (*slots_)[fd & 255].state == 0) {
    (*slots_)[fd & 255].state = 1;
  }
}

uint64_t AlternateFS::DescriptorCount() const {
  std::lock_guard<std::mutex> lock(descriptor_mutex_);
  return descriptors_.size();
}

// Either output may be null when it is not wanted. For a file that is not in the open-file table
// the result is false and the outputs stay untouched.
bool AlternateFS::OpenFileInfo(const ClientFile* file, int* flags, std::string* path) const {
  std::lock_guard<std::mutex> lock(open_files_mutex_);
  auto it = open_files_.find(file);
  if (it == open_files_.end()) {
    return false;
  }
  if (flags != nullptr) {
    *flags = it->second.flags;
  }
  if (path != nullptr) {
    *path = it->second.path;
  }
  return true;
}

void AlternateFS::PushProcessId(int64_t pid) {
  std::lock_guard<std::mutex> lock(pid_stack_mutex_);
  // CloseDescriptor looks only at the last id pushed, so each push needs its own PopProcessId to
  // bring the previous one back.
  pid_stack_.push_back(pid);
}

void AlternateFS::PopProcessId() {
  std::lock_guard<std::mutex> lock(pid_stack_mutex_);
  if (!pid_stack_.empty()) {
    pid_stack_.pop_back();
  }
}

uint64_t AlternateFS::CloseKeepCount() const {
  std::shared_lock<std::shared_mutex> lock(close_keep_lock_);
  return kept_files_.size();
}

}  // namespace tovi
