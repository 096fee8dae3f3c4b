// File and directory helpers of tovimgr: the configuration and credentials directories,
// private files (0600) and directories (0700), atomic rewrites, MD5 digests and file times.
// Thread-safe (no shared state).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "tovimgr/store/Status.h"

namespace tovi::mgr {

// $XDG_CONFIG_HOME, else ~/.config, joined with "Quillbridge" (no trailing "/").
Status GetToviConfigDir(std::string* dir);
// TOVI_CREDENTIALS (made absolute, when set and not empty) + "/bindpoint/", else the
// configuration directory + "/creds/bindpoint/". Always ends with "/".
Status GetCredDir(std::string* dir);

bool PathExists(const std::string& path);
// Creates `dir` (and missing parents) with mode 0700; an existing directory owned by this
// user that others could enter is narrowed to 0700, unless it is a shared place (sticky, or the
// home directory).
Status MakePrivateDir(const std::string& dir);
// Copies `src` to `dst`, which must not exist yet; `dst` is created 0600.
Status CopyFile(const std::string& src, const std::string& dst);
// Reads a regular file of at most kMaxTrustedFileBytes (1 MiB), opened non-blocking (links
// followed): a FIFO, a device or a larger file is refused, never waited on or read without end.
Status ReadFile(const std::string& path, std::string* content);
// The same for a file of the credential store: no link, owned by this user, written by nobody
// else.
Status ReadPrivateFile(const std::string& path, std::string* content);
// Replaces the whole content of `path` through a temporary file beside it and a rename, so
// readers see the old or the new content; the file ends with mode 0600.
Status AtomicWriteFile(const std::string& path, const std::string& content);
// Creates an empty file (0600) when missing; an existing file keeps its content.
Status Touch(const std::string& path);
// 32 lower-case hexadecimal digits.
Status MD5Hash(const std::string& path, std::string* digest);
std::string MD5Text(const std::string& bytes);
// One minute and a failure when the file cannot be examined.
std::chrono::milliseconds TimeSinceLastMod(const std::string& path, Status* status);
// Creation time of the file (its change time where the file system keeps no birth time), in
// nanoseconds since 1970.
int64_t FileCreationTimeNs(const std::string& path);
// Removes `dir` with everything below it.
Status RemoveTree(const std::string& dir);
std::string BaseName(const std::string& path);
std::string DirName(const std::string& path);

}  // namespace tovi::mgr
