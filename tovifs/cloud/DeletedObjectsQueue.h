// The queue of deleted objects of a cloud file system. A delete marks the path as deleted in
// the metadata cache at once (so it vanishes from listings and lookups) and background jobs
// issue the deletes later, in batches. Before a path is created again the file system
// withdraws a pending deletion of it, or waits (bounded) until the deletion is done. A
// directory's deletion waits (bounded) until the deletions queued or running below it ended.
//
// The back end supplies the deletes and the marks through DeleteBackEnd.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "tovifs/clientfs/RemoteClientFS.h"
#include "tovifs/foundation/CLOUDURI.h"
#include "tovifs/foundation/ThreadPool.h"

namespace tovi {

// What a queue needs of its back end and metadata cache. Called from job threads and file-system
// threads at once: every operation must be thread-safe.
class DeleteBackEnd {
 public:
  virtual ~DeleteBackEnd() = default;
  // Deletes files of one bucket (one request when the service has multi-object delete).
  // Returns the files whose deletion failed.
  virtual std::vector<CLOUDURI> DeleteFiles(const std::string& bucket,
                                            const std::vector<CLOUDURI>& files) = 0;
  // Deletes a directory (its marker and attribute records). False on failure.
  virtual bool DeleteDirectory(const CLOUDURI& directory) = 0;
  // Whether the location's service deletes many objects in one request.
  virtual bool SupportsMultiDelete(const CLOUDURI& location) = 0;
  // The delete-requested mark of a path in the metadata cache.
  virtual bool IsMarkedForDeletion(const std::string& path) = 0;
  virtual void MarkForDeletion(const std::string& path, bool delete_requested, bool mark_deleted) = 0;
  // The delete of a marked path failed for good (its object is still in the bucket): the mark
  // goes, and the path shows again at once and is announced as existing.
  virtual void DeleteFailed(const std::string& path) = 0;
};

// One queued deletion, as handed over at shutdown and taken back at the next start.
struct QueuedDelete {
  CLOUDURI location;
  bool directory = false;
};

// Thread-safe. Lock order: mutex_ before the back end's marks (MarkForDeletion is called with
// mutex_ held so that a withdrawal and a new deletion of one path cannot interleave); the
// general pool's holder mutex after mutex_.
class DeletedObjectsQueue {
 public:
  enum Mode : uint32_t {
    kOneEntryPerJob = 0,     // every entry goes to the deque, one per job (Google, Azure)
    kPerBucketBatches = 1,   // files batched per bucket (S3)
  };
  static constexpr uint64_t kMaxJobsInProgress = 51;

  // `pool` null: the general pool.
  DeletedObjectsQueue(RemoteClientFS& owner, uint32_t mode, DeleteBackEnd& back_end,
                      ThreadPool* pool = nullptr);
  // Waits for running jobs; queued entries are dropped (their marks stay in the cache).
  virtual ~DeletedObjectsQueue();
  DeletedObjectsQueue(const DeletedObjectsQueue&) = delete;
  DeletedObjectsQueue& operator=(const DeletedObjectsQueue&) = delete;

  // Queues the deletion of a file or a directory and marks its path.
  void Add(const CLOUDURI& location, bool directory);
  // Withdraws a queued deletion (unless `wait_only`) or waits until the deletion of the path
  // and of its twin (with or without a trailing '/') is done. 0, or -1 with errno EIO when the
  // wait ran out. `withdrawn` (when given) tells whether a queued deletion of the location
  // itself was withdrawn.
  int Remove(const CLOUDURI& location, bool directory, bool wait_only, bool* withdrawn = nullptr);
  // Whether deletions of paths below `directory` are queued or running: the bucket may still
  // hold objects under it that are already gone in the mount's view.
  bool OwesDeletionsBelow(const CLOUDURI& directory);
  size_t PendingCount();
  // A job is running or an entry is queued.
  bool IsBusy();

  // A store that could bring a removed name back (a hidden attribute object under a
  // directory's prefix, an object's metadata written by a new copy of it) holds its key
  // (`path`, as CloudUriToPath forms it) from before it looks whether its name still stands
  // until its request has ended. A deletion of that key, or of a directory above it, waits for
  // the hold (at most the wait limit) before its request goes: a removal made after the look
  // is carried out after the store, and one made before it is seen by the look.
  void BeginStore(const std::string& path);
  void EndStore(const std::string& path);
  // The holds of one batch of stores, released at the end of the scope.
  class StoreHold {
   public:
    StoreHold(DeletedObjectsQueue& queue, std::vector<std::string> paths);
    ~StoreHold();
    StoreHold(const StoreHold&) = delete;
    StoreHold& operator=(const StoreHold&) = delete;

   private:
    DeletedObjectsQueue& queue_;
    const std::vector<std::string> paths_;
  };

  virtual void RunJob();
  virtual void ScheduleJob(bool start_now);
  virtual size_t JobBatchLimit() const { return 100; }
  virtual int64_t JobDelay() const { return 50; }  // milliseconds
  virtual bool IsMarkedForDeletion(const std::string& path) {
    return back_end_.IsMarkedForDeletion(path);
  }
  virtual void MarkForDeletion(const std::string& path, bool delete_requested, bool mark_deleted) {
    back_end_.MarkForDeletion(path, delete_requested, mark_deleted);
  }
  virtual void DeleteFailed(const std::string& path) { back_end_.DeleteFailed(path); }
  // Polls the mark every 10 ms until it is gone, at most the wait limit. 0, or -1 with EIO.
  virtual int WaitForDelete(const std::string& path);

  // The bound of WaitForDelete (default 60 s).
  void SetWaitLimit(std::chrono::milliseconds limit) { wait_limit_ = limit; }
  // Starts the queued work at once and waits until the queue is idle, at most `limit`.
  // True when everything was carried out.
  bool Drain(std::chrono::milliseconds limit);
  // Takes every entry still queued (their marks stay) so that the owner can keep them for
  // the next start; Restore queues them again.
  std::vector<QueuedDelete> TakePending();
  void Restore(const std::vector<QueuedDelete>& entries);

  // Totals for log lines and tests.
  uint64_t JobsStarted() const { return jobs_started_.load(); }
  uint64_t FailuresTotal() const { return failures_total_.load(); }

 private:
  struct Guard;
  // Queues RunJob to start at `start_us` (system-clock microseconds).
  void EnqueueJobAt(int64_t start_us);
  size_t PendingCountLocked() const;
  std::string PathOf(const CLOUDURI& location) const { return owner_.CloudUriToPath(location); }
  bool IsQueuedLocked(const CLOUDURI& location) const;
  // Whether a deletion of `path` is queued or taken by a running job.
  bool OwedLocked(const std::string& path) const;
  // Waits (at most the wait limit) until no deletion of `path` is queued or running. 0, or -1
  // with EIO.
  int WaitWhileOwed(const std::string& path);
  // Whether a path below `path` (a directory's, ending in '/') is queued or taken by a job.
  bool AnyBelowLocked(const std::string& path) const;
  // Whether deletions of paths below `directory` are queued or running (a directory removed
  // before them would still hold their objects), at most the wait limit from the first ask.
  bool MustWaitForEntriesBelowLocked(const CLOUDURI& directory);
  // Whether a store holds one of `paths` or a key below one of them that is a directory.
  bool StoreHeldLocked(const std::vector<std::string>& paths) const;
  // Ends a job: its entries leave the in-flight set; marks of deleted paths are cleared, and
  // failed paths shown again (DeleteFailed), unless the path was queued again or another job
  // holds it.
  void Finish(const std::vector<std::string>& taken, const std::vector<CLOUDURI>& done,
              const std::vector<CLOUDURI>& failed);

  RemoteClientFS& owner_;
  const uint32_t mode_;
  DeleteBackEnd& back_end_;
  ThreadPool* pool_;
  std::shared_ptr<Guard> guard_;
  std::chrono::milliseconds wait_limit_{60000};

  std::mutex mutex_;  // guards everything below
  std::map<std::string, std::list<CLOUDURI>> files_;  // per bucket, mode 1
  std::deque<CLOUDURI> deque_;                        // directories; files too in mode 0
  int64_t last_job_start_us_ = 0;
  int64_t previous_add_us_ = 0;
  int64_t last_add_us_ = 0;
  std::multiset<std::string> in_flight_;  // paths taken by running jobs
  std::multiset<std::string> stores_;     // keys held by stores (BeginStore)
  std::condition_variable stores_ended_;  // with mutex_: a store hold was released
  // Paths whose deletion succeeded while another job of the path still ran: that job's
  // failure finds the object gone and ends as a done deletion.
  std::set<std::string> deleted_meanwhile_;
  std::map<std::string, int64_t> waiting_since_us_;  // directories held for the paths below
  int64_t held_retry_us_ = 0;  // when the job that looks at held directories again starts
  bool job_scheduled_ = false;
  uint64_t jobs_in_progress_ = 0;
  std::atomic<uint64_t> jobs_started_{0};
  std::atomic<uint64_t> queued_total_{0};
  std::atomic<uint64_t> failures_total_{0};
};

}  // namespace tovi
