// The POSIX call layer: the free wrap_* functions through which the front end reaches the
// file-system core. Paths arrive as UTF-16 (char16_t) or UTF-8 as each function says; the
// characters Windows forbids in names travel in UTF-16 as the private-use code points
// U+F000 + c and become the plain character c in UTF-8.
//
// Failure convention: -1 (or null, or false) with the POSIX error in errno; where a comment says
// "last error", the same errno value is also stored with tovi::win32::SetLastError for the
// front end to map. A UTF-16 path that cannot be converted (invalid UTF-16, or too long for
// the 1192-byte path buffer) is refused with EINVAL; it is never turned into an empty path.
//
// Thread safety: every function may be called from any front-end thread at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tovifs/alternatefs/AlternateFS.h"

namespace tovi {

// The longest UTF-8 path the call layer takes, its terminator included: a mount's root and a
// volume name of Linux's PATH_MAX in UTF-16 units, whatever their letters (longer ones fail with
// ENAMETOOLONG; each back end checks its own key limits).
inline constexpr size_t kPathBufferSize = 16384;

// ---- conversions ----

// UTF-16 -> UTF-8 into buffer (size bytes, NUL-terminated): bytes written without the NUL; 0 for
// null or empty input and on failure (invalid text, or the result and its NUL do not fit).
size_t PathToUtf8(const char16_t* wide, char* buffer, size_t size);
// UTF-8 -> UTF-16 into buffer (size units): units written including the NUL; 0 for null or empty
// input; -1 on failure (an empty string is then written when the buffer has room).
int PathToWide(const char* utf8, char16_t* buffer, size_t size);
// UTF-16 path -> UTF-8 string; empty when the conversion fails.
std::string WidePathToString(const char16_t* wide);
// UTF-16 path -> UTF-8 string: false (errno EINVAL) when it cannot be converted; a null or empty
// path converts to the empty string.
bool ConvertWidePath(const char16_t* wide, std::string* out);

// ---- stat ----

// Stat of a path, following a final link. "folder.jpg" / "folder.gif" answer a read-only regular
// file of the caller; "Desktop.ini" / "desktop.ini" fail with ENOENT. Owner repairs apply. 0, or
// -1 with last error.
int wrap_stat(const char16_t* path, PosixStat* st);
// As wrap_stat without following a final link.
int wrap_lstat(const char16_t* path, PosixStat* st);
int wrap_stat_utf8(const char* path, PosixStat* st);
int wrap_fstat(int fd, PosixStat* st);
int wrap_fstatat(int fd, const char16_t* path, PosixStat* st);
// wrap_fstatat of many names of the directory open as `fd`, for its listing: out[i] is the
// answer of wrap_fstatat(fd, names[i]) where the core answers the names together
// (AlternateFS::StatListed; kListedFailed: that call fails with `error`), kListedAsk where the
// caller must call wrap_fstatat for that name. Never sets the last error.
void wrap_fstatat_listed(int fd, const std::vector<std::u16string>& names,
                         std::vector<ClientFS::ListedStat>& out);

// ---- open, close, transfers ----

// Opens a path: the descriptor, or -1 with last error. mode: permission bits (low 16 bits).
int wrap_open(const char16_t* path, int flags, uint32_t mode);
// Closes a descriptor: 0, or -1 with last error (EBADF for a descriptor the core does not know).
int wrap_close(int fd);
// Bytes read / written; -1 with last error (EBADF for an unknown descriptor).
int64_t wrap_pread(int fd, void* buffer, uint64_t count, int64_t offset);
int64_t wrap_pwrite(int fd, const void* buffer, uint64_t count, int64_t offset);
int wrap_flush(int fd);
// The close of one descriptor of the file (in the call layer: one of several that may share
// the file): a file whose close waits stores its data here. 0, or -1 with last error.
int wrap_flush_on_close(int fd);
int wrap_ftruncate(int fd, int64_t length);
// Copies `length` bytes of the file open as `source_fd`, from `source_offset`, into the file
// open as `target_fd` at `target_offset`, on the storage side: only a whole file copied from
// its start into an empty target (or one no longer than the source), which the back end copies
// itself (ClientFS::remoteCopy; the target file then takes the copy as its content). The bytes
// copied (0 at or past the source's end), or -1 with last error: ENOTSUP for any other range
// (the caller copies the bytes), EBADF for an unknown descriptor, or the copy's own error.
int64_t wrap_copy_range(int source_fd, int64_t source_offset, int target_fd,
                        int64_t target_offset, int64_t length);
int wrap_fchown(int fd, uint32_t uid, uint32_t gid);
int wrap_fchmod(int fd, uint16_t mode);
// times[0] access, times[1] modification. 0 or -1 (no last error).
int wrap_futimens(int fd, const PosixTime times[2]);
// The path the descriptor's file was opened under; empty when the descriptor is unknown.
std::string wrap_get_fd_path(int fd);

// ---- directory streams ----

DirectoryStream* wrap_opendir(const char* path, uint8_t listing_flags);
// The next entry, or null with last error (also at the end).
DirectoryEntry* wrap_readdir(DirectoryStream* stream);
int wrap_closedir(DirectoryStream* stream);
int wrap_seekdir(DirectoryStream* stream, int64_t position);
int64_t wrap_telldir(DirectoryStream* stream);
int wrap_rewinddir(DirectoryStream* stream);
int wrap_dirfd(DirectoryStream* stream);

// ---- names ----

int wrap_unlink(const char* path);
int wrap_rmdir(const char* path);
int wrap_mkdir(const char16_t* path, uint32_t mode);
int wrap_symlink(const char* target, const char16_t* link_path);
// Reads a link target into a UTF-16 buffer of `units` units: the target's length in bytes, or
// -1 with errno (no last error).
int64_t wrap_readlink(const char* path, char16_t* buffer, size_t units);
// The resolved path of `path` in buffer, or null (ENAMETOOLONG when it does not fit).
char16_t* wrap_resolve_link(const char16_t* path, char16_t* buffer, size_t units, uint8_t mode,
                            bool relative);
// Creates the hard link new_path to existing (neither final link followed): 0, or -1 with last
// error (EEXIST for a name that exists, EXDEV across back ends).
int wrap_link(const char16_t* existing, const char16_t* new_path);
// no_replace: only its low byte is used. 0, or -1 with last error.
int wrap_rename(const char16_t* source, const char16_t* target, int no_replace);

// ---- extended attributes and cloud queries ----

int wrap_setxattr(const char* path, const char* name, const void* value, size_t size,
                  int flags);
// "user.qb.local_path" answers the path itself. Value size, or -1.
int64_t wrap_getxattr(const char* path, const char* name, void* buffer, size_t size);
// Removes one extended attribute of a path (a final link is not followed): 0, or -1 with last
// error (ENOENT for a path that does not resolve; the back end's errno, e.g. ENODATA for an
// attribute the file does not have).
int wrap_removexattr(const char* path, const char* name);
// Appends the names of a path's extended attributes to names (a final link is not followed):
// 0, or -1 with last error as for wrap_removexattr.
int wrap_listxattr(const char* path, std::vector<std::string>* names);
// The full text of a path's cloud location ("://" for a path on no cloud back end).
std::string wrap_cloud_uri(const char* path);
int wrap_same_credentials(const char* path1, const char* path2);
bool wrap_remote_copy(const char* source, const char* target);
bool wrap_handle_state(int fd);

// ---- hooks ----

// Installs the process hook when force is true or no hook is installed yet.
void wrap_set_process_hook(ProcessHook hook, bool force);
// Hands the pin-state callback to every back end; answers the last previous one.
void* wrap_set_pin_state_callback(void* callback);
// Shuts the core down now (uploads written, background work of every back end stopped), as
// the process would at exit; later calls do nothing. The service calls it once the volume is
// gone, before the process's own exit handlers (TLS and crypto libraries among them) run.
void wrap_shutdown();

}  // namespace tovi
