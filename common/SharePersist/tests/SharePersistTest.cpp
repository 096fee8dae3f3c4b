// The record store on real LMDB files: sessions, records, walks, restart, reset, transaction
// ids across real child processes, the busy answer of the try forms and the map limit.
#include <gtest/gtest.h>
#include <lmdb.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "common/SharePersist/SharePersist.h"
#include "common/SharePersist/SpDiagnostics.h"
#include "common/SharePersist/tests/SpTestSupport.h"

namespace tovi {
namespace {

using test::AsRecord;
using test::Child;
using test::MakeRecord;

class SharePersistTest : public ::testing::Test {
 protected:
  void SetUp() override { Open(); }
  void Open() { store_ = std::make_unique<SharePersist>(dir_.path(), &reason_); }
  void Reopen() {
    store_.reset();
    Open();
  }
  SpKey128 Key(const std::string& path) { return SpKey128::FromPath(kSpClassFileValue, path); }
  bool Put(const std::string& path, const std::vector<unsigned char>& record) {
    SpReadWriteSession s = store_->StartReadWriteSession(HideEnum::kNoTransID, "test");
    return s.Put(Key(path), AsRecord(record));
  }

  test::TempDir dir_;
  test::ScopedEnv geometry_{"TOVI_DB_GEOMETRY", test::kSmallGeometry};
  int32_t reason_ = kDbNotStarted;
  std::unique_ptr<SharePersist> store_;
};

TEST_F(SharePersistTest, NewDatabaseHasEngineRecordAndFirstId101) {
  ASSERT_TRUE(store_->Good());
  EXPECT_EQ(reason_, kDbWorking);
  {
    auto [session, record] = store_->ReadStaticEngineRecord();
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->base.objectClass, kSpClassStaticEngine);
    EXPECT_EQ(record->base.maxRecordSize,
              StaticEngineRecordSize(static_cast<uint32_t>(sysconf(_SC_PAGESIZE))));
    EXPECT_EQ(record->base.expiry, 0xBAADF00DULL);
    EXPECT_EQ(record->marker, 0xDEADBEEFULL);
    EXPECT_STREQ(record->version, kSpVersionText);
    EXPECT_EQ(session.RecordCount(), 1);
  }
  EXPECT_EQ(store_->NextTransID(), 101u);
  EXPECT_EQ(store_->NextTransID(), 102u);
  // The database id is set once and kept.
  EXPECT_EQ(store_->DatabaseId(0), 0u);
  EXPECT_EQ(store_->DatabaseId(0x1234), 0x1234u);
  EXPECT_EQ(store_->DatabaseId(0x9999), 0x1234u);
  Reopen();
  EXPECT_EQ(store_->DatabaseId(0), 0x1234u);
  // Files are private to the user.
  struct stat st {};
  ASSERT_EQ(stat(dir_.Sub(kSpDataFileName).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(SharePersistSizes, EngineRecordSizeFollowsPageSize) {
  struct Case {
    uint32_t page;
    uint32_t size;
  };
  const Case kCases[] = {{16384, 12288}, {4096, 3072}, {512, 384}, {256, 328}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.page);
    EXPECT_EQ(StaticEngineRecordSize(c.page), c.size);
  }
}

TEST_F(SharePersistTest, PutGetEraseInSessions) {
  auto rec13 = MakeRecord(kSpClassFileValue, 29, 0, 0xAB);
  auto rec40 = MakeRecord(kSpClassFileValue, 40, 0, 0xCD);
  ASSERT_TRUE(Put("/a", rec13));
  ASSERT_TRUE(Put("/b", rec40));
  {
    SpReadSession s = store_->StartReadSession();
    const SpRecordBase* a = s.Get(Key("/a"));
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 8, 0u);  // used in place: must be aligned
    EXPECT_EQ(s.StoredLength(Key("/a")), 32u);          // 29 padded to 8
    EXPECT_EQ(std::memcmp(a, rec13.data(), 29), 0);
    const SpRecordBase* b = s.Get(Key("/b"));
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(b) % 8, 0u);
    EXPECT_EQ(std::memcmp(b, rec40.data(), 40), 0);
    EXPECT_EQ(s.Get(Key("/missing")), nullptr);
    EXPECT_EQ(s.GetExpirable(Key("/a")), a);  // class 0x100201 is expirable
  }
  {
    SpReadWriteSession s = store_->StartReadWriteSession(HideEnum::kNoTransID, "erase");
    EXPECT_TRUE(s.Erase(Key("/a")));
    EXPECT_FALSE(s.Erase(Key("/a")));
    // The engine record's key is never written or erased through a session.
    EXPECT_FALSE(s.Put(SpKey128{}, AsRecord(rec13)));
    EXPECT_FALSE(s.Erase(SpKey128{}));
    auto tiny = MakeRecord(kSpClassFileValue, 8, 0, 0);  // shorter than a header
    EXPECT_FALSE(s.Put(Key("/tiny"), AsRecord(tiny)));
  }
  SpReadSession s = store_->StartReadSession();
  EXPECT_EQ(s.Get(Key("/a")), nullptr);
  EXPECT_NE(s.Get(Key("/b")), nullptr);
  EXPECT_EQ(s.RecordCount(), 2);
}

TEST_F(SharePersistTest, UpdateCopiesIntoTheWriteTransaction) {
  auto rec = MakeRecord(kSpClassFileValue, 64, 0, 0x11);
  ASSERT_TRUE(Put("/x", rec));
  SpReadSession before = store_->StartReadSession();
  const SpRecordBase* old_view = before.Get(Key("/x"));
  ASSERT_NE(old_view, nullptr);
  {
    SpReadWriteSession s = store_->StartReadWriteSession(HideEnum::kNoTransID, "update");
    SpRecordBase* w = s.GetForUpdate(Key("/x"));
    ASSERT_NE(w, nullptr);
    reinterpret_cast<unsigned char*>(w)[40] = 0x22;
    w->prepareLxTransID = 999;
  }
  // A snapshot opened before the update still sees the old bytes: the update did not write
  // into a page that readers share.
  EXPECT_EQ(reinterpret_cast<const unsigned char*>(old_view)[40], 0x11);
  EXPECT_EQ(old_view->prepareLxTransID, 7u);
  before.End();
  SpReadSession after = store_->StartReadSession();
  const SpRecordBase* now = after.Get(Key("/x"));
  ASSERT_NE(now, nullptr);
  EXPECT_EQ(reinterpret_cast<const unsigned char*>(now)[40], 0x22);
  EXPECT_EQ(now->prepareLxTransID, 999u);
}

// The resident kilobytes of this process's mappings of the store's data file.
uint64_t MappedDataKiB(const std::string& dir) {
  std::ifstream smaps("/proc/self/smaps");
  const std::string data = dir + "/data.mdb";
  uint64_t kib = 0;
  bool in_data = false;
  for (std::string line; std::getline(smaps, line);) {
    // A mapping's first line starts with its address range ("7f12...-7f13... rw-s ...").
    const size_t dash = line.find('-');
    if (dash != std::string::npos && dash > 0 && dash < 17 &&
        std::isxdigit(static_cast<unsigned char>(line[0]))) {
      in_data = line.size() >= data.size() &&
                line.compare(line.size() - data.size(), data.size(), data) == 0;
    } else if (in_data && line.rfind("Rss:", 0) == 0) {
      kib += std::stoull(line.substr(4));
    }
  }
  return kib;
}

TEST_F(SharePersistTest, ReleasingTheMappedPagesLosesNoRecord) {
  constexpr int kRecords = 1500;
  for (int i = 0; i < kRecords; i += 100) {
    SpReadWriteSession s = store_->StartReadWriteSession(HideEnum::kNoTransID, "fill");
    for (int j = i; j < i + 100; ++j) {
      auto rec = MakeRecord(kSpClassFileValue, 1000, 0, static_cast<unsigned char>(j));
      ASSERT_TRUE(s.Put(Key("/r" + std::to_string(j)), AsRecord(rec)));
    }
  }
  EXPECT_GT(MappedDataKiB(dir_.path()), 1000u);
  {
    // A write under way when the pages go: its changes are in the map, not committed yet.
    SpReadWriteSession s = store_->StartReadWriteSession(HideEnum::kNoTransID, "update");
    SpRecordBase* w = s.GetForUpdate(Key("/r7"));
    ASSERT_NE(w, nullptr);
    reinterpret_cast<unsigned char*>(w)[500] = 0xEE;
    EXPECT_GT(store_->ReleaseMappedPages(), 1500u * 1000u);
    EXPECT_EQ(MappedDataKiB(dir_.path()), 0u);
    EXPECT_EQ(reinterpret_cast<const unsigned char*>(s.Get(Key("/r7")))[500], 0xEE);
  }
  auto check = [&] {
    SpReadSession s = store_->StartReadSession();
    for (int j = 0; j < kRecords; ++j) {
      const auto* r = reinterpret_cast<const unsigned char*>(s.Get(Key("/r" + std::to_string(j))));
      ASSERT_NE(r, nullptr) << j;
      const unsigned char want = j == 7 ? 0xEE : static_cast<unsigned char>(j);
      ASSERT_EQ(r[500], want) << j;
      ASSERT_EQ(r[999], static_cast<unsigned char>(j)) << j;
    }
  };
  check();
  store_->ReleaseMappedPages();
  Reopen();
  check();
  store_->Close();
  EXPECT_EQ(store_->ReleaseMappedPages(), 0u);
}

TEST_F(SharePersistTest, FetchedForUpdateSetHoldsAtMost32Keys) {
  auto rec = MakeRecord(kSpClassFileValue, 32, 0, 1);
  {
    SpReadWriteSession s = store_->StartReadWriteSession(HideEnum::kNoTransID, "fill");
    for (int i = 0; i < 40; ++i)
      ASSERT_TRUE(s.Put(Key("/k" + std::to_string(i)), AsRecord(rec)));
  }
  SpReadWriteSession s = store_->StartReadWriteSession(HideEnum::kNoTransID, "fetch");
  for (int i = 0; i < 33; ++i)
    ASSERT_NE(s.GetForUpdate(Key("/k" + std::to_string(i))), nullptr);
  ASSERT_EQ(s.Fetched().size(), kSpMaxFetchedRecords);
  EXPECT_EQ(s.LastFetchedKey(), Key("/k32"));  // returned and remembered, but not recorded
  EXPECT_EQ(s.Fetched()[0].entryFlags, 1u);
  ASSERT_NE(s.GetForUpdate(Key("/k0")), nullptr);
  EXPECT_EQ(s.Fetched()[0].entryFlags, 9u);
  EXPECT_EQ(s.Fetched()[0].description, "SpRecordBase-Size");
}

class EraseVisitor : public ForAllDbRdWr {
 public:
  bool Visit(SpReadWriteSession& session, const SpKey128& key,
             const SpRecordBase* record) override {
    order.push_back(key);
    if (record->ClassId() == kSpClassStaticEngine)
      return false;
    session.Erase(key);  // erasing the visited record must not disturb the walk
    return true;
  }
  std::vector<SpKey128> order;
};

TEST_F(SharePersistTest, WalkVisitsEngineRecordFirstAndToleratesErase) {
  auto rec = MakeRecord(kSpClassFileValue, 48, 0, 3);
  {
    SpReadWriteSession s = store_->StartReadWriteSession(HideEnum::kNoTransID, "fill");
    for (int i = 0; i < 50; ++i)
      ASSERT_TRUE(s.Put(Key("/w" + std::to_string(i)), AsRecord(rec)));
  }
  EraseVisitor visitor;
  {
    SpReadWriteSession s = store_->StartReadWriteSession(HideEnum::kNoTransID, "walk");
    EXPECT_EQ(s.ForAll(visitor), 50u);
  }
  ASSERT_EQ(visitor.order.size(), 51u);
  EXPECT_TRUE(visitor.order.front().IsZero());
  EXPECT_TRUE(
      std::is_sorted(visitor.order.begin(), visitor.order.end(),
                     [](const SpKey128& a, const SpKey128& b) { return a.Compare(b) < 0; }));
  EXPECT_EQ(store_->StartReadSession().RecordCount(), 1);
}

TEST_F(SharePersistTest, RecordsAndIdsSurviveARestart) {
  auto rec = MakeRecord(kSpClassFileValue, 24, 0, 0);
  ASSERT_TRUE(Put("/keep", rec));
  HideEnum::LxTransID last = 0;
  for (int i = 0; i < 5; ++i)
    last = store_->NextTransID();
  Reopen();
  ASSERT_TRUE(store_->Good());
  EXPECT_NE(store_->StartReadSession().Get(Key("/keep")), nullptr);
  EXPECT_GT(store_->NextTransID(), last);  // ids are never issued twice
  // Even when the shared control file is lost while no process has the store open.
  for (int i = 0; i < 5; ++i)
    last = store_->NextTransID();
  store_.reset();
  ASSERT_EQ(unlink(dir_.Sub("sharepersist.ctl").c_str()), 0);
  Open();
  ASSERT_TRUE(store_->Good());
  EXPECT_GT(store_->NextTransID(), last);
}

TEST_F(SharePersistTest, VersionMismatchClearsTheTableWithoutUnlinking) {
  auto rec = MakeRecord(kSpClassFileValue, 24, 0, 0);
  ASSERT_TRUE(Put("/old", rec));
  store_.reset();
  test::DamageEngineRecord(dir_.path(), [](SpStaticEngineRecord* r) { r->version[7] = 'X'; });
  struct stat before {};
  ASSERT_EQ(stat(dir_.Sub(kSpDataFileName).c_str(), &before), 0);
  testing::internal::CaptureStderr();
  Open();
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(store_->Good());
  EXPECT_EQ(reason_, kDbWorking);
  struct stat after {};
  ASSERT_EQ(stat(dir_.Sub(kSpDataFileName).c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);  // same file: other processes' maps stay valid
  SpReadSession s = store_->StartReadSession();
  EXPECT_EQ(s.Get(Key("/old")), nullptr);
  EXPECT_EQ(s.RecordCount(), 1);
  auto [session, engine] = store_->ReadStaticEngineRecord();
  ASSERT_NE(engine, nullptr);
  EXPECT_STREQ(engine->version, kSpVersionText);
}

TEST_F(SharePersistTest, ResetDatabaseEmptiesTheStore) {
  auto rec = MakeRecord(kSpClassFileValue, 24, 0, 0);
  ASSERT_TRUE(Put("/gone", rec));
  const HideEnum::LxTransID id = store_->NextTransID();
  ASSERT_TRUE(store_->ResetDatabase());
  EXPECT_EQ(reason_, kDbWorking);
  EXPECT_EQ(store_->StartReadSession().Get(Key("/gone")), nullptr);
  EXPECT_GT(store_->NextTransID(), id);
}

// A store that cannot be used for a while (FAULT: the data file's name is taken by a directory,
// as a full disk fails the open of its files) gives empty sessions meanwhile, and works again
// once its files can be opened: a later session opens the store again by itself.
TEST(SharePersistRecovery, AStoreThatCouldNotBeOpenedWorksOnceItCanBe) {
  test::TempDir dir;
  test::ScopedEnv geometry{"TOVI_DB_GEOMETRY", test::kSmallGeometry};
  const std::string blocked = dir.path() + "/" + kSpDataFileName;
  ASSERT_EQ(mkdir(blocked.c_str(), 0700), 0);
  int32_t reason = kDbNotStarted;
  SharePersist store(dir.path(), &reason);
  EXPECT_FALSE(store.Good());
  const SpKey128 key = SpKey128::FromPath(kSpClassFileValue, "/kept");
  const auto record = MakeRecord(kSpClassFileValue, 32, 0, 0xAB);
  {
    SpReadWriteSession s = store.StartReadWriteSession(HideEnum::kNoTransID, "test");
    EXPECT_FALSE(s.Put(key, AsRecord(record)));
  }
  ASSERT_EQ(rmdir(blocked.c_str()), 0);
  // Tried again a second after the last try, then at doubling delays: bounded by the first few.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  bool put = false;
  while (!put && std::chrono::steady_clock::now() < end) {
    SpReadWriteSession s = store.StartReadWriteSession(HideEnum::kNoTransID, "test");
    put = s.Put(key, AsRecord(record)) && s.Commit();
    if (!put)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(put) << "the store was never opened again";
  EXPECT_TRUE(store.Good());
  EXPECT_EQ(reason, kDbWorking);
  auto [session, stored] = store.GetInReadSession(key);
  EXPECT_NE(stored, nullptr);
}

TEST_F(SharePersistTest, ClosedStoreGivesEmptySessions) {
  store_->Close();
  EXPECT_EQ(reason_, kDbShutdownFinal);
  EXPECT_FALSE(store_->Good());
  EXPECT_FALSE(store_->StartReadSession().HasTransaction());
  EXPECT_FALSE(store_->StartReadWriteSession(5, "closed").HasTransaction());
  EXPECT_EQ(store_->NextTransID(), HideEnum::kNoTransID);
  auto rec = MakeRecord(kSpClassFileValue, 24, 0, 0);
  EXPECT_FALSE(store_->PutBase(5, Key("/x"), AsRecord(rec)));
  store_->Close();  // a second close does nothing
  EXPECT_EQ(reason_, kDbShutdownFinal);
}

TEST_F(SharePersistTest, TryFormsAreBusyWhileAnotherThreadWrites) {
  SpReadWriteSession held = store_->StartReadWriteSession(HideEnum::kNoTransID, "holder");
  ASSERT_TRUE(held.HasTransaction());
  std::atomic<bool> waited_done{false};
  std::atomic<bool> try_busy{false}, read_busy{false}, busy_flag{false};
  std::thread other([&] {
    try_busy = !store_->TryStartReadWriteSession(HideEnum::kNoTransID, "try").HasTransaction();
    read_busy = !store_->TryStartReadSession().HasTransaction();
    busy_flag = store_->Busy();
    // The waiting form waits for the holder.
    SpReadWriteSession s = store_->StartReadWriteSession(HideEnum::kNoTransID, "wait");
    waited_done = s.HasTransaction();
  });
  // Let the other thread reach the waiting form; its result is checked after the holder ends.
  while (!busy_flag && !waited_done)
    std::this_thread::yield();
  held = SpReadWriteSession();
  other.join();
  EXPECT_TRUE(try_busy);
  EXPECT_TRUE(read_busy);
  EXPECT_TRUE(busy_flag);
  EXPECT_TRUE(waited_done);
}

TEST_F(SharePersistTest, TryFormIsBusyWhileAnotherProcessWrites) {
  const std::string path = dir_.path();
  Child child([&](Child& self) {
    SharePersist store(path, nullptr);
    if (!store.Good())
      return 10;
    SpReadWriteSession s = store.StartReadWriteSession(HideEnum::kNoTransID, "child");
    if (!s.HasTransaction())
      return 11;
    auto rec = MakeRecord(kSpClassFileValue, 24, 0, 0x5A);
    if (!s.Put(SpKey128::FromPath(kSpClassFileValue, "/child"), AsRecord(rec)))
      return 12;
    self.TellParent('w');  // writing
    self.WaitParent();     // until the parent has tried
    return 0;              // the session commits as the child ends it
  });
  ASSERT_EQ(child.WaitChild(), 'w');
  EXPECT_FALSE(store_->TryStartReadWriteSession(HideEnum::kNoTransID, "try").HasTransaction());
  auto rec = MakeRecord(kSpClassFileValue, 24, 0, 0);
  EXPECT_FALSE(store_->TryPutBase(HideEnum::kNoTransID, Key("/parent"), AsRecord(rec)));
  EXPECT_EQ(store_->TryNextTransID().second, true);  // reading is not blocked by a writer
  child.Tell('g');
  ASSERT_EQ(child.Wait(), 0);
  EXPECT_TRUE(store_->TryPutBase(HideEnum::kNoTransID, Key("/parent"), AsRecord(rec)));
  EXPECT_NE(store_->StartReadSession().Get(Key("/child")), nullptr);
}

TEST_F(SharePersistTest, ProcessesNeverShareATransactionId) {
  constexpr int kChildren = 4;
  constexpr int kIds = 2000;
  const std::string path = dir_.path();
  // Without writes in between the processes draw at the same moments: only an atomic counter
  // keeps them apart. Interleaved writers copy pages around the counter.
  for (const bool with_writes : {false, true}) {
    SCOPED_TRACE(with_writes ? "with writes" : "without writes");
    std::vector<std::unique_ptr<Child>> children;
    for (int c = 0; c < kChildren; ++c) {
      children.push_back(std::make_unique<Child>([&](Child& self) {
        SharePersist store(path, nullptr);
        if (!store.Good())
          return 10;
        self.TellParent('r');
        self.WaitParent();  // start together
        std::vector<uint64_t> ids(kIds);
        for (int i = 0; i < kIds; ++i) {
          ids[i] = store.NextTransID();
          if (with_writes && i % 200 == 0) {
            auto rec = MakeRecord(kSpClassFileValue, 24, 0, 0);
            store.PutBase(ids[i], SpKey128::FromPath(kSpClassFileValue, std::to_string(ids[i])),
                          AsRecord(rec));
          }
        }
        self.WriteToParent(ids.data(), ids.size() * sizeof(uint64_t));
        return 0;
      }));
    }
    for (auto& c : children)
      ASSERT_EQ(c->WaitChild(), 'r');
    for (auto& c : children)
      c->Tell('s');
    std::set<uint64_t> all;
    size_t total = 0;
    for (auto& c : children) {
      std::string bytes = c->ReadAll();
      ASSERT_EQ(c->Wait(), 0);
      ASSERT_EQ(bytes.size(), kIds * sizeof(uint64_t));
      const auto* ids = reinterpret_cast<const uint64_t*>(bytes.data());
      for (int i = 0; i < kIds; ++i) {
        EXPECT_GT(ids[i], 100u);
        all.insert(ids[i]);
      }
      total += kIds;
    }
    EXPECT_EQ(all.size(), total);  // no duplicates
    EXPECT_GT(store_->NextTransID(), *all.rbegin());
  }
}

TEST_F(SharePersistTest, FullMapFailsThePutAndNamesTheError) {
  // A map only ever grows, so the small map needs a database of its own.
  test::TempDir small;
  test::ScopedEnv tiny("TOVI_DB_GEOMETRY", "1M,1M,1M,512K,0,16K");
  store_ = std::make_unique<SharePersist>(small.path(), &reason_);
  ASSERT_TRUE(store_->Good());
  auto rec = MakeRecord(kSpClassFileValue, 2000, 0, 0x77);
  testing::internal::CaptureStderr();
  bool failed = false;
  for (int i = 0; i < 2000 && !failed; ++i) {
    // LMDB may report the full map at the put or only at the commit: both must fail.
    failed = !store_->PutBase(HideEnum::kNoTransID, Key("/f" + std::to_string(i)), AsRecord(rec));
  }
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(failed);
  EXPECT_NE(err.find("MDB_MAP_FULL"), std::string::npos) << err;
}

TEST_F(SharePersistTest, FullReaderTableGivesEmptySessions) {
#if defined(__SANITIZE_THREAD__)
  // 2,000 shared locks held in one thread on purpose: more than ThreadSanitizer's lock tracker
  // takes (64). The other builds run it.
  GTEST_SKIP() << "more locks held at once than ThreadSanitizer tracks";
#endif
  std::vector<SpReadSession> sessions;
  sessions.reserve(2001);
  testing::internal::CaptureStderr();
  for (int i = 0; i < 2001; ++i)
    sessions.push_back(store_->StartReadSession());
  std::string err = testing::internal::GetCapturedStderr();
  int open = 0;
  for (const SpReadSession& s : sessions)
    open += s.HasTransaction();
  EXPECT_EQ(open, 2000);
  EXPECT_FALSE(sessions.back().HasTransaction());
  EXPECT_NE(err.find("MDB_READERS_FULL"), std::string::npos) << err.substr(0, 400);
  sessions.clear();  // slots are given back as the sessions end
  EXPECT_TRUE(store_->StartReadSession().HasTransaction());
}

TEST(SharePersistGeometry, ParsesSixValuesWithSuffixes) {
  struct Case {
    const char* text;
    int count;
    bool usable;
    int64_t upper;
  };
  const Case kCases[] = {
      {"1M,20M,16G,512K,0,16K", 6, true, 17179869184LL},
      {"1M 20M 16G 512K 0 16K", 6, true, 17179869184LL},
      {"4096,8192", 2, false, 0},
      {"1M,20M,16G,512K,0,16K,1", 7, false, 0},
      {"1x,2,3,4,5,6", 1, false, 0},
      {"0x100000, 2m ,3g,4k,5,6b", 6, true, 3000000000LL},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    int64_t v[6] = {};
    std::string rest;
    int n = ParseDbGeometry(c.text, v, &rest);
    EXPECT_EQ(n, c.count);
    EXPECT_EQ(n == 6 && rest.empty(), c.usable);
    if (c.usable) {
      EXPECT_EQ(v[2], c.upper);
    }
  }
}

TEST(SharePersistGeometry, QuestionMarkReportsDefaultsAndActualValues) {
  test::TempDir dir;
  struct Case {
    const char* value;
    const char* expect;
    const char* absent;
  };
  const Case kCases[] = {
      {"?", "actual TOVI_DB_GEOMETRY=", "Given up"},
      {"?4096,8192", "Given up parsing TOVI_DB_GEOMETRY='?4096,8192' after 2/6 arguments",
       "actual"},
      {"4096,8192", nullptr, "TOVI_DB_GEOMETRY"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.value);
    test::ScopedEnv env("TOVI_DB_GEOMETRY", c.value);
    testing::internal::CaptureStderr();
    {
      SharePersist store(dir.path(), nullptr);
      EXPECT_TRUE(store.Good());
    }
    std::string err = testing::internal::GetCapturedStderr();
    if (c.expect != nullptr) {
      EXPECT_NE(err.find(c.expect), std::string::npos) << err;
    }
    EXPECT_EQ(err.find(c.absent), std::string::npos) << err;
  }
}

}  // namespace
}  // namespace tovi
