// Batching, withdrawal, bounded waits and drain of the deleted-objects queue.
#include "tovifs/cloud/DeletedObjectsQueue.h"

#include <cerrno>
#include <thread>
#include <utility>

#include "tovifs/cloud/GeneralPool.h"
#include "tovifs/foundation/ProcessLogger.h"

namespace tovi {

// Shared with the queued tasks: a task that starts after the queue is gone does nothing; the
// queue's destructor waits for tasks that are running.
struct DeletedObjectsQueue::Guard {
  std::shared_mutex mutex;  // shared by running tasks, exclusive while the queue goes away
  DeletedObjectsQueue* queue = nullptr;
};

namespace {

int64_t NowUs() { return ThreadPool::Now().time_since_epoch().count(); }

bool SameLocation(const CLOUDURI& a, const CLOUDURI& b) {
  return a.leading == b.leading && a.bucket == b.bucket && a.prefix == b.prefix &&
         a.name == b.name && a.scheme == b.scheme;
}

bool IsDirectoryLocation(const CLOUDURI& l) {
  const std::string& last = l.name.empty() ? l.prefix : l.name;
  return !last.empty() && last.back() == '/';
}

}  // namespace

DeletedObjectsQueue::DeletedObjectsQueue(RemoteClientFS& owner, uint32_t mode,
                                         DeleteBackEnd& back_end, ThreadPool* pool)
    : owner_(owner), mode_(mode), back_end_(back_end), pool_(pool), guard_(std::make_shared<Guard>()) {
  guard_->queue = this;
}

DeletedObjectsQueue::~DeletedObjectsQueue() {
  std::unique_lock<std::shared_mutex> lock(guard_->mutex);
  guard_->queue = nullptr;
}

size_t DeletedObjectsQueue::PendingCountLocked() const {
  size_t count = deque_.size();
  for (const auto& [bucket, list] : files_) {
    count += list.size();
  }
  return count;
}

size_t DeletedObjectsQueue::PendingCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  return PendingCountLocked();
}

bool DeletedObjectsQueue::IsBusy() {
  std::lock_guard<std::mutex> lock(mutex_);
  return jobs_in_progress_ != 0 || PendingCountLocked() != 0;
}

void DeletedObjectsQueue::Add(const CLOUDURI& location, bool directory) {
  std::lock_guard<std::mutex> lock(mutex_);
  previous_add_us_ = last_add_us_;
  last_add_us_ = NowUs();
  ++queued_total_;
  deleted_meanwhile_.erase(PathOf(location));  // a new deletion is of what is there now
  if (directory) {
    CLOUDURI copy = location;
    if (!copy.name.empty()) {
      if (copy.name.back() != '/') {
        copy.name += '/';
      }
    } else if (!copy.prefix.empty() && copy.prefix.back() != '/') {
      copy.prefix += '/';
    }
    deque_.push_back(copy);
    MarkForDeletion(PathOf(copy), true, true);
  } else if (mode_ == kPerBucketBatches) {
    files_[location.bucket].push_back(location);
    MarkForDeletion(PathOf(location), true, true);
  } else {
    deque_.push_back(location);
    MarkForDeletion(PathOf(location), true, true);
  }
  if (mode_ == kPerBucketBatches) {
    const size_t pending = PendingCountLocked();
    const bool full = pending >= JobBatchLimit();
    if (full) {
      last_job_start_us_ = 0;
    }
    if (!job_scheduled_) {
      job_scheduled_ = true;
      ScheduleJob(full);
    }
  } else {
    ScheduleJob(true);
  }
}

bool DeletedObjectsQueue::IsQueuedLocked(const CLOUDURI& location) const {
  for (const CLOUDURI& entry : deque_) {
    if (SameLocation(entry, location)) {
      return true;
    }
  }
  const auto it = files_.find(location.bucket);
  if (it != files_.end()) {
    for (const CLOUDURI& entry : it->second) {
      if (SameLocation(entry, location)) {
        return true;
      }
    }
  }
  return false;
}

int DeletedObjectsQueue::Remove(const CLOUDURI& location, bool directory, bool wait_only,
                                bool* withdrawn_out) {
  std::string path = PathOf(location);
  bool withdrawn = false;
  if (!wait_only) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (directory || mode_ == kOneEntryPerJob) {
      for (auto it = deque_.begin(); it != deque_.end(); ++it) {
        if (SameLocation(*it, location)) {
          path = PathOf(*it);
          deque_.erase(it);
          withdrawn = true;
          break;
        }
      }
    } else {
      const auto bucket = files_.find(location.bucket);
      if (bucket != files_.end()) {
        for (auto it = bucket->second.begin(); it != bucket->second.end(); ++it) {
          if (SameLocation(*it, location)) {
            bucket->second.erase(it);
            withdrawn = true;
            break;
          }
        }
        if (bucket->second.empty()) {
          files_.erase(bucket);
        }
      }
    }
    if (withdrawn) {
      waiting_since_us_.erase(path);
      // Unmarked under the queue mutex: a new Add of the same path cannot slip in between.
      MarkForDeletion(path, false, false);
    }
  }
  int result = 0;
  if (!withdrawn) {
    if (IsMarkedForDeletion(path)) {
      std::lock_guard<std::mutex> lock(mutex_);
      last_job_start_us_ = 0;
    }
    if (WaitForDelete(path) != 0 || WaitWhileOwed(path) != 0) {
      result = -1;
    }
  }
  const std::string twin = !path.empty() && path.back() == '/' ? path.substr(0, path.size() - 1)
                                                                : path + "/";
  if (IsMarkedForDeletion(twin)) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      last_job_start_us_ = 0;
    }
    if (WaitForDelete(twin) != 0) {
      result = -1;
    }
  }
  if (WaitWhileOwed(twin) != 0) {
    result = -1;
  }
  if (result != 0) {
    errno = EIO;
  }
  if (withdrawn_out != nullptr) {
    *withdrawn_out = withdrawn;
  }
  return result;
}

bool DeletedObjectsQueue::OwesDeletionsBelow(const CLOUDURI& directory) {
  std::string path = PathOf(directory);
  if (path.empty() || path.back() != '/') {
    path += '/';
  }
  std::lock_guard<std::mutex> lock(mutex_);
  return AnyBelowLocked(path);
}

bool DeletedObjectsQueue::AnyBelowLocked(const std::string& path) const {
  const auto below = [&path](const std::string& other) {
    return other.size() > path.size() && other.compare(0, path.size(), path) == 0;
  };
  for (auto it = in_flight_.lower_bound(path); it != in_flight_.end(); ++it) {
    if (it->compare(0, path.size(), path) != 0) {
      break;  // past the paths that start with the directory's
    }
    if (below(*it)) {
      return true;
    }
  }
  for (const CLOUDURI& entry : deque_) {
    if (below(PathOf(entry))) {
      return true;
    }
  }
  for (const auto& [bucket, list] : files_) {
    for (const CLOUDURI& file : list) {
      if (below(PathOf(file))) {
        return true;
      }
    }
  }
  return false;
}

int DeletedObjectsQueue::WaitForDelete(const std::string& path) {
  if (!IsMarkedForDeletion(path)) {
    return 0;
  }
  LogPrintf(kLogTrace, "Waiting for delete to complete %s", path.c_str());
  const auto deadline = std::chrono::steady_clock::now() + wait_limit_;
  while (IsMarkedForDeletion(path)) {
    if (std::chrono::steady_clock::now() >= deadline) {
      LogPrintf(kLogError, "Delete of %s did not complete in time", path.c_str());
      errno = EIO;
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  LogPrintf(kLogTrace, "Delete completed %s", path.c_str());
  return 0;
}

bool DeletedObjectsQueue::OwedLocked(const std::string& path) const {
  if (in_flight_.count(path) != 0) {
    return true;
  }
  for (const CLOUDURI& entry : deque_) {
    if (PathOf(entry) == path) {
      return true;
    }
  }
  for (const auto& [bucket, list] : files_) {
    for (const CLOUDURI& file : list) {
      if (PathOf(file) == path) {
        return true;
      }
    }
  }
  return false;
}

int DeletedObjectsQueue::WaitWhileOwed(const std::string& path) {
  // An entry is deleted even without its mark (RunJob): a name made again waits for a queued
  // or running deletion of it too, or the late delete would remove the new object.
  const auto deadline = std::chrono::steady_clock::now() + wait_limit_;
  std::unique_lock<std::mutex> lock(mutex_);
  while (OwedLocked(path)) {
    if (std::chrono::steady_clock::now() >= deadline) {
      LogPrintf(kLogError, "Delete of %s did not complete in time", path.c_str());
      errno = EIO;
      return -1;
    }
    lock.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    lock.lock();
  }
  return 0;
}

void DeletedObjectsQueue::ScheduleJob(bool start_now) {
  int64_t start = NowUs();
  if (!start_now && mode_ == kPerBucketBatches && last_add_us_ - previous_add_us_ <= 1000) {
    // Additions arrive in a burst: gather them into a job 50 ms after the last one started.
    start = last_job_start_us_ + JobDelay() * 1000;
  }
  EnqueueJobAt(start);
}

void DeletedObjectsQueue::EnqueueJobAt(int64_t start) {
  std::shared_ptr<Guard> guard = guard_;
  auto task = [guard] {
    std::shared_lock<std::shared_mutex> lock(guard->mutex);
    if (guard->queue != nullptr) {
      guard->queue->RunJob();
    }
  };
  const ThreadPool::TimePoint when{std::chrono::microseconds(start)};
  bool queued = false;
  if (pool_ != nullptr) {
    try {
      pool_->enqueueWithStartTime(when, task);
      queued = true;
    } catch (const std::exception& error) {
      LogPrintf(kLogError, "Delete job not queued: %s", error.what());
    }
  } else {
    queued = RunOnGeneralPool(when, task);
  }
  if (!queued) {
    job_scheduled_ = false;  // Drain or the next Add tries again
  }
}

void DeletedObjectsQueue::BeginStore(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  stores_.insert(path);
}

void DeletedObjectsQueue::EndStore(const std::string& path) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = stores_.find(path);
    if (it != stores_.end()) {
      stores_.erase(it);
    }
  }
  stores_ended_.notify_all();
}

DeletedObjectsQueue::StoreHold::StoreHold(DeletedObjectsQueue& queue,
                                          std::vector<std::string> paths)
    : queue_(queue), paths_(std::move(paths)) {
  for (const std::string& path : paths_) {
    queue_.BeginStore(path);
  }
}

DeletedObjectsQueue::StoreHold::~StoreHold() {
  for (const std::string& path : paths_) {
    queue_.EndStore(path);
  }
}

bool DeletedObjectsQueue::StoreHeldLocked(const std::vector<std::string>& paths) const {
  for (const std::string& path : paths) {
    const bool directory = !path.empty() && path.back() == '/';
    if (!directory && stores_.count(path + "/") != 0) {
      return true;  // the same name as a directory key
    }
    for (auto it = stores_.lower_bound(path); it != stores_.end(); ++it) {
      if (it->compare(0, path.size(), path) != 0) {
        break;  // past the keys that start with the path
      }
      if (*it == path || directory) {
        return true;
      }
    }
    if (directory && stores_.count(path.substr(0, path.size() - 1)) != 0) {
      return true;
    }
  }
  return false;
}

void DeletedObjectsQueue::RunJob() {
  std::map<std::string, std::vector<CLOUDURI>> files;
  std::vector<CLOUDURI> directories;
  std::vector<std::string> taken_paths;
  uint64_t job = 0;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (jobs_in_progress_ >= kMaxJobsInProgress) {
      // Enough jobs run: look again a little later instead of spinning.
      EnqueueJobAt(NowUs() + JobDelay() * 1000);
      return;
    }
    const size_t limit = mode_ == kPerBucketBatches ? JobBatchLimit() : 1;
    size_t taken = 0;
    bool ended = false;
    for (auto it = files_.begin(); it != files_.end() && !ended && taken < limit;) {
      std::list<CLOUDURI>& list = it->second;
      std::vector<CLOUDURI>& out = files[it->first];
      if (!back_end_.SupportsMultiDelete(list.front())) {
        out.push_back(list.front());
        list.pop_front();
        ++taken;
        ended = true;
      } else {
        while (!list.empty() && taken < limit) {
          out.push_back(list.front());
          list.pop_front();
          ++taken;
        }
        if (!list.empty()) {
          ended = true;
        }
      }
      it = list.empty() ? files_.erase(it) : std::next(it);
    }
    // What this job takes is on its way from the moment it is taken: a directory above a file
    // taken just before waits for that file's delete like one above a delete of an earlier job.
    // (Taken along, the directory's delete was on its way behind them, and a mkdir of its name
    // waited for the whole job instead of withdrawing the queued delete: on a slow service it
    // failed with EIO.)
    const auto count_taken = [&](const CLOUDURI& location) {
      taken_paths.push_back(PathOf(location));
      in_flight_.insert(taken_paths.back());
    };
    for (const auto& [bucket, list] : files) {
      for (const CLOUDURI& file : list) {
        count_taken(file);
      }
    }
    // Entries whose directory must wait for the deletions below it stay queued; the first
    // one free to go is taken.
    bool held_back = false;
    for (auto it = deque_.begin(); !ended && taken < limit && it != deque_.end();) {
      const CLOUDURI& front = *it;
      if (mode_ == kOneEntryPerJob && !IsDirectoryLocation(front)) {
        count_taken(front);
        files[front.bucket].push_back(front);
        deque_.erase(it);
        ++taken;
        break;
      }
      if (MustWaitForEntriesBelowLocked(front)) {
        held_back = true;
        ++it;
        continue;
      }
      const bool multi = back_end_.SupportsMultiDelete(front);
      if (!multi && !directories.empty()) {
        break;
      }
      count_taken(front);
      directories.push_back(front);
      it = deque_.erase(it);
      ++taken;
      if (!multi) {
        break;
      }
    }
    last_job_start_us_ = NowUs();
    job_scheduled_ = false;
    if (held_back && taken == 0) {
      // Nothing may go yet: one job looks again a little later (and one when a deletion
      // below ends), not every job that finds the queue so.
      if (last_job_start_us_ >= held_retry_us_) {
        held_retry_us_ = last_job_start_us_ + JobDelay() * 1000;
        EnqueueJobAt(held_retry_us_);
      }
      job_scheduled_ = mode_ == kPerBucketBatches;
    } else if (PendingCountLocked() != 0 && mode_ == kPerBucketBatches) {
      job_scheduled_ = true;
      ScheduleJob(true);
    }
    if (taken == 0) {
      return;
    }
    ++jobs_in_progress_;
    job = ++jobs_started_;
    // A store that looked at one of these names before its removal may still be on its way:
    // the deletes go after it, or its object would stand again behind an answered removal.
    // Stores that look after the removal find the name gone and send nothing.
    if (!stores_ended_.wait_for(lock, wait_limit_, [&] { return !StoreHeldLocked(taken_paths); })) {
      LogPrintf(kLogWarning, "Delete job %lu went ahead of stores still running under its paths",
                static_cast<unsigned long>(job));
    }
    LogPrintf(kLogDebug,
              "Running delete job %lu: files to delete:%lu, dirs to delete:%lu. jobs in progress: %lu",
              static_cast<unsigned long>(job), static_cast<unsigned long>(taken - directories.size()),
              static_cast<unsigned long>(directories.size()),
              static_cast<unsigned long>(jobs_in_progress_));
  }
  std::vector<CLOUDURI> done;
  std::vector<CLOUDURI> failed;
  // An entry a job took was never withdrawn (a withdrawal takes it out of the queue, and a
  // name made again waits for a queued or taken one), so it is deleted even when its mark is
  // gone from the cache: the record that held the mark can be dropped, as when the directory is removed
  // and made again, and the object would otherwise stay in the bucket for good although its
  // unlink answered 0.
  for (auto& [bucket, list] : files) {
    for (const CLOUDURI& file : list) {
      if (!IsMarkedForDeletion(PathOf(file))) {
        LogPrintf(kLogDebug, "File %s lost its delete mark; its delete is still owed",
                  PathOf(file).c_str());
      }
    }
    if (list.empty()) {
      continue;
    }
    std::vector<CLOUDURI> bad = back_end_.DeleteFiles(bucket, list);
    for (const CLOUDURI& file : list) {
      bool is_bad = false;
      for (const CLOUDURI& b : bad) {
        is_bad = is_bad || SameLocation(b, file);
      }
      (is_bad ? failed : done).push_back(file);
    }
  }
  for (const CLOUDURI& directory : directories) {
    // As for files; the back end looks at what the directory still holds before it deletes.
    (back_end_.DeleteDirectory(directory) ? done : failed).push_back(directory);
  }
  Finish(taken_paths, done, failed);
  failures_total_ += failed.size();
  std::lock_guard<std::mutex> lock(mutex_);
  --jobs_in_progress_;
  LogPrintf(kLogDebug,
            "Delete job %lu finished with %lu failures. Deletions queued total: %lu Failures total: %lu",
            static_cast<unsigned long>(job), static_cast<unsigned long>(failed.size()),
            static_cast<unsigned long>(queued_total_.load()),
            static_cast<unsigned long>(failures_total_.load()));
}

bool DeletedObjectsQueue::MustWaitForEntriesBelowLocked(const CLOUDURI& directory) {
  const std::string path = PathOf(directory);
  if (!AnyBelowLocked(path)) {
    waiting_since_us_.erase(path);
    return false;
  }
  // Bounded: a deletion below that never ends does not keep the directory queued for good
  // (its delete then finds what is left and keeps the directory).
  const int64_t now = NowUs();
  const int64_t since = waiting_since_us_.emplace(path, now).first->second;
  if (now - since > static_cast<int64_t>(wait_limit_.count()) * 1000) {
    LogPrintf(kLogWarning, "Deletions below %s did not end in time", path.c_str());
    waiting_since_us_.erase(path);
    return false;
  }
  return true;
}

void DeletedObjectsQueue::Finish(const std::vector<std::string>& taken,
                                 const std::vector<CLOUDURI>& done,
                                 const std::vector<CLOUDURI>& failed) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const std::string& path : taken) {
    in_flight_.erase(in_flight_.find(path));
  }
  if (!waiting_since_us_.empty()) {
    EnqueueJobAt(NowUs());  // a directory held for this job's paths may go now
  }
  // A path queued again while its old deletion ran keeps its mark for the new entry.
  const auto released = [this](const CLOUDURI& location) {
    return !IsQueuedLocked(location) && in_flight_.count(PathOf(location)) == 0;
  };
  for (const CLOUDURI& location : done) {
    const std::string path = PathOf(location);
    if (released(location)) {
      deleted_meanwhile_.erase(path);
      MarkForDeletion(path, false, false);
    } else if (in_flight_.count(path) != 0) {
      deleted_meanwhile_.insert(path);
    }
  }
  for (const CLOUDURI& location : failed) {
    const std::string path = PathOf(location);
    if (deleted_meanwhile_.count(path) != 0) {
      // A later deletion of the path succeeded while this one ran: the object is gone.
      if (released(location)) {
        deleted_meanwhile_.erase(path);
        MarkForDeletion(path, false, false);
      }
      continue;
    }
    // The object is still there: it shows again at once rather than staying hidden until its
    // record expires, and is not announced as deleted.
    if (released(location)) {
      DeleteFailed(path);
    }
    LogPrintf(kLogError, "Delete of %s failed; the object stays", path.c_str());
  }
}

bool DeletedObjectsQueue::Drain(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (jobs_in_progress_ == 0 && PendingCountLocked() == 0) {
        return true;
      }
      last_job_start_us_ = 0;
      if (PendingCountLocked() != 0 && !job_scheduled_) {
        job_scheduled_ = mode_ == kPerBucketBatches;
        ScheduleJob(true);
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      LogPrintf(kLogWarning, "Deleted-objects queue not drained in time: %lu entries left",
                static_cast<unsigned long>(PendingCount()));
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::vector<QueuedDelete> DeletedObjectsQueue::TakePending() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<QueuedDelete> out;
  for (auto& [bucket, list] : files_) {
    for (CLOUDURI& l : list) {
      out.push_back({std::move(l), false});
    }
  }
  for (CLOUDURI& l : deque_) {
    const bool directory = IsDirectoryLocation(l);
    out.push_back({std::move(l), directory});
  }
  files_.clear();
  deque_.clear();
  waiting_since_us_.clear();
  return out;
}

void DeletedObjectsQueue::Restore(const std::vector<QueuedDelete>& entries) {
  for (const QueuedDelete& entry : entries) {
    Add(entry.location, entry.directory);
  }
}

}  // namespace tovi
