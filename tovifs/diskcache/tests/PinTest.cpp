// Pinning and background fetch over real local files, restored work, and crashes (SIGKILL of a
// child process) during a fetch and during eviction.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>

#include "common/SharePersist/SharePersist.h"
#include "tovifs/diskcache/DiskCacheInstanceManager.h"
#include "tovifs/diskcache/PinStateCallback.h"
#include "tovifs/diskcache/tests/DiskCacheTestUtil.h"

namespace tovi {
namespace {

class PinFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    source_root_ = dir_.path() + "/src";
    ASSERT_EQ(mkdir(source_root_.c_str(), 0700), 0);
  }
  std::string cache_dir() const { return dir_.path() + "/cache"; }
  // Files /d/f<i> (and /d/sub/g<i>), sizes varied, some above one fetch piece.
  void MakeTree(int files, size_t big_every = 50) {
    for (int i = 0; i < files; ++i) {
      const std::string rel = (i % 4 == 0 ? "/d/sub/g" : "/d/f") + std::to_string(i);
      const size_t size = i % big_every == 0 ? (1 << 20) * 2 + 333 : 100 + 37 * i;
      contents_[rel] = ObjectBytes(size, static_cast<uint32_t>(i));
    }
    WriteTree();
  }
  void WriteTree() {
    std::filesystem::create_directories(source_root_ + "/d/sub");
    for (const auto& [path, bytes] : contents_) {
      WriteFile(source_root_ + path, bytes);
    }
  }
  PinSource Source(ClientFS* fs) {
    PinSource source;
    source.file_system = fs;
    source.location_prefix = "s3://bucket";
    source.etag = [this](const std::string& path) {
      return contents_.count(path) != 0 ? "v1-" + std::to_string(contents_[path].size())
                                        : std::string();
    };
    return source;
  }
  // Pins /d and waits until every file has ended; the pin succeeded.
  static void PinAndWait(DiskCacheInstanceManager& manager, const PinSource& source) {
    auto pin = manager.PinDirectory(source, "/d");
    ASSERT_TRUE(pin->Wait(60000));
    ASSERT_TRUE(pin->Succeeded());
  }
  // Every byte the cache serves equals the object's; returns the files served whole.
  int CheckServedBytes(DiskCacheInstanceManager& manager, const PinSource& source) {
    int whole = 0;
    for (const auto& [path, bytes] : contents_) {
      auto cache = manager.GetInstance(source.location_prefix + path, source.etag(path));
      EXPECT_TRUE(cache);
      std::vector<char> got(bytes.size());
      uint64_t served = 0;
      for (uint64_t offset = 0; offset < bytes.size();) {
        const int64_t n = cache->Read(got.data() + offset, offset, bytes.size() - offset);
        if (n <= 0) {
          ++offset;
          continue;
        }
        EXPECT_EQ(0, memcmp(got.data() + offset, bytes.data() + offset, static_cast<size_t>(n)))
            << path << " at " << offset;
        offset += static_cast<uint64_t>(n);
        served += static_cast<uint64_t>(n);
        if (offset < bytes.size()) {
          // find the next cached region quickly
          auto regions = cache->Regions();
          uint64_t next = bytes.size();
          for (const interval_t& r : regions) {
            if (r.start > offset) { next = std::min<uint64_t>(next, r.start); }
          }
          offset = next;
        }
      }
      if (served == bytes.size()) {
        ++whole;
      }
      const uint32_t state = manager.GetCachedState(source.location_prefix + path,
                                                    source.etag(path));
      if (state == kDcParentPinned || state == kDcPinned) {
        EXPECT_EQ(served, bytes.size()) << path << " claims pinned without its data";
      }
    }
    return whole;
  }
  TempDir dir_;
  std::string source_root_;
  std::map<std::string, std::vector<char>> contents_;
};

TEST_F(PinFixture, PinDirectoryFetchesEveryFileServesOfflineAndUnpins) {
  MakeTree(200);
  LocalClientFS fs(source_root_.c_str());
  PinSource source = Source(&fs);
  {
    DiskCacheInstanceManager manager(cache_dir(), 3);
    auto pin = manager.PinDirectory(source, "/d");
    ASSERT_TRUE(pin->Wait(60000));
    EXPECT_TRUE(pin->Succeeded());
    EXPECT_EQ(pin->Completed(), 200u);
    EXPECT_EQ(manager.GetCachedState("s3://bucket/d", "", true), kDcPinned);
  }
  // Offline: the source is gone; a new process serves every byte from the cache.
  std::filesystem::remove_all(source_root_);
  {
    DiskCacheInstanceManager manager(cache_dir(), 3);
    EXPECT_EQ(CheckServedBytes(manager, source), 200);
    for (const auto& [path, bytes] : contents_) {
      EXPECT_EQ(manager.GetCachedState(source.location_prefix + path, source.etag(path)),
                kDcParentPinned) << path;
    }
    // Pinned files survive a size limit of zero.
    manager.EnforceSizeLimit(0);
    EXPECT_EQ(CheckServedBytes(manager, source), 200);
  }
  WriteTree();
  {
    DiskCacheInstanceManager manager(cache_dir(), 3);
    manager.UnpinDirectory(source, "/d");
    const std::string one = "/d/f1";
    EXPECT_EQ(manager.GetCachedState(source.location_prefix + one, source.etag(one)),
              kDcUnpinned);
    EXPECT_TRUE(manager.ResumePins(source).empty()) << "an unpinned directory is not resumed";
    manager.EnforceSizeLimit(0);
    EXPECT_EQ(manager.DiskUsage(), 0u) << "unpinned data may be evicted";
  }
}

// A directory's pin state lives in its stored record: a new manager over the same cache
// directory (a restart) reads it without any live instance, in both key forms of the record.
TEST_F(PinFixture, DirectoryPinStateSurvivesARestart) {
  MakeTree(4);
  LocalClientFS fs(source_root_.c_str());
  PinSource source = Source(&fs);
  {
    DiskCacheInstanceManager manager(cache_dir(), 2);
    PinAndWait(manager, source);
  }
  {
    // Directory records in the other key form, and a file's record at a directory's location.
    SharePersist store(cache_dir() + "/db", nullptr);
    struct Record {
      const char* location;
      const char* version;
    };
    const Record kRecords[] = {{"s3://bucket/other", ""}, {"s3://bucket/file", "e1"}};
    for (const Record& r : kRecords) {
      DiskCacheRegionSnapshot snapshot;
      snapshot.state = kDcPinned;
      snapshot.data_key = DiskCacheDataKey(r.location, r.version);
      ASSERT_TRUE(DiskCachePutRecords(
          &store, {{DiskCacheRegionKey(r.location), BuildRegionRecord(snapshot)}}, "test"));
    }
    store.Close();
  }
  DiskCacheInstanceManager manager(cache_dir(), 2);
  struct Case {
    const char* location;
    uint32_t state;
  };
  const Case kCases[] = {{"s3://bucket/d", kDcPinned},
                         {"s3://bucket/d/sub", kDcPinned},
                         {"s3://bucket/other", kDcPinned},
                         {"s3://bucket/file", kDcNotCached},
                         {"s3://bucket/elsewhere", kDcNotCached}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.location);
    EXPECT_EQ(manager.GetCachedState(c.location, "", true), c.state);
  }
}

// Polls until `done` holds; false when 20 s passed.
template <class F>
bool Eventually(F done) {
  for (int i = 0; i < 2000; ++i) {
    if (done()) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

// A pinned directory is listed again every interval: new files (also in a new subdirectory)
// and changed ones are fetched, removed ones dropped, a file the user unpinned stays unpinned.
TEST_F(PinFixture, RescansFetchNewFilesAndDropRemovedOnes) {
  MakeTree(8);
  LocalClientFS fs(source_root_.c_str());
  PinSource source = Source(&fs);
  DiskCacheInstanceManager manager(cache_dir(), 2);
  auto state = [&](const std::string& path, const std::string& etag) {
    return manager.GetCachedState(source.location_prefix + path, etag);
  };
  PinAndWait(manager, source);
  EXPECT_TRUE(manager.IsMonitored("s3://bucket/d"));
  manager.RescanMonitoredDirectories();  // notes the versions

  // The user unpins one file (as the unpin word does: data gone, state "unpinned").
  const std::string unpinned = "/d/f1";
  manager.GetInstance(source.location_prefix + unpinned, source.etag(unpinned))->Destroy();
  manager.GetInstance(source.location_prefix + unpinned, source.etag(unpinned))
      ->SetCachedState(kDcUnpinned);
  // On the back end: one file removed, one replaced, two added (one in a new subdirectory).
  const std::string removed = "/d/f2";
  const std::string removed_etag = source.etag(removed);
  const std::string removed_file =
      manager.GetInstance(source.location_prefix + removed, removed_etag)->LocalPath();
  std::filesystem::remove(source_root_ + removed);
  contents_.erase(removed);
  const std::string changed = "/d/f3";
  const std::string old_etag = source.etag(changed);
  contents_[changed] = ObjectBytes(7777, 99);
  contents_["/d/new"] = ObjectBytes(3000, 100);
  contents_["/d/later/deep"] = ObjectBytes(5000, 101);
  std::filesystem::create_directories(source_root_ + "/d/later");
  WriteTree();

  manager.SetRescanInterval(std::chrono::milliseconds(50));
  for (const char* path : {"/d/new", "/d/later/deep", "/d/f3"}) {
    SCOPED_TRACE(path);
    EXPECT_TRUE(Eventually([&] { return state(path, source.etag(path)) == kDcParentPinned; }));
  }
  EXPECT_TRUE(Eventually([&] { return !std::filesystem::exists(removed_file); }))
      << "the data of a removed file stays";
  EXPECT_FALSE(DiskCacheStateProtected(state(removed, removed_etag)));
  EXPECT_NE(state(changed, old_etag), kDcParentPinned) << "the old version is still pinned";
  EXPECT_EQ(manager.GetCachedState("s3://bucket/d/later", "", true), kDcPinned)
      << "a new folder of a pinned folder is pinned itself";
  manager.RescanMonitoredDirectories();
  EXPECT_EQ(state(unpinned, source.etag(unpinned)), kDcUnpinned);
  EXPECT_EQ(CheckServedBytes(manager, source), static_cast<int>(contents_.size()) - 1);

  // Unpinning ends the monitoring: a file added afterwards is not fetched.
  manager.UnpinDirectory(source, "/d");
  EXPECT_FALSE(manager.IsMonitored("s3://bucket/d"));
  contents_["/d/after"] = ObjectBytes(100, 102);
  WriteTree();
  manager.RescanMonitoredDirectories();
  EXPECT_EQ(state("/d/after", source.etag("/d/after")), kDcNotCached);
}

// Pins of an earlier run are resumed in the background after the start-up delay, and only
// over the back end they belong to.
TEST_F(PinFixture, PinsAreResumedLaterOverTheirOwnBackEnd) {
  MakeTree(4);
  LocalClientFS fs(source_root_.c_str());
  PinSource source = Source(&fs);
  {
    DiskCacheInstanceManager manager(cache_dir(), 2);
    PinAndWait(manager, source);
  }
  contents_["/d/while_down"] = ObjectBytes(4000, 7);
  WriteTree();
  DiskCacheInstanceManager manager(cache_dir(), 2);
  PinSource other = Source(&fs);
  other.location_prefix = "gs://bucket";
  manager.ResumePinsLater(other, std::chrono::milliseconds(0));
  manager.ResumePinsLater(source, std::chrono::milliseconds(100));
  const std::string path = "/d/while_down";
  EXPECT_FALSE(manager.IsMonitored("s3://bucket/d")) << "resumed before its delay";
  EXPECT_TRUE(Eventually([&] {
    return manager.GetCachedState(source.location_prefix + path, source.etag(path)) ==
           kDcParentPinned;
  }));
  EXPECT_TRUE(manager.IsMonitored("s3://bucket/d"));
  EXPECT_FALSE(manager.IsMonitored("gs://bucket/d"));
}

// A FAKE for fault injection over real local files: the listing and the file records answer,
// but no file opens (a service that no longer answers behind what the mount knows of it).
class UnreachableLocalFS : public LocalClientFS {
 public:
  using LocalClientFS::LocalClientFS;
  std::unique_ptr<ClientFile> open(const char*, int, uint32_t) override {
    ++opens;
    errno = EIO;
    return nullptr;
  }
  std::atomic<int> opens{0};
};

// A pin resumed while the service does not answer (a restart offline) leaves the files it
// holds whole as they are: they stay pinned and served, and none is opened again.
TEST_F(PinFixture, AResumedPinLeavesFilesCachedWholeAsTheyAre) {
  MakeTree(6);
  {
    LocalClientFS fs(source_root_.c_str());
    DiskCacheInstanceManager manager(cache_dir(), 2);
    PinAndWait(manager, Source(&fs));
  }
  UnreachableLocalFS offline(source_root_.c_str());
  const PinSource source = Source(&offline);
  DiskCacheInstanceManager manager(cache_dir(), 2);
  auto resumed = manager.ResumePins(source);
  ASSERT_EQ(resumed.size(), 1u);
  ASSERT_TRUE(resumed[0]->Wait(60000));
  EXPECT_TRUE(resumed[0]->Succeeded());
  EXPECT_EQ(resumed[0]->Completed(), contents_.size());
  EXPECT_EQ(offline.opens.load(), 0) << "a file cached whole was fetched again";
  for (const auto& [path, bytes] : contents_) {
    EXPECT_EQ(manager.GetCachedState(source.location_prefix + path, source.etag(path)),
              kDcParentPinned)
        << path;
  }
  EXPECT_EQ(CheckServedBytes(manager, source), static_cast<int>(contents_.size()));
}

// Pin-state changes reach the installed callback with the location and the new state; a
// callback replaced or cleared while fetch workers run is never called after that returned.
TEST_F(PinFixture, PinStateChangesReachTheInstalledCallback) {
  MakeTree(6, 1);  // every file above one fetch piece
  FaultyLocalFS fs(source_root_.c_str(), 2);  // fake: slow reads, so fetches overlap the swaps
  PinSource source = Source(&fs);
  DiskCacheInstanceManager manager(cache_dir(), 3);
  std::mutex mutex;
  std::map<std::string, uint32_t> last;
  SetPinStateCallback([&](const std::string& path, uint32_t state) {
    std::lock_guard<std::mutex> lock(mutex);
    last[path] = state;
  });
  auto pin = manager.PinDirectory(source, "/d");
  ASSERT_TRUE(pin->Wait(60000));
  {
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(last["s3://bucket/d"], kDcPinned);
    EXPECT_EQ(last["s3://bucket/d/sub"], kDcPinned);
    EXPECT_EQ(last["s3://bucket/d/f1"], kDcParentPinned);
    EXPECT_EQ(last.size(), contents_.size() + 2);
  }
  manager.UnpinDirectory(source, "/d");
  manager.EnforceSizeLimit(0);  // the second pin fetches everything again

  // Swaps while the workers fetch: a callback is not called once its replacement returned.
  std::atomic<int> late_calls{0};
  std::atomic<uint64_t> calls{0};
  auto pin2 = manager.PinDirectory(source, "/d");
  for (int round = 0; round < 200 && !pin2->Finished(); ++round) {
    auto retired = std::make_shared<std::atomic<bool>>(false);
    SetPinStateCallback([retired, &late_calls, &calls](const std::string&, uint32_t) {
      calls++;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      if (retired->load()) {
        late_calls++;  // still running after the clear returned
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    SetPinStateCallback(nullptr);
    retired->store(true);
  }
  ASSERT_TRUE(pin2->Wait(60000));
  EXPECT_EQ(late_calls.load(), 0);
  EXPECT_GT(calls.load(), 0u);
  SetPinStateCallback(nullptr);
}

// An instance made while its records still wait in the flush queue takes them over: they
// reach the store even when that instance changes nothing.
TEST_F(PinFixture, RecordsTakenFromTheFlushQueueAreNotLost) {
  {
    DiskCacheInstanceManager manager(cache_dir(), 1);
    for (bool directory : {true, false}) {
      SCOPED_TRACE(directory ? "directory" : "file");
      const std::string location = directory ? "s3://bucket/dir" : "s3://bucket/file";
      const std::string etag = directory ? "" : "e1";
      manager.GetInstance(location, etag, directory)->SetCachedState(kDcPinned);
      auto again = manager.GetInstance(location, etag, directory);
      EXPECT_EQ(again->GetCachedState(), kDcPinned);
    }
  }
  DiskCacheInstanceManager manager(cache_dir(), 1);
  EXPECT_EQ(manager.GetCachedState("s3://bucket/dir", "", true), kDcPinned);
  EXPECT_EQ(manager.GetCachedState("s3://bucket/file", "e1"), kDcPinned);
}

TEST_F(PinFixture, FailedReadsNeverCountAsPinned) {
  MakeTree(4);
  contents_["/d/short1"] = ObjectBytes(5000, 77);
  WriteFile(source_root_ + "/d/short1", contents_["/d/short1"]);
  FaultyLocalFS fs(source_root_.c_str());  // fake: reads of "short" files come back short
  PinSource source = Source(&fs);
  DiskCacheInstanceManager manager(cache_dir(), 2);
  auto pin = manager.PinDirectory(source, "/d");
  ASSERT_TRUE(pin->Wait(30000));
  EXPECT_FALSE(pin->Succeeded());
  EXPECT_EQ(pin->Failed(), 1u);
  EXPECT_EQ(pin->Completed(), 4u);
  EXPECT_EQ(manager.GetCachedState("s3://bucket/d/short1", source.etag("/d/short1")),
            kDcNotCached);
  std::vector<char> got(10);
  auto cache = manager.GetInstance("s3://bucket/d/short1", source.etag("/d/short1"));
  EXPECT_EQ(cache->Read(got.data(), 0, 10), 0) << "bytes of a short read were kept";

  // A single-file fetch with a missing file fails too.
  std::atomic<int> result{-1};
  contents_["/d/missing"] = {'x'};
  ASSERT_TRUE(manager.FetchInBackground(source, "/d/missing", kDcPinned,
                                        [&](bool ok) { result = ok ? 1 : 0; }));
  for (int i = 0; i < 1000 && result < 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(result.load(), 0);
  EXPECT_EQ(manager.GetCachedState("s3://bucket/d/missing", source.etag("/d/missing")),
            kDcUnpinned);
}

TEST_F(PinFixture, CancelFromTheOnlyWorkerDoesNotDeadlock) {
  MakeTree(8, 1);  // every file big
  FaultyLocalFS fs(source_root_.c_str(), 20);  // fake: slow reads, to cancel mid-fetch
  PinSource source = Source(&fs);
  DiskCacheInstanceManager manager(cache_dir(), 1);
  auto pin = manager.PinDirectory(source, "/d");
  std::atomic<bool> returned{false};
  // The callback of another fetch runs on the single worker and cancels the pin from there.
  ASSERT_TRUE(manager.FetchInBackground(source, "/d/f1", kDcPinned, [&](bool) {
    manager.CancelDirectoryPin(pin);
    returned = true;
  }));
  for (int i = 0; i < 3000 && !returned; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(returned.load());
  EXPECT_TRUE(pin->Wait(100));
  manager.CancelDirectoryPin(pin);  // from a foreign thread: waits, bounded
  EXPECT_FALSE(pin->Succeeded());
}

// A FAKE for fault injection over real local files: every read waits until the test opens the
// gate, so that a fetch is known to be running while the test acts.
class GatedLocalFS : public LocalClientFS {
 public:
  explicit GatedLocalFS(const char* root) : LocalClientFS(root), root_(root) {}
  std::unique_ptr<ClientFile> open(const char* path, int flags, uint32_t mode) override {
    const std::string joined = root_ + path;
    const int fd = ::open(joined.c_str(), flags | O_CLOEXEC, mode);
    return fd < 0 ? nullptr : std::make_unique<File>(fd, joined.c_str(), flags, this);
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }
  bool ReaderWaits() {
    std::lock_guard<std::mutex> lock(mutex_);
    return waiting_ > 0;
  }

 private:
  class File : public LocalClientFile {
   public:
    File(int fd, const char* path, int flags, GatedLocalFS* gate)
        : LocalClientFile(fd, path, flags), gate_(gate) {}
    int64_t pread(void* buffer, uint64_t length, int64_t offset) override {
      std::unique_lock<std::mutex> lock(gate_->mutex_);
      ++gate_->waiting_;
      const bool opened =
          gate_->cv_.wait_for(lock, std::chrono::seconds(120), [&] { return gate_->open_; });
      --gate_->waiting_;
      lock.unlock();
      return opened ? LocalClientFile::pread(buffer, length, offset) : -1;
    }

   private:
    GatedLocalFS* gate_;
  };
  const std::string root_;
  std::mutex mutex_;  // guards open_ and waiting_
  std::condition_variable cv_;
  bool open_ = false;
  int waiting_ = 0;
};

// A reader that ends while the background fetch of its file runs does not take the instance
// out of the repository under the fetch: the drop waits for the fetch's end, and then happens.
TEST_F(PinFixture, UntrackingDuringABackgroundFetchWaitsForItsEnd) {
  MakeTree(1, 1);
  const std::string path = "/d/sub/g0";
  GatedLocalFS fs(source_root_.c_str());
  PinSource source = Source(&fs);
  DiskCacheInstanceManager manager(cache_dir(), 2);
  const std::string location = source.location_prefix + path;
  ASSERT_TRUE(manager.FetchInBackground(source, path, kDcPinned));
  ASSERT_TRUE(Eventually([&] { return fs.ReaderWaits(); })) << "the fetch never read";

  manager.UntrackInstance(location);
  EXPECT_NE(manager.LookupInstance(location), nullptr) << "untracked under a running fetch";
  fs.Open();
  ASSERT_TRUE(Eventually([&] { return !manager.HasTask(location); }));
  EXPECT_EQ(manager.LookupInstance(location), nullptr) << "the deferred untrack never happened";
  EXPECT_EQ(manager.GetCachedState(location, source.etag(path)), kDcPinned);
}

TEST_F(PinFixture, StoredInProgressWithoutTaskIsRetriedAtResume) {
  MakeTree(6);
  LocalClientFS fs(source_root_.c_str());
  PinSource source = Source(&fs);
  const std::string path = "/d/f1";
  {
    DiskCacheInstanceManager manager(cache_dir(), 1);
    auto cache = manager.GetInstance(source.location_prefix + path, source.etag(path));
    cache->SetCachedState(kDcInProgress);
    ASSERT_TRUE(cache->PutRecordsNow());
  }
  DiskCacheInstanceManager manager(cache_dir(), 2);
  const auto files_before = std::distance(std::filesystem::directory_iterator(cache_dir()),
                                          std::filesystem::directory_iterator());
  EXPECT_EQ(manager.GetCachedState(source.location_prefix + path, source.etag(path)),
            kDcNotCached);
  EXPECT_EQ(manager.GetCachedState("s3://bucket/never/seen", "v"), kDcNotCached);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(cache_dir()),
                          std::filesystem::directory_iterator()),
            files_before)
      << "a state query made a data file";
  // The retry: pinning the directory fetches the file again and it ends pinned.
  auto pin = manager.PinDirectory(source, "/d");
  ASSERT_TRUE(pin->Wait(30000));
  EXPECT_TRUE(pin->Succeeded());
  EXPECT_EQ(manager.GetCachedState(source.location_prefix + path, source.etag(path)),
            kDcParentPinned);
}

// The stored lists of a closed cache directory (read through a store of our own).
std::vector<std::string> StoredList(const std::string& cache_dir, uint32_t class_id) {
  SharePersist store(cache_dir + "/db", nullptr);
  std::vector<std::string> uris = DiskCacheReadUriList(&store, class_id);
  store.Close();
  return uris;
}

// The background fetch of one instance, over an open file: the instance ends in the target
// state when every byte arrived; a failed read, or no file at all (which fails at once, before
// the call returns), leaves it "unpinned", or "not cached" when the target was "parent
// pinned". Short reads come from a FAKE (FaultyLocalFS, for files named "short").
TEST_F(PinFixture, AnInstanceFetchEndsInItsTargetOrItsFailureState) {
  enum class FileKind { kNone, kShort, kWhole };
  struct Case {
    const char* path;
    FileKind file;
    uint32_t target;
    uint32_t state;
  };
  const Case kCases[] = {
      {"/d/none-pinned", FileKind::kNone, kDcPinned, kDcUnpinned},
      {"/d/none-parent", FileKind::kNone, kDcParentPinned, kDcNotCached},
      {"/d/short-pinned", FileKind::kShort, kDcPinned, kDcUnpinned},
      {"/d/short-parent", FileKind::kShort, kDcParentPinned, kDcNotCached},
      {"/d/whole-parent", FileKind::kWhole, kDcParentPinned, kDcParentPinned},
      {"/d/whole-pinned", FileKind::kWhole, kDcPinned, kDcPinned},
  };
  uint32_t seed = 5;
  for (const Case& c : kCases) {
    contents_[c.path] = ObjectBytes((1 << 20) + 17, ++seed);
  }
  WriteTree();
  FaultyLocalFS fs(source_root_.c_str());
  PinSource source = Source(&fs);
  {
    DiskCacheInstanceManager manager(cache_dir(), 2);
    for (const Case& c : kCases) {
      SCOPED_TRACE(c.path);
      const std::string location = source.location_prefix + c.path;
      auto instance = manager.GetInstance(location, source.etag(c.path));
      ASSERT_NE(instance, nullptr);
      std::unique_ptr<ClientFile> file;
      if (c.file != FileKind::kNone) {
        file = fs.open(c.path, O_RDONLY, 0);
        ASSERT_NE(file, nullptr);
      }
      std::atomic<int> result{-1};
      ASSERT_TRUE(instance->StartBackgroundFetch(
          std::move(file), c.target, [&](bool ok) { result = ok ? 1 : 0; }, &fs));
      if (c.file == FileKind::kNone) {
        EXPECT_EQ(result.load(), 0) << "no file: the fetch fails at once";
        EXPECT_FALSE(instance->IsBackgroundFetchActive());
      }
      ASSERT_TRUE(Eventually([&] { return result.load() >= 0 && !manager.HasTask(location); }));
      EXPECT_EQ(result.load(), c.state == c.target ? 1 : 0);
      EXPECT_EQ(instance->GetCachedState(), c.state);
    }
  }
  EXPECT_TRUE(StoredList(cache_dir(), kDcPinningClass).empty())
      << "an ended fetch left its pin in progress listed";
}

// A new fetch of an instance cancels the running one, which then leaves the state to the new
// one: the old fetch, stopped behind a gate (a FAKE, GatedLocalFS), ends after the new one has
// stored every byte and set its target; before, the old one's end set "unpinned" over it. A
// fetch cancelled by CancelBackgroundFetch ends "unpinned", and its pin leaves the stored list.
TEST_F(PinFixture, ANewInstanceFetchCancelsTheRunningOneAndKeepsItsOwnState) {
  MakeTree(2, 1);
  const std::string path = "/d/f1";
  const std::string location = "s3://bucket" + path;
  LocalClientFS quick(source_root_.c_str());
  PinSource source = Source(&quick);
  {
    DiskCacheInstanceManager manager(cache_dir(), 2);
    auto instance = manager.GetInstance(location, source.etag(path));
    ASSERT_NE(instance, nullptr);
    GatedLocalFS gated(source_root_.c_str());
    std::atomic<int> first{-1};
    ASSERT_TRUE(instance->StartBackgroundFetch(
        gated.open(path.c_str(), O_RDONLY, 0), kDcPinned, [&](bool ok) { first = ok ? 1 : 0; },
        &gated));
    ASSERT_TRUE(Eventually([&] { return gated.ReaderWaits(); })) << "the first fetch never read";
    EXPECT_TRUE(instance->IsBackgroundFetchActive());
    EXPECT_EQ(instance->GetCachedState(), kDcInProgress);
    std::atomic<int> second{-1};
    ASSERT_TRUE(instance->StartBackgroundFetch(
        quick.open(path.c_str(), O_RDONLY, 0), kDcParentPinned,
        [&](bool ok) { second = ok ? 1 : 0; }, &quick));
    ASSERT_TRUE(Eventually([&] { return second.load() >= 0; }));
    EXPECT_EQ(second.load(), 1);
    EXPECT_EQ(instance->GetCachedState(), kDcParentPinned);
    gated.Open();
    ASSERT_TRUE(Eventually([&] { return first.load() >= 0 && !manager.HasTask(location); }));
    EXPECT_EQ(first.load(), 0) << "the cancelled fetch reported completion";
    EXPECT_EQ(instance->GetCachedState(), kDcParentPinned)
        << "the cancelled fetch's end overwrote the state of the fetch that replaced it";

    GatedLocalFS gated_again(source_root_.c_str());
    instance->Destroy();
    std::atomic<int> withdrawn{-1};
    ASSERT_TRUE(instance->StartBackgroundFetch(
        gated_again.open(path.c_str(), O_RDONLY, 0), kDcPinned,
        [&](bool ok) { withdrawn = ok ? 1 : 0; }, &gated_again));
    ASSERT_TRUE(Eventually([&] { return gated_again.ReaderWaits(); }));
    instance->CancelBackgroundFetch();
    gated_again.Open();
    ASSERT_TRUE(Eventually([&] { return withdrawn.load() >= 0 && !manager.HasTask(location); }));
    EXPECT_EQ(withdrawn.load(), 0);
    EXPECT_EQ(instance->GetCachedState(), kDcUnpinned);
  }
  EXPECT_TRUE(StoredList(cache_dir(), kDcPinningClass).empty());
}

// A file pin that a stop interrupts stays listed and is fetched again at the next start; one
// the user withdrew is not; one that ended leaves the list. Pinned directories are listed by
// location until unpinned. Reads are slowed by a FAKE (FaultyLocalFS with a delay) so that the
// stop lands mid-fetch.
TEST_F(PinFixture, UnfinishedFilePinsResumeAndWithdrawnOnesDoNot) {
  MakeTree(9, 2);  // /d/f2 and /d/f6 take three fetch pieces, /d/f1 one
  const std::string slow = "/d/f2";
  const std::string withdrawn = "/d/f6";
  const std::string whole = "/d/f1";
  const std::string unpinned_later = "/d/sub/g4";
  auto location = [](const std::string& path) { return "s3://bucket" + path; };
  {
    FaultyLocalFS fs(source_root_.c_str(), 1000);
    PinSource source = Source(&fs);
    DiskCacheInstanceManager manager(cache_dir(), 3);
    ASSERT_TRUE(manager.FetchInBackground(source, slow, kDcPinned));
    ASSERT_TRUE(manager.FetchInBackground(source, unpinned_later, kDcPinned));
    ASSERT_TRUE(manager.FetchInBackground(source, withdrawn, kDcPinned));
    manager.CancelFileFetch(location(withdrawn));
    std::atomic<bool> done{false};
    LocalClientFS quick(source_root_.c_str());
    ASSERT_TRUE(manager.FetchInBackground(Source(&quick), whole, kDcPinned,
                                          [&](bool ok) { done = ok; }));
    ASSERT_TRUE(Eventually([&] { return done.load(); }));
    EXPECT_EQ(manager.GetCachedState(location(slow), source.etag(slow)), kDcInProgress);
  }  // stops the slow fetch
  EXPECT_EQ(StoredList(cache_dir(), kDcPinningClass),
            (std::vector<std::string>{location(slow), location(unpinned_later)}));

  LocalClientFS fs(source_root_.c_str());
  PinSource source = Source(&fs);
  {
    DiskCacheInstanceManager manager(cache_dir(), 2);
    EXPECT_EQ(manager.GetCachedState(location(slow), source.etag(slow)), kDcNotCached)
        << "an interrupted pin reads as not cached until it resumes";
    // Unpinned by the user before the resume: stays unpinned.
    manager.WithdrawFilePin(location(unpinned_later));
    EXPECT_TRUE(manager.ResumePins(source).empty()) << "no directory was pinned";
    EXPECT_FALSE(manager.HasTask(location(unpinned_later)));
    EXPECT_TRUE(Eventually([&] {
      return manager.GetCachedState(location(slow), source.etag(slow)) == kDcPinned;
    }));
    EXPECT_NE(manager.GetCachedState(location(withdrawn), source.etag(withdrawn)), kDcPinned);
    EXPECT_EQ(manager.GetCachedState(location(whole), source.etag(whole)), kDcPinned);
    EXPECT_TRUE(Eventually([&] { return !manager.HasTask(location(slow)); }));
    PinAndWait(manager, source);
  }
  EXPECT_TRUE(StoredList(cache_dir(), kDcPinningClass).empty());
  EXPECT_EQ(StoredList(cache_dir(), kDcMonitoredClass), std::vector<std::string>{location("/d")});
  {
    DiskCacheInstanceManager manager(cache_dir(), 2);
    CheckServedBytes(manager, source);
    manager.UnpinDirectory(source, "/d");
  }
  EXPECT_TRUE(StoredList(cache_dir(), kDcMonitoredClass).empty());
}

// A child pins (slowly) and is killed mid-fetch; a second child evicts and re-inserts ranges in
// a loop and is killed. After each, a restart never serves a wrong byte and the pin resumes.
TEST_F(PinFixture, SigkillDuringFetchAndEvictionNeverServesWrongBytes) {
  MakeTree(12, 3);
  FaultyLocalFS slow(source_root_.c_str(), 15);  // fake: slow reads so the kill lands mid-fetch
  LocalClientFS fs(source_root_.c_str());
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "kill during fetch" : "kill during eviction");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      DiskCacheInstanceManager manager(cache_dir(), 2);
      if (round == 0) {
        manager.PinDirectory(Source(&slow), "/d");
        sleep(30);
      } else {
        PinSource source = Source(&fs);
        std::mt19937_64 rng(7);
        std::vector<std::shared_ptr<DiskCache>> caches;
        for (const auto& [path, bytes] : contents_) {
          caches.push_back(manager.GetInstance(source.location_prefix + path, source.etag(path)));
        }
        for (int step = 0; step < 1000000; ++step) {
          auto it = contents_.begin();
          std::advance(it, static_cast<long>(rng() % contents_.size()));
          auto& cache = caches[static_cast<size_t>(std::distance(contents_.begin(), it))];
          const uint64_t size = it->second.size();
          const uint64_t a = rng() % size;
          const uint64_t b = std::min(size - 1, a + rng() % 70000);
          if (rng() % 2 == 0) {
            cache->EvictRange(a, b);
          } else {
            cache->Insert(it->second.data() + a, a, b - a + 1, false);
          }
        }
      }
      _exit(0);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(round == 0 ? 400 : 700));
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));

    DiskCacheInstanceManager manager(cache_dir(), 2);
    PinSource source = Source(&fs);
    CheckServedBytes(manager, source);
    if (round == 0) {
      auto pins = manager.ResumePins(source);
      ASSERT_EQ(pins.size(), 1u);
      ASSERT_TRUE(pins[0]->Wait(60000));
      EXPECT_TRUE(pins[0]->Succeeded());
      EXPECT_EQ(CheckServedBytes(manager, source), static_cast<int>(contents_.size()));
      manager.UnpinDirectory(source, "/d");
    }
  }
}

// A fake over the local tree whose directory listings wait at a gate the test opens (bounded),
// so that a listing can be held while the test acts around it.
class GatedListingFS : public LocalClientFS {
 public:
  explicit GatedListingFS(const char* root) : LocalClientFS(root) {}
  int readDir(const char* path, DirListing& listing, bool prefetch) override {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      ++listings_;
      changed_.notify_all();
      changed_.wait_for(lock, std::chrono::seconds(30), [&] { return open_; });
    }
    return LocalClientFS::readDir(path, listing, prefetch);
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  int Listings() {
    std::lock_guard<std::mutex> lock(mutex_);
    return listings_;
  }
  bool AwaitListing() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return listings_ > 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  int listings_ = 0;
};

// A pin asked for by the volume walks the tree on the cache's workers, not on the asking
// thread; an unpin that follows at once stops that walk and waits for it, so the tree ends
// unpinned with nothing fetched. A walk started again afterwards pins every file.
TEST_F(PinFixture, BackgroundPinWalksOnAWorkerAndAFollowingUnpinStopsIt) {
  MakeTree(12, 3);
  GatedListingFS fs(source_root_.c_str());
  PinSource source = Source(&fs);
  DiskCacheInstanceManager manager(cache_dir(), 2);
  manager.PinDirectoryInBackground(source, "/d");
  // Returned with the listing still held at the gate: the walk is not the caller's.
  ASSERT_TRUE(fs.AwaitListing());
  std::thread unpin([&] { manager.UnpinDirectory(source, "/d"); });
  // Room for the unpin to reach the held walk before the gate opens; the outcome checked
  // below must hold whichever of the two comes first.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  fs.Open();
  unpin.join();
  for (const auto& [path, bytes] : contents_) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(manager.HasTask(source.location_prefix + path));
    const uint32_t state =
        manager.GetCachedState(source.location_prefix + path, source.etag(path));
    EXPECT_NE(state, kDcParentPinned);
    EXPECT_NE(state, kDcInProgress);
  }
  EXPECT_FALSE(manager.IsMonitored("s3://bucket/d"));
  EXPECT_EQ(manager.GetCachedState("s3://bucket/d", "", true), kDcUnpinned);

  manager.PinDirectoryInBackground(source, "/d");
  for (const auto& [path, bytes] : contents_) {
    SCOPED_TRACE(path);
    const std::string location = source.location_prefix + path;
    uint32_t state = kDcNotCached;
    for (int i = 0; i < 600 && state != kDcParentPinned; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      state = manager.GetCachedState(location, source.etag(path));
    }
    EXPECT_EQ(state, kDcParentPinned);
  }
  EXPECT_TRUE(manager.IsMonitored("s3://bucket/d"));
}

// A pin takes the whole tree however deep it is: a file 100 levels below the pinned directory
// is fetched like one at its top.
TEST_F(PinFixture, PinTakesTreesOfAnyDepth) {
  std::string rel = "/d";
  for (int level = 0; level < 100; ++level) {
    rel += "/l" + std::to_string(level);
  }
  contents_["/d/top"] = ObjectBytes(500, 1);
  contents_[rel + "/deep"] = ObjectBytes(700, 2);
  std::filesystem::create_directories(source_root_ + rel);
  WriteTree();
  LocalClientFS fs(source_root_.c_str());
  PinSource source = Source(&fs);
  DiskCacheInstanceManager manager(cache_dir(), 2);
  auto pin = manager.PinDirectory(source, "/d");
  ASSERT_TRUE(pin->Wait(60000));
  EXPECT_TRUE(pin->Succeeded());
  EXPECT_EQ(pin->Completed(), 2u);
  for (const auto& [path, bytes] : contents_) {
    SCOPED_TRACE(path);
    EXPECT_EQ(manager.GetCachedState(source.location_prefix + path, source.etag(path)),
              kDcParentPinned);
  }
  EXPECT_EQ(manager.GetCachedState("s3://bucket" + rel, "", true), kDcPinned);
}

// The fetch workers: a count in any base, else half the processors up to 10 (at least one).
TEST(PinThreadsTest, CountFromTheVariableOrTheProcessors) {
  const unsigned processors = std::thread::hardware_concurrency();
  const unsigned fallback = processors == 0 ? 10 : std::max(1u, std::min(processors / 2, 10u));
  struct Case {
    const char* value;  // null: unset
    unsigned expected;
  };
  const Case kCases[] = {
      {"3", 3},         {"0x10", 16},    {"020", 16},         {"12 threads", 12},
      {"0", fallback},  {"many", fallback}, {"", fallback},   {nullptr, fallback},
      {"100000", 64},
  };
  const char* before = getenv("TOVI_PIN_THREADS");
  const std::string kept = before != nullptr ? before : "";
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.value != nullptr ? c.value : "(unset)");
    if (c.value != nullptr) {
      setenv("TOVI_PIN_THREADS", c.value, 1);
    } else {
      unsetenv("TOVI_PIN_THREADS");
    }
    EXPECT_EQ(PinThreadsFromEnvironment(), c.expected);
  }
  if (before != nullptr) {
    setenv("TOVI_PIN_THREADS", kept.c_str(), 1);
  } else {
    unsetenv("TOVI_PIN_THREADS");
  }
}

}  // namespace
}  // namespace tovi
