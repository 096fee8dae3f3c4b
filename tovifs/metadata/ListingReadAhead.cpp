#include "tovifs/metadata/ListingReadAhead.h"

#include "tovifs/foundation/CallerStop.h"

namespace tovi {

ListingReadAhead::ListingReadAhead()
    : pool_(std::make_unique<ThreadPool>("dir_ahead", kThreads, 0)) {}

ListingReadAhead::~ListingReadAhead() { Stop(); }

bool ListingReadAhead::Offer(const std::string& directory, std::function<void()> list) {
  std::lock_guard<std::mutex> lock(lock_);
  if (stopping_ || pending_.size() >= kMaxWaiting || pending_.count(directory) != 0) {
    return false;
  }
  pending_.emplace(directory, false);
  try {
    pool_->enqueueWithStartTime(ThreadPool::Now(), [this, directory, list = std::move(list)] {
      {
        std::lock_guard<std::mutex> inner(lock_);
        auto it = pending_.find(directory);
        if (it == pending_.end() || stopping_) {
          return;  // taken over by a caller listing it itself
        }
        it->second = true;
      }
      try {
        ScopedCallerStop cancel(cancel_);
        list();
      } catch (...) {
        // A read-ahead that fails leaves the listing to the reader.
      }
      {
        std::lock_guard<std::mutex> inner(lock_);
        pending_.erase(directory);
      }
      ended_.notify_all();
    });
  } catch (const std::exception&) {
    pending_.erase(directory);  // a stopped pool
    return false;
  }
  return true;
}

bool ListingReadAhead::AwaitListing(const std::string& directory,
                                    std::chrono::milliseconds bound) {
  std::unique_lock<std::mutex> lock(lock_);
  auto it = pending_.find(directory);
  if (it == pending_.end()) {
    return false;
  }
  if (!it->second) {
    pending_.erase(it);
    return false;
  }
  ++waiting_;
  const bool ended =
      ended_.wait_for(lock, bound, [&] { return pending_.count(directory) == 0; });
  --waiting_;
  return ended;
}

void ListingReadAhead::Stop() {
  {
    std::lock_guard<std::mutex> lock(lock_);
    if (stopping_) {
      return;
    }
    stopping_ = true;
  }
  cancel_->store(true, std::memory_order_release);
  pool_->Shutdown(true);
  std::lock_guard<std::mutex> lock(lock_);
  pending_.clear();
  ended_.notify_all();
}

size_t ListingReadAhead::Waiting() {
  std::lock_guard<std::mutex> lock(lock_);
  return waiting_;
}

size_t ListingReadAhead::Pending() {
  std::lock_guard<std::mutex> lock(lock_);
  return pending_.size();
}

}  // namespace tovi
