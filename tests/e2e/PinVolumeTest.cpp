// End-to-end pinning on an S3 mount: a directory of objects that another client put straight
// to the bucket is pinned with setfattr, its pin state is read back with getfattr and the
// extended-attribute calls, and once every file is in the disk cache the S3 service is stopped
// and every file still reads byte for byte through the mount. Each case has a moto_server of
// its own (so that stopping it touches no other case) and a disk-cache directory of its own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cloudapi/s3/tests/MotoServer.h"
#include "tests/e2e/BucketView.h"
#include "tests/e2e/MountedVolume.h"

namespace tovi::e2e {
namespace {

constexpr char kPinName[] = "user.qb.isPinned";

// The whole content of a file read through the mount; false when a read fails.
bool ReadWhole(const std::string& path, std::string* out) {
  out->clear();
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  char buffer[65536];
  ssize_t n = 0;
  while ((n = read(fd, buffer, sizeof(buffer))) > 0) {
    out->append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return n == 0;
}

// The pin word of a path on the mount, read with the extended-attribute call ("" on failure).
std::string PinWord(const std::string& path) {
  char buffer[64];
  const ssize_t n = getxattr(path.c_str(), kPinName, buffer, sizeof(buffer));
  return n < 0 ? std::string() : std::string(buffer, static_cast<size_t>(n));
}

// Polls `done` every 200 ms for at most `seconds`.
template <typename Pred>
bool Within(int seconds, Pred done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return true;
}

class PinVolumeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    moto_ = std::make_unique<testing::MotoServer>();
    ASSERT_TRUE(moto_->ready()) << "moto_server did not start";
    target_.endpoint = moto_->Endpoint();
    target_.bucket = "pin-" + std::to_string(getpid());
    target_.access_key = "testing";
    target_.secret_key = "testing";
    // -d: the volume writes its diagnostics lines, the pin-state callback's among them.
    target_.args = {"-d", "C"};
    ASSERT_EQ(CreateS3Bucket(target_), "");
    std::string templ =
        (std::filesystem::temp_directory_path() / "tovi-e2e-diskcache-XXXXXX").string();
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    cache_root_ = templ;
    // The volume takes the test's environment; the disk cache lives in the case's directory.
    setenv("TOVI_DISK_CACHE", (cache_root_ + "/cache").c_str(), 1);
    std::string error;
    volume_ = MountedVolume::Start(&error, &target_);
    unsetenv("TOVI_DISK_CACHE");
    ASSERT_NE(volume_, nullptr) << error;
    bucket_ = S3BucketView(target_);
  }

  void TearDown() override {
    if (HasFailure() && volume_ != nullptr) {
      std::string log = volume_->Log();
      constexpr size_t kTail = 6000;
      if (log.size() > kTail) {
        log = "...\n" + log.substr(log.size() - kTail);
      }
      std::cerr << "--- tovifs output:\n" << log << "\n";
    }
    volume_.reset();
    moto_.reset();
    if (!cache_root_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(cache_root_, ec);
    }
  }

  std::unique_ptr<testing::MotoServer> moto_;
  S3Target target_;
  std::string cache_root_;
  std::unique_ptr<MountedVolume> volume_;
  std::unique_ptr<BucketView> bucket_;
};

TEST_F(PinVolumeTest, PinnedDirectoryReadsByteForByteWithTheServiceStopped) {
  // 200 objects in a directory and a subdirectory of it, sizes from a few bytes to 200 KB (moto
  // reads a whole object for every ranged GET, so they stay small), and one object outside.
  std::vector<std::pair<std::string, std::string>> objects;
  for (int i = 0; i < 200; ++i) {
    const std::string name = (i % 5 == 0 ? "pinned/sub/g" : "pinned/f") + std::to_string(i);
    const size_t size = i % 40 == 0 ? 200000 + static_cast<size_t>(i) : 13 + 997 * (i % 23);
    objects.emplace_back(name, RandomBytes(size, static_cast<unsigned>(i + 1)));
  }
  ASSERT_TRUE(bucket_->PutAll(objects, 16));
  ASSERT_TRUE(bucket_->Put("elsewhere/x", "not pinned"));
  const std::string dir = volume_->M("pinned");

  ProgramResult before = RunProgram({"getfattr", "-n", kPinName, "--only-values", dir});
  ASSERT_EQ(before.status, 0) << before.err;
  EXPECT_EQ(before.out, "unpinned");

  ProgramResult pin = RunProgram({"setfattr", "-n", kPinName, "-v", "pinned", dir});
  ASSERT_EQ(pin.status, 0) << pin.err;
  EXPECT_EQ(PinWord(dir), "pinned");
  // Every file is fetched in the background and then reads as pinned through its directory.
  for (const auto& [name, data] : objects) {
    const std::string path = volume_->M(name);
    ASSERT_TRUE(Within(180, [&] { return PinWord(path) == "parent pinned"; }))
        << name << " reads '" << PinWord(path) << "'";
  }
  // The front end was told of each file's new state (shown on Linux as a diagnostics line
  // naming the volume path and the cached state: 6 is "parent pinned").
  const std::string log = volume_->Log();
  for (const auto& [name, data] : objects) {
    std::string shown = "\\" + name;
    for (char& c : shown) {
      if (c == '/') c = '\\';
    }
    EXPECT_NE(log.find("Notify pinned state change for " + shown + " (state 6)"),
              std::string::npos)
        << name;
  }
  ProgramResult file = RunProgram(
      {"getfattr", "-n", kPinName, "--only-values", volume_->M(objects.front().first)});
  EXPECT_EQ(file.out, "parent pinned");
  EXPECT_EQ(PinWord(volume_->M("elsewhere/x")), "unpinned");

  // Offline: the service is gone; every pinned file is served from the disk cache.
  moto_.reset();
  for (const auto& [name, data] : objects) {
    std::string got;
    EXPECT_TRUE(ReadWhole(volume_->M(name), &got)) << name << ": " << std::strerror(errno);
    EXPECT_TRUE(got == data) << name << " differs offline";
  }

  ProgramResult unpin = RunProgram({"setfattr", "-n", kPinName, "-v", "unpinned", dir});
  EXPECT_EQ(unpin.status, 0) << unpin.err;
  EXPECT_EQ(PinWord(dir), "unpinned");
}

}  // namespace
}  // namespace tovi::e2e
