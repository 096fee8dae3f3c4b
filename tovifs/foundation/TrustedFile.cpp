// Bounded, non-blocking reads of the files the programs trust.
#include "tovifs/foundation/TrustedFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace tovi {
namespace {

// Each phrase carries its article because callers put it straight after "is ".
const char* KindName(mode_t mode) {
  if (S_ISREG(mode)) return "a file";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISLNK(mode)) return "a symbolic link";
  return "not a plain file";
}

// The mask keeps the permission, set-id and sticky bits, at most four octal digits, so the buffer
// cannot be outgrown.
std::string ModeText(mode_t mode) {
  char text[16];
  std::snprintf(text, sizeof(text), "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// Why st may not be trusted by this user; "" when it may.
std::string OwnershipReason(const struct stat& st) {
  // The effective user decides, and root gets no exception: a root-owned file read by uid 1000 is
  // refused as belonging to uid 0.
  if (st.st_uid != geteuid()) {
    return "belongs to another user (uid " + std::to_string(st.st_uid) + ")";
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return "may be written by other users (mode " + ModeText(st.st_mode) + ")";
  }
  return "";
}

// Sets errno last, because moving the string may free memory and disturb it. The constant false
// lets callers return the failure in one statement.
bool Fail(std::string* why, std::string reason, int error) {
  if (why != nullptr) {
    *why = std::move(reason);
  }
  errno = error;
  return false;
}

}  // namespace

bool ReadTrustedFile(const std::string& path, const TrustedFileRule& rule, std::string* text,
                     std::string* why) {
  // O_NONBLOCK makes opening a FIFO without a writer return at once, and O_NOCTTY keeps a terminal
  // from becoming the controlling one. O_NOFOLLOW concerns only the last path component.
  const int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY |
                    (rule.follow_links ? 0 : O_NOFOLLOW);
  const int fd = ::open(path.c_str(), flags);
  if (fd < 0) {
    const int error = errno;
    // With O_NOFOLLOW, ELOOP is how open reports a link at the end of the path. When links are
    // followed it means too many links, so the general message is used.
    if (error == ELOOP && !rule.follow_links) {
      return Fail(why, "is a symbolic link", ELOOP);
    }
    return Fail(why, std::string("cannot be opened: ") + std::strerror(error), error);
  }
  struct stat st {};
  std::string reason;
  int error = 0;
  // The checks use the open descriptor, not the path, so they describe the very file that is read
  // below even if the name is replaced meanwhile.
  if (::fstat(fd, &st) != 0) {
    error = errno;
    reason = std::string("cannot be read: ") + std::strerror(error);
  } else if (!S_ISREG(st.st_mode)) {
    reason = std::string("is ") + KindName(st.st_mode) + ", not a regular file";
    error = EINVAL;
  } else if (static_cast<uint64_t>(st.st_size) > rule.max_bytes) {
    reason = "is larger than " + std::to_string(rule.max_bytes) + " bytes";
    error = EFBIG;
  } else if (rule.private_to_user) {
    reason = OwnershipReason(st);
    error = reason.empty() ? 0 : EACCES;
  }
  // Each refusal above sets both `reason` and `error`, so a non-empty reason is the one sign of
  // failure and the descriptor is closed in one place.
  if (!reason.empty()) {
    ::close(fd);
    return Fail(why, reason, error);
  }
  // A regular file needs no O_NONBLOCK; the bound also holds when the file grows meanwhile.
  std::string out;
  // The size was checked against max_bytes, so this reservation is bounded too.
  out.reserve(static_cast<size_t>(st.st_size));
  char buffer[16384];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof(buffer));
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      // Saved before close, which may change errno.
      error = errno;
      ::close(fd);
      return Fail(why, std::string("cannot be read: ") + std::strerror(error), error);
    }
    if (got == 0) {
      break;
    }
    // Exactly max_bytes is accepted: with a limit of 1048576, a file that has grown by one byte is
    // refused here.
    if (out.size() + static_cast<size_t>(got) > rule.max_bytes) {
      ::close(fd);
      return Fail(why, "is larger than " + std::to_string(rule.max_bytes) + " bytes", EFBIG);
    }
    out.append(buffer, static_cast<size_t>(got));
  }
  ::close(fd);
  if (text != nullptr) {
    *text = std::move(out);
  }
  return true;
}

std::string UntrustedDirectoryReason(const std::string& dir) {
  struct stat st {};
  std::string trimmed = dir;
  // A trailing '/' would make lstat follow a link, so "link/" is cut to "link". The size test
  // keeps "/" itself.
  while (trimmed.size() > 1 && trimmed.back() == '/') {
    trimmed.pop_back();
  }
  if (::lstat(trimmed.c_str(), &st) != 0) {
    return "";
  }
  if (S_ISLNK(st.st_mode)) {
    // A link the user made to a directory of their own is theirs; what it leads to decides.
    if (::stat(trimmed.c_str(), &st) != 0) {
      return "";
    }
  }
  if (!S_ISDIR(st.st_mode)) {
    return std::string("is ") + KindName(st.st_mode) + ", not a directory";
  }
  // For a link, `st` now holds the owner and mode of the directory it leads to.
  return OwnershipReason(st);
}

}  // namespace tovi
