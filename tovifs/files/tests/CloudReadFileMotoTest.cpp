// The cloud read file over direct ranged reads of a moto_server object.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tovifs/cloud/s3/S3WriteFile.h"
#include "tovifs/cloud/s3/tests/S3TestSupport.h"
#include "tovifs/files/CloudReadFile.h"
#include "tovifs/files/ReaderStreamer.h"
#include "tovifs/files/tests/RangedReadStreamer.h"
#include "tovifs/foundation/ThreadPool.h"
#include "tovifs/read/ReadAheadBudget.h"
#include "tovifs/read/S3RangedObjectSource.h"

namespace tovi {
namespace {

using testing::Pattern;

using testing::RangedReadStreamer;

class CloudReadFileMotoTest : public testing::S3BucketTest {
 protected:
  std::unique_ptr<CloudReadFile> OpenRead(const std::string& key, uint64_t size,
                                          CloudReadFile::SizeQuery query = nullptr) {
    const CLOUDURI uri = At("/", key);
    auto reader = S3ObjectReader(client_, uri);
    return std::make_unique<CloudReadFile>(
        "/" + key, O_RDONLY, MakeRemoteObjectInfo(uri, size, 0, "/" + key),
        [this, reader](const RemoteObjectInfo& info) -> std::unique_ptr<ObjectStreamer> {
          ++streamers_;
          return std::make_unique<RangedReadStreamer>(reader, info.size);
        },
        std::move(query));
  }
  std::atomic<int> streamers_{0};
};

TEST_F(CloudReadFileMotoTest, ReadsPreadsSeeksAndReadsOnAfterClose) {
  const std::string data = Pattern(3 * 1048576 + 7, 4);
  Put("r", data);
  auto file = OpenRead("r", data.size());
  std::string got;
  char buffer[100000];
  int64_t n;
  while ((n = file->read(buffer, sizeof(buffer))) > 0)
    got.append(buffer, static_cast<size_t>(n));
  ASSERT_EQ(n, 0);
  EXPECT_TRUE(got == data);

  ASSERT_EQ(file->pread(buffer, 1000, 2000000), 1000);
  EXPECT_EQ(std::string(buffer, 1000), data.substr(2000000, 1000));
  EXPECT_EQ(file->lseek(-10, SEEK_END), static_cast<int64_t>(data.size() - 10));
  ASSERT_EQ(file->read(buffer, sizeof(buffer)), 10);
  EXPECT_EQ(std::string(buffer, 10), data.substr(data.size() - 10));
  EXPECT_EQ(file->lseek(-5, SEEK_CUR), static_cast<int64_t>(data.size() - 5));
  EXPECT_EQ(file->lseek(-1, SEEK_SET), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(file->write("x", 1), -1);

  EXPECT_EQ(file->close(), 0);
  const int before = streamers_.load();
  ASSERT_EQ(file->pread(buffer, 5, 0), 5);  // a new streamer after close
  EXPECT_EQ(std::string(buffer, 5), data.substr(0, 5));
  EXPECT_EQ(streamers_.load(), before + 1);
}

// A file opened ahead reads its whole (small) object at once through a streamer of its own;
// its reads take those bytes, so they are the object as it was then, even after a rewrite.
// A preload that fails leaves each read to the file's own streamer, whose failure it reports.
TEST_F(CloudReadFileMotoTest, APreloadServesTheObjectAsItWasOrLeavesTheReadToTheStreamer) {
  auto pool = std::make_shared<ThreadPool>("preload", 2, 0);
  const std::string data = Pattern(100000, 5);
  Put("small", data);
  EXPECT_FALSE(OpenRead("small", data.size())->preload(data.size() - 1, pool));
  EXPECT_FALSE(OpenRead("empty", 0)->preload(1000, pool));

  auto file = OpenRead("small", data.size());
  ASSERT_TRUE(file->preload(data.size(), pool));
  char buffer[200000];
  ASSERT_EQ(file->read(buffer, 1000), 1000);
  EXPECT_EQ(std::string(buffer, 1000), data.substr(0, 1000));
  Put("small", Pattern(100000, 6));
  ASSERT_EQ(file->read(buffer, sizeof(buffer)), static_cast<int64_t>(data.size() - 1000));
  EXPECT_EQ(std::string(buffer, data.size() - 1000), data.substr(1000));
  ASSERT_EQ(file->pread(buffer, 10, 50000), 10);
  EXPECT_EQ(std::string(buffer, 10), data.substr(50000, 10));
  EXPECT_EQ(file->read(buffer, sizeof(buffer)), 0);
  EXPECT_EQ(streamers_.load(), 1);  // the preload's own

  auto missing = OpenRead("never-put", 5000);
  ASSERT_TRUE(missing->preload(5000, pool));
  EXPECT_EQ(missing->read(buffer, sizeof(buffer)), -1);
  EXPECT_EQ(streamers_.load(), 3);  // the preload's, then the file's own
  Put("never-put", Pattern(5000, 7));
  ASSERT_EQ(missing->read(buffer, sizeof(buffer)), 5000);
  EXPECT_EQ(std::string(buffer, 5000), Pattern(5000, 7));
}

// A file opened ahead reads its object ahead through a streamer of its own on the shared pool
// (the read-ahead cache's form): a budget below a chunk still grants one whole chunk, and the
// file's reads are that streamer's, with the object's bytes. Only the first streamer can be
// made so, and only by a file that has the hinted factory.
TEST_F(CloudReadFileMotoTest, AReadAheadStreamerOnTheSharedPoolServesTheFilesReads) {
  auto pool = std::make_shared<ThreadPool>("read_ahead", 4, 0);
  const std::string data = Pattern(3 * 1048576 + 11, 8);
  Put("ahead", data);
  auto source = std::make_shared<S3RangedObjectSource>(client_->GetS3Client(), nullptr, false);
  auto downloader = std::make_shared<RangedChunkDownloader>(source, CloudKind::kS3);
  ReadHint hint;
  EXPECT_FALSE(OpenRead("ahead", data.size())->readAhead(pool, 1, &hint));

  auto file = OpenRead("ahead", data.size());
  file->SetHintedStreamerFactory(ReaderStreamerHintedFactory(downloader));
  hint.accessHint = 0;
  ASSERT_TRUE(file->readAhead(pool, 1, &hint));
  EXPECT_EQ(hint.chunks, 1);
  EXPECT_EQ(hint.bytes, static_cast<int64_t>(ReadPathChunkSize()));
  EXPECT_FALSE(file->readAhead(pool, 1, &hint)) << "a second first streamer";
  std::string got;
  char buffer[100000];
  int64_t n;
  while ((n = file->read(buffer, sizeof(buffer))) > 0)
    got.append(buffer, static_cast<size_t>(n));
  ASSERT_EQ(n, 0);
  EXPECT_TRUE(got == data);
  EXPECT_EQ(streamers_.load(), 0) << "the reads went to the plain factory's streamer";
}

TEST_F(CloudReadFileMotoTest, AnEmptyReadRefreshesTheSizeAndRetriesOnce) {
  const std::string first = Pattern(1000, 1);
  const std::string longer = first + Pattern(500, 2);
  Put("grows", longer);
  int queries = 0;
  auto file = OpenRead("grows", first.size(), [&](const std::string& path) -> int64_t {
    ++queries;
    EXPECT_EQ(path, "/grows");
    return static_cast<int64_t>(Head("grows").result.content_length);
  });
  char buffer[2000];
  ASSERT_EQ(file->pread(buffer, sizeof(buffer), 1000), 500);
  EXPECT_EQ(std::string(buffer, 500), longer.substr(1000));
  EXPECT_EQ(file->getSize(), 1500);
  EXPECT_EQ(queries, 1);
  // At the true end: one query, the size is the same, the read ends.
  EXPECT_EQ(file->pread(buffer, sizeof(buffer), 1500), 0);
  EXPECT_EQ(queries, 2);
}

TEST_F(CloudReadFileMotoTest, ReadFilesOverTheReadersShareTheProcesssReadBudget) {
  // Two open files read through the readers, as the S3 open makes them: each takes a share of
  // the process-wide read budget at its first read and gives it back at close; the bytes are
  // the object's.
  const std::string data = Pattern(20 * 1048576 + 11, 6);
  Put("budget", data);
  const CLOUDURI uri = At("/", "budget");
  auto downloader = std::make_shared<RangedChunkDownloader>(
      std::make_shared<S3RangedObjectSource>(client_->GetS3Client()), CloudKind::kS3);
  ReadAheadBudget& budget = ReadAheadBudget::Shared();
  const size_t before = budget.Files();
  std::unique_ptr<CloudReadFile> files[2];
  for (auto& f : files) {
    f = std::make_unique<CloudReadFile>("/budget", O_RDONLY,
                                        MakeRemoteObjectInfo(uri, data.size(), 0, "/budget"),
                                        ReaderStreamerFactory(downloader));
  }
  std::string got[2];
  std::vector<char> buffer(1 << 20);
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 2; ++i) {
      const int64_t n = files[i]->read(buffer.data(), buffer.size());
      ASSERT_GT(n, 0);
      got[i].append(buffer.data(), static_cast<size_t>(n));
    }
  }
  EXPECT_EQ(budget.Files(), before + 2);
  for (int i = 0; i < 2; ++i) {
    int64_t n;
    while ((n = files[i]->read(buffer.data(), buffer.size())) > 0)
      got[i].append(buffer.data(), static_cast<size_t>(n));
    ASSERT_EQ(n, 0);
    EXPECT_TRUE(got[i] == data) << i;
    EXPECT_EQ(files[i]->close(), 0);
    EXPECT_EQ(budget.Files(), before + 1 - static_cast<size_t>(i));
  }
}

}  // namespace
}  // namespace tovi
