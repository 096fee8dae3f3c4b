// Listing, file copy, link copy and directory clean-up of the paste.
#include "shellext/FileOps.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "shellext/Volume.h"
#include "tovifs/foundation/ThreadPool.h"

namespace tovi::shellext {
namespace {

constexpr int kOpenAttempts = 5;
constexpr std::chrono::milliseconds kRetryPause{100};
constexpr uint64_t kMaxBuffer = 1 << 20;
// A listed size may be stale (0, or smaller than the file has grown to): the copy reads to the
// end of the file with at least this buffer.
constexpr uint64_t kMinBuffer = 64 << 10;

// The listing of one GetFileListRecursive call, shared by its tasks.
struct ListingState {
  struct Pending {
    std::string path;
    std::vector<std::unique_ptr<FileListEntry>>* children;
  };
  std::mutex mutex;  // guards everything below
  std::condition_variable changed;
  std::deque<Pending> queue;
  int running = 0;  // scan tasks queued on the pool and not finished
  std::set<std::pair<dev_t, ino_t>> visited;
};

std::string ParentOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) {
    return ".";
  }
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string NameOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string ReadLinkText(const std::string& path) {
  std::vector<char> buffer(4096);
  for (;;) {
    const ssize_t n = readlink(path.c_str(), buffer.data(), buffer.size());
    if (n < 0) {
      return std::string();
    }
    if (static_cast<size_t>(n) < buffer.size()) {
      return std::string(buffer.data(), static_cast<size_t>(n));
    }
    buffer.resize(buffer.size() * 2);
  }
}

// The entry for `path` from its lstat, or null (reported) for an item that is not copied.
std::unique_ptr<FileListEntry> EntryOf(const std::string& path, const struct stat& st,
                                       Metrics& metrics) {
  auto entry = std::make_unique<FileListEntry>();
  entry->path = path;
  if (S_ISDIR(st.st_mode)) {
    entry->kind = FileListEntry::Kind::Directory;
  } else if (S_ISLNK(st.st_mode)) {
    entry->kind = FileListEntry::Kind::Symlink;
    entry->linkTarget = ReadLinkText(path);
  } else if (S_ISREG(st.st_mode)) {
    entry->size = static_cast<uint64_t>(st.st_size);
  } else {
    metrics.AddFailure("Not a file, folder or link, left out:", path, 0);
    return nullptr;
  }
  metrics.itemsFound += 1;
  metrics.bytesFound += entry->size;
  return entry;
}

// True when the directory was not listed before in this listing.
bool FirstVisit(ListingState& state, const struct stat& st) {
  std::lock_guard<std::mutex> lock(state.mutex);
  return state.visited.insert({st.st_dev, st.st_ino}).second;
}

void ScanDirectory(const std::string& dir, std::vector<std::unique_ptr<FileListEntry>>* children,
                   ListingState& state, Metrics& metrics) {
  DIR* stream = opendir(dir.c_str());
  if (stream == nullptr) {
    metrics.AddFailure("Failed to list folder", dir, errno);
    return;
  }
  size_t index = 0;
  while (struct dirent* item = readdir(stream)) {
    if (index++ % 10 != 0) {
      metrics.WaitWhilePaused();
      if (metrics.CheckCancelled()) {
        break;
      }
    }
    const std::string name = item->d_name;
    if (name == "." || name == "..") {
      continue;
    }
    const std::string path = dir == "/" ? "/" + name : dir + "/" + name;
    metrics.SetCurrentItem(path);
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
      metrics.AddFailure("Failed to examine", path, errno);
      continue;
    }
    std::unique_ptr<FileListEntry> entry = EntryOf(path, st, metrics);
    if (entry == nullptr) {
      continue;
    }
    if (entry->kind == FileListEntry::Kind::Directory) {
      if (!FirstVisit(state, st)) {
        metrics.AddFailure("Folder met twice (a loop), copied without its content:", path, 0);
      } else {
        std::lock_guard<std::mutex> lock(state.mutex);
        state.queue.push_back({path, &entry->children});
      }
    }
    children->push_back(std::move(entry));
  }
  closedir(stream);
}

void RemoveQuietly(const std::string& path) {
  const int saved = errno;
  unlink(path.c_str());
  errno = saved;
}

// 0 when a moved item's source can be removed once it is copied, else why not: a move from a
// read-only file system would otherwise copy in full and then fail.
int SourceRemovable(const std::string& source) {
  const std::string parent = ParentOf(source);
  struct statvfs vfs;
  if (statvfs(parent.c_str(), &vfs) == 0 && (vfs.f_flag & ST_RDONLY) != 0) {
    return EROFS;
  }
  return 0;
}

// A name beside `target` for a copy in progress.
std::string TemporaryName(const std::string& target) {
  static std::atomic<uint64_t> counter{0};
  return ParentOf(target) + "/." + NameOf(target) + ".qbpaste-" + std::to_string(getpid()) + "-" +
         std::to_string(++counter);
}

}  // namespace

FileIo FileIo::System() {
  return FileIo{[](int fd, void* buffer, size_t size) { return ::read(fd, buffer, size); },
                [](int fd, const void* buffer, size_t size) { return ::write(fd, buffer, size); },
                [](const char* path) { return ::unlink(path); }};
}

void GetFileListRecursive(const std::string& path, FileList& listing, Metrics& metrics,
                          ThreadPool& pool) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    metrics.AddFailure("Failed to open", path, errno);
    return;
  }
  metrics.SetCurrentItem(path);
  std::unique_ptr<FileListEntry> root = EntryOf(path, st, metrics);
  if (root == nullptr) {
    return;
  }
  if (root->kind != FileListEntry::Kind::Directory) {
    listing.push_back(std::move(root));
    return;
  }
  // Shared with the tasks: after a stall one of them may still be listing when this returns.
  auto state = std::make_shared<ListingState>();
  state->visited.insert({st.st_dev, st.st_ino});
  state->queue.push_back({path, &root->children});
  listing.push_back(std::move(root));
  StallClock clock(metrics);
  for (;;) {
    std::unique_lock<std::mutex> lock(state->mutex);
    state->changed.wait_for(lock, kRetryPause,
                            [&] { return !state->queue.empty() || state->running == 0; });
    if (state->queue.empty() && state->running == 0) {
      break;
    }
    if (state->queue.empty()) {
      lock.unlock();
      if (clock.Stalled()) {
        metrics.ReportStall("the listing of a folder did not end");
        return;
      }
      continue;
    }
    lock.unlock();
    metrics.WaitWhilePaused();
    if (metrics.CheckCancelled()) {
      break;
    }
    lock.lock();
    ListingState::Pending next = std::move(state->queue.front());
    state->queue.pop_front();
    ++state->running;
    lock.unlock();
    pool.enqueueWithStartTime(ThreadPool::TimePoint{}, [state, &metrics, next] {
      ScanDirectory(next.path, next.children, *state, metrics);
      std::lock_guard<std::mutex> done(state->mutex);
      --state->running;
      state->changed.notify_all();
    });
  }
  // After a cancel the tasks already queued still end before the listing is handed on.
  if (!metrics.Stalled()) {
    WaitForTasks(pool, metrics);
  }
}

bool WaitForTasks(ThreadPool& pool, Metrics& metrics) {
  StallClock clock(metrics);
  while (!pool.WaitUntilIdleFor(kRetryPause)) {
    if (metrics.Stalled()) {
      return false;  // said once, by the wait that ran out first
    }
    if (clock.Stalled()) {
      metrics.ReportStall(std::to_string(pool.Outstanding()) +
                          " items did not finish (a call on a volume did not return)");
      return false;
    }
  }
  return true;
}

CopyOutcome CopyFileWithRetries(const std::string& source, const std::string& target,
                                Metrics& metrics, bool move, bool remove_empty_parent,
                                uint64_t buffer_size, bool replace, const FileIo& io) {
  if (move) {
    if (const int error = SourceRemovable(source); error != 0) {
      metrics.AddFailure("Failed to remove source file:", source, error);
      return CopyOutcome::Failed;
    }
  }
  int in = -1;
  for (int attempt = 0; attempt < kOpenAttempts && in < 0; ++attempt) {
    if (metrics.CheckCancelled()) {
      return CopyOutcome::Cancelled;
    }
    in = open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0 && attempt + 1 < kOpenAttempts) {
      std::this_thread::sleep_for(kRetryPause);
    }
  }
  if (in < 0) {
    metrics.AddFailure("Failed to open", source, errno);
    return CopyOutcome::Failed;
  }
  struct stat st;
  if (fstat(in, &st) != 0) {
    metrics.AddFailure("Failed to open", source, errno);
    close(in);
    return CopyOutcome::Failed;
  }
  const std::string written_path = replace ? TemporaryName(target) : target;
  int out = -1;
  for (int attempt = 0; attempt < kOpenAttempts && out < 0; ++attempt) {
    if (metrics.CheckCancelled()) {
      close(in);
      return CopyOutcome::Cancelled;
    }
    out = open(written_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (out < 0 && errno == EEXIST) {
      break;  // someone else's file: never written over
    }
    if (out < 0 && attempt + 1 < kOpenAttempts) {
      std::this_thread::sleep_for(kRetryPause);
    }
  }
  if (out < 0) {
    metrics.AddFailure("Failed to open", target, errno);
    close(in);
    return CopyOutcome::Failed;
  }
  // Every way out below that is not a completed copy removes what was written.
  auto discard = [&](const char* prefix, int error) {
    // Emptied before the close: on a cloud volume a close stores what the file holds, and a
    // copy that is thrown away must not upload (and wait for) the bytes written so far.
    if (ftruncate(out, 0) != 0) {
      errno = 0;
    }
    close(out);
    RemoveQuietly(written_path);
    close(in);
    if (prefix != nullptr) {
      metrics.AddFailure(prefix, target, error);
      return CopyOutcome::Failed;
    }
    return CopyOutcome::Cancelled;
  };
  const uint64_t size = std::max(std::min(buffer_size, kMaxBuffer), kMinBuffer);
  std::vector<char> buffer(size);
  uint64_t copied = 0;
  for (;;) {
    const ssize_t n = io.read(in, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return discard("Failed to read or write data:", errno);
    }
    if (n == 0) {
      break;
    }
    metrics.WaitWhilePaused();
    if (metrics.CheckCancelled()) {
      return discard(nullptr, 0);
    }
    errno = 0;
    const ssize_t w = io.write(out, buffer.data(), static_cast<size_t>(n));
    if (w != n) {
      return discard("Failed to write data:", w < 0 && errno != 0 ? errno : ENOSPC);
    }
    copied += static_cast<uint64_t>(n);
    metrics.bytesDone += static_cast<uint64_t>(n);
    metrics.bytesCopiedLocally += static_cast<uint64_t>(n);
  }
  // Mode and times are best effort (a volume without POSIX modes refuses them).
  if (fchmod(out, st.st_mode & 07777) != 0) {
    errno = 0;
  }
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  futimens(out, times);
  if (close(out) != 0) {
    const int error = errno;
    RemoveQuietly(written_path);
    close(in);
    metrics.AddFailure("Failed to write data:", target, error);
    return CopyOutcome::Failed;
  }
  if (replace && rename(written_path.c_str(), target.c_str()) != 0) {
    const int error = errno;
    RemoveQuietly(written_path);
    close(in);
    metrics.AddFailure("Failed to write data:", target, error);
    return CopyOutcome::Failed;
  }
  // Times set before close may be renewed by the volume's upload; set them again by name.
  utimensat(AT_FDCWD, target.c_str(), times, AT_SYMLINK_NOFOLLOW);
  if (!move || metrics.CheckCancelled()) {
    close(in);
    return CopyOutcome::Done;
  }
  struct stat now;
  const bool same = fstat(in, &now) == 0 && static_cast<uint64_t>(now.st_size) == copied;
  close(in);
  if (!same) {
    metrics.AddFailure("The source changed while it was moved; kept:", source, 0);
    return CopyOutcome::Failed;
  }
  if (io.unlink(source.c_str()) != 0) {
    const int error = errno;
    // The source stays, so the copy goes: a failed item leaves no new file behind. A replaced
    // target is kept, since it already holds the source's bytes in place of the old ones.
    if (!replace) {
      RemoveQuietly(target);
    }
    metrics.AddFailure("Failed to remove source file:", source, error);
    return CopyOutcome::Failed;
  }
  if (remove_empty_parent) {
    RemoveEmptyDirectory(ParentOf(source));
  }
  return CopyOutcome::Done;
}

CopyOutcome CopySymlink(const std::string& source, const std::string& link_target,
                        const std::string& target, Metrics& metrics, bool move, bool replace) {
  if (metrics.CheckCancelled()) {
    return CopyOutcome::Cancelled;
  }
  if (move) {
    if (const int error = SourceRemovable(source); error != 0) {
      metrics.AddFailure("Failed to remove source file:", source, error);
      return CopyOutcome::Failed;
    }
  }
  const std::string made = replace ? TemporaryName(target) : target;
  if (symlink(link_target.c_str(), made.c_str()) != 0) {
    metrics.AddFailure("Failed to create link", target, errno);
    return CopyOutcome::Failed;
  }
  if (replace && rename(made.c_str(), target.c_str()) != 0) {
    const int error = errno;
    RemoveQuietly(made);
    metrics.AddFailure("Failed to create link", target, error);
    return CopyOutcome::Failed;
  }
  if (move && unlink(source.c_str()) != 0) {
    const int error = errno;
    if (!replace) {
      RemoveQuietly(target);
    }
    metrics.AddFailure("Failed to remove source file:", source, error);
    return CopyOutcome::Failed;
  }
  return CopyOutcome::Done;
}

bool RemoveEmptyDirectory(const std::string& path) {
  DIR* stream = opendir(path.c_str());
  if (stream != nullptr) {
    while (struct dirent* item = readdir(stream)) {
      const std::string name = item->d_name;
      if (name != "." && name != "..") {
        closedir(stream);
        return false;
      }
    }
    closedir(stream);
  }
  return rmdir(path.c_str()) == 0;
}

std::string MapToDestination(const std::string& path, const std::string& base,
                             const std::string& destination) {
  if (base.empty() || !IsSameOrBelow(path, base)) {
    return path;
  }
  const std::string rest = base == "/" ? path : path.substr(base.size());
  if (destination == "/") {
    return rest.empty() ? "/" : rest;
  }
  return destination + rest;
}

std::string KeepBothName(const std::string& target) {
  const std::string dir = ParentOf(target);
  const std::string name = NameOf(target);
  size_t dot = name.find_last_of('.');
  if (dot == 0 || dot == std::string::npos) {
    dot = name.size();
  }
  for (int n = 2;; ++n) {
    const std::string candidate =
        dir + "/" + name.substr(0, dot) + " (" + std::to_string(n) + ")" + name.substr(dot);
    struct stat st;
    if (lstat(candidate.c_str(), &st) != 0 && errno == ENOENT) {
      return candidate;
    }
  }
}

}  // namespace tovi::shellext
