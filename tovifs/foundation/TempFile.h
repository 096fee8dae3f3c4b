// Opening working files by a name relative to the process temporary directory (the per-user
// state directory), creating missing directories on the way.
//
// Every open adds O_NOFOLLOW | O_CLOEXEC; files are created with at most mode 0600 (the
// permission argument is narrowed to the owner's read and write bits).
//
// Thread-safe: the memo of the last failed name is guarded by a mutex.
#pragma once

#include <cstdio>
#include <string>

namespace tovi {

// Opens `name` with the open `flags` and permission `mode` and returns a stdio stream, or null.
// A name beginning with "/" is used unchanged; any other name is placed in
// GetProcessTempDirectory() (null with errno ENOENT when there is none). When the open of a
// relative name fails, its missing directories are created (0700) and the open is tried again.
// The last name whose open failed is remembered: opening that same name again returns null at
// once without touching the file system or errno. A null name gives null with errno EINVAL.
FILE* OpenTempFile(const char* name, int flags, int mode);

// OpenTempFile with write-only, append and create.
FILE* OpenTempFileForAppend(const char* name, int mode);
// OpenTempFile with write-only, create and truncate.
FILE* OpenTempFileForWrite(const char* name, int mode);
// OpenTempFile with read-write and create.
FILE* OpenTempFileReadWrite(const char* name, int mode);
// Opens for reading: "/"-names unchanged, others inside GetSystemTempPath() (null when that is
// empty). A null name gives null with errno EINVAL.
FILE* OpenTempFileForRead(const char* name);

// Creates a new file with a unique name "<prefix>XXXXXX" (six random characters) in the
// process temporary directory, opened read-write with O_EXCL, mode 0600. Returns the
// descriptor and stores the full path in `path`; -1 with errno on failure.
int CreateUniqueTempFile(const std::string& prefix, std::string* path);

// The last name whose open failed (for diagnostics and tests).
std::string LastFailedTempFileName();

}  // namespace tovi
