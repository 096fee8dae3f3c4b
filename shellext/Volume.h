// What the shell extension knows of the mounted volumes: whether a path lies on a Quillbridge
// volume (the file-system type "fuse.tovi_mount" in /proc/self/mountinfo, found by the path's
// device), the extended attributes it reads and writes there, the pin states of the attribute
// "user.qb.isPinned", and the path helpers of the commands.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovi::shellext {

inline constexpr char kPinAttribute[] = "user.qb.isPinned";
inline constexpr char kCanRemoteCopy[] = "user.qb.CanRemoteCopy";
inline constexpr char kRemoteCopyTarget[] = "user.qb.RemoteCopyTarget";
inline constexpr char kDoRemoteCopy[] = "user.qb.DoRemoteCopy";

enum class PinState { NotPinned = 0, Pinned = 1, InProgress = 2, ParentPinned = 3, ResetPin = 4,
                      Invalid = 5 };

// The state a value of the pin attribute names (exact, case-sensitive bytes); NotPinned for any
// other text.
PinState PinStateOfText(std::string_view text);
// The text written for a state: "pinned", "reset", "unpinned" for every other state.
const char* PinStateText(PinState state);
// The state's name as it reads on the volume ("pinned", "parent pinned", ...).
const char* PinStateName(PinState state);

// The volume a path lies on.
struct VolumeInfo {
  bool mounted = false;    // a Quillbridge volume
  dev_t device = 0;        // st_dev of the path (of its parent when it does not exist)
  std::string mountPoint;  // where that device is mounted; empty when unknown
};

// The volume facilities the commands and the paste use. Implementations are thread-safe.
// Tests substitute a fake to inject faults.
class VolumeAccess {
 public:
  virtual ~VolumeAccess() = default;
  // The volume of `path`; nullopt when neither the path nor its parent can be examined.
  virtual std::optional<VolumeInfo> VolumeOf(const std::string& path) = 0;
  // The attribute's value; nullopt when it has none or the read fails (errno set).
  virtual std::optional<std::string> ReadAttribute(const std::string& path,
                                                   const std::string& name) = 0;
  // 0, or -1 with errno.
  virtual int WriteAttribute(const std::string& path, const std::string& name,
                             const std::string& value) = 0;

  bool IsOnMountedVolume(const std::string& path);
  // False for an empty list; true when every path lies on the first path's mounted volume.
  bool AllOnSameMountedVolume(const std::vector<std::string>& paths);
  // True for the mount point of a volume itself.
  bool IsVolumeRoot(const std::string& path);
  // The pin state of a path: NotPinned off the mounted volumes or when it cannot be read.
  PinState GetPinStatus(const std::string& path);
  // Writes the state's text on the path alone (nothing below a directory). 0, or -1 with errno.
  int SetPinStatus(const std::string& path, PinState state);
};

// The real volumes: getxattr/setxattr without following a final link, mount answers cached
// for one second per device.
class SystemVolumes : public VolumeAccess {
 public:
  // `mountinfo` is the table to read (the process's own by default).
  explicit SystemVolumes(std::string mountinfo = "/proc/self/mountinfo");

  std::optional<VolumeInfo> VolumeOf(const std::string& path) override;
  std::optional<std::string> ReadAttribute(const std::string& path,
                                           const std::string& name) override;
  int WriteAttribute(const std::string& path, const std::string& name,
                     const std::string& value) override;

 private:
  struct Cached {
    bool mounted;
    std::string mountPoint;
    int64_t when;  // steady clock, nanoseconds
  };
  // Reads the table for `device`.
  Cached Lookup(dev_t device);

  const std::string mountinfo_;
  std::mutex mutex_;  // guards cache_
  std::map<dev_t, Cached> cache_;
};

// One line of a mount table: the mount's device, its mount point (unescaped) and its type.
struct MountEntry {
  dev_t device = 0;
  std::string mountPoint;
  std::string fsType;
};
// Parses /proc/self/mountinfo text; malformed lines are skipped.
std::vector<MountEntry> ParseMountInfo(const std::string& text);

// Absolute and lexically normal ("a/./b/../c" -> "/cwd/a/c"), without a trailing separator.
std::string NormalPath(const std::string& path);
// The parent directory of a normal path; "/" for "/" itself.
std::string ParentPath(const std::string& path);
// True when `path` equals `dir` or lies below it (compared by whole components).
bool IsSameOrBelow(const std::string& path, const std::string& dir);

}  // namespace tovi::shellext
