// The ring-buffer read file and its read-ahead wrapper over a moto_server object: each read
// pattern (sequential runs across the ring's window and the read-ahead's growth, seeks back
// into the ring and far ahead of it, a read larger than the ring, reads at and past the end)
// returns the object's bytes exactly, through either file. The inner file is the cloud read
// file over one ranged GET per read.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tovifs/cloud/s3/S3WriteFile.h"
#include "tovifs/cloud/s3/tests/S3TestSupport.h"
#include "tovifs/files/CachedFile.h"
#include "tovifs/files/CloudReadFile.h"
#include "tovifs/files/PrefetchCachedFile.h"
#include "tovifs/files/tests/RangedReadStreamer.h"

namespace tovi {
namespace {

using testing::Pattern;

constexpr uint64_t kW = CachedFile::kRingSize;
// Two windows and a bit: every pattern crosses the ring's first window and wraps the ring.
constexpr uint64_t kObjectSize = 2 * kW + 12345;

using testing::RangedReadStreamer;

// One step of a pattern: a seek (SEEK_SET to `seek`, unless it is kNoSeek), then reads until
// `length` bytes or the end.
constexpr int64_t kNoSeek = -1;
struct Step {
  int64_t seek;
  uint64_t length;
};
struct Case {
  const char* name;
  std::vector<Step> steps;
};

// A run of `count` reads of `length` bytes from where the file stands.
std::vector<Step> Run(uint64_t count, uint64_t length) {
  return std::vector<Step>(count, Step{kNoSeek, length});
}
std::vector<Step> Join(std::vector<std::vector<Step>> parts) {
  std::vector<Step> all;
  for (auto& part : parts)
    all.insert(all.end(), part.begin(), part.end());
  return all;
}

const Case kCases[] = {
    {"sequential 1 MiB + 1 reads to the end", Run(10, (1 << 20) + 1)},
    {"sequential 100003-byte reads to the end", Run(90, 100003)},
    {"small reads, then back into the ring and on",
     Join({Run(40, 150001), {{static_cast<int64_t>(5 * (1 << 20)), 4096}}, Run(10, 65537)})},
    {"back behind the ring into the first window, and on",
     Join({Run(7, 1 << 20), {{100, 777}}, Run(5, 300007)})},
    {"far ahead of the stream, back near it, then to the first window",
     {{static_cast<int64_t>(kW + 5 * (1 << 20) / 2), 70000},
      {static_cast<int64_t>(kW + 1), 1 << 20},
      {static_cast<int64_t>(kW - 10), 20},
      {kNoSeek, 200000}}},
    {"one read larger than the ring, then small reads",
     Join({{{kNoSeek, 1000}, {kNoSeek, kW + 4321}, {static_cast<int64_t>(kW + 2000), 3000}},
           Run(4, 33333)})},
    {"a read across the end, at the end and past it",
     {{static_cast<int64_t>(kObjectSize - 5000), 8192},
      {kNoSeek, 10},
      {static_cast<int64_t>(kObjectSize), 10}}},
};

class CachedFileMotoTest : public testing::S3BucketTest {
 protected:
  std::unique_ptr<ClientFile> Inner(const std::string& key, uint64_t size) {
    const CLOUDURI uri = At("/", key);
    auto reader = S3ObjectReader(client_, uri);
    return std::make_unique<CloudReadFile>(
        "/" + key, O_RDONLY, MakeRemoteObjectInfo(uri, size, 0, "/" + key),
        [reader](const RemoteObjectInfo& info) -> std::unique_ptr<ObjectStreamer> {
          return std::make_unique<RangedReadStreamer>(reader, info.size);
        });
  }
  // Both kinds of file over the object `key`, opened.
  std::vector<std::pair<const char*, std::unique_ptr<ClientFile>>> Files(const std::string& key,
                                                                         uint64_t size) {
    std::vector<std::pair<const char*, std::unique_ptr<ClientFile>>> files;
    auto ring = std::make_unique<CachedFile>("/" + key, size, O_RDONLY);
    EXPECT_TRUE(ring->OpenRemote(Inner(key, size)));
    files.emplace_back("CachedFile", std::move(ring));
    auto prefetch = std::make_unique<PrefetchCachedFile>("/" + key, size, O_RDONLY);
    EXPECT_TRUE(prefetch->OpenRemote(Inner(key, size)));
    files.emplace_back("PrefetchCachedFile", std::move(prefetch));
    return files;
  }
};

TEST_F(CachedFileMotoTest, ReadPatternsReturnTheObjectsBytes) {
  const std::string data = Pattern(kObjectSize, 21);
  Put("object", data);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    for (auto& [kind, file] : Files("object", data.size())) {
      SCOPED_TRACE(kind);
      uint64_t position = 0;
      std::vector<char> buffer;
      for (size_t i = 0; i < c.steps.size(); ++i) {
        SCOPED_TRACE(i);
        const Step& step = c.steps[i];
        if (step.seek != kNoSeek) {
          ASSERT_EQ(file->lseek(step.seek, SEEK_SET), step.seek);
          position = static_cast<uint64_t>(step.seek);
        }
        buffer.assign(step.length, '\0');
        uint64_t got = 0;
        while (got < step.length) {
          const int64_t n = file->read(buffer.data() + got, step.length - got);
          ASSERT_GE(n, 0) << "errno " << errno;
          if (n == 0)
            break;
          got += static_cast<uint64_t>(n);
        }
        const uint64_t expected =
            position >= data.size() ? 0 : std::min<uint64_t>(step.length, data.size() - position);
        ASSERT_EQ(got, expected);
        ASSERT_TRUE(std::equal(buffer.begin(), buffer.begin() + static_cast<int64_t>(got),
                               data.begin() + static_cast<int64_t>(position)))
            << "other bytes than the object's at " << position;
        position += got;
      }
      EXPECT_EQ(file->close(), 0);
    }
  }
}

TEST_F(CachedFileMotoTest, SeeksPastTheEndReadNothing) {
  const std::string data = Pattern(100000, 22);
  Put("small", data);
  auto files = Files("small", data.size());
  char buffer[16];
  // The ring file keeps its position on a seek past the end; the wrapper takes the seek and
  // reads nothing there.
  CachedFile& ring = static_cast<CachedFile&>(*files[0].second);
  ASSERT_EQ(ring.lseek(10, SEEK_SET), 10);
  EXPECT_EQ(ring.lseek(static_cast<int64_t>(data.size()) + 1, SEEK_SET), 10);
  ASSERT_EQ(ring.read(buffer, sizeof(buffer)), 16);
  EXPECT_EQ(std::string(buffer, 16), data.substr(10, 16));
  ClientFile& prefetch = *files[1].second;
  ASSERT_EQ(prefetch.lseek(static_cast<int64_t>(data.size()) + 1, SEEK_SET),
            static_cast<int64_t>(data.size()) + 1);
  EXPECT_EQ(prefetch.read(buffer, sizeof(buffer)), 0);
  for (auto& [kind, file] : files) {
    SCOPED_TRACE(kind);
    EXPECT_EQ(file->lseek(-1, SEEK_SET), -1);
    EXPECT_EQ(errno, EINVAL);
  }
}

// The kernel reads an open file at offsets (pread): each read answers the bytes at its offset,
// nothing past the end, and leaves the position of read() where it was.
TEST_F(CachedFileMotoTest, PreadsReadAtTheirOffsetAndLeaveThePosition) {
  const std::string data = Pattern(kObjectSize, 24);
  Put("preads", data);
  struct Read {
    int64_t offset;
    uint64_t length;
  };
  const int64_t size = static_cast<int64_t>(data.size());
  const Read kReads[] = {{0, 131072},
                         {131072, 131072},
                         {393216, 131072},
                         {262144, 131072},
                         {size - 100, 4096},
                         {size + 1, 4096},
                         {size, 10},
                         {static_cast<int64_t>(kW) + 7, 70000},
                         {5, 10},
                         {size + 4096, 1}};
  for (auto& [kind, file] : Files("preads", data.size())) {
    SCOPED_TRACE(kind);
    char first[100];
    ASSERT_EQ(file->read(first, sizeof(first)), 100);
    std::vector<char> buffer;
    for (const Read& r : kReads) {
      SCOPED_TRACE(r.offset);
      buffer.assign(r.length, '\0');
      const int64_t n = file->pread(buffer.data(), r.length, r.offset);
      const int64_t expected =
          r.offset >= size ? 0 : std::min<int64_t>(static_cast<int64_t>(r.length), size - r.offset);
      ASSERT_EQ(n, expected) << "errno " << errno;
      ASSERT_TRUE(std::equal(buffer.begin(), buffer.begin() + n, data.begin() + r.offset))
          << "other bytes than the object's";
    }
    ASSERT_EQ(file->read(first, sizeof(first)), 100);
    EXPECT_EQ(std::string(first, 100), data.substr(100, 100));
    EXPECT_EQ(file->pread(first, 1, -1), -1);
    EXPECT_EQ(errno, EINVAL);
  }
}

// The object goes after the first read: the bytes already read are the object's, and the
// read that needs the rest (for the wrapper, the one that meets its failed fill) answers -1
// with the inner file's errno, never fewer bytes passed off as the end.
TEST_F(CachedFileMotoTest, AFailedInnerReadFailsTheRead) {
  const std::string data = Pattern(kW, 23);
  Put("gone", data);
  for (auto& [kind, file] : Files("gone", data.size())) {
    SCOPED_TRACE(kind);
    Put("gone", data);
    std::vector<char> buffer(4096);
    ASSERT_EQ(file->read(buffer.data(), buffer.size()), static_cast<int64_t>(buffer.size()));
    s3api::DeleteObjectRequest d;
    d.bucket = bucket_;
    d.key = "gone";
    ASSERT_TRUE(client_->GetS3Client()->DeleteObject(d).IsSuccess());
    uint64_t position = buffer.size();
    int64_t n = 0;
    // At most what the wrapper holds read ahead comes first (its first read and one fill).
    while ((n = file->read(buffer.data(), buffer.size())) > 0) {
      ASSERT_TRUE(std::equal(buffer.begin(), buffer.begin() + n,
                             data.begin() + static_cast<int64_t>(position)));
      position += static_cast<uint64_t>(n);
      ASSERT_LE(position, buffer.size() + 2 * PrefetchCachedFile::kFirstChunk * 2);
    }
    EXPECT_EQ(n, -1) << "the read after the object went did not fail";
    EXPECT_EQ(errno, EIO);
  }
}

}  // namespace
}  // namespace tovi
