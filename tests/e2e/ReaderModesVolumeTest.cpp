// End-to-end reads of the hybrid readers that start streaming at the first read's offset
// (TOVI_READER 5: hybrid_ilvd_clst, 7: hybrid_skip_clst) beside the default one, on S3 (moto),
// Google (the project's GCS test server) and Azure (Azurite): a file of several chunks read
// first from its middle, then at scattered offsets and then whole through the mount returns
// exactly the stored bytes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/e2e/CloudBuckets.h"

namespace tovi::e2e {
namespace {

constexpr size_t kMiB = size_t{1} << 20;

// The bytes at [offset, offset + length) of the file, read with pread; empty on failure.
std::string ReadAt(const std::string& path, size_t offset, size_t length) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  std::string bytes(length, '\0');
  size_t done = 0;
  while (done < length) {
    const ssize_t n = pread(fd, bytes.data() + done, length - done,
                            static_cast<off_t>(offset + done));
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  close(fd);
  bytes.resize(done);
  return bytes;
}

class ReaderModesVolumeTest : public ::testing::TestWithParam<Provider> {};

TEST_P(ReaderModesVolumeTest, HybridsThatStartStreamingReadTheStoredBytes) {
  struct Case {
    const char* name;
    const char* reader;  // TOVI_READER
  };
  const Case kCases[] = {{"hybrid_ilvd_clst", "5"}, {"hybrid_skip_clst", "7"},
                         {"hybrid_clst_skip", "6"}};
  CloudBucket bucket(GetParam(), "modes");
  ASSERT_EQ(bucket.problem(), "");
  auto view = bucket.View();
  const std::string stored = RandomBytes(9 * kMiB + 123, 91);
  ASSERT_TRUE(view->Put("modes.bin", stored));
  const size_t kOffsets[] = {5 * kMiB + 7, 1 * kMiB, 8 * kMiB + 100, 3 * kMiB - 5, 0};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string error;
    auto volume = bucket.Mount(&error, {std::string("TOVI_READER=") + c.reader,
                                        "TOVI_DL_CHUNK_SZ=1"});
    ASSERT_NE(volume, nullptr) << error;
    const std::string path = volume->M("modes.bin");
    for (size_t offset : kOffsets) {
      SCOPED_TRACE(offset);
      const size_t length = std::min<size_t>(300 * 1024, stored.size() - offset);
      EXPECT_TRUE(ReadAt(path, offset, length) == stored.substr(offset, length));
    }
    EXPECT_TRUE(ReadFile(path) == stored);
    if (HasFailure()) {
      ADD_FAILURE() << "--- tovifs output:\n" << volume->Log();
      return;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Providers, ReaderModesVolumeTest,
                         ::testing::Values(Provider::kS3, Provider::kGS, Provider::kAzure),
                         ProviderName);

}  // namespace
}  // namespace tovi::e2e
