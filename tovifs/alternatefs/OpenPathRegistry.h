// The registry of open paths: per resolved path, the descriptors open on it, an owner mark that
// serialises opens of the path, and the delete-after-close flag that close honours.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>

namespace tovi {

// Thread-safe. mutex_ guards the entries and both indexes; it is taken inside every operation.
// sharing_lock() is the registry's reader/writer lock that callers hold exclusively around a
// sharing step, a descriptor registration and the delete-after-close operations. Lock order:
// an entry's owner mark, then sharing_lock(), then mutex_ (or the descriptor table's locks).
class OpenPathRegistry {
 public:
  // Longest time LockPath waits for another opener of the same path.
  static constexpr std::chrono::minutes kOwnerWaitLimit{10};

  // Without `take`: whether the path has an entry. With `take`: makes the calling thread the
  // owner of the path's entry (creating it when absent), waiting in 10 ms slices while another
  // thread owns it. False only when `take` was asked and the wait ran out (errno EBUSY), or
  // without `take` when there is no entry.
  bool LockPath(const std::string& path, bool take);
  // Adds a descriptor to the path's entry (created, unowned, when absent).
  void AddDescriptor(int fd, const std::string& path);
  // Clears the calling thread's ownership of the path and wakes waiting openers; an entry left
  // without descriptors and owner is removed.
  void ReleasePath(const std::string& path);
  // Moves the descriptors and the delete-after-close flag of `old_path` to `new_path` (joining
  // an entry already there); an owner of `old_path` keeps owning that path.
  void RenamePath(const std::string& old_path, const std::string& new_path);
  // Adds `new_fd` to the entry of `existing_fd`.
  void AddAlias(int existing_fd, int new_fd);
  // Replaces `old_fd` by `new_fd` in its entry.
  void MoveDescriptor(int old_fd, int new_fd);
  // Removes a descriptor: (descriptors left on its path, the path's delete-after-close flag);
  // (0, false) for a descriptor the registry does not know.
  std::pair<uint64_t, bool> RemoveDescriptor(int fd);
  bool HasDescriptor(int fd) const;

  // The descriptors open on a path, in ascending order (empty when it has no entry).
  std::set<int> Descriptors(const std::string& path) const;
  uint64_t CountDescriptors(const std::string& path) const;
  // Sets the delete-after-close flag of a path that has an entry; false when it has none.
  bool SetDeleteAfterClose(const std::string& path, bool flag);
  bool GetDeleteAfterClose(const std::string& path) const;
  // Number of entries (test and diagnostics aid).
  uint64_t EntryCount() const;

  std::shared_mutex& sharing_lock() { return sharing_lock_; }

 private:
  struct Entry {
    std::string path;
    std::set<int> descriptors;
    std::thread::id owner;  // default id: not owned
    bool delete_after_close = false;
  };
  using EntryPtr = std::shared_ptr<Entry>;

  // Removes an entry that has neither descriptors nor owner. Requires mutex_.
  void DropIfUnused(const EntryPtr& entry);

  mutable std::mutex mutex_;  // guards by_path_ and by_fd_
  std::condition_variable owner_released_;
  std::map<std::string, EntryPtr> by_path_;
  std::map<int, EntryPtr> by_fd_;
  // Exclusive around sharing, registration and delete-after-close (see class comment).
  std::shared_mutex sharing_lock_;
};

}  // namespace tovi
