// End-to-end cases of the cold cache (TOVI_COLD_CACHE set: chunks a reader lets go of wait in
// memory to be read again without a download), on S3 (moto), Google (the project's GCS test
// server) and Azure (Azurite): a file read through the mount and then rewritten, by another
// client of the bucket or on this mount with cp, reads back as the new version, never with the
// bytes of the one read before.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/CloudBuckets.h"

namespace tovi::e2e {
namespace {

constexpr size_t kMiB = size_t{1} << 20;

std::string Describe(const std::string& seen, const std::string& old_version,
                     const std::string& new_version) {
  if (seen == new_version) return "the new version";
  if (seen == old_version) return "the old version";
  const size_t common = std::min(seen.size(), old_version.size());
  if (seen.size() == new_version.size() && seen.compare(0, common, old_version, 0, common) == 0)
    return "the old version's bytes at the new size";
  return std::to_string(seen.size()) + " bytes of neither version";
}

class ColdCacheVolumeTest : public ::testing::TestWithParam<Provider> {};

// Each file is read whole through the mount (its chunks go to the cold cache when the reader
// lets them go), then rewritten to the same size or to another, and read again: once the bucket
// holds the new version, so does every read of the mount. (The cold cache of the path outlived
// the close and was taken for the next open without a look at the version: the old bytes came
// back, also at the new size.)
TEST_P(ColdCacheVolumeTest, AFileRewrittenAfterItWasReadReadsAsTheNewVersion) {
  struct Case {
    const char* name;
    bool by_other_client;  // a direct write to the bucket; else cp on this mount
    size_t old_size;
    size_t new_size;
  };
  const Case kCases[] = {
      {"another client, same size", true, 3 * kMiB + 11, 3 * kMiB + 11},
      {"another client, shorter", true, 3 * kMiB + 11, 2 * kMiB + 3},
      {"cp on the mount, same size", false, 3 * kMiB + 11, 3 * kMiB + 11},
      {"cp on the mount, longer", false, 2 * kMiB + 3, 3 * kMiB + 11},
  };
  CloudBucket bucket(GetParam(), "cold");
  ASSERT_EQ(bucket.problem(), "");
  auto view = bucket.View();
  std::vector<std::string> old_versions, new_versions;
  unsigned seed = 70;
  for (size_t i = 0; i < std::size(kCases); ++i) {
    old_versions.push_back(RandomBytes(kCases[i].old_size, ++seed));
    new_versions.push_back(RandomBytes(kCases[i].new_size, ++seed));
    // Stored before the mount, whose listing would not show them for a while.
    ASSERT_TRUE(view->Put("cold" + std::to_string(i) + ".bin", old_versions[i]));
  }
  std::string error;
  auto volume = bucket.Mount(&error, {"TOVI_COLD_CACHE=100", "TOVI_DL_CHUNK_SZ=1"});
  ASSERT_NE(volume, nullptr) << error;
  for (size_t i = 0; i < std::size(kCases); ++i) {
    const Case& c = kCases[i];
    SCOPED_TRACE(c.name);
    const std::string name = "cold" + std::to_string(i) + ".bin";
    ASSERT_TRUE(ReadFile(volume->M(name)) == old_versions[i])
        << "the mount did not read the stored version first";
    if (c.by_other_client) {
      ASSERT_TRUE(view->Put(name, new_versions[i]));
    } else {
      ASSERT_TRUE(WriteFile(volume->S(name), new_versions[i]));
      ASSERT_EQ(RunProgram({"cp", volume->S(name), volume->M(name)}).status, 0);
      ASSERT_TRUE(PollFor(60, [&] { return view->Read(name) == new_versions[i]; }))
          << "the copy was not stored";
    }
    std::string seen;
    EXPECT_TRUE(PollFor(60, [&] {
      seen = ReadFile(volume->M(name));
      return seen == new_versions[i];
    })) << "the mount reads " << Describe(seen, old_versions[i], new_versions[i]);
  }
  if (HasFailure()) ADD_FAILURE() << "--- tovifs output:\n" << volume->Log();
}

INSTANTIATE_TEST_SUITE_P(Providers, ColdCacheVolumeTest,
                         ::testing::Values(Provider::kS3, Provider::kGS, Provider::kAzure),
                         ProviderName);

}  // namespace
}  // namespace tovi::e2e
