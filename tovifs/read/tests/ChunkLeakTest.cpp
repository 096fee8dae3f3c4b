// A thousand chunks cycled through the caches leave nothing behind: a streaming read of a
// 1,000-chunk object through read-ahead segments, the interval cache, a small cold cache and
// the disk cache, with a download source the test drives on its own thread. Under the
// sanitizer build any leaked chunk or buffer fails the run as well.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tovifs/read/RemoteDataSegment.h"
#include "tovifs/read/tests/ReadTestUtil.h"

namespace tovi {
namespace {

constexpr uint64_t kChunk = 4096;
constexpr uint64_t kChunks = 1000;

TEST(ChunkLeakTest, ThousandChunksCycledThroughTheCachesAreAllFreed) {
  testing::DiskCacheInstalled disk;
  auto downloader = std::make_shared<testing::DrivenDownloader>();
  std::vector<std::weak_ptr<Chunk>> seen;
  std::atomic<bool> stop{false};
  std::thread deliverer([&] {
    while (!stop.load()) {
      for (std::shared_ptr<Chunk>& chunk : downloader->TakeAll()) {
        seen.push_back(chunk);
        EXPECT_TRUE(testing::DeliverAll(*chunk));
      }
      std::this_thread::yield();
    }
  });
  RemoteObjectInfo info = testing::ObjectInfo(kChunks * kChunk);
  ColdCacheSettings settings;
  settings.chunk_size = kChunk;
  {
    auto cold = std::make_shared<ColdCache>(8, nullptr, info, settings);
    DownloadTokenPool tokens;
    tokens.Init(4, false);
    IntervalCache cache(4, downloader, info, nullptr, &tokens, 0, cold, "ilvd", kChunk);
    RemoteDataSegment segment(&cache, &tokens, 0, info.size, 4);
    std::vector<char> buffer(kChunk / 2);
    bool done = false;
    for (uint64_t offset = 0; offset < info.size; offset += buffer.size()) {
      ASSERT_EQ(segment.Read(buffer.data(), offset, buffer.size(), done),
                static_cast<int64_t>(buffer.size()))
          << offset;
      ASSERT_EQ(buffer, testing::Pattern(offset, buffer.size()));
    }
    EXPECT_TRUE(done);
    EXPECT_EQ(cold->Size(), 8u);
  }
  stop.store(true);
  deliverer.join();
  EXPECT_EQ(seen.size(), kChunks);
  EXPECT_GE(disk.disk().Inserts(), kChunks - 8);  // evicted complete chunks went to disk
  for (const auto& weak : seen) {
    EXPECT_TRUE(weak.expired());
  }
}

}  // namespace
}  // namespace tovi
