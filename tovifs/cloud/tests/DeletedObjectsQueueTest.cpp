// The deleted-objects queue against a fake back end that records, blocks and fails deletes on
// command (the S3, Google and Azure file systems supply the real deletes).
#include "tovifs/cloud/DeletedObjectsQueue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <set>

#include "CloudTestSupport.h"
#include "MemoryCloudFS.h"
#include "tovifs/cloud/CloudLocation.h"

namespace tovi {
namespace {

class FakeDeleteBackEnd : public DeleteBackEnd {
 public:
  std::vector<CLOUDURI> DeleteFiles(const std::string& bucket,
                                    const std::vector<CLOUDURI>& files) override {
    // A delete that fails once is the first to be asked, whichever of several blocked
    // deletes goes on first.
    std::set<std::string> fail_now;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (const CLOUDURI& f : files) {
        if (failing_once_.erase(f.name) != 0) fail_now.insert(f.name);
      }
    }
    WaitIfBlocked();
    std::lock_guard<std::mutex> lock(mutex_);
    max_batch_ = std::max(max_batch_, files.size());
    std::vector<CLOUDURI> failed;
    for (const CLOUDURI& f : files) {
      if (failing_.count(f.name) != 0 || fail_now.count(f.name) != 0) {
        failed.push_back(f);
      } else {
        deleted_.push_back(bucket + "/" + f.name);
      }
    }
    --running_;
    return failed;
  }
  bool DeleteDirectory(const CLOUDURI& directory) override {
    WaitIfBlocked();
    std::lock_guard<std::mutex> lock(mutex_);
    deleted_.push_back("dir:" + directory.prefix + directory.name);
    --running_;
    return true;
  }
  bool SupportsMultiDelete(const CLOUDURI& location) override { return location.bucket != "single"; }
  bool IsMarkedForDeletion(const std::string& path) override {
    std::lock_guard<std::mutex> lock(mutex_);
    return marks_.count(path) != 0;
  }
  void MarkForDeletion(const std::string& path, bool requested, bool) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (requested) {
      marks_.insert(path);
    } else {
      marks_.erase(path);
      unmarked_.push_back(path);
    }
  }
  void DeleteFailed(const std::string& path) override {
    std::lock_guard<std::mutex> lock(mutex_);
    marks_.erase(path);
    shown_again_.push_back(path);
  }

  // Something other than a delete reached the service (in order with the deletes).
  void Note(const std::string& event) {
    std::lock_guard<std::mutex> lock(mutex_);
    deleted_.push_back(event);
  }
  // The record that held the mark of `path` is gone from the cache (as when its directory was
  // removed and made again): the mark is lost without a withdrawal.
  void DropMark(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    marks_.erase(path);
  }
  void Block() {
    std::lock_guard<std::mutex> lock(mutex_);
    blocked_ = true;
  }
  void Unblock() {
    std::lock_guard<std::mutex> lock(mutex_);
    blocked_ = false;
    released_.notify_all();
  }
  void Fail(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    failing_.insert(name);
  }
  // The next delete of `name` asked for fails, the later ones pass.
  void FailOnce(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    failing_once_.insert(name);
  }
  // Waits until `count` deletes are blocked at once (bounded).
  bool WaitForBlocked(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return running_ >= count; });
  }
  size_t MaxConcurrent() {
    std::lock_guard<std::mutex> lock(mutex_);
    return max_running_;
  }
  size_t MaxBatch() {
    std::lock_guard<std::mutex> lock(mutex_);
    return max_batch_;
  }
  std::vector<std::string> Deleted() {
    std::lock_guard<std::mutex> lock(mutex_);
    return deleted_;
  }
  size_t Marks() {
    std::lock_guard<std::mutex> lock(mutex_);
    return marks_.size();
  }
  // Paths whose marks went as done (MarkForDeletion false) and as failed (DeleteFailed).
  std::vector<std::string> Unmarked() {
    std::lock_guard<std::mutex> lock(mutex_);
    return unmarked_;
  }
  std::vector<std::string> ShownAgain() {
    std::lock_guard<std::mutex> lock(mutex_);
    return shown_again_;
  }

 private:
  void WaitIfBlocked() {
    std::unique_lock<std::mutex> lock(mutex_);
    ++running_;
    max_running_ = std::max(max_running_, running_);
    changed_.notify_all();
    released_.wait_for(lock, std::chrono::seconds(20), [this] { return !blocked_; });
  }

  std::mutex mutex_;  // guards everything below
  std::condition_variable released_;
  std::condition_variable changed_;
  bool blocked_ = false;
  size_t running_ = 0;
  size_t max_running_ = 0;
  size_t max_batch_ = 0;
  std::set<std::string> failing_;
  std::set<std::string> failing_once_;
  std::set<std::string> marks_;
  std::vector<std::string> deleted_;
  std::vector<std::string> unmarked_;
  std::vector<std::string> shown_again_;
};

CLOUDURI File(const std::string& bucket, const std::string& name) {
  return ParseS3Uri("s3://" + bucket + "/" + name);
}

// A pool whose one thread is held until Release: a queue on it runs no job before then (as on a
// busy machine, where the job starts only after a whole burst was queued).
class StalledPool {
 public:
  StalledPool() : hold_(gate_) {
    pool_.enqueueWithStartTime(ThreadPool::TimePoint{},
                               [this] { std::lock_guard<std::mutex> l(gate_); });
  }
  ~StalledPool() { Release(); }
  ThreadPool* get() { return &pool_; }
  void Release() {
    if (hold_.owns_lock())
      hold_.unlock();
  }

 private:
  std::mutex gate_;
  std::unique_lock<std::mutex> hold_;
  ThreadPool pool_{"del_stall", 1, 1};
};

class DeletedObjectsQueueTest : public ::testing::Test {
 protected:
  testing::MemoryCloudFS owner_;
  FakeDeleteBackEnd back_end_;
  ThreadPool pool_{"del_test", 64, 1};
};

TEST_F(DeletedObjectsQueueTest, BatchesAtMostAHundredFilesAndFiftyOneJobs) {
  DeletedObjectsQueue queue(owner_, DeletedObjectsQueue::kPerBucketBatches, back_end_, &pool_);
  back_end_.Block();
  constexpr int kFiles = 6000;
  for (int i = 0; i < kFiles; ++i) {
    queue.Add(File("bucket", "f" + std::to_string(i)), false);
  }
  ASSERT_TRUE(back_end_.WaitForBlocked(DeletedObjectsQueue::kMaxJobsInProgress));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let more jobs try to start
  EXPECT_TRUE(queue.IsBusy());
  back_end_.Unblock();
  ASSERT_TRUE(queue.Drain(std::chrono::seconds(20)));
  EXPECT_EQ(back_end_.MaxConcurrent(), DeletedObjectsQueue::kMaxJobsInProgress);
  EXPECT_LE(back_end_.MaxBatch(), 100u);
  std::vector<std::string> deleted = back_end_.Deleted();
  std::sort(deleted.begin(), deleted.end());
  EXPECT_EQ(deleted.size(), static_cast<size_t>(kFiles));
  EXPECT_EQ(std::unique(deleted.begin(), deleted.end()), deleted.end());
  EXPECT_EQ(back_end_.Marks(), 0u);
  EXPECT_FALSE(queue.IsBusy());
}

TEST_F(DeletedObjectsQueueTest, ServicesWithoutMultiDeleteGetOneFilePerJob) {
  DeletedObjectsQueue queue(owner_, DeletedObjectsQueue::kPerBucketBatches, back_end_, &pool_);
  for (int i = 0; i < 5; ++i) {
    queue.Add(File("single", "f" + std::to_string(i)), false);
  }
  queue.Add(ParseS3Uri("s3://single/dir"), true);
  ASSERT_TRUE(queue.Drain(std::chrono::seconds(10)));
  EXPECT_EQ(back_end_.MaxBatch(), 1u);
  EXPECT_EQ(back_end_.Deleted().size(), 6u);
}

TEST_F(DeletedObjectsQueueTest, DirectoriesAreQueuedWithATrailingSlash) {
  StalledPool stalled;
  DeletedObjectsQueue queue(owner_, DeletedObjectsQueue::kPerBucketBatches, back_end_,
                            stalled.get());
  struct Case {
    CLOUDURI location;
    const char* marked;
  };
  CLOUDURI bare_prefix;
  bare_prefix.bucket = "b";
  bare_prefix.prefix = "top";
  bare_prefix.scheme = "s3";
  const Case kCases[] = {
      {ParseS3Uri("s3://b/d/sub"), "s3://b/d/sub/"},
      {ParseS3Uri("s3://b/d/sub2/"), "s3://b/d/sub2/"},
      {bare_prefix, "s3://b/top/"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.marked);
    queue.Add(c.location, true);
    EXPECT_TRUE(back_end_.IsMarkedForDeletion(c.marked));
  }
  EXPECT_EQ(queue.PendingCount(), 3u);
  stalled.Release();
  ASSERT_TRUE(queue.Drain(std::chrono::seconds(10)));
}

TEST_F(DeletedObjectsQueueTest, WithdrawUnmarksAndWaitIsBounded) {
  StalledPool stalled;
  DeletedObjectsQueue queue(owner_, DeletedObjectsQueue::kPerBucketBatches, back_end_,
                            stalled.get());
  queue.SetWaitLimit(std::chrono::milliseconds(200));
  const CLOUDURI keep = File("b", "keep");
  queue.Add(keep, false);
  queue.Add(File("b", "gone"), false);
  EXPECT_EQ(queue.Remove(keep, false, false), 0);
  EXPECT_FALSE(back_end_.IsMarkedForDeletion("s3://b/keep"));
  EXPECT_EQ(queue.PendingCount(), 1u);

  // Waiting only, for an entry nobody deletes yet: bounded, then EIO.
  errno = 0;
  EXPECT_EQ(queue.Remove(File("b", "gone"), false, true), -1);
  EXPECT_EQ(errno, EIO);
  stalled.Release();
  queue.SetWaitLimit(std::chrono::seconds(10));
  EXPECT_EQ(queue.Remove(File("b", "gone"), false, true), 0);
  ASSERT_TRUE(queue.Drain(std::chrono::seconds(10)));
  EXPECT_EQ(back_end_.Deleted(), std::vector<std::string>{"b/gone"});
}

// A delete the back end fails for good (FAKE back end: "bad" always fails) ends as a failed
// delete, not as a done one: the object is still there, so it shows again and is announced as
// existing; the failure is logged. Done deletes end as before. In both modes of the queue.
TEST_F(DeletedObjectsQueueTest, FailedDeletesShowTheObjectAgain) {
  for (uint32_t mode :
       {DeletedObjectsQueue::kOneEntryPerJob, DeletedObjectsQueue::kPerBucketBatches}) {
    SCOPED_TRACE(mode);
    FakeDeleteBackEnd back_end;
    back_end.Fail("bad");
    DeletedObjectsQueue queue(owner_, mode, back_end, &pool_);
    queue.Add(File("b", "bad"), false);
    queue.Add(File("b", "good"), false);
    ASSERT_TRUE(queue.Drain(std::chrono::seconds(10)));
    EXPECT_EQ(queue.FailuresTotal(), 1u);
    EXPECT_EQ(back_end.Marks(), 0u);
    EXPECT_EQ(back_end.Deleted(), std::vector<std::string>{"b/good"});
    EXPECT_EQ(back_end.Unmarked(), std::vector<std::string>{"s3://b/good"});
    EXPECT_EQ(back_end.ShownAgain(), std::vector<std::string>{"s3://b/bad"});
    EXPECT_NE(testing::CapturedLog().find("Delete of s3://b/bad failed"), std::string::npos);
  }
}

// A name removed again while its first delete runs, and that first delete fails (FAKE back
// end: the first delete is held, then fails once): the name keeps its mark for the new entry,
// so it is neither shown again nor announced as existing, and the second delete ends it.
TEST_F(DeletedObjectsQueueTest, AFailedDeleteOfANameQueuedAgainKeepsItHidden) {
  DeletedObjectsQueue queue(owner_, DeletedObjectsQueue::kOneEntryPerJob, back_end_, &pool_);
  back_end_.FailOnce("x");
  back_end_.Block();
  queue.Add(File("b", "x"), false);
  ASSERT_TRUE(back_end_.WaitForBlocked(1));
  queue.Add(File("b", "x"), false);
  back_end_.Unblock();
  ASSERT_TRUE(queue.Drain(std::chrono::seconds(10)));
  EXPECT_EQ(queue.FailuresTotal(), 1u);
  EXPECT_EQ(back_end_.Deleted(), std::vector<std::string>{"b/x"});
  EXPECT_TRUE(back_end_.ShownAgain().empty());
  EXPECT_EQ(back_end_.Unmarked(), std::vector<std::string>{"s3://b/x"});
  EXPECT_EQ(back_end_.Marks(), 0u);
}

TEST_F(DeletedObjectsQueueTest, ShutdownDrainsOrHandsTheRestToTheNextStart) {
  std::vector<QueuedDelete> left;
  {
    StalledPool stalled;
    DeletedObjectsQueue queue(owner_, DeletedObjectsQueue::kPerBucketBatches, back_end_,
                              stalled.get());
    queue.Add(File("b", "one"), false);
    queue.Add(File("b", "two"), false);
    queue.Add(ParseS3Uri("s3://b/dir/"), true);
    EXPECT_FALSE(queue.Drain(std::chrono::milliseconds(100)));
    left = queue.TakePending();
    stalled.Release();
  }
  ASSERT_EQ(left.size(), 3u);
  EXPECT_EQ(back_end_.Marks(), 3u);  // still hidden until carried out
  DeletedObjectsQueue next(owner_, DeletedObjectsQueue::kPerBucketBatches, back_end_, &pool_);
  next.Restore(left);
  ASSERT_TRUE(next.Drain(std::chrono::seconds(10)));
  EXPECT_EQ(back_end_.Deleted().size(), 3u);
  EXPECT_EQ(back_end_.Marks(), 0u);
}

TEST_F(DeletedObjectsQueueTest, ReAddDuringARunningDeleteKeepsTheNewMark) {
  DeletedObjectsQueue queue(owner_, DeletedObjectsQueue::kOneEntryPerJob, back_end_, &pool_);
  back_end_.Block();
  queue.Add(File("b", "x"), false);
  ASSERT_TRUE(back_end_.WaitForBlocked(1));
  queue.Add(File("b", "x"), false);  // queued again while the first delete runs
  back_end_.Unblock();
  ASSERT_TRUE(queue.Drain(std::chrono::seconds(10)));
  EXPECT_EQ(back_end_.Deleted().size(), 2u);  // the second entry was not skipped as unmarked
  EXPECT_EQ(back_end_.Marks(), 0u);
}

// An unlink answered 0 whose delete mark the cache lost before the job came (FAKE back end:
// the mark dropped as a dropped record loses it) is still carried out, in both modes of the
// queue; it was skipped as withdrawn, and the object stayed in the bucket.
TEST_F(DeletedObjectsQueueTest, AnEntryWhoseMarkWasLostIsStillDeleted) {
  for (uint32_t mode :
       {DeletedObjectsQueue::kOneEntryPerJob, DeletedObjectsQueue::kPerBucketBatches}) {
    SCOPED_TRACE(mode);
    FakeDeleteBackEnd back_end;
    StalledPool stalled;
    DeletedObjectsQueue queue(owner_, mode, back_end, stalled.get());
    queue.Add(File("b", "file"), false);
    queue.Add(ParseS3Uri("s3://b/dir/"), true);
    back_end.DropMark("s3://b/file");
    back_end.DropMark("s3://b/dir/");
    stalled.Release();
    ASSERT_TRUE(queue.Drain(std::chrono::seconds(10)));
    std::vector<std::string> deleted = back_end.Deleted();
    std::sort(deleted.begin(), deleted.end());
    EXPECT_EQ(deleted, (std::vector<std::string>{"b/file", "dir:dir/"}));
  }
}

// A name made again while the deletion of its old object, whose mark was lost, is owed (FAKE
// back end: the delete is held, or the job pool stalled): the making waits for that deletion, at
// most the wait limit, and then fails with EIO rather than let the late delete remove the new
// object; once the deletion ran it goes ahead.
TEST_F(DeletedObjectsQueueTest, ANameMadeAgainWaitsForTheOwedDeleteOfItsOldObject) {
  struct Case {
    const char* name;
    bool taken;      // a running job holds the deletion, else it is still queued
    bool wait_only;  // the making only waits (a link made over the name)
  };
  const Case kCases[] = {{"taken by a running job", true, false},
                         {"taken by a running job, waiting only", true, true},
                         {"still queued, waiting only", false, true}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    FakeDeleteBackEnd back_end;
    StalledPool stalled;
    DeletedObjectsQueue queue(owner_, DeletedObjectsQueue::kOneEntryPerJob, back_end,
                              c.taken ? &pool_ : stalled.get());
    queue.SetWaitLimit(std::chrono::milliseconds(200));
    if (c.taken) {
      back_end.Block();
    }
    queue.Add(File("b", "x"), false);
    if (c.taken) {
      ASSERT_TRUE(back_end.WaitForBlocked(1));
    }
    back_end.DropMark("s3://b/x");
    errno = 0;
    EXPECT_EQ(queue.Remove(File("b", "x"), false, c.wait_only), -1);
    EXPECT_EQ(errno, EIO);
    back_end.Unblock();
    stalled.Release();
    queue.SetWaitLimit(std::chrono::seconds(10));
    EXPECT_EQ(queue.Remove(File("b", "x"), false, c.wait_only), 0);
    EXPECT_EQ(back_end.Deleted(), std::vector<std::string>{"b/x"});
    ASSERT_TRUE(queue.Drain(std::chrono::seconds(10)));
  }
}

// A tree removed at once (rm -rf) whose first job starts only after every entry was queued (a
// busy machine): the job takes the files, and their directories stay queued behind their deletes,
// so that a directory made again meanwhile withdraws its directory's delete at once. (The job
// took the directories along, and the mkdir waited for the whole job's deletes, then failed with
// EIO when they took longer than the wait's bound.)
TEST_F(DeletedObjectsQueueTest, DirectoriesQueuedWithTheFilesBelowThemWaitForTheirDeletes) {
  StalledPool stalled;
  DeletedObjectsQueue queue(owner_, DeletedObjectsQueue::kPerBucketBatches, back_end_,
                            stalled.get());
  queue.SetWaitLimit(std::chrono::milliseconds(300));
  back_end_.Block();
  queue.Add(File("b", "tree/sub/two"), false);
  queue.Add(File("b", "tree/one"), false);
  queue.Add(ParseS3Uri("s3://b/tree/sub/"), true);
  queue.Add(ParseS3Uri("s3://b/tree/"), true);
  stalled.Release();
  ASSERT_TRUE(back_end_.WaitForBlocked(1));
  bool withdrawn = false;
  EXPECT_EQ(queue.Remove(ParseS3Uri("s3://b/tree/"), true, false, &withdrawn), 0)
      << std::strerror(errno);
  EXPECT_TRUE(withdrawn) << "the directory's delete was on its way with the files below it";
  EXPECT_FALSE(back_end_.IsMarkedForDeletion("s3://b/tree/"));
  back_end_.Unblock();
  queue.SetWaitLimit(std::chrono::seconds(10));
  ASSERT_TRUE(queue.Drain(std::chrono::seconds(10)));
  std::vector<std::string> deleted = back_end_.Deleted();
  std::sort(deleted.begin(), deleted.end());
  EXPECT_EQ(deleted, (std::vector<std::string>{"b/one", "b/two", "dir:tree/sub/"}));
}

// A store that looked at a name before its removal (the attribute writer's hidden object under
// a directory, a metadata rewrite that puts an empty object again) holds its key: the deletion
// of that name, or of a directory above it, goes after the store, or the removed name would
// stand again in the bucket. A hold of another name does not hold the deletion back.
TEST_F(DeletedObjectsQueueTest, ADeletionGoesAfterAStoreHoldingItsNameOrANameBelow) {
  struct Case {
    const char* what;
    std::string held;
    CLOUDURI removed;
    bool directory;
  };
  const Case kCases[] = {
      {"hidden object below the directory",
       "s3://b/t/\xF3\xBB\xBE\x80"
       "attr",
       ParseS3Uri("s3://b/t"), true},
      {"the directory's own marker", "s3://b/t/", ParseS3Uri("s3://b/t"), true},
      {"the directory's key without its slash", "s3://b/t", ParseS3Uri("s3://b/t/"), true},
      {"deeper below the directory", "s3://b/t/sub/", ParseS3Uri("s3://b/t"), true},
      {"an empty file", "s3://b/e", File("b", "e"), false},
  };
  for (const uint32_t mode :
       {DeletedObjectsQueue::kPerBucketBatches, DeletedObjectsQueue::kOneEntryPerJob}) {
    for (const Case& c : kCases) {
      SCOPED_TRACE(std::string(c.what) +
                   (mode == DeletedObjectsQueue::kOneEntryPerJob ? ", one per job" : ""));
      FakeDeleteBackEnd back_end;
      DeletedObjectsQueue queue(owner_, mode, back_end, &pool_);
      {
        DeletedObjectsQueue::StoreHold hold(queue, {c.held});
        queue.Add(c.removed, c.directory);
        // The job has its chance to go ahead of the store: nothing may reach the service
        // before the store's own request.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        back_end.Note("store");
      }
      ASSERT_TRUE(queue.Drain(std::chrono::seconds(10)));
      const std::vector<std::string> events = back_end.Deleted();
      ASSERT_EQ(events.size(), 2u);
      EXPECT_EQ(events[0], "store");
    }
  }
  SCOPED_TRACE("another name");
  FakeDeleteBackEnd back_end;
  DeletedObjectsQueue queue(owner_, DeletedObjectsQueue::kPerBucketBatches, back_end, &pool_);
  DeletedObjectsQueue::StoreHold hold(queue, {"s3://b/tt/x", "s3://b/t2", "s3://b/ex"});
  queue.Add(ParseS3Uri("s3://b/t"), true);
  queue.Add(File("b", "e"), false);
  EXPECT_TRUE(queue.Drain(std::chrono::seconds(10)));
  EXPECT_EQ(back_end.Deleted().size(), 2u);
}

}  // namespace
}  // namespace tovi
