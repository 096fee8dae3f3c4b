// Applies the change events other mounts of a bucket publish to this mount: the metadata
// records of the named paths and their directories expire (so the next look asks the bucket),
// and the kernel drops what it cached of them. Also the start and stop of the notification
// parts that belong to the mount (the bucket root's registration, the directory-monitor
// hooks, the sync-object store over the S3 client).
#pragma once

#include "platform/winfsp/WinFsp.h"
#include "tovifs/notify/FsEvent.h"

namespace tovi::frontend {

// Installs the remote-event handler for the volume `fs`, the monitor hooks and the sync-object
// store. Call before the bucket root is registered. Thread-safe against the monitor thread.
void StartFileSync(FSP_FILE_SYSTEM* fs);
// Stops the watches and removes the handler, before the volume's file system is deleted.
void StopFileSync();

// One received event (monitor thread). Refused events change nothing. Returns true (the rest
// of the message is still handled).
bool HandleRemoteEvent(FSP_FILE_SYSTEM* fs, const notify::FsEvent& event, const std::string& base);

}  // namespace tovi::frontend
