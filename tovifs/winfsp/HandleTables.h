// The process-wide tables that give an open file's handle its meaning (fake handles for
// attribute-only opens, descriptors of the POSIX core, directory streams), and the small
// conversions the callbacks share.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "tovifs/clientfs/ClientFS.h"

namespace tovi::frontend {

inline constexpr uint64_t kInvalidHandle = ~uint64_t{0};
inline constexpr uint64_t kFakeHandleBase = 0x1234000000000000ull;

// Handles invented for opens that only read attributes, each with the stat taken at open.
// Fake handles are the 2^40 numbers from kFakeHandleBase on. Thread-safe.
class FakeHandleTable {
 public:
  // Returns a fresh fake handle, or kInvalidHandle when none is free.
  uint64_t Allocate();
  // Stores (or replaces) the stat copy of `handle`.
  void Insert(uint64_t handle, const PosixStat& st);
  // Copies the stat of `handle` into `out`; false when the handle has none.
  bool Find(uint64_t handle, PosixStat* out) const;
  void Erase(uint64_t handle);
  size_t Size() const;
  // Moves the allocation counter; for tests of the wrap-around.
  void SetCounterForTest(uint64_t value);

 private:
  static constexpr uint64_t kLowMask = (uint64_t{1} << 40) - 1;
  static constexpr size_t kMaxSearchedEntries = 10000;
  bool InRange(uint64_t v) const { return (v & ~kLowMask) == kFakeHandleBase; }
  // Walks consecutive taken keys from `candidate`; returns the first free one or a value
  // outside the range.
  uint64_t SkipTaken(uint64_t candidate) const;

  mutable std::mutex mutex_;  // guards entries_ and counter_
  std::map<uint64_t, PosixStat> entries_;
  uint64_t counter_ = kFakeHandleBase;
};

// Maps the handle of a POSIX-core descriptor back to the descriptor. Thread-safe.
class DescriptorTable {
 public:
  // The handle of descriptor `fd`: its number; kInvalidHandle for a negative descriptor.
  static uint64_t HandleOf(int fd);
  // Registers `fd` (overwriting an entry with the same handle); returns its handle, or
  // kInvalidHandle (nothing stored, errno EBADF) for a negative descriptor.
  uint64_t Register(int fd);
  // The descriptor of `handle`; -1 with errno EINVAL and last-error ERROR_INVALID_PARAMETER
  // for an unregistered handle.
  int Lookup(uint64_t handle) const;

 private:
  mutable std::mutex mutex_;  // guards entries_
  std::map<uint64_t, int> entries_;
};

// One open directory stream of a handle with the marker and position of the last page.
struct DirectoryStreamEntry {
  void* stream = nullptr;
  std::u16string marker;
  int64_t position = 0;
};

class DirectoryStreamTable;

// A found entry together with the table's lock. While `locked()` the holder uses the entry
// under the table's mutex; the lock is released when the reference ends or on Release().
class DirectoryStreamRef {
 public:
  DirectoryStreamRef() = default;
  DirectoryStreamRef(DirectoryStreamEntry* entry, std::unique_lock<std::mutex> lock)
      : entry_(entry), lock_(std::move(lock)) {}
  DirectoryStreamEntry* get() const { return entry_; }
  DirectoryStreamEntry* operator->() const { return entry_; }
  explicit operator bool() const { return entry_ != nullptr; }
  bool locked() const { return lock_.owns_lock(); }
  void Release() {
    entry_ = nullptr;
    if (lock_.owns_lock()) {
      lock_.unlock();
    }
  }

 private:
  DirectoryStreamEntry* entry_ = nullptr;
  std::unique_lock<std::mutex> lock_;
};

// The open directory stream of each handle on which ReadDirectory runs. Thread-safe; a
// holder of a locked DirectoryStreamRef must not call the table again before releasing it.
class DirectoryStreamTable {
 public:
  using Closer = std::function<int(void* stream)>;
  // `closer` closes a stream of the POSIX call layer.
  explicit DirectoryStreamTable(Closer closer) : closer_(std::move(closer)) {}
  ~DirectoryStreamTable();

  // The entry of `handle` with the lock held, or an empty reference (lock released, errno
  // EINVAL and last-error ERROR_INVALID_PARAMETER).
  DirectoryStreamRef Find(uint64_t handle);
  // Registers `stream` for `handle`. An empty reference when it was stored or the handle
  // already holds the same stream; the existing entry, locked, when the handle holds another.
  DirectoryStreamRef Register(uint64_t handle, void* stream);
  // Closes and removes the stream of `handle`; nothing for a handle without one.
  void Close(uint64_t handle);
  // Removes the entry of `handle` without closing its stream; whether one was removed.
  bool Forget(uint64_t handle);

 private:
  Closer closer_;
  std::mutex mutex_;  // guards entries_
  std::map<uint64_t, DirectoryStreamEntry> entries_;
};

// Windows file attributes.
inline constexpr uint32_t kFileAttributeReadonly = 0x1;
inline constexpr uint32_t kFileAttributeDirectory = 0x10;
inline constexpr uint32_t kFileAttributeArchive = 0x20;
inline constexpr uint32_t kFileAttributeReparsePoint = 0x400;
inline constexpr uint32_t kFileAttributeRecallOnDataAccess = 0x400000;

// The Windows attributes of a file with POSIX `mode` on a volume that is `read_only` or not;
// `thumbnails` drops the recall-on-data-access bit of regular files.
uint32_t FileAttributesFromMode(bool read_only, uint32_t mode, bool thumbnails);

// 100-ns intervals from 1601-01-01 to 1970-01-01.
inline constexpr int64_t kFileTimeUnixEpoch = 116444736000000000ll;

// Seconds and nanoseconds since 1970 as a FILETIME value.
constexpr uint64_t TimespecToFileTime(int64_t seconds, int64_t nanoseconds) {
  return static_cast<uint64_t>(seconds * 10000000 + nanoseconds / 100 + kFileTimeUnixEpoch);
}
constexpr uint64_t TimespecToFileTime(int64_t seconds, int32_t nanoseconds) {
  return TimespecToFileTime(seconds, static_cast<int64_t>(nanoseconds));
}

// A FILETIME value as seconds and nanoseconds since 1970 (signed 64-bit seconds: times before
// 1970 stay negative rather than wrapping).
constexpr PosixTime FileTimeToTimespec(uint64_t file_time) {
  int64_t since = static_cast<int64_t>(file_time) - kFileTimeUnixEpoch;
  int64_t seconds = since / 10000000;
  int64_t rest = since % 10000000;
  if (rest < 0) {
    rest += 10000000;
    seconds -= 1;
  }
  return PosixTime{seconds, rest * 100};
}

// The process-wide tables, built on first use (the directory-stream table lives with the
// callbacks, which know how to close a stream).
FakeHandleTable& FakeHandles();
DescriptorTable& Descriptors();

}  // namespace tovi::frontend
