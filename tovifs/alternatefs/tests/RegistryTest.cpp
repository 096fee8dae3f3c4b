// The open-path registry, close tracking, the per-process read-ahead registry and the debug
// tracking patterns.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "tovifs/alternatefs/AlternateFS.h"
#include "tovifs/alternatefs/CloseTracker.h"
#include "tovifs/alternatefs/FilePrefetchCache.h"
#include "tovifs/alternatefs/OpenPathRegistry.h"
#include "tovifs/metadata/ReadAheadObjLevelCache.h"

namespace tovi {
namespace {

TEST(OpenPathRegistryTest, DescriptorsEntriesAndFlags) {
  OpenPathRegistry registry;
  registry.AddDescriptor(5, "/p");
  registry.AddDescriptor(6, "/p");
  EXPECT_TRUE(registry.SetDeleteAfterClose("/p", true));
  EXPECT_FALSE(registry.SetDeleteAfterClose("/none", true));
  registry.AddAlias(6, 300);
  EXPECT_EQ(registry.Descriptors("/p"), (std::set<int>{5, 6, 300}));
  registry.MoveDescriptor(300, 301);
  EXPECT_FALSE(registry.HasDescriptor(300));
  EXPECT_TRUE(registry.HasDescriptor(301));

  struct Step {
    int fd;
    uint64_t left;
    bool flag;
  };
  const Step kSteps[] = {{5, 2, true}, {99, 0, false}, {6, 1, true}, {301, 0, true}};
  for (const Step& s : kSteps) {
    SCOPED_TRACE(s.fd);
    auto [left, flag] = registry.RemoveDescriptor(s.fd);
    EXPECT_EQ(left, s.left);
    EXPECT_EQ(flag, s.flag);
  }
  EXPECT_EQ(registry.EntryCount(), 0u);  // the last descriptor took the entry with it
}

TEST(OpenPathRegistryTest, RenameMovesTheEntryAndAnOwnedEntryOutlivesItsDescriptors) {
  OpenPathRegistry registry;
  registry.AddDescriptor(7, "/old");
  registry.RenamePath("/old", "/new");
  EXPECT_EQ(registry.CountDescriptors("/old"), 0u);
  EXPECT_EQ(registry.Descriptors("/new"), std::set<int>{7});

  ASSERT_TRUE(registry.LockPath("/new", true));
  registry.RemoveDescriptor(7);
  // The opener still owns the path: a second opener must keep waiting for it.
  EXPECT_TRUE(registry.LockPath("/new", false));
  registry.ReleasePath("/new");
  EXPECT_EQ(registry.EntryCount(), 0u);
}

TEST(OpenPathRegistryTest, RenameDuringAnOpenLeavesTheOwnerOnTheOldName) {
  OpenPathRegistry registry;
  registry.AddDescriptor(3, "/a");
  ASSERT_TRUE(registry.LockPath("/a", true));  // an open of "/a" is in progress
  registry.RenamePath("/a", "/b");
  EXPECT_EQ(registry.Descriptors("/b"), std::set<int>{3});
  EXPECT_TRUE(registry.Descriptors("/a").empty());
  registry.ReleasePath("/a");  // the opener's release still finds its entry
  // Another thread can own both names now; nothing is left owned.
  std::thread other([&] {
    EXPECT_TRUE(registry.LockPath("/a", true));
    EXPECT_TRUE(registry.LockPath("/b", true));
    registry.ReleasePath("/a");
    registry.ReleasePath("/b");
  });
  other.join();
  registry.RemoveDescriptor(3);
  EXPECT_EQ(registry.EntryCount(), 0u);
}

TEST(CloseTrackerTest, SecondCloseOfAPathWaitsForTheFirst) {
  CloseTracker tracker;
  ASSERT_TRUE(tracker.SetInClosing("/p"));
  std::atomic<bool> second_marked{false};
  std::thread second([&] {
    bool marked = tracker.SetInClosing("/p");
    second_marked.store(marked);
    if (marked) {
      tracker.SetCloseCompleted("/p");
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(second_marked.load());
  // Only the closer's own completion clears its mark.
  std::thread stranger([&] { tracker.SetCloseCompleted("/p"); });
  stranger.join();
  EXPECT_TRUE(tracker.IsClosing("/p"));
  tracker.SetCloseCompleted("/p");
  second.join();
  EXPECT_TRUE(second_marked.load());
  EXPECT_FALSE(tracker.IsClosing("/p"));
  tracker.SetCloseCompleted("/never-marked");  // only logs
  tracker.WaitForClose("/never-marked");       // returns at once
}

TEST(FilePrefetchCacheTest, OneCachePerProcessReplacedAfterItsLifetime) {
  const uint64_t start = 1'000'000'000'000'000;
  const uint64_t second = 1'000'000;
  // Made-up process ids: these two are taken as running.
  FilePrefetchCache registry(nullptr, nullptr, start, [](uint64_t) { return true; });
  auto first = registry.Get(10, start);
  EXPECT_EQ(registry.Get(10, start + 5 * second), first);
  auto other = registry.Get(20, start + 10 * second);
  EXPECT_NE(other, first);
  EXPECT_EQ(first->ProcessId(), 10u);
  // Older than 600 s, with another process present and the registry past its warm-up.
  auto renewed = registry.Get(10, start + 601 * second);
  EXPECT_NE(renewed, first);
  EXPECT_EQ(registry.Get(20, start + 602 * second), other);
  registry.Reset();
  EXPECT_EQ(registry.CacheCount(), 0u);
}

// Every program that opens a file gets a cache; a burst of short-lived ones (a build, a
// shell loop) must not leave thousands of them held for their whole lifetime.
TEST(FilePrefetchCacheTest, AtMostKMaxCachesAreHeldTheOldestLeaveFirst) {
  const uint64_t start = 1'000'000'000'000'000;
  // Made-up process ids, all taken as running.
  FilePrefetchCache registry(nullptr, nullptr, start, [](uint64_t) { return true; });
  const uint64_t programs = 4 * FilePrefetchCache::kMaxCaches;
  std::shared_ptr<ReadAheadObjLevelCache> newest;
  for (uint64_t pid = 1; pid <= programs; ++pid)
    newest = registry.Get(1000 + pid, start + pid);
  EXPECT_EQ(registry.CacheCount(), FilePrefetchCache::kMaxCaches);
  // The latest programs keep theirs; the first one gets a new cache.
  EXPECT_EQ(registry.Get(1000 + programs, start + programs + 1), newest);
  const uint64_t before = registry.CacheCount();
  auto first = registry.Get(1001, start + programs + 2);
  EXPECT_EQ(first->ProcessId(), 1001u);
  EXPECT_EQ(registry.CacheCount(), before);
}

// A child process that waits until it is ended.
class WaitingChild {
 public:
  WaitingChild() {
    pid_ = ::fork();
    if (pid_ == 0) {
      for (;;)
        ::pause();
    }
  }
  ~WaitingChild() { End(); }
  pid_t pid() const { return pid_; }
  // Ends the child and reaps it (polling, at most 60 s); false when it did not end.
  bool End() {
    if (pid_ > 0)
      ::kill(pid_, SIGKILL);
    for (int i = 0; pid_ > 0 && i < 6000; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pid_ <= 0;
  }

 private:
  pid_t pid_ = -1;
};

// Each `ls` is a new program that keeps its listing in its cache: the cache of a program that
// ended goes when the next program gets one, so listing a directory again keeps no more than
// listing it once.
TEST(FilePrefetchCacheTest, TheCacheOfAnEndedProgramIsDropped) {
  const uint64_t start = NowMicroseconds();
  FilePrefetchCache registry(nullptr, nullptr, start);
  WaitingChild ended;
  WaitingChild running;
  ASSERT_GT(ended.pid(), 0);
  ASSERT_GT(running.pid(), 0);
  registry.Get(static_cast<uint64_t>(ended.pid()), start);
  auto kept = registry.Get(static_cast<uint64_t>(running.pid()), start + 1);
  EXPECT_EQ(registry.CacheCount(), 2u);
  ASSERT_TRUE(ended.End());
  registry.Get(static_cast<uint64_t>(::getpid()), start + 2);
  EXPECT_EQ(registry.CacheCount(), 2u);  // the running child's and ours
  EXPECT_EQ(registry.Get(static_cast<uint64_t>(running.pid()), start + 3), kept);
}

// The last `ls` before the mount goes idle keeps its listing in its cache: the sweep lets it go
// without waiting for another program to come.
TEST(FilePrefetchCacheTest, TheCacheOfAnEndedProgramGoesWhileNoOtherProgramComes) {
  const uint64_t start = NowMicroseconds();
  FilePrefetchCache registry(nullptr, nullptr, start, {}, /*sweep_period_ms=*/20);
  WaitingChild ended;
  ASSERT_GT(ended.pid(), 0);
  registry.Get(static_cast<uint64_t>(ended.pid()), start);
  ASSERT_TRUE(ended.End());
  // Bounded polling: the sweep runs every 20 ms, the bound allows for a loaded machine.
  for (int i = 0; i < 6000 && registry.CacheCount() != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(registry.CacheCount(), 0u);
}

TEST(ReadAheadObjLevelCacheTest, Commands) {
  ReadAheadObjLevelCache cache(nullptr, nullptr, nullptr, 1);
  struct Case {
    const char* command;
    const char* value;
    int result;
  };
  const Case kCases[] = {
      {"disable", "1", 0},      {"no_populate", "off", 0}, {"thread_count", "2", 0},
      {"thread_count", "x", -1}, {"fileset", "a;b", 0},     {"unknown", "1", -1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(cache.HandleCommand(c.command, c.value), c.result);
  }
  EXPECT_TRUE(cache.Disabled());
  EXPECT_FALSE(cache.NoPopulate());
  EXPECT_EQ(cache.ThreadCount(), ReadAheadObjLevelCache::kMinThreadCount);
  EXPECT_EQ(cache.FileSet(), "a;b");
  EXPECT_EQ(cache.getClientFile("testLocal://=/x"), nullptr);
}

TEST(TrackedPathTest, PatternsFromTheEnvironment) {
  struct Case {
    const char* debug;  // TOVI_CLOUD_DEBUG; null: unset
    const char* track;
    const char* path;
    bool tracked;
  };
  const Case kCases[] = {
      {"1", "s3://bucket/key", "s3", true},
      {"1", "s3://bucket/key", "//bucket/key", true},
      {"1", "s3://bucket/key", "s3://bucket/key", true},
      {"1", "s3://bucket/key", "s3://bucket", false},
      {nullptr, "s3://bucket/key", "s3", false},
      {"1", "*.log", "/d/app.log", true},
      {"1", "*.log", ".log", false},
      {"1", "/tmp/*", "/tmp/x", true},
      {"1", "/tmp/*", "/tmp/", false},
      {"1", "a:b", "b", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.track << " / " << c.path);
    if (c.debug == nullptr) {
      unsetenv("TOVI_CLOUD_DEBUG");
    } else {
      setenv("TOVI_CLOUD_DEBUG", c.debug, 1);
    }
    setenv("TOVI_TRACK_DIR_OBJECT", c.track, 1);
    ResetTrackedPathsForTesting();
    EXPECT_EQ(IsTrackedPath(c.path), c.tracked);
  }
  unsetenv("TOVI_CLOUD_DEBUG");
  unsetenv("TOVI_TRACK_DIR_OBJECT");
  ResetTrackedPathsForTesting();
}

}  // namespace
}  // namespace tovi
