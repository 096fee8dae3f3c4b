// Applies the change events other mounts of a bucket publish to this mount: the metadata
// records of the named paths and their directories expire (so the next look asks the bucket),
// and the kernel drops what it cached of them. Also the start and stop of the notification
// parts that belong to the mount (the bucket root's registration, the directory-monitor
// hooks, the sync-object store over the S3 client).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/winfsp/WinFsp.h"
#include "tovifs/notify/FsEvent.h"

namespace tovi::frontend {

// Installs the remote-event handler for the volume `fs`, the monitor hooks and the sync-object
// store. Call before the bucket root is registered. Thread-safe against the monitor thread.
void StartFileSync(FSP_FILE_SYSTEM* fs);
// Stops the watches and removes the handler, before the volume's file system is deleted.
void StopFileSync();
// Without notifications, only the names the record store drops (a listing found them gone,
// a create whose upload failed never reached the bucket) are passed on to the kernel, which
// keeps entries until told. StopVanishedNames ends that before the file system is deleted.
void StartVanishedNames(FSP_FILE_SYSTEM* fs);
void StopVanishedNames();

// One received event (monitor thread). Refused events change nothing. Returns true (the rest
// of the message is still handled).
bool HandleRemoteEvent(FSP_FILE_SYSTEM* fs, const notify::FsEvent& event, const std::string& base);

// The history of applied per-file events, per watched location (the base an event came
// through, a cloud URI ending in "/"): the creation times (event_created_timestamp_) of the
// last kMaxHistoryPerDirectory events of each of at most kMaxHistoryDirectories locations
// (beyond that the one whose newest time is oldest goes). A directory event (DIR_MODIFIED or
// MULTIPLE_CHANGES) that a writer sends after the per-file events of one send carries the
// first one's creation time: it only repeats them, IsCorrelated says so, and it is dropped.
// Thread-safe.
inline constexpr size_t kMaxHistoryPerDirectory = 64;
inline constexpr size_t kMaxHistoryDirectories = 256;
void RecordDirectoryHistory(const std::string& directory, int64_t created_us);
// Whether `created_us` (not 0) is in the history of `directory`.
bool IsCorrelated(const std::string& directory, int64_t created_us);
// Forgets the whole history (tests).
void ClearDirectoryHistory();

}  // namespace tovi::frontend
