// The local rewrites of an open cloud file.
#include "tovifs/files/DeltaFile.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "tovifs/foundation/ProcessLogger.h"
#include "tovifs/foundation/TempFile.h"

namespace tovi {

DeltaFile::~DeltaFile() { Clear(); }

void DeltaFile::Clear() {
  if (fd_ >= 0)
    ::close(fd_);
  fd_ = -1;
  local_end_ = 0;
  ranges_.clear();
}

int DeltaFile::Write(uint64_t offset, const char* data, size_t size) {
  if (size == 0)
    return 0;
  if (fd_ < 0) {
    std::string path;
    fd_ = CreateUniqueTempFile(kPrefix, &path);
    if (fd_ < 0) {
      LogPrintf(kLogError, "Could not create a local delta file: errno %d", errno);
      return -1;
    }
    ::unlink(path.c_str());  // the open descriptor keeps it; nothing stays behind
  }
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pwrite(fd_, data + done, size - done,
                               static_cast<off_t>(local_end_ + done));
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0) {
      if (n == 0)
        errno = EIO;
      return -1;
    }
    done += static_cast<size_t>(n);
  }
  ranges_.push_back(Range{offset, local_end_, size});
  local_end_ += size;
  return 0;
}

void DeltaFile::Truncate(uint64_t length) {
  std::vector<Range> kept;
  for (Range r : ranges_) {
    if (r.offset >= length)
      continue;
    r.size = std::min(r.size, length - r.offset);
    kept.push_back(r);
  }
  ranges_.swap(kept);
}

bool DeltaFile::Touches(uint64_t offset, uint64_t size) const {
  for (const Range& r : ranges_) {
    if (r.offset < offset + size && offset < r.offset + r.size)
      return true;
  }
  return false;
}

int DeltaFile::Apply(uint64_t offset, char* buffer, size_t size) const {
  const uint64_t end = offset + size;
  for (const Range& r : ranges_) {
    const uint64_t from = std::max(offset, r.offset);
    const uint64_t to = std::min(end, r.offset + r.size);
    if (from >= to)
      continue;
    const uint64_t want = to - from;
    uint64_t got = 0;
    while (got < want) {
      const ssize_t n = ::pread(fd_, buffer + (from - offset) + got, want - got,
                                static_cast<off_t>(r.local + (from - r.offset) + got));
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0) {
        if (n == 0)
          errno = EIO;
        LogPrintf(kLogError, "Could not read back a local delta: errno %d", errno);
        return -1;
      }
      got += static_cast<uint64_t>(n);
    }
  }
  return 0;
}

}  // namespace tovi
