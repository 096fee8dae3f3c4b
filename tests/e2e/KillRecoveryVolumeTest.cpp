// End-to-end recovery after kill -9: an S3 mount on a moto_server is killed with SIGKILL right
// after removing files (their deletes marked in the record store, some still queued in memory
// only), another client writes new versions at some of the removed names, and the service is
// started again on the same record store. The view of the mount then comes to match a listing
// of the bucket (nothing the bucket holds stays hidden, nothing it lacks shows), and the names
// written again read back their new bytes.
//
// A second case kills the service while `mv` moves a directory of many files (on each provider)
// and restarts it on the same record store: every file reads back at once, byte for byte,
// under its old or its new name, and every name listed in either directory reads.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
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

// ---- a move killed part-way ----

class KillDuringMoveTest : public ::testing::TestWithParam<Provider> {
 protected:
  void SetUp() override {
    if (GetParam() == Provider::kS3 && std::getenv("TOVI_TEST_S3_ENDPOINT") != nullptr) {
      GTEST_SKIP() << "this case kills tovifs on the way to moto_server only";
    }
    bucket_ = std::make_unique<CloudBucket>(GetParam(), "e2e-killmv");
    ASSERT_EQ(bucket_->problem(), "");
    view_ = bucket_->View();
  }
  void TearDown() override {
    if (HasFailure() && volume_ != nullptr) {
      std::string log = volume_->Log();
      constexpr size_t kTail = 8000;
      if (log.size() > kTail)
        log = "...\n" + log.substr(log.size() - kTail);
      std::cerr << "--- tovifs output:\n" << log << "\n";
    }
    volume_.reset();
  }

  std::unique_ptr<CloudBucket> bucket_;
  std::unique_ptr<BucketView> view_;
  std::unique_ptr<MountedVolume> volume_;
};

// `mv` of a directory of many small files, tovifs killed with SIGKILL once the bucket holds a
// given number of files under the new name, and the service started again on the same record
// store: at once (no wait for a listing to run out of its time) every file is readable, byte
// for byte, under the old or the new name (or both), and every name listed reads its bytes.
TEST_P(KillDuringMoveTest, EveryFileReadsUnderOneOfItsNamesRightAfterTheRestart) {
  constexpr int kFiles = 200;
  struct Case {
    const char* name;
    int moved;  // files under the new name when the service is killed
  };
  const Case kCases[] = {
      {"killed after the first files arrived", 1},
      {"killed half-way", kFiles / 2},
      {"killed near the end", kFiles - kFiles / 8},
  };
  // Every round's source tree is in the bucket before the first mount lists the top.
  std::vector<std::pair<std::string, std::string>> objects;
  std::map<std::string, std::string> data;  // file name in a tree -> bytes
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = "f" + std::to_string(i);
    data[name] = "file " + name + " " + RandomBytes(37 + i % 11, i);
  }
  for (size_t round = 0; round < std::size(kCases); ++round) {
    for (const auto& [name, bytes] : data) {
      objects.emplace_back("src" + std::to_string(round) + "/" + name, bytes);
    }
  }
  ASSERT_TRUE(view_->PutAll(objects, 8));
  std::string error;
  volume_ = bucket_->Mount(&error);
  ASSERT_NE(volume_, nullptr) << error;
  int round = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string src = "src" + std::to_string(round);
    const std::string dst = "dst" + std::to_string(round);
    ++round;
    // Listed and read through the mount first, so that the record store holds the source
    // tree as a user's earlier work would have left it.
    ASSERT_EQ(MountNames(volume_->M(src)).size(), static_cast<size_t>(kFiles));
    ASSERT_EQ(ReadFile(volume_->M(src + "/f0")), data["f0"]);
    ASSERT_EQ(MountNames(volume_->M("")).count(dst), 0u);

    const pid_t mv =
        StartProgram({"mv", volume_->M(src), volume_->M(dst)}, volume_->S("mv-" + src + ".log"));
    ASSERT_GT(mv, 0);
    // The kill point is read from the bucket, one listing of the new prefix at a time; a move
    // that ends first, or does not get there within a generous bound, ends the wait.
    bool reached = false;
    bool ended = false;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!reached && !ended && std::chrono::steady_clock::now() < limit) {
      reached = static_cast<int>(view_->Names(dst).size()) >= c.moved;
      ended = !reached && waitpid(mv, nullptr, WNOHANG) == mv;
    }
    volume_->Kill();
    if (!ended)
      WaitProgram(mv, 60);  // its calls fail once the mount is gone
    ASSERT_TRUE(reached) << "the move never put " << c.moved << " files under " << dst;

    // The bucket itself holds every file under one of its names: the move copies first.
    const std::set<std::string> old_keys = view_->Names(src);
    const std::set<std::string> new_keys = view_->Names(dst);
    for (const auto& [name, bytes] : data) {
      ASSERT_TRUE(old_keys.count(name) + new_keys.count(name) > 0)
          << name << " is in the bucket under neither name";
    }

    ASSERT_TRUE(volume_->Restart(&error)) << error;
    const std::set<std::string> old_listed = MountNames(volume_->M(src));
    const std::set<std::string> new_listed = MountNames(volume_->M(dst));
    std::vector<std::string> lost;    // read under neither name
    std::vector<std::string> unread;  // listed, but its bytes do not read
    for (const auto& [name, bytes] : data) {
      const bool old_listed_here = old_listed.count(name) > 0;
      const bool new_listed_here = new_listed.count(name) > 0;
      const bool old_reads = old_listed_here && ReadFile(volume_->M(src + "/" + name)) == bytes;
      const bool new_reads = new_listed_here && ReadFile(volume_->M(dst + "/" + name)) == bytes;
      if (!old_reads && !new_reads)
        lost.push_back(name);
      if (old_listed_here && !old_reads)
        unread.push_back(src + "/" + name);
      if (new_listed_here && !new_reads)
        unread.push_back(dst + "/" + name);
    }
    const std::string counts = "; bucket: " + std::to_string(old_keys.size()) + " old, " +
                               std::to_string(new_keys.size()) + " new; listed " +
                               std::to_string(old_listed.size()) + " old, " +
                               std::to_string(new_listed.size()) + " new";
    EXPECT_TRUE(lost.empty()) << lost.size() << " files read under neither name, first "
                              << (lost.empty() ? "" : lost.front()) << counts;
    EXPECT_TRUE(unread.empty()) << unread.size() << " listed names do not read, first "
                                << (unread.empty() ? "" : unread.front()) << counts;
  }
}

INSTANTIATE_TEST_SUITE_P(Providers, KillDuringMoveTest,
                         ::testing::Values(Provider::kS3, Provider::kGS, Provider::kAzure),
                         ProviderName);

}  // namespace
}  // namespace tovi::e2e
