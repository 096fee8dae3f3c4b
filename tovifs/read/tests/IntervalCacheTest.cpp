// The interval cache over a download source the test drives: scheduling, blocking reads,
// releases and tokens, staleness with a stepped clock, drops, skipped ranges, the cold and
// disk cache fall-backs, and what leaves for the cold cache at destruction.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "tovifs/read/CloudChunks.h"
#include "tovifs/read/IntervalCache.h"
#include "tovifs/read/tests/ReadTestUtil.h"

namespace tovi {
namespace {

using testing::Deliver;
using testing::DeliverAll;
using testing::Pattern;

constexpr uint64_t kChunk = 4096;

class IntervalCacheTest : public ::testing::Test {
 protected:
  std::unique_ptr<IntervalCache> MakeCache(uint64_t size, std::shared_ptr<ColdCache> cold = {}) {
    info_ = testing::ObjectInfo(size);
    return std::make_unique<IntervalCache>(2, downloader_, info_, nullptr, &tokens_, 0,
                                           std::move(cold), "ilvd", kChunk);
  }
  std::shared_ptr<ColdCache> ColdCacheOf(uint64_t capacity) {
    ColdCacheSettings s;
    s.chunk_size = kChunk;
    return std::make_shared<ColdCache>(capacity, nullptr, testing::ObjectInfo(100 * kChunk), s);
  }
  // Fills the chunk of `index` and returns the chunk the download source got.
  std::shared_ptr<Chunk> Schedule(IntervalCache& cache, uint64_t index, bool deliver) {
    uint64_t length = 0;
    cache.Fill(index * kChunk, length, false);
    std::shared_ptr<Chunk> chunk = downloader_->Take();
    if (chunk != nullptr && deliver) {
      EXPECT_TRUE(DeliverAll(*chunk));
    }
    return chunk;
  }
  int64_t ReadAll(IntervalCache& cache, uint64_t index) {
    std::vector<char> buffer(kChunk);
    return cache.ReadChunk(buffer.data(), index, index * kChunk, kChunk);
  }

  testing::ManualClock clock_;
  std::shared_ptr<testing::DrivenDownloader> downloader_ =
      std::make_shared<testing::DrivenDownloader>();
  DownloadTokenPool tokens_;
  RemoteObjectInfo info_;
};

TEST_F(IntervalCacheTest, FillSchedulesOnceAndReadsBlockUntilBytesArrive) {
  auto cache = MakeCache(10 * kChunk + 100);
  uint64_t length = 0;
  EXPECT_EQ(cache->Fill(kChunk + 5, length, true), 2 * kChunk - 1);
  EXPECT_EQ(length, kChunk);
  std::shared_ptr<Chunk> chunk = downloader_->Take();
  ASSERT_NE(chunk, nullptr);
  EXPECT_TRUE(chunk->IsPrefetched());
  length = 0;
  EXPECT_EQ(cache->Fill(kChunk, length, false), 0u);  // already there
  EXPECT_EQ(length, kChunk);
  EXPECT_EQ(cache->Tokens(), 1u);

  std::vector<char> buffer(100);
  auto reader = std::async(std::launch::async,
                           [&] { return cache->Read(buffer.data(), kChunk + 1000, 100); });
  EXPECT_EQ(reader.wait_for(std::chrono::milliseconds(30)), std::future_status::timeout);
  ASSERT_TRUE(Deliver(*chunk, 0, 600));
  ASSERT_TRUE(Deliver(*chunk, 600, kChunk - 600));
  ASSERT_EQ(reader.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(reader.get(), 100);
  EXPECT_EQ(buffer, Pattern(kChunk + 1000, 100));

  // The short last chunk; a failed download fails the read.
  EXPECT_EQ(cache->Fill(10 * kChunk + 50, length, false), 10 * kChunk + 99);
  EXPECT_EQ(length, 100u);
  std::shared_ptr<Chunk> last = downloader_->Take();
  auto failing =
      std::async(std::launch::async, [&] { return cache->Read(buffer.data(), 10 * kChunk, 100); });
  last->Abort();
  EXPECT_EQ(failing.get(), -1);

  auto tiny = MakeCache(1);
  EXPECT_EQ(tiny->Fill(0, length, false), 0u);  // its last byte is at offset 0
  EXPECT_EQ(length, 1u);
}

TEST_F(IntervalCacheTest, ReleaseGivesTokensBackOnlyForChunksReadCompletely) {
  auto cache = MakeCache(10 * kChunk);
  Schedule(*cache, 0, true);
  Schedule(*cache, 1, true);
  std::vector<char> buffer(kChunk);
  ASSERT_EQ(cache->ReadChunk(buffer.data(), 0, 0, kChunk - 1), int64_t{kChunk - 1});
  EXPECT_EQ(cache->ReleaseChunk(0), 0u);
  ASSERT_EQ(cache->ReadChunk(buffer.data(), 0, kChunk - 1, 1), 1);
  tokens_.available.store(0);
  EXPECT_EQ(cache->ReleaseChunk(0), 1u);
  EXPECT_EQ(cache->Size(), 1u);
  EXPECT_EQ(cache->LowOffset(), kChunk);
  ASSERT_EQ(ReadAll(*cache, 1), int64_t{kChunk});
  tokens_.available.store(3);
  EXPECT_EQ(cache->ReleaseChunk(1), 2u);
  EXPECT_EQ(tokens_.available.load(), 2u);
  EXPECT_EQ(cache->Tokens(), 0u);
  EXPECT_EQ(cache->ReleaseChunk(7), 0u);
}

// Staleness from the last read: a fully read entry goes after 500 ms, a half-read one after
// more than 1500 ms, an unread one after more than 3000 ms.
TEST_F(IntervalCacheTest, PurgeRemovesStaleEntriesByAgeAndCoverage) {
  struct Case {
    uint64_t read_bytes;
    int64_t age_ms;
    uint64_t purged;
  };
  const Case kCases[] = {
      {kChunk, 499, 0},      {kChunk, 500, 1}, {kChunk / 2, 1500, 0},
      {kChunk / 2, 1501, 1}, {0, 3000, 0},     {0, 3001, 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.read_bytes << " bytes, " << c.age_ms << " ms");
    auto cache = MakeCache(10 * kChunk);
    Schedule(*cache, 0, true);
    std::vector<char> buffer(kChunk);
    if (c.read_bytes != 0) {
      ASSERT_EQ(cache->ReadChunk(buffer.data(), 0, 0, c.read_bytes),
                static_cast<int64_t>(c.read_bytes));
    }
    clock_.AdvanceMs(c.age_ms);
    EXPECT_EQ(cache->PurgeStaleChunks(0), c.purged);
    EXPECT_EQ(cache->Size(), 1 - c.purged);
  }

  // At most one pass per 100 ms; a drop restarts that clock.
  auto cache = MakeCache(10 * kChunk);
  Schedule(*cache, 0, true);
  Schedule(*cache, 1, true);
  clock_.AdvanceMs(4000);
  EXPECT_EQ(cache->PurgeStaleChunks(1), 1u);
  clock_.AdvanceMs(99);
  EXPECT_EQ(cache->PurgeStaleChunks(0), 0u);
  clock_.AdvanceMs(1);
  cache->DropChunksBefore(0);
  clock_.AdvanceMs(99);
  EXPECT_EQ(cache->PurgeStaleChunks(0), 0u);
  clock_.AdvanceMs(1);
  EXPECT_EQ(cache->PurgeStaleChunks(0), 1u);
}

// A purged chunk moves to the cold cache with a stop flag of its own: when the cold cache
// later discards it, the reader's flag stays clear.
TEST_F(IntervalCacheTest, PurgedChunksMoveToTheColdCacheDetachedFromTheReader) {
  auto cold = ColdCacheOf(10);
  auto cache = MakeCache(10 * kChunk, cold);
  std::shared_ptr<Chunk> chunk = Schedule(*cache, 0, false);
  ASSERT_TRUE(Deliver(*chunk, 0, 100));
  clock_.AdvanceMs(3001);
  ASSERT_EQ(cache->PurgeStaleChunks(0), 1u);
  EXPECT_EQ(cache->Size(), 0u);  // moved, not left in both
  ASSERT_EQ(cold->Size(), 1u);
  EXPECT_NE(chunk->ErrorHandler(), cache->ErrorHandler());
  EXPECT_EQ(chunk->GetServedTier(), kTierColdCache);

  // A complete chunk for the same index beats the downloading one, which is cancelled.
  auto better = std::make_shared<S3Chunk>(99, 0, kChunk, cache->ErrorHandler());
  ASSERT_TRUE(DeliverAll(*better));
  cold->Insert(0, better);
  EXPECT_TRUE(chunk->IsCancelled());
  EXPECT_FALSE(cache->ErrorHandler()->HasError());

  // A read of the purged index is served from the cold cache without re-entering the map.
  std::vector<char> buffer(50);
  EXPECT_EQ(cache->ReadChunk(buffer.data(), 0, 10, 50), 50);
  EXPECT_EQ(buffer, Pattern(10, 50));
  EXPECT_EQ(cache->Size(), 0u);

  // Scheduling the index again promotes the chunk, which takes the reader's stop flag again.
  uint64_t length = 0;
  EXPECT_EQ(cache->Fill(0, length, false), kChunk - 1);
  EXPECT_EQ(downloader_->Count(), 1u);  // no second download
  auto entry = cache->Entry(0);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->Underlying(), better.get());
  EXPECT_EQ(better->ErrorHandler(), cache->ErrorHandler());
  EXPECT_EQ(cold->Size(), 0u);
}

TEST_F(IntervalCacheTest, DropChunksBeforeKeepsTheChunkBehindTheReader) {
  auto cache = MakeCache(20 * kChunk);
  for (uint64_t i = 0; i < 6; ++i) {
    Schedule(*cache, i, false);
  }
  EXPECT_EQ(cache->DropChunksBefore(kChunk + 10), 0u);
  EXPECT_EQ(cache->DropChunksBefore(5 * kChunk + 10), 4u);
  EXPECT_EQ(cache->Size(), 2u);
  EXPECT_NE(cache->Entry(4), nullptr);
  EXPECT_EQ(cache->LowOffset(), 4 * kChunk);
}

TEST_F(IntervalCacheTest, SkippedRangesAreRecordedAcrossChunkBoundaries) {
  auto cache = MakeCache(10 * kChunk);
  std::shared_ptr<Chunk> first = Schedule(*cache, 0, false);
  cache->MarkCovered(kChunk - 100, 300);  // 100 bytes in chunk 0, 200 pending for chunk 1
  EXPECT_EQ(first->GetCoveredBytes(), 100u);
  cache->MarkCovered(2 * kChunk - 50, 50);  // ends on the boundary: nothing for chunk 2
  std::shared_ptr<Chunk> second = Schedule(*cache, 1, false);
  EXPECT_EQ(second->GetCoveredBytes(), 250u);
  EXPECT_EQ(second->DescribeCoveredRanges(),
            "{[" + std::to_string(kChunk) + "," + std::to_string(kChunk + 200) + "] , [" +
                std::to_string(2 * kChunk - 50) + "," + std::to_string(2 * kChunk) + "] , }");
}

TEST_F(IntervalCacheTest, MissesFallBackToTheDiskCacheThenReportWhereTheyLie) {
  testing::DiskCacheInstalled disk;
  auto cache = MakeCache(10 * kChunk);
  Schedule(*cache, 0, true);
  std::vector<char> buffer(kChunk);
  EXPECT_EQ(cache->ReadChunk(buffer.data(), 0, 0, kChunk), int64_t{kChunk});
  EXPECT_EQ(cache->ReleaseChunk(0), 1u);  // no cold cache: dropped
  EXPECT_EQ(cache->ReadChunk(buffer.data(), 0, 10, 10), -2);
  EXPECT_EQ(cache->ReadChunk(buffer.data(), 5, 5 * kChunk, 10), -3);
  std::vector<char> stored = Pattern(5 * kChunk, kChunk);
  disk.disk().Insert(stored.data(), 5 * kChunk, kChunk, false);
  EXPECT_EQ(cache->ReadChunk(buffer.data(), 5, 5 * kChunk + 10, 20), 20);
  EXPECT_EQ(std::vector<char>(buffer.begin(), buffer.begin() + 20), Pattern(5 * kChunk + 10, 20));
}

TEST_F(IntervalCacheTest, DestructionKeepsCompleteChunksColdAndCancelsTheRest) {
  auto cold = ColdCacheOf(10);
  std::shared_ptr<Chunk> complete;
  std::shared_ptr<Chunk> downloading;
  std::shared_ptr<LXStreamErrorHandler> reader_flag;
  {
    auto cache = MakeCache(10 * kChunk, cold);
    reader_flag = cache->ErrorHandler();
    complete = Schedule(*cache, 0, true);
    downloading = Schedule(*cache, 1, false);
    EXPECT_NE(cache->Dump().find("IC  size: 2  cTokens: 2"), std::string::npos);
  }
  EXPECT_TRUE(reader_flag->HasError());
  ASSERT_EQ(cold->Size(), 1u);
  EXPECT_EQ(cold->Lookup(0)->Underlying(), complete.get());
  EXPECT_EQ(complete->GetServedTier(), kTierColdCache);
  EXPECT_FALSE(complete->IsCancelled());
  EXPECT_TRUE(complete->ShouldContinue());  // a fresh flag, not the stopped reader's
  EXPECT_TRUE(downloading->IsCancelled());
}

TEST_F(IntervalCacheTest, DistanceAndJumpCap) {
  auto cache = MakeCache(1000 * kChunk);
  uint64_t length = 0;
  cache->Fill(3 * kChunk, length, false);
  const uint64_t last = cache->LastOffset();
  EXPECT_EQ(last, 4 * kChunk - 1);
  EXPECT_EQ(cache->ChunkDistance(last - 1), -1);
  EXPECT_EQ(cache->ChunkDistance(last), 0);
  EXPECT_EQ(cache->ChunkDistance(last + 1 + 2 * kChunk), 3);

  EXPECT_TRUE(cache->UnderMemoryCap());
  cache->Tracker().Add(IntervalCache::kRandomJumpLimit);
  EXPECT_TRUE(cache->UnderMemoryCap());  // exactly 256 MiB of jumps
  cache->Tracker().Add(IntervalCache::kRandomJumpLimit + 1);
  EXPECT_FALSE(cache->UnderMemoryCap());
}

TEST_F(IntervalCacheTest, ReadsAreCountedByTierWhenStatisticsAreOn) {
  setenv("TOVI_CACHE_STATS", "1", 1);
  auto cache = MakeCache(10 * kChunk);
  unsetenv("TOVI_CACHE_STATS");
  ASSERT_NE(cache->Statistics(), nullptr);
  Schedule(*cache, 0, true);
  std::vector<char> buffer(100);
  ASSERT_EQ(cache->ReadChunk(buffer.data(), 0, 0, 100), 100);
  ASSERT_EQ(cache->ReadChunk(buffer.data(), 0, 100, 100), 100);
  const CacheCounters& c = cache->Statistics()->Counters();
  EXPECT_EQ(c.reads[kTierCloud].load(), 1u);  // the first read counts where the bytes came from
  EXPECT_EQ(c.reads[kTierHotCache].load(), 1u);
  EXPECT_EQ(c.promotions[kTierCloud - 1].load(), 1u);
  EXPECT_EQ(c.bytes_transferred[kTierCloud - 1].load(), kChunk);
  EXPECT_EQ(c.bytes_from_origin[kTierCloud - 1].load(), 200u);
}

TEST_F(IntervalCacheTest, FillOnAStoppedPoolAddsNothing) {
  auto shared = std::make_shared<ThreadPoolWrapper>(2);
  info_ = testing::ObjectInfo(10 * kChunk);
  IntervalCache cache(2, downloader_, info_, shared, &tokens_, 0, nullptr, "ilvd", kChunk);
  shared->Pool()->Shutdown(true);
  uint64_t length = 0;
  EXPECT_THROW(cache.Fill(0, length, false), std::runtime_error);
  EXPECT_EQ(cache.Size(), 0u);
  EXPECT_EQ(cache.Tokens(), 0u);
  EXPECT_EQ(cache.LastOffset(), kChunk - 1);
}

}  // namespace
}  // namespace tovi
