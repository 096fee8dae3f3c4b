// Moving a directory tree of a bucket: object storage cannot rename a prefix, so the source
// tree is listed first (FillRenameList, in parallel), then walked from the top: each
// destination directory is created with its source's attributes, every file and link is moved
// by a task of its own (the first names of hard-linked files last), and the emptied source
// directories are removed, deepest first. A failure moves everything back.
//
// The listing comes from the back end's metadata cache through the RenameListing interface.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/SharePersist/TransportRecord.h"
#include "tovifs/clientfs/RemoteClientFS.h"
#include "tovifs/foundation/ThreadPool.h"

namespace tovi {

class CloudClient;
class CloudClientManager;

namespace RemoteClientFSCommon {

// The listing of one directory as the metadata cache answers it. Implemented by the metadata
// cache (CommonCacheMetadataHybrid::GetCachedListing); must be thread-safe.
class RenameListing {
 public:
  struct Result {
    int status = 0;  // -1: the directory cannot be listed
    std::vector<std::shared_ptr<CloudList::TransportRecord>> records;  // named by full location
  };
  virtual ~RenameListing() = default;
  virtual Result GetCachedListing(const std::string& directory,
                                  const std::shared_ptr<CloudClient>& client) = 0;
  // Marks the record of `directory` (a directory the move fills or empties) as changed by this
  // process while `on`: should the process die before the move ends, the next one lists the
  // directory from the bucket (which holds the copies made so far, and the sources not yet
  // removed) rather than answer from the records, which lack the copies not yet recorded and
  // the sources whose removal was recorded before it was made.
  virtual void MarkMoving(const std::string& /*directory*/, bool /*on*/) {}
  // Drops the record of `path`, a name a failed move made and took away again (its objects
  // stand under the old name once more). A listing of its directory that ran while the move
  // back wrote the bucket may have put the record back, so that the directory the move made
  // looks not empty and stays.
  virtual void ForgetMovedName(const std::string& /*path*/) {}
};

// Entries of the listed tree. Exactly one of IsDir, IsFile, IsLink is true.
class FileListEntry {
 public:
  explicit FileListEntry(std::string p) : path(std::move(p)) {}
  virtual ~FileListEntry() = default;
  virtual bool IsDir() const { return false; }
  virtual bool IsFile() const { return false; }
  virtual bool IsLink() const { return false; }
  std::string path;
};

class FileListEntryDir : public FileListEntry {
 public:
  using FileListEntry::FileListEntry;
  // Children go from the last to the first.
  ~FileListEntryDir() override {
    while (!children.empty()) {
      children.pop_back();
    }
  }
  bool IsDir() const override { return true; }
  std::vector<std::unique_ptr<FileListEntry>> children;
};

class FileListEntryLink : public FileListEntry {
 public:
  FileListEntryLink(std::string p, std::shared_ptr<CloudList::TransportRecord> r)
      : FileListEntry(std::move(p)), record(std::move(r)) {}
  bool IsLink() const override { return true; }
  std::shared_ptr<CloudList::TransportRecord> record;
};

class FileListEntryFile : public FileListEntry {
 public:
  using FileListEntry::FileListEntry;
  bool IsFile() const override { return true; }
};

// The entry of a listed record: 'D' a directory, 'S', 's', 'h', 'H', 'f' a link, else a file.
std::unique_ptr<FileListEntry> MakeEntry(const std::shared_ptr<CloudList::TransportRecord>& record);

struct DirQueueEntry {
  std::string path;
  std::vector<std::unique_ptr<FileListEntry>>* children = nullptr;
};

// Shared by the coordinator and every task of one rename. Thread-safe.
class RenameState {
 public:
  enum Status : int32_t { Running = 0, Failed = 2, Aborted = 3 };
  void MarkFailed();
  // Failed or Aborted becomes Aborted and gives true; Running gives false.
  bool AbortOnFailure();
  bool IsAborted();
  void CountMoved();
  int64_t Moved() const { return moved_.load(); }
  void AddMoved() { ++moved_; }
  int32_t StatusForTesting();

 private:
  std::atomic<int64_t> moved_{0};
  std::mutex lock_;  // guards status_
  int32_t status_ = Running;
};

// Lists the tree under `root` into `entries` (one root directory entry), one task per
// directory on `pool`. A directory that cannot be listed fails the rename. False when the
// state ended Failed or Aborted (then Aborted).
bool FillRenameList(const std::string& root, std::vector<std::unique_ptr<FileListEntry>>& entries,
                    RenameState& state, ThreadPool& pool, RenameListing& cache,
                    std::shared_ptr<CloudClient> client);

// A copy of `path` with a leading `from` replaced by `to`; unchanged when it does not begin
// with `from` (an empty `from` puts `to` in front).
std::string ReplacePathPrefix(const std::string& path, const std::string& from, const std::string& to);

using LinkMover =
    std::function<int(const std::shared_ptr<CloudList::TransportRecord>& record, const std::string& destination)>;

// Moves the tree `src` to `dst` (cloud location texts): files and links first, then the first
// names of hard-linked files (a further name moves through the record of its first name, and
// the first name's move points all of its further names at its new place). A move that fails
// is undone: what moved goes back by `fs.rename` (the last first) and the directories made go,
// so that the tree stays whole under its old name. Returns the number of directories created
// plus files and links moved (at least 1), or, with errno EIO, minus the number of entries
// moved and moved back (-1 when 0) on failure. -1 with errno EINVAL when no client can be had
// for src or dst, or when dst is src or lies inside it; -1 with EIO when the tree could not be
// listed whole (nothing is moved).
int32_t MoveTreeParallel(const std::string& src, const std::string& dst, CloudClientManager& manager,
                         RenameListing& cache, RemoteClientFS& fs, LinkMover move_link);

}  // namespace RemoteClientFSCommon
}  // namespace tovi
