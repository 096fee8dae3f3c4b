// The read-only open object over the read file of a moto_server object: the lazy seek, reads
// cut to the object's end, the transfer counter, and how failures of the read file come back.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <string>

#include "tovifs/cloud/s3/S3WriteFile.h"
#include "tovifs/cloud/s3/tests/S3TestSupport.h"
#include "tovifs/files/CloudReadFile.h"
#include "tovifs/files/RemoteFile.h"
#include "tovifs/files/tests/RangedReadStreamer.h"
#include "tovifs/foundation/ThreadPool.h"

namespace tovi {
namespace {

using testing::Pattern;
using testing::RangedReadStreamer;

// Counts the ranges asked of the streamer; a fault injector (a fake, for the failure cases)
// can make the Nth range short or fail it with EIO.
struct StreamerLog {
  std::atomic<int> ranges{0};
  int fail_at = 0;        // 1-based range that fails (0: none)
  size_t short_at = 0;    // 1-based range that returns at most 3 bytes (0: none)
};

class CountingStreamer : public ObjectStreamer {
 public:
  CountingStreamer(RangedReadStreamer::RangeReader reader, uint64_t size,
                   std::shared_ptr<StreamerLog> log)
      : inner_(std::move(reader), size), log_(std::move(log)) {}
  int64_t ReadAt(char* buffer, size_t size, uint64_t offset, bool sequential) override {
    const int range = ++log_->ranges;
    if (range == log_->fail_at) {
      errno = EIO;
      return -1;
    }
    if (static_cast<size_t>(range) == log_->short_at && size > 3)
      size = 3;
    return inner_.ReadAt(buffer, size, offset, sequential);
  }

 private:
  RangedReadStreamer inner_;
  std::shared_ptr<StreamerLog> log_;
};

class RemoteFileMotoTest : public testing::S3BucketTest {
 protected:
  std::unique_ptr<RemoteFile> Open(const std::string& key, uint64_t size,
                                   std::shared_ptr<StreamerLog> log) {
    const CLOUDURI uri = At("/", key);
    auto reader = S3ObjectReader(client_, uri);
    auto read_file = std::make_unique<CloudReadFile>(
        "/" + key, O_RDONLY, MakeRemoteObjectInfo(uri, size, 0, "/" + key),
        [reader, log](const RemoteObjectInfo& info) -> std::unique_ptr<ObjectStreamer> {
          return std::make_unique<CountingStreamer>(reader, info.size, log);
        });
    return std::make_unique<RemoteFile>("/" + key, size, O_RDONLY, nullptr,
                                        RemoteFile::kCloudS3, 0, std::move(read_file));
  }
};

TEST_F(RemoteFileMotoTest, SeeksAreAppliedByTheNextReadAndReadsStopAtTheEnd) {
  const std::string data = Pattern(100000, 6);
  Put("o", data);
  auto log = std::make_shared<StreamerLog>();
  auto file = Open("o", data.size(), log);
  std::string buffer(200000, '\0');

  // A read asking for more than remains gets the rest of the object.
  ASSERT_EQ(file->read(buffer.data(), buffer.size()), static_cast<int64_t>(data.size()));
  EXPECT_TRUE(buffer.compare(0, data.size(), data) == 0);
  const int ranges = log->ranges.load();
  // At the end the read file is not asked.
  EXPECT_EQ(file->read(buffer.data(), 10), 0);
  EXPECT_EQ(log->ranges.load(), ranges);

  struct Case {
    int64_t offset;
    int whence;
    int64_t result;  // -1: EINVAL
    int64_t next_read;  // bytes the next read of 10 returns (-2: no read)
    int64_t at;         // where the bytes read come from
  };
  const int64_t size = static_cast<int64_t>(data.size());
  const Case kCases[] = {
      {10, SEEK_SET, 10, 10, 10},
      {5, SEEK_CUR, 25, 10, 25},       // from the position after the read
      {-20, SEEK_END, size - 20, 10, size - 20},
      {size + 50, SEEK_SET, size + 50, 0, 0},  // beyond the end: taken, the read gives 0
      {300, SEEK_SET, 300, -2, 0},
      {-1, SEEK_SET, -1, -2, 0},       // refused: the pending target stays 300
      {0, SEEK_CUR, 300, 10, 300},     // ...as SEEK_CUR from it shows
      {-400, SEEK_CUR, -1, -2, 0},
      {7, 99, -1, 10, 310},            // an unknown whence moves nothing
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.offset) + " whence " + std::to_string(c.whence));
    errno = 0;
    EXPECT_EQ(file->lseek(c.offset, c.whence), c.result);
    if (c.result == -1) {
      EXPECT_EQ(errno, EINVAL);
    }
    if (c.next_read == -2)
      continue;
    ASSERT_EQ(file->read(buffer.data(), 10), c.next_read);
    if (c.next_read > 0) {
      EXPECT_EQ(buffer.substr(0, 10), data.substr(static_cast<size_t>(c.at), 10));
    }
  }

  // A pread moves neither the position nor a pending seek; both count as transferred.
  ASSERT_EQ(file->lseek(500, SEEK_SET), 500);
  ASSERT_EQ(file->pread(buffer.data(), 4, 1000), 4);
  EXPECT_EQ(buffer.substr(0, 4), data.substr(1000, 4));
  ASSERT_EQ(file->read(buffer.data(), 4), 4);
  EXPECT_EQ(buffer.substr(0, 4), data.substr(500, 4));
  EXPECT_EQ(file->getContext(), static_cast<uint64_t>(size + 10 * 5 + 4 + 4));
  EXPECT_EQ(file->getSize(), size);

  // Writes are refused by the read file; an empty one is nothing.
  EXPECT_EQ(file->write("x", 1), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(file->write("x", 0), 0);
  EXPECT_EQ(file->getName(), "/o");
  EXPECT_EQ(file->close(), 0);
}

// A failure of the read file's first range is the read's; a failure after some bytes leaves
// the read with those bytes, and the next read goes on from them.
TEST_F(RemoteFileMotoTest, AFailureBeforeAnyByteIsTheReadsAndOneAfterSomeBytesIsNot) {
  const std::string data = Pattern(1000, 8);
  Put("f", data);
  struct Case {
    const char* name;
    int fail_at;
    size_t short_at;
    int64_t result;
  };
  const Case kCases[] = {
      {"first range fails", 1, 0, -1},
      {"short range, then a failure", 2, 1, 3},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto log = std::make_shared<StreamerLog>();
    log->fail_at = c.fail_at;
    log->short_at = c.short_at;
    auto file = Open("f", data.size(), log);
    char buffer[100];
    errno = 0;
    ASSERT_EQ(file->read(buffer, sizeof(buffer)), c.result);
    if (c.result < 0) {
      EXPECT_EQ(errno, EIO);
      EXPECT_EQ(file->getContext(), 0u);
    } else {
      EXPECT_EQ(std::string(buffer, 3), data.substr(0, 3));
      ASSERT_EQ(file->read(buffer, 10), 10);
      EXPECT_EQ(std::string(buffer, 10), data.substr(3, 10));
    }
  }
}

// Made with a read-ahead request, the file's read file starts its hinted streamer at once on
// the pool given, with the budget and access asked; the hint comes back with what was granted,
// and the reads take that streamer's bytes.
TEST_F(RemoteFileMotoTest, AReadAheadRequestStartsTheHintedStreamerAndFillsTheHint) {
  const std::string data = Pattern(5000, 9);
  Put("ahead", data);
  const CLOUDURI uri = At("/", "ahead");
  auto reader = S3ObjectReader(client_, uri);
  auto log = std::make_shared<StreamerLog>();
  auto read_file = std::make_unique<CloudReadFile>(
      "/ahead", O_RDONLY, MakeRemoteObjectInfo(uri, data.size(), 0, "/ahead"),
      [reader, log](const RemoteObjectInfo& info) -> std::unique_ptr<ObjectStreamer> {
        return std::make_unique<CountingStreamer>(reader, info.size, log);
      });
  struct Asked {
    const ThreadPool* pool = nullptr;
    int64_t budget = 0;
    int32_t access = -1;
  };
  auto asked = std::make_shared<Asked>();
  read_file->SetHintedStreamerFactory(
      [reader, asked](const RemoteObjectInfo& info, const std::shared_ptr<ThreadPool>& pool,
                      int64_t budget, int32_t access, uint64_t* bytes,
                      uint64_t* chunks) -> std::unique_ptr<ObjectStreamer> {
        asked->pool = pool.get();
        asked->budget = budget;
        asked->access = access;
        *bytes = 4096;
        *chunks = 1;
        return std::make_unique<RangedReadStreamer>(reader, info.size);
      });
  auto pool = std::make_shared<ThreadPool>("ahead", 1, 0);
  ReadHint hint;
  hint.accessHint = 0;
  RemoteFile file("/ahead", data.size(), O_RDONLY, nullptr, RemoteFile::kCloudS3, 0,
                  std::move(read_file), pool, 8192, &hint);
  EXPECT_EQ(asked->pool, pool.get());
  EXPECT_EQ(asked->budget, 8192);
  EXPECT_EQ(asked->access, 0);
  EXPECT_EQ(hint.bytes, 4096);
  EXPECT_EQ(hint.chunks, 1);
  std::string buffer(data.size(), '\0');
  ASSERT_EQ(file.read(buffer.data(), buffer.size()), static_cast<int64_t>(data.size()));
  EXPECT_TRUE(buffer == data);
  EXPECT_EQ(log->ranges.load(), 0);  // the plain streamer was never made
}

// A file made without a read file reads nothing.
TEST(RemoteFileTest, WithoutAReadFileNothingIsRead) {
  RemoteFile file("/none", 10, O_RDONLY, nullptr);
  char byte;
  errno = 0;
  EXPECT_EQ(file.read(&byte, 1), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(file.lseek(3, SEEK_SET), 3);
  EXPECT_EQ(file.getSize(), 10);
  EXPECT_EQ(file.close(), 0);
  EXPECT_EQ(file.Close(), 0);
}

}  // namespace
}  // namespace tovi
