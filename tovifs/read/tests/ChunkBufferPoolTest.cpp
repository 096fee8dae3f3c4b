// The chunk buffer pool: blocks are reused, the idle ones are bounded and freed once idle, and a
// reused block never shows an earlier user's bytes, neither through a chunk nor through a real
// download that is cut short and resumed.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cloudapi/s3/S3ApiClient.h"
#include "tovifs/read/ChunkBufferPool.h"
#include "tovifs/read/CloudChunks.h"
#include "tovifs/read/RemoteObjectStreamer.h"
#include "tovifs/read/S3RangedObjectSource.h"
#include "tovifs/read/tests/RangeServer.h"
#include "tovifs/read/tests/RangeServerSource.h"
#include "tovifs/read/tests/ReadTestUtil.h"

namespace tovi {
namespace {

using testing::Deliver;
using testing::Pattern;
using testing::PatternByte;
using testing::RangeServer;

constexpr uint32_t kBlock = 4096;
constexpr char kOld = static_cast<char>(0xEE);  // an earlier user's bytes

std::shared_ptr<ChunkBufferPool> Pool(uint64_t max_idle,
                                      std::chrono::milliseconds idle = std::chrono::hours(1)) {
  return std::make_shared<ChunkBufferPool>(kBlock, max_idle, idle);
}

TEST(ChunkBufferPoolTest, ReleasedBlocksAreReusedMostRecentFirstWithinTheBound) {
  auto pool = Pool(2);
  std::vector<char*> blocks;
  for (int i = 0; i < 4; ++i)
    blocks.push_back(pool->Acquire());
  EXPECT_EQ(pool->BlocksMade(), 4u);
  EXPECT_EQ(pool->BlocksOut(), 4u);
  EXPECT_EQ(std::set<char*>(blocks.begin(), blocks.end()).size(), 4u);
  for (char* b : blocks) {
    memset(b, kOld, kBlock);  // every page is writable
    pool->Release(b);
  }
  // Two kept (the bound), two given back to the system.
  EXPECT_EQ(pool->IdleBlocks(), 2u);
  EXPECT_EQ(pool->BlocksOut(), 0u);
  EXPECT_EQ(pool->Acquire(), blocks[1]);  // the last one kept
  EXPECT_EQ(pool->Acquire(), blocks[0]);
  EXPECT_EQ(pool->BlocksMade(), 4u);
  char* fresh = pool->Acquire();  // none idle: a new one
  EXPECT_EQ(pool->BlocksMade(), 5u);
  for (char* b : {blocks[0], blocks[1], fresh})
    pool->Release(b);

  auto keep_nothing = Pool(0);
  keep_nothing->Release(keep_nothing->Acquire());
  EXPECT_EQ(keep_nothing->IdleBlocks(), 0u);
}

TEST(ChunkBufferPoolTest, IdleBlocksAreFreedAfterTheIdleTime) {
  auto held = Pool(8);
  char* a = held->Acquire();
  char* b = held->Acquire();
  held->Release(a);
  held->Release(b);
  EXPECT_EQ(held->Trim(), 0u);  // not idle long enough
  EXPECT_EQ(held->Trim(true), 2u);
  EXPECT_EQ(held->IdleBlocks(), 0u);

  // The background reaper frees them without anybody using the pool again, and starts again
  // for the next idle block.
  auto pool = Pool(8, std::chrono::milliseconds(20));
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (int round = 0; round < 2; ++round) {
    pool->Release(pool->Acquire());
    while (pool->IdleBlocks() != 0 && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(pool->IdleBlocks(), 0u);
  }
  EXPECT_EQ(pool->BlocksOut(), 0u);
}

// A chunk filled from a block that held other bytes shows only what its own download wrote:
// fewer bytes than the block, a rewound retry, and blocking reads past them.
TEST(ChunkBufferPoolTest, AReusedBlockNeverShowsTheEarlierBytes) {
  constexpr uint64_t kB = S3Chunk::kBlockSize;
  auto pool = std::make_shared<ChunkBufferPool>(S3Chunk::kBlockSize, 4, std::chrono::hours(1));
  {
    S3Chunk earlier(1, 0, 3 * kB, std::make_shared<LXStreamErrorHandler>(), pool);
    std::vector<char> old(3 * kB, kOld);
    ASSERT_TRUE(earlier.Write(old.data(), old.size()));
  }
  ASSERT_EQ(pool->IdleBlocks(), 3u);

  const uint64_t kOffset = 10 * kB;
  S3Chunk chunk(2, kOffset, 2 * kB, std::make_shared<LXStreamErrorHandler>(), pool);
  ASSERT_TRUE(Deliver(chunk, 0, 100));
  EXPECT_EQ(pool->BlocksMade(), 3u);  // the block was reused, not made
  std::vector<char> got(2 * kB, 'x');
  EXPECT_EQ(chunk.read(got.data(), kOffset, got.size()), 100);
  EXPECT_EQ(chunk.read(got.data(), kOffset + 100, 50), 0);
  EXPECT_FALSE(chunk.MarkComplete(2 * kB));  // not every byte arrived

  // A retry rewinds: the bytes of the first attempt are gone too.
  std::unique_ptr<LXStream> retry = chunk.CreateStream();
  EXPECT_EQ(chunk.read(got.data(), kOffset, 10), 0);
  const std::vector<char> again = Pattern(kOffset, 40);
  retry->write(again.data(), static_cast<std::streamsize>(again.size()));
  retry->flush();
  EXPECT_EQ(chunk.read(got.data(), kOffset, got.size()), 40);
  EXPECT_EQ(std::vector<char>(got.begin(), got.begin() + 40), again);

  // A blocking read past the written bytes waits; the end of the download ends it with -1.
  std::thread stop([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    chunk.Cancel();
  });
  std::vector<char> waited(64, 'x');
  EXPECT_EQ(chunk.blk_read(waited.data(), kOffset + 40, waited.size()), -1);
  stop.join();
  for (char c : waited)
    EXPECT_NE(c, kOld);
}

// The real download path over the shared pool: its idle blocks are first filled with other
// bytes, then an object is read through the streamer while the server (as a FAULT INJECTOR)
// cuts the first answers short, so chunks resume into reused blocks; the object's last chunk is
// shorter than a block. Every byte read is the object's.
TEST(ChunkBufferPoolTest, DownloadsIntoReusedBlocksReadOnlyTheObject) {
  constexpr uint64_t kSize = 6 * S3Chunk::kBlockSize + 12345;
  std::string object(kSize, '\0');
  for (uint64_t i = 0; i < kSize; ++i)
    object[i] = PatternByte(i);
  RangeServer server(object);
  RangeServer::Faults cut;
  cut.cut_after = 300000;
  cut.cut_requests = 3;
  server.SetFaults(cut);

  const std::shared_ptr<ChunkBufferPool>& shared = ChunkBufferPool::Shared();
  std::vector<char*> dirty;
  for (int i = 0; i < 8; ++i)
    dirty.push_back(shared->Acquire());
  for (char* b : dirty) {
    memset(b, kOld, shared->BlockSize());
    shared->Release(b);
  }

  auto downloader = std::make_shared<RangedChunkDownloader>(
      S3SourceOf(server),
      CloudKind::kS3, 8, 1, 5);
  RemoteObjectInfo info = ObjectInfoOf(server, kSize);
  const uint32_t kTypes[] = {kClusterReader, kSkipAwareReader, kDirectReader};
  for (uint32_t type : kTypes) {
    SCOPED_TRACE(type);
    StreamerOptions o;
    o.reader_type = type;
    o.download_threads = 4;
    o.chunk_size = 2 * S3Chunk::kBlockSize;
    o.from_environment = false;
    RemoteObjectStreamer streamer(downloader, info, o);
    std::vector<char> buffer(300000);
    uint64_t at = 0;
    uint64_t wrong = 0;
    for (;;) {
      const int64_t n = streamer.read(buffer.data(), buffer.size());
      ASSERT_GE(n, 0);
      if (n == 0)
        break;
      for (int64_t i = 0; i < n; ++i)
        wrong += buffer[static_cast<size_t>(i)] != object[at + static_cast<uint64_t>(i)];
      at += static_cast<uint64_t>(n);
    }
    EXPECT_EQ(at, kSize);
    EXPECT_EQ(wrong, 0u);
  }
}

}  // namespace
}  // namespace tovi
