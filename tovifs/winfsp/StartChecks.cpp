// The checks of the exposed path and the mount point before a mount.
#include "tovifs/winfsp/StartChecks.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstring>
#include <set>
#include <sstream>

namespace tovi::frontend {
namespace {

// Judges, before a mount, the exposed path and the mount point, and answers with a message for the
// user or "" when nothing stands against them. CoreNamespacePathProblem works on the text alone.
// MountPointProblem first turns the mount point into a real path with ResolvedMountPath, then
// compares it by whole components with kernel areas, the parsed mountinfo entries and the
// service's own paths. The first check that matches returns, so the order of the checks decides
// which message the user sees. The stat comes last and runs only when the comparisons have found
// nothing.
bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// Whether `path` is `dir` itself or lies below it.
bool IsAtOrBelow(const std::string& path, const std::string& dir) {
  // The root needs its own rule: the general one below would look for a "/" at index 1 of "/home",
  // find "h" and say no.
  if (dir == "/") {
    return !path.empty() && path[0] == '/';
  }
  // The character after the prefix must be a "/", so "/data2" is not taken to lie below "/data":
  // index 5 holds "2".
  return path == dir || (StartsWith(path, dir) && path[dir.size()] == '/');
}

std::vector<std::string> Components(const std::string& text) {
  std::vector<std::string> parts;
  size_t start = 0;
  // The bound is inclusive so that start may reach the end: after "a/" one more pass finds an
  // empty piece, and start then moves past the size and ends the loop.
  while (start <= text.size()) {
    size_t slash = text.find('/', start);
    if (slash == std::string::npos) {
      slash = text.size();
    }
    // Empty pieces are dropped, so leading, doubled and trailing slashes do not count: "//s3/"
    // gives just "s3".
    if (slash > start) {
      parts.push_back(text.substr(start, slash - start));
    }
    start = slash + 1;
  }
  return parts;
}

// Mount points in mountinfo escape space, tab, newline and backslash as three octal digits.
std::string UnescapeMountField(const std::string& field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    // Three characters must follow the backslash; a backslash nearer to the end is copied as it
    // stands.
    if (field[i] == '\\' && i + 3 < field.size()) {
      const std::string digits = field.substr(i + 1, 3);
      if (digits.size() == 3 && digits.find_first_not_of("01234567") == std::string::npos) {
        // "\040" is 32 in octal, a space. The index moves on by 3 here and by 1 in the loop, which
        // passes all four characters.
        out.push_back(static_cast<char>(std::stoi(digits, nullptr, 8)));
        i += 3;
        continue;
      }
    }
    out.push_back(field[i]);
  }
  return out;
}

struct MountEntry {
  std::string point;
  std::string type;
  std::string source;
};

std::vector<MountEntry> ParseMountinfo(const std::string& text) {
  std::vector<MountEntry> entries;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::vector<std::string> words;
    for (std::string word; fields >> word;) {
      words.push_back(word);
    }
    // The number of words before the "-" varies, so type and source are found from the dash and
    // not by a fixed index. In "41 25 8:1 / /data rw shared:7 - ext4 /dev/sda1 rw" the dash is
    // word 7, the type word 8 and the source word 9.
    size_t dash = 0;
    while (dash < words.size() && words[dash] != "-") {
      ++dash;
    }
    // Without a dash the index equals the word count, so this test drops that line too; a
    // malformed line is skipped and the rest are still read.
    if (words.size() < 5 || dash + 2 >= words.size()) {
      continue;
    }
    entries.push_back({UnescapeMountField(words[4]), words[dash + 1], words[dash + 2]});
  }
  return entries;
}

// File systems the kernel serves from its own state: a volume over any of them can reach the
// kernel's view of this very process (mounting over /proc/<pid> hangs every reader of it).
bool IsKernelFileSystem(const std::string& type) {
  static const std::set<std::string> kTypes = {
      "proc",    "sysfs",   "devtmpfs",    "devpts",    "cgroup",   "cgroup2",
      "debugfs", "tracefs", "securityfs",  "mqueue",    "configfs", "fusectl",
      "bpf",     "pstore",  "binfmt_misc", "hugetlbfs", "efivarfs"};
  // The type must match exactly. "tmpfs" is not in the set, so a directory on one passes this
  // check.
  return kTypes.count(type) != 0;
}

}  // namespace

// Both spellings are first brought to the form "/<scheme>/<bucket>/...", so that one loop over the
// components can judge them.
std::string CoreNamespacePathProblem(const std::string& path) {
  std::string rest;
  std::string scheme;
  if (path == "/tovi" || StartsWith(path, "/tovi/")) {
    // Cuts the 5 characters of "/tovi" and keeps the slash: "/tovi/s3/b" becomes "/s3/b", and
    // "/tovi" alone becomes empty.
    rest = path.substr(5);
    std::vector<std::string> parts = Components(rest);
    scheme = parts.empty() ? "" : parts[0];
  } else {
    const size_t sep = path.find("://");
    if (sep == std::string::npos || sep == 0 || path.find('/') < sep) {
      return "";
    }
    scheme = path.substr(0, sep);
    rest = "/" + scheme + path.substr(sep + 2);
  }
  const std::vector<std::string> parts = Components(rest);
  for (const std::string& part : parts) {
    // The core and the services' consoles also take a backslash for a separator: "b\..\c"
    // would name the bucket c.
    size_t start = 0;
    while (start <= part.size()) {
      size_t end = part.find('\\', start);
      if (end == std::string::npos) {
        end = part.size();
      }
      const std::string piece = part.substr(start, end - start);
      if (piece == "." || piece == "..") {
        // The piece is shorter than its component only if a backslash split it; the message then
        // says so, because the user may not see a separator there.
        const bool backslash = piece.size() != part.size();
        return "the path \"" + path + "\" has a \"" + piece + "\" component" +
               (backslash ? std::string(" (between backslashes)") : std::string()) +
               "; a cloud path names a bucket and folders inside it, never a way out of them";
      }
      start = end + 1;
    }
  }
  // S3, Google and Azure list their paired buckets at the top; other levels above the buckets
  // have no listing.
  if (parts.size() <= 1 && scheme != "az" && scheme != "s3" && scheme != "gs") {
    std::string example = scheme.empty() ? "s3" : scheme;
    return "the path \"" + path + "\" names no bucket (a listing of every paired bucket is not " +
           "served there); name one: -p /tovi/" + example + "/BUCKET/";
  }
  return "";
}

std::string ResolvedMountPath(const std::string& path) {
  char real[PATH_MAX];
  // Symbolic links are followed here, so a link that leads into /proc is judged by its target.
  if (realpath(path.c_str(), real) != nullptr) {
    return real;
  }
  std::string trimmed = path;
  // Without this, "/mnt/new/" would have an empty last component. A lone "/" is kept.
  while (trimmed.size() > 1 && trimmed.back() == '/') {
    trimmed.pop_back();
  }
  const size_t slash = trimmed.rfind('/');
  // The slash stays on the parent so that the parent of "/new" is "/" and not an empty text.
  const std::string parent = slash == std::string::npos ? "." : trimmed.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
  // "." and ".." cannot be appended as plain names, since the result would no longer be a resolved
  // path.
  if (name.empty() || name == "." || name == ".." || realpath(parent.c_str(), real) == nullptr) {
    return "";
  }
  const std::string base = real;
  return base == "/" ? "/" + name : base + "/" + name;
}

std::string MountPointProblem(const std::string& mount_point,
                              const std::vector<ServicePath>& service_paths,
                              const std::string& mountinfo) {
  const std::string resolved = ResolvedMountPath(mount_point);
  // Empty means that the parent did not resolve either. A missing directory in an existing parent
  // gets past this test and is caught by the stat at the end.
  if (resolved.empty()) {
    return "the mount point \"" + mount_point + "\" does not exist; create the directory first";
  }
  const std::string shown = "the mount point \"" + mount_point + "\"" +
                            (resolved != mount_point ? " (" + resolved + ")" : std::string());
  // These areas are refused by name, whatever mountinfo says; the file system check further down
  // also catches such a mount at another place.
  for (const char* area : {"/proc", "/sys", "/dev"}) {
    if (IsAtOrBelow(resolved, area)) {
      return shown + " lies in " + area +
             ", which the kernel and the service itself read; choose a directory elsewhere";
    }
  }
  const std::vector<MountEntry> mounts = ParseMountinfo(mountinfo);
  const MountEntry* holder = nullptr;
  // Finds the mount that holds the path: the longest mount point above it. For "/data/x", "/data"
  // beats "/", and of two entries with the same point the later line wins.
  for (const MountEntry& m : mounts) {
    if (IsAtOrBelow(resolved, m.point) &&
        (holder == nullptr || m.point.size() >= holder->point.size())) {
      holder = &m;
    }
  }
  if (holder != nullptr && IsKernelFileSystem(holder->type)) {
    return shown + " lies on a " + holder->type +
           " file system, which the kernel serves; choose a directory elsewhere";
  }
  // A volume inside another is reached only through the one below, which may hide or move its
  // directory at any time (such a start once hung without a word).
  if (holder != nullptr && holder->type == "fuse.tovi_mount" && holder->point != resolved) {
    // A path that is itself the volume's mount point is left to the "already mounted" check below,
    // which tells the user how to unmount it.
    return shown + " lies inside the Quillbridge volume mounted at " + holder->point +
           "; choose a directory outside it";
  }
  for (const ServicePath& used : service_paths) {
    const std::string path = used.path.empty() ? "" : ResolvedMountPath(used.path);
    // A mount covers everything below it: mounting on "/var" would hide a store in
    // "/var/lib/store".
    if (!path.empty() && IsAtOrBelow(path, resolved)) {
      return shown + " would hide " + used.what + " (" + path +
             "), which the service reads while it runs; choose another directory";
    }
    if (!path.empty() && used.inside_too && IsAtOrBelow(resolved, path)) {
      return shown + " lies inside " + used.what + " (" + path +
             "), where the service keeps its own files; choose another directory";
    }
  }
  for (const MountEntry& m : mounts) {
    // Equality is meant here: a directory below a disk's mount point passes, while the mount point
    // itself is refused whatever its type.
    if (m.point == resolved) {
      return shown + " is already mounted (" + m.type + " " + m.source +
             "); unmount it first (fusermount3 -u '" + resolved + "') or choose another directory";
    }
  }
  struct stat info;
  if (stat(mount_point.c_str(), &info) != 0) {
    // errno is saved before the message is built, because the string work could change it.
    const int error = errno;
    return shown + (error == ENOENT ? " does not exist; create the directory first"
                                    : " cannot be used (" + std::string(strerror(error)) + ")");
  }
  if (!S_ISDIR(info.st_mode)) {
    return shown + " is not a directory";
  }
  return "";
}

}  // namespace tovi::frontend
