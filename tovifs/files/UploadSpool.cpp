// The held bytes of one upload.
#include "tovifs/files/UploadSpool.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "tovifs/files/StoredCopies.h"
#include "tovifs/foundation/Directories.h"
#include "tovifs/foundation/ProcessLogger.h"

namespace tovi {
namespace {

std::atomic<uint64_t> g_budget{uint64_t{256} << 20};
std::atomic<uint64_t> g_in_use{0};

// An unlinked file of the per-user temporary directory, or -1.
int OpenAnonymousFile() {
  // On the user's disk, beside the recovery files (the runtime directory is often in memory).
  const std::string dir = GetRecoveryDirectory();
  if (dir.empty()) {
    errno = ENOENT;
    return -1;
  }
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0)
    return fd;
  // File systems without O_TMPFILE: a named file removed at once.
  std::string name = dir + "upload-spool-XXXXXX";
  std::vector<char> text(name.begin(), name.end());
  text.push_back('\0');
  fd = ::mkostemp(text.data(), O_CLOEXEC);
  if (fd >= 0)
    ::unlink(text.data());
  return fd;
}

}  // namespace

bool WriteAllAt(int fd, const char* data, size_t size, uint64_t offset) {
  while (size > 0) {
    const ssize_t n = ::pwrite(fd, data, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0) {
      if (n == 0)
        errno = EIO;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return true;
}

// The chunks of a spool on disk and the thread that writes them to its file. The owner (under
// the spool owner's lock) fills one chunk at a time and seals it; the thread writes sealed
// chunks in order and gives their memory back for the next ones. The chunks cover the last
// bytes of the spool without a gap: every byte below the first of them is in the file.
class UploadSpool::DiskWriter {
 public:
  explicit DiskWriter(int fd) : fd_(fd) {}
  ~DiskWriter() { Stop(); }
  DiskWriter(const DiskWriter&) = delete;
  DiskWriter& operator=(const DiskWriter&) = delete;

  // Takes `size` bytes that go at `at` (the spool's end). False with errno when a chunk
  // could not be written (the bytes of this call are then not held).
  bool Put(const char* data, size_t size, uint64_t at) {
    while (size > 0) {
      if (filling_.data == nullptr) {
        if (!TakeChunkMemory(&filling_))
          return false;
        filling_.offset = at;
        filling_.size = 0;
      }
      const size_t n = std::min(size, kChunkBytes - filling_.size);
      std::memcpy(filling_.data.get() + filling_.size, data, n);
      filling_.size += n;
      data += n;
      size -= n;
      at += n;
      if (filling_.size == kChunkBytes && !Seal())
        return false;
    }
    return true;
  }

  // Writes every held chunk to the file; false with errno when one cannot be written (the
  // chunks then stay in memory).
  bool Drain() {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (!WaitLocked(lock, [this] { return sealed_.empty() || error_ != 0; }))
        return false;
      if (error_ != 0) {
        errno = error_;
        return false;
      }
    }
    if (filling_.data == nullptr || filling_.size == 0)
      return true;
    if (!WriteAllAt(fd_, filling_.data.get(), filling_.size, filling_.offset)) {
      std::lock_guard<std::mutex> lock(mutex_);
      error_ = errno != 0 ? errno : EIO;
      errno = error_;
      return false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (spare_.empty())
      spare_.push_back(std::move(filling_.data));
    filling_ = Chunk{};
    return true;
  }

  // Copies the bytes of [offset, offset + size) that are still in chunks into `buffer` (at
  // their place in it): where the bytes below them begin, which are in the file.
  uint64_t CopyHeld(uint64_t offset, char* buffer, size_t size) const {
    const uint64_t end = offset + size;
    std::lock_guard<std::mutex> lock(mutex_);
    uint64_t held_from = end;
    auto copy = [&](const Chunk& chunk) {
      if (chunk.data == nullptr || chunk.size == 0)
        return;
      held_from = std::min(held_from, chunk.offset);
      const uint64_t from = std::max(offset, chunk.offset);
      const uint64_t to = std::min(end, chunk.offset + chunk.size);
      if (from < to)
        std::memcpy(buffer + (from - offset), chunk.data.get() + (from - chunk.offset),
                    static_cast<size_t>(to - from));
    };
    for (const Chunk& chunk : sealed_)
      copy(chunk);
    copy(filling_);
    return std::max(held_from, offset);
  }

  // Ends the thread after the write it is in, leaving the chunks it has not written.
  void Stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable())
      thread_.join();
  }

 private:
  struct Chunk {
    uint64_t offset = 0;
    size_t size = 0;
    std::unique_ptr<char[]> data;
  };

  // Waits on cv_ for `done`; the disk takes its time, so the wait only says so now and then.
  template <typename Done>
  bool WaitLocked(std::unique_lock<std::mutex>& lock, Done done) {
    while (!cv_.wait_for(lock, std::chrono::minutes(1), done)) {
      LogPrintf(kLogWarning,
                "Still waiting for %zu chunk(s) of an upload's bytes to reach the "
                "disk",
                sealed_.size());
    }
    return true;
  }

  bool TakeChunkMemory(Chunk* chunk) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (error_ != 0) {
        errno = error_;
        return false;
      }
      if (!spare_.empty()) {
        chunk->data = std::move(spare_.back());
        spare_.pop_back();
        return true;
      }
    }
    chunk->data.reset(new (std::nothrow) char[kChunkBytes]);
    if (chunk->data == nullptr) {
      errno = ENOMEM;
      return false;
    }
    return true;
  }

  // Hands the filled chunk to the thread, waiting while the others are still on their way;
  // without a thread the chunk is written here.
  bool Seal() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!thread_.joinable() && error_ == 0) {
      try {
        thread_ = std::thread([this] { Run(); });
      } catch (const std::exception&) {
        lock.unlock();
        if (!WriteAllAt(fd_, filling_.data.get(), filling_.size, filling_.offset)) {
          lock.lock();
          error_ = errno != 0 ? errno : EIO;
          errno = error_;
          return false;
        }
        filling_.size = 0;
        filling_.offset += kChunkBytes;
        return true;
      }
    }
    WaitLocked(lock, [this] { return sealed_.size() + 1 < kMostChunks || error_ != 0; });
    if (error_ != 0) {
      errno = error_;
      return false;
    }
    sealed_.push_back(std::move(filling_));
    filling_ = Chunk{};
    cv_.notify_all();
    return true;
  }

  void Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      cv_.wait(lock, [this] { return stop_ || !sealed_.empty(); });
      if (stop_)
        return;
      // The chunk stays first among the sealed ones, readable, until it is in the file.
      const Chunk& chunk = sealed_.front();
      lock.unlock();
      const bool written = WriteAllAt(fd_, chunk.data.get(), chunk.size, chunk.offset);
      const int saved = errno;
      lock.lock();
      if (!written) {
        error_ = saved != 0 ? saved : EIO;
        LogPrintf(kLogError, "An upload's bytes cannot be held for a retry: %s",
                  std::strerror(error_));
        cv_.notify_all();
        return;
      }
      // The next chunk takes this one's memory, whose pages are in place already; one spare
      // is enough for a writer the thread keeps up with, and the chunks in flight are few.
      std::unique_ptr<char[]> done = std::move(sealed_.front().data);
      sealed_.pop_front();
      if (spare_.empty())
        spare_.push_back(std::move(done));
      cv_.notify_all();
      lock.unlock();
      done.reset();
      lock.lock();
    }
  }

  const int fd_;
  Chunk filling_;             // the owner's alone: the thread never touches it
  mutable std::mutex mutex_;  // guards everything below; taken inside the spool owner's lock
  std::condition_variable cv_;
  std::deque<Chunk> sealed_;  // oldest first; the first is the one being written
  std::vector<std::unique_ptr<char[]>> spare_;
  int error_ = 0;  // of the first write that failed: nothing more is written or taken
  bool stop_ = false;
  std::thread thread_;
};

void UploadSpool::SetMemoryBudget(uint64_t bytes) {
  g_budget.store(bytes);
}
uint64_t UploadSpool::MemoryBudget() {
  return g_budget.load();
}
uint64_t UploadSpool::MemoryInUse() {
  return g_in_use.load();
}
void UploadSpool::ReturnMemory(uint64_t bytes) {
  g_in_use.fetch_sub(bytes);
}

std::string UploadSpool::TakeMemory() {
  std::string taken;
  if (complete_ && fd_ < 0 && memory_.size() == size_) {
    taken.swap(memory_);
    size_ = 0;
  }
  Clear();
  return taken;
}

UploadSpool::UploadSpool() = default;
UploadSpool::~UploadSpool() {
  Clear();
}

void UploadSpool::StopWriter() {
  if (writer_ != nullptr)
    writer_->Stop();
  writer_.reset();
}

void UploadSpool::ReleaseMemory() {
  g_in_use.fetch_sub(memory_.size());
  std::string().swap(memory_);
}

void UploadSpool::Clear() {
  ReleaseMemory();
  StopWriter();
  if (fd_ >= 0)
    ::close(fd_);
  fd_ = -1;
  size_ = 0;
  complete_ = true;
}

void UploadSpool::Abandon() {
  Clear();
  complete_ = false;
}

bool UploadSpool::SpillToDisk() {
  const int fd = OpenAnonymousFile();
  if (fd < 0)
    return false;
  if (!WriteAllAt(fd, memory_.data(), memory_.size(), 0)) {
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return false;
  }
  writer_.reset(new (std::nothrow) DiskWriter(fd));
  if (writer_ == nullptr) {
    ::close(fd);
    errno = ENOMEM;
    return false;
  }
  ReleaseMemory();
  fd_ = fd;
  return true;
}

bool UploadSpool::Append(const char* data, size_t size) {
  if (!complete_)
    return false;
  if (size == 0)
    return true;
  if (fd_ < 0) {
    // Counted before it is taken, so that spools appending at once stay within the budget.
    uint64_t before = g_in_use.fetch_add(size);
    const uint64_t budget = g_budget.load();
    if (before + size > budget && size_ + size <= kMemoryPerSpool) {
      // Copies of stored objects kept for reading give their memory back to uploads first.
      g_in_use.fetch_sub(size);
      StoredCopies::Instance().GiveBack(before + size - budget);
      before = g_in_use.fetch_add(size);
    }
    if (before + size <= budget && size_ + size <= kMemoryPerSpool) {
      memory_.append(data, size);
      size_ += size;
      return true;
    }
    g_in_use.fetch_sub(size);
    if (!SpillToDisk()) {
      LogPrintf(kLogError, "An upload's bytes cannot be held for a retry: %s",
                std::strerror(errno));
      complete_ = false;  // what is held stays readable until the owner frees it
      return false;
    }
  }
  if (!writer_->Put(data, size, size_)) {
    LogPrintf(kLogError, "An upload's bytes cannot be held for a retry: %s", std::strerror(errno));
    complete_ = false;
    return false;
  }
  size_ += size;
  return true;
}

bool UploadSpool::WriteAt(uint64_t offset, const char* data, size_t size) {
  if (!complete_ || offset > size_ || size > size_ - offset) {
    errno = EINVAL;
    return false;
  }
  if (size == 0)
    return true;
  if (fd_ < 0) {
    memory_.replace(static_cast<size_t>(offset), size, data, size);
    return true;
  }
  // A rewrite goes into the file alone: the chunks on their way are written first.
  if (!writer_->Drain() || !WriteAllAt(fd_, data, size, offset)) {
    LogPrintf(kLogError, "An upload's bytes cannot be held for a retry: %s", std::strerror(errno));
    complete_ = false;
    return false;
  }
  return true;
}

int64_t UploadSpool::ReadAt(uint64_t offset, char* buffer, size_t size) const {
  if (offset >= size_)
    return 0;
  const size_t n = static_cast<size_t>(std::min<uint64_t>(size, size_ - offset));
  if (fd_ < 0) {
    memory_.copy(buffer, n, static_cast<size_t>(offset));
    return static_cast<int64_t>(n);
  }
  // The last bytes may still be in chunks on their way to the file; those below them are in it.
  const size_t in_file = static_cast<size_t>(writer_->CopyHeld(offset, buffer, n) - offset);
  size_t done = 0;
  while (done < in_file) {
    const ssize_t got =
        ::pread(fd_, buffer + done, in_file - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR)
      continue;
    if (got <= 0) {
      if (got == 0)
        errno = EIO;
      return -1;
    }
    done += static_cast<size_t>(got);
  }
  return static_cast<int64_t>(n);
}

bool UploadSpool::SaveTo(const std::string& path) const {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0)
    return false;
  std::vector<char> buffer(4 << 20);
  uint64_t at = 0;
  bool ok = true;
  while (ok && at < size_) {
    const int64_t n = ReadAt(at, buffer.data(), buffer.size());
    ok = n > 0 && WriteAllAt(fd, buffer.data(), static_cast<size_t>(n), at);
    at += n > 0 ? static_cast<uint64_t>(n) : 0;
  }
  ok = ok && ::fsync(fd) == 0;
  const int saved = errno;
  ::close(fd);
  if (!ok) {
    ::unlink(path.c_str());
    errno = saved;
  }
  return ok;
}

}  // namespace tovi
