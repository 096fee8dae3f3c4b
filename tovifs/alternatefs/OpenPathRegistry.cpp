// The registry of open paths.
#include "tovifs/alternatefs/OpenPathRegistry.h"

#include <cerrno>

#include "tovifs/foundation/ProcessLogger.h"

namespace tovi {

// Tracks open paths in two maps under mutex_: by_path_ leads from a path to its Entry, by_fd_ from
// a descriptor to the same Entry. An opener takes the owner mark with LockPath, registers its
// descriptors and gives the mark back with ReleasePath, while other threads that want to take the
// path wait. DropIfUnused takes an entry out of by_path_ once it has neither descriptor nor owner.
// With `take` false, LockPath only tells whether the path has an entry.
bool OpenPathRegistry::LockPath(const std::string& path, bool take) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!take) {
    return by_path_.count(path) != 0;
  }
  const auto self = std::this_thread::get_id();
  const auto deadline = std::chrono::steady_clock::now() + kOwnerWaitLimit;
  for (;;) {
    // Looked up afresh on each round, because the wait lets go of mutex_ and the entry may be
    // erased meanwhile.
    auto it = by_path_.find(path);
    if (it == by_path_.end()) {
      auto entry = std::make_shared<Entry>();
      entry->path = path;
      entry->owner = self;
      by_path_.emplace(path, std::move(entry));
      return true;
    }
    Entry& entry = *it->second;
    // The owner may take the path again, but the mark is not counted: one ReleasePath clears it.
    if (entry.owner == std::thread::id() || entry.owner == self) {
      entry.owner = self;
      return true;
    }
    // Re-check in short slices: the owner may vanish with its entry.
    owner_released_.wait_for(lock, std::chrono::milliseconds(10));
    if (std::chrono::steady_clock::now() >= deadline) {
      LogPrintf(kLogError, "open of %s: another open of the path did not finish in %lld minutes",
                path.c_str(), static_cast<long long>(kOwnerWaitLimit.count()));
      errno = EBUSY;
      return false;
    }
  }
}

void OpenPathRegistry::AddDescriptor(int fd, const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  EntryPtr& entry = by_path_[path];
  if (!entry) {
    entry = std::make_shared<Entry>();
    entry->path = path;
  }
  entry->descriptors.insert(fd);
  auto old = by_fd_.find(fd);
  if (old != by_fd_.end() && old->second != entry) {
    // The number was reused while its old entry still listed it.
    EntryPtr previous = old->second;
    // The local pointer keeps the old entry alive after by_fd_ is redirected, so it can still be
    // checked for use.
    previous->descriptors.erase(fd);
    old->second = entry;
    DropIfUnused(previous);
  } else {
    by_fd_[fd] = entry;
  }
}

// The caller holds mutex_. A delete-after-close mark does not keep an entry alive and goes with
// it.
void OpenPathRegistry::DropIfUnused(const EntryPtr& entry) {
  if (!entry->descriptors.empty() || entry->owner != std::thread::id()) {
    return;
  }
  auto it = by_path_.find(entry->path);
  // The identity check spares a different entry stored under the same path.
  if (it != by_path_.end() && it->second == entry) {
    by_path_.erase(it);
  }
}

void OpenPathRegistry::ReleasePath(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = by_path_.find(path);
  if (it != by_path_.end()) {
    EntryPtr entry = it->second;
    // A release from a thread that is not the owner leaves the mark in place.
    if (entry->owner == std::this_thread::get_id()) {
      entry->owner = std::thread::id();
    }
    DropIfUnused(entry);
  }
  // Waiters for all paths share one condition variable, so waking a single thread could pick one
  // that waits for another path.
  owner_released_.notify_all();
}

void OpenPathRegistry::RenamePath(const std::string& old_path, const std::string& new_path) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = by_path_.find(old_path);
  if (it == by_path_.end() || old_path == new_path) {
    return;
  }
  EntryPtr source = it->second;
  EntryPtr& target = by_path_[new_path];
  if (!target) {
    target = std::make_shared<Entry>();
    target->path = new_path;
  }
  // The descriptors follow the file to its new name; an opener that owns the old name keeps
  // owning it (its release names the old path), so the owner mark stays behind.
  for (int fd : source->descriptors) {
    // Descriptors already open on the new path stay: {5, 6} renamed onto {7} gives {5, 6, 7}.
    target->descriptors.insert(fd);
    by_fd_[fd] = target;
  }
  target->delete_after_close = target->delete_after_close || source->delete_after_close;
  source->descriptors.clear();
  source->delete_after_close = false;
  DropIfUnused(source);
  // When the old entry had an owner but no descriptors, nothing moved, and a target made above is
  // dropped again.
  DropIfUnused(target);
  owner_released_.notify_all();
}

void OpenPathRegistry::AddAlias(int existing_fd, int new_fd) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = by_fd_.find(existing_fd);
  if (it == by_fd_.end()) {
    return;
  }
  EntryPtr entry = it->second;
  // With 9 added as an alias of 5 the entry lists both, so removing 5 still leaves one descriptor
  // and the entry stays.
  entry->descriptors.insert(new_fd);
  by_fd_[new_fd] = entry;
}

void OpenPathRegistry::MoveDescriptor(int old_fd, int new_fd) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = by_fd_.find(old_fd);
  // Equal numbers must return here: the insert would add nothing and the erase below would lose
  // the descriptor.
  if (it == by_fd_.end() || old_fd == new_fd) {
    return;
  }
  EntryPtr entry = it->second;
  entry->descriptors.insert(new_fd);
  by_fd_[new_fd] = entry;
  entry->descriptors.erase(old_fd);
  by_fd_.erase(old_fd);
}

std::pair<uint64_t, bool> OpenPathRegistry::RemoveDescriptor(int fd) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = by_fd_.find(fd);
  if (it == by_fd_.end()) {
    return {0, false};
  }
  EntryPtr entry = it->second;
  by_fd_.erase(it);
  entry->descriptors.erase(fd);
  // {0, true} means the last descriptor left a path marked for deletion. The mark is read now
  // because the entry may leave the registry on the next line. An unknown descriptor gives {0,
  // false}, the same answer as the last one of an unmarked path.
  std::pair<uint64_t, bool> result{entry->descriptors.size(), entry->delete_after_close};
  DropIfUnused(entry);
  return result;
}

bool OpenPathRegistry::HasDescriptor(int fd) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return by_fd_.count(fd) != 0;
}

// Answers a copy, so the caller can walk it without mutex_; the registry may change meanwhile.
std::set<int> OpenPathRegistry::Descriptors(const std::string& path) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = by_path_.find(path);
  return it == by_path_.end() ? std::set<int>() : it->second->descriptors;
}

uint64_t OpenPathRegistry::CountDescriptors(const std::string& path) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = by_path_.find(path);
  return it == by_path_.end() ? 0 : it->second->descriptors.size();
}

// A path without an entry is not given one: the mark is refused with false.
bool OpenPathRegistry::SetDeleteAfterClose(const std::string& path, bool flag) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = by_path_.find(path);
  if (it == by_path_.end()) {
    return false;
  }
  it->second->delete_after_close = flag;
  return true;
}

bool OpenPathRegistry::GetDeleteAfterClose(const std::string& path) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = by_path_.find(path);
  return it != by_path_.end() && it->second->delete_after_close;
}

// Also counts paths that have only an owner and no descriptor yet.
uint64_t OpenPathRegistry::EntryCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return by_path_.size();
}

}  // namespace tovi
