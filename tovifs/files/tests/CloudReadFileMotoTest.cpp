// The cloud read file over direct ranged reads of a moto_server object.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "tovifs/cloud/s3/S3WriteFile.h"
#include "tovifs/cloud/s3/tests/S3TestSupport.h"
#include "tovifs/files/CloudReadFile.h"

namespace tovi {
namespace {

using testing::Pattern;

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
          return std::make_unique<DirectStreamer>(reader, info.size);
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

}  // namespace
}  // namespace tovi
