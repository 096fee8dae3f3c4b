// Up-front file lists of the read-ahead cache.
#include "tovifs/metadata/FileLists.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <set>

namespace tovi {
namespace {

// One directory of a file list: its files and subdirectories, in byte order.
struct FileListNode {
  // A name can be in both containers: "/a" and "/a/b" in one list give a file a and a directory a.
  std::set<std::string> files;
  std::map<std::string, std::unique_ptr<FileListNode>> dirs;
};

// Records one name of the list (its first character already dropped by the caller).
void AddName(FileListNode& root, const std::string& name) {
  std::vector<std::string> parts;
  size_t begin = 0;
  // Empty pieces are skipped, so "/a//b/" yields a and b. The loop ends because begin moves to one
  // past the size after the last piece.
  while (begin <= name.size()) {
    size_t end = name.find('/', begin);
    if (end == std::string::npos) {
      end = name.size();
    }
    if (end > begin) {
      parts.push_back(name.substr(begin, end - begin));
    }
    begin = end + 1;
  }
  if (parts.empty()) {
    return;
  }
  FileListNode* node = &root;
  // Every part but the last is a directory, created on first use; the last is the file. The set
  // drops repeated files.
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    std::unique_ptr<FileListNode>& child = node->dirs[parts[i]];
    if (!child) {
      child = std::make_unique<FileListNode>();
    }
    node = child.get();
  }
  node->files.insert(parts.back());
}

// path must end with "/", as names are appended to it directly. The names b and a/x come out as
// "/b" and then "/a/x", because files precede subdirectories.
void Emit(const FileListNode& node, const std::string& path, std::vector<std::string>* out) {
  for (const std::string& file : node.files) {
    out->push_back(path + file);
  }
  for (const auto& [name, child] : node.dirs) {
    Emit(*child, path + name + "/", out);
  }
}

}  // namespace

int64_t ReadFileListFd(int fd, uint64_t max_bytes, std::vector<std::string>* paths) {
  FileListNode root;
  std::string name;
  // The separator is settled once, from the first block, and holds for the rest of the list. A
  // newline in a later block of a NUL-separated list is therefore part of a name.
  bool first_block = true;
  char separator = '\0';
  int64_t count = 0;
  uint64_t total = 0;
  std::vector<char> block(kFileListBlock);
  for (;;) {
    const ssize_t got = ::read(fd, block.data(), block.size());
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      errno = EIO;
      return -1;
    }
    if (got == 0) {
      break;
    }
    total += static_cast<uint64_t>(got);
    // A list of exactly max_bytes is accepted. The sum is checked after each read, before that
    // block is parsed.
    if (total > max_bytes) {
      errno = EFBIG;
      return -1;
    }
    const char* data = block.data();
    if (first_block) {
      first_block = false;
      for (ssize_t i = 0; i < got; ++i) {
        if (data[i] == '\n') {
          separator = '\n';
          break;
        }
      }
    }
    for (ssize_t i = 0; i < got; ++i) {
      if (data[i] != separator) {
        // name is kept across blocks, so a name split between two reads is joined and the limit
        // applies to its whole length, including the first character that is dropped later.
        if (name.size() >= kFileListMaxName) {
          errno = ENAMETOOLONG;
          return -1;
        }
        name.push_back(data[i]);
        continue;
      }
      if (!name.empty()) {
        // Counts names as read, duplicates included, so the result can exceed the number of paths
        // emitted.
        ++count;
        AddName(root, name.substr(1));
        name.clear();
      }
    }
  }
  if (count == 0) {
    errno = ENOENT;
    return -1;
  }
  // Reached only after the whole list was read without error, so a refused list adds nothing to
  // paths.
  if (paths != nullptr) {
    Emit(root, "/", paths);
  }
  return count;
}

int64_t ReadFileList(const std::string& path, uint64_t max_bytes, std::vector<std::string>* paths) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return -1;
  }
  const int64_t result = ReadFileListFd(fd, max_bytes, paths);
  // close may change errno, so the reader's value is saved and put back for the caller.
  const int saved = errno;
  ::close(fd);
  errno = saved;
  return result;
}

// For example, "a>b>c" gives a and b. Two ">" in a row give an empty piece, which is kept.
std::vector<std::string> SplitFileSet(const std::string& value) {
  std::vector<std::string> out;
  size_t begin = 0;
  for (size_t end = value.find('>'); end != std::string::npos; end = value.find('>', begin)) {
    out.push_back(value.substr(begin, end - begin));
    begin = end + 1;
  }
  return out;
}

std::vector<std::string> SplitArguments(const std::string& text) {
  std::vector<std::string> out;
  size_t begin = 0;
  // The search is by character, not by C string, so it runs past each NUL: "ls\0-l\0" gives ls and
  // -l.
  for (size_t end = text.find('\0'); end != std::string::npos; end = text.find('\0', begin)) {
    out.push_back(text.substr(begin, end - begin));
    begin = end + 1;
  }
  return out;
}

bool ReadProcessArguments(pid_t pid, uint64_t max_bytes, std::vector<std::string>* arguments) {
  const std::string path = "/proc/" + std::to_string(pid) + "/cmdline";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof(buffer));
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      break;
    }
    text.append(buffer, static_cast<size_t>(got));
    if (text.size() >= max_bytes) {
      // Cutting the text here can split an argument; SplitArguments then drops the remainder, as
      // no NUL follows it.
      text.resize(max_bytes);
      break;
    }
  }
  ::close(fd);
  *arguments = SplitArguments(text);
  return true;
}

// Takes the owner from the /proc/<pid> directory. Ids of 0 and below are refused first, as they
// name no single process.
int64_t ProcessOwnerUid(pid_t pid) {
  if (pid <= 0) {
    return -1;
  }
  struct stat st;
  const std::string path = "/proc/" + std::to_string(pid);
  if (::stat(path.c_str(), &st) != 0) {
    return -1;
  }
  return static_cast<int64_t>(st.st_uid);
}

bool MayCommandProcess(int64_t caller_uid, uint64_t pid) {
  if (caller_uid == 0) {
    return true;
  }
  // The upper bound keeps the cast to pid_t below from changing the number into another process's
  // id.
  if (caller_uid < 0 || pid == 0 || pid > static_cast<uint64_t>(INT32_MAX)) {
    return false;
  }
  const int64_t owner = ProcessOwnerUid(static_cast<pid_t>(pid));
  return owner >= 0 && owner == caller_uid;
}

int OpenProcessFile(pid_t pid, const std::string& path) {
  if (path.empty()) {
    errno = ENOENT;
    return -1;
  }
  // Looked up before the file is opened; the opened file's owner is compared with it further down.
  const int64_t owner = ProcessOwnerUid(pid);
  if (owner < 0) {
    errno = ESRCH;
    return -1;
  }
  const std::string cwd = "/proc/" + std::to_string(pid) + "/cwd";
  // O_PATH gives a handle that serves just as the starting directory for openat, not for reading.
  const int dir_fd = ::open(cwd.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) {
    return -1;
  }
  // An absolute path ignores dir_fd; a relative one is taken from the process's directory.
  const int fd = ::openat(dir_fd, path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  const int open_error = errno;
  ::close(dir_fd);
  if (fd < 0) {
    errno = open_error;
    return -1;
  }
  // Checks the open descriptor and not the path, so the result describes the very file that is
  // returned even if the name is changed meanwhile. O_NONBLOCK lets the open return for a FIFO
  // without a writer, which is then refused here as not regular.
  struct stat st;
  int error = 0;
  if (::fstat(fd, &st) != 0) {
    error = errno;
  } else if (!S_ISREG(st.st_mode)) {
    error = EINVAL;
  } else if (static_cast<int64_t>(st.st_uid) != owner) {
    error = EACCES;
  }
  if (error != 0) {
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

}  // namespace tovi
