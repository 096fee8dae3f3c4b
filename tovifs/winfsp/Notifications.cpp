// Directory monitors and change notifications.
#include "tovifs/winfsp/Notifications.h"

#include <errno.h>

#include <cstring>
#include <vector>

#include "tovifs/alternatefs/PosixCalls.h"
#include "tovifs/foundation/OptionSet.h"
#include "tovifs/foundation/ProcessLogger.h"
#include "tovifs/winfsp/CallbackFrame.h"
#include "tovifs/winfsp/VolumePaths.h"

namespace tovi::frontend {
namespace {

// Tells the file system layer about changed names and connects directory monitors to the remote
// watchers. The Notify functions turn paths into volume names with VolumePathOf, pair each with a
// filter and an action, and pass the batch to SendNotifications. MonitorAdded and MonitorRemoved
// resolve the directory through MonitorTargetOf and then call whichever hooks are set in
// MonitorHooks. Sending is best effort: names that are too long, or batches that cannot get the
// notification lock, are logged and dropped.
constexpr size_t kMaxNotifyUnits = 1024;
constexpr ULONG kNotifyWaitMs = 1000;
constexpr char16_t kBackslashInName = 0xF05C;

// The monitored directory as a cloud URI and its bucket root.
struct MonitorTarget {
  std::string path;
  std::string uri;
  std::string root;
};

bool MonitorTargetOf(const MountContext& mount, PWSTR file_name, MonitorTarget* out) {
  std::u16string wide;
  if (!BuildPath(mount, file_name, &wide)) {
    return false;
  }
  out->path = WidePathToString(wide.c_str());
  out->uri = out->path;
  // "/tovi/<scheme>/rest" names the cloud location "<scheme>://rest".
  static const char* const kSchemes[] = {"s3", "gs", "az"};
  for (const char* scheme : kSchemes) {
    std::string prefix = std::string("/tovi/") + scheme + "/";
    if (out->path.compare(0, prefix.size(), prefix) == 0) {
      out->uri = std::string(scheme) + "://" + out->path.substr(prefix.size());
      break;
    }
  }
  out->root = SplitBucketRoot(out->uri).first;
  return true;
}

void SendNotifications(
    FSP_FILE_SYSTEM* fs,
    const std::vector<std::pair<std::u16string, std::pair<UINT32, UINT32>>>& items) {
  if (fs == nullptr) {
    return;
  }
  // One buffer of records, each at an 8-byte boundary: the layer handles a batch at once (a
  // directory named by many of its entries is invalidated once).
  std::vector<uint8_t> buffer;
  for (const auto& [name, what] : items) {
    if (name.size() > kMaxNotifyUnits) {
      LogPrintf(kLogWarning, "Change notice for a name of %zu units skipped (limit %zu)",
                name.size(), kMaxNotifyUnits);
      // Only this name is lost; the rest of the batch still goes out.
      continue;
    }
    const size_t units = name.size();
    // Rounds up to the next multiple of 8: a buffer of 30 bytes puts the next record at 32, and
    // resize fills the gap with zeros.
    const size_t at = (buffer.size() + 7) & ~size_t{7};
    buffer.resize(at + sizeof(FSP_FSCTL_NOTIFY_INFO) + 2 * units);
    FSP_FSCTL_NOTIFY_INFO info{};
    // The size excludes the alignment padding. The name limit keeps it within 16 bits, at most
    // 2048 bytes of name plus the header.
    info.Size = static_cast<UINT16>(sizeof(FSP_FSCTL_NOTIFY_INFO) + 2 * units);
    info.Filter = what.first;
    info.Action = what.second;
    memcpy(buffer.data() + at, &info, sizeof(info));
    memcpy(buffer.data() + at + sizeof(FSP_FSCTL_NOTIFY_INFO), name.data(), 2 * units);
  }
  // Empty when there were no items or all were too long; the notification lock is then not taken.
  if (buffer.empty()) {
    return;
  }
  // Waits a little for a batch another thread is handing over, rather than dropping this one.
  if (!NT_SUCCESS(FspFileSystemNotifyBegin(fs, kNotifyWaitMs))) {
    LogPrintf(kLogWarning, "Change notices of %zu names dropped: the notification lock is busy",
              items.size());
    return;
  }
  FspFileSystemNotify(fs, reinterpret_cast<FSP_FSCTL_NOTIFY_INFO*>(buffer.data()), buffer.size());
  // Pairs with the successful NotifyBegin above; without it later batches would find the lock
  // still held.
  FspFileSystemNotifyEnd(fs);
}

}  // namespace

// Returns the shared object without locking, so hooks have to be set before monitor callbacks can
// run on other threads.
NotificationHooks& MonitorHooks() {
  static NotificationHooks* hooks = new NotificationHooks();
  return *hooks;
}

bool NotificationsEnabled() {
  return OptionSet::Global().notification_enable;
}

std::u16string VolumePathOf(const std::string& path, FSP_FILE_SYSTEM* fs) {
  std::string root;
  if (fs != nullptr && fs->UserContext != nullptr) {
    root = WidePathToString(MountOf(fs).RootPath.c_str());
    // The mount root is kept with backslashes, while the path it is compared with uses slashes.
    for (char& c : root) {
      if (c == '\\') {
        c = '/';
      }
    }
  }
  std::string relative = VolumeRelativePath(path, root);
  // The layer hands names to the kernel as they are, except that a backslash inside a name
  // travels as its private-use stand-in (U+F05C), since a plain one separates components.
  std::u16string out;
  if (!Utf8ToUtf16(relative, &out)) {
    // A name that is not valid UTF-8 is reported as the volume root.
    return u"\\";
  }
  // One pass handles both characters, so a separator just written is never mistaken for a
  // backslash in a name: "/a\b/c" becomes "\a", U+F05C, "b\c".
  for (char16_t& c : out) {
    if (c == u'\\') {
      c = kBackslashInName;
    } else if (c == u'/') {
      c = u'\\';
    }
  }
  return out;
}

void NotifyPinnedState(FSP_FILE_SYSTEM* fs, const std::string& path, int state) {
  std::u16string name = VolumePathOf(path, fs);
  Diag("Notify pinned state change for %s (state %i)", Narrow(name).c_str(), state);
  // The state appears only in the log; the record itself just says that attributes changed.
  SendNotifications(fs, {{name, {FILE_NOTIFY_CHANGE_ATTRIBUTES, FILE_ACTION_MODIFIED}}});
}

namespace {

void NotifyNames(FSP_FILE_SYSTEM* fs, const std::vector<std::string>& paths, UINT32 action) {
  std::vector<std::pair<std::u16string, std::pair<UINT32, UINT32>>> items;
  for (const std::string& path : paths) {
    std::string core = path;
    if (core.size() > 5 && core.compare(2, 3, "://") == 0) {
      core = "/tovi/" + core.substr(0, 2) + "/" + core.substr(5);
    }
    std::u16string name = VolumePathOf(core, fs);
    LogPrintf(kLogDev, "Notifying '%s'%s", Narrow(name).c_str(),
              action == FILE_ACTION_REMOVED ? " (gone)" : "");
    // A path does not tell whether it names a file or a directory, so both name filters are set.
    items.push_back({std::move(name),
                     {FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                          FILE_NOTIFY_CHANGE_LAST_WRITE,
                      action}});
  }
  SendNotifications(fs, items);
}

}  // namespace

void NotifyRemoteChanges(FSP_FILE_SYSTEM* fs, const std::vector<std::string>& paths) {
  NotifyNames(fs, paths, FILE_ACTION_MODIFIED);
}

void NotifyRemovedNames(FSP_FILE_SYSTEM* fs, const std::vector<std::string>& paths) {
  NotifyNames(fs, paths, FILE_ACTION_REMOVED);
}

void NotifyRemoteCopy(FSP_FILE_SYSTEM* fs, const RemoteCopyRequest& request) {
  std::vector<std::pair<std::u16string, std::pair<UINT32, UINT32>>> items;
  items.push_back(
      {VolumePathOf(request.target, fs), {FILE_NOTIFY_CHANGE_FILE_NAME, FILE_ACTION_ADDED}});
  // A plain copy leaves its source in place, so only a move reports it as removed, in the same
  // batch as the added target.
  if (request.move == 1) {
    items.push_back(
        {VolumePathOf(request.source, fs), {FILE_NOTIFY_CHANGE_FILE_NAME, FILE_ACTION_REMOVED}});
  }
  SendNotifications(fs, items);
}

NTSTATUS MonitorAdded(FSP_FILE_SYSTEM* fs, PVOID file_context, PWSTR file_name) {
  return GuardedUnlocked([&]() -> NTSTATUS {
    if (!NotificationsEnabled()) {
      return STATUS_SUCCESS;
    }
    if (DescriptorOf(ContextOf(file_context)) < 0) {
      return STATUS_SUCCESS;
    }
    MonitorTarget target;
    if (!MonitorTargetOf(MountOf(fs), file_name, &target)) {
      return STATUS_OBJECT_NAME_INVALID;
    }
    LogPrintf(kLogDebug, "Adding one monitor for '%s'", target.path.c_str());
    const NotificationHooks& hooks = MonitorHooks();
    if (target.root.empty()) {
      return STATUS_SUCCESS;
    }
    if (hooks.register_bucket_root) {
      hooks.register_bucket_root(target.root.substr(0, 5), target.root.substr(5));
    }
    if (target.uri == target.root || target.uri == target.root + "/") {
      return STATUS_SUCCESS;
    }
    // A failed registration is only logged: the monitor is still accepted, and the sender is tried
    // even when the watcher failed.
    if (hooks.register_watcher && !hooks.register_watcher(target.path)) {
      LogPrintf(kLogError, "Failed to register watcher for '%s'", target.path.c_str());
    }
    if (hooks.register_sender && !hooks.register_sender(target.path)) {
      LogPrintf(kLogError, "Failed to register sender for '%s'", target.path.c_str());
    }
    return STATUS_SUCCESS;
  });
}

NTSTATUS MonitorRemoved(FSP_FILE_SYSTEM* fs, PVOID file_context, PWSTR file_name) {
  return GuardedUnlocked([&]() -> NTSTATUS {
    if (!NotificationsEnabled()) {
      return STATUS_SUCCESS;
    }
    // The same guards as MonitorAdded, so that a removal never drops a reference that no
    // addition took.
    if (DescriptorOf(ContextOf(file_context)) < 0) {
      return STATUS_SUCCESS;
    }
    MonitorTarget target;
    if (!MonitorTargetOf(MountOf(fs), file_name, &target)) {
      return STATUS_OBJECT_NAME_INVALID;
    }
    const NotificationHooks& hooks = MonitorHooks();
    // Must stay the same test as in MonitorAdded, which registers nothing but the bucket root for
    // a monitor on the root itself. The hooks are undone in reverse order, sender before watcher.
    if (!target.root.empty() && target.uri != target.root && target.uri != target.root + "/") {
      if (hooks.unregister_sender) {
        hooks.unregister_sender(target.path);
      }
      if (hooks.unregister_watcher) {
        hooks.unregister_watcher(target.path);
      }
    }
    LogPrintf(kLogDebug, "Removed one monitor for '%s'", target.path.c_str());
    return STATUS_SUCCESS;
  });
}

}  // namespace tovi::frontend
