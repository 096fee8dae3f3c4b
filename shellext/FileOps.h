// The building blocks of the paste: the parallel listing of the items, the file copy with its
// retries and clean-up, the copy of a symbolic link, the removal of emptied directories and
// the mapping of a source path to its target.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "shellext/Metrics.h"

namespace tovi {
class ThreadPool;
}

namespace tovi::shellext {

// One listed item. A directory owns its children, in the order the directory listed them.
struct FileListEntry {
  enum class Kind { File, Directory, Symlink };
  Kind kind = Kind::File;
  std::string path;
  uint64_t size = 0;        // as listed; 0 for directories and links
  std::string linkTarget;   // links only: the text the link holds
  std::vector<std::unique_ptr<FileListEntry>> children;
};
using FileList = std::vector<std::unique_ptr<FileListEntry>>;

// Appends exactly one entry for `path` to `listing`. Directories are listed in parallel on
// `pool`, one task per directory, dispatched breadth-first; symbolic links are listed as links
// and never followed; a directory met a second time (the same device and inode) is listed
// without its children and reported. Items that are neither files, directories nor links are
// reported and left out. Returns after every listing task has ended (also after a cancel), or
// once the listing made no progress for the stall limit (recorded in `metrics`; a task may then
// still be at work on `listing`, which must outlive it).
void GetFileListRecursive(const std::string& path, FileList& listing, Metrics& metrics,
                          ThreadPool& pool);

// Waits until `pool` has no task queued or running; false when the paste made no progress for
// the stall limit meanwhile (recorded in `metrics` with a cancel asked; tasks are then still
// at work, for instance in a call on a volume that does not answer).
bool WaitForTasks(ThreadPool& pool, Metrics& metrics);

// The reads and writes of the copy loop. Tests substitute forwarding wrappers that inject
// faults (a failing or short write, a source that grows).
struct FileIo {
  std::function<ssize_t(int fd, void* buffer, size_t size)> read;
  std::function<ssize_t(int fd, const void* buffer, size_t size)> write;
  // Removes a moved file's source.
  std::function<int(const char* path)> unlink;
  static FileIo System();
};

enum class CopyOutcome { Done, Failed, Cancelled };

// Copies `source` to `target` to the end of the source (whatever size the listing saw; the
// buffer is min(buffer_size, 1 MiB) and at least 64 KiB). A new target is created exclusively;
// with `replace` the copy goes to a temporary name beside the target and is renamed over it
// only once complete, so a failed copy leaves the old file. A failed or short write, a failed
// read or close discards what was written and records the failure in `metrics` ("Failed to
// write data:", "Failed to read or write data:"). For a `move` the source is removed only when
// the bytes written equal its size at the end of the copy; with `remove_empty_parent` its
// directory is then removed when it has become empty. Mode and times follow the source.
CopyOutcome CopyFileWithRetries(const std::string& source, const std::string& target,
                                Metrics& metrics, bool move, bool remove_empty_parent,
                                uint64_t buffer_size, bool replace, const FileIo& io);

// Creates a link at `target` holding `link_target` (replacing an existing item with `replace`,
// through a temporary name); for a `move` removes the source link afterwards.
CopyOutcome CopySymlink(const std::string& source, const std::string& link_target,
                        const std::string& target, Metrics& metrics, bool move, bool replace);

// Removes the directory when it holds nothing; true when it was removed.
bool RemoveEmptyDirectory(const std::string& path);

// `path` with its leading `base` replaced by `destination` (whole components); the path itself
// when it does not lie below `base`.
std::string MapToDestination(const std::string& path, const std::string& base,
                             const std::string& destination);

// The first of "name (2).ext", "name (3).ext", ... beside `target` that does not exist.
std::string KeepBothName(const std::string& target);

}  // namespace tovi::shellext
