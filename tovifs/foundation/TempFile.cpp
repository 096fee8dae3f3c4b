// Working files relative to the process temporary directory.
#include "tovifs/foundation/TempFile.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <random>

#include "tovifs/foundation/Directories.h"

namespace tovi {

namespace {

// Opens stdio streams on files under a per-process directory, or at absolute paths, and creates
// uniquely named files. The writing helpers go through OpenTempFile, which checks a one-entry memo
// of the last failed name, opens a descriptor and wraps it in a stream. Reading and unique-file
// creation neither consult nor update that memo. Relative names are appended to the directory
// string without a separator, so that string has to end in one.
std::mutex g_failed_mutex;  // guards FailedName()
// The string is allocated once and never freed, so it stays usable while other static objects are
// destroyed at exit. Callers hold g_failed_mutex.
std::string& FailedName() {
  static std::string* name = new std::string();
  return *name;
}

void RememberFailure(const char* name) {
  std::lock_guard<std::mutex> lock(g_failed_mutex);
  FailedName() = name;
}

bool IsRememberedFailure(const char* name) {
  std::lock_guard<std::mutex> lock(g_failed_mutex);
  // An empty string means nothing has failed yet, so an empty name is never held back by the memo.
  return !FailedName().empty() && FailedName() == name;
}

// The mode has to agree with the descriptor's access flags or fdopen may refuse it. Here "w" does
// not truncate: fdopen leaves the contents alone, and only O_TRUNC at open time clears them.
const char* StreamMode(int flags) {
  switch (flags & O_ACCMODE) {
    case O_RDONLY:
      return "r";
    case O_WRONLY:
      return (flags & O_APPEND) ? "a" : "w";
    default:
      return (flags & O_APPEND) ? "a+" : "r+";
  }
}

int SafeOpen(const std::string& path, int flags, int mode) {
  // The mask drops group, other and execute bits: 0644 becomes 0600. O_NOFOLLOW concerns only the
  // last path component.
  return ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode & 0600);
}

// Takes over fd: the stream owns it on success, and it is closed here on failure. errno is saved
// first because the cleanup may change it.
FILE* StreamOn(int fd, int flags, const char* name) {
  FILE* stream = ::fdopen(fd, StreamMode(flags));
  if (stream == nullptr) {
    int saved = errno;
    RememberFailure(name);
    ::close(fd);
    errno = saved;
  }
  return stream;
}

std::string ParentOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  // "/a/b/c" gives "/a/b". A file directly under the root gives an empty string, which tells the
  // caller there is no directory to create.
  return slash == std::string::npos || slash == 0 ? std::string() : path.substr(0, slash);
}

}  // namespace

FILE* OpenTempFile(const char* name, int flags, int mode) {
  if (name == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  if (IsRememberedFailure(name)) {
    return nullptr;
  }
  // Absolute names get a single attempt; missing directories are not created for them.
  if (name[0] == '/') {
    int fd = SafeOpen(name, flags, mode);
    if (fd < 0) {
      int saved = errno;
      RememberFailure(name);
      errno = saved;
      return nullptr;
    }
    return StreamOn(fd, flags, name);
  }
  std::string dir = GetProcessTempDirectory();
  if (dir.empty()) {
    // Never fall back to a shared folder such as /tmp.
    RememberFailure(name);
    errno = ENOENT;
    return nullptr;
  }
  std::string path = dir + name;
  int fd = SafeOpen(path, flags, mode);
  if (fd < 0) {
    std::string parent = ParentOf(path);
    // Any failed first open leads here, whatever its errno, so the error reported comes from
    // creating the directories or from the second open.
    if (!parent.empty() && !CreateDirectories(parent, 0700)) {
      int saved = errno;
      RememberFailure(name);
      errno = saved;
      return nullptr;
    }
    fd = SafeOpen(path, flags, mode);
    if (fd < 0) {
      int saved = errno;
      RememberFailure(name);
      errno = saved;
      return nullptr;
    }
  }
  return StreamOn(fd, flags, name);
}

FILE* OpenTempFileForAppend(const char* name, int mode) {
  return OpenTempFile(name, O_WRONLY | O_APPEND | O_CREAT, mode);
}

FILE* OpenTempFileForWrite(const char* name, int mode) {
  return OpenTempFile(name, O_WRONLY | O_CREAT | O_TRUNC, mode);
}

FILE* OpenTempFileReadWrite(const char* name, int mode) {
  // Without O_TRUNC, existing contents are kept and the stream starts at the beginning of the
  // file.
  return OpenTempFile(name, O_RDWR | O_CREAT, mode);
}

// A failure here is not remembered, so a reader can keep polling for a file that does not exist
// yet.
FILE* OpenTempFileForRead(const char* name) {
  if (name == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  std::string path;
  if (name[0] == '/') {
    path = name;
  } else {
    std::string dir = GetSystemTempPath();
    if (dir.empty()) {
      errno = ENOENT;
      return nullptr;
    }
    path = dir + name;
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    return nullptr;
  }
  FILE* stream = ::fdopen(fd, "r");
  if (stream == nullptr) {
    int saved = errno;
    ::close(fd);
    errno = saved;
  }
  return stream;
}

int CreateUniqueTempFile(const std::string& prefix, std::string* path) {
  std::string dir = GetProcessTempDirectory();
  if (dir.empty()) {
    errno = ENOENT;
    return -1;
  }
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  thread_local std::mt19937_64 rng(std::random_device{}());
  // The bounds are inclusive and sizeof counts the terminating null: 63 - 2 = 61, the index of the
  // last of 62 characters.
  std::uniform_int_distribution<size_t> pick(0, sizeof(kChars) - 2);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string candidate = dir + prefix;
    for (int i = 0; i < 6; ++i) {
      candidate.push_back(kChars[pick(rng)]);
    }
    // O_EXCL makes the existence check and the creation one atomic step, so two callers that pick
    // the same name cannot both get the file. The caller owns the returned descriptor.
    int fd = ::open(candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      if (path != nullptr) {
        *path = candidate;
      }
      return fd;
    }
    // Only a name collision is worth another random name; other errors end the loop at once with
    // errno intact.
    if (errno != EEXIST) {
      return -1;
    }
  }
  errno = EEXIST;
  return -1;
}

std::string LastFailedTempFileName() {
  std::lock_guard<std::mutex> lock(g_failed_mutex);
  return FailedName();
}

}  // namespace tovi
