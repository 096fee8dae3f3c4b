// Files read through the read buffers that TOVI_READ_BUFFER asks for, on S3 (moto_server),
// Google (the project's GCS test server) and Azure (Azurite): the 4 MiB ring ("ring") and the
// read-ahead buffer ("prefetch"). Reads at scattered offsets, past the end, whole-file reads
// and two readers at once all answer the object's bytes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "tests/e2e/CloudBuckets.h"
#include "tests/e2e/MountedVolume.h"

namespace tovi::e2e {
namespace {

constexpr size_t kMiB = size_t{1} << 20;

struct Buffer {
  const char* value;     // of TOVI_READ_BUFFER
  const char* log_line;  // what an open through it logs
};
const Buffer kBuffers[] = {{"ring", "read through a 4 MiB ring"},
                           {"prefetch", "read through a read-ahead buffer"}};

class ReadBufferVolumeTest : public ::testing::TestWithParam<std::tuple<Provider, size_t>> {};

TEST_P(ReadBufferVolumeTest, ReadsAnswerTheObjectsBytes) {
  const Provider provider = std::get<0>(GetParam());
  const Buffer& buffer = kBuffers[std::get<1>(GetParam())];
  CloudBucket bucket(provider, "rbuf");
  ASSERT_EQ(bucket.problem(), "");
  // Longer than the ring, so that reads far from the stream go past it.
  const std::string data = RandomBytes(5 * kMiB + 123, 97);
  ASSERT_TRUE(bucket.View()->Put("object.bin", data));
  std::string error;
  auto volume =
      bucket.Mount(&error, {std::string("TOVI_READ_BUFFER=") + buffer.value, "TOVI_LOG=debug"});
  ASSERT_NE(volume, nullptr) << error;

  const int fd = ::open(volume->M("object.bin").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  struct Read {
    size_t offset;
    size_t length;
  };
  const size_t size = data.size();
  const Read kReads[] = {
      {0, 4096},       {2 * kMiB, 70000},     {100, 1000}, {size - 5000, 8192},
      {kMiB + 3, 777}, {4 * kMiB + 1, 65536}, {size, 10},  {size + 4096, 10},
      {50, 3 * kMiB},  {5 * kMiB, 200},       {7, 13},
  };
  for (const Read& r : kReads) {
    SCOPED_TRACE(r.offset);
    std::vector<char> got(r.length);
    const ssize_t n = ::pread(fd, got.data(), r.length, static_cast<off_t>(r.offset));
    const size_t expected = r.offset >= size ? 0 : std::min(r.length, size - r.offset);
    ASSERT_EQ(n, static_cast<ssize_t>(expected));
    EXPECT_TRUE(std::string(got.data(), expected) ==
                data.substr(std::min(r.offset, size), expected))
        << "other bytes than the object's";
  }
  ::close(fd);

  // Two programs reading the whole file at once.
  std::string first, second;
  std::thread other([&] { second = ReadFile(volume->M("object.bin")); });
  first = ReadFile(volume->M("object.bin"));
  other.join();
  EXPECT_TRUE(first == data) << "the first reader's bytes differ (" << first.size() << ")";
  EXPECT_TRUE(second == data) << "the second reader's bytes differ (" << second.size() << ")";
  const ProgramResult copy = RunProgram({"cp", volume->M("object.bin"), volume->S("copy")});
  ASSERT_EQ(copy.status, 0) << copy.err;
  EXPECT_TRUE(ReadFile(volume->S("copy")) == data);

  EXPECT_NE(volume->Log().find(buffer.log_line), std::string::npos)
      << "the reads did not go through the buffer asked for";
  EXPECT_EQ(volume->Stop(), 0);
}

std::string CaseName(const ::testing::TestParamInfo<std::tuple<Provider, size_t>>& info) {
  return ProviderName(::testing::TestParamInfo<Provider>(std::get<0>(info.param), info.index)) +
         "_" + kBuffers[std::get<1>(info.param)].value;
}

INSTANTIATE_TEST_SUITE_P(Providers, ReadBufferVolumeTest,
                         ::testing::Combine(::testing::Values(Provider::kS3, Provider::kGS,
                                                              Provider::kAzure),
                                            ::testing::Values(size_t{0}, size_t{1})),
                         CaseName);

}  // namespace
}  // namespace tovi::e2e
