// Start-up and exit order of the process-wide services. The services report their creation and
// destruction to recording observers (a test hook of each service library: a recording
// stand-in that only notes the event names), so the order is checked on the real objects.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <thread>
#include <mutex>
#include <string>
#include <vector>

#include "tovifs/alternatefs/tests/CoreFixture.h"
#include "tovifs/alternatefs/PosixCalls.h"
#include "tovifs/clientfs/HandleClientFile.h"
#include "tovifs/foundation/ProcessLogger.h"
#include "tovifs/foundation/ServiceObserver.h"
#include "tovifs/diskcache/DiskCacheInstanceManager.h"
#include "tovifs/diskcache/DiskUsageAggregator.h"
#include "tovifs/files/WriteCache.h"
#include "tovifs/notify/NotificationMonitor.h"
#include "tovifs/notify/NotificationsDispatchHub.h"
#include "tovifs/notify/SyncInfoCache.h"
#include "tovifs/read/ColdCacheManager.h"
#include "tovifs/read/GlobalCacheStatistics.h"
#include "tovifs/read/ReaderStrategySelector.h"

namespace tovi {
namespace {

std::mutex g_events_mutex;  // guards g_events
std::vector<std::string> g_events;

void Record(const char* event) {
  std::lock_guard<std::mutex> lock(g_events_mutex);
  g_events.emplace_back(event);
}

std::vector<std::string> TakeEvents() {
  std::lock_guard<std::mutex> lock(g_events_mutex);
  std::vector<std::string> events;
  events.swap(g_events);
  return events;
}

// Installs the recording observers for the life of a test.
class RecordingObservers {
 public:
  RecordingObservers() {
    TakeEvents();
    SetServiceObserver(&Record);
  }
  ~RecordingObservers() {
    SetServiceObserver(nullptr);
  }
};

class LifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("TOVI_OPTIONS");
    OptionSet::Global().LoadDefaults();
  }
  void TearDown() override { OptionSet::Global().LoadDefaults(); }
};

TEST_F(LifecycleTest, ServicesComeUpAndGoDownInOrder) {
  struct Case {
    bool notifications;
    std::vector<std::string> start;
    std::vector<std::string> stop;
  };
  const std::vector<std::string> kStartBase = {
      "InitDiskCache", "StartDiskUsageAggregator", "ReaderStrategySelector::Create",
      "ColdCacheManager::Create", "CreateGlobalCacheStatistics"};
  const std::vector<std::string> kStopBase = {
      "WriteCache::DestroyInstance",  "ShutdownDiskCacheFetchManager",
      "StopDiskUsageAggregator",      "ShutdownDiskCache",
      "ReaderStrategySelector::Destroy", "ColdCacheManager::Destroy",
      "ReportAndFreeGlobalCacheStatistics"};
  auto join = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const Case kCases[] = {
      {false, kStartBase, kStopBase},
      {true,
       join(join(kStartBase, {"NotificationMonitor::Init", "NotificationsDispatchHub::Init",
                              "InitSyncInfoCache"}),
            {"NotificationsDispatchHub::LoadConfig", "NotificationMonitor::LoadConfig"}),
       join(kStopBase, {"NotificationMonitor::Destroy", "NotificationsDispatchHub::Destroy",
                        "FreeSyncInfoCache"})},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.notifications ? "notifications on" : "notifications off");
    RecordingObservers observers;
    OptionSet::Global().notification_enable = c.notifications;
    auto core = std::make_unique<AlternateFS>();
    EXPECT_EQ(TakeEvents(), c.start);
    EXPECT_NE(ReaderStrategySelector::Instance(), nullptr);
    EXPECT_NE(GetDiskCacheInstanceManager(), nullptr);
    EXPECT_EQ(NotificationsDispatchHub::Instance() != nullptr, c.notifications);

    core->Shutdown();
    EXPECT_EQ(TakeEvents(), c.stop);
    EXPECT_EQ(ReaderStrategySelector::Instance(), nullptr);
    EXPECT_EQ(ColdCacheManager::Instance(), nullptr);
    EXPECT_EQ(GetGlobalCacheStatistics(), nullptr);
    EXPECT_EQ(GetDiskCacheInstanceManager(), nullptr);
    EXPECT_EQ(NotificationsDispatchHub::Instance(), nullptr);
    EXPECT_EQ(OptionSet::Global().mode, kOptionModeShutDown);

    core->Shutdown();  // only the first run does anything
    core.reset();      // and the destructor finds the services already down
    EXPECT_TRUE(TakeEvents().empty());
    EXPECT_EQ(OptionSet::Global().mode, kOptionModeDestroyed);
    OptionSet::Global().LoadDefaults();
  }
}

TEST_F(LifecycleTest, DestructorWithoutShutdownRunsTheShortForm) {
  RecordingObservers observers;
  auto core = std::make_unique<AlternateFS>();
  TakeEvents();
  core.reset();
  // The short form closes uploads but leaves the disk cache, readers, cold cache and
  // statistics to the exit handler.
  EXPECT_EQ(TakeEvents(), std::vector<std::string>{"WriteCache::DestroyInstance"});
  EXPECT_NE(ReaderStrategySelector::Instance(), nullptr);
  EXPECT_EQ(AlternateFS::Global(), nullptr);
  // Tidy the process-wide services for the next test.
  ShutdownDiskCache();
  StopDiskUsageAggregator();
  ReaderStrategySelector::Destroy();
  ColdCacheManager::Destroy();
  ReportAndFreeGlobalCacheStatistics();
}

TEST_F(LifecycleTest, StartUpReadsOptionsAndHandsOnTheChunkSize) {
  setenv("TOVI_DL_CHUNK_SZ", "3", 1);
  OptionSet::Global().closekeepcache = 5;
  OptionSet::Global().fileprefetch = false;
  {
    AlternateFS core;
    EXPECT_EQ(core.CloseKeepTicks(), 5);
    ASSERT_NE(ReaderStrategySelector::Instance(), nullptr);
    // The chunk size is computed once per process: whatever the first start-up saw.
    EXPECT_GE(ReaderStrategySelector::Instance()->DownloadChunkSize(), 1u << 20);
    EXPECT_LE(ReaderStrategySelector::Instance()->DownloadChunkSize(), 16u << 20);
    EXPECT_EQ(core.RootFS(), core.LocalFS());
    core.Shutdown();
  }
  unsetenv("TOVI_DL_CHUNK_SZ");
}

TEST_F(LifecycleTest, ShutdownKeepsOpenFilesOpenAndEmptiesTheTables) {
  testing::TempDir dir;
  std::string path = dir.Write("f", "abc");
  AlternateFS core;
  ClientFilePtr file = core.wrap_open(path.c_str(), O_RDONLY, 0);
  ASSERT_TRUE(file);
  core.Shutdown();
  EXPECT_EQ(core.DescriptorCount(), 0u);
  char buffer[3];
  EXPECT_EQ(file->pread(buffer, 3, 0), 3);  // the file object itself is still open
}

TEST_F(LifecycleTest, RecordsStartUpStatisticsAndExit) {
  testing::TempDir dir;
  dir.Write("ten", "0123456789");
  OptionSet::Global().loglevel = kLogDebug;  // admits the level-3 records on standard error
  ::testing::internal::CaptureStderr();
  {
    AlternateFS core;
    core.AddTestClouds(true);
    std::string path = "/tovi/testLocal/=" + dir.File("ten");
    ClientFilePtr file = core.wrap_open(path.c_str(), O_RDONLY, 0);
    ASSERT_TRUE(file);
    char buffer[5];
    ASSERT_EQ(file->read(buffer, 5), 5);
    int fd = dynamic_cast<HandleClientFile*>(file.get())->getFd();
    file.reset();
    ASSERT_TRUE(core.CloseDescriptor(fd));
  }
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Start-up: \n"), std::string::npos) << err;
  EXPECT_NE(err.find("exit: \n"), std::string::npos) << err;
  // One cloud read of a 10-byte file, accounted at its close.
  size_t stats = err.find("Stats: Activity 1 Cloud:  raw: up 0=0 down 1=");
  ASSERT_NE(stats, std::string::npos) << err;
  EXPECT_NE(err.find("/10 ", stats), std::string::npos) << err;
}

// A child made with fork(2) after the readers were used gets a reader selector, a cold-cache
// manager and cache statistics of its own, and uses them at once, although a thread of the
// parent held a cold cache's lock at the fork (the child does not have that thread). A real
// fork; the child reports what it found in its exit status.
TEST_F(LifecycleTest, AForkedChildMakesTheReadServicesAgainAndUsesThem) {
  auto core = std::make_unique<AlternateFS>();
  ReaderStrategySelector* selector = ReaderStrategySelector::Instance();
  ColdCacheManager* manager = ColdCacheManager::Instance();
  GlobalCacheStatistics* stats = GetGlobalCacheStatistics();
  ASSERT_NE(selector, nullptr);
  ASSERT_NE(manager, nullptr);
  ASSERT_NE(stats, nullptr);
  const uint64_t chunk_size = selector->DownloadChunkSize() + (1u << 20);
  selector->SetDownloadChunkSize(chunk_size);
  const int reader = 0;
  selector->RegisterReader(&reader, "clip.bin", 64u << 20);
  selector->GetPlan(&reader, 0, 4096);
  ASSERT_NE(selector->CurrentStrategy(&reader), "");
  stats->RecordRead(3, 3, 4096, false);
  RemoteObjectInfo info;
  info.size = 64u << 20;
  info.path = "s3://bucket/clip.bin";
  info.etag = "\"one\"";
  std::shared_ptr<ColdCache> cache = manager->GetColdCache(info);
  ASSERT_NE(cache, nullptr);

  // A parent's thread inside the cold cache while the process forks.
  std::mutex gate_mutex;  // guards held, release
  std::condition_variable gate;
  bool held = false;
  bool release = false;
  std::thread holder([&] {
    std::lock_guard<std::recursive_mutex> inside(cache->Mutex());
    std::unique_lock<std::mutex> lock(gate_mutex);
    held = true;
    gate.notify_all();
    gate.wait_for(lock, std::chrono::minutes(5), [&] { return release; });
  });
  {
    std::unique_lock<std::mutex> lock(gate_mutex);
    ASSERT_TRUE(gate.wait_for(lock, std::chrono::minutes(2), [&] { return held; }));
  }

  enum Found {
    kAllFresh = 0,
    kSameSelector,
    kChunkSizeLost,
    kReaderInherited,
    kSameManager,
    kSameColdCache,
    kColdCacheNotEmpty,
    kSameStatistics,
    kStatisticsInherited,
  };
  const pid_t child = fork();
  ASSERT_GE(child, 0) << strerror(errno);
  if (child == 0) {
    ReaderStrategySelector* own_selector = ReaderStrategySelector::Instance();
    ColdCacheManager* own_manager = ColdCacheManager::Instance();
    GlobalCacheStatistics* own_stats = GetGlobalCacheStatistics();
    if (own_selector == nullptr || own_selector == selector) _exit(kSameSelector);
    if (own_selector->DownloadChunkSize() != chunk_size) _exit(kChunkSizeLost);
    if (!own_selector->CurrentStrategy(&reader).empty()) _exit(kReaderInherited);
    own_selector->RegisterReader(&reader, "clip.bin", 64u << 20);
    own_selector->GetPlan(&reader, 0, 4096);
    if (own_manager == nullptr || own_manager == manager) _exit(kSameManager);
    std::shared_ptr<ColdCache> own_cache = own_manager->GetColdCache(info);
    if (own_cache == nullptr || own_cache == cache) _exit(kSameColdCache);
    if (own_cache->Size() != 0) _exit(kColdCacheNotEmpty);
    own_manager->RemoveColdCache(info.path);
    if (own_stats == nullptr || own_stats == stats) _exit(kSameStatistics);
    if (own_stats->TotalReads() != 0) _exit(kStatisticsInherited);
    own_stats->RecordRead(3, 3, 4096, false);
    _exit(kAllFresh);
  }
  {
    std::lock_guard<std::mutex> lock(gate_mutex);
    release = true;
  }
  gate.notify_all();
  holder.join();

  // Bounded: a child that waits on a lock of the parent's thread is killed and reported.
  int status = 0;
  pid_t ended = 0;
  for (int waited_ms = 0; waited_ms < 120000; waited_ms += 20) {
    ended = waitpid(child, &status, WNOHANG);
    if (ended != 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (ended == 0) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    ADD_FAILURE() << "the forked child did not end within 120 s (it waits on a parent's lock)";
  } else {
    ASSERT_EQ(ended, child);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    const char* const kFound[] = {
        "fresh services",       "the parent's selector", "the chunk size lost",
        "the parent's readers", "the parent's manager",  "the parent's cold cache",
        "a cold cache with chunks", "the parent's statistics", "the parent's counts"};
    const int code = WEXITSTATUS(status);
    EXPECT_EQ(code, kAllFresh) << "the child found "
                               << (code < 9 ? kFound[code] : "an unknown status");
  }
  // The parent's own services are untouched.
  EXPECT_EQ(ReaderStrategySelector::Instance(), selector);
  EXPECT_EQ(ColdCacheManager::Instance(), manager);
  EXPECT_EQ(GetGlobalCacheStatistics(), stats);
  EXPECT_EQ(stats->TotalReads(), 1u);
  cache.reset();
  core->Shutdown();
}

}  // namespace
}  // namespace tovi
