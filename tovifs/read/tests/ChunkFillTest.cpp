// Filling a chunk in place (the caches' hits go straight into the chunk's buffer), and a
// download that takes over where a partial cache hit stopped.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cloudapi/s3/S3ApiClient.h"
#include "tovifs/read/CloudChunks.h"
#include "tovifs/read/RangedChunkDownloader.h"
#include "tovifs/read/S3RangedObjectSource.h"
#include "tovifs/read/tests/RangeServer.h"
#include "tovifs/read/tests/RangeServerSource.h"
#include "tovifs/read/tests/ReadTestUtil.h"

namespace tovi {
namespace {

using testing::Pattern;
using testing::PatternByte;
using testing::RangeServer;

constexpr uint64_t kMiB = 1 << 20;

// Writes the pattern of object offset `base` + at; refuses the piece that starts at `refuse_at`.
Chunk::FillFunction PatternFill(uint64_t base, uint64_t refuse_at, std::vector<uint64_t>& asked) {
  return [base, refuse_at, &asked](char* to, uint64_t at, uint64_t n) {
    asked.push_back(at);
    if (at == refuse_at)
      return false;
    const std::vector<char> bytes = Pattern(base + at, n);
    memcpy(to, bytes.data(), n);
    return true;
  };
}

TEST(ChunkFillTest, FillsInPlaceInPiecesAndStopsAtARefusal) {
  auto handler = std::make_shared<LXStreamErrorHandler>();
  const uint64_t kOffset = 7 * kMiB;
  const uint64_t kLength = 2 * kMiB + 300;
  struct Case {
    const char* name;
    std::shared_ptr<Chunk> chunk;
  };
  const Case kCases[] = {
      {"S3 (1 MiB blocks)", std::make_shared<S3Chunk>(1, kOffset, kLength, handler)},
      {"Google (one block)", std::make_shared<GSChunk>(2, kOffset, kLength, handler)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<uint64_t> asked;
    // More than the chunk's length: refused before anything is asked.
    EXPECT_FALSE(c.chunk->WriteFrom(kLength + 1, PatternFill(kOffset, ~0ull, asked)));
    EXPECT_TRUE(asked.empty());
    ASSERT_TRUE(c.chunk->WriteFrom(kLength, PatternFill(kOffset, ~0ull, asked)));
    EXPECT_TRUE(c.chunk->MarkComplete(kLength));
    std::vector<char> got(kLength);
    ASSERT_EQ(c.chunk->read(got.data(), kOffset, kLength), static_cast<int64_t>(kLength));
    EXPECT_EQ(got, Pattern(kOffset, kLength));
  }

  // A refused piece ends the fill; the pieces before it count, nothing after it does.
  S3Chunk chunk(3, kOffset, kLength, handler);
  std::vector<uint64_t> asked;
  EXPECT_FALSE(chunk.WriteFrom(kLength, PatternFill(kOffset, kMiB, asked)));
  EXPECT_EQ(asked, (std::vector<uint64_t>{0, kMiB}));
  EXPECT_EQ(chunk.GetBufferedBytes(), kMiB);
  EXPECT_FALSE(chunk.MarkComplete(kLength));
}

// The disk cache holds only the first MiB of a chunk's range: that MiB comes from the disk, the
// download from the real server fetches only the rest, and the chunk holds the object's bytes.
TEST(ChunkFillTest, ADownloadTakesOverWhereAPartialDiskHitStopped) {
  constexpr uint64_t kSize = 6 * kMiB;
  std::string object(kSize, '\0');
  for (uint64_t i = 0; i < kSize; ++i)
    object[i] = PatternByte(i);
  RangeServer server(object);
  testing::DiskCacheInstalled disk;
  const uint64_t kOffset = 2 * kMiB;
  const uint64_t kLength = 3 * kMiB;
  ASSERT_TRUE(disk.disk().Insert(object.data() + kOffset, kOffset, kMiB, false));

  RangedChunkDownloader downloader(
      S3SourceOf(server),
      CloudKind::kS3);
  RemoteObjectInfo info = ObjectInfoOf(server, kSize);
  auto chunk =
      std::make_shared<S3Chunk>(1, kOffset, kLength, std::make_shared<LXStreamErrorHandler>());
  downloader.FetchChunkViaCaches(chunk, info, nullptr);
  ASSERT_TRUE(chunk->IsComplete());
  EXPECT_EQ(downloader.Requests(), 1u);
  EXPECT_EQ(downloader.BytesReceived(), kLength - kMiB);
  std::vector<char> got(kLength);
  ASSERT_EQ(chunk->read(got.data(), kOffset, kLength), static_cast<int64_t>(kLength));
  EXPECT_EQ(std::string(got.begin(), got.end()), object.substr(kOffset, kLength));
}

}  // namespace
}  // namespace tovi
