// Change information across the front end: directory monitors subscribe a directory's bucket
// to remote change events, and local changes (pin states, server-side copies) are told to the
// kernel through the layer's notification calls.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/winfsp/WinFsp.h"
#include "tovifs/winfsp/RemoteCopyRequests.h"

namespace tovi::frontend {

// What the change-notification service offers the monitors. Members left empty are skipped.
// Set once before the dispatcher starts; read-only afterwards.
struct NotificationHooks {
  std::function<void(const std::string& root, const std::string& bucket)> register_bucket_root;
  std::function<bool(const std::string& path)> register_watcher;
  std::function<bool(const std::string& path)> register_sender;
  std::function<void(const std::string& path)> unregister_watcher;
  std::function<void(const std::string& path)> unregister_sender;
};
NotificationHooks& MonitorHooks();

// Whether notifications are on (the notification_enable option).
bool NotificationsEnabled();

// The path of `path` (POSIX or cloud URI) relative to the volume of `fs`, "\" separated.
std::u16string VolumePathOf(const std::string& path, FSP_FILE_SYSTEM* fs);

// One attribute-change notification for `path` with cached `state`.
void NotifyPinnedState(FSP_FILE_SYSTEM* fs, const std::string& path, int state);
// One modification record per path (cloud URIs or core paths of the volume): the kernel drops
// the cached entry and attributes of each and of its directory. A name longer than the record
// can carry is skipped with a WARNING, never cut (a cut name would name another entry).
void NotifyRemoteChanges(FSP_FILE_SYSTEM* fs, const std::vector<std::string>& paths);
// One removal record per path of a name gone from the bucket (another client removed it):
// besides what NotifyRemoteChanges drops, the kernel forgets the name in its directory, so
// that the next use of the name looks it up again and a create of it makes a new file.
void NotifyRemovedNames(FSP_FILE_SYSTEM* fs, const std::vector<std::string>& paths);
// An added name for the copy's target and, for a move, a removed name for its source.
void NotifyRemoteCopy(FSP_FILE_SYSTEM* fs, const RemoteCopyRequest& request);

}  // namespace tovi::frontend
