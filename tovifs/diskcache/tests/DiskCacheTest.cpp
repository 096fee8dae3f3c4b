// Records, the flush queue, the cache of one object and eviction, over real files and a real
// record store.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "common/SharePersist/SharePersist.h"
#include "tovifs/diskcache/DiskCache.h"
#include "tovifs/diskcache/DiskCacheInstanceManager.h"
#include "tovifs/diskcache/DiskUsageAggregator.h"
#include "tovifs/diskcache/tests/DiskCacheTestUtil.h"
#include "tovifs/read/CloudChunks.h"
#include "tovifs/read/ColdCacheManager.h"

namespace tovi {
namespace {

// Copies the four bytes at a byte offset, because record fields sit at 4-byte steps inside a
// buffer of 64-bit words. There is no bounds check: at + 4 must not pass r.size() * 8. The value
// comes back in the machine's byte order.
uint32_t Word32(const std::vector<uint64_t>& r, size_t at) {
  uint32_t v;
  memcpy(&v, reinterpret_cast<const char*>(r.data()) + at, 4);
  return v;
}

// Builds each record, checks fixed byte offsets in it, then parses it back. The offsets and sizes
// are written as plain numbers so that a change of the stored layout fails here instead of passing
// through a matching change in builder and parser.
TEST(DiskCacheRecords, LayoutAndRoundTrip) {
  struct Case {
    const char* name;
    // Start offset mapped to length minus one: {0, 9} covers bytes 0 to 9, and {100, 0} is the
    // single byte at 100.
    std::map<uint64_t, uint64_t> regions;
    uint32_t state;
    uint32_t size;
  };
  // The size is 60 bytes plus 16 per region: none gives 60, one gives 76, three give 60 + 48 =
  // 108.
  const Case kCases[] = {
      {"empty pinned", {}, kDcPinned, 60},
      {"one chunk", {{0, 8388607}}, kDcNotCached, 76},
      {"three regions", {{0, 9}, {100, 0}, {1 << 30, 4095}}, kDcParentPinned, 108},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    DiskCacheRegionSnapshot s;
    s.regions = c.regions;
    s.state = c.state;
    s.data_key = DiskCacheDataKey("s3://b/o", "e1");
    const std::vector<uint64_t> r = BuildRegionRecord(s);
    EXPECT_EQ(Word32(r, 0), kDcRegionClass);
    EXPECT_EQ(Word32(r, 4), c.size);
    EXPECT_EQ(Word32(r, 32), c.state);
    // The buffer is counted in whole 64-bit words, so it can be longer than the record: 60 bytes
    // need at least eight words, or 64 bytes. The parser has to go by the size word and accept the
    // padding.
    auto back = ParseRegionRecord(r.data(), r.size() * 8);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->regions, c.regions);
    EXPECT_EQ(back->state, c.state);
    EXPECT_EQ(back->data_key, s.data_key);
    // Region and usage records are told apart by the class word at offset 0, so reading one as the
    // other must give no result instead of misread fields.
    EXPECT_FALSE(ParseUsageRecord(r.data(), r.size() * 8)) << "another class is absent";
    // One byte less than the size word announces is already too little, even when the missing byte
    // belongs to the last region entry.
    EXPECT_FALSE(ParseRegionRecord(r.data(), c.size - 1)) << "short stored bytes";
  }
  // A size word too small for the announced entries is refused.
  DiskCacheRegionSnapshot s;
  // Two regions need 60 + 2 * 16 = 92 bytes. Writing 60 into the size word leaves the entry count
  // at two, so the parser must compare the count with the size before it reads entries.
  s.regions = {{0, 1}, {10, 1}};
  std::vector<uint64_t> r = BuildRegionRecord(s);
  const uint32_t small = 60;
  memcpy(reinterpret_cast<char*>(r.data()) + 4, &small, 4);
  EXPECT_FALSE(ParseRegionRecord(r.data(), r.size() * 8));

  DiskCacheUsageSnapshot u;
  u.counts = {{0, 3}, {kDcChunkSize, 1}};
  u.last_use_ns = 77;
  u.state = kDcPinned;
  const std::vector<uint64_t> ur = BuildUsageRecord(u);
  // Two counts give a usage record of 80 bytes, which is a whole number of 64-bit words, unlike
  // the 76-byte region record above.
  EXPECT_EQ(Word32(ur, 4), 80u);
  auto ub = ParseUsageRecord(ur.data(), ur.size() * 8);
  ASSERT_TRUE(ub);
  EXPECT_EQ(ub->counts, u.counts);
  EXPECT_EQ(ub->last_use_ns, 77u);
  EXPECT_EQ(ub->state, kDcPinned);
}

// The data key names the cache file, so it has to cover the location as well as the ETag. With the
// ETag alone, two objects of equal content tag would share one file.
TEST(DiskCacheRecords, KeysSeparateEqualEtagsAndNamesParseBack) {
  const SpKey128 a = DiskCacheDataKey("s3://b/one", "same-etag");
  const SpKey128 b = DiskCacheDataKey("s3://b/two", "same-etag");
  EXPECT_NE(a, b);
  SpKey128 parsed;
  ASSERT_TRUE(DiskCacheKeyFromHex(DiskCacheKeyHex(a), &parsed));
  EXPECT_EQ(parsed, a);
  // The store's directory inside the cache directory is called "db". Its name is made of hex
  // digits but is too short for a key, so it must not pass for a data file. The next line has the
  // right length but a digit outside hex.
  EXPECT_FALSE(DiskCacheKeyFromHex("db", &parsed));
  EXPECT_FALSE(DiskCacheKeyFromHex(std::string(32, 'g'), &parsed));
  // State numbers without a name of their own, such as 3, still give a printable text.
  EXPECT_STREQ(DiskCacheCachedStateName(3), "invalid");
  EXPECT_STREQ(DiskCacheCachedStateName(6), "parent pinned");
  // Leading blanks are skipped and the digits are read up to the first other character. The suffix
  // does not scale the number: "100MB" gives 100. Text without a leading number gives 0.
  EXPECT_EQ(ParseDiskCacheSizeLimit("  100MB"), 100u);
  EXPECT_EQ(ParseDiskCacheSizeLimit("abc"), 0u);
}

// The stored lists of pinned directories and file pins in progress: layout, 16 KiB size steps,
// and records that announce more than they hold.
TEST(DiskCacheRecords, UriListLayoutSizeStepsAndParseLimits) {
  struct Case {
    const char* name;
    std::vector<std::string> uris;
    uint32_t size;
  };
  // Each URI takes 4 bytes of length plus its text, and the record needs 36 bytes besides. A
  // payload of 16348 fills 16384 exactly and one more byte moves to 32768. The last case needs
  // 20004 + 13004 + 36 = 33044 bytes, just past two steps, hence 49152.
  const Case kCases[] = {
      {"empty", {}, 16384},
      {"two", {"s3://b/d1", "s3://b/dir two"}, 16384},
      {"just below a step", {std::string(16344, 'x')}, 16384},   // 4 + 16344 = 16348
      {"at a step", {std::string(16345, 'x')}, 32768},           // 4 + 16345 = 16349
      {"two steps", {std::string(20000, 'y'), std::string(13000, 'z')}, 49152},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(UriListRecordSize(c.uris), c.size);
    const std::vector<uint64_t> r = BuildUriListRecord(kDcPinningClass, c.uris);
    // Fatal on a mismatch, because the checks below read up to byte c.size - 1 of this buffer.
    ASSERT_EQ(r.size() * 8, c.size);
    EXPECT_EQ(Word32(r, 0), kDcPinningClass);
    EXPECT_EQ(Word32(r, 4), c.size);
    // The header is 24 bytes: class at 0, size at 4, a 64-bit version at 8, the URI count at 16
    // and the size again at 20. The first length follows at 24 and its text at 28.
    EXPECT_EQ(Word32(r, 16), c.uris.size());
    EXPECT_EQ(Word32(r, 20), c.size);
    uint64_t version = 0;
    memcpy(&version, reinterpret_cast<const char*>(r.data()) + 8, 8);
    EXPECT_EQ(version, 1u);
    if (!c.uris.empty()) {
      EXPECT_EQ(Word32(r, 24), c.uris[0].size());
      EXPECT_EQ(0, memcmp(reinterpret_cast<const char*>(r.data()) + 28, c.uris[0].data(),
                          c.uris[0].size()));
    }
    // The last byte of the record is 0xFF whatever the list holds, also for the empty list, where
    // the space before it is padding.
    EXPECT_EQ(reinterpret_cast<const unsigned char*>(r.data())[c.size - 1], 0xFF);
    auto back = ParseUriListRecord(r.data(), c.size, kDcPinningClass);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, c.uris);
    // The caller names the list it expects, and the parser holds the class word against it.
    // Without that, pins in progress could be read as monitored directories.
    EXPECT_FALSE(ParseUriListRecord(r.data(), c.size, kDcMonitoredClass)) << "other list";
    EXPECT_FALSE(ParseUriListRecord(r.data(), c.size - 8, kDcPinningClass)) << "short bytes";
  }
  std::vector<uint64_t> r = BuildUriListRecord(kDcMonitoredClass, {"s3://b/a", "s3://b/c"});
  auto* bytes = reinterpret_cast<unsigned char*>(r.data());
  struct Damage {
    const char* name;
    size_t at;
    uint32_t value;
  };
  // Each entry breaks one rule. The state sits in the top byte of the class word. 5000 URIs need
  // at least 20000 bytes for their lengths alone, more than 16384. A text of 16384 bytes starting
  // at 28 would end at 16412. The word at 20 must equal the one at 4, which stays 16384.
  const Damage kDamage[] = {
      {"dead record", 0, kDcMonitoredClass | (kSpStateDead << 24)},
      {"count beyond the record", 16, 5000},
      {"length beyond the record", 24, 16384},
      {"size words differ", 20, 32768},
  };
  for (const Damage& d : kDamage) {
    SCOPED_TRACE(d.name);
    // Each damage goes into a fresh copy, so that a refusal is caused by that one word and not by
    // an earlier case.
    std::vector<uint64_t> copy = r;
    memcpy(reinterpret_cast<char*>(copy.data()) + d.at, &d.value, 4);
    EXPECT_FALSE(ParseUriListRecord(copy.data(), copy.size() * 8, kDcMonitoredClass));
  }
  // The undamaged record still parses, which shows that the refusals above come from the changed
  // words.
  EXPECT_TRUE(ParseUriListRecord(bytes, r.size() * 8, kDcMonitoredClass));
  // The key numbers and texts are spelled out here on purpose: lists already stored are found by
  // these keys, so a changed key would make an existing list look empty.
  EXPECT_EQ(UriListKey(kDcMonitoredClass),
            SpKey128::FromPath(0x103, "meta:monitored_directoriesV2"));
  EXPECT_EQ(UriListKey(kDcPinningClass), SpKey128::FromPath(0x203, "meta:pinning_in_progress"));
}

// Gives each test a fresh, empty record store in its own directory. Members are destroyed in
// reverse order, so the store closes before the directory object goes.
class StoreFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = dir_.path() + "/db";
    ASSERT_EQ(mkdir(db_.c_str(), 0700), 0);
    store_ = std::make_unique<SharePersist>(db_, nullptr);
    // A fatal failure in SetUp keeps the test body from running, so the tests may use store_
    // without checking it.
    ASSERT_TRUE(store_->Good());
  }
  TempDir dir_;
  std::string db_;
  std::unique_ptr<SharePersist> store_;
};

TEST_F(StoreFixture, FlushQueueCoalescesWritesAndHandsBackSnapshots) {
  const SpKey128 region_key = DiskCacheRegionKey("s3://b/x");
  {
    // The queue works on a plain pointer to the store, so it has to end first. The inner block
    // also makes its destructor run before the last read below.
    DiskCacheDbFlushQueue queue(store_.get());
    DiskCacheDbFlushQueue::Entry e;
    e.region_key = region_key;
    e.usage_key = DiskCacheDataKey("s3://b/x", "e");
    e.region.regions = {{0, 9}};
    // Entries wait under a name, here "x". Queueing the same name again replaces the waiting
    // entry, so the flush below must leave the second map, bytes 0 to 19, and the pinned state.
    queue.QueueRecords("x", e);
    e.region.regions = {{0, 19}};
    e.region.state = kDcPinned;
    queue.QueueRecords("x", e);
    ASSERT_TRUE(queue.FlushNow());
    auto stored = DiskCacheReadRegion(store_.get(), region_key);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->regions, (std::map<uint64_t, uint64_t>{{0, 19}}));
    EXPECT_EQ(stored->state, kDcPinned);

    // A pending snapshot is taken back out and never written.
    e.region.regions = {{0, 29}};
    // A cache reopened while its records still wait must get the newer map from the queue and not
    // the older one in the store. The result is 1 when an entry was waiting and 0 once it has been
    // taken.
    queue.QueueRecords("x", e);
    DiskCacheDbFlushQueue::Entry taken;
    EXPECT_EQ(queue.TakeRegionSnapshot("x", &taken), 1);
    EXPECT_EQ(taken.region.regions, e.region.regions);
    EXPECT_EQ(queue.TakeRegionSnapshot("x", &taken), 0);

    // Destruction writes what still waits.
    e.region.regions = {{0, 39}};
    queue.QueueRecords("x", e);
    DiskCacheRegionSnapshot seen;
    // Looking a record up by its region key leaves it in the queue, unlike taking it. The
    // destructor therefore still has it to write.
    EXPECT_TRUE(queue.FindRegionRecord(region_key, &seen));
  }
  auto stored = DiskCacheReadRegion(store_.get(), region_key);
  ASSERT_TRUE(stored);
  // No FlushNow came after {0, 39} was queued, so only the destructor can have stored it. Had the
  // write been lost, {0, 19} from the first flush would still be here.
  EXPECT_EQ(stored->regions, (std::map<uint64_t, uint64_t>{{0, 39}}));
}

// Adds keep the order and never repeat a URI, removals keep the order of the others, the
// record follows its size step (in place within one) and goes when the list empties; the two
// lists are separate records.
TEST_F(StoreFixture, UriListsKeepOrderFollowSizeStepsAndVanishWhenEmpty) {
  SharePersist* store = store_.get();
  // Opens a new read session on each call, so the length reflects the latest change. A key without
  // a record gives 0, which is how the test tells a missing list from an empty one.
  auto stored_size = [&](uint32_t class_id) {
    SpReadSession session = store->StartReadSession();
    return session.StoredLength(UriListKey(class_id));
  };
  EXPECT_TRUE(DiskCacheReadUriList(store, kDcMonitoredClass).empty());
  // Removing a URI that is not in the list succeeds and must not create a record on the way.
  EXPECT_TRUE(DiskCacheRemoveUri(store, kDcMonitoredClass, "s3://b/none"));
  EXPECT_EQ(stored_size(kDcMonitoredClass), 0u);

  for (const char* uri : {"s3://b/z", "s3://b/a", "s3://b/m", "s3://b/a"}) {
    ASSERT_TRUE(DiskCacheAddUri(store, kDcMonitoredClass, uri));
  }
  EXPECT_EQ(DiskCacheReadUriList(store, kDcMonitoredClass),
            (std::vector<std::string>{"s3://b/z", "s3://b/a", "s3://b/m"}));
  EXPECT_EQ(stored_size(kDcMonitoredClass), 16384u);
  EXPECT_TRUE(DiskCacheReadUriList(store, kDcPinningClass).empty()) << "separate records";

  // The long URI has 7 + 17000 characters. With its length field and three entries of 12 bytes,
  // the payload is 17011 + 36 = 17047, which passes the first step of 16384.
  const std::string long_uri = "s3://b/" + std::string(17000, 'q');
  ASSERT_TRUE(DiskCacheAddUri(store, kDcMonitoredClass, long_uri));
  EXPECT_EQ(stored_size(kDcMonitoredClass), 32768u);
  // Taking "a" out of the middle frees only 12 bytes, so the record stays at the larger step while
  // the list closes up in order.
  ASSERT_TRUE(DiskCacheRemoveUri(store, kDcMonitoredClass, "s3://b/a"));
  EXPECT_EQ(DiskCacheReadUriList(store, kDcMonitoredClass),
            (std::vector<std::string>{"s3://b/z", "s3://b/m", long_uri}));
  ASSERT_TRUE(DiskCacheRemoveUri(store, kDcMonitoredClass, long_uri));
  EXPECT_EQ(stored_size(kDcMonitoredClass), 16384u) << "shrinks with its list";
  EXPECT_EQ(DiskCacheReadUriList(store, kDcMonitoredClass),
            (std::vector<std::string>{"s3://b/z", "s3://b/m"}));

  // The other list gets an entry before the first one is emptied, so that deleting the first
  // record can be seen to leave the second alone.
  ASSERT_TRUE(DiskCacheAddUri(store, kDcPinningClass, "s3://b/file"));
  ASSERT_TRUE(DiskCacheRemoveUri(store, kDcMonitoredClass, "s3://b/z"));
  ASSERT_TRUE(DiskCacheRemoveUri(store, kDcMonitoredClass, "s3://b/m"));
  EXPECT_EQ(stored_size(kDcMonitoredClass), 0u) << "an empty list has no record";
  EXPECT_EQ(DiskCacheReadUriList(store, kDcPinningClass),
            (std::vector<std::string>{"s3://b/file"}));
}

// Opens managers on one cache directory; closing one and opening the next stands for a restart.
// Plain "manager = Open()" would build the new manager before the old one is destroyed, so the
// tests reset the old one first.
class ManagerFixture : public ::testing::Test {
 protected:
  std::string cache_dir() const { return dir_.path() + "/cache"; }
  std::unique_ptr<DiskCacheInstanceManager> Open() {
    return std::make_unique<DiskCacheInstanceManager>(cache_dir(), 2);
  }
  TempDir dir_;
};

TEST_F(ManagerFixture, CachedObjectSurvivesRestartAndNewEtagStartsEmpty) {
  // 3017 bytes, of which 0 to 999 and 2000 to 3016 are inserted. The hole from 1000 to 1999 is
  // left out on purpose for the read checks.
  const std::vector<char> bytes = ObjectBytes(3 * 1000 + 17, 1);
  std::string path;
  {
    auto manager = Open();
    ASSERT_TRUE(manager->Usable());
    auto cache = manager->GetInstance("s3://b/a", "e1");
    ASSERT_TRUE(cache);
    ASSERT_TRUE(cache->Insert(bytes.data(), 0, 1000, false));
    ASSERT_TRUE(cache->Insert(bytes.data() + 2000, 2000, bytes.size() - 2000, false));
    path = cache->LocalPath();
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // Cached object data is readable by its owner alone, and so is the directory that holds it.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat(cache_dir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    std::vector<char> got(1000);
    // A read stops at the first byte that is not cached. From 500 the cached run ends at 999, so
    // 500 bytes come back although bytes from 2000 on are present too. A read that starts in the
    // hole gives 0, which is a miss and not an error.
    EXPECT_EQ(cache->Read(got.data(), 500, 1000), 500) << "only the cached prefix";
    EXPECT_EQ(cache->Read(got.data(), 1000, 10), 0);
  }
  {
    auto manager = Open();
    auto cache = manager->GetInstance("s3://b/a", "e1");
    // The path depends on location and version alone, so a restarted manager finds the same file
    // without searching.
    EXPECT_EQ(cache->LocalPath(), path);
    std::vector<char> got(bytes.size() - 2000);
    ASSERT_EQ(cache->Read(got.data(), 2000, got.size()), static_cast<int64_t>(got.size()));
    EXPECT_EQ(0, memcmp(got.data(), bytes.data() + 2000, got.size()));
    // 3017 bytes less the hole of 1000: the stored map brings back both pieces, not one range over
    // the gap.
    EXPECT_EQ(cache->CachedBytes(), bytes.size() - 1000);

    // A new version keeps nothing of the old; equal ETags elsewhere share nothing.
    auto newer = manager->GetInstance("s3://b/a", "e2");
    EXPECT_EQ(newer->Read(got.data(), 2000, 10), 0);
    auto other = manager->GetInstance("s3://b/other", "e1");
    EXPECT_NE(other->LocalPath(), path);
    EXPECT_EQ(other->Read(got.data(), 2000, 10), 0);
  }
  {
    // The second version's bytes differ at the same offsets; coming back to the first never
    // serves them.
    auto manager = Open();
    const std::vector<char> second = ObjectBytes(bytes.size(), 9);
    auto newer = manager->GetInstance("s3://b/a", "e2");
    ASSERT_TRUE(newer->Insert(second.data(), 0, second.size(), false));
    // The instance and then its manager are closed, so that the next manager works from what was
    // stored and not from live objects.
    newer.reset();
    manager.reset();
    manager = Open();
    auto cache = manager->GetInstance("s3://b/a", "e1");
    std::vector<char> got(10);
    const int64_t n = cache->Read(got.data(), 2000, 10);
    // A miss is a valid answer here, because the second version may have taken the first one's
    // place. What must not happen is a hit with the second version's bytes.
    if (n > 0) {
      EXPECT_EQ(0, memcmp(got.data(), bytes.data() + 2000, static_cast<size_t>(n)));
    }
  }
}

TEST_F(ManagerFixture, EvictionStoresTheCutBeforeZeroingAndDirtyDataIsNotTrusted) {
  const std::vector<char> bytes = ObjectBytes(4096 * 4, 2);
  auto manager = Open();
  auto cache = manager->GetInstance("s3://b/e", "e1");
  ASSERT_TRUE(cache->Insert(bytes.data(), 0, bytes.size(), false));
  // Both bounds are inclusive: 4096 to 8191 is the second of four 4096-byte blocks.
  ASSERT_TRUE(cache->EvictRange(4096, 8191));
  EXPECT_FALSE(cache->EvictRange(4096, 8191)) << "nothing cached there any more";
  SharePersist* store = nullptr;
  (void)store;
  std::vector<char> got(4096);
  EXPECT_EQ(cache->Read(got.data(), 4096, 4096), 0);
  EXPECT_EQ(cache->Read(got.data(), 8192, 4096), 4096);
  EXPECT_EQ(0, memcmp(got.data(), bytes.data() + 8192, 4096));
  // Instance and manager are closed before the test opens the same store itself, so the records
  // read next are the final ones.
  cache.reset();
  manager.reset();
  {
    // What the store says after the eviction: the evicted range is gone.
    SharePersist persisted(cache_dir() + "/db", nullptr);
    auto stored = DiskCacheReadRegion(&persisted, DiskCacheRegionKey("s3://b/e"));
    ASSERT_TRUE(stored);
    // The single range of 16384 bytes has become two: 0 to 4095, and 8192 bytes from 8192 on,
    // stored as 8191.
    EXPECT_EQ(stored->regions, (std::map<uint64_t, uint64_t>{{0, 4095}, {8192, 8191}}));
  }
  manager = Open();
  cache = manager->GetInstance("s3://b/e", "e1");
  // Local writes make the stored map of the version untrustworthy until finalised.
  const std::vector<char> local = ObjectBytes(100, 3);
  // The last argument marks the bytes as a local write. They belong to no stored version yet,
  // although the instance was opened for "e1".
  ASSERT_TRUE(cache->Insert(local.data(), 0, local.size(), true));
  cache.reset();
  manager.reset();
  manager = Open();
  cache = manager->GetInstance("s3://b/e", "e1");
  // Before the local write, the stored map covered these offsets for "e1". If that map had been
  // kept, the local bytes would now be served as object content.
  EXPECT_EQ(cache->Read(got.data(), 0, 100), 0) << "dirty bytes served as the old version";

  ASSERT_TRUE(cache->Insert(local.data(), 0, local.size(), true));
  // Finalising gives the local bytes the version they were stored under. From then on they are
  // found under "e9" and count as clean cache content.
  ASSERT_TRUE(cache->FinalizeDirty("e9"));
  cache.reset();
  auto finalized = manager->GetInstance("s3://b/e", "e9");
  ASSERT_EQ(finalized->Read(got.data(), 0, 100), 100);
  EXPECT_EQ(0, memcmp(got.data(), local.data(), 100));
}

// The data files in a cache directory (named by their key).
std::vector<std::string> DataFiles(const std::string& dir) {
  // A name counts if it parses as a key and belongs to a regular file, which leaves out the
  // store's directory. The order is whatever the directory gives, so callers should rely on the
  // number of names or visit each one.
  std::vector<std::string> names;
  SpKey128 key;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (entry.is_regular_file() && DiskCacheKeyFromHex(name, &key)) {
      names.push_back(name);
    }
  }
  return names;
}

std::string FileText(const std::string& path) {
  // A file that cannot be opened gives an empty text, the same as an empty file, so existence has
  // to be checked separately where it matters.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST_F(ManagerFixture, LookupInstanceFindsOnlyALiveFileInstanceOfTheLocation) {
  auto manager = Open();
  EXPECT_EQ(manager->LookupInstance("s3://b/a"), nullptr);
  // A directory instance has no version and is kept apart from file instances of the same
  // location. The longer name after it checks that a location is matched whole and not as a
  // prefix.
  auto dir = manager->GetInstance("s3://b/a", "", true);
  auto longer = manager->GetInstance("s3://b/ab", "e1");
  EXPECT_EQ(manager->LookupInstance("s3://b/a"), nullptr) << "a directory or another name";
  auto file = manager->GetInstance("s3://b/a", "e3");
  EXPECT_EQ(manager->LookupInstance("s3://b/a"), file) << "any version";
  EXPECT_EQ(manager->GetInstance("s3://b/a", "e3"), file) << "a lookup makes none";
  file.reset();
  EXPECT_NE(manager->LookupInstance("s3://b/a"), nullptr) << "the repository holds it";
  // Untracking drops the file instance, which the repository alone still held.
  manager->UntrackInstance("s3://b/a");
  EXPECT_EQ(manager->LookupInstance("s3://b/a"), nullptr) << "no longer tracked";
  EXPECT_NE(manager->GetInstance("s3://b/a", "", true), nullptr) << "the directory stays";
}

// The repository owns what it tracks: an instance nobody else holds stays, with its data file
// and map, until it is untracked (a look-up then makes a new one from the records); a newer
// version of the file takes the older one's place.
TEST_F(ManagerFixture, RepositoryOwnsItsInstancesUntilUntracked) {
  const std::vector<char> bytes = ObjectBytes(20000, 7);
  auto manager = Open();
  // A weak pointer watches the instance without keeping it alive, so expired() tells whether the
  // repository still owns it.
  std::weak_ptr<DiskCache> first = manager->GetInstance("s3://b/own", "e1");
  ASSERT_TRUE(first.lock()->Insert(bytes.data(), 0, bytes.size(), false));
  ASSERT_FALSE(first.expired()) << "the repository let go of a tracked instance";
  EXPECT_EQ(manager->GetInstance("s3://b/own", "e1"), first.lock());
  const std::string path = first.lock()->LocalPath();
  EXPECT_EQ(std::filesystem::file_size(path), bytes.size());

  manager->UntrackInstance("s3://b/own");
  EXPECT_TRUE(first.expired());
  // The instance is new, but map and data file outlived the old one, so the whole object is served
  // without another insert.
  auto again = manager->GetInstance("s3://b/own", "e1");
  std::vector<char> got(bytes.size());
  ASSERT_EQ(again->Read(got.data(), 0, got.size()), static_cast<int64_t>(got.size()));
  EXPECT_EQ(got, bytes);

  std::weak_ptr<DiskCache> old = again;
  // The test's own reference has to go before the newer version is asked for, or the old instance
  // would stay alive whatever the repository does.
  again.reset();
  auto newer = manager->GetInstance("s3://b/own", "e2");
  EXPECT_TRUE(old.expired()) << "the replaced version stays tracked";
  EXPECT_EQ(newer->Read(got.data(), 0, 10), 0);
}

// An upload stored new content of a cached file: the new version's instance holds exactly the
// uploaded bytes under the new version's name, with the pin state the file had, and nothing
// of the old version is served or kept; a fill that cannot read every byte leaves nothing.
TEST_F(ManagerFixture, UploadMovesTheCacheToTheStoredVersionOrDropsIt) {
  struct Case {
    const char* name;
    bool live;         // the old version's instance is held while the upload ends
    bool restart;      // the old version is known only from its records (no live instance)
    const char* etag;  // the uploaded version
    size_t size;       // of the new content (the old one has 9000 bytes)
    int64_t fail_at;   // the reader fails at this offset (-1: never)
  };
  const Case kCases[] = {
      {"live, shorter", true, false, "e2", 3000, -1},
      {"records only, longer", false, true, "e2", 2 * 1024 * 1024 + 5, -1},
      {"same version text", true, false, "e1", 9000, -1},
      {"empty file", true, false, "e2", 0, -1},
      {"reader fails", true, false, "e2", 2 * 1024 * 1024 + 5, 1024 * 1024},
      {"no version known", true, false, "", 3000, -1},
  };
  const std::vector<char> old_bytes = ObjectBytes(9000, 21);
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each case has its own location, because all cases share one cache directory and its stored
    // records.
    const std::string location = "s3://b/up" + std::to_string(n++);
    const std::vector<char> new_bytes = ObjectBytes(c.size, 22);
    auto manager = Open();
    auto old = manager->GetInstance(location, "e1");
    ASSERT_TRUE(old->Insert(old_bytes.data(), 0, old_bytes.size(), false));
    // Pinned, so that a state carried over to the new version can be told from the default.
    old->SetCachedState(kDcPinned);
    const std::string old_path = old->LocalPath();
    if (c.restart) {
      old.reset();
      manager.reset();
      manager = Open();
    } else if (!c.live) {
      old.reset();
    }
    auto read = [&](uint64_t offset, char* buffer, size_t size) -> int64_t {
      // Fails a request that reaches the given offset. With 1048576, a read of the first MiB
      // succeeds and a read touching the next byte fails, so a fill may already have written data
      // when the error comes. The sign is tested first because -1 would turn into a huge unsigned
      // value.
      if (c.fail_at >= 0 && offset + size > static_cast<uint64_t>(c.fail_at)) {
        return -1;
      }
      memcpy(buffer, new_bytes.data() + offset, size);
      return static_cast<int64_t>(size);
    };
    const bool moved = manager->MoveToUploadedVersion(location, c.etag, c.size, read);
    // The move needs a version to file the bytes under and a reader that delivers everything. An
    // empty file meets both and counts as moved.
    const bool expect_moved = c.fail_at < 0 && c.etag[0] != '\0';
    EXPECT_EQ(moved, expect_moved);
    // Listed right after the move, before the look-ups below make instances of their own.
    const std::vector<std::string> files = DataFiles(cache_dir());
    std::vector<char> got(old_bytes.size() + 10);
    // A reader may still hold the old instance. It has to go quiet both ways: a late insert of old
    // bytes could otherwise reach the new content, above all when the version text is unchanged
    // and both versions have the same path.
    if (old) {
      EXPECT_EQ(old->Read(got.data(), 0, 10), 0) << "the held old instance still serves";
      EXPECT_FALSE(old->Insert(old_bytes.data(), 0, 10, false));
      old.reset();
    }
    // With an unchanged version text the old path is also the new one, so its file is expected to
    // exist.
    if (std::string(c.etag) != "e1") {
      EXPECT_FALSE(std::filesystem::exists(old_path)) << "the old version's data stays";
      EXPECT_EQ(manager->GetInstance(location, "e1")->Read(got.data(), 0, 10), 0);
    }
    // The same checks run twice, first on live objects and then on what the records say, since a
    // move could be right in memory and wrong in the store.
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round == 0 ? "live manager" : "after a restart");
      if (round == 1) {
        manager.reset();
        manager = Open();
      }
      if (!expect_moved) {
        if (c.etag[0] != '\0') {
          EXPECT_EQ(manager->GetInstance(location, c.etag)->Read(got.data(), 0, 10), 0);
        }
        EXPECT_EQ(manager->GetCachedState(location, c.etag), kDcNotCached);
        continue;
      }
      EXPECT_EQ(manager->GetCachedState(location, c.etag), kDcPinned);
      auto now = manager->GetInstance(location, c.etag);
      // Asks for ten bytes more than the content has. The answer must stop at c.size, so a map
      // reaching past the end would show up here.
      std::vector<char> all(c.size + 10);
      EXPECT_EQ(now->Read(all.data(), 0, all.size()), static_cast<int64_t>(c.size));
      EXPECT_EQ(now->CachedBytes(), c.size) << "the cache claims bytes past the end";
      EXPECT_EQ(0, memcmp(all.data(), new_bytes.data(), c.size));
      // Compares the file itself and not just what the map lets through, so leftover bytes behind
      // the new end are caught as well.
      const std::string text = FileText(now->LocalPath());
      EXPECT_EQ(text, std::string(new_bytes.begin(), new_bytes.end()))
          << "the data file holds other bytes";
      EXPECT_EQ(now->LocalPath(),
                cache_dir() + "/" + DiskCacheKeyHex(DiskCacheDataKey(location, c.etag)));
    }
    // Nothing is left behind: the new version's file only, or none at all.
    EXPECT_EQ(files.size(), expect_moved ? 1u : 0u);
    // Clears the data files so that the next case counts from zero.
    for (const std::string& name : DataFiles(cache_dir())) {
      std::filesystem::remove(cache_dir() + "/" + name);
    }
  }
}

TEST_F(ManagerFixture, UploadLeavesAFileWithoutDiskCacheAloneAndForgetDropsEveryVersion) {
  auto manager = Open();
  const std::vector<char> bytes = ObjectBytes(100, 5);
  auto read = [&](uint64_t offset, char* buffer, size_t size) -> int64_t {
    memcpy(buffer, bytes.data() + offset, size);
    return static_cast<int64_t>(size);
  };
  // No instance or record exists for this location, so the upload has nothing to move and the
  // result is false.
  EXPECT_FALSE(manager->MoveToUploadedVersion("s3://b/new", "e1", bytes.size(), read));
  EXPECT_TRUE(DataFiles(cache_dir()).empty()) << "an upload started a disk cache";

  auto kept = manager->GetInstance("s3://b/other", "e1");
  ASSERT_TRUE(kept->Insert(bytes.data(), 0, bytes.size(), false));
  auto gone = manager->GetInstance("s3://b/f", "e1");
  ASSERT_TRUE(gone->Insert(bytes.data(), 0, bytes.size(), false));
  gone->SetCachedState(kDcPinned);
  gone.reset();
  // Takes no version: whatever is known of the location goes, including the pinned state set
  // above, which would otherwise hold the file in the cache.
  manager->ForgetObject("s3://b/f");
  EXPECT_EQ(manager->GetCachedState("s3://b/f", "e1"), kDcNotCached);
  std::vector<char> got(10);
  EXPECT_EQ(manager->GetInstance("s3://b/f", "e1")->Read(got.data(), 0, 10), 0);
  EXPECT_EQ(kept->Read(got.data(), 0, 10), 10) << "another file lost its cache";
}

TEST_F(ManagerFixture, InvalidateAndDestroyForgetEverythingAcrossRestarts) {
  const std::vector<char> bytes = ObjectBytes(5000, 6);
  std::string destroyed_path;
  {
    auto manager = Open();
    auto kept = manager->GetInstance("s3://b/inv", "e");
    ASSERT_TRUE(kept->Insert(bytes.data(), 0, bytes.size(), false));
    kept->SetCachedState(kDcPinned);
    // Data and a pin are in place first, so there is something to forget. The check comes after a
    // restart, where records written late could bring the old map back.
    kept->Invalidate();
    auto gone = manager->GetInstance("s3://b/del", "e");
    ASSERT_TRUE(gone->Insert(bytes.data(), 0, bytes.size(), false));
    destroyed_path = gone->LocalPath();
    gone->Destroy();
    // Destroy removes the data file at once, while the instance is still held. The instance itself
    // stays usable enough to report its state.
    EXPECT_FALSE(std::filesystem::exists(destroyed_path));
    EXPECT_EQ(gone->GetCachedState(), kDcUnpinned);
  }
  auto manager = Open();
  std::vector<char> got(10);
  EXPECT_EQ(manager->GetInstance("s3://b/inv", "e")->Read(got.data(), 0, 10), 0);
  EXPECT_EQ(manager->GetInstance("s3://b/del", "e")->Read(got.data(), 0, 10), 0);
}

TEST_F(ManagerFixture, SizeLimitEvictsLeastRecentNeverPinnedOrHeld) {
  const std::vector<char> bytes = ObjectBytes(64 * 1024, 4);
  auto manager = Open();
  std::map<std::string, std::string> paths;
  // Creates four files of 64 KiB in order of age.
  for (const char* name : {"old", "pinned", "held", "newest"}) {
    auto cache = manager->GetInstance(std::string("s3://b/") + name, "e");
    ASSERT_TRUE(cache->Insert(bytes.data(), 0, bytes.size(), false));
    if (std::string(name) == "pinned") {
      cache->SetCachedState(kDcPinned);
    }
    // Stores each file's records at once. The short sleep after it keeps the times of last use
    // apart, since eviction goes by their order.
    cache->PutRecordsNow();
    paths[name] = cache->LocalPath();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (std::string(name) != "held") {
      manager->UntrackInstance(std::string("s3://b/") + name);  // its reader ended
    }
  }
  // Held by the repository alone: the test keeps no reference of its own.
  DiskCache* held = manager->LookupInstance("s3://b/held").get();
  // A plain pointer without ownership. It stays valid just as long as the repository tracks the
  // instance, which the checks after both eviction passes rely on.
  ASSERT_NE(held, nullptr);
  // A well-formed cache name for which the store has no record, like a file left behind by an
  // earlier run.
  const std::string untracked = cache_dir() + "/" + std::string(32, 'a');
  WriteFile(untracked, bytes);

  // Room for three files: the untracked one and the oldest go; pinned and held stay.
  manager->EnforceSizeLimit(3 * bytes.size() + 8192);
  EXPECT_FALSE(std::filesystem::exists(untracked));
  EXPECT_FALSE(std::filesystem::exists(paths["old"]));
  EXPECT_TRUE(std::filesystem::exists(paths["pinned"]));
  EXPECT_TRUE(std::filesystem::exists(paths["held"]));
  EXPECT_TRUE(std::filesystem::exists(paths["newest"]));

  EXPECT_EQ(held->CachedBytes(), bytes.size());
  // A limit of zero frees all it may: never the pinned or the held file, though the held
  // file's chunks are cut out.
  manager->EnforceSizeLimit(0);
  EXPECT_TRUE(std::filesystem::exists(paths["pinned"]));
  EXPECT_TRUE(std::filesystem::exists(paths["held"]));
  // The held instance loses its content but keeps its file, so its reader sees misses instead of a
  // vanished file.
  EXPECT_EQ(held->CachedBytes(), 0u);
  std::vector<char> probe(10);
  EXPECT_EQ(held->Read(probe.data(), 0, 10), 0);
  EXPECT_FALSE(std::filesystem::exists(paths["newest"]));
  // An evicted file comes back empty.
  auto again = manager->GetInstance("s3://b/newest", "e");
  std::vector<char> got(10);
  EXPECT_EQ(again->Read(got.data(), 0, 10), 0);
}

// A directory given for the cache that is shared (1777, like /tmp) or belongs to another user
// is left as it is, and files there that the cache did not make (another owner's, named like
// cache files) are never evicted, also not from the cache's own directory. The cache works in a
// private subdirectory of its own. Tests run as root: the other owner is a uid chown'ed to.
TEST_F(ManagerFixture, ASharedOrForeignDirectoryIsNotTakenOverNorItsFilesEvicted) {
  constexpr uid_t kOtherUser = 4242;
  // Giving files to another uid takes root rights, so the test is skipped for ordinary users
  // instead of failing.
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root to give files to another user";
  }
  struct Case {
    const char* name;
    mode_t mode;
    uid_t owner;
    bool own_subdirectory;
  };
  // The given directory is used directly only if it is private and ours. In the other three cases
  // the cache is expected in a subdirectory named after the effective uid.
  const Case kCases[] = {
      {"shared sticky directory", 01777, 0, true},
      {"writable by the group", 0770, 0, true},
      {"directory of another user", 0755, kOtherUser, true},
      {"private directory of ours", 0700, 0, false},
  };
  const std::vector<char> bytes = ObjectBytes(64 * 1024, 6);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The position in the table, 0 to 3, gives each case its own directory.
    const std::string given = dir_.path() + "/" + std::to_string(&c - kCases);
    ASSERT_EQ(mkdir(given.c_str(), 0700), 0);
    // The mode passed to mkdir is cut by the process's umask, so chmod sets the exact bits,
    // including the sticky one.
    ASSERT_EQ(chmod(given.c_str(), c.mode), 0);
    // Another user's files with cache-like names: one in the given directory, one planted in
    // the directory the cache will use.
    const std::string theirs = given + "/" + std::string(32, 'c');
    WriteFile(theirs, bytes);
    ASSERT_EQ(chown(theirs.c_str(), kOtherUser, kOtherUser), 0);
    const std::string own = given + "/tovi-cache-" + std::to_string(geteuid());
    std::string planted;
    // When the cache uses the given directory itself, this file lies among its own data files. Its
    // name fits, so only the owner tells it apart.
    if (!c.own_subdirectory) {
      planted = given + "/" + std::string(32, 'd');
      WriteFile(planted, bytes);
      ASSERT_EQ(chown(planted.c_str(), kOtherUser, kOtherUser), 0);
    }
    ASSERT_EQ(chown(given.c_str(), c.owner, c.owner), 0);
    {
      DiskCacheInstanceManager manager(given, 2);
      ASSERT_TRUE(manager.Usable());
      EXPECT_EQ(manager.Directory(), c.own_subdirectory ? own : given);
      struct stat st {};
      // lstat does not follow a symbolic link, so mode and owner are those of the entry itself.
      // The mask 07777 also shows sticky and set-id bits.
      ASSERT_EQ(lstat(manager.Directory().c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0700u);
      EXPECT_EQ(st.st_uid, geteuid());
      auto cache = manager.GetInstance("s3://b/mine", "e");
      ASSERT_TRUE(cache->Insert(bytes.data(), 0, bytes.size(), false));
      cache->PutRecordsNow();
      const std::string mine = cache->LocalPath();
      cache.reset();
      manager.UntrackInstance("s3://b/mine");  // its reader ended
      // One byte leaves room for no file, so whatever may be evicted goes. That the cache's own
      // file disappears proves the pass really ran, and gives meaning to the foreign files still
      // being there afterwards.
      manager.EnforceSizeLimit(1);  // as DISK_CACHE_SZL=1 asks
      EXPECT_FALSE(std::filesystem::exists(mine)) << "the cache's own file is evicted";
    }
    struct stat st {};
    ASSERT_EQ(lstat(given.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.mode) << "the given directory keeps its mode";
    EXPECT_EQ(st.st_uid, c.owner);
    EXPECT_TRUE(std::filesystem::exists(theirs));
    if (!planted.empty()) {
      EXPECT_TRUE(std::filesystem::exists(planted));
    }
  }
}

TEST_F(ManagerFixture, UnusableStoreDeletesNothing) {
  ASSERT_EQ(mkdir(cache_dir().c_str(), 0700), 0);
  // With a plain file in the place of its directory the store cannot open, which makes the manager
  // unusable.
  WriteFile(cache_dir() + "/db", {'x'});  // the store's directory is a plain file
  const std::string data = cache_dir() + "/" + std::string(32, 'b');
  WriteFile(data, ObjectBytes(4096, 5));
  auto manager = Open();
  EXPECT_FALSE(manager->Usable());
  // Without the store nothing tells which files are pinned or in use, so even a limit of zero must
  // free 0 bytes and leave the well-named data file in place.
  EXPECT_EQ(manager->EnforceSizeLimit(0), 0u);
  EXPECT_TRUE(std::filesystem::exists(data));
  EXPECT_EQ(manager->GetInstance("s3://b/x", "e"), nullptr);
  // The state is "invalid" and not "not cached": the manager cannot know, and says so.
  EXPECT_EQ(manager->GetCachedState("s3://b/x", "e"), kDcInvalid);
}

// A version source standing in for a cloud back end (the chunk layer only asks it for tags).
class FixedEtags : public EtagFetcherBase {
 public:
  // Knows one path. An empty string means that no version is known for the others.
  std::string GetEtag(const std::string& path) override {
    return path == "/d/f" ? "v7" : std::string();
  }
};

TEST_F(ManagerFixture, ChunkHookTakesOnlyCompleteNeverFailedChunks) {
  // InitDiskCache takes no path, so the directory has to be in the environment before the call.
  setenv("TOVI_DISK_CACHE", cache_dir().c_str(), 1);
  InitDiskCache();
  DiskCacheInstanceManager* manager = GetDiskCacheInstanceManager();
  ASSERT_NE(manager, nullptr);
  ASSERT_TRUE(manager->Usable());
  RemoteObjectInfo info;
  info.uri.scheme = "s3";
  info.uri.bucket = "b";
  info.uri.prefix = "/d/";
  info.uri.name = "f";
  info.path = "/other";
  info.size = 3 * 4096;
  // No fetcher is registered yet and the info carries no version, so there is nothing to form a
  // key from.
  EXPECT_EQ(LookupChunkDiskCache(info), nullptr) << "no version known";
  manager->RegisterEtagFetcher("test", std::make_shared<FixedEtags>());
  info.path = "/d/f";
  ASSERT_NE(LookupChunkDiskCache(info), nullptr);
  // A reader that opened another version than the current one gets none: its chunks are not
  // the current version's bytes, nor are the cached bytes its own.
  info.etag = "v6";
  EXPECT_EQ(LookupChunkDiskCache(info), nullptr);
  info.etag = "v7";
  ASSERT_NE(LookupChunkDiskCache(info), nullptr);

  const std::vector<char> bytes = ObjectBytes(3 * 4096, 8);
  // Makes a chunk of nominal size 4096 at index * 4096 and writes the given number of bytes,
  // without marking it complete. That step is left to the caller, because it is what the cases
  // differ in.
  auto make = [&](uint64_t index, uint64_t length) {
    auto chunk = std::make_shared<S3Chunk>(index + 1, index * 4096, 4096,
                                           std::make_shared<LXStreamErrorHandler>());
    EXPECT_TRUE(chunk->Write(bytes.data() + index * 4096, length));
    return chunk;
  };
  ColdCacheSettings settings;
  settings.chunk_size = 4096;
  {
    auto cold = std::make_shared<ColdCache>(0, nullptr, info, settings);  // straight to disk
    auto complete = make(0, 4096);
    ASSERT_TRUE(complete->MarkComplete(4096));
    cold->Insert(0, complete);
    auto failed = make(1, 4096);  // every byte arrived, then the download failed
    // After the abort, marking the chunk complete is refused although its 4096 bytes are there. A
    // byte count alone would not tell it from a good chunk.
    failed->Abort();
    EXPECT_FALSE(failed->MarkComplete(4096));
    cold->Insert(1, failed);
    // Holds 4000 of 4096 bytes and was not marked complete.
    cold->Insert(2, make(2, 4000));  // short
  }
  // The location text joins scheme, bucket, prefix and name from the info, so this is the instance
  // the chunks were written to.
  auto cache = manager->GetInstance("s3://b/d/f", "v7");
  std::vector<char> got(4096);
  ASSERT_EQ(cache->Read(got.data(), 0, 4096), 4096);
  EXPECT_EQ(0, memcmp(got.data(), bytes.data(), 4096));
  EXPECT_EQ(cache->Read(got.data(), 4096, 4096), 0) << "a failed chunk reached the disk cache";
  EXPECT_EQ(cache->Read(got.data(), 8192, 4096), 0) << "a short chunk reached the disk cache";
  // The test's reference goes before the shutdown; the manager pointer must not be used after it.
  cache.reset();
  ShutdownDiskCache();
  // The variable belongs to the whole process, so it is removed for the tests that run later.
  unsetenv("TOVI_DISK_CACHE");
  EXPECT_EQ(LookupChunkDiskCache(info), nullptr) << "nothing after shutdown";
  EXPECT_EQ(DiskCacheLocationText(info.uri), "s3://b/d/f");
}

}  // namespace
}  // namespace tovi
