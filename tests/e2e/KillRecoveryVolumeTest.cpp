// End-to-end recovery after kill -9: an S3 mount on a moto_server is killed with SIGKILL right
// after removing files (their deletes marked in the record store, some still queued in memory
// only), another client writes new versions at some of the removed names, and the service is
// started again on the same record store. The view of the mount then comes to match a listing
// of the bucket (nothing the bucket holds stays hidden, nothing it lacks shows), and the names
// written again read back their new bytes. And on S3, which stores nothing before a new file's
// close: a kill -9 while files are being created (open, written or not, never closed) leaves
// none of their names in the bucket, nor in the view of the service started again on the same
// record store.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cloudapi/s3/tests/MotoServer.h"
#include "tests/e2e/BucketView.h"
#include "tests/e2e/CloudBuckets.h"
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

// A file whose create was still open when the service was killed never reached the bucket:
// no object of its name is left there (not even an empty one, which every other mount would
// list as the file), and the service started again on the same record store shows no such
// name, neither in a listing nor by stat, whether this mount had listed it before the kill or
// not. Names stored before the kill stay.
class KillDuringCreateTest : public ::testing::TestWithParam<Provider> {
 protected:
  void SetUp() override {
    bucket_ = std::make_unique<CloudBucket>(GetParam(), "kill-create");
    ASSERT_EQ(bucket_->problem(), "");
    view_ = bucket_->View();
  }

  std::unique_ptr<CloudBucket> bucket_;
  std::unique_ptr<BucketView> view_;
};

TEST_P(KillDuringCreateTest, AFileWhoseCreateWasOpenAtTheKillLeavesNoName) {
  struct Case {
    const char* name;
    size_t bytes;  // written before the kill (well below one upload part)
    int extra_flags;
  };
  const Case kCases[] = {
      {"written.bin", 200000, 0},
      {"nothing-written.txt", 0, 0},
      {"exclusive.lock", 41, O_EXCL},
      {"truncating.dat", 4096, O_TRUNC},
  };
  std::string error;
  auto volume = bucket_->Mount(&error);
  ASSERT_NE(volume, nullptr) << error;
  ASSERT_EQ(RunProgram({"mkdir", volume->M("d")}).status, 0);
  ASSERT_TRUE(WriteFile(volume->M("d/kept.txt"), "stored before the kill"));
  const auto stored_by = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (view_->Read("d/kept.txt") != "stored before the kill" &&
         std::chrono::steady_clock::now() < stored_by) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(view_->Read("d/kept.txt"), "stored before the kill");

  std::vector<int> open_files;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const int fd = open(volume->M(std::string("d/") + c.name).c_str(),
                        O_CREAT | O_WRONLY | O_CLOEXEC | c.extra_flags, 0644);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    open_files.push_back(fd);
    const std::string data = RandomBytes(c.bytes, static_cast<unsigned>(c.bytes));
    ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    // This mount shows the name being created at once, at the length written so far.
    struct stat st {};
    ASSERT_EQ(stat(volume->M(std::string("d/") + c.name).c_str(), &st), 0) << std::strerror(errno);
    EXPECT_EQ(st.st_size, static_cast<off_t>(c.bytes));
  }
  // Listed while open, so that the listing and its entries are in the record store.
  std::set<std::string> listed = MountNames(volume->M("d"));
  for (const Case& c : kCases)
    EXPECT_EQ(listed.count(c.name), 1u) << c.name;

  volume->Kill();
  for (int fd : open_files)
    close(fd);  // the mount is gone: the closes store nothing

  const std::set<std::string> kept_only = {"kept.txt"};
  EXPECT_EQ(view_->Names("d"), kept_only) << "the bucket holds: " << Describe(view_->Names("d"));
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(view_->Exists(std::string("d/") + c.name)) << "left in the bucket";
  }

  ASSERT_TRUE(volume->Restart(&error)) << error;
  EXPECT_EQ(MountNames(volume->M("d")), kept_only)
      << "after the restart the mount lists: " << Describe(MountNames(volume->M("d")))
      << "\n--- tovifs output:\n"
      << volume->Log();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    struct stat st {};
    errno = 0;
    EXPECT_EQ(stat(volume->M(std::string("d/") + c.name).c_str(), &st), -1)
        << "a name the bucket never held shows, size " << st.st_size;
    EXPECT_EQ(errno, ENOENT) << std::strerror(errno);
  }
  EXPECT_EQ(ReadFile(volume->M("d/kept.txt")), "stored before the kill");
}

// Google and Azure still store a new name's empty object at its create: not yet run there.
INSTANTIATE_TEST_SUITE_P(Providers, KillDuringCreateTest, ::testing::Values(Provider::kS3),
                         ProviderName);

}  // namespace
}  // namespace tovi::e2e
