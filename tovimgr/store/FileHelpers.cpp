/*
 * Finds the per-user configuration and credentials directories and gives the store its file
 * operations: private creation, bounded reads, copies, atomic replacement, digests and times.
 * Content reads pass through ReadTrustedFile under one of two rules, so CopyFile and MD5Hash
 * refuse the same files as ReadFile. Failures mostly come back as a Status whose text names the
 * step, the path and the system's reason. PathExists and FileCreationTimeNs have no Status and
 * fold failure into their result.
 */
#include "tovimgr/store/FileHelpers.h"

#include <errno.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <vector>

#include "tovifs/foundation/TrustedFile.h"

namespace tovi::mgr {

namespace {
// The error number is a parameter, not read from errno here, so callers can save it before cleanup
// calls that may change errno.
std::string ErrnoText(const std::string& what, const std::string& path, int err) {
  return what + " " + path + ": " + std::strerror(err);
}
}  // namespace

Status GetToviConfigDir(std::string* dir) {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  std::string base;
  // A relative or empty XDG_CONFIG_HOME is ignored and the home directory is used instead.
  if (xdg != nullptr && xdg[0] == '/') {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] == '\0') {
      const passwd* pw = ::getpwuid(::getuid());
      if (pw == nullptr || pw->pw_dir == nullptr)
        return Status::Fail("cannot find the user's home directory");
      // The pointer refers to storage that a later getpwuid call may overwrite; it is copied into
      // base just below.
      home = pw->pw_dir;
    }
    base = std::string(home) + "/.config";
  }
  while (base.size() > 1 && base.back() == '/')
    base.pop_back();
  *dir = base + "/Quillbridge";
  return Status::Ok();
}

Status GetCredDir(std::string* dir) {
  const char* env = std::getenv("TOVI_CREDENTIALS");
  if (env != nullptr && env[0] != '\0') {
    std::error_code ec;
    // A relative value is resolved against the current directory, then normalized as text without
    // looking at links: "x/../keys/" in /w gives "/w/keys/bindpoint/".
    const auto absolute = std::filesystem::absolute(env, ec);
    if (ec)
      return Status::Exit(1, "[Error] Error Parsing TOVI_CREDENTIALS path " + ec.message());
    std::string text = absolute.lexically_normal().string();
    while (text.size() > 1 && text.back() == '/')
      text.pop_back();
    *dir = text + "/bindpoint/";
    return Status::Ok();
  }
  std::string config;
  Status status = GetToviConfigDir(&config);
  if (!status)
    return status;
  *dir = config + "/creds/bindpoint/";
  return Status::Ok();
}

bool PathExists(const std::string& path) {
  struct stat st;
  // lstat examines the link itself, so a dangling link counts as existing. Any lstat failure, also
  // a parent that cannot be searched, gives false.
  return ::lstat(path.c_str(), &st) == 0;
}

Status MakePrivateDir(const std::string& dir) {
  std::string path;
  size_t pos = 0;
  while (pos != std::string::npos) {
    // Searching from pos + 1 skips a leading "/". For "/a/b" the rounds create "/a", then, with
    // pos at npos, the whole "/a/b", which ends the loop.
    pos = dir.find('/', pos + 1);
    path = dir.substr(0, pos);
    if (path.empty())
      continue;
    // EEXIST also arises when the name is a plain file; the S_ISDIR check after the loop catches
    // that for the last component.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
      return Status::Fail(ErrnoText("cannot create directory", path, errno));
  }
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return Status::Fail("not a directory: " + dir);
  // Shared places (sticky directories such as /tmp, the home directory) are never narrowed.
  const char* home = std::getenv("HOME");
  const bool shared = (st.st_mode & S_ISVTX) != 0 ||
                      (home != nullptr && std::filesystem::path(dir).lexically_normal() ==
                                              std::filesystem::path(home).lexically_normal());
  // Only the last directory is narrowed, never its parents. For example 0755 & 077 is 055, not
  // zero, so the mode becomes 0700.
  if (!shared && st.st_uid == ::getuid() && (st.st_mode & 077) != 0)
    ::chmod(dir.c_str(), 0700);
  return Status::Ok();
}

Status CopyFile(const std::string& src, const std::string& dst) {
  // The source is read whole first: a device, a FIFO or an endless file is refused before
  // anything is written.
  std::string content;
  Status status = ReadFile(src, &content);
  if (!status)
    return status;
  // O_EXCL makes the open fail when any entry, even a dangling link, already has this name, so
  // nothing is overwritten.
  const int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (out < 0)
    return Status::Fail(ErrnoText("open", dst, errno));
  size_t done = 0;
  while (done < content.size()) {
    // write may accept fewer bytes than asked, so the loop continues from done; an interrupted
    // call is repeated.
    const ssize_t w = ::write(out, content.data() + done, content.size() - done);
    if (w < 0 && errno == EINTR)
      continue;
    if (w < 0) {
      status = Status::Fail(ErrnoText("write", dst, errno));
      break;
    }
    done += static_cast<size_t>(w);
  }
  // close runs in either case, as it stands first in the condition; its error is reported only
  // when no write error came before it.
  if (::close(out) != 0 && status)
    status = Status::Fail(ErrnoText("close", dst, errno));
  return status;
}

Status ReadFile(const std::string& path, std::string* content) {
  TrustedFileRule rule;
  rule.follow_links = true;
  rule.private_to_user = false;
  std::string why;
  // ReadTrustedFile's reason completes the sentence after "it", so it must read as a verb phrase.
  if (!ReadTrustedFile(path, rule, content, &why))
    return Status::Fail("cannot read " + path + ": it " + why);
  return Status::Ok();
}

Status ReadPrivateFile(const std::string& path, std::string* content) {
  std::string why;
  if (!ReadTrustedFile(path, TrustedFileRule{}, content, &why))
    return Status::Fail("refused " + path + ": it " + why);
  return Status::Ok();
}

Status AtomicWriteFile(const std::string& path, const std::string& content) {
  std::random_device random;
  // The temporary file lies in the target's directory because rename cannot cross file systems.
  // For "/c/a.s3c", process 41 and random number 7 it is "/c/.a.s3c.tmp41-7".
  const std::string tmp = DirName(path) + "/." + BaseName(path) + ".tmp" +
                          std::to_string(::getpid()) + "-" + std::to_string(random());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0)
    return Status::Fail(ErrnoText("open", tmp, errno));
  size_t done = 0;
  while (done < content.size()) {
    const ssize_t w = ::write(fd, content.data() + done, content.size() - done);
    if (w < 0 && errno == EINTR)
      continue;
    if (w < 0) {
      const int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return Status::Fail(ErrnoText("write", tmp, err));
    }
    done += w;
  }
  // The data is flushed before the rename, so that after a crash the final name does not stand for
  // content that never reached the disk.
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return Status::Fail(ErrnoText("write", tmp, err));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return Status::Fail(ErrnoText("rename", path, err));
  }
  return Status::Ok();
}

Status Touch(const std::string& path) {
  // Without O_TRUNC an existing file keeps its content, and 0600 applies only to a file created
  // here.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0)
    return Status::Fail(ErrnoText("open", path, errno));
  ::close(fd);
  return Status::Ok();
}

std::string MD5Text(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    // High half first: byte 0x3a becomes "3" then "a", so the 16 digest bytes give 32 digits.
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

Status MD5Hash(const std::string& path, std::string* digest) {
  std::string content;
  Status status = ReadFile(path, &content);
  // On a failed read *digest is left as it was.
  if (status)
    *digest = MD5Text(content);
  return status;
}

std::chrono::milliseconds TimeSinceLastMod(const std::string& path, Status* status) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    *status = Status::Fail(ErrnoText("stat", path, errno));
    return std::chrono::minutes(1);
  }
  *status = Status::Ok();
  const auto modified = std::chrono::system_clock::time_point(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
  // The result is negative when the modification time lies in the future, and fractions of a
  // millisecond are cut off.
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now() -
                                                               modified);
}

int64_t FileCreationTimeNs(const std::string& path) {
  struct statx stx;
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME | STATX_CTIME, &stx) == 0) {
    // The returned mask tells whether the file system supplied a birth time. The result is 0 when
    // statx fails.
    const auto& t = (stx.stx_mask & STATX_BTIME) ? stx.stx_btime : stx.stx_ctime;
    return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
  }
  return 0;
}

Status RemoveTree(const std::string& dir) {
  std::error_code ec;
  // A missing directory is no error and gives Ok; links inside the tree are removed, not followed.
  std::filesystem::remove_all(dir, ec);
  if (ec)
    return Status::Fail(ec.message());
  return Status::Ok();
}

std::string BaseName(const std::string& path) {
  const auto pos = path.find_last_of('/');
  // A path ending in "/" gives an empty name.
  return pos == std::string::npos ? path : path.substr(pos + 1);
}

std::string DirName(const std::string& path) {
  const auto pos = path.find_last_of('/');
  if (pos == std::string::npos)
    return ".";
  // "/x" gives "/" and "/a/b" gives "/a"; a bare name gives ".", so AtomicWriteFile can still
  // append "/" and a file name.
  return pos == 0 ? "/" : path.substr(0, pos);
}

}  // namespace tovi::mgr
