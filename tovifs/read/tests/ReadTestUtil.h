// Shared pieces of the chunk and cache tests: a clock the test steps by hand, a download source
// the test drives (it hands every scheduled chunk to the test, which then delivers bytes in
// pieces, stalls, fails or cancels), and a file-backed stand-in for a file's disk cache.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tovifs/read/Chunk.h"
#include "tovifs/read/ChunkDownloader.h"
#include "tovifs/read/ReadClock.h"
#include "tovifs/read/ReadSettings.h"

namespace tovi::testing {

// The byte at an object offset in every test object.
inline char PatternByte(uint64_t offset) {
  return static_cast<char>((offset * 131 + 7) % 251);
}

inline std::vector<char> Pattern(uint64_t offset, uint64_t length) {
  std::vector<char> bytes(length);
  for (uint64_t i = 0; i < length; ++i) {
    bytes[i] = PatternByte(offset + i);
  }
  return bytes;
}

// Writes `length` pattern bytes at chunk-relative `from` (in pieces of at most `piece`).
inline bool Deliver(Chunk& chunk, uint64_t from, uint64_t length, uint64_t piece = 1 << 16) {
  while (length > 0) {
    const uint64_t n = std::min(length, piece);
    std::vector<char> bytes = Pattern(chunk.GetOffset() + from, n);
    if (!chunk.Write(bytes.data(), n)) {
      return false;
    }
    from += n;
    length -= n;
  }
  return true;
}

// Fills the whole chunk and marks it complete.
inline bool DeliverAll(Chunk& chunk) {
  return Deliver(chunk, 0, chunk.GetLength()) && chunk.MarkComplete(chunk.GetLength());
}

// A clock stepped by the test; installed for the fixture's lifetime.
class ManualClock {
 public:
  ManualClock() {
    now_.store(int64_t{1} << 40);
    SetReadClockForTesting(&ManualClock::Now);
  }
  ~ManualClock() { SetReadClockForTesting(nullptr); }
  static int64_t Now() { return now_.load(); }
  void AdvanceMs(int64_t ms) { now_.fetch_add(ms * 1000000); }
  void AdvanceNs(int64_t ns) { now_.fetch_add(ns); }

 private:
  static inline std::atomic<int64_t> now_{0};
};

// The download source the tests drive. A fake standing in for the cloud downloads: each
// scheduled chunk is handed to the test, which writes its bytes, stalls, fails or cancels it.
class DrivenDownloader : public ChunkDownloader {
 public:
  explicit DrivenDownloader(CloudKind kind = CloudKind::kS3) : kind_(kind) {}
  CloudKind Kind() const override { return kind_; }
  void FetchChunkViaCaches(std::shared_ptr<Chunk> chunk, RemoteObjectInfo,
                           std::shared_ptr<ColdCache>) override {
    chunk->started.store(true);
    std::lock_guard<std::mutex> lock(mutex_);
    scheduled_.push_back(std::move(chunk));
    ++count_;
    cv_.notify_all();
  }
  // The next chunk handed over, waiting up to 5 s; null when none came.
  std::shared_ptr<Chunk> Take() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!cv_.wait_for(lock, std::chrono::seconds(5), [&] { return !scheduled_.empty(); })) {
      return nullptr;
    }
    std::shared_ptr<Chunk> chunk = std::move(scheduled_.front());
    scheduled_.pop_front();
    return chunk;
  }
  // Takes every chunk handed over so far.
  std::vector<std::shared_ptr<Chunk>> TakeAll() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::shared_ptr<Chunk>> all(scheduled_.begin(), scheduled_.end());
    scheduled_.clear();
    return all;
  }
  // Waits until `n` downloads have been started in all.
  bool WaitForCount(size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(5), [&] { return count_ >= n; });
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
  }

 private:
  const CloudKind kind_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<Chunk>> scheduled_;
  size_t count_ = 0;
};

// A file-backed stand-in for a file's disk cache (the disk cache itself is a later layer): bytes
// go into a real temporary file at their object offsets and the stored ranges are recorded.
class FileDiskCache : public ChunkDiskCache {
 public:
  FileDiskCache() {
    char name[] = "/tmp/tovi-read-disk-XXXXXX";
    fd_ = mkstemp(name);
    unlink(name);
  }
  ~FileDiskCache() override { close(fd_); }
  int64_t Read(void* buffer, uint64_t offset, uint64_t length) override {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = regions_.upper_bound(offset);
    if (it == regions_.begin()) {
      return 0;
    }
    --it;
    if (it->first + it->second < offset + length) {
      return 0;
    }
    return pread(fd_, buffer, length, static_cast<off_t>(offset));
  }
  bool Insert(const void* data, uint64_t offset, uint64_t length, bool) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (pwrite(fd_, data, length, static_cast<off_t>(offset)) != static_cast<ssize_t>(length)) {
      return false;
    }
    regions_[offset] = std::max(regions_[offset], length);
    ++inserts_;
    return true;
  }
  size_t Inserts() {
    std::lock_guard<std::mutex> lock(mutex_);
    return inserts_;
  }
  bool Holds(uint64_t offset, uint64_t length) {
    std::vector<char> bytes(length);
    return Read(bytes.data(), offset, length) == static_cast<int64_t>(length) &&
           bytes == Pattern(offset, length);
  }

 private:
  int fd_;
  std::mutex mutex_;
  std::map<uint64_t, uint64_t> regions_;
  size_t inserts_ = 0;
};

// Installs a disk cache for every object for the fixture's lifetime.
class DiskCacheInstalled {
 public:
  DiskCacheInstalled() : disk_(std::make_shared<FileDiskCache>()) {
    SetChunkDiskCacheLookup([disk = disk_](const RemoteObjectInfo&) { return disk; });
  }
  ~DiskCacheInstalled() { SetChunkDiskCacheLookup(nullptr); }
  FileDiskCache& disk() { return *disk_; }

 private:
  std::shared_ptr<FileDiskCache> disk_;
};

inline RemoteObjectInfo ObjectInfo(uint64_t size, const std::string& name = "obj.bin") {
  RemoteObjectInfo info;
  info.uri.scheme = "s3";
  info.uri.bucket = "bucket";
  info.uri.prefix = "dir/";
  info.uri.name = name;
  info.size = size;
  info.path = "s3://bucket/dir/" + name;
  return info;
}

}  // namespace tovi::testing
