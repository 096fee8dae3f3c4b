// What a small read away from every stream costs on the wire under the streamer's default
// reader: one ranged GET of the pages the read touches, not a chunk.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "cloudapi/s3/S3ApiClient.h"
#include "tovifs/read/ReadTraffic.h"
#include "tovifs/read/Readers.h"
#include "tovifs/read/RemoteObjectStreamer.h"
#include "tovifs/read/S3RangedObjectSource.h"
#include "tovifs/read/tests/RangeServer.h"
#include "tovifs/read/tests/RangeServerSource.h"
#include "tovifs/read/tests/ReadTestUtil.h"

namespace tovi {
namespace {

using testing::PatternByte;
using testing::RangeServer;

constexpr uint64_t kPage = 4096;
constexpr uint64_t kChunk = 1 << 20;
constexpr uint64_t kSize = 8 * kChunk + 1000;

TEST(SmallReadCostTest, ASmallReadFetchesThePagesItTouchesInOneRequest) {
  std::string object(kSize, '\0');
  for (uint64_t i = 0; i < kSize; ++i)
    object[i] = PatternByte(i);
  RangeServer server(object);
  struct Case {
    const char* name;
    uint64_t offset;
    uint64_t length;
    uint64_t expected_bytes;
  };
  const Case kCases[] = {
      {"one aligned page", 3 * kChunk + 5 * kPage, kPage, kPage},
      {"across two pages", 5 * kChunk + 777, kPage, 2 * kPage},
      {"a few bytes", 2 * kChunk + 100, 10, kPage},
      // The object's last bytes: the range stops at the object's end.
      {"at the end", kSize - 500, 400, 1000},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto downloader = std::make_shared<RangedChunkDownloader>(
        S3SourceOf(server),
        CloudKind::kS3);
    RemoteObjectInfo info = ObjectInfoOf(server, kSize);
    StreamerOptions o;
    o.chunk_size = kChunk;
    o.from_environment = false;
    RemoteObjectStreamer streamer(downloader, info, o);
    std::vector<char> buffer(c.length);
    ASSERT_EQ(streamer.pread(buffer.data(), c.length, c.offset), static_cast<int64_t>(c.length));
    EXPECT_EQ(std::string(buffer.begin(), buffer.end()), object.substr(c.offset, c.length));
    EXPECT_EQ(downloader->Requests(), 1u);
    EXPECT_EQ(downloader->BytesReceived(), c.expected_bytes);
  }
}

// Bytes fetched per byte served under each reader a streamer makes by default or on request:
// random reads cost about the pages they touch (a read landing near an earlier one by chance
// is no stream), sequential reads about the bytes read (read-ahead is read).
TEST(SmallReadCostTest, ReadsFetchAboutWhatTheyServe) {
  constexpr uint64_t kBigChunk = 4 << 20;
  constexpr uint64_t kBigSize = 64ull << 20;
  std::string object(kBigSize, '\0');
  for (uint64_t i = 0; i < kBigSize; ++i)
    object[i] = PatternByte(i);
  RangeServer server(object);
  enum Pattern { kRandom, kSequential };
  struct Case {
    const char* name;
    uint32_t type;
    Pattern pattern;
    uint64_t length;
    int reads;
    double most;  // bytes fetched per byte served
  };
  const Case kCases[] = {
      {"default reader, random 4 KiB", kHybridClstSkip, kRandom, 4096, 400, 4.0},
      {"cluster reader, random 4 KiB", kClusterReader, kRandom, 4096, 400, 4.0},
      {"default reader, random 64 KiB", kHybridClstSkip, kRandom, 65536, 200, 4.0},
      {"default reader, sequential 1 MiB", kHybridClstSkip, kSequential, 1 << 20, 64, 1.2},
      {"cluster reader, sequential 128 KiB", kClusterReader, kSequential, 128 << 10, 512, 1.2},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto downloader = std::make_shared<RangedChunkDownloader>(S3SourceOf(server), CloudKind::kS3);
    StreamerOptions o;
    o.chunk_size = kBigChunk;
    o.reader_type = c.type;
    o.from_environment = false;
    const ReadTraffic before = GetReadTraffic();
    {
      RemoteObjectStreamer streamer(downloader, ObjectInfoOf(server, kBigSize), o);
      std::mt19937_64 random(5);
      std::vector<char> buffer(c.length);
      uint64_t at = 0;
      for (int i = 0; i < c.reads; ++i) {
        if (c.pattern == kRandom)
          at = random() % (kBigSize - c.length);
        ASSERT_EQ(streamer.pread(buffer.data(), c.length, at), static_cast<int64_t>(c.length));
        ASSERT_EQ(std::string(buffer.begin(), buffer.end()), object.substr(at, c.length)) << at;
        if (c.pattern == kSequential)
          at += c.length;
      }
      EXPECT_EQ(streamer.BytesServed(), c.length * c.reads);
    }
    const double ratio = static_cast<double>(downloader->BytesReceived()) /
                         static_cast<double>(c.length * c.reads);
    EXPECT_LE(ratio, c.most) << downloader->BytesReceived() << " bytes fetched";
    const ReadTraffic after = GetReadTraffic();
    EXPECT_EQ(after.served - before.served, c.length * c.reads);
    EXPECT_EQ(after.fetched - before.fetched, downloader->BytesReceived());
  }
}

}  // namespace
}  // namespace tovi
