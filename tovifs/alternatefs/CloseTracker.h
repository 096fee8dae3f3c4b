// Tracking of paths whose close is in progress, so that an open of the same path does not
// overtake a close that is still finishing (an upload, a deletion after close), nor the close
// of a writer whose descriptors were all closed but whose release has not come yet.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace tovi {

// Thread-safe. mutex_ guards the marks; waiters sleep on the condition variable without holding
// anything else, so a close never blocks other paths and every wait is bounded.
class CloseTracker {
 public:
  // Longest time one wait for a close of the same path may take before it gives up.
  static constexpr std::chrono::minutes kCloseWaitLimit{10};
  // Longest time an open waits for the release of a writer whose last close(2) returned. The
  // kernel sends the release right after that close; it comes later only when a duplicate of
  // the descriptor is still open somewhere without writing, and then the open goes on.
  static constexpr std::chrono::seconds kReleaseWaitLimit{5};

  // Longest time a look-up or an open waits for a rename that moved its name's file aside.
  static constexpr std::chrono::seconds kReplaceWaitLimit{60};

  // Returns when `path` is not being closed (or, with a warning, when kCloseWaitLimit ran out)
  // and no writer of `path` awaits its release (or kReleaseWaitLimit ran out), nor a rename
  // over it (WaitWhileReplacing).
  void WaitForClose(const std::string& path);
  // Marks `path` as a name whose open file a rename over it has moved aside, until the rename
  // has put the new file there (or given up): a look-up or an open of the name in between
  // would find nothing, although the name never goes.
  void SetReplacing(const std::string& path);
  void SetReplaced(const std::string& path);
  // Returns when no rename is replacing the file of `path` (or kReplaceWaitLimit ran out).
  void WaitWhileReplacing(const std::string& path);
  // Counts the renames that began replacing a file (SetReplacing): an answer read by name
  // while it did not change met no such rename.
  uint64_t ReplacingsBegun() const { return replacings_begun_.load(); }
  // Notes that bytes or the length of the file open as `fd` changed through it (a write or a
  // truncation), until its release.
  void NoteWritten(int fd);
  // Whether a write or truncation went through `fd` since its open.
  bool WasWritten(int fd) const;
  // Marks descriptor `fd`, open for writing on `path`, as closed by its program (close(2) has
  // returned) with its release and the close of its file still to come.
  void SetReleasePending(int fd, const std::string& path);
  // Clears that mark of `fd` (it is written again through a duplicate descriptor); wakes the
  // waiters.
  void ClearReleasePending(int fd);
  // The release of `fd` came: clears its marks, the written one too; wakes the waiters.
  void Released(int fd);
  // Marks `path` as being closed by the calling thread; waits first for a close of the same
  // path by another thread. False (with a warning, path not marked) when that close did not
  // complete within kCloseWaitLimit.
  bool SetInClosing(const std::string& path);
  // Clears the mark that the calling thread set on `path` and wakes the waiters; only logs when
  // the path carries no mark of this thread.
  void SetCloseCompleted(const std::string& path);
  // Whether a writer of `path` closed by its program awaits its release.
  bool IsReleasePending(const std::string& path) const;
  // Whether `path` is being closed now.
  bool IsClosing(const std::string& path) const;

 private:
  mutable std::mutex mutex_;  // guards closing_, release_pending_, pending_paths_ and written_
  std::condition_variable removed_;
  std::map<std::string, std::thread::id> closing_;  // path being closed -> its closing thread
  std::map<int, std::string> release_pending_;      // descriptor awaiting release -> its path
  std::multiset<std::string> pending_paths_;        // the paths of release_pending_
  std::set<int> written_;                           // descriptors written or truncated
  std::multiset<std::string> replacing_;            // names renames are replacing the file of
  std::atomic<int> replacing_count_{0};             // replacing_'s size, read without the lock
  std::atomic<uint64_t> replacings_begun_{0};       // SetReplacing calls so far
};

// Completes a close mark however the close ends.
class CloseCompletionGuard {
 public:
  CloseCompletionGuard(CloseTracker* tracker, std::string path)
      : tracker_(tracker), path_(std::move(path)) {}
  ~CloseCompletionGuard() { tracker_->SetCloseCompleted(path_); }
  CloseCompletionGuard(const CloseCompletionGuard&) = delete;
  CloseCompletionGuard& operator=(const CloseCompletionGuard&) = delete;

 private:
  CloseTracker* tracker_;
  std::string path_;
};

}  // namespace tovi
