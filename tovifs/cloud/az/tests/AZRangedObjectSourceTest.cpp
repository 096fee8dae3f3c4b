// Ranged reads of Azure blobs through the readers, on Azurite: every byte compared with the
// blob; an overwrite after the open changes the ETag the reads are pinned to, and a blob that
// shrank answers with another range. A scripted server (the HTTP tests' FAULT INJECTOR) stands
// in for one that ignores If-Match.
#include "tovifs/cloud/az/AZRangedObjectSource.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cloudapi/http/tests/FaultInjectingServer.h"
#include "tovifs/cloud/az/tests/AZTestSupport.h"
#include "tovifs/read/RangedChunkDownloader.h"
#include "tovifs/read/Readers.h"
#include "tovifs/read/RemoteObjectStreamer.h"
#include "tovifs/read/tests/RangedSourceCases.h"

namespace tovi {
namespace {

constexpr uint64_t kMiB = 1ull << 20;

class AZRangedObjectSourceTest : public testing::AzuriteSuite {
 protected:
  // Writes the blob; the record the open would make of it (pinned to its ETag).
  RemoteObjectInfo PutBlob(const std::string& name, const std::string& data) {
    azure::PutBlobRequest r;
    r.container = container_;
    r.blob = name;
    r.body = data;
    auto o = wire_->PutBlob(r);
    EXPECT_TRUE(o.success) << o.error_code;
    RemoteObjectInfo info;
    info.uri.scheme = "az";
    info.uri.bucket = container_;
    info.uri.prefix = "dir/";
    info.uri.name = name.substr(4);
    info.path = container_ + "/" + name;
    info.size = data.size();
    info.etag = o.result.etag;
    return info;
  }
  std::shared_ptr<RangedChunkDownloader> Downloader() {
    return std::make_shared<RangedChunkDownloader>(std::make_shared<AZRangedObjectSource>(wire_),
                                                   CloudKind::kAZ, 3, 1, 5);
  }
  StreamerOptions Options(uint32_t type) { return testing::RangedCaseOptions(type); }
};

TEST_F(AZRangedObjectSourceTest, EveryReaderReadsTheBlobsBytes) {
  const std::string data = testing::Pattern(5 * kMiB + 12345, 9);
  const RemoteObjectInfo info = PutBlob("dir/object.bin", data);
  testing::EveryReaderReadsTheObjectsBytes([this] { return Downloader(); }, info, data);
}

// Azure's cluster reader keeps 8 MiB chunks whatever chunk size it is given; the bytes are the
// blob's.
TEST_F(AZRangedObjectSourceTest, TheClusterReaderReadsEightMiBChunks) {
  const std::string data = testing::Pattern(12 * kMiB + 7, 3);
  const RemoteObjectInfo info = PutBlob("dir/cluster.bin", data);
  ClusterReaderOptions o;
  o.chunk_size = 4 * kMiB;
  o.threads = 2;
  ClusterReader reader(Downloader(), info, o);
  std::vector<char> buffer(2 * kMiB);
  const int64_t n = reader.Read(buffer.data(), 9 * kMiB, 2 * kMiB, false);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buffer.data(), static_cast<size_t>(n)),
            data.substr(9 * kMiB, static_cast<size_t>(n)));
  // 11 MiB lies in the second 8 MiB chunk, which ends with the blob; a 4 MiB chunk would end
  // the read at 12 MiB.
  ASSERT_EQ(reader.Read(buffer.data(), 11 * kMiB, 2 * kMiB, false), static_cast<int64_t>(kMiB + 7))
      << "the read stopped at a 4 MiB chunk's end";
  EXPECT_EQ(std::string(buffer.data(), kMiB + 7), data.substr(11 * kMiB));
  EXPECT_TRUE(reader.HoldsWholeChunk(1));
}

TEST_F(AZRangedObjectSourceTest, AChangedBlobIsNeverMixedIntoTheRead) {
  struct Case {
    const char* what;
    bool pinned;  // the record carries the ETag seen at the open
    RangeFailure failure;
  };
  // Pinned: 412. Unpinned, the blob shrank below the range: the answer is another range
  // (or none), refused before any byte reaches the sink.
  const Case kCases[] = {{"pinned", true, RangeFailure::kStale},
                         {"unpinned", false, RangeFailure::kBadAnswer}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    RemoteObjectInfo info = PutBlob("dir/changing.bin", testing::Pattern(2 * kMiB, 1));
    PutBlob("dir/changing.bin", testing::Pattern(kMiB + 100, 2));
    if (!c.pinned)
      info.etag.clear();
    AZRangedObjectSource source(wire_);
    uint64_t received = 0;
    const RangedGetResult r = source.GetRange(
        info, kMiB, kMiB,
        [&](const char*, size_t size) {
          received += size;
          return true;
        },
        nullptr);
    EXPECT_EQ(r.failure, c.failure) << r.message;
    EXPECT_EQ(received, 0u);
  }
  const RemoteObjectInfo info = PutBlob("dir/changing.bin", testing::Pattern(2 * kMiB, 3));
  PutBlob("dir/changing.bin", testing::Pattern(2 * kMiB, 4));
  RemoteObjectStreamer streamer(Downloader(), info, Options(kDirectReader));
  std::vector<char> buffer(4096);
  EXPECT_EQ(streamer.pread(buffer.data(), buffer.size(), 4096), -1);
  EXPECT_EQ(errno, ESTALE);
}

// A server that ignores If-Match answers the right range of another version: its ETag is not
// the pinned one, so the read ends as for a changed blob (ESTALE) and no byte reaches the sink.
TEST(AZRangedObjectSourceFaultTest, AnAnswerOfAnotherVersionIsRefusedAsStale) {
  tovi::testing::FaultInjectingServer server;
  tovi::testing::FaultInjectingServer::Reply reply;
  reply.status = 206;
  reply.headers = {{"ETag", "\"0x8DNEWER\""}, {"Content-Range", "bytes 100-109/1000"}};
  reply.body = "0123456789";
  server.Script({reply});
  azure::AzureClientConfig config;
  config.credentials = {"acct", "ZmF1bHQtaW5qZWN0b3Ita2V5", ""};  // made up
  config.endpoint = server.Url();
  config.use_https = false;
  config.proxy_from_environment = false;
  std::string error;
  std::shared_ptr<azure::AzureBlobClient> client = azure::AzureBlobClient::Create(config, &error);
  ASSERT_TRUE(client) << error;
  RemoteObjectInfo info;
  info.uri.scheme = "az";
  info.uri.bucket = "c";
  info.uri.prefix = "dir/";
  info.uri.name = "b.bin";
  info.path = "c/dir/b.bin";
  info.size = 1000;
  info.etag = "\"0x8DPINNED\"";
  AZRangedObjectSource source(client);
  uint64_t received = 0;
  const RangedGetResult r = source.GetRange(
      info, 100, 10,
      [&](const char*, size_t size) {
        received += size;
        return true;
      },
      nullptr);
  EXPECT_EQ(r.failure, RangeFailure::kStale) << r.message;
  EXPECT_EQ(received, 0u);
  ASSERT_FALSE(server.Requests().empty());
  EXPECT_EQ(server.Requests().back().headers["if-match"], info.etag);
}

}  // namespace
}  // namespace tovi
