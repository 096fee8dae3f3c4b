// The process-wide read budget: streaming files share it, a file's share shrinks as others join
// (tokens it holds are owed back as its chunks are read) and grows as they leave; streamers
// over a small budget still read every byte right; the chunk buffer pool keeps no idle blocks
// beyond what its bound leaves beside the blocks in use.
#include "tovifs/read/ReadAheadBudget.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tovifs/read/ChunkBufferPool.h"
#include "tovifs/read/ReadTraffic.h"
#include "tovifs/read/Readers.h"
#include "tovifs/read/RemoteObjectStreamer.h"
#include "tovifs/read/StreamingReaders.h"
#include "tovifs/read/tests/RangeServer.h"
#include "tovifs/read/tests/RangeServerSource.h"
#include "tovifs/read/tests/ReadTestUtil.h"

namespace tovi {
namespace {

constexpr uint64_t kMiB = 1ull << 20;
constexpr uint64_t kChunk = 4 * kMiB;

TEST(ReadAheadBudgetTest, SharesShrinkAsFilesJoinAndGrowAsTheyLeave) {
  // 256 MiB of 4 MiB chunks: 64 chunks, of which a quarter is kept for chunks in passing; the
  // shares divide 48, a quarter of each (eight chunks at most) for the file's cold cache;
  // tokens and cold chunks together never pass a file's share while it is one chunk or more,
  // and a file always keeps one token (100 files: the only case past the budget).
  ReadAheadBudget budget(256 * kMiB);
  struct Case {
    size_t files;
    uint64_t tokens_each;
    uint64_t cold_each;
  };
  const Case kCases[] = {{1, 32, 8},  {2, 18, 6}, {4, 9, 3},  {8, 5, 1},  {16, 3, 0},
                         {20, 2, 0},  {32, 1, 0}, {64, 1, 0}, {100, 1, 0}};
  uint64_t first_cold = 0;
  std::vector<std::unique_ptr<DownloadTokenPool>> pools;
  std::vector<std::unique_ptr<ReadAheadBudget::Grant>> grants;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.files);
    while (grants.size() < c.files) {
      pools.push_back(std::make_unique<DownloadTokenPool>());
      pools.back()->Init(0, false);
      grants.push_back(budget.Join(pools.back().get(), 32, kChunk));
      if (grants.size() == 1) {
        first_cold = grants[0]->ColdChunks();
        grants[0]->SetOnColdShare([&first_cold](uint64_t chunks) { first_cold = chunks; });
      }
    }
    // The first file's cold cache heard of every change of its share.
    if (c.files > 1) {
      EXPECT_EQ(first_cold, c.cold_each);
    }
    EXPECT_EQ(budget.Files(), c.files);
    const uint64_t share = 48 / c.files;
    if (share >= 1) {
      EXPECT_LE(c.tokens_each + c.cold_each, share);
    }
    for (size_t i = 0; i < grants.size(); ++i) {
      EXPECT_EQ(grants[i]->Tokens(), c.tokens_each) << i;
      EXPECT_EQ(pools[i]->granted.load(), c.tokens_each) << i;
      EXPECT_EQ(grants[i]->ColdChunks(), c.cold_each) << i;
    }
    // The newest file starts with its whole share available.
    EXPECT_EQ(pools.back()->available.load(), c.tokens_each);
  }
  // The first file's tokens were never handed out: its shrinking share came off them.
  EXPECT_EQ(pools[0]->available.load(), 1u);
  EXPECT_EQ(pools[0]->Debt(), 0u);
  // Leaving: the others' shares grow back, as spare tokens.
  grants.resize(1);
  EXPECT_EQ(grants[0]->Tokens(), 32u);
  EXPECT_EQ(first_cold, 8u);
  EXPECT_EQ(pools[0]->available.load() + pools[0]->Spare(), 32u);
}

TEST(ReadAheadBudgetTest, ASharedPoolsTokensInUseAreOwedBackWhenItsShareShrinks) {
  ReadAheadBudget budget(256 * kMiB);
  DownloadTokenPool first;
  first.Init(0, false);
  auto a = budget.Join(&first, 32, kChunk);
  // A reader takes every token for its read-ahead.
  ASSERT_EQ(first.available.exchange(0), 32u);
  DownloadTokenPool second;
  second.Init(0, false);
  auto b = budget.Join(&second, 32, kChunk);
  EXPECT_EQ(a->Tokens(), 18u);
  EXPECT_EQ(first.Debt(), 14u);
  // Returned tokens pay the debt before any of them is spare again.
  first.GiveSpare(16);
  EXPECT_EQ(first.Debt(), 0u);
  EXPECT_EQ(first.Spare(), 2u);
  b.reset();
  EXPECT_EQ(a->Tokens(), 32u);
  EXPECT_EQ(first.Spare(), 16u);
}

TEST(ReadAheadBudgetTest, AStreamingReadersReadAheadShrinksToItsShareAsOtherFilesJoin) {
  // One file streams alone with 32 chunks ahead; fifteen more join and its share falls to
  // three: the chunks it reads then pay the owed tokens back (while the next chunk is in
  // flight), so its read-ahead comes down to the share instead of staying at 32. Its stream
  // spends every token at once (no read-ahead window), so that there is read-ahead to shrink.
  constexpr uint64_t kSize = 96 * kMiB;
  constexpr uint64_t kSmallChunk = kMiB;
  std::string object(kSize, '\0');
  for (uint64_t i = 0; i < kSize; ++i)
    object[i] = testing::PatternByte(i);
  testing::RangeServer server(object);
  ReadAheadBudget budget(64 * kMiB);
  StreamerOptions o;
  o.reader_type = kSkipAwareReader;
  o.chunk_size = kSmallChunk;
  o.prefetch_tokens = 32;
  o.read_ahead_window = 0;
  o.download_threads = 8;
  o.budget = &budget;
  o.from_environment = false;
  auto downloader = std::make_shared<RangedChunkDownloader>(S3SourceOf(server), CloudKind::kS3);
  RemoteObjectStreamer streamer(downloader, ObjectInfoOf(server, kSize), o);
  std::vector<char> buffer(kMiB);
  uint64_t at = 0, bad = 0;
  auto read_to = [&](uint64_t until) {
    for (; at < until; at += kMiB) {
      ASSERT_EQ(streamer.read(buffer.data(), kMiB), static_cast<int64_t>(kMiB)) << at;
      for (uint64_t i = 0; i < kMiB; ++i)
        bad += buffer[i] != object[at + i];
    }
  };
  read_to(4 * kMiB);
  auto reader = std::dynamic_pointer_cast<SkipAwareReader>(streamer.CurrentReader());
  ASSERT_NE(reader, nullptr);
  EXPECT_GT(reader->Cache().Size(), 16u);
  std::vector<std::unique_ptr<DownloadTokenPool>> pools;
  std::vector<std::unique_ptr<ReadAheadBudget::Grant>> others;
  for (int i = 0; i < 15; ++i) {
    pools.push_back(std::make_unique<DownloadTokenPool>());
    pools.back()->Init(0, false);
    others.push_back(budget.Join(pools.back().get(), 32, kSmallChunk));
  }
  EXPECT_EQ(budget.ShareFor(32, kSmallChunk, 16), 3u);
  read_to(48 * kMiB);
  // The share, and the chunk read last while the next one was on its way.
  EXPECT_LE(reader->Cache().Size(), 3u + 1u);
  read_to(kSize);
  EXPECT_EQ(bad, 0u);
  EXPECT_FALSE(reader->RandomMode());
}

TEST(ReadAheadBudgetTest, ASequentialStreamHoldsItsWindowAndLittleBehindIt) {
  // One file read front to back under the default budget by the streaming reader, every byte
  // checked. What its chunks hold is counted in the process's chunk buffer blocks while it
  // reads: the read-ahead window of four chunks, the chunk being read, one behind it, one more
  // in passing. A window that widened while reads waited and chunks kept behind the stream by
  // a quarter of its tokens held twice that and more.
  constexpr uint64_t kSize = 96 * kMiB;
  std::string object(kSize, '\0');
  for (uint64_t i = 0; i < kSize; ++i)
    object[i] = testing::PatternByte(i);
  testing::RangeServer server(object);
  ReadAheadBudget budget(GetReadBudgetBytes());
  const std::shared_ptr<ChunkBufferPool>& blocks = ChunkBufferPool::Shared();
  ASSERT_EQ(blocks->BlocksOut(), 0u);
  const uint64_t blocks_per_chunk = kChunk / blocks->BlockSize();
  StreamerOptions o;
  o.reader_type = kSkipAwareReader;
  o.chunk_size = kChunk;
  o.download_threads = 8;
  o.budget = &budget;
  o.from_environment = false;
  auto downloader = std::make_shared<RangedChunkDownloader>(S3SourceOf(server), CloudKind::kS3);
  RemoteObjectStreamer streamer(downloader, ObjectInfoOf(server, kSize), o);
  const uint64_t fetched_before = GetReadTraffic().fetched;
  std::vector<char> buffer(kMiB);
  uint64_t bad = 0, most_blocks = 0;
  for (uint64_t at = 0; at < kSize; at += kMiB) {
    ASSERT_EQ(streamer.read(buffer.data(), kMiB), static_cast<int64_t>(kMiB)) << at;
    for (uint64_t i = 0; i < kMiB; ++i)
      bad += buffer[i] != object[at + i];
    most_blocks = std::max(most_blocks, blocks->BlocksOut());
  }
  EXPECT_EQ(bad, 0u);
  EXPECT_LE(most_blocks, (4 + 1 + 1 + 1) * blocks_per_chunk);
  // Nothing the stream let go of behind it was fetched again.
  streamer.Close();
  EXPECT_LE(GetReadTraffic().fetched - fetched_before, kSize + 2 * kChunk);
}

TEST(ReadAheadBudgetTest, SettingIsClampedAndBadTextGivesTheDefault) {
  struct Case {
    const char* text;
    uint64_t mib;
  };
  const Case kCases[] = {{nullptr, 128},  {"", 128},      {"abc", 128},
                         {"2048", 2048},  {"10", 64},     {"99999999999999999999999", 1048576},
                         {" 512", 512},   {"300MiB", 300}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text == nullptr ? "(unset)" : c.text);
    EXPECT_EQ(ParseReadBudgetMiB(c.text), c.mib);
  }
}

TEST(ReadAheadBudgetTest, StreamersOverASmallBudgetReadEveryByteAndGiveTheirShareBack) {
  constexpr uint64_t kSize = 24 * kMiB;
  std::string object(kSize, '\0');
  for (uint64_t i = 0; i < kSize; ++i)
    object[i] = testing::PatternByte(i);
  testing::RangeServer server(object);
  // 32 MiB: 6 chunks to share among six files, one each: one chunk in flight, no cold cache.
  ReadAheadBudget budget(32 * kMiB);
  for (uint32_t type : {kSkipAwareReader, kHybridClstSkip}) {
    SCOPED_TRACE(ReaderTypeText(type));
    constexpr int kFiles = 6;
    std::vector<std::unique_ptr<RemoteObjectStreamer>> streamers;
    for (int f = 0; f < kFiles; ++f) {
      StreamerOptions o;
      o.reader_type = type;
      o.chunk_size = kChunk;
      o.download_threads = 8;
      o.budget = &budget;
      o.from_environment = false;
      auto downloader =
          std::make_shared<RangedChunkDownloader>(S3SourceOf(server), CloudKind::kS3);
      streamers.push_back(
          std::make_unique<RemoteObjectStreamer>(downloader, ObjectInfoOf(server, kSize), o));
    }
    std::vector<std::thread> threads;
    std::atomic<uint64_t> bad{0}, failed{0};
    for (int f = 0; f < kFiles; ++f) {
      threads.emplace_back([&, f] {
        std::vector<char> buffer(kMiB);
        for (uint64_t at = 0; at < kSize; at += kMiB) {
          if (streamers[f]->read(buffer.data(), kMiB) != static_cast<int64_t>(kMiB)) {
            failed.fetch_add(1);
            return;
          }
          for (uint64_t i = 0; i < kMiB; ++i)
            bad += buffer[i] != object[at + i];
        }
      });
    }
    for (auto& t : threads)
      t.join();
    EXPECT_EQ(failed.load(), 0u);
    EXPECT_EQ(bad.load(), 0u);
    EXPECT_EQ(budget.Files(), static_cast<size_t>(kFiles));
    for (auto& s : streamers)
      s->Close();
    EXPECT_EQ(budget.Files(), 0u);
  }
}

TEST(ChunkBufferPoolBoundTest, IdleBlocksAndBlocksInUseStayWithinTheHeldBound) {
  ChunkBufferPool pool(4096, 100, std::chrono::milliseconds(60000), 6);
  std::vector<char*> out;
  for (int i = 0; i < 10; ++i)
    out.push_back(pool.Acquire());
  // Ten out, bound six: the first releases free their blocks until the held count is under
  // the bound, then the rest stay idle.
  for (char* b : out)
    pool.Release(b);
  EXPECT_EQ(pool.BlocksOut(), 0u);
  EXPECT_EQ(pool.IdleBlocks(), 6u);
  char* again = pool.Acquire();
  EXPECT_EQ(pool.BlocksMade(), 10u);  // reused
  pool.Release(again);
}

}  // namespace
}  // namespace tovi
