// End-to-end recovery after kill -9: an S3 mount on a moto_server is killed with SIGKILL right
// after removing files (their deletes marked in the record store, some still queued in memory
// only), another client writes new versions at some of the removed names, and the service is
// started again on the same record store. The view of the mount then comes to match a listing
// of the bucket (nothing the bucket holds stays hidden, nothing it lacks shows), and the names
// written again read back their new bytes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cloudapi/s3/tests/MotoServer.h"
#include "tests/e2e/BucketView.h"
#include "tests/e2e/MountedVolume.h"

namespace tovi::e2e {
namespace {

namespace fs = std::filesystem;

std::set<std::string> MountNames(const std::string& dir) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    names.insert(entry.path().filename().string());
  }
  if (ec) names.insert("<listing failed: " + ec.message() + ">");
  return names;
}

std::string Describe(const std::set<std::string>& names) {
  std::string text;
  for (const std::string& n : names) text += (text.empty() ? "" : " ") + n;
  return text;
}

class KillRecoveryVolumeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    moto_ = std::make_unique<testing::MotoServer>();
    ASSERT_TRUE(moto_->ready()) << "moto_server did not start";
    target_.endpoint = moto_->Endpoint();
    target_.bucket = "kill-" + std::to_string(getpid());
    target_.access_key = "testing";
    target_.secret_key = "testing";
    ASSERT_EQ(CreateS3Bucket(target_), "");
    bucket_ = S3BucketView(target_);
  }

  std::unique_ptr<testing::MotoServer> moto_;
  S3Target target_;
  std::unique_ptr<BucketView> bucket_;
};

TEST_F(KillRecoveryVolumeTest, AfterKillNineTheViewConvergesToTheBucketAndNewVersionsShow) {
  constexpr int kRounds = 4;
  constexpr int kFiles = 24;
  std::string error;
  auto volume = MountedVolume::Start(&error, &target_);
  ASSERT_NE(volume, nullptr) << error;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string dir = "r" + std::to_string(round);
    ASSERT_EQ(RunProgram({"mkdir", volume->M(dir)}).status, 0);
    std::vector<std::string> argv = {"touch"};
    std::vector<std::string> removed = {"rm", "-f"};
    for (int i = 0; i < kFiles; ++i) {
      const std::string name = volume->M(dir + "/f" + std::to_string(i));
      argv.push_back(name);
      if (i % 2 == 0) removed.push_back(name);
    }
    ASSERT_EQ(RunProgram(argv).status, 0);
    // Listed once, so that the listing and its children are in the record store.
    ASSERT_EQ(MountNames(volume->M(dir)).size(), static_cast<size_t>(kFiles));
    ASSERT_EQ(RunProgram(removed).status, 0);
    volume->Kill();  // the queued deletes that were not sent yet are lost with the process

    // Another client writes new versions at some removed names meanwhile.
    std::map<std::string, std::string> rewritten;
    for (int i = 0; i < kFiles; i += 6) {
      const std::string key = dir + "/f" + std::to_string(i);
      rewritten[key] = "new version of " + key + " in round " + std::to_string(round);
      ASSERT_TRUE(bucket_->Put(key, rewritten[key]));
    }
    ASSERT_TRUE(volume->Restart(&error)) << error;

    // The view comes to match the bucket within a generous bound (the listing and entry
    // caches of the mount may answer from before for a while; hidden names never come back
    // without the fix).
    std::set<std::string> seen;
    std::set<std::string> expected;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    for (;;) {
      expected = bucket_->Names(dir);
      seen = MountNames(volume->M(dir));
      if (seen == expected || std::chrono::steady_clock::now() >= end) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    EXPECT_EQ(seen, expected) << "mount: " << Describe(seen) << "\nbucket: " << Describe(expected)
                              << "\n--- tovifs output:\n"
                              << volume->Log();
    for (const auto& [key, data] : rewritten) {
      EXPECT_EQ(ReadFile(volume->M(key)), data) << key;
    }
  }
}

}  // namespace
}  // namespace tovi::e2e
