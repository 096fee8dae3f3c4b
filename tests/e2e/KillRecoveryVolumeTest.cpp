// End-to-end recovery after kill -9: an S3 mount on a moto_server is killed with SIGKILL right
// after removing files (their deletes marked in the record store, some still queued in memory
// only), another client writes new versions at some of the removed names, and the service is
// started again on the same record store. The view of the mount then comes to match a listing
// of the bucket (nothing the bucket holds stays hidden, nothing it lacks shows), and the names
// written again read back their new bytes. And on S3, which stores nothing before a new file's
// close: a kill -9 while files are being created (open, written or not, never closed) leaves
// none of their names in the bucket, nor in the view of the service started again on the same
// record store.
//
// A third case kills the service while `mv` moves a directory of many files (on each provider)
// and restarts it on the same record store: every file reads back at once, byte for byte,
// under its old or its new name, and every name listed in either directory reads.
//
// And on each provider, a kill right after a rewrite's close (also once the object is stored
// but its service's answer not yet in): after the restart on the same record store, stat and a
// listing show the size of the bytes a read returns.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cloudapi/http/tests/FaultProxy.h"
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
  if (ec)
    names.insert("<listing failed: " + ec.message() + ">");
  return names;
}

std::string Describe(const std::set<std::string>& names) {
  std::string text;
  for (const std::string& n : names)
    text += (text.empty() ? "" : " ") + n;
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
      if (i % 2 == 0)
        removed.push_back(name);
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
      if (seen == expected || std::chrono::steady_clock::now() >= end)
        break;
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

INSTANTIATE_TEST_SUITE_P(Providers, KillDuringCreateTest,
                         ::testing::Values(Provider::kS3, Provider::kGS, Provider::kAzure),
                         ProviderName);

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
// for byte, under the old or the new name (or both), every name listed reads its bytes, and
// both directories list every name the bucket holds in them (the copies the move had made
// under the new name, the files it had not removed under the old one).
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
    // Each name lists as the bucket holds it: the copies the move made before the kill are
    // listed under the new name at once, not once the directory's cached listing runs out.
    std::vector<std::string> unlisted;  // in the bucket, not listed
    for (const std::string& name : new_keys) {
      if (new_listed.count(name) == 0)
        unlisted.push_back(dst + "/" + name);
    }
    for (const std::string& name : old_keys) {
      if (old_listed.count(name) == 0)
        unlisted.push_back(src + "/" + name);
    }
    // A name the listing leaves out may be on its way out of the bucket: a delete the killed
    // mount had sent (the service may end it after the kill) or one the restart takes up again.
    // It must then be gone within a bounded wait; one that stays is a name the listing lost.
    const auto limit_gone = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!unlisted.empty() && std::chrono::steady_clock::now() < limit_gone) {
      const std::set<std::string> old_now = view_->Names(src);
      const std::set<std::string> new_now = view_->Names(dst);
      std::vector<std::string> staying;
      for (const std::string& path : unlisted) {
        const bool old_side = path.compare(0, src.size() + 1, src + "/") == 0;
        const std::string name = path.substr((old_side ? src : dst).size() + 1);
        if ((old_side ? old_now : new_now).count(name) > 0)
          staying.push_back(path);
      }
      unlisted = std::move(staying);
      if (!unlisted.empty())
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    EXPECT_TRUE(unlisted.empty()) << unlisted.size() << " names in the bucket are not listed, first "
                                  << (unlisted.empty() ? "" : unlisted.front()) << counts;
    EXPECT_TRUE(lost.empty()) << lost.size() << " files read under neither name, first "
                              << (lost.empty() ? "" : lost.front()) << counts;
    EXPECT_TRUE(unread.empty()) << unread.size() << " listed names do not read, first "
                                << (unread.empty() ? "" : unread.front()) << counts;
  }
}

// ---- a kill right after a rewrite's close ----

class KillAfterCloseTest : public KillDuringMoveTest {};

// A stored file, read through the mount (its record holds its size), is rewritten to another
// size and closed, and tovifs is killed with SIGKILL and started again on the same record
// store: before any open, stat and a listing show the size of the bytes a read then returns,
// whichever version the bucket kept. The kill comes once the bucket holds the new version
// while the service's answer to the request that stored it is still on its way (a FAULT
// INJECTOR, the project's forwarding proxy, passes the request and trickles the answer), or
// right after the close. (The restarted service showed the old size while reads returned the
// new version.)
TEST_P(KillAfterCloseTest, TheSizeShownAfterTheRestartIsThatOfTheBytesRead) {
  struct Case {
    const char* name;
    bool stored_first;  // killed once the bucket holds the new version
    size_t old_size;
    size_t new_size;
  };
  constexpr size_t kMiB = size_t{1} << 20;
  const Case kCases[] = {
      {"grown, killed once stored", true, 3 * kMiB + 17, 7 * kMiB + 5},
      {"shrunk, killed once stored", true, 7 * kMiB + 5, 3 * kMiB + 17},
      {"grown, killed right after the close", false, 3 * kMiB + 17, 7 * kMiB + 5},
      {"small, grown, killed once stored", true, 1000, 5000},
      {"small, grown, killed right after the close", false, 1000, 5000},
  };
  std::vector<std::string> old_versions, new_versions;
  for (size_t i = 0; i < std::size(kCases); ++i) {
    old_versions.push_back(RandomBytes(kCases[i].old_size, 90 + static_cast<unsigned>(i)));
    new_versions.push_back(RandomBytes(kCases[i].new_size, 95 + static_cast<unsigned>(i)));
    ASSERT_TRUE(view_->Put("k" + std::to_string(i) + ".bin", old_versions[i]));
  }
  testing::FaultProxy proxy(bucket_->ServicePort());
  std::string error;
  volume_ = bucket_->MountThrough(&error, proxy.Url());
  ASSERT_NE(volume_, nullptr) << error;
  for (size_t i = 0; i < std::size(kCases); ++i) {
    const Case& c = kCases[i];
    SCOPED_TRACE(c.name);
    const std::string name = "k" + std::to_string(i) + ".bin";
    ASSERT_TRUE(ReadFile(volume_->M(name)) == old_versions[i]);
    struct stat st {};
    ASSERT_EQ(stat(volume_->M(name).c_str(), &st), 0) << std::strerror(errno);
    ASSERT_EQ(static_cast<size_t>(st.st_size), c.old_size);
    ASSERT_EQ(MountNames(volume_->M("")).count(name), 1u);
    const int fd = open(volume_->M(name).c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_EQ(write(fd, new_versions[i].data(), new_versions[i].size()),
              static_cast<ssize_t>(new_versions[i].size()));
    if (c.stored_first) {
      // The request that stores the object (on S3 the completion of a multipart upload, or
      // its one PUT) is done by the service, its answer held back.
      const bool multipart = GetParam() == Provider::kS3 && c.new_size > 5 * kMiB;
      const std::vector<std::pair<std::string, std::string>> held =
          GetParam() != Provider::kS3
              ? std::vector<std::pair<std::string, std::string>>{{"PUT", name}, {"POST", name}}
          : multipart ? std::vector<std::pair<std::string, std::string>>{{"POST", "uploadId="}}
                      : std::vector<std::pair<std::string, std::string>>{{"PUT", name}};
      // The answers come slowly enough for the kill to land while the last is on its way,
      // yet an upload of several requests (a slow writer's parts go out before the close)
      // still ends within the wait below.
      for (const auto& [method, target] : held)
        proxy.Arm({.method = method,
                   .target = target,
                   .action = testing::FaultProxy::Action::kTrickle,
                   .trickle_ms = 20});
    }
    ASSERT_EQ(close(fd), 0) << std::strerror(errno);
    if (c.stored_first) {
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
      while (view_->Read(name) != new_versions[i] && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      ASSERT_TRUE(view_->Read(name) == new_versions[i]) << "the rewrite was not stored";
    }
    volume_->Kill();
    proxy.Clear();
    ASSERT_TRUE(volume_->Restart(&error)) << error;
    const std::string stored = view_->Read(name);
    ASSERT_TRUE(stored == old_versions[i] || stored == new_versions[i])
        << "the bucket holds " << stored.size() << " bytes, neither version";
    ASSERT_EQ(stat(volume_->M(name).c_str(), &st), 0) << std::strerror(errno);
    const size_t shown = static_cast<size_t>(st.st_size);
    size_t listed = 0;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(volume_->M(""), ec)) {
      if (entry.path().filename() == name)
        listed = static_cast<size_t>(entry.file_size(ec));
    }
    const std::string read = ReadFile(volume_->M(name));
    EXPECT_TRUE(read == stored) << "a read returns " << read.size() << " bytes, the bucket holds "
                                << stored.size();
    EXPECT_EQ(shown, read.size()) << "stat shows another size than a read returns";
    EXPECT_EQ(listed, read.size()) << "the listing shows another size than a read returns";
  }
}

INSTANTIATE_TEST_SUITE_P(Providers, KillAfterCloseTest,
                         ::testing::Values(Provider::kS3, Provider::kGS, Provider::kAzure),
                         ProviderName);

INSTANTIATE_TEST_SUITE_P(Providers, KillDuringMoveTest,
                         ::testing::Values(Provider::kS3, Provider::kGS, Provider::kAzure),
                         ProviderName);

}  // namespace
}  // namespace tovi::e2e
