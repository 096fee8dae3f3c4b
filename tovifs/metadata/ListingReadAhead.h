// Read-ahead of directory listings. A directory read through the mount has its subdirectories
// listed in the background, a few at a time, so a walk of a tree (find, du, ls -R, cp -r)
// finds the next directories' listings in the store instead of waiting for each in turn.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "tovifs/foundation/ThreadPool.h"

namespace tovi {

//
// Bounds: a directory read offers at most kPerDirectory subdirectories, and none when it holds
// more than kLargeListing entries (a program that lists a directory that large walks into few
// of them, and its subdirectories' listings would cost far more than the one asked for); at
// most kMaxWaiting listings wait. So the read-ahead lists at most kPerDirectory directories for
// each directory a program enters. Stop() cancels the listings running: each ends at its next
// page (the read-ahead has no one to answer), and nothing waits for a listing to end.
//
// Thread-safe.
class ListingReadAhead {
 public:
  // Subdirectories taken from one directory read, listings waiting at most, and listings run
  // at once (each takes one of the bucket client's connections while it runs).
  static constexpr size_t kPerDirectory = 8;
  static constexpr size_t kLargeListing = 1000;
  static constexpr size_t kMaxWaiting = 64;
  static constexpr int kThreads = 4;

  ListingReadAhead();
  ~ListingReadAhead();
  ListingReadAhead(const ListingReadAhead&) = delete;
  ListingReadAhead& operator=(const ListingReadAhead&) = delete;

  // Queues `list` for `directory` unless it is queued or running already, too many wait, or
  // the read-ahead stopped. False when it was not queued.
  bool Offer(const std::string& directory, std::function<void()> list);
  // For a caller about to list `directory` itself: a queued listing of it is given up (the
  // caller's own takes its place, false), a running one is waited for, at most `bound` (true
  // when it ended within it: the store then holds what it listed).
  bool AwaitListing(const std::string& directory, std::chrono::milliseconds bound);
  // Drops the queued listings and cancels the running ones (each stops at its next page),
  // waiting for their threads to return; idempotent.
  void Stop();
  // Listings queued or running, and callers waiting in AwaitListing (for tests).
  size_t Pending();
  size_t Waiting();

 private:
  std::mutex lock_;
  std::condition_variable ended_;
  std::map<std::string, bool> pending_;  // directory -> running
  size_t waiting_ = 0;                   // callers in AwaitListing's wait
  bool stopping_ = false;
  // The stop flag the listings run under (CallerStop): set by Stop().
  std::shared_ptr<std::atomic<bool>> cancel_ = std::make_shared<std::atomic<bool>>(false);
  std::unique_ptr<ThreadPool> pool_;
};

}  // namespace tovi
