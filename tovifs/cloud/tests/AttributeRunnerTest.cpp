// The attribute maintenance runner with an injected clock, over an in-memory attribute cache
// and the fake remote file system of MemoryCloudFS (writes and consolidations fail on command).
#include "tovifs/cloud/AttributeMaintenanceRunner.h"

#include <gtest/gtest.h>

#include "CloudTestSupport.h"
#include "MemoryCloudFS.h"
#include "WarningCapture.h"
#include "tovifs/attributes/Consolidators.h"

namespace tovi {
namespace {

// Change fills a record by position, so the order of these members must match its braces: both
// paths, the written flag, the mode and the time. The mode holds bare permission bits, with no
// file type in it.
struct TestRecord {
  std::string origin_object;
  std::string object_path;
  bool cloud_metadata_written = false;
  uint32_t st_mode = 0644;
  // Milliseconds on the same clock as the host's now_, since GetAttributesToWrite subtracts one
  // from the other.
  int64_t changed_ms = 0;
};

// What reached the service, in order: stores and deletes.
struct EventLog {
  // The lock is needed because a pass and the delete jobs of the thread pool can note events at
  // the same time. The order of the vector is the order in which the lock was taken.
  void Note(const std::string& event) {
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back(event);
  }
  // Returns a copy made under the lock, so a test can sort and index it while jobs may still be
  // noting events.
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> lock(mutex);
    return events;
  }
  std::mutex mutex;  // guards events
  std::vector<std::string> events;
};

// The attribute cache of the tests, in memory (the metadata cache implements the interface).
class MemoryAttributeHost : public AttributeRunnerHost<TestRecord> {
 public:
  // Keeps a reference to the clock, not its value, so a test that advances the clock ages the
  // records already pending. The clock must outlive the host.
  explicit MemoryAttributeHost(std::atomic<int64_t>& now) : now_(now) {}
  void Change(const std::string& path, int64_t changed_ms) {
    std::lock_guard<std::mutex> lock(mutex);
    pending.push_back({path, path, false, 0644, changed_ms});
  }
  // Moves the old enough records out and keeps the rest. An age equal to the limit counts as old
  // enough: with a limit of 1000, a record changed 2000 ms ago leaves and one changed just now
  // stays. What leaves is no longer held here, so a pass that fails to store it must give it back
  // through ReturnAttributes.
  std::vector<TestRecord> GetAttributesToWrite(uint32_t min_age_ms) override {
    std::lock_guard<std::mutex> lock(mutex);
    ++asks;
    std::vector<TestRecord> out;
    std::vector<TestRecord> keep;
    for (TestRecord& r : pending) {
      (now_.load() - r.changed_ms >= min_age_ms ? out : keep).push_back(r);
    }
    pending = keep;
    return out;
  }
  // The swap empties the queue, so the names now belong to the caller. They are lost unless they
  // are stored or come back through ReturnAttributeRecordNames.
  std::vector<std::string> GetAttributeRecordsToPersist() override {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::string> out;
    out.swap(queued_names);
    return out;
  }
  void ReturnAttributeRecordNames(std::vector<std::string> names) override {
    std::lock_guard<std::mutex> lock(mutex);
    for (std::string& n : names) {
      queued_names.push_back(std::move(n));
    }
  }
  // Appends rather than replaces, because new changes may have been added to pending while the
  // pass held these records.
  void ReturnAttributes(std::vector<TestRecord> records) override {
    std::lock_guard<std::mutex> lock(mutex);
    for (TestRecord& r : records) {
      pending.push_back(r);
    }
  }
  // The hook runs before the answer is given and without the mutex held, so a test can remove the
  // file at exactly this point of a pass. The kind depends on the path alone: one containing
  // "link" is a symbolic link, 'S', and others are files, 'F'.
  char CachedKind(const std::string& object_path, const std::shared_ptr<CloudClient>&) override {
    if (on_cached_kind)
      on_cached_kind(object_path);
    return object_path.find("link") != std::string::npos ? 'S' : 'F';
  }
  // Names a marker for a single record after the last part of its path: b/d2/x gives ".attr" and
  // "single-x", which the tests then see as b/d2/.attr/single-x. A path without a slash would be
  // used whole, as npos + 1 wraps to 0.
  std::vector<std::pair<std::string, std::string>> EncodeAttributeMarker(const TestRecord& r, size_t,
                                                                         uint32_t, int32_t) override {
    return {{".attr", "single-" + r.origin_object.substr(r.origin_object.rfind('/') + 1)}};
  }
  // Gives one name for the whole group, with the number of records in it, so a test can read the
  // grouping from the name: three records under b/d1/ give b/d1/.attr/parts-3. The prefix must
  // already end in a slash.
  std::vector<std::string> EncodeAttributePayloadParts(const std::vector<TestRecord>& records,
                                                       const std::string& prefix, uint32_t,
                                                       int32_t) override {
    return {prefix + ".attr/parts-" + std::to_string(records.size())};
  }
  // Takes the mutex of the host and then, inside Note, that of the log. Note takes no further
  // lock, so this order cannot deadlock.
  bool SavePosixMetadata(const std::vector<TestRecord>& records, int) override {
    std::lock_guard<std::mutex> lock(mutex);
    for (const TestRecord& r : records) {
      metadata_written.push_back(r);
      if (events != nullptr)
        events->Note("metadata " + r.object_path);
    }
    return true;
  }
  bool AttrCleanup() override { return attr_cleanup; }
  bool MarkerCleanup() override { return false; }

  std::mutex mutex;  // guards the members below
  std::vector<TestRecord> pending;
  std::vector<TestRecord> metadata_written;
  std::vector<std::string> queued_names;  // names the cache queued itself
  int asks = 0;
  bool attr_cleanup = true;
  std::function<void(const std::string&)> on_cached_kind;  // called as the pass looks at a record
  // Not owned, and null unless a test wants metadata writes noted in the same log as the deletes.
  struct EventLog* events = nullptr;

 private:
  std::atomic<int64_t>& now_;
};

// The fake file system with attribute writes and consolidation that fail on command.
class AttributeFS : public testing::MemoryCloudFS {
 public:
  // The hook runs before the mutex is taken, so it may use the file system or wait without
  // blocking others. A commanded failure stores none of the names and returns 0; success returns
  // the number stored. Each failing call uses up one of fail_writes.
  int UpdateAttributeSubdir(const std::set<std::string>&, const std::vector<std::string>& names,
                            int) override {
    if (during_write)
      during_write();
    std::lock_guard<std::mutex> lock(mutex);
    if (fail_writes > 0) {
      --fail_writes;
      return 0;
    }
    for (const std::string& n : names) {
      created.push_back(n);
    }
    return static_cast<int>(names.size());
  }
  // Notes the root and period before deciding on failure, so a failed attempt counts in roots too.
  // It takes the consolidation mutex first, since the set of roots is read under it, and that set
  // must not be empty here because its first element is dereferenced.
  bool DoRunPosixConsolidation(uint64_t period, uint64_t, const StopTest&) override {
    std::lock_guard<std::mutex> lock(ConsolidationMutex());
    std::lock_guard<std::mutex> lock2(mutex);
    roots.push_back(*ConsolidationRootsLocked().begin());
    periods.push_back(period);
    if (fail_consolidations > 0) {
      --fail_consolidations;
      return false;
    }
    return true;
  }
  std::function<void()> during_write;  // runs as a write begins, before it is stored
  std::mutex mutex;  // guards the members below
  int fail_writes = 0;
  int fail_consolidations = 0;
  std::vector<std::string> created;
  std::vector<std::string> roots;
  // Runs parallel to roots: entry i is the period passed with roots[i].
  std::vector<uint64_t> periods;
};

// A client whose bucket decides its mode: "meta" has attributes with object metadata, other
// buckets have attributes without it. One fixture can thus test both kinds in the same pass.
class MetadataClient : public CloudClient {
 public:
  MetadataClient(const CLOUDURI& l, bool alt) : CloudClient(l, alt) {
    Credentials c = GetCredentials();
    c.posix_mode = l.bucket == "meta" ? Credentials::EnabledWithMetadata : Credentials::Enabled;
    SetCredentials(c);
  }
  bool VerifyClient() override { return true; }
};

// The order of the members matters. The host refers to now_, and the queue to its owner, the
// delete back end and the pool, so these are declared first; destruction runs in reverse and ends
// the queue before what it uses.
class AttributeRunnerTest : public ::testing::Test {
 protected:
  // The client factory goes in before a test starts a pass, so clients made during it are
  // MetadataClient. The directory b/nodir is left out on purpose: a test uses it as one that does
  // not exist.
  void SetUp() override {
    manager_ = S3ClientManager::Instance();
    manager_->SetClientFactory([](const CLOUDURI& l, bool alt) { return std::make_shared<MetadataClient>(l, alt); });
    for (const char* dir : {"s3://b/d1", "s3://b/d2", "s3://meta/m", "s3://b/going"}) {
      fs_.AddDirectory(dir);
    }
    fs_.AddFile("s3://meta/m/file");
    fs_.AddFile("s3://meta/m/link");
  }
  void TearDown() override { S3ClientManager::Shutdown(true); }

  std::atomic<int64_t> now_{1000000000};
  AttributeFS fs_;
  MemoryAttributeHost host_{now_};
  ThreadPool pool_{"attr_test", 4, 1};
  testing::MemoryCloudFS queue_owner_;
  // Notes deletions in the log instead of removing anything, and keeps the deletion marks in a
  // set. The noted name leaves out the prefix of a file: meta/m/file becomes "delete meta/file",
  // while the directory b/d1 becomes "delete b/d1/".
  struct NoDeletes : DeleteBackEnd {
    std::vector<CLOUDURI> DeleteFiles(const std::string& bucket,
                                      const std::vector<CLOUDURI>& files) override {
      for (const CLOUDURI& f : files)
        log.Note("delete " + bucket + "/" + f.name);
      return {};
    }
    bool DeleteDirectory(const CLOUDURI& d) override {
      log.Note("delete " + d.bucket + "/" + d.name);
      return true;
    }
    bool SupportsMultiDelete(const CLOUDURI&) override { return true; }
    bool IsMarkedForDeletion(const std::string& p) override {
      std::lock_guard<std::mutex> lock(m);
      return marked.count(p) != 0;
    }
    // One call both sets and clears a mark, by the second argument; the third has no effect here.
    void MarkForDeletion(const std::string& p, bool r, bool) override {
      std::lock_guard<std::mutex> lock(m);
      r ? (void)marked.insert(p) : (void)marked.erase(p);
    }
    void DeleteFailed(const std::string& p) override {
      std::lock_guard<std::mutex> lock(m);
      marked.erase(p);
    }
    std::mutex m;
    std::set<std::string> marked;
    EventLog log;
  } deletes_;
  DeletedObjectsQueue queue_{queue_owner_, DeletedObjectsQueue::kPerBucketBatches, deletes_, &pool_};
  S3ClientManager* manager_ = nullptr;
};

// Eight changes in five directories give three stored names: three records in d1 share a payload,
// the single one in d2 becomes a marker, and the two in meta/m share another. The records under
// nodir and going are dropped.
TEST_F(AttributeRunnerTest, PassGroupsRecordsAndWritesMetadata) {
  PosixAttributeMaintenanceRunner<TestRecord> runner(fs_, *manager_, queue_, host_, [this] { return now_.load(); });
  for (const char* p : {"s3://b/d1/a", "s3://b/d1/b", "s3://b/d1/c", "s3://b/d2/x", "s3://meta/m/file",
                        "s3://meta/m/link", "s3://b/nodir/y", "s3://b/going/z"}) {
    host_.Change(p, now_ - 2000);
  }
  // The directory itself still exists in the file system, so it is the mark on it that drops the
  // record for going/z below it.
  deletes_.MarkForDeletion("s3://b/going", true, true);
  runner.PersistAttributesPass(1000);
  std::vector<std::string> created = fs_.created;
  // Sorted because the test does not depend on the order in which the directories are written.
  std::sort(created.begin(), created.end());
  const std::vector<std::string> expected = {"s3://b/d1/.attr/parts-3", "s3://b/d2/.attr/single-x",
                                             "s3://meta/m/.attr/parts-2"};
  EXPECT_EQ(created, expected);
  ASSERT_EQ(host_.metadata_written.size(), 1u);  // the link gets no object metadata
  EXPECT_EQ(host_.metadata_written[0].object_path, "s3://meta/m/file");
  // 0x8000 is the regular file type, S_IFREG. The record came in with 0644 alone, so the pass has
  // added the type, giving 0x81A4.
  EXPECT_EQ(host_.metadata_written[0].st_mode, 0x8000u | 0644u);
  EXPECT_TRUE(host_.pending.empty());  // the dropped ones are not handed back
}

TEST_F(AttributeRunnerTest, RateLimitAndRecentChanges) {
  PosixAttributeMaintenanceRunner<TestRecord> runner(fs_, *manager_, queue_, host_, [this] { return now_.load(); });
  host_.Change("s3://b/d1/a", now_ - 2000);
  runner.PersistAttributesPass(1000);
  EXPECT_EQ(host_.asks, 1);
  host_.Change("s3://b/d1/b", now_);
  // One millisecond short of 5 s. The second record is already older than the 1000 ms limit by
  // now, so it is the spacing of passes that holds it back, which asks shows by staying at 1.
  now_ += 4999;
  runner.PersistAttributesPass(1000);
  EXPECT_EQ(host_.asks, 1);  // within 5 s of the last pass
  now_ += 1;
  runner.PersistAttributesPass(1000);
  EXPECT_EQ(host_.asks, 2);
  EXPECT_EQ(fs_.created.size(), 2u);
}

TEST_F(AttributeRunnerTest, AFailedWriteKeepsTheRecordsAndBacksOff) {
  PosixAttributeMaintenanceRunner<TestRecord> runner(fs_, *manager_, queue_, host_, [this] { return now_.load(); });
  // One failure is used up by each of the first two passes, so the third pass that gets to write
  // succeeds.
  fs_.fail_writes = 2;
  host_.Change("s3://b/d1/a", now_ - 2000);
  host_.queued_names = {"s3://b/d1/.attr/A/acl"};
  runner.PersistAttributesPass(1000);
  EXPECT_EQ(host_.pending.size(), 1u);
  EXPECT_EQ(host_.queued_names.size(), 1u) << "a queued name that was not stored is lost";
  EXPECT_EQ(runner.RetryAtMs(), now_ + 5000);
  now_ += 5000;
  runner.PersistAttributesPass(1000);  // fails again: the back-off doubles
  EXPECT_EQ(runner.RetryAtMs(), now_ + 10000);
  // 5 s after the second failure the ordinary spacing of passes would allow another, but the
  // doubled back-off runs for 10 s, so the host must not even be asked.
  now_ += 5000;
  runner.PersistAttributesPass(1000);
  EXPECT_EQ(host_.asks, 2);  // still backing off
  now_ += 5000;
  runner.PersistAttributesPass(1000);
  // Compared without sorting: the marker of the record comes before the name the cache had queued
  // itself.
  EXPECT_EQ(fs_.created,
            (std::vector<std::string>{"s3://b/d1/.attr/single-a", "s3://b/d1/.attr/A/acl"}));
  EXPECT_TRUE(host_.pending.empty());
  EXPECT_TRUE(host_.queued_names.empty());
  EXPECT_NE(testing::CapturedLog().find("Attribute write failed; 1 records kept"), std::string::npos);
}

// The value is in minutes and the interval in seconds. In these cases the period is the interval
// rounded down to a multiple of 300, but at least 300: 7 minutes give 420 and 300, 12 give 720 and
// 600. Text that is not a number acts like 0.
TEST_F(AttributeRunnerTest, ConsolidationPeriodsFromTheEnvironment) {
  struct Case {
    const char* value;
    int64_t interval;
    uint64_t period;
  };
  const Case kCases[] = {{nullptr, 3600, 3600}, {"1", 60, 300}, {"7", 420, 300},
                         {"12", 720, 600},      {"0", 0, 300},  {"abc", 0, 300}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.value ? c.value : "unset");
    if (c.value) {
      ::setenv("TOVI_CONSOLIDATION_PERIOD_MIN", c.value, 1);
    } else {
      ::unsetenv("TOVI_CONSOLIDATION_PERIOD_MIN");
    }
    // Built anew for each value, after the environment is set, so nothing read for an earlier case
    // carries over.
    PosixAttributeMaintenanceRunner<TestRecord> runner(fs_, *manager_, queue_, host_);
    EXPECT_EQ(runner.ConsolidationInterval(), c.interval);
    EXPECT_EQ(runner.ConsolidationPeriod(), c.period);
  }
  ::unsetenv("TOVI_CONSOLIDATION_PERIOD_MIN");
}

// A root can be given as a mounted path or as a URI. The path below the cloud prefix is reduced to
// "bucket/dir", while the URI reaches the consolidation as written.
TEST_F(AttributeRunnerTest, ConsolidationRootsAndRetryAfterFailure) {
  PosixAttributeMaintenanceRunner<TestRecord> runner(fs_, *manager_, queue_, host_, [this] { return now_.load(); });
  ::setenv("TOVI_PERMISSION_CTL_ROOT_DIR", ("/" + GetCloudPrefix() + "/s3/bucket/dir").c_str(), 1);
  fs_.fail_consolidations = 1;
  runner.ConsolidationStep();
  // The failed attempt is already counted, because the fake notes the root before it fails.
  ASSERT_EQ(fs_.roots.size(), 1u);
  EXPECT_EQ(fs_.roots[0], "bucket/dir");
  // The back-off after the failure is 60 s: a step at 59 s does nothing, and the extra second
  // below lets the next one run.
  now_ += 59 * 1000;
  runner.ConsolidationStep();  // the back-off of the failure has not passed
  EXPECT_EQ(fs_.roots.size(), 1u);
  now_ += 1000;  // retried after the back-off, long before the next interval
  ::setenv("TOVI_PERMISSION_CTL_ROOT_DIR", "s3://bucket", 1);
  runner.ConsolidationStep();
  ASSERT_EQ(fs_.roots.size(), 2u);
  EXPECT_EQ(fs_.roots[1], "s3://bucket");
  // One second more than the default interval of 3600 s, so the next step is due and only the root
  // can be the reason that nothing runs.
  now_ += 3601 * 1000;
  ::setenv("TOVI_PERMISSION_CTL_ROOT_DIR", "gs://bucket", 1);
  runner.ConsolidationStep();
  EXPECT_EQ(fs_.roots.size(), 2u);  // a root of another cloud consolidates nothing
  // With the attribute cleanup off and no root set, a step that is due again starts no
  // consolidation.
  host_.attr_cleanup = false;
  now_ += 3601 * 1000;
  ::unsetenv("TOVI_PERMISSION_CTL_ROOT_DIR");
  runner.ConsolidationStep();
  EXPECT_EQ(fs_.roots.size(), 2u);
}

// This runner gets no injected clock, while the host still measures ages by now_, which stays
// fixed here. A change at time 0 is therefore very old, and one at now_ has age 0.
TEST_F(AttributeRunnerTest, ThreadSurvivesFailuresAndWritesEverythingAtStop) {
  host_.attr_cleanup = false;
  fs_.fail_writes = 1;
  PosixAttributeMaintenanceRunner<TestRecord> runner(fs_, *manager_, queue_, host_);
  runner.Start();
  host_.Change("s3://b/d1/a", 0);
  runner.PersistAttributesPass(0);  // fails; the record goes back
  EXPECT_EQ(host_.pending.size(), 1u);
  // A deletion is pending at stop: the final pass waits for it (bounded), then writes.
  queue_.Add(ParseS3Uri("s3://b/d2/old"), false);
  host_.Change("s3://b/d2/fresh", now_);  // too recent for a normal pass
  runner.Stop(std::chrono::seconds(10));
  EXPECT_FALSE(queue_.IsBusy());
  std::vector<std::string> created = fs_.created;
  std::sort(created.begin(), created.end());
  // Both records arrive: the one kept after the failed write and the one too recent for a normal
  // pass.
  const std::vector<std::string> expected = {"s3://b/d1/.attr/single-a", "s3://b/d2/.attr/single-fresh"};
  EXPECT_EQ(created, expected);
}

// A back end that keeps its attributes its own way leaves the consolidation operations to the
// base, which fails each as not supported (ENOTSUP) with a line naming it, and touches nothing.
// A removal meets a pass of the attribute writer. One made while the pass stores goes after
// those stores (the hidden objects under the directory, the metadata of the file), or the names
// would stand again in the bucket; one made after the pass first looked at a record but before
// its stores is seen: no metadata is written for the removed file (on S3 that write puts an
// empty object again).
TEST_F(AttributeRunnerTest, ARemovalMetByAPassGoesAfterItsStoresOrStopsThem) {
  PosixAttributeMaintenanceRunner<TestRecord> runner(fs_, *manager_, queue_, host_,
                                                     [this] { return now_.load(); });
  // Metadata writes and deletes now go into one log, which is what makes their order comparable.
  host_.events = &deletes_.log;
  // Does what a removal does: takes the path out of the file system, then queues its deletion. A
  // failed ASSERT leaves this lambda only, not the test around it.
  auto remove = [this](const std::string& path, bool directory) {
    ASSERT_EQ(fs_.rmdir(path.c_str()), 0);
    queue_.Add(ParseS3Uri(path), directory);
  };
  {
    SCOPED_TRACE("removed while the pass stores");
    fs_.AddFile("s3://meta/m/file");
    host_.Change("s3://b/d1/a", now_ - 2000);
    host_.Change("s3://meta/m/file", now_ - 2000);
    fs_.during_write = [&] {
      remove("s3://b/d1", true);
      remove("s3://meta/m/file", false);
      // The delete jobs have their chance to go ahead of the stores.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      // Noted after the wait, so a delete job that did not wait for the pass would show up in
      // front of it.
      deletes_.log.Note("store");
    };
    runner.PersistAttributesPass(0);
    ASSERT_TRUE(queue_.Drain(std::chrono::seconds(10)));
    std::vector<std::string> events = deletes_.log.Events();
    // Exactly four events: one store, as the names of both directories go in one write, one
    // metadata write and two deletes.
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0], "store");
    EXPECT_EQ(events[1], "metadata s3://meta/m/file");
    // The two deletes are for different buckets and may finish in either order, so only this tail
    // is sorted; the store and the metadata write before it must keep their places.
    std::sort(events.begin() + 2, events.end());
    EXPECT_EQ(events[2], "delete b/d1/");
    EXPECT_EQ(events[3], "delete meta/file");
  }
  {
    SCOPED_TRACE("removed after the pass looked at it");
    // The earlier hook would remove the paths again, so it is cleared. The log can be emptied
    // without its lock because the queue has been drained.
    fs_.during_write = nullptr;
    deletes_.log.events.clear();
    fs_.AddFile("s3://meta/m/file");
    host_.Change("s3://meta/m/file", now_ - 2000);
    // The removal happens inside the pass, as it asks for the kind of the record. The record was
    // taken from the host before that, so the pass must check again to notice.
    host_.on_cached_kind = [&](const std::string& path) {
      if (path == "s3://meta/m/file")
        remove(path, false);
    };
    runner.PersistAttributesPass(0);
    host_.on_cached_kind = nullptr;
    ASSERT_TRUE(queue_.Drain(std::chrono::seconds(10)));
    // The delete alone is noted. A metadata write for the removed file would appear here as a
    // second event.
    EXPECT_EQ(deletes_.log.Events(), std::vector<std::string>{"delete meta/file"});
  }
}

TEST(RemoteClientFSBaseTest, ConsolidationOperationsOfTheBaseAreNotSupported) {
  // The plain fake is used, not AttributeFS, which overrides UpdateAttributeSubdir and would hide
  // the base version.
  testing::MemoryCloudFS fs;
  ConsolidationQueue queue(nullptr);
  struct Case {
    const char* name;
    std::function<int64_t()> call;
  };
  // The calls return different types, so each is wrapped to give an int64_t; the cleanup's bool
  // becomes 1 or 0, and failure is 0 for all three.
  const Case kCases[] = {
      {"FillConsolidationListing",
       [&] { return fs.FillConsolidationListing("s3/b/d", queue, [] { return false; }); }},
      {"UpdateAttributeSubdir", [&] { return fs.UpdateAttributeSubdir({"x"}, {"y"}, 2); }},
      {"AttributeConsolidationCleanupFromRecords",
       [&] { return fs.AttributeConsolidationCleanupFromRecords("s3/b/d", {}, {}, 300, 0) ? 1 : 0; }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    testing::WarningCapture log;
    // Cleared for each case, or the ENOTSUP left by the one before would satisfy the check.
    errno = 0;
    EXPECT_EQ(c.call(), 0);
    EXPECT_EQ(errno, ENOTSUP);
    const std::string text = log.Take();
    EXPECT_NE(text.find(std::string(c.name) + " not implemented\n"), std::string::npos) << text;
  }
  // The refused listing must not mark the queue as finished, as that would look like a listing
  // that completed and found nothing.
  EXPECT_FALSE(queue.listing_done.load());
}

}  // namespace
}  // namespace tovi
