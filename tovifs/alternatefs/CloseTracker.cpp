// Close tracking: the paths whose close is in progress, each with its closing thread.
#include "tovifs/alternatefs/CloseTracker.h"

#include "tovifs/foundation/ProcessLogger.h"

namespace tovi {

void CloseTracker::WaitForClose(const std::string& path) {
  std::unique_lock<std::mutex> lock(mutex_);
  auto it = closing_.find(path);
  if (it == closing_.end() || it->second == std::this_thread::get_id()) {
    return;
  }
  LogPrintf(kLogTrace, "Waiting for %s to close", path.c_str());
  if (!removed_.wait_for(lock, kCloseWaitLimit, [&] { return closing_.count(path) == 0; })) {
    LogPrintf(kLogWarning, "gave up waiting for the close of %s after %lld minutes", path.c_str(),
              static_cast<long long>(kCloseWaitLimit.count()));
  }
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
  if (it == closing_.end() || it->second != std::this_thread::get_id()) {
    return;
  }
  closing_.erase(it);
  removed_.notify_all();
}

}  // namespace tovi
