// The program's entry and the service start and stop of the volume.
#pragma once

#include "platform/winfsp/WinFsp.h"
#include "tovifs/winfsp/FrontEnd.h"

namespace tovi::frontend {

// Exit codes of the entry point.
inline constexpr int kExitCheckPathFailed = 2;
inline constexpr int kExitUsage = 2;  // no arguments, bad arguments, a path or mount point refused
inline constexpr int kExitNotADirectory = 20;
inline constexpr int kExitDriverMissing = 1285;
inline constexpr int kExitOpenFileLimit = 1450;

// The program: answers "--help" (usage on standard output), no arguments (usage on standard
// error, kExitUsage), "--version" and "--check-path"; refuses bad arguments, cloud paths that
// step out of their bucket or name none, and unsafe or busy mount points; then runs the volume as the service
// "tovi_mount" until SIGINT or SIGTERM (or an unmount from outside). Returns the exit code.
// Call before any other thread starts.
int wmain(int argc, char16_t** argv);

// The service start and stop the service host calls.
NTSTATUS SvcStart(FSP_SERVICE* service, ULONG argc, PWSTR* argv);
NTSTATUS SvcStop(FSP_SERVICE* service);

// Sets LX_MOUNTPOINT and LX_MOUNTSUBDIR (null: left alone; empty: removed).
void SetMountVariables(const char16_t* subdirectory, const char16_t* mount_point);

// The volume parameters for `options` (before the creation time and the WCM choice).
FSP_FSCTL_VOLUME_PARAMS VolumeParamsFor(const ServiceOptions& options, uint64_t creation_time,
                                        const char* use_wcm);

}  // namespace tovi::frontend
