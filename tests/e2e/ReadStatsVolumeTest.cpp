// The read statistics of a mount (TOVI_CACHE_STATS naming a report file): reads served by the
// cluster reader, the reader of random access (TOVI_READER=1 makes it every file's reader), are
// counted and reported at the unmount, with the bytes read compared with the object.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "tests/e2e/CloudBuckets.h"
#include "tests/e2e/MountedVolume.h"

namespace tovi::e2e {
namespace {

constexpr size_t kMiB = size_t{1} << 20;

TEST(ReadStatsVolumeTest, ReadsOfTheClusterReaderReachTheReport) {
  CloudBucket bucket(Provider::kS3, "stats");
  ASSERT_EQ(bucket.problem(), "");
  const std::string data = RandomBytes(3 * kMiB + 5, 71);
  ASSERT_TRUE(bucket.View()->Put("random.bin", data));
  char dir_template[] = "/tmp/tovi-e2e-stats-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string report = std::string(dir_template) + "/cache-stats.txt";
  std::string error;
  auto volume =
      bucket.Mount(&error, {"TOVI_READER=1", "TOVI_CACHE_STATS=" + report});
  ASSERT_NE(volume, nullptr) << error;

  const int fd = ::open(volume->M("random.bin").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  struct Case {
    size_t offset;
    size_t length;
  };
  const Case kCases[] = {{2 * kMiB + 100, 4096}, {17, 1000}, {kMiB, 70000}, {3 * kMiB, 5}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.offset);
    std::vector<char> buffer(c.length);
    ASSERT_EQ(::pread(fd, buffer.data(), c.length, static_cast<off_t>(c.offset)),
              static_cast<ssize_t>(c.length));
    EXPECT_TRUE(std::string(buffer.data(), c.length) == data.substr(c.offset, c.length));
  }
  ::close(fd);
  EXPECT_TRUE(ReadFile(volume->M("random.bin")) == data);
  ASSERT_EQ(volume->Stop(), 0) << volume->Log();

  const std::string text = ReadFile(report);
  EXPECT_NE(text.find("===== SYSTEM-WIDE CACHE STATISTICS ====="), std::string::npos)
      << "no read was counted:\n" << text;
  EXPECT_EQ(text.find("Total reads: 0\n"), std::string::npos) << text;
  ::unlink(report.c_str());
  ::rmdir(dir_template);
}

}  // namespace
}  // namespace tovi::e2e
