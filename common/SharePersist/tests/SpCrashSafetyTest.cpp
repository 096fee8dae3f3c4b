// The record store under crashes, damaged files and concurrent processes, on real LMDB files
// and real child processes: ending sessions early, truncated data files, lost or damaged
// control files, planted links, damaged engine records and resets beside another process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <lmdb.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/SharePersist/SharePersist.h"
#include "common/SharePersist/SpDiagnostics.h"
#include "common/SharePersist/tests/SpTestSupport.h"

namespace tovi {
namespace {

using test::AsRecord;
using test::Child;
using test::MakeRecord;

constexpr const char kControlFile[] = "sharepersist.ctl";

SpKey128 Key(const std::string& path) {
  return SpKey128::FromPath(kSpClassFileValue, path);
}

std::string ReadText(const std::string& file) {
  std::ifstream in(file);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

ino_t InodeOf(const std::string& file) {
  struct stat st {};
  return stat(file.c_str(), &st) == 0 ? st.st_ino : 0;
}

class SpCrashSafetyTest : public ::testing::Test {
 protected:
  std::string Dir() const { return dir_.path(); }
  std::string File(const char* name) const { return dir_.Sub(name); }

  test::TempDir dir_;
  test::ScopedEnv geometry_{"TOVI_DB_GEOMETRY", test::kSmallGeometry};
};

// --- Ending a read-write session early

TEST_F(SpCrashSafetyTest, EndCommitsOrAbortsAndFreesTheWriterAtOnce) {
  SharePersist store(Dir(), nullptr);
  ASSERT_TRUE(store.Good());
  struct Case {
    const char* path;
    bool abort;
    bool kept;
  };
  const Case kCases[] = {{"/committed", false, true}, {"/aborted", true, false}};
  auto rec = MakeRecord(kSpClassFileValue, 40, 0, 0x31);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    SpReadWriteSession s = store.StartReadWriteSession(HideEnum::kNoTransID, "end");
    ASSERT_TRUE(s.Put(Key(c.path), AsRecord(rec)));
    s.End(c.abort);
    EXPECT_FALSE(s.HasTransaction());
    // The session object still exists: another thread may write already.
    bool other_wrote = false;
    std::thread other([&] {
      other_wrote = store.TryStartReadWriteSession(HideEnum::kNoTransID, "try").HasTransaction();
    });
    other.join();
    EXPECT_TRUE(other_wrote);
    EXPECT_EQ(store.StartReadSession().Get(Key(c.path)) != nullptr, c.kept);
  }
}

constexpr uint32_t kSlowClass = 0x1000F7;  // expirable; only this test registers it
std::atomic<bool> g_in_pass{false};
std::atomic<bool> g_closed{false};
std::atomic<bool> g_closed_during_pass{false};

bool SlowCallback(const SpKey128&, const SpRecordBase*, SpReadWriteSession&) {
  g_in_pass = true;
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  g_closed_during_pass = g_closed.load();
  return true;
}

TEST_F(SpCrashSafetyTest, CollectionAtEndHoldsOffACloseFromAnotherThread) {
  RegisterCollectionCallback(kSlowClass, &SlowCallback);
  SharePersist store(Dir(), nullptr);
  ASSERT_TRUE(store.Good());
  auto old = MakeRecord(kSlowClass, 32, Now() - 120000, 0);  // expired two minutes ago
  ASSERT_TRUE(store.PutBase(HideEnum::kNoTransID, Key("/old"), AsRecord(old)));
  store.Control()->Store(store.Control()->lastStart, 0);  // the next pass is due

  std::thread closer([&] {
    for (int i = 0; i < 5000 && !g_in_pass; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    store.Close();
    g_closed = true;
  });
  {
    // A real transaction id: the end of the session runs a collection pass.
    SpReadWriteSession s = store.StartReadWriteSession(500, "end then close");
    ASSERT_TRUE(s.HasTransaction());
    s.End();
  }
  closer.join();
  EXPECT_TRUE(g_in_pass);
  EXPECT_FALSE(g_closed_during_pass);  // Close waited for the pass
  EXPECT_FALSE(store.Good());
}

// --- Truncated and empty data files

// Fills a new store, draws ids, closes it; returns the last id.
uint64_t FillAndClose(const std::string& dir, int records) {
  SharePersist store(dir, nullptr);
  EXPECT_TRUE(store.Good());
  auto rec = MakeRecord(kSpClassFileValue, 500, 0, 0x5C);
  {
    SpReadWriteSession s = store.StartReadWriteSession(HideEnum::kNoTransID, "fill");
    for (int i = 0; i < records; ++i)
      EXPECT_TRUE(s.Put(Key("/t" + std::to_string(i)), AsRecord(rec)));
  }
  uint64_t last = 0;
  for (int i = 0; i < 20; ++i)
    last = store.NextTransID();
  return last;
}

// Bytes of the data file in use, as its meta page tells (read without the store).
uint64_t UsedBytes(const std::string& dir) {
  MDB_env* env = nullptr;
  EXPECT_EQ(mdb_env_create(&env), 0);
  mdb_env_set_maxdbs(env, 2);
  EXPECT_EQ(mdb_env_open(env, dir.c_str(), MDB_RDONLY | MDB_NOLOCK, 0600), 0);
  MDB_envinfo info{};
  MDB_stat st{};
  mdb_env_info(env, &info);
  mdb_env_stat(env, &st);
  mdb_env_close(env);
  return (static_cast<uint64_t>(info.me_last_pgno) + 1) * st.ms_psize;
}

TEST(SpTruncatedData, AShortDataFileStartsANewStoreAndIdsGoOn) {
  struct Case {
    double kept;  // share of the used bytes left in the file
    const char* logged;
  };
  const Case kCases[] = {{0.10, "holds"}, {0.50, "holds"}, {0.99, "holds"}, {0.0, "is empty"}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.kept);
    test::TempDir dir;
    test::ScopedEnv geometry("TOVI_DB_GEOMETRY", test::kSmallGeometry);
    const uint64_t last = FillAndClose(dir.path(), 2000);
    const uint64_t used = UsedBytes(dir.path());
    ASSERT_GT(used, uint64_t{100} * 4096);
    const std::string data = dir.Sub(kSpDataFileName);
    const ino_t inode = InodeOf(data);
    ASSERT_EQ(truncate(data.c_str(), static_cast<off_t>(used * c.kept)), 0);
    testing::internal::CaptureStderr();
    SharePersist store(dir.path(), nullptr);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(store.Good()) << err;
    EXPECT_NE(err.find(c.logged), std::string::npos) << err;
    EXPECT_EQ(InodeOf(data), inode);  // started anew in place
    {
      SpReadSession s = store.StartReadSession();
      EXPECT_EQ(s.RecordCount(), 1);
      EXPECT_EQ(s.Get(Key("/t1")), nullptr);
    }
    // The new store is usable all through: a walk and writes, no engine abort.
    auto rec = MakeRecord(kSpClassFileValue, 500, 0, 0x5D);
    ASSERT_TRUE(store.PutBase(HideEnum::kNoTransID, Key("/new"), AsRecord(rec)));
    EXPECT_GT(store.NextTransID(), last);
  }
}

// A data file of random bytes is refused by the engine at every start: it is moved aside (kept
// for a look, named in the ERROR line with the new store's file) and a new store starts, once.
TEST(SpRejectedData, ADataFileOfRandomBytesIsMovedAsideAndANewStoreStarts) {
  struct Case {
    const char* name;
    int filled;  // records of an earlier store under the random bytes (0: none)
    size_t size;
  };
  const Case kCases[] = {{"random file only", 0, 64 * 1024}, {"store overwritten", 500, 0}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    test::ScopedEnv geometry("TOVI_DB_GEOMETRY", test::kSmallGeometry);
    const std::string data = dir.Sub(kSpDataFileName);
    uint64_t last = 0;
    size_t size = c.size;
    if (c.filled > 0) {
      last = FillAndClose(dir.path(), c.filled);
      struct stat st {};
      ASSERT_EQ(stat(data.c_str(), &st), 0);
      size = static_cast<size_t>(st.st_size);
    }
    std::string noise(size, '\0');
    uint32_t x = 0x9E3779B9u;
    for (char& ch : noise) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      ch = static_cast<char>(x);
    }
    std::ofstream(data, std::ios::binary | std::ios::trunc) << noise;
    for (int start = 0; start < 2; ++start) {
      SCOPED_TRACE(start == 0 ? "first start" : "second start");
      testing::internal::CaptureStderr();
      SharePersist store(dir.path(), nullptr);
      const std::string err = testing::internal::GetCapturedStderr();
      ASSERT_TRUE(store.Good()) << err;
      auto rec = MakeRecord(kSpClassFileValue, 500, 0, 0x5E);
      ASSERT_TRUE(store.PutBase(HideEnum::kNoTransID, Key("/new"), AsRecord(rec)));
      EXPECT_GT(store.NextTransID(), last);
      std::vector<std::string> aside;
      for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(std::string(kSpDataFileName) + ".broken-", 0) == 0)
          aside.push_back(entry.path().string());
      }
      ASSERT_EQ(aside.size(), 1u);  // moved once, at the first start only
      EXPECT_EQ(ReadText(aside[0]), noise);
      if (start == 0) {
        EXPECT_NE(err.find("ERROR"), std::string::npos) << err;
        EXPECT_NE(err.find(data + " cannot be used"), std::string::npos) << err;
        EXPECT_NE(err.find("moved to " + aside[0]), std::string::npos) << err;
      } else {
        EXPECT_EQ(err.find("cannot be used"), std::string::npos) << err;
        EXPECT_NE(store.StartReadSession().Get(Key("/new")), nullptr);
      }
    }
  }
}

TEST_F(SpCrashSafetyTest, AShortDataFileIsLeftAloneWhileAnotherProcessHoldsIt) {
  FillAndClose(Dir(), 2000);
  const uint64_t used = UsedBytes(Dir());
  const std::string path = Dir();
  Child holder([&](Child& self) {
    auto* store = new SharePersist(path, nullptr);  // never closed: the child just exits
    self.TellParent(store->Good() ? 'o' : 'f');
    self.WaitParent();
    _exit(0);
    return 0;
  });
  ASSERT_EQ(holder.WaitChild(), 'o');
  const std::string data = File(kSpDataFileName);
  const ino_t inode = InodeOf(data);
  const off_t cut = static_cast<off_t>(used / 2);
  ASSERT_EQ(truncate(data.c_str(), cut), 0);
  testing::internal::CaptureStderr();
  {
    SharePersist store(Dir(), nullptr);
    EXPECT_FALSE(store.Good());
  }
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("another process holds it"), std::string::npos) << err;
  struct stat st {};
  ASSERT_EQ(stat(data.c_str(), &st), 0);
  EXPECT_GE(st.st_size, cut);  // neither emptied nor replaced
  EXPECT_EQ(InodeOf(data), inode);
  holder.Tell('x');
  EXPECT_EQ(holder.Wait(), 0);
}

// --- Transaction ids after lost and damaged control files

TEST_F(SpCrashSafetyTest, IdsAreNeverReissuedAfterAKillAndALostControlFile) {
  const std::string path = Dir();
  Child killed([&](Child& self) {
    auto* store = new SharePersist(path, nullptr);
    if (!store->Good())
      return 10;
    uint64_t ids[3000];
    for (uint64_t& id : ids)
      id = store->NextTransID();
    self.WriteToParent(ids, sizeof(ids));
    raise(SIGKILL);  // no close: nothing is written back
    return 11;
  });
  const std::string bytes = killed.ReadAll();
  EXPECT_EQ(killed.Wait(), -1);  // killed
  ASSERT_EQ(bytes.size(), 3000 * sizeof(uint64_t));
  const auto* ids = reinterpret_cast<const uint64_t*>(bytes.data());
  const uint64_t highest = *std::max_element(ids, ids + 3000);
  ASSERT_EQ(unlink(File(kControlFile).c_str()), 0);
  SharePersist store(Dir(), nullptr);
  ASSERT_TRUE(store.Good());
  EXPECT_GT(store.NextTransID(), highest);
}

TEST_F(SpCrashSafetyTest, AControlFileWithoutItsMarkIsSetUpFromTheStore) {
  uint64_t last = 0;
  {
    SharePersist store(Dir(), nullptr);
    for (int i = 0; i < 10; ++i)
      last = store.NextTransID();
  }
  {
    // All-ones: a counter about to wrap and a mark that is not ours.
    std::ofstream out(File(kControlFile), std::ios::binary | std::ios::trunc);
    out << std::string(4096, '\xFF');
  }
  testing::internal::CaptureStderr();
  SharePersist store(Dir(), nullptr);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(store.Good());
  EXPECT_NE(err.find("carries no valid mark"), std::string::npos) << err;
  const uint64_t first = store.NextTransID();
  EXPECT_GT(first, last);
  EXPECT_EQ(store.NextTransID(), first + 1);
  EXPECT_EQ(store.Control()->Load(store.Control()->owner), 0u);
}

TEST_F(SpCrashSafetyTest, IdsDrawnInsideAWriteSessionAreReservedByIt) {
  uint64_t last = 0;
  {
    SharePersist store(Dir(), nullptr);
    SpReadWriteSession s = store.StartReadWriteSession(HideEnum::kNoTransID, "draw");
    // More than one reservation block, all while this thread holds the write mutex.
    for (uint64_t i = 0; i < kSpTransIdBlock + 10; ++i)
      last = store.NextTransIDInSession(s);
    EXPECT_NE(last, HideEnum::kNoTransID);
    s.End(true);  // aborted: the reservation is kept all the same
  }
  ASSERT_EQ(unlink(File(kControlFile).c_str()), 0);
  SharePersist store(Dir(), nullptr);
  EXPECT_GT(store.NextTransID(), last);
}

// --- The directory and the store's files

TEST(SpStoreDirectory, OnlyAPrivateDirectoryWithoutLinksIsUsed) {
  struct Case {
    const char* name;
    std::function<std::string(const test::TempDir& dir, const std::string& victim)> prepare;
  };
  const Case kCases[] = {
      {"world-writable directory",
       [](const test::TempDir& dir, const std::string&) {
         chmod(dir.path().c_str(), 0777);
         return dir.path();
       }},
      {"group-writable directory",
       [](const test::TempDir& dir, const std::string&) {
         chmod(dir.path().c_str(), 0770);
         return dir.path();
       }},
      {"directory is a link",
       [](const test::TempDir& dir, const std::string&) {
         mkdir(dir.Sub("real").c_str(), 0700);
         symlink(dir.Sub("real").c_str(), dir.Sub("link").c_str());
         return dir.Sub("link");
       }},
      {"planted lock file link",
       [](const test::TempDir& dir, const std::string& victim) {
         symlink(victim.c_str(), dir.Sub(kSpLockFileName).c_str());
         return dir.path();
       }},
      {"planted data file link",
       [](const test::TempDir& dir, const std::string& victim) {
         symlink(victim.c_str(), dir.Sub(kSpDataFileName).c_str());
         return dir.path();
       }},
      {"planted control file link",
       [](const test::TempDir& dir, const std::string& victim) {
         symlink(victim.c_str(), dir.Sub(kControlFile).c_str());
         return dir.path();
       }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    test::TempDir outside;
    const std::string victim = outside.Sub("victim");
    std::ofstream(victim) << "precious";
    test::TempDir dir;
    test::ScopedEnv geometry("TOVI_DB_GEOMETRY", test::kSmallGeometry);
    const std::string path = c.prepare(dir, victim);
    testing::internal::CaptureStderr();
    {
      SharePersist store(path, nullptr);
      EXPECT_FALSE(store.Good());
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("refused the record store"), std::string::npos) << err;
    EXPECT_EQ(ReadText(victim), "precious");
  }
}

// --- Damaged engine records

TEST(SpEngineRecord, AWrongClassWordClearsTheStoreAtOpen) {
  struct Case {
    const char* name;
    uint32_t object_class;
  };
  const Case kCases[] = {{"another class", 2}, {"dead state", 0x03000001}, {"zero", 0}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    test::ScopedEnv geometry("TOVI_DB_GEOMETRY", test::kSmallGeometry);
    uint64_t last = 0;
    {
      SharePersist store(dir.path(), nullptr);
      auto rec = MakeRecord(kSpClassFileValue, 24, 0, 0);
      ASSERT_TRUE(store.PutBase(HideEnum::kNoTransID, Key("/old"), AsRecord(rec)));
      last = store.NextTransID();
    }
    test::DamageEngineRecord(
        dir.path(), [&](SpStaticEngineRecord* r) { r->base.objectClass = c.object_class; });
    testing::internal::CaptureStderr();
    SharePersist store(dir.path(), nullptr);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(store.Good());
    EXPECT_NE(err.find("class word mismatch"), std::string::npos) << err;
    EXPECT_EQ(store.StartReadSession().Get(Key("/old")), nullptr);
    const uint64_t id = store.NextTransID();
    EXPECT_NE(id, HideEnum::kNoTransID);
    EXPECT_GT(id, last);
    auto [session, engine] = store.ReadStaticEngineRecord();
    ASSERT_NE(engine, nullptr);
    EXPECT_EQ(engine->base.objectClass, kSpClassStaticEngine);
  }
}

// --- Reset beside another process

TEST_F(SpCrashSafetyTest, ResetAfterADamagedLockFileLeavesAnotherProcessAlone) {
  const std::string path = Dir();
  Child holder([&](Child& self) {
    auto* store = new SharePersist(path, nullptr);
    auto rec = MakeRecord(kSpClassFileValue, 24, 0, 0x11);
    if (!store->Good() || !store->PutBase(HideEnum::kNoTransID, Key("/child"), AsRecord(rec)))
      return 10;
    self.TellParent('o');
    self.WaitParent();
    // Still on the same store: its records and new writes are there.
    if (store->StartReadSession().Get(Key("/child")) == nullptr)
      return 11;
    if (!store->PutBase(HideEnum::kNoTransID, Key("/child2"), AsRecord(rec)))
      return 12;
    delete store;
    return 0;
  });
  ASSERT_EQ(holder.WaitChild(), 'o');
  const std::string lock = File(kSpLockFileName);
  const std::string data = File(kSpDataFileName);
  const ino_t lock_inode = InodeOf(lock);
  const ino_t data_inode = InodeOf(data);
  {
    // The lock file's mark only: the child's locks inside it stay intact.
    int fd = open(lock.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    const uint32_t garbage = 0;
    ASSERT_EQ(pwrite(fd, &garbage, sizeof(garbage), 0), static_cast<ssize_t>(sizeof(garbage)));
    close(fd);
  }
  testing::internal::CaptureStderr();
  SharePersist store(Dir(), nullptr);
  EXPECT_FALSE(store.Good());
  EXPECT_FALSE(store.ResetDatabase());
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("another process holds it"), std::string::npos) << err;
  EXPECT_EQ(InodeOf(lock), lock_inode);
  EXPECT_EQ(InodeOf(data), data_inode);
  holder.Tell('g');
  ASSERT_EQ(holder.Wait(), 0);
  // Alone now: the reset works, on the same files.
  testing::internal::CaptureStderr();
  EXPECT_TRUE(store.ResetDatabase());
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(store.Good());
  EXPECT_EQ(InodeOf(data), data_inode);
}

}  // namespace
}  // namespace tovi
