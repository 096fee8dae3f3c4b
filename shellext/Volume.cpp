// Mount detection, attribute access and path helpers.
#include "shellext/Volume.h"

#include <errno.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace tovi::shellext {
namespace {

// Answers which volume a path lies on and carries the attribute traffic with it.
// SystemVolumes::VolumeOf takes the device number from the file system, finds that device in the
// mount table and keeps the answer for one second; the checks in VolumeAccess build on it and on
// ReadAttribute and WriteAttribute. The path helpers work on text alone and do not resolve links,
// so callers that care about aliases must resolve them first. The cache is the only state that
// changes, and a mutex guards it.
constexpr char kMountType[] = "fuse.tovi_mount";
constexpr int64_t kCacheNanos = 1000000000;
// Enough for every answer the volume gives (pin words, tokens, the copy answers).
constexpr size_t kAttributeBuffer = 1024;

// The steady clock never runs backwards, so setting the system time cannot stretch the life of a
// cache entry.
int64_t SteadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Undoes the octal escapes of mountinfo ("\040" for a blank).
std::string Unescape(const std::string& field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    // A first digit of 0 to 3 keeps the value within one byte: "\040" gives 0 * 64 + 4 * 8 + 0 =
    // 32, a blank. A backslash with fewer than three characters after it is copied as it stands.
    if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' && field[i + 1] <= '3') {
      out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                               (field[i + 3] - '0'));
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

}  // namespace

PinState PinStateOfText(std::string_view text) {
  if (text == "pinned") return PinState::Pinned;
  if (text == "in progress") return PinState::InProgress;
  if (text == "parent pinned") return PinState::ParentPinned;
  if (text == "invalid") return PinState::Invalid;
  // Any other text, the empty one included, counts as not pinned.
  return PinState::NotPinned;
}

// The word to write to the attribute: apart from pinned and reset, each state is written as
// "unpinned". PinStateName keeps the remaining states apart.
const char* PinStateText(PinState state) {
  switch (state) {
    case PinState::Pinned:
      return "pinned";
    case PinState::ResetPin:
      return "reset";
    default:
      return "unpinned";
  }
}

const char* PinStateName(PinState state) {
  switch (state) {
    case PinState::Pinned:
      return "pinned";
    case PinState::InProgress:
      return "in progress";
    case PinState::ParentPinned:
      return "parent pinned";
    case PinState::ResetPin:
      return "reset";
    case PinState::Invalid:
      return "invalid";
    default:
      return "unpinned";
  }
}

std::vector<MountEntry> ParseMountInfo(const std::string& text) {
  std::vector<MountEntry> entries;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string id, parent, numbers, root, point;
    if (!(fields >> id >> parent >> numbers >> root >> point)) {
      continue;
    }
    std::string word;
    bool separator = false;
    // The number of optional fields before the lone "-" varies, so the type can only be found by
    // looking for that separator.
    while (fields >> word) {
      if (word == "-") {
        separator = true;
        break;
      }
    }
    std::string type;
    if (!separator || !(fields >> type)) {
      continue;
    }
    const size_t colon = numbers.find(':');
    if (colon == std::string::npos) {
      continue;
    }
    // stoul throws on text that is no number or is too large; such a line is skipped and the rest
    // of the table is still read.
    try {
      const unsigned major_number = static_cast<unsigned>(std::stoul(numbers.substr(0, colon)));
      const unsigned minor_number = static_cast<unsigned>(std::stoul(numbers.substr(colon + 1)));
      entries.push_back({makedev(major_number, minor_number), Unescape(point), type});
    } catch (const std::exception&) {
      continue;
    }
  }
  return entries;
}

// Makes a path absolute and tidy without asking whether it exists: "/a/./b//c/../" becomes "/a/b".
// ".." is removed as text, even after a link. An empty path stays empty and "/" keeps its slash.
std::string NormalPath(const std::string& path) {
  if (path.empty()) {
    return path;
  }
  std::filesystem::path p = std::filesystem::path(path).lexically_normal();
  if (p.is_relative()) {
    std::error_code ec;
    p = (std::filesystem::current_path(ec) / p).lexically_normal();
  }
  std::string text = p.string();
  while (text.size() > 1 && text.back() == '/') {
    text.pop_back();
  }
  return text;
}

// "/a/b/" gives "/a" and "/a" gives "/"; the root is its own parent, and an empty path also gives
// "/".
std::string ParentPath(const std::string& path) {
  const std::string normal = NormalPath(path);
  const size_t slash = normal.find_last_of('/');
  if (slash == std::string::npos || slash == 0) {
    return "/";
  }
  return normal.substr(0, slash);
}

bool IsSameOrBelow(const std::string& path, const std::string& dir) {
  const std::string p = NormalPath(path);
  const std::string d = NormalPath(dir);
  if (p == d) {
    return true;
  }
  // The root already ends in the slash that the test below expects after the prefix, so it needs
  // its own case.
  if (d == "/") {
    return !p.empty() && p[0] == '/';
  }
  // The slash after the prefix is what separates a child from a namesake: "/a/b" lies below "/a",
  // "/ab" does not.
  return p.size() > d.size() && p.compare(0, d.size(), d) == 0 && p[d.size()] == '/';
}

bool VolumeAccess::IsOnMountedVolume(const std::string& path) {
  if (path.empty()) {
    return false;
  }
  std::optional<VolumeInfo> info = VolumeOf(path);
  return info && info->mounted;
}

// Compares each path's device with that of the first; an empty list, an empty path or a path that
// cannot be looked up gives false.
bool VolumeAccess::AllOnSameMountedVolume(const std::vector<std::string>& paths) {
  if (paths.empty() || paths.front().empty()) {
    return false;
  }
  std::optional<VolumeInfo> first = VolumeOf(paths.front());
  if (!first || !first->mounted) {
    return false;
  }
  for (const std::string& path : paths) {
    if (path.empty()) {
      return false;
    }
    std::optional<VolumeInfo> info = VolumeOf(path);
    if (!info || !info->mounted || info->device != first->device) {
      return false;
    }
  }
  return true;
}

bool VolumeAccess::IsVolumeRoot(const std::string& path) {
  std::optional<VolumeInfo> info = VolumeOf(path);
  // The paths are compared as text, so a link that leads to the mount point is not taken for the
  // root. The mount point is empty when the device is not in the table.
  return info && !info->mountPoint.empty() && NormalPath(path) == NormalPath(info->mountPoint);
}

PinState VolumeAccess::GetPinStatus(const std::string& path) {
  // Other file systems are never asked for the attribute; a failed read also counts as not pinned.
  if (!IsOnMountedVolume(path)) {
    return PinState::NotPinned;
  }
  std::optional<std::string> value = ReadAttribute(path, kPinAttribute);
  return value ? PinStateOfText(*value) : PinState::NotPinned;
}

int VolumeAccess::SetPinStatus(const std::string& path, PinState state) {
  return WriteAttribute(path, kPinAttribute, PinStateText(state));
}

SystemVolumes::SystemVolumes(std::string mountinfo) : mountinfo_(std::move(mountinfo)) {}

// An unreadable table yields no entries, so the device counts as not mounted, and VolumeOf caches
// that answer like any other.
SystemVolumes::Cached SystemVolumes::Lookup(dev_t device) {
  std::ifstream in(mountinfo_);
  std::stringstream text;
  text << in.rdbuf();
  Cached found{false, std::string(), SteadyNanos()};
  for (const MountEntry& entry : ParseMountInfo(text.str())) {
    if (entry.device == device) {
      // The last mount of a device is the one visible (a later mount over the same device
      // replaces an earlier one in the table's order).
      found.mounted = entry.fsType == kMountType;
      found.mountPoint = entry.mountPoint;
    }
  }
  return found;
}

std::optional<VolumeInfo> SystemVolumes::VolumeOf(const std::string& path) {
  if (path.empty()) {
    return std::nullopt;
  }
  struct stat st;
  // lstat gives the device of a link itself, not of what it points to. A path that does not exist
  // yet is judged by its parent folder, one level up only.
  if (lstat(path.c_str(), &st) != 0 && stat(ParentPath(path).c_str(), &st) != 0) {
    return std::nullopt;
  }
  const int64_t now = SteadyNanos();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = cache_.find(st.st_dev);
    // A mount or unmount can therefore go unnoticed for up to a second; in return, a paste of many
    // files does not read the table for each one.
    if (it != cache_.end() && now - it->second.when < kCacheNanos) {
      return VolumeInfo{it->second.mounted, st.st_dev, it->second.mountPoint};
    }
  }
  // The table is read outside the lock; two threads may read it at once and the later store
  // wins, with the same answer.
  Cached cached = Lookup(st.st_dev);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    cache_[st.st_dev] = cached;
  }
  return VolumeInfo{cached.mounted, st.st_dev, cached.mountPoint};
}

std::optional<std::string> SystemVolumes::ReadAttribute(const std::string& path,
                                                        const std::string& name) {
  char buffer[kAttributeBuffer];
  // A value longer than the buffer makes the call fail and counts as no answer. errno is left as
  // the call set it, and TryServerSideCopy reads it.
  const ssize_t n = lgetxattr(path.c_str(), name.c_str(), buffer, sizeof(buffer));
  if (n < 0) {
    return std::nullopt;
  }
  // Built from the length, so NUL bytes in the value are kept; callers that want text must cut it,
  // as TokenOf does.
  return std::string(buffer, static_cast<size_t>(n));
}

int SystemVolumes::WriteAttribute(const std::string& path, const std::string& name,
                                  const std::string& value) {
  // Acts on a link itself, like the read. Flags of 0 create the attribute or replace it, and the
  // value is written without a closing NUL.
  return lsetxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0);
}

}  // namespace tovi::shellext
