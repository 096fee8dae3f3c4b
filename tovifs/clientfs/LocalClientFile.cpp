// The local open file over a POSIX descriptor.
#include "tovifs/clientfs/LocalClientFile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>

#include "tovifs/clientfs/LocalClientFS.h"
#include "tovifs/foundation/ProcessLogger.h"

namespace tovi {

namespace {

// One request moves at most this much; larger lengths are split into several requests.
constexpr uint64_t kMaxRequest = 1u << 30;

// A transfer of 2.5 GiB goes out as requests of 1 GiB, 1 GiB and 0.5 GiB.
uint64_t RequestSize(uint64_t remaining) { return remaining < kMaxRequest ? remaining : kMaxRequest; }

}  // namespace

LocalClientFile::LocalClientFile(int fd, const char* path, int flags)
    : fd_(fd), flags_(flags), name_(path != nullptr ? path : "") {}

LocalClientFile::~LocalClientFile() {
  if (fd_ >= 0) {
    // close() sets fd_ to -1, so a file that was closed explicitly is not closed a second time
    // here.
    close();
  }
}

int64_t LocalClientFile::read(void* buffer, uint64_t length) {
  if (fd_ < 0) {
    return -1;
  }
  auto* out = static_cast<char*>(buffer);
  int64_t sum = 0;
  while (static_cast<uint64_t>(sum) < length) {
    const ssize_t n = ::read(fd_, out + sum, RequestSize(length - static_cast<uint64_t>(sum)));
    if (n > 0) {
      sum += n;
      continue;
    }
    if (n == 0) {
      break;
    }
    if (errno == EINTR) {
      continue;
    }
    // Saved before SetLastRead and the logging, which may change errno, and put back for the
    // caller.
    const int err = errno;
    SetLastRead(true);
    LogPrintf(kLogError,
                 "ERROR: LocalClientFile::read - failed to read all the data: %lld/%llu: %s\n",
                 static_cast<long long>(sum), static_cast<unsigned long long>(length),
                 std::strerror(err));
    errno = err;
    return sum != 0 ? sum : -1;
  }
  SetLastRead(true);
  return sum;
}

int64_t LocalClientFile::write(const void* buffer, uint64_t length) {
  if (fd_ < 0) {
    return -1;
  }
  // Makes isAtEnd answer false from here until the next read sets the mark again.
  SetLastRead(false);
  const auto* in = static_cast<const char*>(buffer);
  int64_t sum = 0;
  while (static_cast<uint64_t>(sum) < length) {
    const ssize_t n = ::write(fd_, in + sum, RequestSize(length - static_cast<uint64_t>(sum)));
    if (n > 0) {
      sum += n;
      continue;
    }
    if (n < 0 && errno == EINTR) {
      continue;
    }
    // A write that returns 0 sets no errno, so EIO stands in for it; treating it as an error also
    // keeps the loop from spinning without progress.
    const int err = n == 0 ? EIO : errno;
    LogPrintf(kLogError,
                 "ERROR: LocalClientFile::write - failed to write all the data: %lld/%llu: %s\n",
                 static_cast<long long>(sum), static_cast<unsigned long long>(length),
                 std::strerror(err));
    errno = err;
    // Bytes written before the error are neither reported nor counted; pwrite returns and counts
    // them.
    return -1;
  }
  AddToContext(sum);
  return sum;
}

int64_t LocalClientFile::lseek(int64_t offset, int whence) {
  if (fd_ < 0) {
    return -1;
  }
  // Any whence other than SEEK_CUR and SEEK_END counts as SEEK_SET.
  const int how = whence == SEEK_CUR ? SEEK_CUR : whence == SEEK_END ? SEEK_END : SEEK_SET;
  return ::lseek(fd_, offset, how);
}

int LocalClientFile::close() {
  if (fd_ < 0) {
    errno = EINVAL;
    return -1;
  }
  const int fd = fd_;
  // Cleared before ::close, so the object holds no descriptor even when closing fails and the
  // number cannot be closed twice.
  fd_ = -1;
  // A temporary file is removed at close, but only while its name still leads to this file
  // (it may have been renamed or replaced since it was opened).
  struct stat own;
  // The fstat must come before ::close: it needs the open descriptor to learn the device and inode
  // that the name is compared with below.
  const bool temporary = (flags_ & kOpenTemporary) != 0 && !name_.empty() &&
                         ::fstat(fd, &own) == 0;
  const int result = ::close(fd);
  const int err = errno;
  struct stat named;
  // lstat rather than stat, so a symbolic link now standing at the name is compared as itself and
  // not as the file it leads to.
  if (temporary && ::lstat(name_.c_str(), &named) == 0 && named.st_dev == own.st_dev &&
      named.st_ino == own.st_ino) {
    ::unlink(name_.c_str());
  }
  // The lstat and unlink above may change errno; the caller gets the value that ::close left.
  errno = err;
  return result;
}

int LocalClientFile::flush() { return fsync(); }

int LocalClientFile::fsync() {
  if (fd_ < 0) {
    errno = EBADF;
    return -1;
  }
  return ::fsync(fd_);
}

// Only records the request; the transfer happens in collectRead. Tickets are always positive,
// which keeps them apart from the -1 of a failure.
int LocalClientFile::queueRead(int64_t offset, uint64_t length) {
  if (fd_ < 0) {
    return -1;
  }
  std::lock_guard<std::mutex> lock(tickets_mutex_);
  // The first free number above the last one issued, wrapping to 1 after INT_MAX.
  int candidate = last_ticket_ < 1 ? 0 : last_ticket_;
  // With 5 issued last and 6 still pending, the search passes over 6 and returns 7.
  for (;;) {
    candidate = candidate == INT_MAX ? 1 : candidate + 1;
    if (tickets_.find(candidate) == tickets_.end()) {
      break;
    }
  }
  tickets_.emplace(candidate, Ticket{offset, length});
  last_ticket_ = candidate;
  return candidate;
}

// Redeems a ticket once: it leaves the table before the transfer, so a failed seek or read uses it
// up too, and a second call with the same number gives -1. buffer must hold the length given to
// queueRead. The descriptor's shared position moves, because the transfer is an lseek followed by
// read.
int64_t LocalClientFile::collectRead(int ticket, void* buffer) {
  if (fd_ < 0) {
    return -1;
  }
  Ticket found{};
  {
    // Held for the table access only, so queueRead does not wait for the transfer.
    std::lock_guard<std::mutex> lock(tickets_mutex_);
    auto it = tickets_.find(ticket);
    if (it == tickets_.end()) {
      return -1;
    }
    found = it->second;
    tickets_.erase(it);
  }
  if (lseek(found.offset, SEEK_SET) < 0) {
    return -1;
  }
  return read(buffer, found.length);
}

int LocalClientFile::canQueueRead() { return fd_ >= 0 ? 1 : -1; }

int64_t LocalClientFile::getSize() {
  struct stat st;
  if (fd_ < 0) {
    errno = EBADF;
    return -1;
  }
  if (::fstat(fd_, &st) != 0) {
    return -1;
  }
  return static_cast<int64_t>(st.st_size);
}

int64_t LocalClientFile::control(ClientFile*, int64_t, int64_t, int64_t) {
  errno = ENOTSUP;
  return -1;
}

int64_t LocalClientFile::pread(void* buffer, uint64_t length, int64_t offset) {
  if (fd_ < 0) {
    return -1;
  }
  // Kept because the result at end of file depends on the errno the caller came in with.
  const int errno_before = errno;
  auto* out = static_cast<char*>(buffer);
  int64_t sum = 0;
  int err = 0;
  bool at_end = false;
  while (static_cast<uint64_t>(sum) < length) {
    const ssize_t n =
        ::pread(fd_, out + sum, RequestSize(length - static_cast<uint64_t>(sum)), offset + sum);
    if (n > 0) {
      sum += n;
      // In text mode one successful request ends the transfer, even when it returned fewer bytes
      // than asked for.
      if ((flags_ & kOpenText) != 0) {
        break;
      }
      continue;
    }
    if (n == 0) {
      at_end = true;
      break;
    }
    if (errno == EINTR) {
      continue;
    }
    err = errno;
    break;
  }
  SetLastRead(true);
  AddToContext(sum);
  if (err != 0) {
    LogPrintf(kLogError,
                 "ERROR: LocalClientFile::read - failed to read all the data: %lld/%llu: %s\n",
                 static_cast<long long>(sum), static_cast<unsigned long long>(length),
                 std::strerror(err));
    errno = err;
    return sum != 0 ? sum : -1;
  }
  if (at_end) {
    if (sum != 0) {
      errno = 0;
      return sum;
    }
    if (length != 0) {
      LogPrintf(kLogError,
                   "ERROR: LocalClientFile::read - failed to read all the data: 0/%llu: "
                   "ENODATA - end of file\n",
                   static_cast<unsigned long long>(length));
    }
    // ENODATA appears only when errno was 0 on entry; an older value is put back instead. A caller
    // that wants to recognize the end of file by errno must clear it first.
    errno = errno_before == 0 ? ENODATA : errno_before;
    return 0;
  }
  return sum;
}

int64_t LocalClientFile::pwrite(const void* buffer, uint64_t length, int64_t offset) {
  if (fd_ < 0) {
    errno = EBADF;
    return -1;
  }
  SetLastRead(false);
  // Tested before the check for negative offsets, so the append mark is accepted whatever its
  // sign. The size is read once, and all requests of this call count on from it.
  if (offset == kAppendOffset) {
    const int64_t size = getSize();
    if (size < 0) {
      return -1;
    }
    offset = size;
  } else if (offset < 0) {
    errno = EINVAL;
    return -1;
  }
  const auto* in = static_cast<const char*>(buffer);
  int64_t sum = 0;
  while (static_cast<uint64_t>(sum) < length) {
    const ssize_t n =
        ::pwrite(fd_, in + sum, RequestSize(length - static_cast<uint64_t>(sum)), offset + sum);
    if (n > 0) {
      sum += n;
      if ((flags_ & kOpenText) != 0) {
        break;
      }
      continue;
    }
    if (n < 0 && errno == EINTR) {
      continue;
    }
    const int err = n == 0 ? EIO : errno;
    LogPrintf(kLogError,
                 "ERROR: LocalClientFile::wrote - failed to wrote all the data: %lld/%llu: %s\n",
                 static_cast<long long>(sum), static_cast<unsigned long long>(length),
                 std::strerror(err));
    AddToContext(sum);
    errno = err;
    return sum != 0 ? sum : -1;
  }
  AddToContext(sum);
  return sum;
}

bool LocalClientFile::truncate(int64_t length) {
  if (fd_ < 0) {
    errno = EBADF;
    return false;
  }
  // ftruncate(2) gives the file new times even when the size stays: a truncation that leaves
  // the size as it is changes nothing here (an overwrite does, as an open with O_TRUNC).
  struct stat st {};
  // A negative length skips the shortcut and leaves the error to ftruncate. A failed fstat also
  // falls through to it.
  if (length >= 0 && !OverwriteScope::Active() && ::fstat(fd_, &st) == 0 &&
      st.st_size == length) {
    return true;
  }
  return ::ftruncate(fd_, length) == 0;
}

bool LocalClientFile::isAtEnd() {
  if (!LastRead()) {
    return false;
  }
  const int64_t size = getSize();
  // A failed getSize gives -1 and must not match a failed lseek, hence the size >= 0 test. The
  // position compared is the one that read and lseek move; pread leaves it alone. A position
  // beyond the end does not count as at the end.
  return size >= 0 && size == lseek(0, SEEK_CUR);
}

int LocalFstat(int fd, PosixStat& st) {
  struct stat native;
  if (::fstat(fd, &native) != 0) {
    return -1;
  }
  // Reached only after a successful fstat, so st keeps its old content on failure.
  StatToPosixStat(native, st);
  return 0;
}

}  // namespace tovi
