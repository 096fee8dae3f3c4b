// Tracking of paths whose close is in progress, so that an open of the same path does not
// overtake a close that is still finishing (an upload, a deletion after close).
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace tovi {

// Thread-safe. mutex_ guards closing_; waiters sleep on the condition variable without holding
// anything else, so a close never blocks other paths and every wait is bounded.
class CloseTracker {
 public:
  // Longest time one wait for a close of the same path may take before it gives up.
  static constexpr std::chrono::minutes kCloseWaitLimit{10};

  // Returns when `path` is not being closed (or, with a warning, when kCloseWaitLimit ran out).
  void WaitForClose(const std::string& path);
  // Marks `path` as being closed by the calling thread; waits first for a close of the same
  // path by another thread. False (with a warning, path not marked) when that close did not
  // complete within kCloseWaitLimit.
  bool SetInClosing(const std::string& path);
  // Clears the mark that the calling thread set on `path` and wakes the waiters; only logs when
  // the path carries no mark of this thread.
  void SetCloseCompleted(const std::string& path);
  // Whether `path` is being closed now.
  bool IsClosing(const std::string& path) const;

 private:
  mutable std::mutex mutex_;  // guards closing_
  std::condition_variable removed_;
  std::map<std::string, std::thread::id> closing_;  // path being closed -> its closing thread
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
