// Read-ahead segments: token spending and hand-back, split and merge of the token budget, the
// exclusive end convention, and the download-token pool.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "tovifs/read/RemoteDataSegment.h"
#include "tovifs/read/tests/ReadTestUtil.h"

namespace tovi {
namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr uint64_t kChunk = 8 * kMiB;

class RemoteDataSegmentTest : public ::testing::Test {
 protected:
  void SetUp() override { MakeCache(100 * kMiB); }
  void MakeCache(uint64_t size) {
    cache_.reset();
    info_ = testing::ObjectInfo(size);
    cache_ = std::make_unique<IntervalCache>(2, downloader_, info_, nullptr, &pool_, 0, nullptr,
                                             "ilvd", kChunk);
  }

  std::shared_ptr<testing::DrivenDownloader> downloader_ =
      std::make_shared<testing::DrivenDownloader>();
  DownloadTokenPool pool_;
  RemoteObjectInfo info_;
  std::unique_ptr<IntervalCache> cache_;
};

TEST_F(RemoteDataSegmentTest, InitSpendsOneTokenPerNewChunk) {
  RemoteDataSegment segment(cache_.get(), &pool_, 0, 100 * kMiB, 4);
  EXPECT_EQ(segment.RAO(), 32 * kMiB);
  EXPECT_EQ(segment.TokenCount(), 0u);
  EXPECT_FALSE(segment.FullyScheduled());
  EXPECT_TRUE(segment.Active());
  EXPECT_FALSE(cache_->Entry(0)->IsPrefetched());
  EXPECT_TRUE(cache_->Entry(3)->IsPrefetched());

  // Chunks that exist already cost nothing.
  MakeCache(100 * kMiB);
  uint64_t length = 0;
  cache_->Fill(0, length, false);
  cache_->Fill(kChunk, length, false);
  RemoteDataSegment second(cache_.get(), &pool_, 0, 100 * kMiB, 4);
  EXPECT_EQ(second.RAO(), 48 * kMiB);
  EXPECT_TRUE(second.WaitForOffset(0, 48 * kMiB - 1));
  EXPECT_FALSE(second.WaitForOffset(10, 48 * kMiB));

  // Without tokens nothing is scheduled until some arrive.
  MakeCache(100 * kMiB);
  RemoteDataSegment idle(cache_.get(), &pool_, 0, 100 * kMiB, 0);
  EXPECT_EQ(cache_->Size(), 0u);
  EXPECT_FALSE(idle.Active());
  idle.AddTokens(2);
  EXPECT_EQ(idle.RAO(), 16 * kMiB);
  EXPECT_NE(cache_->Entry(0), nullptr);
}

TEST_F(RemoteDataSegmentTest, ReadingAChunkCompletelyBuysMoreReadAhead) {
  struct Case {
    uint64_t available;
    uint64_t rao_after;
  };
  const Case kCases[] = {{0, 24 * kMiB}, {5, 32 * kMiB}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.available);
    MakeCache(100 * kMiB);
    pool_.available.store(c.available);
    RemoteDataSegment segment(cache_.get(), &pool_, 0, 100 * kMiB, 2);
    std::shared_ptr<Chunk> first = cache_->Entry(0)->Wrapped();
    ASSERT_TRUE(testing::DeliverAll(*first));
    std::vector<char> buffer(kChunk);
    bool done = false;
    ASSERT_EQ(segment.Read(buffer.data(), 0, kChunk - 1, done), int64_t{kChunk - 1});
    EXPECT_EQ(segment.RAO(), 16 * kMiB);  // not read completely: no token back
    ASSERT_EQ(segment.Read(buffer.data(), kChunk - 1, 1, done), 1);
    EXPECT_EQ(segment.RAO(), c.rao_after);
    EXPECT_EQ(segment.LOR(), kChunk);
    EXPECT_FALSE(done);
    downloader_->TakeAll();
  }
}

// A windowed segment schedules only its window ahead of the stream, whatever tokens it holds;
// the window widens by one for each chunk a read had to wait for, up to its most; a read far
// ahead (a skip) gets its chunk scheduled as it is announced.
TEST_F(RemoteDataSegmentTest, TheWindowBoundsReadAheadAndWidensWhenReadsWait) {
  RemoteDataSegment segment(cache_.get(), &pool_, 0, 100 * kMiB, 20, ReadAheadWindow{2, 3});
  EXPECT_EQ(segment.RAO(), 24 * kMiB);  // the chunk read first and two ahead
  EXPECT_EQ(segment.TokenCount(), 17u);
  EXPECT_FALSE(segment.FullyScheduled());
  std::vector<char> buffer(kChunk);
  bool done = false;

  // The chunk is there before the read: no wait, the window stays.
  ASSERT_TRUE(testing::DeliverAll(*cache_->Entry(0)->Wrapped()));
  ASSERT_EQ(segment.Read(buffer.data(), 0, kChunk, done), int64_t{kChunk});
  EXPECT_EQ(segment.WindowChunks(), 2u);
  EXPECT_EQ(segment.RAO(), 32 * kMiB);

  // Reads that wait for their chunk widen it, once per chunk, up to the most.
  for (uint64_t index = 1; index <= 2; ++index) {
    SCOPED_TRACE(index);
    std::shared_ptr<Chunk> chunk = cache_->Entry(index)->Wrapped();
    std::thread late([chunk] {
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      testing::DeliverAll(*chunk);
    });
    EXPECT_EQ(segment.Read(buffer.data(), index * kChunk, kChunk / 2, done), int64_t{kChunk / 2});
    late.join();
    EXPECT_EQ(segment.Read(buffer.data(), index * kChunk + kChunk / 2, kChunk / 2, done),
              int64_t{kChunk / 2});
    EXPECT_EQ(segment.WindowChunks(), 3u);
    EXPECT_EQ(segment.RAO(), (index + 5) * kChunk);
  }

  // A read announced beyond the window finds its chunk scheduled.
  segment.UpdateLargestOffsetRead(60 * kMiB, kMiB);
  EXPECT_GT(segment.RAO(), 61 * kMiB);
  EXPECT_NE(cache_->Entry(7), nullptr);
  EXPECT_FALSE(done);
  downloader_->TakeAll();
}

// A segment covers [start, end): it is done exactly when end - start bytes were served, and a
// split at a leaves [start, a) and [a, end).
TEST_F(RemoteDataSegmentTest, EndsAreExclusive) {
  MakeCache(100);
  RemoteDataSegment segment(cache_.get(), &pool_, 0, 100, 5);
  EXPECT_TRUE(segment.FullyScheduled());
  EXPECT_EQ(segment.TokenCount(), 4u);
  ASSERT_TRUE(testing::DeliverAll(*downloader_->Take()));
  std::vector<char> buffer(100);
  bool done = false;
  ASSERT_EQ(segment.Read(buffer.data(), 0, 99, done), 99);
  EXPECT_FALSE(done);
  ASSERT_EQ(segment.Read(buffer.data(), 99, 1, done), 1);
  EXPECT_TRUE(done);

  MakeCache(100 * kMiB);
  RemoteDataSegment whole(cache_.get(), &pool_, 0, 100 * kMiB, 2);
  EXPECT_EQ(whole.Split(0), nullptr);  // no underflow at offset 0
  EXPECT_EQ(whole.Split(100 * kMiB), nullptr);
  auto upper = whole.Split(40 * kMiB);
  ASSERT_NE(upper, nullptr);
  EXPECT_EQ(whole.End(), 40 * kMiB);
  EXPECT_EQ(upper->Start(), 40 * kMiB);
  EXPECT_EQ(upper->End(), 100 * kMiB);
  EXPECT_EQ(upper->RAO(), 40 * kMiB);
  EXPECT_EQ(whole.Next(), upper.get());
  EXPECT_EQ(upper->Previous(), &whole);
}

TEST_F(RemoteDataSegmentTest, SplitAndDetachMoveTokensWhereChunksRemain) {
  // [0, 24 MiB) with 10 tokens schedules its 3 chunks and keeps 7. A split below its RAO
  // leaves the lower half fully scheduled with none and gives the upper half all 7.
  RemoteDataSegment lower(cache_.get(), &pool_, 0, 24 * kMiB, 10);
  EXPECT_TRUE(lower.FullyScheduled());
  EXPECT_EQ(lower.TokenCount(), 7u);
  auto upper = lower.Split(16 * kMiB);
  ASSERT_NE(upper, nullptr);
  EXPECT_EQ(lower.TokenCount(), 0u);
  EXPECT_TRUE(lower.FullyScheduled());
  EXPECT_EQ(upper->TokenCount(), 7u);
  EXPECT_TRUE(upper->WaitForOffset(0, 20 * kMiB));  // woken although it scheduled nothing

  // Surplus travels along the chain, and back to the pool from the last segment.
  upper->ReleaseTokens();
  EXPECT_EQ(upper->TokenCount(), 0u);
  EXPECT_EQ(pool_.Spare(), 7u);
  RemoteDataSegment next(cache_.get(), &pool_, 24 * kMiB, 100 * kMiB, 0);
  upper->SetNext(&next);
  next.SetPrevious(upper.get());
  upper->AddTokens(3);
  EXPECT_EQ(upper->TokenCount(), 0u);
  // The next segment got 3 tokens and took the 7 spare ones: 10 chunks reach its end.
  EXPECT_EQ(next.RAO(), 100 * kMiB);
  EXPECT_TRUE(next.FullyScheduled());
  EXPECT_EQ(pool_.Spare(), 0u);
  upper->AddTokens(2);
  EXPECT_EQ(next.TokenCount(), 2u);  // the last segment keeps what it cannot use
  EXPECT_EQ(upper->Detach(), &next);
  EXPECT_EQ(next.Previous(), &lower);
  EXPECT_EQ(lower.Next(), &next);
  next.Detach();
  EXPECT_EQ(pool_.Spare(), 2u);
}

TEST_F(RemoteDataSegmentTest, SkipMarksTheWholeRangeButCountsOnlyTheSegment) {
  RemoteDataSegment segment(cache_.get(), &pool_, 0, 10 * kMiB, 1);
  bool done = false;
  segment.Skip(20 * kMiB, 100, done);
  EXPECT_EQ(segment.BytesServed(), 0u);
  segment.Skip(9 * kMiB, 2 * kMiB, done);
  EXPECT_EQ(segment.BytesServed(), 1 * kMiB);
  EXPECT_EQ(segment.LOR(), 10 * kMiB);
  uint64_t length = 0;
  cache_->Fill(2 * kChunk, length, false);
  EXPECT_EQ(cache_->Entry(2)->Wrapped()->GetCoveredBytes(), 100u);
}

TEST(DownloadTokenPoolTest, ReserveAndSpareNeverGoNegative) {
  struct Case {
    uint64_t configured;
    uint64_t reserved;
    uint64_t available;
  };
  const Case kCases[] = {{64, 6, 58}, {20, 4, 16}, {300, 24, 276}, {3, 3, 0}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.configured);
    DownloadTokenPool pool;
    pool.Init(c.configured, true);
    EXPECT_EQ(pool.reserved.load(), c.reserved);
    EXPECT_EQ(pool.available.load(), c.available);
  }
  DownloadTokenPool pool;
  pool.Init(64, false);
  pool.Reset(64, true, 64);
  EXPECT_EQ(pool.Spare(), 0u);
  pool.Reset(40, true, 64);
  EXPECT_EQ(pool.TakeSpare(), 24u);
  // Handing out more than the configured count leaves a debt, never a negative spare that a
  // segment would take as a huge number of tokens.
  pool.Reset(80, true, 64);
  EXPECT_EQ(pool.TakeSpare(), 0u);
  EXPECT_EQ(pool.Debt(), 16u);
  pool.GiveSpare(10);
  EXPECT_EQ(pool.TakeSpare(), 0u);
  pool.GiveSpare(10);
  EXPECT_EQ(pool.Debt(), 0u);
  EXPECT_EQ(pool.TakeSpare(), 4u);
}

}  // namespace
}  // namespace tovi
