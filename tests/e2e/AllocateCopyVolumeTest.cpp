// End-to-end cases of space allocation on S3 (moto_server), Google (the project's GCS test
// server) and Azure (Azurite) alike: fallocate(1) and posix_fallocate(3) on files of the mount.
// The mount talks to the service through FaultProxy (the project's forwarding proxy, here
// injecting no fault); what the bucket holds is read directly from the service.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "cloudapi/http/tests/FaultProxy.h"
#include "tests/e2e/BucketView.h"
#include "tests/e2e/CloudBuckets.h"
#include "tests/e2e/MountedVolume.h"

namespace tovi::e2e {
namespace {

class AllocateCopyVolumeTest : public ::testing::TestWithParam<Provider> {
 protected:
  void SetUp() override {
    bucket_ = std::make_unique<CloudBucket>(GetParam(), "e2e-alloc");
    ASSERT_EQ(bucket_->problem(), "");
    if (bucket_->OnOtherS3Server()) {
      GTEST_SKIP() << "these cases put their proxy in front of moto_server only";
    }
    view_ = bucket_->View();
    proxy_ = std::make_unique<testing::FaultProxy>(bucket_->ServicePort());
    std::string error;
    volume_ = bucket_->MountThrough(&error, proxy_->Url());
    ASSERT_NE(volume_, nullptr) << error;
  }
  void TearDown() override {
    if (HasFailure() && volume_ != nullptr) {
      std::string log = volume_->Log();
      constexpr size_t kTail = 6000;
      if (log.size() > kTail)
        log = "...\n" + log.substr(log.size() - kTail);
      std::cerr << "--- tovifs output:\n" << log << "\n";
    }
    volume_.reset();
    proxy_.reset();
  }
  std::string M(const std::string& name) const { return volume_->M(name); }
  // Whether the bucket comes to hold exactly `data` under `name` (the upload may end behind
  // the close).
  bool Stores(const std::string& name, const std::string& data) {
    return PollFor(120, [&] { return view_->Read(name) == data; });
  }

  std::unique_ptr<CloudBucket> bucket_;
  std::unique_ptr<BucketView> view_;
  std::unique_ptr<testing::FaultProxy> proxy_;
  std::unique_ptr<MountedVolume> volume_;
};

// fallocate(2) makes a file at least offset + length long, with zeros, and the bucket stores
// them; asking to keep the size changes nothing; hole punching is refused, not pretended.
TEST_P(AllocateCopyVolumeTest, FallocateGrowsFilesWithZerosThatAreStored) {
  struct Case {
    const char* name;
    const char* before;  // the file's content first ("-": no file)
    std::vector<std::string> command;
    bool succeeds;
    size_t size_after;
  };
  const std::string py = "import os,sys; fd = os.open(sys.argv[1], os.O_WRONLY | os.O_CREAT); "
                         "os.posix_fallocate(fd, 0, 5000); os.close(fd)";
  const Case kCases[] = {
      {"new", "-", {"fallocate", "-l", "4096"}, true, 4096},
      {"grown", "hello", {"fallocate", "-o", "3", "-l", "10"}, true, 13},
      {"inside", "hello world", {"fallocate", "-o", "2", "-l", "3"}, true, 11},
      {"kept-size", "abc", {"fallocate", "-n", "-l", "100"}, true, 3},
      {"punched", "abcdef", {"fallocate", "-p", "-o", "0", "-l", "2"}, false, 6},
      {"posix", "-", {"python3", "-c", py}, true, 5000},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string path = M(c.name);
    const std::string before = c.before == std::string("-") ? "" : c.before;
    if (c.before != std::string("-")) {
      ASSERT_TRUE(WriteFile(path, before));
    }
    std::vector<std::string> argv = c.command;
    argv.push_back(path);
    const ProgramResult r = RunProgram(argv);
    EXPECT_EQ(r.status == 0, c.succeeds) << r.status << " " << r.err;
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(static_cast<size_t>(st.st_size), c.size_after);
    const std::string expected = before + std::string(c.size_after - before.size(), '\0');
    EXPECT_TRUE(ReadFile(path) == expected);
    EXPECT_TRUE(Stores(c.name, expected)) << view_->Read(c.name).size();
  }
}

INSTANTIATE_TEST_SUITE_P(Providers, AllocateCopyVolumeTest,
                         ::testing::Values(Provider::kS3, Provider::kGS, Provider::kAzure),
                         ProviderName);

}  // namespace
}  // namespace tovi::e2e
