// What a small read away from every stream costs on the wire under the streamer's default
// reader: one ranged GET of the pages the read touches, not a chunk.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cloudapi/s3/S3ApiClient.h"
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

}  // namespace
}  // namespace tovi
