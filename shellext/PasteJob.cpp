// The paste coordinator and its per-item task.
#include "shellext/PasteJob.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <deque>
#include <thread>

#include "tovifs/foundation/ThreadPool.h"

namespace tovi::shellext {
namespace {

// Runs one paste in stages: check the destination, list the sources, make the folders, copy the
// files on a pool, then make the links and remove the moved folders. Run does the listing, the
// folders and the links on its own thread and hands each file to a worker through QueueFile.
// Workers and coordinator meet in PasteItem, which settles a name conflict and then tries the
// volume's own copy before a local one. They share metrics_, which carries counters, failures,
// pause and cancel, and cut_, which records that something was left undone. Listing entries must
// outlive the tasks, because these hold references to them.
constexpr uint64_t kMaxLocalBuffer = 1 << 20;

// hardware_concurrency may report 0, so it is raised to 1 first: an unknown machine gets 8
// threads, 4 processors get 32, and 32 processors would give 256 but are held to 128.
int64_t DefaultThreads() {
  const int64_t processors = std::max<int64_t>(1, std::thread::hardware_concurrency());
  return std::min<int64_t>(8 * processors, 128);
}

std::string NameOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The token up to its first NUL byte.
std::string TokenOf(const std::string& value) {
  const size_t nul = value.find('\0');
  return nul == std::string::npos ? value : value.substr(0, nul);
}

// stat follows links, so a link to a folder counts as a folder; a path that cannot be examined
// does not.
bool IsDirectoryPath(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// The parent of the first source alone becomes base_, and TargetOf maps each path of the paste
// against it.
PasteJob::PasteJob(VolumeAccess& volumes, std::vector<std::string> sources,
                   std::string destination, PasteOptions options)
    : volumes_(volumes), destination_(NormalPath(destination)), options_(std::move(options)) {
  for (const std::string& source : sources) {
    sources_.push_back(NormalPath(source));
  }
  base_ = sources_.empty() ? std::string() : ParentPath(sources_.front());
  // Read from options_, not from the parameter, whose contents were moved away in the initializer
  // list.
  const int64_t threads = options_.maxThreads > 0 ? options_.maxThreads : DefaultThreads();
  pool_ = std::make_unique<ThreadPool>("paste", threads, 1);
}

PasteJob::~PasteJob() { pool_->Shutdown(false); }

std::string PasteJob::TargetOf(const std::string& path) const {
  return MapToDestination(path, base_, destination_);
}

bool PasteJob::Run() {
  metrics_.Reset();
  metrics_.SetStallLimit(options_.stallLimit);
  cut_ = false;
  if (sources_.empty()) {
    metrics_.AddFailure("Nothing to paste into", destination_, 0);
    return false;
  }
  if (!IsDirectoryPath(destination_)) {
    struct stat st;
    if (stat(destination_.c_str(), &st) != 0) {
      metrics_.AddFailure("The destination folder cannot be found:", destination_, errno);
    } else {
      metrics_.AddFailure("The destination is not a folder:", destination_, ENOTDIR);
    }
    return false;
  }
  // Compared as written and with every link resolved, so that no alias of a source's folder
  // slips through.
  std::error_code ec;
  const std::string real_destination =
      std::filesystem::weakly_canonical(destination_, ec).string();
  for (const std::string& source : sources_) {
    const std::string real_source = std::filesystem::weakly_canonical(source, ec).string();
    // Only a folder can contain the destination, so plain files pass. With source /a and
    // destination /a/b the paste would list and feed itself, and it is refused before any folder
    // is made.
    if (IsDirectoryPath(source) && (IsSameOrBelow(destination_, source) ||
                                    IsSameOrBelow(real_destination, real_source))) {
      metrics_.AddFailure("Cannot paste a folder into itself:", source, 0);
      return false;
    }
  }
  discovering_ = true;
  listing_.clear();
  FileList& listing = listing_;
  // A cancel, also one only requested, stops the paste at the next item: no further folder is
  // made and no further file is started.
  for (const std::string& source : sources_) {
    if (Stopped()) {
      break;
    }
    GetFileListRecursive(source, listing, metrics_, *pool_);
  }
  discovering_ = false;

  std::vector<std::string> moved_directories;
  if (!Stopped()) {
    // First in, first out: a folder is made before its subfolders are taken from the queue, so a
    // single mkdir per folder is enough.
    std::deque<const FileListEntry*> rounds;
    for (const auto& entry : listing) {
      if (Stopped()) {
        break;
      }
      if (entry->kind == FileListEntry::Kind::Directory) {
        rounds.push_back(entry.get());
      } else {
        // A file named directly as a source never has its parent folder removed, even on a move,
        // since that folder is not part of the paste.
        QueueFile(*entry, false);
      }
    }
    while (!rounds.empty()) {
      metrics_.WaitWhilePaused();
      if (Stopped()) {
        break;
      }
      const FileListEntry* dir = rounds.front();
      rounds.pop_front();
      const std::string target = TargetOf(dir->path);
      if (options_.move) {
        // Parents are recorded before their children, an order the clean-up at the end relies on.
        moved_directories.push_back(dir->path);
      }
      // A folder that already exists is merged into. If something other than a folder has the
      // name, EEXIST is reported as ENOTDIR, which tells the user the real obstacle.
      if (mkdir(target.c_str(), 0777) != 0 && !(errno == EEXIST && IsDirectoryPath(target))) {
        const int error = errno == EEXIST ? ENOTDIR : errno;
        // Nothing below this folder could be placed, so the whole paste is cancelled; tasks
        // already queued see that in PasteItem and return without copying.
        metrics_.RequestCancel();
        metrics_.AddFailure("Failed to create directory", target, error);
        break;
      }
      metrics_.SetCurrentItem(dir->path);
      if (Stopped()) {
        break;
      }
      metrics_.itemsDone += 1;
      for (const auto& child : dir->children) {
        metrics_.WaitWhilePaused();
        if (Stopped()) {
          break;
        }
        if (child->kind == FileListEntry::Kind::Directory) {
          rounds.push_back(child.get());
        } else {
          QueueFile(*child, options_.move);
        }
      }
    }
    if (!WaitForTasks(*pool_, metrics_)) {
      // A worker is still in a call that does not return: nothing more is started, and the
      // pool is left to the destructor.
      cut_ = true;
      return false;
    }
    // The workers are finished from here on, so the links and the folder clean-up below run on
    // this thread alone.
    pool_->Shutdown(false);
    // Links come last, one after another, once every file and folder they may name is in place.
    for (const PendingLink& link : links_) {
      if (Stopped()) {
        break;
      }
      PasteItem(*link.entry, TargetOf(link.entry->path), link.remove_empty_parent);
      metrics_.CountItemDone();
    }
    // Walked backwards so that the deepest folders go first: with /a and then /a/b recorded, /a/b
    // is removed before /a, which could not be empty earlier.
    for (auto it = moved_directories.rbegin(); it != moved_directories.rend(); ++it) {
      if (Stopped()) {
        break;
      }
      RemoveEmptyDirectory(*it);
    }
  }
  // A cancel that comes once the last item is done stopped nothing: the paste succeeded.
  return metrics_.itemsFailed.load() == 0 && !cut_.load();
}

// Asking has a side effect: a true answer sets cut_ and makes Run return false. Call it only where
// work is still left to do. Workers and coordinator both call it, hence the atomic flag.
bool PasteJob::Stopped() {
  if (metrics_.CheckCancelled()) {
    cut_ = true;
    return true;
  }
  return false;
}

void PasteJob::QueueFile(const FileListEntry& entry, bool remove_empty_parent) {
  if (entry.kind == FileListEntry::Kind::Symlink) {
    // Only the coordinator thread reaches this list, so it needs no lock.
    links_.push_back({&entry, remove_empty_parent});
    return;
  }
  // The task keeps a reference to the entry, which stays valid because listing_ is a member and is
  // not changed after discovery. The item is counted as done whatever PasteItem's outcome was.
  pool_->enqueueWithStartTime(ThreadPool::TimePoint{},
                              [this, &entry, target = TargetOf(entry.path), remove_empty_parent] {
                                PasteItem(entry, target, remove_empty_parent);
                                metrics_.CountItemDone();
                              });
}

void PasteJob::PasteItem(const FileListEntry& entry, std::string target,
                         bool remove_empty_parent) {
  const uint64_t size = entry.size;
  metrics_.AcquireInFlight(size);
  // Gives the acquired bytes back on every return path below; a missed release would keep them
  // counted as in flight.
  struct Release {
    Metrics& metrics;
    uint64_t size;
    ~Release() { metrics.ReleaseInFlight(size); }
  } release{metrics_, size};
  if (Stopped()) {
    return;
  }
  metrics_.WaitWhilePaused();
  metrics_.SetCurrentItem(entry.path);
  bool replace = false;
  {
    // One worker at a time examines the target and settles its conflict.
    std::lock_guard<std::mutex> lock(metrics_.conflictLock);
    struct stat existing;
    // lstat sees the name itself, so a link whose target is missing still counts as an existing
    // item.
    if (lstat(target.c_str(), &existing) == 0) {
      struct stat source;
      // Device and inode decide, not the path, so two hard links to one file are also the same
      // file.
      const bool same = lstat(entry.path.c_str(), &source) == 0 &&
                        source.st_dev == existing.st_dev && source.st_ino == existing.st_ino;
      // Pasting an item into its own folder with "keep both" makes "name (2)" beside it, as a
      // file manager does; any other answer would have the item replace or skip itself.
      if (same && options_.conflicts != ConflictPolicy::KeepBoth) {
        metrics_.AddFailure("Source and target are the same file:", target, 0);
        return;
      }
      switch (options_.conflicts) {
        case ConflictPolicy::SkipAll:
          // A skipped file adds its full size to the bytes done, so the byte percentage can still
          // reach 100.
          metrics_.bytesDone += size;
          metrics_.bytesSkipped += size;
          metrics_.itemsSkipped += 1;
          metrics_.CheckCancelled();
          return;
        case ConflictPolicy::KeepBoth:
          // The changed name also rules out the server-side copy below, which needs equal names in
          // source and target.
          target = KeepBothName(target);
          break;
        case ConflictPolicy::ReplaceAll:
          // A file or link never replaces a whole folder; the item fails and the folder is kept.
          if (S_ISDIR(existing.st_mode)) {
            metrics_.AddFailure("Failed to open", target, EISDIR);
            return;
          }
          replace = true;
          break;
        case ConflictPolicy::Ask:
          metrics_.AddFailure("Already exists (choose --replace, --skip or --keep-both):",
                              target, 0);
          return;
      }
    }
  }
  if (entry.kind == FileListEntry::Kind::Symlink) {
    if (CopySymlink(entry.path, entry.linkTarget, target, metrics_, options_.move, replace) ==
        CopyOutcome::Cancelled) {
      cut_ = true;
    }
    return;
  }
  // True means the volume was asked to copy, even if that failed, so no local copy may follow.
  if (TryServerSideCopy(entry.path, target, size, remove_empty_parent)) {
    return;
  }
  // The buffer is no larger than the file: 10 KiB for a 10 KiB file, 1 MiB for a 5 MiB one.
  if (CopyFileWithRetries(entry.path, target, metrics_, options_.move, remove_empty_parent,
                          std::min(size, kMaxLocalBuffer), replace, options_.io) ==
      CopyOutcome::Cancelled) {
    cut_ = true;
  }
}

// Works as a conversation in attribute reads: the source yields a token, the target folder is told
// of the token and of move or copy, and a last read on the source starts the copy. Until that last
// read each refusal returns false and the file can still be copied locally.
bool PasteJob::TryServerSideCopy(const std::string& source, const std::string& target,
                                 uint64_t size, bool remove_empty_parent) {
  // The volume names the copy after the source, in the directory the request is read on.
  if (NameOf(source) != NameOf(target)) {
    return false;
  }
  const std::string target_dir = ParentPath(target);
  std::optional<VolumeInfo> from = volumes_.VolumeOf(source);
  // The folder is looked up rather than the target, which usually does not exist yet.
  std::optional<VolumeInfo> to = volumes_.VolumeOf(target_dir);
  if (!from || !to || !from->mounted || !to->mounted || from->device != to->device) {
    return false;
  }
  std::optional<std::string> can = volumes_.ReadAttribute(source, kCanRemoteCopy);
  const std::string token = can ? TokenOf(*can) : std::string();
  if (token.empty()) {
    return false;
  }
  // With token "ab12" a move sends the prefix followed by "1ab12", a copy the prefix followed by
  // "0ab12".
  const std::string request =
      std::string(kRemoteCopyTarget) + (options_.move ? "1" : "0") + token;
  std::optional<std::string> accepted = volumes_.ReadAttribute(target_dir, request);
  // A first byte of 0 means yes; an empty answer or another value is a refusal.
  if (!accepted || accepted->empty() || (*accepted)[0] != 0) {
    return false;
  }
  // Cleared before the read and saved right after it, so that the failure below reports this
  // read's error and not one left by an earlier or later call.
  errno = 0;
  std::optional<std::string> answer =
      volumes_.ReadAttribute(source, std::string(kDoRemoteCopy) + token);
  const int error = errno;
  // Counted whatever the answer, because no local copy follows that would count these bytes.
  metrics_.bytesDone += size;
  if (!answer || answer->empty()) {
    // The token is spent: whether the volume copied cannot be known, so it counts as failed.
    metrics_.AddFailure("Failed to copy (the volume gave no answer):", source, answer ? 0 : error);
    return true;
  }
  if ((*answer)[0] != 0) {
    metrics_.AddFailure("Failed to copy:", source, 0);
    return true;
  }
  metrics_.serverSideCopies += 1;
  if (options_.move && remove_empty_parent) {
    RemoveEmptyDirectory(ParentPath(source));
  }
  return true;
}

}  // namespace tovi::shellext
