// End-to-end pinning on an S3 mount: a directory of objects that another client put straight
// to the bucket is pinned with setfattr, its pin state is read back with getfattr and the
// extended-attribute calls, and once every file is in the disk cache the S3 service is stopped
// and every file still reads byte for byte through the mount. Each case has a moto_server of
// its own (so that stopping it touches no other case) and a disk-cache directory of its own.
// A pinned file rewritten through the mount stays pinned with its new bytes in the disk cache;
// an upload that fails (a FAULT INJECTOR, the project's FaultProxy, answers its PUTs with 500)
// leaves none of the bytes it did not store there. With the service stopped (SIGSTOP) on S3,
// Google and Azure, a pinned file whose version check gets no answer reads its cached bytes.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cloudapi/azure/tests/AzuriteServer.h"
#include "cloudapi/http/tests/FaultProxy.h"
#include "cloudapi/s3/tests/MotoServer.h"
#include "tests/e2e/AzureBucketView.h"
#include "tests/e2e/BucketView.h"
#include "tests/e2e/CloudBuckets.h"
#include "tests/e2e/GcsService.h"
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

// The data files of a disk-cache directory (its record store aside): their contents.
std::vector<std::string> CachedFiles(const std::string& dir) {
  std::vector<std::string> contents;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    if (entry.is_regular_file()) {
      contents.push_back(ReadFile(entry.path().string()));
    }
  }
  return contents;
}

class PinVolumeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    moto_ = std::make_unique<testing::MotoServer>();
    ASSERT_TRUE(moto_->ready()) << "moto_server did not start";
    target_.endpoint = moto_->Endpoint();
    if (through_proxy_) {
      proxy_ = std::make_unique<testing::FaultProxy>(moto_->port());
      target_.endpoint = proxy_->Url();
      // Closes wait for their upload and report it; requests are tried a fifth as often.
      target_.env = {"TOVI_UPLOAD_BLOCKING_CLOSE=1"};
      target_.options = "debugtest retry-multiplier=0.2";
    }
    target_.env.insert(target_.env.end(), extra_env_.begin(), extra_env_.end());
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
    S3Target direct = target_;
    direct.endpoint = moto_->Endpoint();
    bucket_ = S3BucketView(direct);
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
    proxy_.reset();
    moto_.reset();
    if (!cache_root_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(cache_root_, ec);
    }
  }

  bool through_proxy_ = false;  // the mount reaches moto through a fault proxy
  std::vector<std::string> extra_env_;  // added to the volume's environment
  std::unique_ptr<testing::MotoServer> moto_;
  std::unique_ptr<testing::FaultProxy> proxy_;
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

class PinRewriteTest : public PinVolumeTest {
 protected:
  void SetUp() override {
    through_proxy_ = true;
    PinVolumeTest::SetUp();
  }
};

// Writes `data` as the whole new content of `path` (O_TRUNC) and closes it: 0, or the errno of
// the failing call.
int Rewrite(const std::string& path, const std::string& data) {
  const int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) {
    return errno;
  }
  int error = 0;
  for (size_t at = 0; at < data.size() && error == 0;) {
    const ssize_t n = write(fd, data.data() + at, data.size() - at);
    if (n < 0) {
      error = errno;
    } else {
      at += static_cast<size_t>(n);
    }
  }
  if (close(fd) != 0 && error == 0) {
    error = errno;
  }
  return error;
}

TEST_F(PinRewriteTest, RewrittenPinnedFileStaysPinnedWithOnlyTheStoredBytesCached) {
  // Sizes on both sides of the first multipart part (5 MiB): a single PutObject and a
  // completed multipart upload each give the version the cache moves to.
  const std::string first = RandomBytes(300000, 1);
  ASSERT_TRUE(bucket_->Put("f", first));
  const std::string path = volume_->M("f");
  ProgramResult pin = RunProgram({"setfattr", "-n", kPinName, "-v", "pinned", path});
  ASSERT_EQ(pin.status, 0) << pin.err;
  ASSERT_TRUE(Within(120, [&] { return PinWord(path) == "pinned"; })) << PinWord(path);
  const std::string dir = cache_root_ + "/cache";
  auto holds = [&](const std::string& data) {
    for (const std::string& content : CachedFiles(dir)) {
      if (content == data) {
        return true;
      }
    }
    return false;
  };
  ASSERT_TRUE(holds(first));

  // A failed upload: the object and its cache keep the stored version; the bytes the service
  // refused are in no data file, so no read is ever served them.
  const std::string refused = RandomBytes(200001, 2);
  proxy_->Arm({"PUT", "", testing::FaultProxy::Action::kServerError, 0});
  EXPECT_NE(Rewrite(path, refused), 0) << "a close that waits reported a refused upload as stored";
  proxy_->Clear();
  EXPECT_EQ(bucket_->Read("f"), first);
  EXPECT_FALSE(holds(refused)) << "the disk cache holds bytes the service did not store";
  std::string got;
  EXPECT_TRUE(ReadWhole(path, &got));
  EXPECT_TRUE(got == first) << "a read after the failed upload is not of the stored version";

  const std::string second = RandomBytes(123457, 3);
  const std::string third = RandomBytes((5 << 20) + 4099, 4);
  for (const std::string* data : {&second, &third}) {
    SCOPED_TRACE(data->size());
    ASSERT_EQ(Rewrite(path, *data), 0);
    ASSERT_EQ(bucket_->Read("f"), *data);
    EXPECT_EQ(PinWord(path), "pinned") << "the rewrite lost the pin";
    EXPECT_TRUE(holds(*data)) << "no data file holds the stored bytes";
    EXPECT_FALSE(holds(first)) << "the replaced version's data is kept";
    EXPECT_FALSE(holds(refused));
  }
  EXPECT_FALSE(holds(second));

  // With the service gone, the stored version is read from the disk cache.
  proxy_.reset();
  moto_.reset();
  EXPECT_TRUE(ReadWhole(path, &got)) << std::strerror(errno);
  EXPECT_TRUE(got == third) << "offline the file reads other bytes than the stored ones";
  EXPECT_EQ(PinWord(path), "pinned");
}

// What a pin, an unpin and a reset leave of each file of a folder tree: the word
// user.qb.isPinned reads and whether a data file of the disk cache still holds its bytes. Each
// case works in a folder of its own (its files "a", "hand" and "sub/b").
TEST_F(PinVolumeTest, UnpinAndResetDropWhatTheyPinnedAndKeepWhatWasPinnedByHand) {
  struct After {
    const char* name;
    const char* word;
    bool cached;
  };
  struct Case {
    const char* name;
    bool pin_folder;     // the folder is pinned first
    bool pin_hand;       // then "hand" is pinned by hand
    const char* target;  // where the last value is written ("" for the folder)
    const char* value;   // the last value
    std::vector<After> after;
  };
  // clang-format off
  const Case kCases[] = {
      {"folder unpin", true, true, "", "unpinned",
       {{"", "unpinned", false}, {"sub", "unpinned", false}, {"a", "unpinned", false},
        {"sub/b", "unpinned", false}, {"hand", "pinned", true}}},
      {"folder reset", true, true, "", "reset",
       {{"", "unpinned", false}, {"sub", "unpinned", false}, {"a", "unpinned", false},
        {"sub/b", "unpinned", false}, {"hand", "pinned", true}}},
      {"file unpin", false, true, "hand", "unpinned", {{"hand", "unpinned", false}}},
      {"file reset", false, true, "hand", "reset", {{"hand", "unpinned", false}}},
      {"file of a pinned folder unpinned", true, false, "a", "unpinned",
       {{"a", "unpinned", false}, {"sub/b", "parent pinned", true}, {"", "pinned", true}}},
  };
  // clang-format on
  const std::string dir = cache_root_ + "/cache";
  auto held = [&](const std::string& data) {
    for (const std::string& content : CachedFiles(dir)) {
      if (content == data) {
        return true;
      }
    }
    return false;
  };
  // Every case's folder is stored before the first look-up lists the top (a name stored after
  // that listing is not seen until it expires, as after an ls of the top).
  std::vector<std::map<std::string, std::string>> stored(std::size(kCases));
  for (size_t i = 0; i < std::size(kCases); ++i) {
    const int k = static_cast<int>(i) + 1;
    for (const char* name : {"a", "hand", "sub/b"}) {
      stored[i][name] = RandomBytes(70000 + 1000 * static_cast<size_t>(k), k * 10 + name[0]);
      ASSERT_TRUE(bucket_->Put("case" + std::to_string(i) + "/" + name, stored[i][name]));
    }
  }
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string folder = "case" + std::to_string(n);
    std::map<std::string, std::string>& data = stored[static_cast<size_t>(n++)];
    auto path = [&](const std::string& name) {
      return volume_->M(name.empty() ? folder : folder + "/" + name);
    };
    auto set = [&](const std::string& name, const char* value) {
      ProgramResult r = RunProgram({"setfattr", "-n", kPinName, "-v", value, path(name)});
      ASSERT_EQ(r.status, 0) << name << ": " << r.err;
    };
    if (c.pin_folder) {
      ASSERT_NO_FATAL_FAILURE(set("", "pinned"));
      for (const char* name : {"a", "hand", "sub/b"}) {
        ASSERT_TRUE(Within(180, [&] { return PinWord(path(name)) == "parent pinned"; }))
            << name << " reads '" << PinWord(path(name)) << "'";
      }
      EXPECT_EQ(PinWord(path("")), "pinned");
      EXPECT_EQ(PinWord(path("sub")), "pinned") << "a folder of a pinned folder is pinned";
    }
    if (c.pin_hand) {
      ASSERT_NO_FATAL_FAILURE(set("hand", "pinned"));
      ASSERT_TRUE(Within(180, [&] { return PinWord(path("hand")) == "pinned"; }))
          << "hand reads '" << PinWord(path("hand")) << "'";
      ASSERT_TRUE(held(data["hand"]));
    }
    ASSERT_NO_FATAL_FAILURE(set(c.target, c.value));
    for (const After& a : c.after) {
      SCOPED_TRACE(a.name);
      EXPECT_EQ(PinWord(path(a.name)), a.word);
      if (data.count(a.name) != 0) {
        EXPECT_EQ(held(data[a.name]), a.cached);
      }
    }
  }
}

// A mount whose requests pass a counting proxy (FaultProxy, here only forwarding and noting each
// request): the GETs of an object tell what its reads asked of the service.
class DiskCacheReadTest : public PinVolumeTest {
 protected:
  void SetUp() override {
    through_proxy_ = true;
    PinVolumeTest::SetUp();
  }
  size_t GetsOf(const std::string& key) {
    return proxy_->CountSeen("GET", "/" + target_.bucket + "/" + key);
  }
  // Whether one data file of the disk cache holds exactly `data`.
  bool Holds(const std::string& data) {
    for (const std::string& content : CachedFiles(cache_root_ + "/cache")) {
      if (content == data) {
        return true;
      }
    }
    return false;
  }
};

// The bytes a program reads are kept in the disk cache ("hot"): reading them again, also
// after a restart over the same cache directory, asks the service no GET of that version; a
// version written since is fetched anew and never answered with the bytes of the one before.
TEST_F(DiskCacheReadTest, ReadBytesStayCachedAcrossOpensAndMounts) {
  const std::string whole = RandomBytes(3 * 1000 * 1000 + 17, 31);
  const std::string ranged = RandomBytes(900001, 32);
  ASSERT_TRUE(bucket_->Put("whole", whole));
  ASSERT_TRUE(bucket_->Put("ranged", ranged));

  std::string got;
  ASSERT_TRUE(ReadWhole(volume_->M("whole"), &got)) << std::strerror(errno);
  ASSERT_TRUE(got == whole);
  EXPECT_TRUE(Within(120, [&] { return Holds(whole); })) << "no data file holds the read bytes";
  EXPECT_EQ(PinWord(volume_->M("whole")), "unpinned") << "a read is no pin";

  // Five opens of one range: the first asks the service, the others read the disk cache.
  const size_t before = GetsOf("ranged");
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    const int fd = open(volume_->M("ranged").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    std::string buffer(65536, '\0');
    EXPECT_EQ(pread(fd, buffer.data(), buffer.size(), 400000), 65536);
    close(fd);
    EXPECT_TRUE(buffer == ranged.substr(400000, 65536));
  }
  EXPECT_EQ(GetsOf("ranged") - before, 1u);

  ASSERT_EQ(volume_->Stop(), 0);
  std::string error;
  ASSERT_TRUE(volume_->Restart(&error)) << error;
  const size_t gets = GetsOf("whole");
  ASSERT_TRUE(ReadWhole(volume_->M("whole"), &got)) << std::strerror(errno);
  EXPECT_TRUE(got == whole);
  EXPECT_EQ(GetsOf("whole"), gets) << "the second mount read the cached version from the service";

  // A new version of the object: its bytes come from the service, never the cached ones.
  const std::string newer = RandomBytes(whole.size(), 33);
  ASSERT_TRUE(bucket_->Put("whole", newer));
  EXPECT_TRUE(Within(120, [&] { return ReadWhole(volume_->M("whole"), &got) && got != whole; }))
      << "the cached bytes of the replaced version are still served";
  EXPECT_TRUE(got == newer);
}

// The disk cache under a size limit of DISK_CACHE_SZL bytes.
class DiskCacheLimitTest : public DiskCacheReadTest {
 protected:
  static constexpr uint64_t kLimit = 1000000;
  void SetUp() override {
    extra_env_ = {"DISK_CACHE_SZL=" + std::to_string(kLimit)};
    DiskCacheReadTest::SetUp();
  }
  // The disk space the data files of the cache take (its record store aside).
  uint64_t Usage() {
    uint64_t total = 0;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(cache_root_ + "/cache", ec)) {
      struct stat st {};
      if (entry.is_regular_file() && stat(entry.path().c_str(), &st) == 0) {
        total += static_cast<uint64_t>(st.st_blocks) * 512;
      }
    }
    return total;
  }
};

// Files read one after another fill the cache beyond its limit; the eviction brings it back
// under the limit, and what stays cached is whole bytes of the files read.
TEST_F(DiskCacheLimitTest, EvictionKeepsTheCacheWithinItsLimit) {
  std::vector<std::string> contents;
  for (int i = 0; i < 4; ++i) {
    contents.push_back(RandomBytes(400000 + static_cast<size_t>(i), 40 + i));
    ASSERT_TRUE(bucket_->Put("f" + std::to_string(i), contents.back()));
  }
  for (int i = 0; i < 4; ++i) {
    std::string got;
    ASSERT_TRUE(ReadWhole(volume_->M("f" + std::to_string(i)), &got)) << std::strerror(errno);
    ASSERT_TRUE(got == contents[static_cast<size_t>(i)]);
  }
  auto some_held = [&] {
    for (const std::string& data : contents) {
      if (Holds(data)) {
        return true;
      }
    }
    return false;
  };
  EXPECT_TRUE(Within(120, [&] { return Usage() <= kLimit && some_held(); }))
      << "the cache holds " << Usage() << " bytes"
      << (some_held() ? "" : ", and no file read whole");
}

// A mount of a bucket on each provider, each on a service of the case's own (moto, the
// project's GCS test server, Azurite), so that stopping it touches no other case, with a
// disk cache of its own and diagnostics lines on (-d).
class PinCloudTest : public ::testing::TestWithParam<Provider> {
 protected:
  void SetUp() override {
    std::string templ =
        (std::filesystem::temp_directory_path() / "tovi-e2e-diskcache-XXXXXX").string();
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    cache_root_ = templ;
    const std::string name = "pin-" + std::to_string(getpid());
    const std::vector<std::string> args = {"-d", "C"};
    std::string error;
    // The volume takes the test's environment; the disk cache lives in the case's directory.
    setenv("TOVI_DISK_CACHE", (cache_root_ + "/cache").c_str(), 1);
    switch (GetParam()) {
      case Provider::kS3: {
        moto_ = std::make_unique<testing::MotoServer>();
        ASSERT_TRUE(moto_->ready()) << "moto_server did not start";
        S3Target s3;
        s3.endpoint = moto_->Endpoint();
        s3.bucket = name;
        s3.access_key = "testing";
        s3.secret_key = "testing";
        s3.env = env_;
        s3.args = args;
        s3.options = options_;
        ASSERT_EQ(CreateS3Bucket(s3), "");
        stop_target_ = -moto_->pid();  // moto_server runs in a process group of its own
        bucket_ = S3BucketView(s3);
        volume_ = MountedVolume::Start(&error, &s3);
        break;
      }
      case Provider::kGS: {
        gcs_ = std::make_unique<GcsService>();
        ASSERT_EQ(gcs_->server.problem(), "");
        GSTarget gs;
        gs.endpoint = gcs_->server.Endpoint();
        gs.bucket = name;
        gs.key_json = gcs_->key_json;
        gs.env = env_;
        gs.args = args;
        gs.options = options_;
        gcs_->server.MakeBucket(name, {{"toviposix", "true"}});
        stop_target_ = gcs_->server.pid();
        bucket_ = GSBucketView(gs);
        volume_ = MountedVolume::Start(&error, gs);
        break;
      }
      case Provider::kAzure: {
        azurite_ = std::make_unique<testing::AzuriteServer>();
        ASSERT_TRUE(azurite_->ready()) << azurite_->problem();
        AZTarget az;
        az.endpoint = "http://127.0.0.1:" + std::to_string(azurite_->port());
        az.accounts = {{testing::kDevAccount, testing::kDevKey}};
        az.container = name;
        az.env = env_;
        az.args = args;
        az.options = options_;
        ASSERT_EQ(AzureBucketView(az)->CreateContainer(), "");
        stop_target_ = static_cast<pid_t>(azurite_->pid());
        bucket_ = AzureBucketView(az);
        volume_ = MountedVolume::Start(&error, nullptr, &az);
        break;
      }
    }
    unsetenv("TOVI_DISK_CACHE");
    ASSERT_NE(volume_, nullptr) << error;
  }

  void TearDown() override {
    Resume();
    if (HasFailure() && volume_ != nullptr) {
      std::string log = volume_->Log();
      constexpr size_t kTail = 6000;
      if (log.size() > kTail) {
        log = "...\n" + log.substr(log.size() - kTail);
      }
      std::cerr << "--- tovifs output:\n" << log << "\n";
    }
    volume_.reset();
    EndService();
    if (!cache_root_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(cache_root_, ec);
    }
  }

  // The service stops answering (SIGSTOP: its connections stay open and no answer comes, as
  // with a network that drops everything).
  void Stop() {
    ASSERT_GT(stop_target_ < 0 ? -stop_target_ : stop_target_, 0);
    ASSERT_EQ(kill(stop_target_, SIGSTOP), 0) << std::strerror(errno);
    stopped_ = true;
  }
  void Resume() {
    if (stopped_)
      kill(stop_target_, SIGCONT);
    stopped_ = false;
  }
  // The service is gone: its port refuses connections.
  void EndService() {
    Resume();
    moto_.reset();
    gcs_.reset();
    azurite_.reset();
  }

  // Pins the directory `dir` (below the mount) and waits until each of `files` reads as pinned
  // through it.
  void PinAndWait(const std::string& dir, const std::vector<std::string>& files) {
    ProgramResult pin = RunProgram({"setfattr", "-n", kPinName, "-v", "pinned", volume_->M(dir)});
    ASSERT_EQ(pin.status, 0) << pin.err;
    for (const std::string& name : files) {
      const std::string path = volume_->M(name);
      ASSERT_TRUE(Within(180, [&] { return PinWord(path) == "parent pinned"; }))
          << name << " reads '" << PinWord(path) << "'";
    }
  }

  std::vector<std::string> env_;  // added to the volume's environment
  std::string options_;           // option words added to TOVI_OPTIONS
  std::unique_ptr<testing::MotoServer> moto_;
  std::unique_ptr<GcsService> gcs_;
  std::unique_ptr<testing::AzuriteServer> azurite_;
  pid_t stop_target_ = 0;  // what SIGSTOP goes to (a negative number: a process group)
  bool stopped_ = false;
  std::string cache_root_;
  std::unique_ptr<MountedVolume> volume_;
  std::unique_ptr<BucketView> bucket_;
};

// The volume would wait a quarter of an hour for an answer (and for a read's download), so a
// read that waits for the service cannot end within the bounds of these cases.
class PinStalledServiceTest : public PinCloudTest {
 protected:
  static constexpr int kReadBound = 120;  // seconds; far below the volume's time-outs

  void SetUp() override {
    env_ = {"S3_ANSWER_TIMEOUT=900000", "S3_TIMEOUT=900000", "TOVI_READ_DEADLINE=900"};
    PinCloudTest::SetUp();
  }
  // The content `cat` reads from `path`, or nullopt when it fails or does not end within
  // kReadBound. An open that waits for the service ends only when it answers (the kernel lets
  // no signal end it), so the service is then let go on.
  std::optional<std::string> ReadBounded(const std::string& path) {
    const std::string out = cache_root_ + "/cat.out";
    const pid_t pid = StartProgram({"cat", path}, out);
    if (pid < 0) return std::nullopt;
    int status = -1;
    if (!Within(kReadBound, [&] { return waitpid(pid, &status, WNOHANG) == pid; })) {
      ADD_FAILURE() << "the read of " << path << " waited for the stopped service";
      Resume();
      WaitProgram(pid, kReadBound);
      return std::nullopt;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return ReadFile(out);
  }

  // Pins a folder of three files, checks that online a newer version wins over the pinned
  // copy, stops the service (then lets `wait_offline` pass) and reads the pinned files that
  // did not change, twice each.
  void ReadPinnedFilesWithTheServiceStopped(std::chrono::seconds wait_offline) {
    const std::string kept = RandomBytes(300000, 11);
    const std::string old_bytes = RandomBytes(200000, 12);
    const std::string new_bytes = RandomBytes(250001, 13);
    ASSERT_TRUE(bucket_->Put("pinned/kept", kept));
    ASSERT_TRUE(bucket_->Put("pinned/changed", old_bytes));
    ASSERT_TRUE(bucket_->Put("pinned/sub/deep", kept));
    PinAndWait("pinned", {"pinned/kept", "pinned/changed", "pinned/sub/deep"});

    // Online, a version check that answers with another version wins over the pinned copy.
    ASSERT_TRUE(bucket_->Put("pinned/changed", new_bytes));
    ProgramResult changed = RunProgram({"cat", volume_->M("pinned/changed")}, kReadBound);
    EXPECT_EQ(changed.status, 0) << changed.err;
    EXPECT_TRUE(changed.out == new_bytes)
        << "a pinned file read its cached bytes of an old version";

    Stop();
    std::this_thread::sleep_for(wait_offline);
    // Twice: the second open takes the same way (no state of the first one decides it).
    for (int i = 0; i < 2; ++i) {
      SCOPED_TRACE(i);
      for (const char* name : {"pinned/kept", "pinned/sub/deep"}) {
        SCOPED_TRACE(name);
        const std::optional<std::string> offline = ReadBounded(volume_->M(name));
        ASSERT_TRUE(offline.has_value()) << "the read of the pinned file failed";
        EXPECT_TRUE(*offline == kept) << "offline the pinned file reads other bytes";
      }
    }
  }
};

TEST_P(PinStalledServiceTest, PinnedFileReadsItsCachedBytesWhenTheCheckGetsNoAnswer) {
  ReadPinnedFilesWithTheServiceStopped(std::chrono::seconds(0));
}

INSTANTIATE_TEST_SUITE_P(Providers, PinStalledServiceTest,
                         ::testing::Values(Provider::kS3, Provider::kGS, Provider::kAzure),
                         ProviderName);

// The same with records that expire two seconds after they were made: once the service has
// stopped, every look-up of a pinned name (the folder, its subfolder, the file) finds only an
// expired record, and its listing gets no answer either.
class PinStalledShortExpiryTest : public PinStalledServiceTest {
 protected:
  static constexpr std::chrono::seconds kRecordExpiry{2};  // clouddirtimeout below

  void SetUp() override {
    options_ = "clouddirtimeout=2";
    PinStalledServiceTest::SetUp();
  }
};

TEST_P(PinStalledShortExpiryTest, PinnedFileReadsItsCachedBytesWhenItsLookupGetsNoAnswer) {
  // Three times the expiry time untouched (a wait on the clock, which a slow machine only
  // makes longer): the records of the folder and its files have expired.
  ReadPinnedFilesWithTheServiceStopped(3 * kRecordExpiry);
}

INSTANTIATE_TEST_SUITE_P(Providers, PinStalledShortExpiryTest,
                         ::testing::Values(Provider::kS3, Provider::kGS, Provider::kAzure),
                         ProviderName);

// Listings expire after two seconds, so that what the mount knows of a folder is past its
// expiry soon after the service goes; requests are tried a fifth as often (each look-up of
// the folder asks the service again, and a refused request is tried again with back-off).
class PinShortListingTest : public PinCloudTest {
 protected:
  static constexpr std::chrono::seconds kListingExpiry{2};  // clouddirtimeout below

  void SetUp() override {
    options_ = "clouddirtimeout=2 retry-multiplier=0.2";
    PinCloudTest::SetUp();
  }
};

// The errno of listing `dir` (opendir and readdir to the end); 0 when it lists.
int ListErrno(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr)
    return errno;
  int error = 0;
  for (;;) {
    errno = 0;
    if (readdir(d) == nullptr) {
      error = errno;
      break;
    }
  }
  closedir(d);
  return error;
}

TEST_P(PinShortListingTest, PinnedFolderFilesReadWhenTheirExpiredListingGetsNoAnswer) {
  const std::string a = RandomBytes(70001, 21);
  const std::string deep = RandomBytes(120000, 22);
  ASSERT_TRUE(bucket_->Put("pinned/a", a));
  ASSERT_TRUE(bucket_->Put("pinned/sub/deep", deep));
  PinAndWait("pinned", {"pinned/a", "pinned/sub/deep"});
  EndService();
  // Untouched for three times their expiry time, the folder's records have expired (a wait
  // on the clock, which a slow machine only makes longer).
  std::this_thread::sleep_for(3 * kListingExpiry);
  // A listing of the folder asks the service: it answers "the service did not answer" (EIO)
  // or the entries the mount kept, never "no such file" (the folder is there; nobody said
  // otherwise).
  const std::string sub = volume_->M("pinned/sub");
  // Its files and the folders on the way to them are found by what the mount kept of them,
  // and read from the disk cache; on every try.
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const int listed = ListErrno(sub);
    EXPECT_TRUE(listed == 0 || listed == EIO) << std::strerror(listed);
    struct stat st;
    ASSERT_EQ(stat(sub.c_str(), &st), 0) << std::strerror(errno);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    for (const auto& [name, data] :
         {std::pair{"pinned/a", &a}, std::pair{"pinned/sub/deep", &deep}}) {
      SCOPED_TRACE(name);
      std::string got;
      EXPECT_TRUE(ReadWhole(volume_->M(name), &got)) << std::strerror(errno);
      EXPECT_TRUE(got == *data) << "offline the pinned file reads other bytes";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Providers, PinShortListingTest,
                         ::testing::Values(Provider::kS3, Provider::kGS, Provider::kAzure),
                         ProviderName);

}  // namespace
}  // namespace tovi::e2e
