// The cold cache and its manager: which chunk stays under an index, what reaches the disk
// cache, what a chunk that enters or leaves does to a reader's stop flag, the 1000 ms rule, and
// how the budget is shared and given back.
#include <gtest/gtest.h>

#include <cstdlib>

#include "tovifs/read/CloudChunks.h"
#include "tovifs/read/ColdCacheManager.h"
#include "tovifs/read/CompositeChunks.h"
#include "tovifs/read/tests/ReadTestUtil.h"

namespace tovi {
namespace {

using testing::Deliver;
using testing::DeliverAll;
using testing::ObjectInfo;

constexpr uint64_t kChunk = 4096;

ColdCacheSettings Settings(uint64_t budget, uint64_t per_file) {
  ColdCacheSettings s;
  s.budget = budget;
  s.per_file_cap = std::max(per_file, budget);
  s.chunk_size = kChunk;
  return s;
}

class ColdCacheTest : public ::testing::Test {
 protected:
  std::shared_ptr<S3Chunk> Chunk(uint64_t index, uint64_t id, bool complete,
                                 std::shared_ptr<LXStreamErrorHandler> handler = nullptr) {
    if (handler == nullptr) {
      handler = std::make_shared<LXStreamErrorHandler>();
    }
    auto chunk = std::make_shared<S3Chunk>(id, index * kChunk, kChunk, handler);
    if (complete) {
      EXPECT_TRUE(DeliverAll(*chunk));
    }
    return chunk;
  }
  std::shared_ptr<ColdCache> Cache(uint64_t capacity) {
    return std::make_shared<ColdCache>(capacity, nullptr, ObjectInfo(100 * kChunk), settings_);
  }

  testing::ManualClock clock_;
  testing::DiskCacheInstalled disk_;
  ColdCacheSettings settings_ = Settings(100, 100);
};

TEST_F(ColdCacheTest, CapacityZeroPassesCompleteChunksToDiskAndDropsTheRest) {
  auto cache = Cache(0);
  cache->Insert(0, Chunk(0, 1, true));
  cache->Insert(1, Chunk(1, 2, false));
  auto partial = Chunk(2, 3, false);
  ASSERT_TRUE(Deliver(*partial, 0, kChunk - 1));
  cache->Insert(2, partial);
  EXPECT_EQ(cache->Size(), 0u);
  EXPECT_EQ(disk_.disk().Inserts(), 1u);
  EXPECT_TRUE(disk_.disk().Holds(0, kChunk));
  EXPECT_EQ(cache->Promote(0), nullptr);
  EXPECT_FALSE(cache->ContainsOffset(0));
}

// Under an occupied index the better chunk stays and the loser is cancelled, never aborted:
// the reader that handed either of them over keeps its stop flag clear.
TEST_F(ColdCacheTest, InsertKeepsTheBetterChunkAndCancelsTheOther) {
  struct Case {
    const char* name;
    bool existing_complete;
    uint64_t existing_read;
    bool new_complete;
    uint64_t new_read;
    bool new_wins;
  };
  const Case kCases[] = {
      {"complete replaces incomplete", false, 0, true, 0, true},
      {"complete stays", true, 0, false, 100, false},
      {"complete stays over complete", true, 0, true, 0, false},
      {"more bytes read wins", false, 10, false, 11, true},
      {"a tie keeps the existing one", false, 10, false, 10, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto cache = Cache(10);
    auto reader_flag = std::make_shared<LXStreamErrorHandler>();
    auto existing = Chunk(3, 1, c.existing_complete, reader_flag);
    auto incoming = Chunk(3, 2, c.new_complete, reader_flag);
    char buffer[100];
    if (!c.existing_complete) {
      ASSERT_TRUE(Deliver(*existing, 0, 100));
    }
    if (!c.new_complete) {
      ASSERT_TRUE(Deliver(*incoming, 0, 100));
    }
    existing->read(buffer, existing->GetOffset(), c.existing_read);
    incoming->read(buffer, incoming->GetOffset(), c.new_read);
    cache->Insert(3, existing);
    cache->Insert(3, incoming);
    auto winner = c.new_wins ? incoming : existing;
    auto loser = c.new_wins ? existing : incoming;
    EXPECT_EQ(cache->Lookup(3), winner);
    EXPECT_TRUE(loser->IsCancelled());
    EXPECT_FALSE(loser->HasFailed());
    EXPECT_FALSE(winner->IsCancelled());
    EXPECT_FALSE(reader_flag->HasError());
  }

  // The chunk that is already there, also seen through a wrapper, is left alone.
  auto cache = Cache(10);
  auto chunk = Chunk(4, 5, false);
  auto tracked = std::make_shared<TrackedChunk>(chunk, kChunk);
  cache->Insert(4, tracked);
  cache->Insert(4, tracked);
  cache->Insert(4, chunk);
  EXPECT_FALSE(chunk->IsCancelled());
  EXPECT_EQ(cache->Lookup(4), tracked);
}

TEST_F(ColdCacheTest, EveryEntryGetsAFreshStopFlag) {
  auto cache = Cache(10);
  auto reader_flag = std::make_shared<LXStreamErrorHandler>();
  auto downloading = Chunk(1, 1, false, reader_flag);
  auto complete = Chunk(2, 2, true, reader_flag);
  complete->Cancel();
  ChunkPairs batch = {{1, downloading}, {2, complete}};
  cache->InsertBatch(batch);
  EXPECT_TRUE(batch.empty());
  EXPECT_NE(downloading->ErrorHandler(), reader_flag);
  EXPECT_NE(complete->ErrorHandler(), reader_flag);
  EXPECT_FALSE(complete->IsCancelled());  // a complete chunk is put back into service
  // The reader stops: the chunks it handed over are not stopped with it.
  reader_flag->SetError();
  EXPECT_TRUE(downloading->ShouldContinue());
  // A download that fails in the cold cache stops only that chunk.
  downloading->Abort();
  EXPECT_TRUE(complete->ShouldContinue());
}

TEST_F(ColdCacheTest, FailedChunksNeverLeaveForAHotCacheOrTheDisk) {
  auto cache = Cache(2);
  auto failed = Chunk(0, 1, true);
  cache->Insert(0, failed);
  failed->Abort();
  EXPECT_EQ(cache->Promote(0), nullptr);
  EXPECT_EQ(cache->Size(), 1u);  // kept in the cold cache only
  cache->Insert(1, Chunk(1, 2, true));
  cache->Insert(2, Chunk(2, 3, true));  // evicts the failed chunk, then writes chunk 1
  cache->EvictAll();
  EXPECT_FALSE(disk_.disk().Holds(0, kChunk));
  EXPECT_TRUE(disk_.disk().Holds(kChunk, kChunk));
  EXPECT_TRUE(disk_.disk().Holds(2 * kChunk, kChunk));
}

TEST_F(ColdCacheTest, TakeViableChunkAppliesTheDownloadAgeLimit) {
  struct Case {
    int64_t age_ms;
    bool complete;
    bool taken;
  };
  const Case kCases[] = {{1000, false, true}, {1001, false, false}, {5000, true, true}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.age_ms);
    auto cache = Cache(10);
    auto chunk = Chunk(7, 1, c.complete);
    cache->Insert(7, chunk);
    clock_.AdvanceMs(c.age_ms);
    auto got = ColdCache::TakeViableChunk(cache, 7 * kChunk + 10, "test", "obj");
    EXPECT_EQ(got != nullptr, c.taken);
    EXPECT_EQ(cache->Size(), 0u);  // taken out either way
    if (c.taken) {
      EXPECT_EQ(got->GetOriginTier(), kTierColdCache);
    } else {
      EXPECT_TRUE(chunk->IsCancelled());
      EXPECT_FALSE(chunk->HasFailed());
    }
  }
  EXPECT_EQ(ColdCache::TakeViableChunk(nullptr, 0, "test", "obj"), nullptr);

  // A chunk that does not hold the offset stays in the cold cache.
  auto cache = Cache(10);
  auto short_chunk = std::make_shared<S3Chunk>(9, 5 * kChunk, 100, nullptr);
  cache->Insert(5, short_chunk);
  EXPECT_EQ(ColdCache::TakeViableChunk(cache, 5 * kChunk + 200, "test", "obj"), nullptr);
  EXPECT_EQ(cache->Size(), 1u);
  EXPECT_TRUE(cache->ContainsOffset(5 * kChunk + 200));
}

TEST_F(ColdCacheTest, DestructionWritesNothingAndCancelsDownloads) {
  auto downloading = Chunk(1, 1, false);
  {
    auto cache = Cache(10);
    cache->Insert(0, Chunk(0, 2, true));
    cache->Insert(1, downloading);
  }
  EXPECT_EQ(disk_.disk().Inserts(), 0u);
  EXPECT_TRUE(downloading->IsCancelled());
  EXPECT_FALSE(downloading->HasFailed());
}

TEST_F(ColdCacheTest, HitRateWindowAndScore) {
  ColdCacheSettings s = settings_;
  s.window_size = 10;
  ColdCache small(4, nullptr, ObjectInfo(kChunk), s);
  for (int i = 0; i < 15; ++i) {
    small.RecordAccess(true);
  }
  EXPECT_EQ(small.WindowEntries(), 11u);

  ColdCacheSettings wide = settings_;
  wide.window_size = 1000;
  ColdCache cache(4, nullptr, ObjectInfo(kChunk), wide);
  EXPECT_EQ(cache.Score(), 100);  // warm-up
  for (int i = 0; i < 200; ++i) {
    cache.RecordAccess(i < 50);
  }
  clock_.AdvanceMs(2000);
  EXPECT_EQ(cache.Score(), 25);
  cache.RecordAccess(false);  // entries older than the window age are forgotten
  clock_.AdvanceMs(7000);
  cache.RecordAccess(false);
  EXPECT_EQ(cache.WindowEntries(), 1u);
}

TEST_F(ColdCacheTest, ManagerSharesTheBudgetAndTakesRemovedCapacityBack) {
  ColdCacheManager manager(Settings(100, 100));
  auto first = manager.GetColdCache(ObjectInfo(60 * kChunk, "a"));
  EXPECT_EQ(first->Capacity(), 60u);
  EXPECT_EQ(manager.FreeBudget(), 40u);
  EXPECT_EQ(manager.GetColdCache(ObjectInfo(60 * kChunk, "a")), first);
  // The first cache is still warming up (score 100): it keeps trunc(100/100 x 40) = 40.
  auto second = manager.GetColdCache(ObjectInfo(60 * kChunk, "b"));
  EXPECT_EQ(first->Capacity(), 40u);
  EXPECT_EQ(second->Capacity(), 60u);
  EXPECT_EQ(manager.FreeBudget(), 0u);
  EXPECT_EQ(manager.AllocatedBudget(), 100u);

  for (uint64_t i = 0; i < 3; ++i) {
    second->Insert(i, Chunk(i, i + 1, true));
  }
  manager.RemoveColdCache(testing::ObjectInfo(60 * kChunk, "b").path);
  EXPECT_EQ(disk_.disk().Inserts(), 3u);  // complete chunks written before the cache goes
  EXPECT_EQ(manager.FreeBudget(), 60u);
  EXPECT_EQ(manager.AllocatedBudget(), 40u);
  EXPECT_EQ(manager.CacheCount(), 1u);
  manager.RemoveColdCache(testing::ObjectInfo(60 * kChunk, "a").path);
  EXPECT_EQ(manager.FreeBudget(), 100u);  // nothing is lost after every cache has gone
  auto third = manager.GetColdCache(ObjectInfo(500 * kChunk, "c"));
  EXPECT_EQ(third->Capacity(), 100u);

  // A file larger than the whole budget takes all of it; the others drop to 0.
  ColdCacheManager big(Settings(10, 50));
  auto small = big.GetColdCache(ObjectInfo(4 * kChunk, "s"));
  small->Insert(0, Chunk(0, 1, true));
  auto huge = big.GetColdCache(ObjectInfo(40 * kChunk, "h"));
  EXPECT_EQ(small->Capacity(), 0u);
  EXPECT_EQ(small->Size(), 0u);
  EXPECT_EQ(huge->Capacity(), 10u);
  EXPECT_EQ(big.GetColdCache(ObjectInfo(0, "empty"))->Capacity(), 0u);
}

// The cold cache of a path is that of one version: asked for by a reader of another version
// (another tag, or another size), the manager hands out a fresh cache and the old one's chunks
// go nowhere, neither to the new reader nor to the disk cache; its budget comes back.
TEST_F(ColdCacheTest, AnotherVersionOfThePathGetsAFreshCache) {
  struct Case {
    const char* name;
    const char* tag;
    uint64_t size;
    bool same_cache;
  };
  const Case kCases[] = {
      {"the same version", "v1", 8 * kChunk, true},
      {"another tag", "v2", 8 * kChunk, false},
      {"another size", "v1", 9 * kChunk, false},
      {"no tag known", "", 8 * kChunk, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ColdCacheManager manager(Settings(100, 100));
    RemoteObjectInfo opened = ObjectInfo(8 * kChunk, "f");
    opened.etag = "v1";
    auto first = manager.GetColdCache(opened);
    first->Insert(0, Chunk(0, 1, true));
    const uint64_t inserts = disk_.disk().Inserts();
    RemoteObjectInfo now = ObjectInfo(c.size, "f");
    now.etag = c.tag;
    auto second = manager.GetColdCache(now);
    EXPECT_EQ(second == first, c.same_cache);
    EXPECT_EQ(manager.CacheCount(), 1u);
    if (c.same_cache) {
      EXPECT_EQ(second->Size(), 1u);
      continue;
    }
    EXPECT_EQ(second->Size(), 0u);
    EXPECT_EQ(second->Promote(0), nullptr) << "a reader of the new version got an old chunk";
    EXPECT_EQ(first->Size(), 0u);
    EXPECT_EQ(disk_.disk().Inserts(), inserts) << "an old version's chunk went to the disk";
    EXPECT_EQ(manager.FreeBudget() + manager.AllocatedBudget(), 100u);
    EXPECT_EQ(manager.AllocatedBudget(), second->Capacity());
  }
}

TEST(ColdCacheSettingsTest, EnvironmentValuesAreClamped) {
  struct Case {
    const char* budget;
    const char* per_file;
    uint64_t want_budget;
    uint64_t want_per_file;
  };
  const Case kCases[] = {
      {nullptr, nullptr, 0, 0},
      {"abc", nullptr, 0, 0},
      {"50", nullptr, 50, 50},
      {"50", "10", 50, 50},
      {"50", "70", 50, 70},
      {"99999999999999999999999", "1", 12800, 12800},
      {"20000", "99999", 12800, 12800},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.budget == nullptr ? "unset" : c.budget);
    c.budget ? setenv("TOVI_COLD_CACHE", c.budget, 1) : unsetenv("TOVI_COLD_CACHE");
    c.per_file ? setenv("TOVI_COLD_CACHE_PER_FILE", c.per_file, 1)
               : unsetenv("TOVI_COLD_CACHE_PER_FILE");
    const ColdCacheSettings s = ColdCacheSettings::ParseEnvironment();
    EXPECT_EQ(s.budget, c.want_budget);
    EXPECT_EQ(s.per_file_cap, c.want_per_file);
  }
  unsetenv("TOVI_COLD_CACHE");
  unsetenv("TOVI_COLD_CACHE_PER_FILE");
  setenv("TOVI_COLD_SLD_WIN_SEC", "0", 1);
  setenv("TOVI_COLD_SLD_WIN_SZ", "3", 1);
  const ColdCacheSettings s = ColdCacheSettings::ParseEnvironment();
  EXPECT_EQ(s.window_seconds, 1);
  EXPECT_EQ(s.window_size, 10u);
  unsetenv("TOVI_COLD_SLD_WIN_SEC");
  unsetenv("TOVI_COLD_SLD_WIN_SZ");
}

}  // namespace
}  // namespace tovi
