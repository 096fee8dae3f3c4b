// Listing and moving directory trees.
#include "tovifs/cloud/RenameTree.h"

#include <cerrno>
#include <chrono>
#include <deque>
#include <thread>

#include "tovifs/cloud/CloudClientManager.h"
#include "tovifs/files/WriteCache.h"
#include "tovifs/foundation/ProcessLogger.h"

namespace tovi::RemoteClientFSCommon {
namespace {

std::string WithoutTrailingSlash(std::string text) {
  while (text.size() > 1 && text.back() == '/') {
    text.pop_back();
  }
  return text;
}

// True when `path` is `root` or lies below it.
bool IsWithin(const std::string& path, const std::string& root) {
  const std::string p = WithoutTrailingSlash(path);
  const std::string r = WithoutTrailingSlash(root);
  return p == r || (p.size() > r.size() && p.compare(0, r.size(), r) == 0 && p[r.size()] == '/');
}

}  // namespace

std::unique_ptr<FileListEntry> MakeEntry(const std::shared_ptr<CloudList::TransportRecord>& record) {
  switch (record->kind()) {
    case 'D':
      return std::make_unique<FileListEntryDir>(record->name());
    case 'S':
    case 's':
    case 'h':
    case 'H':
    case 'f':
      return std::make_unique<FileListEntryLink>(record->name(), record);
    default:
      return std::make_unique<FileListEntryFile>(record->name());
  }
}

void RenameState::MarkFailed() {
  std::lock_guard<std::mutex> lock(lock_);
  if (status_ != Aborted) {
    status_ = Failed;
  }
}

bool RenameState::AbortOnFailure() {
  std::lock_guard<std::mutex> lock(lock_);
  if (status_ == Failed || status_ == Aborted) {
    status_ = Aborted;
    return true;
  }
  return false;
}

bool RenameState::IsAborted() {
  std::lock_guard<std::mutex> lock(lock_);
  return status_ == Aborted;
}

void RenameState::CountMoved() {
  {
    std::lock_guard<std::mutex> lock(lock_);
    if (status_ == Aborted) {
      return;
    }
  }
  ++moved_;
}

int32_t RenameState::StatusForTesting() {
  std::lock_guard<std::mutex> lock(lock_);
  return status_;
}

bool FillRenameList(const std::string& root, std::vector<std::unique_ptr<FileListEntry>>& entries,
                    RenameState& state, ThreadPool& pool, RenameListing& cache,
                    std::shared_ptr<CloudClient> client) {
  auto top = std::make_unique<FileListEntryDir>(root);
  std::vector<std::unique_ptr<FileListEntry>>* top_children = &top->children;
  entries.push_back(std::move(top));
  std::mutex queue_mutex;  // guards queue
  std::deque<DirQueueEntry> queue;
  queue.push_back({root, top_children});

  auto list_one = [&](DirQueueEntry entry) {
    RenameListing::Result result = cache.GetCachedListing(entry.path, client);
    if (result.status == -1) {
      // A directory that its parent listed but that cannot be listed itself: moving the tree
      // without its content would lose it, so the rename fails before anything moves.
      LogPrintf(kLogError, "Directory %s cannot be listed; the rename stops",
                entry.path.c_str());
      state.MarkFailed();
      return;
    }
    for (const auto& record : result.records) {
      std::unique_ptr<FileListEntry> child = MakeEntry(record);
      FileListEntry* raw = child.get();
      entry.children->push_back(std::move(child));
      if (raw->IsDir()) {
        std::lock_guard<std::mutex> lock(queue_mutex);
        queue.push_back({raw->path, &static_cast<FileListEntryDir*>(raw)->children});
      }
    }
  };

  while (true) {
    bool empty = false;
    {
      std::lock_guard<std::mutex> lock(queue_mutex);
      empty = queue.empty();
    }
    if (empty && pool.Outstanding() == 0) {
      std::lock_guard<std::mutex> lock(queue_mutex);
      if (queue.empty()) {
        break;
      }
    }
    if (state.AbortOnFailure()) {
      break;
    }
    DirQueueEntry next;
    bool taken = false;
    {
      std::lock_guard<std::mutex> lock(queue_mutex);
      if (!queue.empty()) {
        next = queue.front();
        queue.pop_front();
        taken = true;
      }
    }
    if (taken) {
      try {
        pool.enqueueWithStartTime(ThreadPool::TimePoint{}, list_one, next);
      } catch (const std::exception& error) {
        LogPrintf(kLogError, "Listing task not queued: %s", error.what());
        state.MarkFailed();
      }
    } else {
      std::this_thread::yield();
    }
  }
  pool.Flush();
  return !state.AbortOnFailure();
}

std::string ReplacePathPrefix(const std::string& path, const std::string& from, const std::string& to) {
  if (path.compare(0, from.size(), from) == 0) {
    return to + path.substr(from.size());
  }
  return path;
}

int32_t MoveTreeParallel(const std::string& src, const std::string& dst, CloudClientManager& manager,
                         RenameListing& cache, RemoteClientFS& fs, LinkMover move_link) {
  if (IsWithin(dst, src)) {
    LogPrintf(kLogError, "Cannot move %s onto itself or into itself (%s)", src.c_str(), dst.c_str());
    errno = EINVAL;
    return -1;
  }
  std::shared_ptr<CloudClient> source_client = manager.GetClient(src, false);
  if (source_client == nullptr) {
    errno = EINVAL;
    return -1;
  }
  std::shared_ptr<CloudClient> destination_client = manager.GetClient(dst, false);
  if (destination_client == nullptr) {
    errno = EINVAL;
    return -1;
  }
  std::vector<std::unique_ptr<FileListEntry>> root_list;
  RenameState state;
  ThreadPool pool("s3_rn", 50, 1);
  if (!FillRenameList(src, root_list, state, pool, cache, source_client)) {
    pool.Shutdown(false);
    errno = EIO;
    return -1;
  }

  std::deque<DirQueueEntry> walk;
  std::vector<std::string> removal;
  // What moved, in order, so that a move that fails is undone: the directories made at the
  // destination and the entries moved (from, to).
  std::vector<std::string> made;
  std::mutex moved_mutex;  // guards moved
  std::vector<std::pair<std::string, std::string>> moved;
  auto note_moved = [&moved_mutex, &moved](const std::string& from, const std::string& to) {
    std::lock_guard<std::mutex> lock(moved_mutex);
    moved.emplace_back(from, to);
  };
  // The first names of hard-linked files move after everything else: a further name moves
  // through its first name's record, which must still stand where it names it, and the first
  // name's move then points every further name, moved or not, at its new place.
  std::vector<std::pair<std::shared_ptr<CloudList::TransportRecord>, std::string>> originals;
  std::vector<std::string> moving;  // the directories of both trees, marked while moved
  // Every move that ended is recorded (a failed one too): the records say what the bucket holds.
  auto unmark_moving = [&cache, &moving] {
    for (const std::string& directory : moving) {
      cache.MarkMoving(directory, false);
    }
  };
  for (const auto& entry : root_list) {
    if (entry->IsDir()) {
      walk.push_back({entry->path, &static_cast<FileListEntryDir*>(entry.get())->children});
    }
  }
  const auto queue_task = [&pool, &state](auto task) {
    try {
      pool.enqueueWithStartTime(ThreadPool::TimePoint{}, std::move(task));
    } catch (const std::exception& error) {
      LogPrintf(kLogError, "Move task not queued: %s", error.what());
      state.MarkFailed();
    }
  };
  // A hard link's name moves through its record (`move_link`), noted for an undo.
  const auto queue_link_move = [&queue_task, &move_link, &state, &note_moved](
                                   std::shared_ptr<CloudList::TransportRecord> record,
                                   std::string to) {
    queue_task([&move_link, &state, &note_moved, record = std::move(record), to = std::move(to)] {
      if (move_link(record, to) == -1) {
        LogPrintf(kLogError, "Failed to move link %s to %s", record->name().c_str(), to.c_str());
        state.MarkFailed();
      } else {
        note_moved(record->name(), to);
        state.CountMoved();
      }
    });
  };
  while (!walk.empty() && !state.IsAborted()) {
    const DirQueueEntry current = walk.front();
    walk.pop_front();
    const std::string destination = ReplacePathPrefix(current.path, src, dst);
    removal.push_back(current.path);
    PosixStat st;
    if (fs.stat(current.path.c_str(), st, true, nullptr) != 0) {
      LogPrintf(kLogError, "Failed to stat directory %s while trying to rename to %s",
                current.path.c_str(), destination.c_str());
      state.MarkFailed();
      break;
    }
    if (fs.mkdir(destination.c_str(), static_cast<uint16_t>(st.st_mode)) == 0) {
      made.push_back(destination);
    }
    cache.MarkMoving(current.path, true);
    cache.MarkMoving(destination, true);
    moving.push_back(current.path);
    moving.push_back(destination);
    SetAttrRecord attrs;
    attrs.mode = st.st_mode;
    attrs.uid = st.st_uid;
    attrs.gid = st.st_gid;
    attrs.mtime = st.st_mtim;
    fs.utimes(destination.c_str(), attrs);
    state.AddMoved();
    for (const auto& child : *current.children) {
      if (state.IsAborted()) {
        break;
      }
      if (!IsWithin(child->path, src)) {
        // A listing that names something outside the source would move a stranger's object.
        LogPrintf(kLogError, "Entry %s is not inside %s; not moved", child->path.c_str(), src.c_str());
        state.MarkFailed();
        continue;
      }
      if (child->IsDir()) {
        walk.push_back({child->path, &static_cast<FileListEntryDir*>(child.get())->children});
        continue;
      }
      const std::string to = ReplacePathPrefix(child->path, src, dst);
      if (child->IsLink()) {
        const auto& record = static_cast<FileListEntryLink*>(child.get())->record;
        if (record->kind() == 'f' || record->kind() == 's') {
          originals.emplace_back(record, to);
          continue;
        }
      }
      if (child->IsFile()) {
        queue_task([&fs, &state, &note_moved, from = child->path, to] {
          // A file closed with its upload still ending behind the close moves once that upload
          // has ended: before it, the copy finds no object, or the file's older version.
          if (!WriteCache::Instance()->Synchronize(from, std::chrono::minutes(10), true)) {
            LogPrintf(kLogError, "Failed to move %s to %s: its upload did not end in time",
                      from.c_str(), to.c_str());
            state.MarkFailed();
            return;
          }
          if (fs.remoteMove(from, to, 0, true, false) == -1) {
            LogPrintf(kLogError, "Failed to move %s to %s", from.c_str(), to.c_str());
            state.MarkFailed();
          } else {
            note_moved(from, to);
            state.CountMoved();
          }
        });
      } else {
        queue_link_move(static_cast<FileListEntryLink*>(child.get())->record, to);
      }
    }
  }
  pool.Flush();
  for (const auto& [record, to] : originals) {
    if (state.IsAborted() || state.AbortOnFailure()) {
      break;
    }
    queue_link_move(record, to);
  }
  pool.Flush();
  pool.Shutdown(false);
  if (state.AbortOnFailure()) {
    // Nothing stays half moved: what moved goes back (the last first, so the first names of
    // hard-linked files before their further names), then the directories made go.
    const int64_t count = static_cast<int64_t>(moved.size());
    int64_t left = 0;
    std::vector<std::string> moved_back;  // the names made and taken away again
    for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
      if (fs.rename(it->second.c_str(), it->first.c_str(), true) != 0) {
        ++left;
        LogPrintf(kLogError, "Failed to move %s back to %s (errno %d)", it->second.c_str(),
                  it->first.c_str(), errno);
      } else {
        moved_back.push_back(it->second);
      }
    }
    // The directories made go too: one left would take the next move of the old name inside
    // it (mv moves into a directory that stands under the new name once the rename failed), and
    // report that move done. A directory that still looks not empty though every name the move
    // put there went back holds records of those names a listing brought back meanwhile: they
    // go, and the directory is removed again.
    constexpr int kRemovalTries = 3;
    for (auto it = made.rbegin(); it != made.rend(); ++it) {
      const std::string directory = it->back() == '/' ? *it : *it + "/";
      for (int attempt = 1;; ++attempt) {
        if (fs.rmdir(it->c_str()) == 0) {
          break;
        }
        if (errno != ENOTEMPTY || attempt == kRemovalTries) {
          LogPrintf(kLogError, "Failed to remove %s, made by the failed move (errno %d)",
                    it->c_str(), errno);
          break;
        }
        for (const std::string& name : moved_back) {
          if (name.compare(0, directory.size(), directory) == 0 &&
              name.find('/', directory.size()) == std::string::npos) {
            cache.ForgetMovedName(name);
          }
        }
      }
    }
    LogPrintf(kLogError,
              "Rename of %s to %s failed after %ld items were moved; %ld of them could not be "
              "moved back",
              src.c_str(), dst.c_str(), static_cast<long>(count), static_cast<long>(left));
    unmark_moving();
    errno = EIO;
    return count == 0 ? -1 : static_cast<int32_t>(-count);
  }
  unmark_moving();
  for (auto it = removal.rbegin(); it != removal.rend(); ++it) {
    fs.rmdir(it->c_str());
  }
  return static_cast<int32_t>(state.Moved());
}

}  // namespace tovi::RemoteClientFSCommon
