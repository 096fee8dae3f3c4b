// Up-front file lists of the read-ahead cache: the argument list of a process, the file lists
// that rsync is given with "--files-from=", and the "fileset" command's path list; plus the
// check that a caller may steer another process's read-ahead.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tovi {

// Block size in which file lists are read.
inline constexpr size_t kFileListBlock = 16384;
// Longest name a file list may hold; a longer one refuses the list with ENAMETOOLONG.
inline constexpr size_t kFileListMaxName = 4096;

// Reads a list of names from fd (closed by the caller), at most max_bytes of it. The
// separator is "\n" when the first block holds one, else NUL; each name loses its first
// character ("./a/b" and "/a/b" both name /a/b); empty names are skipped; text after the last
// separator is not a name. Emits every distinct file once, in tree order: a directory's files
// (byte order) before its subdirectories (byte order, recursively), each beginning with "/".
// Answers the number of names read, or -1 with errno: EIO for a read error, EFBIG when the list
// is longer than max_bytes, ENAMETOOLONG for an over-long name, ENOENT for a list without names.
int64_t ReadFileListFd(int fd, uint64_t max_bytes, std::vector<std::string>* paths);
// The same for a path, opened read-only.
int64_t ReadFileList(const std::string& path, uint64_t max_bytes, std::vector<std::string>* paths);

// The paths of a "fileset" value: every piece followed by ">", in order; text after the last
// ">" is ignored.
std::vector<std::string> SplitFileSet(const std::string& value);

// The arguments of a NUL-separated argument list (as /proc/<pid>/cmdline holds it); bytes
// after the last NUL are not an argument. Empty arguments are kept.
std::vector<std::string> SplitArguments(const std::string& text);
// Reads /proc/<pid>/cmdline, at most max_bytes. False when it cannot be read.
bool ReadProcessArguments(pid_t pid, uint64_t max_bytes, std::vector<std::string>* arguments);

// The uid owning a live process; -1 when it cannot be found.
int64_t ProcessOwnerUid(pid_t pid);
// Whether caller_uid may steer the read-ahead of pid: root, or the owner of the process.
bool MayCommandProcess(int64_t caller_uid, uint64_t pid);

// Opens a file named by another process: a relative path is taken from that process's working
// directory (/proc/<pid>/cwd); a final symbolic link is not followed; the file must be a regular
// file owned by the process's uid. -1 with errno (EACCES for a file owned by someone else,
// ELOOP for a final link, EINVAL for a file that is not regular) otherwise.
int OpenProcessFile(pid_t pid, const std::string& path);

}  // namespace tovi
