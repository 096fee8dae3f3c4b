// Close tracking: the paths whose close is in progress, each with its closing thread.
#include "tovifs/alternatefs/CloseTracker.h"

#include "tovifs/foundation/ProcessLogger.h"

namespace tovi {

// Keeps marks under one mutex and lets threads sleep on one condition variable until a mark goes:
// names whose file a rename is replacing, descriptors awaiting release, and paths being closed by
// a thread. WaitForClose passes through them in that order. A mark that is set has to be taken off
// by its counterpart, SetReplacing by SetReplaced, SetReleasePending by ClearReleasePending or
// Released, SetInClosing by SetCloseCompleted, or waiters sleep until their time limit. All marks
// share removed_, so a waiter wakes for other paths too and rechecks its own condition.
void CloseTracker::SetReplacing(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  replacing_.insert(path);
  ++replacing_count_;
  ++replacings_begun_;
}

void CloseTracker::SetReplaced(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = replacing_.find(path);
  if (it != replacing_.end()) {
    // Erasing by iterator drops one occurrence only. With two renames over the same name, the
    // first SetReplaced leaves one mark and the waiters go on sleeping; erasing by key would drop
    // both and put replacing_count_ out of step.
    replacing_.erase(it);
    --replacing_count_;
  }
  removed_.notify_all();
}

void CloseTracker::WaitWhileReplacing(const std::string& path) {
  // The usual case, no rename in progress, is answered from the atomic without taking mutex_.
  if (replacing_count_.load() == 0) {
    return;
  }
  std::unique_lock<std::mutex> lock(mutex_);
  if (!removed_.wait_for(lock, kReplaceWaitLimit,
                         [&] { return replacing_.count(path) == 0; })) {
    LogPrintf(kLogWarning, "a rename over %s has not put its new file there after %lld s",
              path.c_str(), static_cast<long long>(kReplaceWaitLimit.count()));
  }
}

void CloseTracker::WaitForClose(const std::string& path) {
  WaitWhileReplacing(path);
  std::unique_lock<std::mutex> lock(mutex_);
  if (pending_paths_.count(path) != 0) {
    // A writer closed by its program: its release (and then its upload) comes in a moment,
    // and an open before it would start from the object as it was before those writes.
    LogPrintf(kLogTrace, "Waiting for the release of a writer of %s", path.c_str());
    if (!removed_.wait_for(lock, kReleaseWaitLimit,
                           [&] { return pending_paths_.count(path) == 0; })) {
      LogPrintf(kLogDebug, "a closed writer of %s is still not released after %lld s; going on",
                path.c_str(), static_cast<long long>(kReleaseWaitLimit.count()));
    }
  }
  auto it = closing_.find(path);
  // A thread that meets its own closing mark must not wait, as it would be waiting for itself
  // until kCloseWaitLimit ran out.
  if (it == closing_.end() || it->second == std::this_thread::get_id()) {
    return;
  }
  LogPrintf(kLogTrace, "Waiting for %s to close", path.c_str());
  if (!removed_.wait_for(lock, kCloseWaitLimit, [&] { return closing_.count(path) == 0; })) {
    LogPrintf(kLogWarning, "gave up waiting for the close of %s after %lld minutes", path.c_str(),
              static_cast<long long>(kCloseWaitLimit.count()));
  }
}

void CloseTracker::SetReleasePending(int fd, const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = release_pending_.find(fd);
  if (it != release_pending_.end()) {
    // The same mark set twice must not add a second entry to pending_paths_, because
    // ClearReleasePending removes only one.
    if (it->second == path) {
      return;
    }
    pending_paths_.erase(pending_paths_.find(it->second));
    release_pending_.erase(it);
  }
  release_pending_.emplace(fd, path);
  pending_paths_.insert(path);
}

void CloseTracker::ClearReleasePending(int fd) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = release_pending_.find(fd);
  if (it == release_pending_.end()) {
    return;
  }
  pending_paths_.erase(pending_paths_.find(it->second));
  release_pending_.erase(it);
  removed_.notify_all();
}

void CloseTracker::NoteWritten(int fd) {
  std::lock_guard<std::mutex> lock(mutex_);
  written_.insert(fd);
}

bool CloseTracker::WasWritten(int fd) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return written_.count(fd) != 0;
}

void CloseTracker::Released(int fd) {
  // This call takes mutex_ itself, so it has to finish before the lock below; std::mutex is not
  // recursive.
  ClearReleasePending(fd);
  std::lock_guard<std::mutex> lock(mutex_);
  written_.erase(fd);
}

bool CloseTracker::IsReleasePending(const std::string& path) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return pending_paths_.count(path) != 0;
}

bool CloseTracker::IsClosing(const std::string& path) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return closing_.count(path) != 0;
}

bool CloseTracker::SetInClosing(const std::string& path) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!removed_.wait_for(lock, kCloseWaitLimit, [&] { return closing_.count(path) == 0; })) {
    LogPrintf(kLogWarning, "close of %s still marked after %lld minutes; closing unmarked",
              path.c_str(), static_cast<long long>(kCloseWaitLimit.count()));
    return false;
  }
  closing_.emplace(path, std::this_thread::get_id());
  LogPrintf(kLogTrace, "SetInClosing for %s", path.c_str());
  return true;
}

void CloseTracker::SetCloseCompleted(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  LogPrintf(kLogTrace, "SetCloseCompleted for %s", path.c_str());
  auto it = closing_.find(path);
  // Only the thread that set the mark may clear it, so a close that went on unmarked cannot take
  // away another thread's mark.
  if (it == closing_.end() || it->second != std::this_thread::get_id()) {
    return;
  }
  closing_.erase(it);
  removed_.notify_all();
}

}  // namespace tovi
