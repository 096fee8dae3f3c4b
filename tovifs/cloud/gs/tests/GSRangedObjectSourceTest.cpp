// Ranged reads of Google Cloud Storage objects through the readers, on the project's GCS test
// server: every byte compared with the object. Its fault rules stand in for a server that
// ignores Range, answers another range or another generation (a FAULT INJECTOR), and an
// overwrite after the open changes the generation the reads are pinned to.
#include "tovifs/cloud/gs/GSRangedObjectSource.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tovifs/cloud/gs/tests/GSTestSupport.h"
#include "tovifs/read/RangedChunkDownloader.h"
#include "tovifs/read/RemoteObjectStreamer.h"
#include "tovifs/read/tests/RangedSourceCases.h"

namespace tovi {
namespace {

using testing::GSService;

constexpr uint64_t kMiB = 1ull << 20;

std::string Bytes(uint64_t size, uint32_t salt) {
  std::string s(size, '\0');
  for (uint64_t i = 0; i < size; ++i)
    s[i] = static_cast<char>((i * 131 + salt) % 251);
  return s;
}

class GSRangedObjectSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(GSService::Get().problem().empty()) << GSService::Get().problem();
    bucket_ = GSService::Get().NewBucket();
    wire_ = GSService::Get().Wire();
  }
  void TearDown() override { GSService::Get().ClearFaults(); }

  // Writes the object; the record the open would make of it (pinned to its generation).
  RemoteObjectInfo Put(const std::string& name, const std::string& data) {
    gcs::InsertObjectRequest r;
    r.bucket = bucket_;
    r.name = name;
    r.contents = data;
    auto o = wire_->InsertObject(r);
    EXPECT_TRUE(o.ok()) << o.message;
    RemoteObjectInfo info;
    info.uri.scheme = "gs";
    info.uri.bucket = bucket_;
    info.uri.prefix = "dir/";
    info.uri.name = name.substr(4);
    info.path = "gs://" + bucket_ + "/" + name;
    info.size = data.size();
    info.etag = std::to_string(o.result.generation);
    return info;
  }
  std::shared_ptr<RangedChunkDownloader> Downloader() {
    return std::make_shared<RangedChunkDownloader>(
        std::make_shared<GSRangedObjectSource>(wire_), CloudKind::kGS, 3, 1, 5);
  }
  StreamerOptions Options(uint32_t type) { return testing::RangedCaseOptions(type); }

  std::string bucket_;
  std::shared_ptr<gcs::GcsClient> wire_;
};

TEST_F(GSRangedObjectSourceTest, EveryReaderReadsTheObjectsBytes) {
  const std::string data = Bytes(5 * kMiB + 12345, 7);
  const RemoteObjectInfo info = Put("dir/object.bin", data);
  testing::EveryReaderReadsTheObjectsBytes([this] { return Downloader(); }, info, data);
}

TEST_F(GSRangedObjectSourceTest, AnAnswerForAnotherRangeNeverReachesTheSink) {
  // Letters only: the fault rules carry the bodies as JSON text.
  std::string data(256 * 1024, 'a');
  for (size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<char>('a' + (i * 7) % 26);
  const RemoteObjectInfo info = Put("dir/faulty.bin", data);
  struct Case {
    const char* what;
    nlohmann::json rule;
  };
  const Case kCases[] = {
      {"Range ignored: the whole object with 200", {{"status", 200}, {"body", data}}},
      {"another range", {{"status", 206}, {"headers", {{"Content-Range", "bytes 0-9/262144"}}},
                         {"body", data.substr(0, 10)}}},
      {"no Content-Range", {{"status", 206}, {"body", data.substr(1000, 10)}}},
  };
  GSRangedObjectSource source(wire_);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    nlohmann::json rule = c.rule;
    rule["method"] = "GET";
    rule["path"] = "faulty.bin";
    GSService::Get().server().Faults(nlohmann::json::array({rule}));
    uint64_t received = 0;
    const RangedGetResult r = source.GetRange(
        info, 1000, 10,
        [&](const char*, size_t size) {
          received += size;
          return true;
        },
        nullptr);
    EXPECT_EQ(r.failure, RangeFailure::kBadAnswer) << r.message;
    EXPECT_EQ(received, 0u);
    GSService::Get().ClearFaults();
  }
  {
    // A server that ignores ifGenerationMatch and answers the right range of another
    // generation: refused as a changed object, no byte reaches the sink.
    SCOPED_TRACE("another generation");
    nlohmann::json rule = {
        {"method", "GET"},
        {"path", "faulty.bin"},
        {"status", 206},
        {"headers",
         {{"Content-Range", "bytes 1000-1009/262144"}, {"x-goog-generation", info.etag + "1"}}},
        {"body", data.substr(1000, 10)}};
    GSService::Get().server().Faults(nlohmann::json::array({rule}));
    uint64_t received = 0;
    const RangedGetResult r = source.GetRange(
        info, 1000, 10,
        [&](const char*, size_t size) {
          received += size;
          return true;
        },
        nullptr);
    EXPECT_EQ(r.failure, RangeFailure::kStale) << r.message;
    EXPECT_EQ(received, 0u);
    GSService::Get().ClearFaults();
  }
  // The same range unharmed: exactly its bytes.
  std::string got;
  const RangedGetResult r = source.GetRange(
      info, 1000, 10,
      [&](const char* p, size_t size) {
        got.append(p, size);
        return true;
      },
      nullptr);
  EXPECT_TRUE(r.Ok()) << r.message;
  EXPECT_EQ(got, data.substr(1000, 10));
}

TEST_F(GSRangedObjectSourceTest, AnOverwriteAfterTheOpenEndsTheReadWithEstale) {
  const RemoteObjectInfo info = Put("dir/changing.bin", Bytes(2 * kMiB, 1));
  Put("dir/changing.bin", Bytes(2 * kMiB, 2));
  RemoteObjectStreamer streamer(Downloader(), info, Options(kDirectReader));
  std::vector<char> buffer(4096);
  EXPECT_EQ(streamer.pread(buffer.data(), buffer.size(), 4096), -1);
  EXPECT_EQ(errno, ESTALE);
}

}  // namespace
}  // namespace tovi
