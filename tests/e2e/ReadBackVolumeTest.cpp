// Files a mount wrote and stored are read back from what the mount kept of them, on S3 (moto),
// Google (the project's GCS test server) and Azure (Azurite): the requests on the way to the
// service are counted by the project's fault proxy (FaultProxy, here only forwarding and noting
// each request, a fake of no service). Reading a file back after its upload asks the service
// for neither its bytes nor its version; a rewrite by another client is read as the new
// version once the mount's records of it are renewed (short-lived here: clouddirtimeout=2).
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "cloudapi/http/tests/FaultProxy.h"
#include "tests/e2e/CloudBuckets.h"

namespace tovi::e2e {
namespace {

class ReadBackVolumeTest : public ::testing::TestWithParam<Provider> {};

// Requests that read the object `name` (its bytes or its version): GET and HEAD requests that
// name it, listings aside.
size_t ObjectReads(testing::FaultProxy& proxy, const std::string& name, std::string* seen) {
  size_t n = 0;
  for (const std::string& request : proxy.Seen()) {
    const bool reads = request.rfind("GET ", 0) == 0 || request.rfind("HEAD ", 0) == 0;
    const bool listing = request.find("prefix=") != std::string::npos ||
                         request.find("comp=list") != std::string::npos;
    if (reads && !listing && request.find(name) != std::string::npos) {
      ++n;
      *seen += request + "\n";
    }
  }
  return n;
}

TEST_P(ReadBackVolumeTest, StoredFilesAreReadBackWithoutAskingTheService) {
  CloudBucket bucket(GetParam(), "readback");
  ASSERT_EQ(bucket.problem(), "");
  if (bucket.OnOtherS3Server()) GTEST_SKIP() << "the proxy stands in front of moto_server only";
  auto view = bucket.View();
  testing::FaultProxy proxy(bucket.ServicePort());
  std::string error;
  auto volume =
      bucket.MountThrough(&error, proxy.Url(), {"TOVI_OPTIONS=debugtest clouddirtimeout=2"});
  ASSERT_NE(volume, nullptr) << error;

  struct Case {
    const char* name;
    size_t size;
  };
  const Case kCases[] = {{"readback-empty.txt", 0},
                         {"readback-small.txt", 700},
                         {"readback-larger.bin", 300000}};
  std::vector<std::string> contents;
  unsigned seed = 40;
  for (const Case& c : kCases) {
    contents.push_back(RandomBytes(c.size, ++seed));
    ASSERT_TRUE(WriteFile(volume->M(c.name), contents.back())) << c.name;
  }
  for (size_t i = 0; i < std::size(kCases); ++i) {
    ASSERT_TRUE(PollFor(60, [&] { return view->Read(kCases[i].name) == contents[i]; }))
        << kCases[i].name << " was not stored";
  }
  for (size_t i = 0; i < std::size(kCases); ++i) {
    SCOPED_TRACE(kCases[i].name);
    std::string earlier;
    const size_t before = ObjectReads(proxy, kCases[i].name, &earlier);
    EXPECT_TRUE(ReadFile(volume->M(kCases[i].name)) == contents[i]);
    std::string seen;
    EXPECT_EQ(ObjectReads(proxy, kCases[i].name, &seen), before) << seen;
  }

  // Another client rewrites one of them (to another size, and to the same size).
  const std::string rewritten[] = {RandomBytes(5000, ++seed), RandomBytes(300000, ++seed)};
  const size_t kRewritten[] = {1, 2};
  for (size_t k = 0; k < std::size(kRewritten); ++k) {
    const Case& c = kCases[kRewritten[k]];
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(view->Put(c.name, rewritten[k]));
    std::string seen;
    EXPECT_TRUE(PollFor(60, [&] {
      seen = ReadFile(volume->M(c.name));
      return seen == rewritten[k];
    })) << "the mount reads " << seen.size() << " bytes, "
        << (seen == contents[kRewritten[k]] ? "the old version" : "not the new version");
  }
  if (HasFailure()) std::cerr << "--- tovifs output:\n" << volume->Log() << "\n";
}

// On S3, whose copies keep the tag of a single PUT (the MD5 of the bytes): a file written under
// a temporary name and renamed into place, as git stores its index, refs and packs, is read
// back under its new name without a request for it either.
TEST(ReadBackS3VolumeTest, AFileRenamedIntoPlaceIsReadBackWithoutAskingTheService) {
  CloudBucket bucket(Provider::kS3, "readback-move");
  ASSERT_EQ(bucket.problem(), "");
  if (bucket.OnOtherS3Server())
    GTEST_SKIP() << "the proxy stands in front of moto_server only";
  auto view = bucket.View();
  testing::FaultProxy proxy(bucket.ServicePort());
  std::string error;
  auto volume = bucket.MountThrough(&error, proxy.Url());
  ASSERT_NE(volume, nullptr) << error;
  const std::string bytes = RandomBytes(20000, 7);
  ASSERT_TRUE(WriteFile(volume->M("moved.lock"), bytes));
  ASSERT_EQ(std::rename(volume->M("moved.lock").c_str(), volume->M("moved-index").c_str()), 0)
      << std::strerror(errno);
  ASSERT_TRUE(PollFor(60, [&] { return view->Read("moved-index") == bytes; }));
  std::string earlier;
  const size_t before = ObjectReads(proxy, "moved-index", &earlier);
  EXPECT_TRUE(ReadFile(volume->M("moved-index")) == bytes);
  std::string seen;
  EXPECT_EQ(ObjectReads(proxy, "moved-index", &seen), before) << seen;
  if (HasFailure())
    std::cerr << "--- tovifs output:\n" << volume->Log() << "\n";
}

INSTANTIATE_TEST_SUITE_P(Providers, ReadBackVolumeTest,
                         ::testing::Values(Provider::kS3, Provider::kGS, Provider::kAzure),
                         ProviderName);

}  // namespace
}  // namespace tovi::e2e
