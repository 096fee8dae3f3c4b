// The handle, descriptor and directory-stream tables.
#include "tovifs/winfsp/HandleTables.h"

#include <errno.h>
#include <sys/stat.h>

#include "platform/win32/LastError.h"
#include "tovifs/winfsp/NtStatusValues.h"

namespace tovi::frontend {
namespace {

// Keeps three mutex-guarded tables keyed by 64-bit handles and turns POSIX modes into Windows
// attributes. A fake handle comes from Allocate and gets its stat through a separate Insert, since
// Allocate stores nothing. A descriptor's handle is its own number. Directory streams are handed
// out as a reference carrying the table's lock, so its holder has the entry to itself until it
// lets go.
void SetInvalidParameter() {
  errno = EINVAL;
  win32::SetLastError(ERROR_INVALID_PARAMETER);
}

}  // namespace

uint64_t FakeHandleTable::SkipTaken(uint64_t candidate) const {
  // The map is sorted, so iterator and candidate advance together and the first mismatch is a gap:
  // with keys base, base+1 and base+3, a walk from base returns base+2.
  for (auto it = entries_.find(candidate); it != entries_.end() && InRange(candidate); ++it) {
    if (it->first != candidate) {
      break;
    }
    ++candidate;
  }
  return candidate;
}

uint64_t FakeHandleTable::Allocate() {
  std::lock_guard<std::mutex> lock(mutex_);
  uint64_t v = counter_++;
  if (InRange(v)) {
    return v;
  }
  uint64_t candidate = kFakeHandleBase | (v & kLowMask);
  if (entries_.count(candidate) != 0) {
    // The walk below runs under the mutex, so a crowded table gives up rather than search for
    // long.
    if (entries_.size() > kMaxSearchedEntries) {
      return kInvalidHandle;
    }
    candidate = SkipTaken(candidate);
    if (!InRange(candidate)) {
      candidate = SkipTaken(kFakeHandleBase);
      if (!InRange(candidate)) {
        return kInvalidHandle;
      }
    }
  }
  // Only the low 40 bits follow the candidate. The high bits stay past the range, so later calls
  // keep taking the checked path.
  counter_ = (counter_ & ~kLowMask) | (candidate & kLowMask);
  return candidate;
}

void FakeHandleTable::Insert(uint64_t handle, const PosixStat& st) {
  std::lock_guard<std::mutex> lock(mutex_);
  entries_[handle] = st;
}

bool FakeHandleTable::Find(uint64_t handle, PosixStat* out) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find(handle);
  if (it == entries_.end()) {
    return false;
  }
  *out = it->second;
  return true;
}

void FakeHandleTable::Erase(uint64_t handle) {
  std::lock_guard<std::mutex> lock(mutex_);
  entries_.erase(handle);
}

size_t FakeHandleTable::Size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.size();
}

void FakeHandleTable::SetCounterForTest(uint64_t value) {
  std::lock_guard<std::mutex> lock(mutex_);
  counter_ = value;
}

uint64_t DescriptorTable::HandleOf(int fd) {
  return fd < 0 ? kInvalidHandle : static_cast<uint64_t>(fd);
}

uint64_t DescriptorTable::Register(int fd) {
  uint64_t handle = HandleOf(fd);
  if (handle == kInvalidHandle) {
    errno = EBADF;
    return kInvalidHandle;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  entries_[handle] = fd;
  return handle;
}

int DescriptorTable::Lookup(uint64_t handle) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find(handle);
  if (it == entries_.end()) {
    SetInvalidParameter();
    return -1;
  }
  return it->second;
}

DirectoryStreamTable::~DirectoryStreamTable() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& [handle, entry] : entries_) {
    if (closer_ && entry.stream != nullptr) {
      closer_(entry.stream);
    }
  }
}

DirectoryStreamRef DirectoryStreamTable::Find(uint64_t handle) {
  std::unique_lock<std::mutex> lock(mutex_);
  auto it = entries_.find(handle);
  if (it == entries_.end()) {
    lock.unlock();
    SetInvalidParameter();
    return DirectoryStreamRef();
  }
  // Moving the lock out keeps the mutex held after return, so no Close or Forget can erase the
  // entry meanwhile.
  return DirectoryStreamRef(&it->second, std::move(lock));
}

DirectoryStreamRef DirectoryStreamTable::Register(uint64_t handle, void* stream) {
  std::unique_lock<std::mutex> lock(mutex_);
  auto [it, inserted] = entries_.try_emplace(handle);
  if (inserted) {
    it->second.stream = stream;
    return DirectoryStreamRef();
  }
  if (it->second.stream == stream) {
    return DirectoryStreamRef();
  }
  // The new stream was not stored or closed, so it still belongs to the caller.
  return DirectoryStreamRef(&it->second, std::move(lock));
}

void DirectoryStreamTable::Close(uint64_t handle) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find(handle);
  if (it == entries_.end()) {
    return;
  }
  // The closer runs with the mutex held and must not call back into this table.
  if (closer_ && it->second.stream != nullptr) {
    closer_(it->second.stream);
  }
  entries_.erase(it);
}

// The stream stays open, and closing it is up to the caller.
bool DirectoryStreamTable::Forget(uint64_t handle) {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.erase(handle) != 0;
}

uint32_t FileAttributesFromMode(bool read_only, uint32_t mode, bool thumbnails) {
  bool no_write = read_only || (mode & S_IWUSR) == 0;
  uint32_t attributes;
  switch (mode & S_IFMT) {
    case S_IFLNK:
      attributes = kFileAttributeReparsePoint | kFileAttributeArchive;
      break;
    case S_IFDIR:
      attributes = kFileAttributeDirectory | kFileAttributeArchive;
      break;
    default:
      attributes = kFileAttributeArchive;
      if (!thumbnails) {
        attributes |= kFileAttributeRecallOnDataAccess;
      }
      break;
  }
  // A regular file of mode 0444 without thumbnails gives 0x20 | 0x400000 | 0x1 = 0x400021.
  if (no_write) {
    attributes |= kFileAttributeReadonly;
  }
  return attributes;
}

FakeHandleTable& FakeHandles() {
  // Never deleted, so the table stays usable while other static objects are destroyed at exit.
  static FakeHandleTable* table = new FakeHandleTable();
  return *table;
}

DescriptorTable& Descriptors() {
  static DescriptorTable* table = new DescriptorTable();
  return *table;
}

}  // namespace tovi::frontend
