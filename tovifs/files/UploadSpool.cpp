// The held bytes of one upload.
#include "tovifs/files/UploadSpool.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <algorithm>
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

void UploadSpool::SetMemoryBudget(uint64_t bytes) { g_budget.store(bytes); }
uint64_t UploadSpool::MemoryBudget() { return g_budget.load(); }
uint64_t UploadSpool::MemoryInUse() { return g_in_use.load(); }
void UploadSpool::ReturnMemory(uint64_t bytes) { g_in_use.fetch_sub(bytes); }

std::string UploadSpool::TakeMemory() {
  std::string taken;
  if (complete_ && fd_ < 0 && memory_.size() == size_) {
    taken.swap(memory_);
    size_ = 0;
  }
  Clear();
  return taken;
}

UploadSpool::~UploadSpool() { Clear(); }

void UploadSpool::ReleaseMemory() {
  g_in_use.fetch_sub(memory_.size());
  std::string().swap(memory_);
}

void UploadSpool::Clear() {
  ReleaseMemory();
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
  if (!WriteAllAt(fd_, data, size, size_)) {
    LogPrintf(kLogError, "An upload's bytes cannot be held for a retry: %s",
              std::strerror(errno));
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
  if (!WriteAllAt(fd_, data, size, offset)) {
    LogPrintf(kLogError, "An upload's bytes cannot be held for a retry: %s",
              std::strerror(errno));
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
  size_t done = 0;
  while (done < n) {
    const ssize_t got =
        ::pread(fd_, buffer + done, n - done, static_cast<off_t>(offset + done));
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
