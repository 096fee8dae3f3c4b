// Start-up and exit order of the process-wide services. The services report their creation and
// destruction to recording observers (a test hook of each service library: a recording
// stand-in that only notes the event names), so the order is checked on the real objects.
#include <gtest/gtest.h>

#include <algorithm>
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

}  // namespace
}  // namespace tovi
