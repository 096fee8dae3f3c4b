// End-to-end tests: the real tovifs program mounts a bucket, ordinary programs work on the
// mount, and the bucket seen from outside shows what they did. Every case runs on a testLocal
// bucket backed by a temporary local directory; on an S3 bucket of a moto_server started for
// the test binary, or of the server of TOVI_TEST_S3_ENDPOINT when set (paired by tovimgr from
// a credential file the test writes); on a Google bucket of the project's GCS test server
// started for the test binary (its service-account key and pairing stored as tovimgr stores
// them); on an Azure container of an Azurite server (paired by tovimgr import); and on a
// testCacheLocal bucket, a local directory seen through the metadata cache, mounted with
// TEST_FAIL_CACHE=1 so that any disagreement between cache and directory fails the case. The
// cases of one back end only follow at the end.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cloudapi/azure/tests/AzuriteServer.h"
#include "cloudapi/gcs/tests/GcsTestServer.h"
#include "cloudapi/http/tests/FaultProxy.h"
#include "cloudapi/s3/tests/MotoServer.h"
#include "tests/e2e/AzureBucketView.h"
#include "tests/e2e/BucketView.h"
#include "tests/e2e/GcsService.h"
#include "tests/e2e/MountedVolume.h"

namespace tovi::e2e {
namespace {

namespace fs = std::filesystem;

std::string Join(const std::vector<std::string>& argv) {
  std::string text;
  for (const std::string& a : argv) {
    text += (text.empty() ? "" : " ") + a;
  }
  return text;
}

// Names in a directory (without "." and ".."), read directly.
std::set<std::string> NamesIn(const std::string& dir) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// Polls `done` every 50 ms for at most `limit` (5 s).
template <typename Pred>
bool Eventually(Pred done, std::chrono::seconds limit = std::chrono::seconds(5)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// Waits until `done` while the work still to do (`left`) keeps falling: false once `stall`
// passes without it falling. For work whose pace is the machine's and the service's, which a
// loaded machine slows by more than any fixed limit allows.
bool WhileProgressing(const std::function<bool()>& done, const std::function<size_t()>& left,
                      std::chrono::seconds stall = std::chrono::seconds(20)) {
  size_t least = SIZE_MAX;
  auto progressed = std::chrono::steady_clock::now();
  while (!done()) {
    const size_t now_left = left();
    if (now_left < least) {
      least = now_left;
      progressed = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - progressed >= stall) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return true;
}

struct stat LstatOf(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) {
    st.st_mode = 0;
  }
  return st;
}

enum class Backend { kTestLocal, kS3, kGS, kAzure, kTestCacheLocal };

std::string BackendName(const ::testing::TestParamInfo<Backend>& info) {
  switch (info.param) {
    case Backend::kS3:
      return "S3";
    case Backend::kGS:
      return "GS";
    case Backend::kAzure:
      return "Azure";
    case Backend::kTestCacheLocal:
      return "testCacheLocal";
    default:
      return "testLocal";
  }
}

// The Azurite server of this test binary (two accounts), started on first use. On disk: the
// Azure cases put blobs of 50, 64 and 200 MiB.
testing::AzuriteServer& Azurite() {
  static std::unique_ptr<testing::AzuriteServer> server = testing::AzuriteServer::OnDisk();
  return *server;
}

// The moto_server of this test binary, started on first use.
testing::MotoServer& Moto() {
  static testing::MotoServer server;
  return server;
}

const char* EnvOrNull(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : nullptr;
}

// The S3 service of the S3 cases: TOVI_TEST_S3_ENDPOINT with TOVI_TEST_S3_ACCESS_KEY and
// TOVI_TEST_S3_SECRET_KEY when set (a real S3-compatible server, such as the gateway of
// bench/s3-server), otherwise this binary's moto_server. Empty endpoint when moto did not start.
S3Target S3Service() {
  S3Target target;
  if (const char* endpoint = EnvOrNull("TOVI_TEST_S3_ENDPOINT")) {
    target.endpoint = endpoint;
    const char* key = EnvOrNull("TOVI_TEST_S3_ACCESS_KEY");
    const char* secret = EnvOrNull("TOVI_TEST_S3_SECRET_KEY");
    target.access_key = key != nullptr ? key : "";
    target.secret_key = secret != nullptr ? secret : "";
    return target;
  }
  if (Moto().ready()) {
    target.endpoint = Moto().Endpoint();
    target.access_key = "testing";
    target.secret_key = "testing";
  }
  return target;
}

// How a run of random operations on one descriptor goes (VolumeTest::RandomOperations...).
struct RandomRun {
  // The first two operations grow the new file by ftruncate and cut it back to nothing, as
  // fsx starts.
  bool grow_and_cut_first = false;
  // > 0: after every that many operations the file is closed, its name checked (stat, mode
  // against a local twin, listing, bytes) and opened again (O_RDWR), as `fsx -c` does.
  int close_every = 0;
};

class VolumeTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    std::string error;
    if (GS()) {
      ASSERT_EQ(Gcs().server.problem(), "");
      static int buckets = 0;
      gs_.endpoint = Gcs().server.Endpoint();
      gs_.bucket = "e2e-" + std::to_string(getpid()) + "-" + std::to_string(++buckets);
      gs_.key_json = Gcs().key_json;
      // POSIX attributes on, as `tovimgr setposix gs://BUCKET true` leaves the bucket.
      Gcs().server.MakeBucket(gs_.bucket, {{"toviposix", "true"}});
      gs_.args = MountArgs();
      volume_ = MountedVolume::Start(&error, gs_);
      ASSERT_NE(volume_, nullptr) << error;
      bucket_ = GSBucketView(gs_);
    } else if (S3()) {
      target_ = S3Service();
      ASSERT_NE(target_.endpoint, "") << "moto_server did not start";
      static int buckets = 0;
      const std::string service = target_.endpoint;
      target_.endpoint = MountEndpoint(service);
      target_.bucket = "e2e-" + std::to_string(getpid()) + "-" + std::to_string(++buckets);
      error = CreateS3Bucket(target_);
      ASSERT_EQ(error, "");
      target_.args = MountArgs();
      volume_ = MountedVolume::Start(&error, &target_);
      ASSERT_NE(volume_, nullptr) << error;
      S3Target direct = target_;
      direct.endpoint = service;  // the view from outside never meets a fault
      bucket_ = S3BucketView(direct);
    } else if (Azure()) {
      ASSERT_TRUE(Azurite().ready()) << "Azurite: " << Azurite().problem();
      static int containers = 0;
      az_.endpoint = "http://127.0.0.1:" + std::to_string(Azurite().port());
      az_.accounts = {{testing::kDevAccount, testing::kDevKey}};
      az_.container = "e2e-" + std::to_string(getpid()) + "-" + std::to_string(++containers);
      auto view = AzureBucketView(az_);
      ASSERT_EQ(view->CreateContainer(), "");
      az_.args = MountArgs();
      volume_ = MountedVolume::Start(&error, nullptr, &az_);
      ASSERT_NE(volume_, nullptr) << error;
      bucket_ = std::move(view);
    } else if (CacheChecked()) {
      volume_ = MountedVolume::StartCacheChecking(&error);
      ASSERT_NE(volume_, nullptr) << error;
      bucket_ = LocalBucketView(volume_->backing());
    } else {
      volume_ = MountedVolume::Start(&error, nullptr, nullptr, MountArgs());
      ASSERT_NE(volume_, nullptr) << error;
      bucket_ = LocalBucketView(volume_->backing());
    }
  }

  // Arguments added to tovifs' command line (a case's own mount options).
  virtual std::vector<std::string> MountArgs() const { return {}; }

  // Mounts the case's cloud bucket again in a new volume over an empty record store: what it
  // shows comes from the bucket alone. (A testLocal bucket is the volume's own directory.)
  void RemountFresh() {
    ASSERT_TRUE(Cloud());
    volume_.reset();
    std::string error;
    if (GS()) {
      volume_ = MountedVolume::Start(&error, gs_);
    } else if (S3()) {
      volume_ = MountedVolume::Start(&error, &target_);
    } else {
      volume_ = MountedVolume::Start(&error, nullptr, &az_);
    }
    ASSERT_NE(volume_, nullptr) << error;
  }

  // Where the S3 volume sends its requests (`service`: the S3 service of the case).
  virtual std::string MountEndpoint(const std::string& service) { return service; }
  bool S3() const { return GetParam() == Backend::kS3; }
  bool GS() const { return GetParam() == Backend::kGS; }
  bool Azure() const { return GetParam() == Backend::kAzure; }
  // A bucket of a cloud service (not a local directory).
  bool Cloud() const { return S3() || GS() || Azure(); }
  // The cache-checking test back end: a local directory seen through the metadata cache, with
  // every disagreement between the two failing its operation.
  bool CacheChecked() const { return GetParam() == Backend::kTestCacheLocal; }
  // The back end's name in skip reasons.
  const char* Label() const {
    return S3() ? "S3" : GS() ? "GS" : Azure() ? "Azure" : "testCacheLocal";
  }
  // Whether the bucket holds `data` under `name`. On a cloud bucket the upload of a closed
  // file ends in the kernel's release, a moment after the writing program exited, so the look
  // waits (bounded, `limit_seconds`: large files upload for longer) for it.
  bool BucketHolds(const std::string& name, const std::string& data, int limit_seconds = 30) {
    const auto end =
        std::chrono::steady_clock::now() + std::chrono::seconds(Cloud() ? limit_seconds : 0);
    for (;;) {
      if (Bucket().Read(name) == data) {
        return true;
      }
      if (std::chrono::steady_clock::now() >= end) {
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  bool Local() const { return GetParam() == Backend::kTestLocal; }

  // Runs `argv` like Run, but on a cloud bucket an operation that its file system does not
  // serve yet (it answers ENOTSUP, shown as "Operation not supported") makes the caller skip
  // the case; true then. Any other failure fails the test.
  bool Unsupported(const std::vector<std::string>& argv,
                   const char* shown_as = "Operation not supported") {
    ProgramResult r = RunProgram(argv);
    if (r.status != 0 && (Cloud() || CacheChecked()) && r.err.find(shown_as) != std::string::npos) {
      return true;
    }
    EXPECT_EQ(r.status, 0) << Join(argv) << "\n--- stdout:\n" << r.out << "--- stderr:\n" << r.err;
    return false;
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
    if (HasFailure() && S3() && Moto().ready() && !Moto().Ended().empty()) {
      std::cerr << "--- " << Moto().Ended() << "\n";
    }
    volume_.reset();
  }

  // Runs `argv`; the test fails unless it exits 0. Returns its standard output.
  std::string Run(const std::vector<std::string>& argv) {
    ProgramResult r = RunProgram(argv);
    EXPECT_EQ(r.status, 0) << Join(argv) << "\n--- stdout:\n" << r.out << "--- stderr:\n" << r.err;
    return r.out;
  }

  // Runs `argv`; the test fails unless it exits non-zero with `message` in its error output.
  void RunFails(const std::vector<std::string>& argv, const std::string& message) {
    ProgramResult r = RunProgram(argv);
    EXPECT_NE(r.status, 0) << Join(argv) << " succeeded";
    EXPECT_NE(r.err.find(message), std::string::npos)
        << Join(argv) << ": expected '" << message << "' in:\n" << r.err;
  }

  // The first line of `argv`'s output, without its newline.
  std::string Line(const std::vector<std::string>& argv) {
    std::string out = Run(argv);
    return out.substr(0, out.find('\n'));
  }

  std::string M(const std::string& name) const { return volume_->M(name); }
  // A path in the backing directory (testLocal only: its cases look at local-only facts).
  std::string B(const std::string& name) const { return volume_->B(name); }
  std::string S(const std::string& name) const { return volume_->S(name); }
  BucketView& Bucket() { return *bucket_; }

  // Puts `count` objects "<dir>/<stem>N" with the bucket's own client (16 at once), then
  // checks that `ls` of the directory on the mount lists each exactly once.
  void PutAndList(const std::string& dir, const std::string& stem, int count,
                  const std::string& data) {
    std::vector<std::pair<std::string, std::string>> objects;
    std::set<std::string> expected;
    for (int i = 0; i < count; ++i) {
      objects.emplace_back(dir + "/" + stem + std::to_string(i), data);
      expected.insert(stem + std::to_string(i));
    }
    ASSERT_TRUE(Bucket().PutAll(objects, 16));
    std::istringstream listing(Run({"ls", "-1", "-A", M(dir)}));
    std::set<std::string> listed;
    size_t lines = 0;
    for (std::string line; std::getline(listing, line); ++lines) {
      listed.insert(line);
    }
    EXPECT_EQ(lines, expected.size()) << "entries repeated or missing";
    EXPECT_EQ(listed, expected);
  }

  // Random writes, appends, truncations, syncs, reads and reopens on one descriptor, each
  // checked against a model of the file (the body of the random-operation cases).
  void RandomOperationsOnOneDescriptor(const RandomRun& run = RandomRun());
  // The body of the cases of rewrites of parts an upload has sent.
  void RewritesOfPartsThatLeftAreStoredExactly();

  S3Target target_;
  AZTarget az_;
  GSTarget gs_;
  std::unique_ptr<MountedVolume> volume_;
  std::unique_ptr<BucketView> bucket_;
};

// Skips the rest of a case on a cloud bucket when `argv` (the first use of an operation its
// file system does not serve yet) answers ENOTSUP.
#define RUN_OR_SKIP_UNSUPPORTED(operation, ...)                                          \
  do {                                                                                   \
    if (Unsupported(__VA_ARGS__)) {                                                      \
      GTEST_SKIP() << Label() << ": " operation " is not served by its file system yet"; \
    }                                                                                    \
  } while (0)

// Sizes around the block and page edges the write path splits at.
const size_t kFileSizes[] = {0, 1, 4095, 4096, 4097, 65536, 131073, (1u << 20) + 3};

// A tree in the scratch directory: files of every size in nested directories, an empty
// directory and names with spaces and non-ASCII letters. Returns the files' relative paths.
std::vector<std::string> MakeTree(const std::string& root) {
  std::vector<std::string> files;
  fs::create_directories(root + "/a/b/c");
  fs::create_directories(root + "/empty dir");
  unsigned seed = 1;
  for (size_t size : kFileSizes) {
    std::string name = (seed % 2 ? "a/b/" : "a/") + std::string("f") + std::to_string(size);
    WriteFile(root + "/" + name, RandomBytes(size, seed++));
    files.push_back(name);
  }
  WriteFile(root + "/a/b/c/d\xC3\xBCnn \xE2\x82\xAC.txt", "umlaut and euro\n");
  files.push_back("a/b/c/d\xC3\xBCnn \xE2\x82\xAC.txt");
  WriteFile(root + "/top", "top\n");
  files.push_back("top");
  return files;
}

TEST_P(VolumeTest, InterruptUnmountsCleanlyAndKeepsTheData) {
  std::string data = RandomBytes(200000, 7);
  ASSERT_TRUE(WriteFile(S("src"), data));
  Run({"cp", S("src"), M("kept")});
  EXPECT_EQ(volume_->Stop(), 0) << volume_->Log();
  EXPECT_FALSE(IsTovifsMount(volume_->mount()));
  EXPECT_TRUE(BucketHolds("kept", data));
  // After the unmount the mount point is the empty directory again.
  EXPECT_TRUE(NamesIn(volume_->mount()).empty());
}

// After large writes, each dispatcher thread of the mount gives its buffer's pages back once
// the writes have paused for a second, and one that waits in the kernel for a request is woken
// for that. Across such pauses, with small requests coming all the while (so that wake-ups
// meet reads that are ending and requests being served), every request is served as before:
// none fails, none returns other bytes than the ones written, and the mount stays up. The
// pauses make the quiet the wake-ups need; nothing here depends on their length.
TEST_P(VolumeTest, RequestsAreServedAcrossTheQuietAfterLargeWrites) {
  if (!Local()) {
    GTEST_SKIP() << "the dispatchers are the same for every back end";
  }
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::string first_failure;
  std::mutex failure_mutex;
  ASSERT_TRUE(WriteFile(M("small"), "small\n"));
  std::thread prober([&] {
    while (!stop.load()) {
      struct stat st {};
      if (::stat(M("small").c_str(), &st) != 0 || ReadFile(M("small")) != "small\n") {
        const int saved = errno;
        if (failures.fetch_add(1) == 0) {
          std::lock_guard<std::mutex> lock(failure_mutex);
          first_failure = std::strerror(saved);
        }
      }
    }
  });
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string name = "big" + std::to_string(round);
    const std::string data = RandomBytes((8u << 20) + 17 * round, 50 + round);
    ASSERT_TRUE(WriteFile(S(name), data));
    Run({"dd", "if=" + S(name), "of=" + M(name), "bs=1M", "conv=fsync", "status=none"});
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // the quiet, not a bound
    EXPECT_TRUE(ReadFile(M(name)) == data) << "a file read back otherwise after the quiet";
    EXPECT_TRUE(BucketHolds(name, data));
  }
  stop.store(true);
  prober.join();
  EXPECT_EQ(failures.load(), 0) << "a small request failed: " << first_failure << "\n"
                                << volume_->Log();
  EXPECT_TRUE(IsTovifsMount(volume_->mount()));
  EXPECT_EQ(volume_->Stop(), 0) << volume_->Log();
}

TEST_P(VolumeTest, CopyTreeInAndOutIsByteIdentical) {
  std::vector<std::string> files = MakeTree(S("tree"));
  if (CacheChecked()) {
    // cp -r gives each new directory its permissions, which testCacheLocal refuses.
    RUN_OR_SKIP_UNSUPPORTED("chmod", {"cp", "-r", S("tree"), M("tree")});
  } else {
    Run({"cp", "-r", S("tree"), M("tree")});
  }
  for (const std::string& f : files) {
    SCOPED_TRACE(f);
    Run({"cmp", S("tree/" + f), M("tree/" + f)});
    EXPECT_TRUE(BucketHolds("tree/" + f, ReadFile(S("tree/" + f))));
  }
  // (A directory's marker object may land a moment after mkdir returned.)
  EXPECT_TRUE(Eventually([&] { return Bucket().IsDirectory("tree/empty dir"); }));
  Run({"cp", "-r", M("tree"), S("back")});
  Run({"diff", "-r", S("tree"), S("back")});
  // A second copy over the existing tree rewrites every file in place.
  Run({"cp", "-r", S("tree/."), M("tree")});
  Run({"diff", "-r", S("tree"), M("tree")});
}

TEST_P(VolumeTest, MoveRenamesFilesAndDirectories) {
  Run({"mkdir", "-p", M("a/sub"), M("b")});
  ASSERT_TRUE(WriteFile(S("one"), "one\n"));
  ASSERT_TRUE(WriteFile(S("two"), "two\n"));
  Run({"cp", S("one"), M("a/f1")});
  Run({"cp", S("two"), M("a/sub/f2")});
  Run({"cp", S("two"), M("b/old")});

  struct Step {
    std::string from, to;
  };
  const Step kSteps[] = {
      {"a/f1", "a/f1-renamed"},    // rename in place
      {"a/f1-renamed", "b/g1"},    // move across directories
      {"b/g1", "b/old"},           // replace an existing file
      {"a/sub", "b/sub2"},         // move a directory with content
      {"b", "c"},                  // rename a directory holding a moved one
  };
  for (const Step& s : kSteps) {
    SCOPED_TRACE(s.from + " -> " + s.to);
    Run({"mv", M(s.from), M(s.to)});
  }
  EXPECT_EQ(NamesIn(volume_->mount()), (std::set<std::string>{"a", "c"}));
  EXPECT_EQ(NamesIn(M("a")), std::set<std::string>{});
  EXPECT_EQ(NamesIn(M("c")), (std::set<std::string>{"old", "sub2"}));
  EXPECT_EQ(ReadFile(M("c/old")), "one\n");
  EXPECT_EQ(ReadFile(M("c/sub2/f2")), "two\n");
  // The bucket holds the same names; the old ones leave it through the delete queue.
  auto keys_left = [&] {
    const auto keys = Bucket().Keys("b/");
    return keys.has_value() ? keys->size() : SIZE_MAX;
  };
  auto moved_out = [&] {
    return Bucket().Names("") == std::set<std::string>{"a", "c"};
  };
  EXPECT_TRUE(WhileProgressing(moved_out, keys_left))
      << "names in the bucket: " << ::testing::PrintToString(Bucket().Names(""))
      << ", keys left under b/: " << ::testing::PrintToString(Bucket().Keys("b/"));
  EXPECT_EQ(Bucket().Names("c"), (std::set<std::string>{"old", "sub2"}));
  EXPECT_EQ(Bucket().Read("c/sub2/f2"), "two\n");
  RunFails({"mv", M("missing"), M("x")}, "No such file or directory");
}

// A file stored in parts reads back at once under its new name, whether mv renamed it (a
// rename that must not replace: the copy goes in parts) or rename(2) replaced another file
// with it. The new name kept the source's version tag while the copy had another one, so the
// first read failed with ESTALE.
TEST_P(VolumeTest, ALargeFileReadsBackAtOnceAfterItsRename) {
  const std::string data = RandomBytes((6u << 20) + 5, 37);
  ASSERT_TRUE(WriteFile(S("big"), data));
  Run({"cp", S("big"), M("big")});
  ASSERT_TRUE(BucketHolds("big", data, 120));
  Run({"mv", M("big"), M("moved")});
  EXPECT_TRUE(ReadFile(M("moved")) == data) << "first read after mv";
  ASSERT_TRUE(WriteFile(M("other"), "replaced\n"));
  ASSERT_EQ(rename(M("moved").c_str(), M("other").c_str()), 0) << strerror(errno);
  EXPECT_TRUE(ReadFile(M("other")) == data) << "first read after rename(2)";
  EXPECT_TRUE(BucketHolds("other", data, 60));
  EXPECT_EQ(Bucket().Names(""), std::set<std::string>{"other"});
}

// Open files below a sibling whose name begins with the renamed directory's name stay where
// they are: renaming "dir" must not move "dir2/f" (a prefix match without the separator would).
TEST_P(VolumeTest, RenamingADirectoryLeavesOpenFilesOfASiblingAlone) {
  Run({"mkdir", M("dir"), M("dir2")});
  ASSERT_TRUE(WriteFile(M("dir/inside"), "in dir\n"));
  const int fd = open(M("dir2/f").c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0) << strerror(errno);
  ASSERT_EQ(write(fd, "first\n", 6), 6);
  Run({"mv", M("dir"), M("dir3")});
  ASSERT_EQ(write(fd, "second\n", 7), 7);
  struct stat st {};
  EXPECT_EQ(fstat(fd, &st), 0);
  EXPECT_EQ(st.st_size, 13);
  EXPECT_EQ(close(fd), 0);
  EXPECT_EQ(ReadFile(M("dir2/f")), "first\nsecond\n");
  EXPECT_EQ(Bucket().Read("dir2/f"), "first\nsecond\n");
  EXPECT_EQ(Bucket().Names("dir3"), std::set<std::string>{"inside"});
  // The old names leave the bucket through the delete queue.
  EXPECT_TRUE(Eventually(
      [&] { return Bucket().Names("") == std::set<std::string>{"dir2", "dir3"}; }))
      << "keys left under dir: " << ::testing::PrintToString(Bucket().Keys("dir/"));
}

// A listing may hand the kernel each entry's attributes: what stat answers after the listing
// is what it answered by name before it (inode number, type and mode, owner, size, links,
// times), for a plain file, a narrowed mode, a directory, a symbolic link, an empty file and a
// file still open for writing (its size is the writer's).
TEST_P(VolumeTest, StatAfterAListingAnswersAsStatByName) {
  Run({"mkdir", M("dir"), M("dir/sub")});
  ASSERT_TRUE(WriteFile(M("dir/plain"), "some bytes\n"));
  ASSERT_TRUE(WriteFile(M("dir/narrow"), "narrow\n"));
  if (!CacheChecked()) {  // testCacheLocal refuses permission changes
    ASSERT_EQ(chmod(M("dir/narrow").c_str(), 0600), 0) << strerror(errno);
  }
  ASSERT_TRUE(WriteFile(M("dir/empty"), ""));
  ASSERT_EQ(symlink("plain", M("dir/link").c_str()), 0) << strerror(errno);
  const int fd = open(M("dir/open").c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0) << strerror(errno);
  ASSERT_EQ(write(fd, "held by the writer\n", 19), 19);
  const char* const kNames[] = {"plain", "narrow", "empty", "link", "open", "sub"};
  std::map<std::string, struct stat> before;
  for (const char* name : kNames) {
    before[name] = LstatOf(M(std::string("dir/") + name));
    ASSERT_NE(before[name].st_mode, 0u) << name;
  }
  const std::set<std::string> listed = NamesIn(M("dir"));
  for (const char* name : kNames) {
    SCOPED_TRACE(name);
    EXPECT_EQ(listed.count(name), 1u);
    const struct stat a = before[name];
    const struct stat b = LstatOf(M(std::string("dir/") + name));
    EXPECT_EQ(b.st_ino, a.st_ino);
    EXPECT_EQ(b.st_mode, a.st_mode);
    EXPECT_EQ(b.st_uid, a.st_uid);
    EXPECT_EQ(b.st_gid, a.st_gid);
    EXPECT_EQ(b.st_size, a.st_size);
    EXPECT_EQ(b.st_nlink, a.st_nlink);
    EXPECT_EQ(b.st_mtim.tv_sec, a.st_mtim.tv_sec);
    EXPECT_EQ(b.st_mtim.tv_nsec, a.st_mtim.tv_nsec);
  }
  EXPECT_EQ(before["open"].st_size, 19);
  if (!CacheChecked()) {
    EXPECT_EQ(before["narrow"].st_mode & 07777, 0600u);
  }
  EXPECT_EQ(close(fd), 0);
}

// Makes the kernel forget the dentries and inodes it does not use, so that the next look at a
// name of the mount asks the service again. False (nothing done) without the right to.
bool DropKernelCaches() {
  sync();
  const int fd = open("/proc/sys/vm/drop_caches", O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  const bool ok = write(fd, "2", 1) == 1;
  close(fd);
  return ok;
}

// The attributes a listing hands the kernel are what stat by name answers, line by line of
// `ls -lin` (inode number, type and mode, links, owner, group, size, modification time):
// plain files, files whose upload just ended, names with a backslash or not in ASCII, a
// hard-linked pair (shared inode number, two links), a symbolic link (its size), a directory,
// a file open for writing; and a name removed
// just before the listing is not listed. The kernel forgets the names before the listing and
// again before the stats, so each answer comes from the service: the listing's from the
// listing, the stats' by name.
TEST_P(VolumeTest, ListingLinesMatchStatOfEachEntry) {
  Run({"mkdir", M("dir"), M("dir/sub")});
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(WriteFile(M("dir/f" + std::to_string(i)), std::string(i * 7, 'x')));
  }
  ASSERT_TRUE(WriteFile(M("dir/gone"), "removed before the listing\n"));
  // Names whose key differs from their path form (a backslash, which Azure and the checked
  // store cannot hold), or that are not ASCII.
  std::vector<std::string> odd_names = {"na\xC3\xAFve"};
  if (!Azure() && !CacheChecked()) odd_names.push_back("with\\backslash");
  for (const std::string& name : odd_names) {
    ASSERT_TRUE(WriteFile(M("dir/" + name), name + " has bytes of its own\n"));
  }
  const bool hard_links = !CacheChecked();  // its minimal store refuses them
  if (hard_links) {
    ASSERT_TRUE(WriteFile(M("dir/first"), "two names\n"));
    Run({"ln", M("dir/first"), M("dir/second")});
  }
  ASSERT_EQ(symlink("f3", M("dir/link").c_str()), 0) << strerror(errno);
  const int fd = open(M("dir/open").c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0) << strerror(errno);
  ASSERT_EQ(write(fd, "held by the writer\n", 19), 19);
  NamesIn(M("dir"));  // a listing the next one can be answered from
  ASSERT_EQ(unlink(M("dir/gone").c_str()), 0) << strerror(errno);
  ASSERT_EQ(write(fd, "and more\n", 9), 9);
  std::vector<std::string> names = {"sub", "link", "open"};
  for (int i = 0; i < 40; ++i) {
    names.push_back("f" + std::to_string(i));
  }
  names.insert(names.end(), odd_names.begin(), odd_names.end());
  if (hard_links) {
    names.push_back("first");
    names.push_back("second");
  }
  if (!DropKernelCaches()) {
    EXPECT_EQ(close(fd), 0);
    GTEST_SKIP() << "the kernel's caches cannot be dropped here (needs root)";
  }
  std::istringstream listing(Run({"ls", "-lin", "--time-style=+%s", M("dir")}));
  std::map<std::string, std::vector<std::string>> seen;
  std::string line;
  while (std::getline(listing, line)) {
    std::istringstream in(line);
    std::vector<std::string> fields(8);
    if (in >> fields[0] >> fields[1] >> fields[2] >> fields[3] >> fields[4] >> fields[5] >>
        fields[6] >> fields[7]) {
      const std::string name = fields[7];
      fields.pop_back();
      seen[name] = fields;
    }
  }
  EXPECT_EQ(seen.count("gone"), 0u) << "a removed name is listed";
  ASSERT_TRUE(DropKernelCaches());
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    std::istringstream in(Line({"stat", "-c", "%i %A %h %u %g %s %Y", M("dir/" + name)}));
    std::vector<std::string> by_name(7);
    in >> by_name[0] >> by_name[1] >> by_name[2] >> by_name[3] >> by_name[4] >> by_name[5] >>
        by_name[6];
    ASSERT_EQ(seen.count(name), 1u);
    std::vector<std::string> listed = seen[name];
    if (name == "sub") {
      // A directory's time is left to its look-up (a prefix without a marker has none).
      listed.pop_back();
      by_name.pop_back();
    }
    EXPECT_EQ(listed, by_name);
  }
  EXPECT_EQ(seen["open"][5], "28");
  if (hard_links) {
    EXPECT_EQ(seen["first"][0], seen["second"][0]) << "one inode number";
    EXPECT_EQ(seen["first"][2], "2");
    EXPECT_EQ(seen["second"][2], "2");
  }
  EXPECT_EQ(close(fd), 0);
}

// A file renamed while it is open for writing (a log rotated under its writer) keeps what is
// written after the rename under its new name; the old name does not come back.
TEST_P(VolumeTest, AFileRenamedWhileOpenForWritingKeepsItsWritesUnderTheNewName) {
  const int fd = open(M("log").c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0) << strerror(errno);
  ASSERT_EQ(write(fd, "first\n", 6), 6);
  Run({"mv", M("log"), M("log.1")});
  ASSERT_EQ(write(fd, "second\n", 7), 7);
  EXPECT_EQ(close(fd), 0) << strerror(errno);
  EXPECT_TRUE(Eventually([&] { return Bucket().Read("log.1") == "first\nsecond\n"; }));
  std::this_thread::sleep_for(std::chrono::seconds(1));  // a late upload would land by now
  EXPECT_EQ(ReadFile(M("log.1")), "first\nsecond\n");
  EXPECT_EQ(NamesIn(volume_->mount()), std::set<std::string>{"log.1"});
  EXPECT_EQ(Bucket().Names(""), std::set<std::string>{"log.1"});
  // A file moved over a name that is open for writing: the writer's later bytes go with the
  // replaced file, never over the one moved there.
  ASSERT_TRUE(WriteFile(M("new"), "replacement\n"));
  const int old_fd = open(M("log.1").c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(old_fd, 0) << strerror(errno);
  Run({"mv", M("new"), M("log.1")});
  ASSERT_EQ(write(old_fd, "third\n", 6), 6);
  EXPECT_EQ(close(old_fd), 0) << strerror(errno);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(ReadFile(M("log.1")), "replacement\n");
  EXPECT_TRUE(Eventually([&] { return Bucket().Read("log.1") == "replacement\n"; }));
  Eventually([&] { return NamesIn(volume_->mount()) == std::set<std::string>{"log.1"}; });
  EXPECT_EQ(NamesIn(volume_->mount()), std::set<std::string>{"log.1"});
  EXPECT_EQ(Bucket().Names(""), std::set<std::string>{"log.1"});
}

// A file removed while it is open for writing is gone at once, and its writer's later writes
// and close bring neither the name nor an object back.
TEST_P(VolumeTest, AFileRemovedWhileOpenForWritingStaysGone) {
  const std::string block(1 << 20, 'x');
  const int fd = open(M("open").c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0) << strerror(errno);
  ASSERT_EQ(write(fd, block.data(), block.size()), static_cast<ssize_t>(block.size()));
  Run({"rm", M("open")});
  EXPECT_EQ(LstatOf(M("open")).st_mode, 0u);
  ASSERT_EQ(write(fd, block.data(), block.size()), static_cast<ssize_t>(block.size()));
  EXPECT_EQ(close(fd), 0) << strerror(errno);
  EXPECT_TRUE(Eventually([&] { return Bucket().Names("").empty(); }));
  std::this_thread::sleep_for(std::chrono::seconds(2));  // a late upload would land by now
  EXPECT_EQ(NamesIn(volume_->mount()), std::set<std::string>{});
  EXPECT_EQ(Bucket().Names(""), std::set<std::string>{});
  // A temporary file removed at once is written and read back through its descriptor.
  const int tmp = open(M("scratch").c_str(), O_CREAT | O_RDWR, 0600);
  ASSERT_GE(tmp, 0) << strerror(errno);
  Run({"rm", M("scratch")});
  ASSERT_EQ(pwrite(tmp, block.data(), block.size(), 0), static_cast<ssize_t>(block.size()));
  std::string back(block.size(), '\0');
  EXPECT_EQ(pread(tmp, back.data(), back.size(), 0), static_cast<ssize_t>(back.size()))
      << strerror(errno);
  EXPECT_TRUE(back == block);
  EXPECT_EQ(close(tmp), 0) << strerror(errno);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(Bucket().Names(""), std::set<std::string>{});
}

// A file unlinked while it is open (the temporary-file idiom: open, write, unlink, use) keeps
// its bytes for its descriptor until the last close, whether it was never stored or stored
// before its open: reads return what was written, writes go on, and fstat answers with a link
// count of 0. Its name and object stay gone after the close (the reads answered EIO or ESTALE
// on the clouds, and fstat ESTALE).
TEST_P(VolumeTest, AFileUnlinkedWhileOpenKeepsItsBytesUntilTheLastClose) {
  struct Case {
    const char* name;
    bool stored;  // written, closed and stored before the open
  };
  const Case kCases[] = {{"fresh", false}, {"stored", true}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string path = M(c.name);
    std::string expected = "Hello";
    int fd = -1;
    if (c.stored) {
      ASSERT_TRUE(WriteFile(path, expected));
      ASSERT_TRUE(BucketHolds(c.name, expected));
      fd = open(path.c_str(), O_RDWR);
    } else {
      fd = open(path.c_str(), O_CREAT | O_EXCL | O_RDWR, 0600);
      ASSERT_GE(fd, 0) << strerror(errno);
      ASSERT_EQ(write(fd, expected.data(), expected.size()), 5);
    }
    ASSERT_GE(fd, 0) << strerror(errno);
    // A second descriptor opened before the unlink reads on too.
    const int other = open(path.c_str(), O_RDONLY);
    ASSERT_GE(other, 0) << strerror(errno);
    ASSERT_EQ(unlink(path.c_str()), 0) << strerror(errno);
    EXPECT_EQ(LstatOf(path).st_mode, 0u);
    char buffer[64] = {};
    EXPECT_EQ(pread(fd, buffer, sizeof(buffer), 0), 5) << strerror(errno);
    EXPECT_EQ(std::string(buffer, 5), expected);
    std::memset(buffer, 0, sizeof(buffer));
    EXPECT_EQ(pread(other, buffer, sizeof(buffer), 0), 5) << strerror(errno);
    EXPECT_EQ(std::string(buffer, 5), expected);
    struct stat st {};
    ASSERT_EQ(fstat(fd, &st), 0) << strerror(errno);
    EXPECT_EQ(st.st_nlink, 0u);
    EXPECT_EQ(st.st_size, 5);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    ASSERT_EQ(pwrite(fd, " World", 6, 5), 6) << strerror(errno);
    expected += " World";
    std::memset(buffer, 0, sizeof(buffer));
    EXPECT_EQ(pread(fd, buffer, sizeof(buffer), 0), 11) << strerror(errno);
    EXPECT_EQ(std::string(buffer, 11), expected);
    EXPECT_EQ(ftruncate(fd, 3), 0) << strerror(errno);
    ASSERT_EQ(fstat(fd, &st), 0) << strerror(errno);
    EXPECT_EQ(st.st_size, 3);
    EXPECT_EQ(st.st_nlink, 0u);
    EXPECT_EQ(fsync(fd), 0) << strerror(errno);
    EXPECT_EQ(close(other), 0) << strerror(errno);
    EXPECT_EQ(close(fd), 0) << strerror(errno);
    EXPECT_EQ(LstatOf(path).st_mode, 0u);
  }
  auto check = [&](const char* when) {
    EXPECT_EQ(NamesIn(volume_->mount()), std::set<std::string>{}) << when;
  };
  check("on the mount");
  if (Cloud()) {
    // The unmount ends every upload and delete first.
    RemountFresh();
    check("after a remount with an empty record store");
  }
  EXPECT_EQ(Bucket().Names(""), std::set<std::string>{});
}

// A name removed and made again at once (what tar does with the empty placeholder of a link it
// makes last, and editors with a file they replace) is the new entry, made with O_EXCL: the
// deletion still queued for the old object neither refuses the new one nor removes it later.
TEST_P(VolumeTest, ANameRemovedAndMadeAgainAtOnceIsTheNewEntry) {
  const bool links = !CacheChecked();
  for (int i = 0; i < 10; ++i) {
    const std::string name = M("n" + std::to_string(i));
    const int placeholder = open(name.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
    ASSERT_GE(placeholder, 0) << strerror(errno);
    ASSERT_EQ(close(placeholder), 0);
  }
  // Other files written meanwhile keep the uploads and the queue's threads busy.
  for (int i = 0; i < 20; ++i) WriteFile(M("other" + std::to_string(i)), std::string(100, 'o'));
  for (int i = 0; i < 10; ++i) {
    const std::string name = M("n" + std::to_string(i));
    ASSERT_EQ(unlink(name.c_str()), 0) << strerror(errno);
    if (links && i % 2 == 0) {
      EXPECT_EQ(::symlink("target", name.c_str()), 0) << name << ": " << strerror(errno);
      continue;
    }
    const int fd = open(name.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
    ASSERT_GE(fd, 0) << name << ": " << strerror(errno);
    const std::string body = "new " + std::to_string(i) + "\n";
    EXPECT_EQ(write(fd, body.data(), body.size()), static_cast<ssize_t>(body.size()));
    EXPECT_EQ(close(fd), 0) << strerror(errno);
  }
  auto check = [&](const char* when) {
    for (int i = 0; i < 10; ++i) {
      const std::string name = M("n" + std::to_string(i));
      if (links && i % 2 == 0) {
        std::error_code error;
        EXPECT_EQ(fs::read_symlink(name, error).string(), "target") << when << " " << name;
      } else {
        EXPECT_EQ(ReadFile(name), "new " + std::to_string(i) + "\n") << when << " " << name;
      }
    }
  };
  std::this_thread::sleep_for(std::chrono::seconds(2));  // the queued deletions have run
  check("on the mount");
  if (Cloud()) {
    RemountFresh();
    check("after a remount with an empty record store");
  }
}

// A cloud bucket's root keeps no mode or times of its own: chmod and touch of the mount's root
// are refused there (it shows 0777 and the time the mount first showed it), so `cp -a SRC/. MNT/` copies every entry and then exits 1 for the root
// alone. On a local directory the root takes both.
TEST_P(VolumeTest, TheRootOfABucketKeepsNoModeOrTimes) {
  if (CacheChecked()) GTEST_SKIP() << Label() << ": refuses mode and time changes by design";
  const std::string src = S("tree");
  fs::create_directories(src + "/sub");
  WriteFile(src + "/a", "alpha\n");
  WriteFile(src + "/sub/b", "beta\n");
  const std::string root = volume_->mount();
  ProgramResult cp = RunProgram({"cp", "-a", src + "/.", root + "/"});
  EXPECT_EQ(ReadFile(M("a")), "alpha\n");
  EXPECT_EQ(ReadFile(M("sub/b")), "beta\n");
  if (!Cloud()) {
    EXPECT_EQ(cp.status, 0) << cp.err;
    return;
  }
  EXPECT_EQ(cp.status, 1);
  EXPECT_NE(cp.err.find("preserving times for"), std::string::npos) << cp.err;
  EXPECT_NE(chmod(root.c_str(), 0755), 0);
  EXPECT_EQ(errno, EPERM);
  EXPECT_EQ(LstatOf(root).st_mode & 07777, 0777u);
  // Its times are those of the mount's first look at it, never 1970, and stay from one look to
  // the next.
  const struct stat first = LstatOf(root);
  EXPECT_GT(first.st_mtime, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_EQ(LstatOf(root).st_mtime, first.st_mtime);
}

// Hard links: ln makes a second name of the same file, both names count the links, a write
// through one is read through the other, and removing one leaves the other.
TEST_P(VolumeTest, HardLinksShareTheFileAndCountTheNames) {
  if (CacheChecked()) {
    GTEST_SKIP() << Label() << ": hard links are refused by its minimal store";
  }
  ASSERT_TRUE(WriteFile(M("a"), "shared\n"));
  Run({"ln", M("a"), M("b")});
  struct stat a {}, b {};
  ASSERT_EQ(stat(M("a").c_str(), &a), 0);
  ASSERT_EQ(stat(M("b").c_str(), &b), 0);
  EXPECT_EQ(a.st_nlink, 2u);
  EXPECT_EQ(b.st_nlink, 2u);
  EXPECT_EQ(a.st_ino, b.st_ino);
  EXPECT_EQ(Line({"stat", "-c", "%h", M("b")}), "2");
  if (Local()) {
    // The bucket holds one file under two names.
    struct stat ba {}, bb {};
    ASSERT_EQ(stat(B("a").c_str(), &ba), 0);
    ASSERT_EQ(stat(B("b").c_str(), &bb), 0);
    EXPECT_EQ(ba.st_ino, bb.st_ino);
  }
  if (Cloud()) {
    // A volume that has not seen the link yet: the second name is asked for after the read.
    RemountFresh();
  }
  // A read through the first name leaves the count of the other.
  EXPECT_EQ(ReadFile(M("a")), "shared\n");
  EXPECT_EQ(Line({"stat", "-c", "%h", M("b")}), "2");
  Run({"bash", "-c", "echo more >> '" + M("b") + "'"});
  if (Local()) {
    EXPECT_EQ(ReadFile(B("a")), "shared\nmore\n");
  }
  // Each name is its own node in the kernel: the other name shows the change at once, the mount
  // having invalidated what the kernel caches for it before the change was answered.
  EXPECT_EQ(ReadFile(M("a")), "shared\nmore\n");
  RunFails({"ln", M("a"), M("b")}, "File exists");
  RunFails({"ln", M("missing"), M("c")}, "No such file or directory");
  Run({"rm", M("a")});
  ASSERT_EQ(stat(M("b").c_str(), &b), 0);
  EXPECT_EQ(b.st_nlink, 1u);
  EXPECT_EQ(ReadFile(M("b")), "shared\nmore\n");
  EXPECT_EQ(Bucket().Names(""), std::set<std::string>{"b"});
  // Once the last name is gone, neither name comes back, also for a volume that never saw them.
  Run({"rm", M("b")});
  EXPECT_TRUE(Eventually([&] { return Bucket().Names("").empty(); })) << "deletes are queued";
  if (Cloud()) {
    RemountFresh();
  }
  EXPECT_EQ(NamesIn(volume_->mount()), std::set<std::string>{});
  for (const char* name : {"a", "b"}) {
    EXPECT_EQ(LstatOf(M(name)).st_mode, 0u) << name;
  }
  // A name of a file that is open for writing goes like any other when another name remains.
  ASSERT_TRUE(WriteFile(M("c"), "kept\n"));
  Run({"ln", M("c"), M("d")});
  const int fd = open(M("c").c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0) << strerror(errno);
  Run({"rm", M("c")});
  EXPECT_EQ(LstatOf(M("c")).st_mode, 0u);
  EXPECT_EQ(ReadFile(M("d")), "kept\n");
  EXPECT_EQ(close(fd), 0) << strerror(errno);
  EXPECT_EQ(NamesIn(volume_->mount()), std::set<std::string>{"d"});
  EXPECT_TRUE(Eventually([&] { return Bucket().Names("") == std::set<std::string>{"d"}; }));
}

// rm of a further name of a hard-linked file takes that name alone: the first name, which
// holds the object on a cloud, keeps the file (rm once removed the first name instead and
// failed with EIO, leaving the further name).
TEST_P(VolumeTest, RemovingAFurtherNameLeavesTheFirstName) {
  if (CacheChecked()) {
    GTEST_SKIP() << Label() << ": hard links are refused by its minimal store";
  }
  ASSERT_TRUE(WriteFile(M("a"), "first\n"));
  Run({"ln", M("a"), M("b")});
  Run({"ln", M("b"), M("c")});
  Run({"rm", M("c")});
  EXPECT_EQ(NamesIn(volume_->mount()), (std::set<std::string>{"a", "b"}));
  Run({"rm", M("b")});
  EXPECT_EQ(NamesIn(volume_->mount()), std::set<std::string>{"a"});
  EXPECT_EQ(ReadFile(M("a")), "first\n");
  EXPECT_EQ(Line({"stat", "-c", "%h", M("a")}), "1");
  if (Cloud()) {
    EXPECT_TRUE(Eventually([&] { return Bucket().Names("") == std::set<std::string>{"a"}; }));
    RemountFresh();
    EXPECT_EQ(NamesIn(volume_->mount()), std::set<std::string>{"a"});
    EXPECT_EQ(ReadFile(M("a")), "first\n");
  }
}

// The mode and times set through one name of a hard-linked file show through its other names
// (each name is a node of its own in the kernel, whose cached attributes the mount drops).
TEST_P(VolumeTest, ModesAndTimesSetThroughOneNameShowThroughTheOthers) {
  if (CacheChecked()) {
    GTEST_SKIP() << Label() << ": hard links are refused by its minimal store";
  }
  ASSERT_TRUE(WriteFile(M("a"), "shared\n"));
  Run({"ln", M("a"), M("b")});
  // Both names are known to the kernel with their attributes before the changes.
  EXPECT_EQ(Line({"stat", "-c", "%a", M("a")}), Line({"stat", "-c", "%a", M("b")}));
  Run({"touch", "-d", "2021-01-01 00:00:00 UTC", M("b")});
  EXPECT_EQ(Line({"stat", "-c", "%Y", M("a")}), "1609459200");
  Run({"chmod", "600", M("b")});
  EXPECT_EQ(Line({"stat", "-c", "%a", M("a")}), "600");
  Run({"chmod", "640", M("a")});
  EXPECT_EQ(Line({"stat", "-c", "%a", M("b")}), "640");
}

// Opens of one file share it: a second descriptor reads what the first wrote and neither
// close stores its bytes over the other's, and processes that append to one log line by line
// (each `echo >>` an open, a write and a close) lose no line.
TEST_P(VolumeTest, OpensOfOneFileSeeEachOthersWritesAndAppendsAreAllKept) {
  const int a = open(M("two").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(a, 0) << strerror(errno);
  ASSERT_EQ(write(a, "0123456789", 10), 10);
  const int b = open(M("two").c_str(), O_RDWR);
  ASSERT_GE(b, 0) << strerror(errno);
  char seen[16] = {};
  EXPECT_EQ(pread(b, seen, sizeof(seen), 0), 10);
  EXPECT_EQ(std::string(seen, 10), "0123456789");
  ASSERT_EQ(pwrite(b, "XY", 2, 2), 2);
  EXPECT_EQ(pread(a, seen, 10, 0), 10);
  EXPECT_EQ(std::string(seen, 10), "01XY456789");
  EXPECT_EQ(close(a), 0);
  ASSERT_EQ(pwrite(b, "!", 1, 10), 1);
  EXPECT_EQ(close(b), 0);
  auto loop = [&](const char* who) {
    return std::string("(for i in $(seq 1 40); do echo \"") + who + " $i\" >> '" + M("log") +
           "'; done)";
  };
  Run({"bash", "-c", loop("A") + " & " + loop("B") + " & " + loop("C") + "; wait"});
  auto check = [&](const char* when) {
    EXPECT_EQ(ReadFile(M("two")), "01XY456789!") << when;
    const std::string log = ReadFile(M("log"));
    std::set<std::string> lines;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) lines.insert(line);
    EXPECT_EQ(lines.size(), 120u) << when << "\n" << log;
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 120) << when;
  };
  check("on the mount");
  if (Cloud()) {
    std::this_thread::sleep_for(std::chrono::seconds(1));  // the uploads have ended
    RemountFresh();
    check("after a remount with an empty record store");
  }
}

// A file takes the mode it is created with (less the umask): cp of a program keeps it
// runnable, a mode set before a write stays through it, and a fresh mount shows the same.
TEST_P(VolumeTest, AFileTakesTheModeItIsCreatedWith) {
  if (CacheChecked()) {
    GTEST_SKIP() << Label() << ": refuses mode changes by design";
  }
  const mode_t old_mask = umask(022);
  const int fd = open(M("run").c_str(), O_CREAT | O_EXCL | O_WRONLY, 0755);
  ASSERT_GE(fd, 0) << strerror(errno);
  const std::string script = "#!/bin/sh\necho ran\n";
  EXPECT_EQ(write(fd, script.data(), script.size()), static_cast<ssize_t>(script.size()));
  EXPECT_EQ(close(fd), 0);
  const int secret = open(M("secret").c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(secret, 0) << strerror(errno);
  EXPECT_EQ(close(secret), 0);
  umask(old_mask);
  Run({"cp", "/bin/true", M("true")});
  // A mode set before a write stays through it.
  ASSERT_TRUE(WriteFile(M("later"), "one\n"));
  Run({"chmod", "700", M("later")});
  Run({"bash", "-c", "echo two >> '" + M("later") + "'"});
  std::this_thread::sleep_for(std::chrono::seconds(1));  // the upload has ended
  auto check = [&](const char* when) {
    EXPECT_EQ(LstatOf(M("later")).st_mode & 07777, 0700u) << when;
    EXPECT_EQ(ReadFile(M("later")), "one\ntwo\n") << when;
    EXPECT_EQ(LstatOf(M("run")).st_mode & 07777, 0755u) << when;
    EXPECT_EQ(LstatOf(M("secret")).st_mode & 07777, 0600u) << when;
    EXPECT_EQ(LstatOf(M("true")).st_mode & 0111, 0111u) << when;
    EXPECT_EQ(Line({M("run")}), "ran") << when;
    EXPECT_EQ(RunProgram({M("true")}).status, 0) << when;
  };
  check("on the mount");
  if (Cloud()) {
    std::this_thread::sleep_for(std::chrono::seconds(1));  // the uploads have ended
    RemountFresh();
    check("after a remount with an empty record store");
  }
}

// A file keeps its inode number while it is written, stored and touched: SQLite compares the
// number of its open database with the path's before every write transaction and refuses to
// write ("attempt to write a readonly database") when they differ.
TEST_P(VolumeTest, AFileKeepsItsInodeNumberWhileItIsWritten) {
  ASSERT_TRUE(WriteFile(M("f"), "one\n"));
  const ino_t first = LstatOf(M("f")).st_ino;
  Run({"bash", "-c", "echo two >> '" + M("f") + "'"});
  if (!CacheChecked()) {  // it refuses time changes by design
    Run({"touch", "-d", "2021-01-01 00:00:00 UTC", M("f")});
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));  // the upload has ended
  EXPECT_EQ(LstatOf(M("f")).st_ino, first);
  const std::string script =
      "import sqlite3, sys\n"
      "c = sqlite3.connect(sys.argv[1])\n"
      "c.execute('create table t(x)')\n"
      "for round in range(3):\n"
      "    c.executemany('insert into t values(?)', [(i,) for i in range(100)])\n"
      "    c.commit()\n"
      "print(c.execute('select count(*) from t').fetchone()[0])\n";
  EXPECT_EQ(Line({"python3", "-c", script, M("db.sqlite")}), "300");
}

// A file and a directory keep their inode numbers across renames while the mount runs (tar,
// backup tools and editors track files by number; the clouds gave each new name the number of
// that name), by name and in listings; an entry made afterwards under a name that was left
// gets a number of its own. (Entries below a renamed directory that were not renamed
// themselves take the numbers of their new names.)
TEST_P(VolumeTest, InodeNumbersStayAcrossRenames) {
  ASSERT_TRUE(WriteFile(M("a"), "a\n"));
  Run({"mkdir", M("dir")});
  const ino_t file = LstatOf(M("a")).st_ino;
  const ino_t dir = LstatOf(M("dir")).st_ino;
  ASSERT_NE(file, 0u);
  ASSERT_NE(dir, 0u);
  Run({"mv", M("a"), M("b")});
  EXPECT_EQ(LstatOf(M("b")).st_ino, file);
  EXPECT_EQ(Line({"stat", "-c", "%i", M("b")}), std::to_string(file));
  Run({"mv", M("b"), M("dir/c")});
  EXPECT_EQ(LstatOf(M("dir/c")).st_ino, file);
  Run({"mv", M("dir"), M("moved")});
  EXPECT_EQ(LstatOf(M("moved")).st_ino, dir);
  EXPECT_EQ(LstatOf(M("moved/c")).st_ino, file) << "a renamed entry moved with its directory";
  EXPECT_EQ(ReadFile(M("moved/c")), "a\n");
  // A listing shows the numbers kept.
  auto listed = [&](const std::string& directory) {
    std::map<std::string, std::string> numbers;
    std::istringstream lines(Run({"ls", "-i1", directory}));
    for (std::string number, name; lines >> number >> name;) numbers[name] = number;
    return numbers;
  };
  EXPECT_EQ(listed(M("moved"))["c"], std::to_string(file));
  EXPECT_EQ(listed(volume_->mount())["moved"], std::to_string(dir));
  // New entries under the names that were left have numbers of their own.
  ASSERT_TRUE(WriteFile(M("a"), "new\n"));
  Run({"mkdir", M("dir")});
  const std::set<ino_t> numbers = {file, dir, LstatOf(M("a")).st_ino, LstatOf(M("dir")).st_ino};
  EXPECT_EQ(numbers.size(), 4u) << "two entries share an inode number";
  EXPECT_NE(listed(volume_->mount())["a"], std::to_string(file));
  // A renamed entry that is removed gives its number back.
  Run({"rm", M("moved/c")});
  Run({"mv", M("a"), M("moved/c")});
  EXPECT_EQ(ReadFile(M("moved/c")), "new\n");
}

// A hard-linked file's names move and go one by one: mv of either name, then rm of the
// others, each succeeds and leaves exactly the names it should, also on a fresh volume.
TEST_P(VolumeTest, HardLinkedNamesRenameAndRemove) {
  ASSERT_TRUE(WriteFile(M("a"), "linked\n"));
  Run({"ln", M("a"), M("b")});
  Run({"mv", M("b"), M("c")});
  EXPECT_EQ(NamesIn(volume_->mount()), (std::set<std::string>{"a", "c"}));
  EXPECT_EQ(ReadFile(M("c")), "linked\n");
  Run({"mv", M("a"), M("d")});
  EXPECT_EQ(NamesIn(volume_->mount()), (std::set<std::string>{"c", "d"}));
  EXPECT_EQ(ReadFile(M("d")), "linked\n");
  EXPECT_EQ(ReadFile(M("c")), "linked\n");
  if (Cloud()) RemountFresh();
  EXPECT_EQ(NamesIn(volume_->mount()), (std::set<std::string>{"c", "d"}));
  EXPECT_EQ(ReadFile(M("c")), "linked\n");
  Run({"rm", M("d")});
  EXPECT_EQ(NamesIn(volume_->mount()), std::set<std::string>{"c"});
  EXPECT_EQ(ReadFile(M("c")), "linked\n");
  Run({"rm", M("c")});
  EXPECT_EQ(NamesIn(volume_->mount()), std::set<std::string>{});
  EXPECT_TRUE(Eventually([&] { return Bucket().Names("").empty(); })) << "deletes are queued";
}

// A file renamed over one name of a hard-linked file takes that name, and the other name keeps
// the old file: the old object moves to the other name and its old name's delete is queued,
// which the rename's copy must withdraw (on Azure the queued delete ran after the copy and took
// the renamed file, and a fresh mount showed the other name alone).
TEST_P(VolumeTest, AFileRenamedOverANameOfAHardLinkedFileTakesThatName) {
  if (CacheChecked()) {
    GTEST_SKIP() << Label() << ": hard links are refused by its minimal store";
  }
  ASSERT_TRUE(WriteFile(M("s"), "src\n"));
  ASSERT_TRUE(WriteFile(M("d"), "dst\n"));
  Run({"ln", M("d"), M("l")});
  Run({"mv", M("s"), M("d")});
  auto check = [&](const char* when) {
    EXPECT_EQ(NamesIn(volume_->mount()), (std::set<std::string>{"d", "l"})) << when;
    EXPECT_EQ(ReadFile(M("d")), "src\n") << when;
    EXPECT_EQ(ReadFile(M("l")), "dst\n") << when;
    EXPECT_EQ(Line({"stat", "-c", "%h", M("d")}), "1") << when;
    EXPECT_EQ(Line({"stat", "-c", "%h", M("l")}), "1") << when;
  };
  check("on the mount");
  if (Cloud()) {
    // The unmount carries out every queued delete first.
    RemountFresh();
    check("after a remount with an empty record store");
  }
}

// tar unpacks a source-like tree (a few hundred files in nested directories, relative and
// absolute symbolic links among them) into the mount: it exits 0 (its lchown of a link just
// made, and the inode numbers of the directories it works in, hold), and the unpacked tree
// is the packed one.
TEST_P(VolumeTest, TarUnpacksATreeWithLinksExactly) {
  auto make_tree = [](const std::string& root) {
    for (int d = 0; d < 12; ++d) {
      const std::string dir = root + "/d" + std::to_string(d) + "/sub" + std::to_string(d % 3);
      fs::create_directories(dir);
      for (int f = 0; f < 25; ++f) {
        const std::string name = dir + "/f" + std::to_string(f) + ".h";
        WriteFile(name, RandomBytes(static_cast<size_t>(f * 97 + d), d * 100 + f));
      }
      fs::create_symlink("f1.h", dir + "/link.h");
      fs::create_symlink("../../d0/sub0/f2.h", dir + "/up.h");
      fs::create_symlink("/nonexistent-quillbridge/" + std::to_string(d), dir + "/abs");
    }
  };
  const std::string root = S("src");
  make_tree(root);
  Run({"tar", "cf", S("tree.tar"), "-C", root, "."});
  Run({"mkdir", M("x")});
  if (CacheChecked()) {
    // tar gives each directory its mode and times, which testCacheLocal refuses.
    RUN_OR_SKIP_UNSUPPORTED("chmod", {"tar", "xf", S("tree.tar"), "-C", M("x")});
  } else if (Unsupported({"tar", "xf", S("tree.tar"), "-C", M("x")}, "Operation not permitted")) {
    GTEST_SKIP() << Label() << ": symbolic links are not served by its file system yet";
  }
  Run({"diff", "-r", "--no-dereference", root, M("x")});
  if (Cloud()) {
    RemountFresh();  // a new scratch directory too: the tree is made there again
    make_tree(S("src"));
    Run({"diff", "-r", "--no-dereference", S("src"), M("x")});
  }
}

// Hard-linked names are one file to the programs that walk a tree (tar, rsync -H, cp -a, du,
// find -samefile): every name shows one inode number, the link count and the change time of
// the file, and a changed time is kept by the bucket. Each sequence runs in a directory of its
// own; every name is looked at before the last step, so the kernel holds attributes for each
// of them that the step must not leave behind. The looks repeat after a listing and, on a
// cloud bucket, on a fresh volume.
TEST_P(VolumeTest, HardLinkedNamesShowOneFileThroughEveryName) {
  if (CacheChecked()) {
    GTEST_SKIP() << Label() << ": hard links are refused by its minimal store";
  }
  struct Case {
    const char* what;
    // Shell commands run in the case's directory; the effect of the last one is checked.
    std::vector<std::string> steps;
    std::vector<std::string> names;  // the names of the file after the steps
    nlink_t links;
    bool changes_mtime;  // the last step gives the file a modification time of its own time
    bool kept_ctime;     // the change time it set shows on a fresh volume too
  };
  const Case kCases[] = {
      {"a link made to a renamed file", {"echo x > a", "mv a b", "ln b a"}, {"a", "b"}, 2, false,
       false},
      {"a link made to a file", {"echo x > a", "ln a b"}, {"a", "b"}, 2, false, false},
      {"a file renamed over one of two names", {"echo x > d", "ln d l", "echo y > s", "mv s d"},
       {"l"}, 1, false, false},
      {"a file renamed over one of three names",
       {"echo x > d", "ln d l", "ln d m", "echo y > s", "mv s d"}, {"l", "m"}, 2, false, false},
      {"the access time set alone",
       {"echo x > f", "ln f g", "touch -m -d @1500000000 f", "touch -a -d @1600000000 g"},
       {"f", "g"}, 2, false, true},
      {"the access time of a file of one name set alone",
       {"echo x > f", "touch -a -d @1600000000 f"}, {"f"}, 1, false, true},
  };
  std::vector<int64_t> changed(std::size(kCases));
  for (size_t i = 0; i < std::size(kCases); ++i) {
    const Case& c = kCases[i];
    SCOPED_TRACE(c.what);
    const std::string dir = M("c" + std::to_string(i));
    Run({"mkdir", dir});
    for (size_t step = 0; step + 1 < c.steps.size(); ++step) {
      Run({"bash", "-c", "cd '" + dir + "' && " + c.steps[step]});
    }
    for (const std::string& name : NamesIn(dir)) {
      LstatOf(dir + "/" + name);
    }
    // The times before the last step are at least a second older than the step.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    changed[i] = static_cast<int64_t>(::time(nullptr));
    Run({"bash", "-c", "cd '" + dir + "' && " + c.steps.back()});
  }
  auto check = [&](const char* when, bool fresh) {
    for (size_t i = 0; i < std::size(kCases); ++i) {
      const Case& c = kCases[i];
      SCOPED_TRACE(std::string(c.what) + ", " + when);
      const std::string dir = M("c" + std::to_string(i));
      std::set<ino_t> numbers;
      for (const std::string& name : c.names) {
        SCOPED_TRACE(name);
        const struct stat st = LstatOf(dir + "/" + name);
        ASSERT_TRUE(S_ISREG(st.st_mode));
        numbers.insert(st.st_ino);
        EXPECT_EQ(st.st_nlink, c.links);
        if (!fresh || c.kept_ctime) {
          EXPECT_GE(st.st_ctime, changed[i]);
        }
        if (c.changes_mtime) {
          EXPECT_GE(st.st_mtime, changed[i]);
        }
      }
      EXPECT_EQ(numbers.size(), 1u) << "the names show different inode numbers";
    }
  };
  check("on the mount", false);
  for (size_t i = 0; i < std::size(kCases); ++i) {
    Run({"ls", "-l", M("c" + std::to_string(i))});
  }
  check("after a listing", false);
  if (Cloud()) {
    std::this_thread::sleep_for(std::chrono::seconds(1));  // the uploads have ended
    RemountFresh();
    if (HasFatalFailure()) return;
    check("on a fresh volume", true);
  }
}

// A change through one name of a hard-linked file shows through its other names as soon as
// the changing call has answered: a stat or a read through another name right after it never
// meets what the kernel held for that name before (each name is a node of its own there),
// also while the kernel is told to drop what it holds for many other names (those of a file
// of many names whose time is set before each change).
TEST_P(VolumeTest, AChangeThroughOneNameShowsThroughTheOthersAtOnce) {
  if (CacheChecked()) {
    GTEST_SKIP() << Label() << ": hard links are refused by its minimal store";
  }
  ASSERT_TRUE(WriteFile(M("a"), "start\n"));
  Run({"ln", M("a"), M("b")});
  ASSERT_TRUE(WriteFile(M("many0"), "many\n"));
  constexpr int kManyNames = 150;
  for (int n = 1; n < kManyNames; ++n) {
    ASSERT_EQ(link(M("many0").c_str(), M("many" + std::to_string(n)).c_str()), 0)
        << strerror(errno);
  }
  for (int n = 0; n < kManyNames; ++n) {
    ASSERT_TRUE(S_ISREG(LstatOf(M("many" + std::to_string(n))).st_mode));
  }
  int stale = 0;
  std::string first_stale;
  auto note = [&](int round, const std::string& what) {
    if (stale++ == 0) {
      first_stale = "round " + std::to_string(round) + ": " + what;
    }
  };
  for (int i = 0; i < 20; ++i) {
    const std::string writer = M(i % 2 == 0 ? "a" : "b");
    const std::string reader = M(i % 2 == 0 ? "b" : "a");
    ASSERT_EQ(utimensat(AT_FDCWD, M("many0").c_str(), nullptr, 0), 0) << strerror(errno);
    // Each version has a length of its own: a reader held to the old size reads it short.
    const std::string data = "version " + std::to_string(i) + std::string(i * 13, '.') + "\n";
    ASSERT_TRUE(WriteFile(writer, data));
    const off_t size = LstatOf(reader).st_size;
    if (size != static_cast<off_t>(data.size())) {
      note(i, "size " + std::to_string(size) + " after a write");
    }
    const std::string read = ReadFile(reader);
    if (read != data) {
      note(i, "read '" + read + "'");
    }
    ASSERT_EQ(utimensat(AT_FDCWD, M("many0").c_str(), nullptr, 0), 0) << strerror(errno);
    const mode_t mode = i % 2 == 0 ? 0640 : 0604;
    ASSERT_EQ(chmod(writer.c_str(), mode), 0) << strerror(errno);
    const mode_t shown = LstatOf(reader).st_mode & 0777;
    if (shown != mode) {
      note(i, "mode " + std::to_string(shown) + " after a chmod");
    }
  }
  EXPECT_EQ(stale, 0) << "first: " << first_stale;
}

// rename(2) of one name of a hard-linked file onto another of its names succeeds and does
// nothing else: both names stay, with a link count of 2 (the rename removed the source name),
// also while a descriptor is open on the target, and after a remount.
TEST_P(VolumeTest, RenamingANameOntoAnotherNameOfTheSameFileKeepsBoth) {
  if (CacheChecked()) {
    GTEST_SKIP() << Label() << ": hard links are refused by its minimal store";
  }
  ASSERT_TRUE(WriteFile(M("s1"), "one file\n"));
  ASSERT_EQ(link(M("s1").c_str(), M("s2").c_str()), 0) << strerror(errno);
  EXPECT_EQ(rename(M("s1").c_str(), M("s2").c_str()), 0) << strerror(errno);
  const int fd = open(M("s2").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0) << strerror(errno);
  EXPECT_EQ(rename(M("s2").c_str(), M("s1").c_str()), 0) << strerror(errno);
  char buffer[64] = {};
  EXPECT_EQ(pread(fd, buffer, sizeof(buffer), 0), 9) << strerror(errno);
  EXPECT_EQ(std::string(buffer), "one file\n");
  EXPECT_EQ(close(fd), 0);
  auto check = [&](const char* when) {
    EXPECT_EQ(NamesIn(volume_->mount()), (std::set<std::string>{"s1", "s2"})) << when;
    for (const char* name : {"s1", "s2"}) {
      EXPECT_EQ(LstatOf(M(name)).st_nlink, 2u) << name << ", " << when;
      EXPECT_EQ(ReadFile(M(name)), "one file\n") << name << ", " << when;
    }
    EXPECT_EQ(LstatOf(M("s1")).st_ino, LstatOf(M("s2")).st_ino) << when;
  };
  check("on the mount");
  if (Cloud()) {
    RemountFresh();
    check("after a remount");
  }
}

// A descriptor whose name was removed while another hard link of its file remains writes on
// into that file: a write, an append, an ftruncate and a write with fsync through it show under
// the remaining names as soon as the descriptor is closed, and after a remount; the descriptor
// itself shows the link count of 1 and takes a chmod; the removed name stays gone (the close
// stored the written bytes under no name once, and the written bytes went to a recovery file).
TEST_P(VolumeTest, ADescriptorWhoseNameWentWritesIntoTheFilesOtherNames) {
  if (CacheChecked()) {
    GTEST_SKIP() << Label() << ": hard links are refused by its minimal store";
  }
  enum class Step { kWrite, kAppend, kTruncate, kWriteAndSync };
  struct Case {
    const char* what;
    std::vector<std::string> names;  // of the file, the first made first
    const char* opened;
    const char* removed;
    Step step;
    const char* expected;
  };
  const Case kCases[] = {
      {"a write through the first name", {"a", "b"}, "a", "a", Step::kWrite, "DATA"},
      {"an append through the first name", {"a", "b"}, "a", "a", Step::kAppend, "data+more"},
      {"an ftruncate through the first name", {"a", "b"}, "a", "a", Step::kTruncate, "da"},
      {"a write and fsync through the first name", {"a", "b"}, "a", "a", Step::kWriteAndSync,
       "DATA"},
      {"a write through a further name", {"a", "b"}, "b", "b", Step::kWrite, "DATA"},
      {"a write through a further name whose first name went", {"a", "b"}, "b", "a", Step::kWrite,
       "DATA"},
      {"a write through the first of three names", {"a", "b", "c"}, "a", "a", Step::kWrite,
       "DATA"},
  };
  for (size_t i = 0; i < std::size(kCases); ++i) {
    const Case& c = kCases[i];
    SCOPED_TRACE(c.what);
    const std::string dir = "c" + std::to_string(i) + "/";
    ASSERT_EQ(mkdir(M(dir).c_str(), 0755), 0) << strerror(errno);
    ASSERT_TRUE(WriteFile(M(dir + c.names[0]), "data"));
    for (size_t n = 1; n < c.names.size(); ++n) {
      ASSERT_EQ(link(M(dir + c.names[0]).c_str(), M(dir + c.names[n]).c_str()), 0)
          << strerror(errno);
    }
    const int fd =
        open(M(dir + c.opened).c_str(), O_RDWR | (c.step == Step::kAppend ? O_APPEND : 0));
    ASSERT_GE(fd, 0) << strerror(errno);
    ASSERT_EQ(unlink(M(dir + c.removed).c_str()), 0) << strerror(errno);
    struct stat st {};
    EXPECT_EQ(fstat(fd, &st), 0) << strerror(errno);
    EXPECT_EQ(st.st_nlink, c.names.size() - 1);
    EXPECT_EQ(fchmod(fd, 0604), 0) << strerror(errno);
    switch (c.step) {
      case Step::kWrite:
        EXPECT_EQ(pwrite(fd, "DATA", 4, 0), 4) << strerror(errno);
        break;
      case Step::kAppend:
        EXPECT_EQ(write(fd, "+more", 5), 5) << strerror(errno);
        break;
      case Step::kTruncate:
        EXPECT_EQ(ftruncate(fd, 2), 0) << strerror(errno);
        break;
      case Step::kWriteAndSync:
        EXPECT_EQ(pwrite(fd, "DATA", 4, 0), 4) << strerror(errno);
        EXPECT_EQ(fsync(fd), 0) << strerror(errno);
        break;
    }
    EXPECT_EQ(close(fd), 0) << strerror(errno);
    // The removed name is gone at once (an open of it finds nothing, never EIO).
    EXPECT_EQ(open(M(dir + c.removed).c_str(), O_RDONLY), -1);
    EXPECT_EQ(errno, ENOENT) << strerror(errno);
    for (const std::string& name : c.names) {
      if (name == c.removed) continue;
      SCOPED_TRACE(name);
      EXPECT_EQ(ReadFile(M(dir + name)), c.expected);
      EXPECT_EQ(LstatOf(M(dir + name)).st_mode & 07777, 0604u);
      EXPECT_EQ(LstatOf(M(dir + name)).st_nlink, c.names.size() - 1);
    }
  }
  if (!Cloud()) return;
  RemountFresh();
  for (size_t i = 0; i < std::size(kCases); ++i) {
    const Case& c = kCases[i];
    SCOPED_TRACE(std::string(c.what) + ", after a remount");
    const std::string dir = "c" + std::to_string(i) + "/";
    std::set<std::string> left(c.names.begin(), c.names.end());
    left.erase(c.removed);
    EXPECT_EQ(NamesIn(M(dir)), left);
    for (const std::string& name : left) {
      EXPECT_EQ(ReadFile(M(dir + name)), c.expected) << name;
      EXPECT_EQ(LstatOf(M(dir + name)).st_nlink, left.size()) << name;
    }
  }
}

// A directory moved with `mv` keeps the hard links of the files in it and around it whole:
// whichever names of a hard-linked file lie inside the moved tree, every name of the file reads
// its bytes, shows one inode number and the link count, a write through one shows through the
// others, and all of it holds after a remount (the move carried neither the further names,
// which have no object of their own, nor the first name's records: the move failed half-way
// and split the tree, or left names that read ENOENT or split on the next write).
TEST_P(VolumeTest, MovingADirectoryKeepsTheHardLinksInAndAroundIt) {
  if (CacheChecked()) {
    GTEST_SKIP() << Label() << ": hard links are refused by its minimal store";
  }
  struct Case {
    const char* what;
    std::vector<std::string> steps;  // shell commands in the case's directory; the last moves
    std::vector<std::string> names;  // the names of the hard-linked file after the move
    std::vector<std::string> tree;   // every entry of the case's directory after the move
  };
  const Case kCases[] = {
      {"the first name inside, a further name outside",
       {"mkdir d", "echo x > d/a", "ln d/a b", "mv d e"},
       {"e/a", "b"},
       {"b", "e", "e/a"}},
      {"the first name two levels down",
       {"mkdir -p p/d", "echo x > p/d/a", "ln p/d/a b", "mv p q"},
       {"q/d/a", "b"},
       {"b", "q", "q/d", "q/d/a"}},
      {"a further name inside beside a plain file",
       {"echo x > a", "mkdir d", "ln a d/b", "echo y > d/plain", "mv d e"},
       {"a", "e/b"},
       {"a", "e", "e/b", "e/plain"}},
      {"both names inside",
       {"mkdir d", "echo x > d/a", "ln d/a d/b", "mv d e"},
       {"e/a", "e/b"},
       {"e", "e/a", "e/b"}},
      {"both names inside, in sibling directories",
       {"mkdir -p r/x r/y", "echo x > r/x/a", "ln r/x/a r/y/b", "mv r s"},
       {"s/x/a", "s/y/b"},
       {"s", "s/x", "s/x/a", "s/y", "s/y/b"}},
      {"three names, two inside",
       {"mkdir d", "echo x > d/a", "ln d/a d/b", "ln d/a c", "mv d e"},
       {"e/a", "e/b", "c"},
       {"c", "e", "e/a", "e/b"}},
  };
  auto tree_of = [](const std::string& root) {
    std::set<std::string> entries;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
         it.increment(ec)) {
      entries.insert(it->path().string().substr(root.size() + 1));
    }
    return entries;
  };
  // Checks one case; `content` is what every name reads, `writer` the name written through
  // last (its addition is then read through every other name).
  auto check = [&](size_t i, const std::string& content, const std::string& when) {
    const Case& c = kCases[i];
    SCOPED_TRACE(std::string(c.what) + ", " + when);
    const std::string dir = M("c" + std::to_string(i));
    EXPECT_EQ(tree_of(dir), std::set<std::string>(c.tree.begin(), c.tree.end()));
    std::set<ino_t> numbers;
    for (const std::string& name : c.names) {
      SCOPED_TRACE(name);
      const struct stat st = LstatOf(dir + "/" + name);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(st.st_nlink, c.names.size());
      numbers.insert(st.st_ino);
      EXPECT_EQ(ReadFile(dir + "/" + name), content);
    }
    EXPECT_EQ(numbers.size(), 1u) << "the names show different inode numbers";
  };
  for (size_t i = 0; i < std::size(kCases); ++i) {
    const Case& c = kCases[i];
    SCOPED_TRACE(c.what);
    const std::string dir = M("c" + std::to_string(i));
    Run({"mkdir", dir});
    for (const std::string& step : c.steps) {
      Run({"bash", "-c", "cd '" + dir + "' && " + step});
    }
    check(i, "x\n", "after the move");
    // A write through one name shows through the others.
    Run({"bash", "-c", "echo more >> '" + dir + "/" + c.names.back() + "'"});
    check(i, "x\nmore\n", "after an append through " + c.names.back());
  }
  if (!Cloud()) return;
  RemountFresh();
  for (size_t i = 0; i < std::size(kCases); ++i) {
    check(i, "x\nmore\n", "after a remount");
    const Case& c = kCases[i];
    const std::string dir = M("c" + std::to_string(i));
    Run({"bash", "-c", "echo again >> '" + dir + "/" + c.names.front() + "'"});
    check(i, "x\nmore\nagain\n", "after a remount and an append through " + c.names.front());
  }
}

// What users meet: a local `git clone` on the mount (git hard-links the object files of the
// source) moved with `mv` stays a repository git reads whole; a snapshot rotation as hard-link
// backup tools make it (`cp -al s.0 s.1; mv s.1 s.2; mv s.0 s.1`) keeps every file of both
// snapshots readable, each with its two names. Both also after a remount.
TEST_P(VolumeTest, AMovedGitCloneAndARotatedHardLinkSnapshotStayWhole) {
  if (CacheChecked()) {
    GTEST_SKIP() << Label() << ": hard links are refused by its minimal store";
  }
  auto sh = [&](const std::string& script) {
    return Run({"bash", "-c", "set -e; cd '" + volume_->mount() + "' && " + script});
  };
  constexpr int kSnapshotFiles = 20;
  sh("mkdir s.0 && for i in $(seq 1 " + std::to_string(kSnapshotFiles) +
     "); do echo \"file $i\" > s.0/f$i; done");
  sh("cp -al s.0 s.1 && mv s.1 s.2 && mv s.0 s.1");
  const bool have_git = RunProgram({"git", "--version"}).status == 0;
  const std::string git = "git -c user.name=t -c user.email=t@example.com -c init.defaultBranch=main"
                          " -c safe.directory='*' ";
  if (have_git) {
    sh(git + "init -q src && for i in 1 2 3; do echo \"line $i\" > src/f$i; done && " + git +
       "-C src add . && " + git + "-C src commit -qm one && echo more >> src/f1 && " + git +
       "-C src commit -qam two");
    sh(git + "clone -q src clone && mv clone clone2");
  }
  auto check = [&](const char* when) {
    SCOPED_TRACE(when);
    EXPECT_EQ(LstatOf(M("s.0")).st_mode, 0u);
    for (const char* snapshot : {"s.1", "s.2"}) {
      EXPECT_EQ(NamesIn(M(snapshot)).size(), static_cast<size_t>(kSnapshotFiles)) << snapshot;
      for (int i = 1; i <= kSnapshotFiles; ++i) {
        const std::string name = std::string(snapshot) + "/f" + std::to_string(i);
        EXPECT_EQ(ReadFile(M(name)), "file " + std::to_string(i) + "\n") << name;
        EXPECT_EQ(LstatOf(M(name)).st_nlink, 2u) << name;
      }
    }
    if (have_git) {
      EXPECT_EQ(LstatOf(M("clone")).st_mode, 0u);
      // The clone's objects are hard links of the source's.
      EXPECT_NE(sh("find clone2/.git/objects -type f -links 2"), "");
      sh(git + "-C clone2 fsck --full");
      EXPECT_EQ(sh(git + "-C clone2 log --format=%s"), "two\none\n");
      EXPECT_EQ(ReadFile(M("clone2/f1")), "line 1\nmore\n");
    }
  };
  check("on the mount");
  if (Cloud()) {
    RemountFresh();
    check("after a remount");
  }
}

// tar gives each directory it made its mode and times once the directory's entries are in
// (through a descriptor opened with O_PATH: utimensat of the descriptor and chmod of its
// /proc/self/fd name), and each file its time: the running mount shows them right after tar
// exits, as a fresh volume does.
TEST_P(VolumeTest, TarSetsTheModesAndTimesOfWhatItUnpacks) {
  if (CacheChecked()) {
    GTEST_SKIP() << Label() << ": refuses mode and time changes by design";
  }
  const std::string root = S("src");
  struct Entry {
    std::string name;
    mode_t mode;
    bool directory;
  };
  std::vector<Entry> entries;
  const mode_t kDirModes[] = {0755, 0750, 0711, 0555, 0775, 0700};
  for (int d = 0; d < 6; ++d) {
    const std::string dir = "d" + std::to_string(d);
    fs::create_directories(root + "/" + dir + "/sub");
    entries.push_back({dir + "/sub", 0751, true});
    for (int f = 0; f < 8; ++f) {
      const std::string file = dir + "/f" + std::to_string(f);
      ASSERT_TRUE(WriteFile(root + "/" + file, RandomBytes(static_cast<size_t>(f * 31), f)));
      entries.push_back({file, f % 2 == 0 ? 0644u : 0600u, false});
      ASSERT_TRUE(WriteFile(root + "/" + dir + "/sub/g" + std::to_string(f), "g\n"));
      entries.push_back({dir + "/sub/g" + std::to_string(f), 0444, false});
    }
    // Links that could lead out of the tree: tar makes them last, in place of placeholders,
    // and only then sets the modes and times of the directories that hold them.
    fs::create_symlink("/nonexistent-quillbridge/" + std::to_string(d), root + "/" + dir + "/abs");
    fs::create_symlink("../f1", root + "/" + dir + "/sub/up");
    entries.push_back({dir, kDirModes[d], true});
  }
  for (const Entry& e : entries) {
    ASSERT_EQ(chmod((root + "/" + e.name).c_str(), e.mode), 0) << e.name;
  }
  // Old times, set last (the chmods above do not change them).
  constexpr time_t kOld = 1400000000;
  for (const Entry& e : entries) {
    const struct timespec times[2] = {{kOld, 0}, {kOld, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (root + "/" + e.name).c_str(), times, 0), 0) << e.name;
  }
  Run({"tar", "cf", S("modes.tar"), "-C", root, "."});
  Run({"mkdir", M("x")});
  Run({"tar", "xf", S("modes.tar"), "-C", M("x")});
  auto check = [&](const char* when) {
    for (const Entry& e : entries) {
      SCOPED_TRACE(e.name + ", " + when);
      const struct stat st = LstatOf(M("x/" + e.name));
      EXPECT_EQ(S_ISDIR(st.st_mode), e.directory);
      EXPECT_EQ(st.st_mode & 07777, e.mode);
      EXPECT_EQ(st.st_mtime, kOld);
    }
  };
  check("right after tar");
  if (Cloud()) {
    std::this_thread::sleep_for(std::chrono::seconds(3));  // the uploads have ended
    check("once the uploads have ended");
    RemountFresh();
    if (HasFatalFailure()) return;
    check("on a fresh volume");
  }
}

// The kernel sends a change of mode, owner or times made through a descriptor (fchmod, fchown,
// futimens, as tar makes them before its close) without the descriptor's handle: such a change
// lands on the file the descriptor is open on, and on nothing else, also when the descriptor's
// name was renamed away and another file took it, and when the change names the file by path
// while another program writes it; the descriptor's later writes keep it. Each case is checked
// right after the close and (on a cloud bucket) on a fresh volume.
TEST_P(VolumeTest, ModesAndTimesSetWhileAFileIsWrittenLandOnThatFile) {
  if (CacheChecked()) {
    GTEST_SKIP() << Label() << ": refuses mode and time changes by design";
  }
  enum class Change { kThroughTheDescriptor, kByNameWhileOpen };
  struct Case {
    const char* what;
    Change change;
    bool renamed_away;  // the open name is renamed to "moved" and a new file made under it
  };
  const Case kCases[] = {
      {"through the descriptor", Change::kThroughTheDescriptor, false},
      {"by name while a descriptor writes", Change::kByNameWhileOpen, false},
      {"through a descriptor whose name went to another file", Change::kThroughTheDescriptor, true},
  };
  constexpr time_t kOld = 1400000000;
  struct Expected {
    std::string path, bytes;
    mode_t mode;
    bool old_time;
  };
  std::vector<Expected> expected;
  for (size_t i = 0; i < std::size(kCases); ++i) {
    const Case& c = kCases[i];
    SCOPED_TRACE(c.what);
    const std::string dir = "w" + std::to_string(i) + "/";
    ASSERT_EQ(mkdir(M(dir).c_str(), 0755), 0) << strerror(errno);
    const int fd = open(M(dir + "f").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0) << strerror(errno);
    ASSERT_EQ(write(fd, "first", 5), 5) << strerror(errno);
    std::string changed = dir + "f";
    if (c.renamed_away) {
      ASSERT_EQ(rename(M(dir + "f").c_str(), M(dir + "moved").c_str()), 0) << strerror(errno);
      ASSERT_TRUE(WriteFile(M(dir + "f"), "other"));
      ASSERT_EQ(chmod(M(dir + "f").c_str(), 0600), 0) << strerror(errno);
      changed = dir + "moved";
      expected.push_back({dir + "f", "other", 0600, false});
    }
    const struct timespec times[2] = {{kOld, 0}, {kOld, 0}};
    if (c.change == Change::kThroughTheDescriptor) {
      EXPECT_EQ(fchown(fd, getuid(), getgid()), 0) << strerror(errno);
      EXPECT_EQ(fchmod(fd, 0640), 0) << strerror(errno);
    } else {
      Run({"chmod", "640", M(changed)});
    }
    // A later write keeps the mode; the times are set after the last write, as tar does.
    ASSERT_EQ(write(fd, "+later", 6), 6) << strerror(errno);
    if (c.change == Change::kThroughTheDescriptor) {
      EXPECT_EQ(futimens(fd, times), 0) << strerror(errno);
    } else {
      EXPECT_EQ(utimensat(AT_FDCWD, M(changed).c_str(), times, 0), 0) << strerror(errno);
    }
    struct stat st {};
    EXPECT_EQ(fstat(fd, &st), 0) << strerror(errno);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_mtime, kOld);
    EXPECT_EQ(close(fd), 0) << strerror(errno);
    expected.push_back({changed, "first+later", 0640, true});
  }
  auto check = [&](const char* when) {
    for (const Expected& e : expected) {
      SCOPED_TRACE(e.path + ", " + when);
      const struct stat st = LstatOf(M(e.path));
      EXPECT_EQ(st.st_mode & 07777, e.mode);
      if (e.old_time) {
        EXPECT_EQ(st.st_mtime, kOld);
      } else {
        EXPECT_NE(st.st_mtime, kOld);
      }
      EXPECT_EQ(ReadFile(M(e.path)), e.bytes);
    }
  };
  check("right after the closes");
  if (Cloud()) {
    RemountFresh();
    if (HasFatalFailure())
      return;
    check("on a fresh volume");
  }
}

// Changes of mode by name while other threads open, write and close the file again and again:
// each change answers 0 and the mode set last is the file's, in the running mount and (on a
// cloud bucket) on a fresh volume; no change is lost to a writer's close under way.
TEST_P(VolumeTest, ModeChangesByNameRacingWritersOfTheFileAreKept) {
  if (CacheChecked()) {
    GTEST_SKIP() << Label() << ": refuses mode and time changes by design";
  }
  ASSERT_TRUE(WriteFile(M("raced"), "start"));
  std::atomic<bool> stop{false};
  std::atomic<int> writer_failures{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < 3; ++w) {
    writers.emplace_back([&] {
      while (!stop.load()) {
        const int fd = open(M("raced").c_str(), O_WRONLY);
        if (fd < 0 || pwrite(fd, "start", 5, 0) != 5 || close(fd) != 0) {
          writer_failures.fetch_add(1);
        }
      }
    });
  }
  const mode_t kModes[] = {0600, 0640, 0604, 0644};
  int failures = 0;
  for (int i = 0; i < 200; ++i) {
    if (chmod(M("raced").c_str(), kModes[i % std::size(kModes)]) != 0) {
      ++failures;
    }
  }
  stop.store(true);
  for (std::thread& t : writers) {
    t.join();
  }
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(writer_failures.load(), 0);
  const mode_t last = kModes[199 % std::size(kModes)];
  EXPECT_EQ(LstatOf(M("raced")).st_mode & 07777, last);
  if (Cloud()) {
    RemountFresh();
    if (HasFatalFailure())
      return;
    EXPECT_EQ(LstatOf(M("raced")).st_mode & 07777, last);
    EXPECT_EQ(ReadFile(M("raced")), "start");
  }
}

// cp -a of a tree in which files have names in several directories (a file with names in x, in
// x/y and at the tree's top; another with names in two sibling directories): every directory
// shows the mode and times of its source, in the running mount right after cp and on a fresh
// volume. cp sets a directory's mode and times once its entries are in, and a link made later
// into another directory (or a store of a child still ending behind its close) must not give
// the directory the copy's time again. (After a remount x showed the time of the copy.)
TEST_P(VolumeTest, CopyWithHardLinksKeepsTheModesAndTimesOfEveryDirectory) {
  if (CacheChecked()) {
    GTEST_SKIP() << Label() << ": refuses mode and time changes by design";
  }
  struct Dir {
    const char* name;
    mode_t mode;
    time_t mtime;
  };
  const Dir kDirs[] = {
      {"", 0755, 1400000000}, {"x", 0750, 1400000100},  {"x/y", 0711, 1400000200},
      {"p", 0700, 1400000300}, {"q", 0775, 1400000400}, {"q/r", 0755, 1400000500},
  };
  const std::string root = S("linked");
  for (const Dir& d : kDirs) fs::create_directories(root + "/" + d.name);
  struct Name {
    const char* first;
    std::vector<const char*> others;
  };
  const Name kFiles[] = {
      {"x/a", {"x/y/a2", "top-a"}},
      {"p/b", {"q/r/b2"}},
      {"x/y/plain", {}},
      {"q/plain", {}},
  };
  std::map<std::string, std::string> data;  // first name -> bytes
  int seed = 0;
  for (const Name& f : kFiles) {
    data[f.first] = RandomBytes(1000 + 100 * seed, seed);
    ++seed;
    ASSERT_TRUE(WriteFile(root + "/" + f.first, data[f.first]));
    ASSERT_EQ(chmod((root + "/" + f.first).c_str(), 0640), 0);
    for (const char* other : f.others)
      ASSERT_EQ(::link((root + "/" + f.first).c_str(), (root + "/" + other).c_str()), 0) << other;
  }
  // Directory modes and times set last, from the leaves up, as a tree left by earlier work.
  for (auto it = std::rbegin(kDirs); it != std::rend(kDirs); ++it) {
    const std::string dir = root + "/" + it->name;
    ASSERT_EQ(chmod(dir.c_str(), it->mode), 0) << it->name;
    const struct timespec times[2] = {{it->mtime, 0}, {it->mtime, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, dir.c_str(), times, 0), 0) << it->name;
  }
  Run({"cp", "-a", root, M("linked")});
  auto check = [&](const char* when) {
    for (const Dir& d : kDirs) {
      SCOPED_TRACE(std::string("directory '") + d.name + "', " + when);
      const struct stat st = LstatOf(M("linked/" + std::string(d.name)));
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      EXPECT_EQ(st.st_mode & 07777, d.mode);
      EXPECT_EQ(st.st_mtime, d.mtime);
    }
    for (const Name& f : kFiles) {
      std::vector<const char*> names = f.others;
      names.push_back(f.first);
      for (const char* name : names) {
        SCOPED_TRACE(std::string(name) + ", " + when);
        EXPECT_TRUE(ReadFile(M("linked/" + std::string(name))) == data[f.first]);
        EXPECT_EQ(LstatOf(M("linked/" + std::string(name))).st_nlink, names.size());
      }
    }
  };
  check("right after cp");
  if (Cloud()) {
    RemountFresh();
    if (HasFatalFailure()) return;
    check("on a fresh volume");
  }
}

// As tar unpacks: directories made 0777, filled with files (whose uploads end behind their
// closes) and a symbolic link, then given their mode (0755) and an old time once their entries are in. The mode
// and time set last are what every look shows: right after, for as long as the uploads take to
// end and the directories' attribute stores take to land (polled), and on a fresh volume. (A
// directory showed 0777 and the unpack's time for minutes, live, and after a remount.)
TEST_P(VolumeTest, DirectoryModesAndTimesSetAfterItWasFilledStay) {
  if (CacheChecked()) {
    GTEST_SKIP() << Label() << ": refuses mode and time changes by design";
  }
  constexpr time_t kOld = 1400000000;
  const std::vector<std::string> dirs = {"u", "u/v", "u/v/w", "u/z"};
  const std::string data = RandomBytes(300000, 9);
  ASSERT_TRUE(WriteFile(S("f"), data));
  for (const std::string& d : dirs) {
    ASSERT_EQ(::mkdir(M(d).c_str(), 0777), 0) << d << ": " << strerror(errno);
    ASSERT_EQ(chmod(M(d).c_str(), 0777), 0) << d;
    for (int i = 0; i < 4; ++i) Run({"cp", S("f"), M(d + "/f" + std::to_string(i))});
    ASSERT_EQ(::symlink("f0", M(d + "/link").c_str()), 0) << strerror(errno);
  }
  // From the leaves up, as tar's delayed directory attributes go.
  for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) {
    ASSERT_EQ(chmod(M(*it).c_str(), 0755), 0) << *it;
    const struct timespec times[2] = {{kOld, 0}, {kOld, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, M(*it).c_str(), times, 0), 0) << *it;
  }
  auto wrong = [&] {
    std::vector<std::string> paths;
    for (const std::string& d : dirs) paths.push_back(M(d));
    return ModeOrTimeNotAsSet(paths, 0755, kOld);
  };
  EXPECT_EQ(wrong(), "") << "right after";
  if (!Cloud()) return;
  // While the uploads end and the attribute stores land, and a while after.
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(BucketHolds("u/z/f" + std::to_string(i), data, 120));
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(12);
  while (std::chrono::steady_clock::now() < until) {
    const std::string shown = wrong();
    if (!shown.empty()) {
      ADD_FAILURE() << "live: " << shown;
      break;
    }
    Run({"ls", "-lR", M("u")});  // listings of the directories, as a user's look
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  RemountFresh();
  if (HasFatalFailure()) return;
  EXPECT_EQ(wrong(), "") << "on a fresh volume";
}

// A shell's ">>" onto a name that does not exist yet creates the file, and a second one
// appends.
TEST_P(VolumeTest, AppendRedirectionCreatesThenAppends) {
  Run({"bash", "-c", "echo one >> '" + M("log") + "'"});
  EXPECT_TRUE(BucketHolds("log", "one\n"));
  Run({"bash", "-c", "echo two >> '" + M("log") + "'"});
  EXPECT_EQ(ReadFile(M("log")), "one\ntwo\n");
  EXPECT_TRUE(BucketHolds("log", "one\ntwo\n"));
}

TEST_P(VolumeTest, MakeAndRemoveDirectories) {
  Run({"mkdir", "-p", M("x/y/z")});
  Run({"mkdir", "-p", M("x/y/z")});  // existing directories are fine with -p
  EXPECT_TRUE(Eventually([&] { return Bucket().IsDirectory("x/y/z"); }));
  RunFails({"mkdir", M("x")}, "File exists");
  ASSERT_TRUE(WriteFile(S("f"), "f\n"));
  Run({"cp", S("f"), M("x/y/z/f")});
  Run({"cp", S("f"), M("x/f")});
  RunFails({"rmdir", M("x/y")}, "Directory not empty");
  RunFails({"mkdir", "-p", M("x/f/sub")}, "Not a directory");
  Run({"rm", "-r", M("x")});
  EXPECT_TRUE(NamesIn(volume_->mount()).empty());
  EXPECT_TRUE(Eventually([&] { return Bucket().Names("").empty(); })) << "deletes are queued";
  RunFails({"rm", M("x")}, "No such file or directory");
  Run({"mkdir", M("x")});  // the name is free again
  Run({"rmdir", M("x")});
  EXPECT_TRUE(Eventually([&] { return !Bucket().Exists("x"); }));
}

TEST_P(VolumeTest, ListingShowsSizesAndTimes) {
  struct Case {
    const char* name;
    size_t size;
    const char* when;
    long long epoch;
  };
  const Case kCases[] = {
      {"empty", 0, "1999-12-31 23:59:59 UTC", 946684799},
      {"small", 10, "2001-02-03 04:05:06 UTC", 981173106},
      {"large", 300001, "2038-01-19 03:14:08 UTC", 2147483648LL},  // past 32-bit seconds
  };
  for (const Case& c : kCases) {
    ASSERT_TRUE(WriteFile(S(c.name), RandomBytes(c.size, 3)));
    Run({"cp", S(c.name), M(c.name)});
    RUN_OR_SKIP_UNSUPPORTED("utimes", {"touch", "-d", c.when, M(c.name)});
  }
  Run({"mkdir", M("dir")});
  std::istringstream listing(Run({"ls", "-la", "--time-style=+%s", volume_->mount()}));
  std::map<std::string, std::pair<std::string, std::string>> seen;  // name -> (size, mtime)
  std::map<std::string, char> types;
  std::string line;
  while (std::getline(listing, line)) {
    std::istringstream fields(line);
    std::string perms, links, owner, group, size, mtime, name;
    if (fields >> perms >> links >> owner >> group >> size >> mtime && std::getline(fields, name)) {
      name = name.substr(1);
      seen[name] = {size, mtime};
      types[name] = perms[0];
    }
  }
  EXPECT_EQ(types["."], 'd');
  EXPECT_EQ(types[".."], 'd');
  EXPECT_EQ(types["dir"], 'd');
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(seen.count(c.name), 1u);
    EXPECT_EQ(types[c.name], '-');
    EXPECT_EQ(seen[c.name].first, std::to_string(c.size));
    EXPECT_EQ(seen[c.name].second, std::to_string(c.epoch));
    if (Local()) {
      EXPECT_EQ(static_cast<long long>(LstatOf(B(c.name)).st_mtime), c.epoch);
    }
  }
}

// Listings span many reply buffers, and rm -r deletes while it reads the directory.
TEST_P(VolumeTest, LargeDirectoryListsCompletelyAndRemoves) {
  constexpr int kEntries = 2000;
  // The objects come first: a directory the mount has listed shows another client's new
  // objects only once its cached listing expires.
  PutAndList("big", "entry-with-a-fairly-long-name-", kEntries, "");
  // rm goes at the service's pace (Azurite took 19 puts a second from 16 writers on a loaded
  // machine, and rm removed 10 names a second): it may take as long as it keeps removing names.
  const pid_t rm = StartProgram({"rm", "-r", M("big")}, S("rm.log"));
  ASSERT_GT(rm, 0);
  int status = -1;
  const bool ended = WhileProgressing(
      [&] {
        int ws = 0;
        if (waitpid(rm, &ws, WNOHANG) != rm) return false;
        status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
        return true;
      },
      [&] {
        // Once the names are gone, rm's rmdir may wait for the queued deletes below it.
        const size_t names = NamesIn(M("big")).size();
        return names != 0 ? kEntries + names : Bucket().Names("big").size();
      });
  if (!ended) {
    kill(rm, SIGKILL);
    waitpid(rm, nullptr, 0);
  }
  ASSERT_TRUE(ended) << "rm -r removed nothing for 20 s: " << ReadFile(S("rm.log"));
  EXPECT_EQ(status, 0) << ReadFile(S("rm.log"));
  // The deletes are queued and go at the queue's pace: the wait lasts while they go.
  EXPECT_TRUE(WhileProgressing([&] { return !Bucket().Exists("big"); },
                               [&] { return Bucket().Names("big").size(); }))
      << Bucket().Names("big").size() << " objects of the removed directory stay";
}

// A directory listed again and again with `ls -l` shows each change of a file's attributes at
// the very next listing: the attributes a listing hands the kernel (which then answers stat
// from them) are never those kept from before a change made through the mount (mode, times,
// a truncate, a write) or one a listing found in the bucket (another client's rewrite).
TEST_P(VolumeTest, EachListingShowsTheLatestAttributesOfItsFiles) {
  Run({"mkdir", M("w")});
  for (const char* name : {"a", "b", "c", "d", "e"}) {
    ASSERT_TRUE(WriteFile(M(std::string("w/") + name), "1234")) << name;
  }
  RUN_OR_SKIP_UNSUPPORTED("chmod", {"chmod", "0600", M("w/a")});
  struct Case {
    const char* label;
    const char* name;
    bool cloud_only;
    std::function<void()> change;
    std::function<void(const struct stat&)> check;
  };
  const Case kCases[] = {
      {"chmod", "a", false, [&] { ASSERT_EQ(chmod(M("w/a").c_str(), 0640), 0) << errno; },
       [](const struct stat& st) { EXPECT_EQ(st.st_mode & 07777, 0640u); }},
      {"modification time set",
       "b",
       false,
       [&] {
         const struct timespec times[2] = {{1500000000, 0}, {1500000000, 0}};
         ASSERT_EQ(utimensat(AT_FDCWD, M("w/b").c_str(), times, 0), 0) << errno;
       },
       [](const struct stat& st) { EXPECT_EQ(st.st_mtime, 1500000000); }},
      {"truncate", "c", false, [&] { ASSERT_EQ(truncate(M("w/c").c_str(), 9), 0) << errno; },
       [](const struct stat& st) { EXPECT_EQ(st.st_size, 9); }},
      {"write",
       "d",
       false,
       [&] {
         const int fd = open(M("w/d").c_str(), O_WRONLY | O_APPEND);
         ASSERT_GE(fd, 0) << errno;
         EXPECT_EQ(write(fd, "56789", 5), 5);
         EXPECT_EQ(close(fd), 0) << errno;
       },
       [](const struct stat& st) { EXPECT_EQ(st.st_size, 9); }},
      {"another client's rewrite found by a listing",
       "e",
       true,
       [&] {
         ASSERT_TRUE(Bucket().Put("w/e", "another client's bytes"));
         ASSERT_EQ(setxattr(M("w").c_str(), "user.qb.dircacheReset", "path", 4, 0), 0) << errno;
       },
       [](const struct stat& st) { EXPECT_EQ(st.st_size, 22); }},
  };
  for (const Case& c : kCases) {
    if (c.cloud_only && !Cloud()) continue;
    SCOPED_TRACE(c.label);
    // Listed twice: the second listing is answered from what the first one built.
    Run({"ls", "-l", M("w")});
    Run({"ls", "-l", M("w")});
    c.change();
    Run({"ls", "-l", M("w")});
    const struct stat st = LstatOf(M(std::string("w/") + c.name));
    ASSERT_TRUE(S_ISREG(st.st_mode)) << "no file after the listing";
    c.check(st);
  }
}

TEST_P(VolumeTest, StatShowsModesOwnersAndTimes) {
  ASSERT_TRUE(WriteFile(S("f"), "data\n"));
  Run({"cp", S("f"), M("f")});
  Run({"mkdir", M("d")});
  RUN_OR_SKIP_UNSUPPORTED("utimes", {"touch", M("new")});  // touch creates an empty file
  EXPECT_EQ(Line({"stat", "-c", "%F", M("f")}), "regular file");
  EXPECT_EQ(Line({"stat", "-c", "%F", M("new")}), "regular empty file");
  EXPECT_EQ(Line({"stat", "-c", "%F", M("d")}), "directory");
  std::string owner = std::to_string(getuid()) + ":" + std::to_string(getgid());
  for (const char* name : {"f", "d", "new"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(Line({"stat", "-c", "%u:%g", M(name)}), owner);
  }

  struct ModeCase {
    const char* name;
    const char* mode;
  };
  const ModeCase kModes[] = {{"f", "600"}, {"f", "640"}, {"f", "755"}, {"f", "444"},
                             {"f", "4755"}, {"d", "750"}, {"d", "711"}, {"d", "1777"}};
  for (const ModeCase& c : kModes) {
    SCOPED_TRACE(std::string(c.name) + " " + c.mode);
    RUN_OR_SKIP_UNSUPPORTED("chmod", {"chmod", c.mode, M(c.name)});
    EXPECT_EQ(Line({"stat", "-c", "%a", M(c.name)}), c.mode);
    if (Local()) {
      EXPECT_EQ(Line({"stat", "-c", "%a", B(c.name)}), c.mode);
    }
  }
  Run({"chmod", "644", M("f")});
  Run({"chmod", "755", M("d")});

  // Cloud buckets keep the access time for the mount's life (their records hold none): a
  // change of it alone is done, and shown.
  bool epoch_not_applied = false;
  struct TimeCase {
    std::vector<std::string> touch;  // touch options before the file
    const char* format;              // stat format of the time that must change
    const char* expected;
  };
  const TimeCase kTimes[] = {
      {{"-d", "2001-02-03 04:05:06 UTC"}, "%Y", "981173106"},
      {{"-m", "-d", "2010-06-07 08:09:10 UTC"}, "%Y", "1275898150"},
      {{"-a", "-d", "2012-01-01 00:00:00 UTC"}, "%X", "1325376000"},
      {{"-a", "-d", "2012-01-01 00:00:00 UTC"}, "%Y", "1275898150"},  // keeps the mtime
      {{"-d", "1970-01-01 00:00:00 UTC"}, "%Y", "0"},
      {{"-d", "2100-03-04 05:06:07 UTC"}, "%Y", "4107819967"},
  };
  for (const TimeCase& c : kTimes) {
    SCOPED_TRACE(Join(c.touch) + " " + c.format);
    std::vector<std::string> argv = {"touch"};
    argv.insert(argv.end(), c.touch.begin(), c.touch.end());
    argv.push_back(M("f"));
    RUN_OR_SKIP_UNSUPPORTED("utimes", argv);
    if (Cloud() && std::string(c.expected) == "0") {
      epoch_not_applied = true;  // said at the end, once the other cases have run
      continue;
    }
    EXPECT_EQ(Line({"stat", "-c", c.format, M("f")}), c.expected);
    if (Local()) {
      EXPECT_EQ(Line({"stat", "-c", c.format, B("f")}), c.expected);
    }
  }
  // A directory's time can be set as well.
  Run({"touch", "-d", "2005-05-05 05:05:05 UTC", M("d")});
  EXPECT_EQ(Line({"stat", "-c", "%Y", M("d")}), "1115269505");
  if (Cloud()) {
    // A fresh volume reads modes and times from the bucket; stored records carry no owner, so
    // the owner shown is the mounting user.
    RemountFresh();
    struct Kept {
      const char* name;
      const char* mode;
      const char* mtime;
    };
    const Kept kKept[] = {
        {"f", "644", "4107819967"}, {"d", "755", "1115269505"}, {"new", nullptr, nullptr}};
    for (const Kept& k : kKept) {
      SCOPED_TRACE(std::string("fresh volume: ") + k.name);
      EXPECT_EQ(Line({"stat", "-c", "%u:%g", M(k.name)}), owner);
      if (k.mode != nullptr) {
        EXPECT_EQ(Line({"stat", "-c", "%a", M(k.name)}), k.mode);
        EXPECT_EQ(Line({"stat", "-c", "%Y", M(k.name)}), k.mtime);
      }
    }
  }
  if (epoch_not_applied) {
    GTEST_SKIP() << Label() << ": a time of 1970-01-01 00:00:00 is not applied yet (the metadata "
                               "cache reads a zero time as no change)";
  }
}

TEST_P(VolumeTest, SymbolicLinksReadBack) {
  ASSERT_TRUE(WriteFile(S("t"), "target data\n"));
  Run({"mkdir", "-p", M("sub/deeper")});
  Run({"cp", S("t"), M("target")});
  Run({"cp", S("t"), M("sub/deeper/inner")});
  struct Case {
    const char* link;
    const char* target;
    bool dangling;
  };
  const Case kCases[] = {
      {"link", "target", false},
      {"sub/up", "../target", false},
      {"down", "sub/deeper/inner", false},
      {"dirlink", "sub", false},
      {"dangling", "missing", true},
      // A target off the volume reads back as written (it read back as "///...").
      {"absolute", "/nonexistent-quillbridge-target/f", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.link);
    // The front end shows the ENOTSUP of symlink as "Operation not permitted".
    if (Unsupported({"ln", "-s", c.target, M(c.link)}, "Operation not permitted")) {
      GTEST_SKIP() << Label() << ": symlink is not served by its file system yet";
    }
    EXPECT_EQ(Line({"readlink", M(c.link)}), c.target);
    EXPECT_EQ(Line({"stat", "-c", "%F", M(c.link)}), "symbolic link");
    if (Local()) {
      // The bucket holds a link with the same target.
      EXPECT_TRUE(S_ISLNK(LstatOf(B(c.link)).st_mode));
      // (A target off the volume is stored behind two more slashes: the same path.)
      const std::string stored = Line({"readlink", B(c.link)});
      EXPECT_EQ(c.target[0] == '/' ? stored.substr(stored.find_first_not_of('/') - 1) : stored,
                c.target);
    }
    if (c.dangling) {
      RunFails({"cat", M(c.link)}, "No such file or directory");
      // ls -l asks for the link's own attributes (lgetxattr), which answered ENOENT for the
      // target that is not there: "ls: ...: No such file or directory".
      const ProgramResult ls = RunProgram({"ls", "-l", M(c.link)});
      EXPECT_EQ(ls.status, 0) << ls.err;
      EXPECT_EQ(ls.err, "");
      RunFails({"getfattr", "-h", "-n", "user.none", M(c.link)}, "No such attribute");
    } else if (std::string(c.link) != "dirlink") {
      EXPECT_EQ(Run({"cat", M(c.link)}), "target data\n");
    }
  }
  EXPECT_EQ(Line({"ls", M("dirlink/")}), "deeper");
  RunFails({"ln", "-s", "other", M("link")}, "File exists");
  // Removing a link leaves its target; removing the target leaves a dangling link.
  Run({"rm", M("link"), M("dangling")});
  EXPECT_TRUE(Bucket().Exists("target"));
  EXPECT_EQ(LstatOf(M("dangling")).st_mode, 0u);
  if (Local()) {
    // On S3 a link is a record among the hidden attribute objects, not an object of its own.
    EXPECT_TRUE(Eventually([&] { return !Bucket().Exists("dangling"); }));
  }
  Run({"rm", M("target")});
  EXPECT_EQ(Line({"readlink", M("sub/up")}), "../target");
  RunFails({"cat", M("sub/up")}, "No such file or directory");
  if (Cloud()) {
    // A volume that reads the links from the bucket shows the same targets.
    RemountFresh();
    EXPECT_EQ(Line({"readlink", M("sub/up")}), "../target");
    EXPECT_EQ(Line({"readlink", M("absolute")}), "/nonexistent-quillbridge-target/f");
  }
}

// A link whose text is the key of a file at the top of the bucket ("a/f1"), copied in by
// cp -a before the file exists: cp keeps the link's owner with lchown while the link still
// names nothing (the change is the link's own, never its target's), the file stays a file with
// its bytes and the link a link to it, on the mount and on a fresh mount that reads both back
// from the bucket alone.
TEST_P(VolumeTest, ALinkMadeBeforeTheFileItNamesLeavesTheFileAFile) {
  if (CacheChecked()) {
    GTEST_SKIP() << Label() << ": cp -a sets modes and times, which its minimal store refuses";
  }
  const std::string data = RandomBytes(7919, 31);
  fs::create_directories(S("tree/a"));
  ASSERT_TRUE(WriteFile(S("tree/a/f1"), data));
  fs::create_symlink("a/f1", S("tree/link-to-f1"));
  // The front end shows the ENOTSUP of symlink as "Operation not permitted".
  if (Unsupported({"cp", "-a", S("tree/link-to-f1"), S("tree/a"), M("")},
                  "Operation not permitted")) {
    GTEST_SKIP() << Label() << ": symlink is not served by its file system yet";
  }
  auto check = [&](bool local_tree) {
    EXPECT_TRUE(S_ISREG(LstatOf(M("a/f1")).st_mode));
    EXPECT_EQ(ReadFile(M("a/f1")), data);
    EXPECT_TRUE(S_ISLNK(LstatOf(M("link-to-f1")).st_mode));
    EXPECT_EQ(Line({"readlink", M("link-to-f1")}), "a/f1");
    EXPECT_EQ(ReadFile(M("link-to-f1")), data);
    if (local_tree) {
      Run({"diff", "-r", "--no-dereference", S("tree"), M("")});
    }
  };
  check(true);
  EXPECT_TRUE(BucketHolds("a/f1", data));
  if (Cloud()) {
    SCOPED_TRACE("fresh mount");
    RemountFresh();  // (with a scratch directory of its own)
    check(false);
  }
}

TEST_P(VolumeTest, UserExtendedAttributesRoundTrip) {
  ASSERT_TRUE(WriteFile(S("f"), "x\n"));
  Run({"cp", S("f"), M("f")});
  Run({"mkdir", M("d")});
  struct Case {
    const char* file;
    const char* name;
    const char* value;     // as setfattr takes it
    const char* readback;  // getfattr --only-values -e text output
  };
  const Case kCases[] = {
      {"f", "user.color", "blue", "blue"},
      {"f", "user.long.name.with.dots", "a value with spaces", "a value with spaces"},
      {"d", "user.on-dir", "dir value", "dir value"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.file) + " " + c.name);
    RUN_OR_SKIP_UNSUPPORTED("setxattr", {"setfattr", "-n", c.name, "-v", c.value, M(c.file)});
    EXPECT_EQ(Run({"getfattr", "--only-values", "-n", c.name, M(c.file)}), c.readback);
  }
  // Binary values travel unchanged.
  Run({"setfattr", "-n", "user.bin", "-v", "0x00ff107f80", M("f")});
  const std::string kBinary("\x00\xff\x10\x7f\x80", 5);
  EXPECT_EQ(Run({"getfattr", "--only-values", "-n", "user.bin", M("f")}), kBinary);
  EXPECT_NE(Run({"getfattr", "-e", "hex", "-n", "user.bin", M("f")}).find("user.bin=0x00ff107f80"),
            std::string::npos);
  char buf[64] = {};
  if (Local()) {
    // The bucket's file carries the attributes.
    ssize_t n = getxattr(B("f").c_str(), "user.color", buf, sizeof(buf));
    EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "blue");
  }

  // Listing names every user attribute; replacing and removing work.
  std::string dump = Run({"getfattr", "-d", M("f")});
  for (const char* name : {"user.color=\"blue\"", "user.long.name.with.dots", "user.bin"}) {
    EXPECT_NE(dump.find(name), std::string::npos) << name << " not in\n" << dump;
  }
  Run({"setfattr", "-n", "user.color", "-v", "green", M("f")});
  EXPECT_EQ(Run({"getfattr", "--only-values", "-n", "user.color", M("f")}), "green");
  Run({"setfattr", "-x", "user.color", M("f")});
  RunFails({"getfattr", "-n", "user.color", M("f")}, "No such attribute");
  RunFails({"setfattr", "-x", "user.never-set", M("f")}, "No such attribute");
  if (Local()) {
    EXPECT_LT(getxattr(B("f").c_str(), "user.color", buf, sizeof(buf)), 0);
  }
  // Attributes follow the file through a rename.
  Run({"mv", M("f"), M("g")});
  EXPECT_EQ(Run({"getfattr", "--only-values", "-n", "user.bin", M("g")}), kBinary);
}

// Attributes travel as Windows-style extended attributes, where a zero-length value means
// removal: the volume refuses an empty value with EINVAL rather than dropping the attribute.
TEST_P(VolumeTest, UserExtendedAttributeWithEmptyValueIsRefused) {
  ASSERT_TRUE(WriteFile(S("f"), "x\n"));
  Run({"cp", S("f"), M("f")});
  RUN_OR_SKIP_UNSUPPORTED("setxattr", {"setfattr", "-n", "user.kept", "-v", "value", M("f")});
  RunFails({"setfattr", "-n", "user.empty", "-v", "", M("f")}, "Invalid argument");
  RunFails({"setfattr", "-n", "user.kept", "-v", "", M("f")}, "Invalid argument");
  EXPECT_EQ(Run({"getfattr", "--only-values", "-n", "user.kept", M("f")}), "value");
  RunFails({"getfattr", "-n", "user.empty", M("f")}, "No such attribute");
  if (Local()) {
    char buf[16];
    EXPECT_EQ(getxattr(B("f").c_str(), "user.kept", buf, sizeof(buf)), 5);
  }
}

// A directory's modification time changes when an entry is made in it or taken out of it
// (make and ls -lt rely on it): each step starts from an old time set with touch. A removed
// name stays gone, also on a fresh mount of the bucket, and the directory's new time is what
// that mount shows.
TEST_P(VolumeTest, ADirectoryTimeChangesWithItsEntries) {
  Run({"mkdir", M("d")});
  Run({"mkdir", M("elsewhere")});
  struct Case {
    const char* what;
    std::vector<std::string> argv;
  };
  const Case kCases[] = {
      {"mkdir", {"mkdir", M("d/sub")}},
      {"create", {"cp", "/dev/null", M("d/f")}},
      {"rm", {"rm", M("d/f")}},
      {"rmdir", {"rmdir", M("d/sub")}},
      {"symlink", {"ln", "-s", "target", M("d/link")}},
      // The parent of a removed link changes as that of a removed file.
      {"rm of a symlink", {"rm", M("d/link")}},
      {"create again", {"cp", "/dev/null", M("d/moved")}},
      {"mv out", {"mv", M("d/moved"), M("elsewhere/moved")}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    RUN_OR_SKIP_UNSUPPORTED("utimes", {"touch", "-d", "2005-05-05 05:05:05 UTC", M("d")});
    ASSERT_EQ(Line({"stat", "-c", "%Y", M("d")}), "1115269505");
    Run(c.argv);
    EXPECT_NE(Line({"stat", "-c", "%Y", M("d")}), "1115269505");
  }
  EXPECT_EQ(NamesIn(M("d")), std::set<std::string>{});
  if (Cloud()) {
    RemountFresh();
    EXPECT_EQ(NamesIn(M("d")), std::set<std::string>{});
    EXPECT_EQ(NamesIn(M("elsewhere")), std::set<std::string>{"moved"});
    EXPECT_NE(Line({"stat", "-c", "%Y", M("d")}), "1115269505");
  }
  // A name removed just before a create in the same directory stays gone.
  Run({"cp", "/dev/null", M("d/f")});
  Run({"sh", "-c", "rm '" + M("d/f") + "' && cp /dev/null '" + M("d/g") + "'"});
  EXPECT_EQ(NamesIn(M("d")), (std::set<std::string>{"g"}));
  if (Cloud()) {
    RemountFresh();
    EXPECT_EQ(NamesIn(M("d")), (std::set<std::string>{"g"}));
  }
}

// touch opens the file for writing before it sets a time: neither that open nor a change of
// the access time alone (cloud buckets keep it for the mount's life only) may replace the
// modification time set just before. Run a few times, since the open, the time set and the
// handle's release race with each other.
TEST_P(VolumeTest, AModificationTimeSetStaysThroughLaterTouches) {
  if (CacheChecked()) {
    GTEST_SKIP() << Label() << ": time changes are refused by its minimal store";
  }
  ASSERT_TRUE(WriteFile(M("f"), "data\n"));
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    RUN_OR_SKIP_UNSUPPORTED("utimes", {"touch", "-m", "-d", "2010-06-07 08:09:10 UTC", M("f")});
    Run({"touch", "-a", "-d", "2012-01-01 00:00:00 UTC", M("f")});
    EXPECT_EQ(Line({"stat", "-c", "%Y", M("f")}), "1275898150");
    Run({"touch", "-d", "2001-02-03 04:05:06 UTC", M("f")});
    EXPECT_EQ(Line({"stat", "-c", "%Y", M("f")}), "981173106");
  }
  if (Cloud()) {
    RemountFresh();
    EXPECT_EQ(Line({"stat", "-c", "%Y", M("f")}), "981173106");
  }
}

// Whichever came last decides a file's modification time: a write after a time was set (or
// after the file was made with attributes of its own) gives it the time of the write, a time
// set after the write wins over it. A remount with an empty record store shows the same, and
// the mode set on the file stays through the writes. Both while the attributes still wait to be
// stored and after a remount stored them.
TEST_P(VolumeTest, TheLastOfAWriteAndATimeSetDecidesTheModificationTime) {
  if (CacheChecked()) {
    GTEST_SKIP() << Label() << ": time changes are refused by its minimal store";
  }
  constexpr char kSetTime[] = "2020-01-01 00:00:00 UTC";
  constexpr char kSetSeconds[] = "1577836800";
  constexpr char kLaterSetTime[] = "2001-02-03 04:05:06 UTC";
  constexpr char kLaterSetSeconds[] = "981173106";
  struct Case {
    const char* name;
    bool set_before;    // touch -d before the append
    bool stored_first;  // a remount stores the attributes before the append
    bool set_after;     // touch -d after the append
  };
  const Case kCases[] = {
      {"set-append", true, false, false},
      {"set-stored-append", true, true, false},
      // Only the mode and the create's own time are kept: the append's time still replaces
      // the time the create stored.
      {"mode-stored-append", false, true, false},
      {"append-set", false, false, true},
      {"set-stored-append-set", true, true, true},
  };
  const auto prepare = [&](bool stored_first) {
    for (const Case& c : kCases) {
      if (c.stored_first != stored_first) continue;
      SCOPED_TRACE(c.name);
      ASSERT_TRUE(WriteFile(M(c.name), "a\n"));
      RUN_OR_SKIP_UNSUPPORTED("chmod", {"chmod", "640", M(c.name)});
      if (c.set_before) {
        RUN_OR_SKIP_UNSUPPORTED("utimes", {"touch", "-d", kSetTime, M(c.name)});
        EXPECT_EQ(Line({"stat", "-c", "%a %Y", M(c.name)}), std::string("640 ") + kSetSeconds);
      }
    }
  };
  prepare(true);
  if (HasFatalFailure() || IsSkipped()) return;
  if (Cloud()) {
    RemountFresh();
    if (HasFatalFailure()) return;
  }
  prepare(false);
  if (HasFatalFailure() || IsSkipped()) return;
  // Every time the bucket kept so far is at least a second older than the appends.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  const int64_t written = static_cast<int64_t>(::time(nullptr));
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Run({"bash", "-c", "echo b >> '" + M(c.name) + "'"});
    if (c.set_after) Run({"touch", "-d", kLaterSetTime, M(c.name)});
  }
  const auto check = [&](const char* when) {
    for (const Case& c : kCases) {
      SCOPED_TRACE(std::string(when) + ": " + c.name);
      EXPECT_EQ(ReadFile(M(c.name)), "a\nb\n");
      EXPECT_EQ(Line({"stat", "-c", "%a %s", M(c.name)}), "640 4");
      const std::string shown = Line({"stat", "-c", "%Y", M(c.name)});
      if (c.set_after) {
        EXPECT_EQ(shown, kLaterSetSeconds) << "the write's time won over a time set after it";
        continue;
      }
      const int64_t mtime = std::stoll(shown);
      EXPECT_GE(mtime, written) << "an earlier time won over the write's";
      EXPECT_LE(mtime, written + 60);
    }
  };
  check("this mount");
  if (Cloud()) {
    RemountFresh();
    if (HasFatalFailure()) return;
    check("fresh mount");
  }
}

// Every write gives the file the time of the write at once, also one that keeps the size: a
// rewrite of the same length after O_TRUNC, an ftruncate, an O_TRUNC open alone and a one-byte
// write in place each show a modification and a change time of the write, on the descriptor
// before its close and by name after it, and a fresh mount shows the same modification time
// (make, rsync and backup tools decide by it). Before, the rewrite kept the stored time on the
// bucket, and truncations and in-place writes changed the times only at the upload, or never.
TEST_P(VolumeTest, EveryWriteSetsItsTimesAtOnceAndTheBucketKeepsThem) {
  enum class Change { kRewrite, kTruncate, kNone, kPoke };
  struct Case {
    const char* name;
    int flags;
    Change change;
    const char* after;  // the file's bytes after the change
  };
  const std::string before(100, 'a');
  const std::string rewritten(100, 'b');
  const std::string truncated(40, 'a');
  const std::string poked = std::string(10, 'a') + "X" + std::string(89, 'a');
  const Case kCases[] = {
      {"rewrite", O_WRONLY | O_TRUNC, Change::kRewrite, rewritten.c_str()},
      {"ftruncate", O_WRONLY, Change::kTruncate, truncated.c_str()},
      {"otrunc", O_WRONLY | O_TRUNC, Change::kNone, ""},
      {"poke", O_WRONLY, Change::kPoke, poked.c_str()},
  };
  for (const Case& c : kCases) ASSERT_TRUE(WriteFile(M(c.name), before));
  if (Cloud()) {
    for (const Case& c : kCases) ASSERT_TRUE(BucketHolds(c.name, before)) << c.name;
    RemountFresh();  // the files are stored objects, read back from the bucket
    if (HasFatalFailure()) return;
  }
  // Every time kept so far is at least a second older than the changes.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  const int64_t written = static_cast<int64_t>(::time(nullptr));
  const auto of_the_write = [&](const struct stat& st) {
    return st.st_mtime >= written && st.st_mtime <= written + 60 && st.st_ctime >= written &&
           st.st_ctime <= written + 60;
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const int fd = open(M(c.name).c_str(), c.flags);
    ASSERT_GE(fd, 0) << strerror(errno);
    switch (c.change) {
      case Change::kRewrite:
        EXPECT_EQ(write(fd, rewritten.data(), rewritten.size()),
                  static_cast<ssize_t>(rewritten.size()));
        break;
      case Change::kTruncate:
        EXPECT_EQ(ftruncate(fd, static_cast<off_t>(truncated.size())), 0) << strerror(errno);
        break;
      case Change::kNone:
        break;
      case Change::kPoke:
        EXPECT_EQ(pwrite(fd, "X", 1, 10), 1);
        break;
    }
    struct stat st {};
    ASSERT_EQ(fstat(fd, &st), 0) << strerror(errno);
    EXPECT_TRUE(of_the_write(st)) << "open: mtime " << st.st_mtime << " ctime " << st.st_ctime
                                  << ", written at " << written;
    EXPECT_EQ(close(fd), 0);
    st = LstatOf(M(c.name));
    EXPECT_TRUE(of_the_write(st)) << "closed: mtime " << st.st_mtime << " ctime " << st.st_ctime
                                  << ", written at " << written;
    EXPECT_EQ(ReadFile(M(c.name)), c.after);
  }
  if (Cloud()) {
    for (const Case& c : kCases) EXPECT_TRUE(BucketHolds(c.name, c.after)) << c.name;
    RemountFresh();
    if (HasFatalFailure()) return;
    for (const Case& c : kCases) {
      SCOPED_TRACE(std::string("fresh mount: ") + c.name);
      const struct stat st = LstatOf(M(c.name));
      EXPECT_GE(st.st_mtime, written) << "the bucket kept an older time than the write's";
      EXPECT_LE(st.st_mtime, written + 60);
      EXPECT_EQ(ReadFile(M(c.name)), c.after);
    }
  }
}

// A truncation that leaves the size as it is changes no time: truncate(1) (an open and an
// ftruncate), truncate(2) of the name and ftruncate(2) of a descriptor to the file's own size
// keep its modification time in the running mount, after a listing of its directory and on a
// fresh mount, and its change time (on a cloud bucket the one stored, as a fresh mount shows
// it). One that changes the size gives the file the time of the truncation, and that stays
// too. Before, a truncation to the own size showed a new time that the bucket never got: a
// listing, or a fresh mount, brought the old one back.
TEST_P(VolumeTest, ATruncationToTheOwnSizeKeepsTheTimes) {
  if (CacheChecked()) {
    GTEST_SKIP() << Label() << ": refuses time changes by design";
  }
  enum class How { kProgram, kName, kDescriptor };
  struct Case {
    const char* name;
    size_t size;  // before
    How how;
    size_t to;
  };
  const Case kCases[] = {
      {"program-same", 100, How::kProgram, 100},
      {"name-same", 100, How::kName, 100},
      {"fd-same", 100, How::kDescriptor, 100},
      {"fd-empty-same", 0, How::kDescriptor, 0},
      {"program-shorter", 100, How::kProgram, 40},
      {"name-longer", 100, How::kName, 150},
      {"fd-shorter", 100, How::kDescriptor, 40},
  };
  constexpr time_t kOld = 1400000000;
  for (const Case& c : kCases) {
    ASSERT_TRUE(WriteFile(M(c.name), std::string(c.size, 'a')));
    const struct timespec times[2] = {{kOld, 0}, {kOld, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, M(c.name).c_str(), times, 0), 0) << strerror(errno);
  }
  if (Cloud()) {
    for (const Case& c : kCases) ASSERT_TRUE(BucketHolds(c.name, std::string(c.size, 'a')));
    RemountFresh();  // the files and their times as the bucket keeps them
    if (HasFatalFailure()) return;
  }
  std::map<std::string, struct stat> before;
  for (const Case& c : kCases) {
    before[c.name] = LstatOf(M(c.name));
    ASSERT_EQ(before[c.name].st_mtime, kOld) << c.name;
  }
  // The change times kept so far are at least a second older than the truncations.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  const int64_t truncated = static_cast<int64_t>(::time(nullptr));
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string path = M(c.name);
    switch (c.how) {
      case How::kProgram:
        Run({"truncate", "-s", std::to_string(c.to), path});
        break;
      case How::kName:
        EXPECT_EQ(truncate(path.c_str(), static_cast<off_t>(c.to)), 0) << strerror(errno);
        break;
      case How::kDescriptor: {
        const int fd = open(path.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0) << strerror(errno);
        EXPECT_EQ(ftruncate(fd, static_cast<off_t>(c.to)), 0) << strerror(errno);
        EXPECT_EQ(close(fd), 0);
        break;
      }
    }
  }
  auto check = [&](const char* when, bool ctime_too) {
    for (const Case& c : kCases) {
      SCOPED_TRACE(std::string(c.name) + ", " + when);
      const struct stat st = LstatOf(M(c.name));
      EXPECT_EQ(st.st_size, static_cast<off_t>(c.to));
      if (c.to == c.size) {
        EXPECT_EQ(st.st_mtim.tv_sec, before[c.name].st_mtim.tv_sec);
        EXPECT_EQ(st.st_mtim.tv_nsec, before[c.name].st_mtim.tv_nsec);
        if (ctime_too) {
          EXPECT_EQ(st.st_ctim.tv_sec, before[c.name].st_ctim.tv_sec);
          EXPECT_EQ(st.st_ctim.tv_nsec, before[c.name].st_ctim.tv_nsec);
        }
      } else {
        EXPECT_GE(st.st_mtime, truncated);
        EXPECT_LE(st.st_mtime, truncated + 60);
        if (ctime_too) {
          EXPECT_GE(st.st_ctime, truncated);
        }
      }
    }
  };
  // (A cloud volume shows a change time of a write open's own on the running mount.)
  check("after the truncations", Local());
  Run({"ls", "-l", volume_->mount()});
  check("after a listing", Local());
  if (Cloud()) {
    for (const Case& c : kCases) {
      std::string bytes(std::min(c.size, c.to), 'a');
      bytes.resize(c.to, '\0');
      EXPECT_TRUE(BucketHolds(c.name, bytes)) << c.name;
    }
    RemountFresh();
    if (HasFatalFailure()) return;
    check("on a fresh mount", true);
  }
}

// A create keeps every mode bit it is given: the kernel has already taken the caller's umask
// off, so 0777 under umask 0 stays 0777 and the setuid, setgid and sticky bits stay, for a file
// as for a directory. Before, the service took its own umask off a file's mode and dropped the
// three bits (0755 in each case). A fresh mount of a cloud bucket shows the nine permission
// bits and the sticky bit: the attribute records keep no others (as for a chmod).
TEST_P(VolumeTest, ACreateKeepsEveryModeBitItIsGiven) {
  if (CacheChecked()) {
    GTEST_SKIP() << Label() << ": refuses mode changes by design";
  }
  struct Case {
    const char* name;
    bool directory;
    mode_t mask;  // the caller's umask
    mode_t mode;  // asked for
    mode_t shown;
  };
  const Case kCases[] = {
      {"open", false, 0, 0777, 0777},       {"masked", false, 022, 0777, 0755},
      {"private", false, 077, 0666, 0600},  {"setuid", false, 0, 04755, 04755},
      {"setgid", false, 0, 02755, 02755},   {"sticky", false, 0, 01755, 01755},
      {"dir-open", true, 0, 0777, 0777},    {"dir-sticky", true, 0, 01777, 01777},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const mode_t old_mask = umask(c.mask);
    if (c.directory) {
      EXPECT_EQ(mkdir(M(c.name).c_str(), c.mode), 0) << strerror(errno);
    } else {
      const int fd = open(M(c.name).c_str(), O_CREAT | O_EXCL | O_WRONLY, c.mode);
      EXPECT_GE(fd, 0) << strerror(errno);
      if (fd >= 0) {
        EXPECT_EQ(close(fd), 0);
      }
    }
    umask(old_mask);
  }
  auto check = [&](const char* when, mode_t kept) {
    for (const Case& c : kCases) {
      SCOPED_TRACE(std::string(when) + ": " + c.name);
      EXPECT_EQ(LstatOf(M(c.name)).st_mode & 07777, c.shown & kept);
      if (Local()) {
        EXPECT_EQ(LstatOf(B(c.name)).st_mode & 07777, c.shown);
      }
    }
  };
  check("on the mount", 07777);
  if (Cloud()) {
    EXPECT_TRUE(Eventually([&] { return Bucket().Names("").size() == std::size(kCases); },
                           std::chrono::seconds(30)));
    RemountFresh();
    if (HasFatalFailure()) return;
    check("after a remount with an empty record store", 01777);
  }
}

// A hard-linked file's change time moves when one of its names goes, by rm or by a rename of
// another file over it, as its other names show; before, they kept the time of the link.
TEST_P(VolumeTest, RemovingANameOfAHardLinkedFileChangesItsChangeTime) {
  if (CacheChecked()) {
    GTEST_SKIP() << Label() << ": hard links are refused by its minimal store";
  }
  ASSERT_TRUE(WriteFile(M("a"), "linked\n"));
  Run({"ln", M("a"), M("b")});
  Run({"ln", M("a"), M("c")});
  ASSERT_TRUE(WriteFile(M("s"), "other\n"));
  struct Case {
    const char* what;
    std::vector<std::string> argv;
    const char* shown_by;  // a name that stays
  };
  const Case kCases[] = {
      {"rm of a name", {"rm", M("a")}, "b"},
      {"mv over a name", {"mv", M("s"), M("b")}, "c"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    // The time of the link or of the step before is at least a second older than this one.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    const int64_t changed = static_cast<int64_t>(::time(nullptr));
    Run(c.argv);
    // Each name is a node of its own in the kernel: the mount drops the other names' cached
    // attributes before the change is answered.
    EXPECT_GE(LstatOf(M(c.shown_by)).st_ctime, changed);
    EXPECT_EQ(ReadFile(M(c.shown_by)), "linked\n");
  }
  EXPECT_EQ(ReadFile(M("b")), "other\n");
  EXPECT_EQ(LstatOf(M("c")).st_nlink, 1u);
}

// utimensat keeps the access time it is given beside another modification time; an access
// time set alone (a time or now) with the modification time left is no error and leaves it;
// times keep their nanoseconds to the tenth of a microsecond (the unit of the front end's
// times). Before, cloud buckets showed the modification time as access time and refused the
// access time alone with ENOTSUP.
// The seconds of the precise system clock, as the mount reads it for a time of now: time(2)
// reads the coarse clock, which lags it by up to a tick and so may still show the second
// before one the mount has already given.
int64_t PreciseNowSeconds() {
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<int64_t>(now.tv_sec);
}

TEST_P(VolumeTest, AccessTimesAreKeptApartFromModificationTimes) {
  if (CacheChecked()) {
    GTEST_SKIP() << Label() << ": time changes are refused by its minimal store";
  }
  ASSERT_TRUE(WriteFile(M("f"), "data\n"));
  constexpr long kNow = -1;  // the access time is the time of the call
  struct Case {
    const char* what;
    struct timespec atime, mtime;          // given
    long atime_sec, atime_nsec;            // shown (kNow: the time of the call)
    long mtime_sec, mtime_nsec;
  };
  const Case kCases[] = {
      {"both", {1900000000, 0}, {1950000000, 0}, 1900000000, 0, 1950000000, 0},
      {"access time alone", {1800000000, 5}, {0, UTIME_OMIT}, 1800000000, 0, 1950000000, 0},
      {"modification time alone", {0, UTIME_OMIT}, {1700000000, 0}, 1800000000, 0, 1700000000, 0},
      {"nanoseconds", {1600000000, 123456789}, {1650000000, 987654321}, 1600000000, 123456700,
       1650000000, 987654300},
      {"access time now", {0, UTIME_NOW}, {0, UTIME_OMIT}, kNow, 0, 1650000000, 987654300},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    const struct timespec times[2] = {c.atime, c.mtime};
    const int64_t called = PreciseNowSeconds();
    ASSERT_EQ(utimensat(AT_FDCWD, M("f").c_str(), times, 0), 0) << strerror(errno);
    const struct stat st = LstatOf(M("f"));
    if (c.atime_sec == kNow) {
      EXPECT_GE(st.st_atim.tv_sec, called);
      EXPECT_LE(st.st_atim.tv_sec, PreciseNowSeconds());
    } else {
      EXPECT_EQ(st.st_atim.tv_sec, c.atime_sec);
      EXPECT_EQ(st.st_atim.tv_nsec, c.atime_nsec);
    }
    EXPECT_EQ(st.st_mtim.tv_sec, c.mtime_sec);
    EXPECT_EQ(st.st_mtim.tv_nsec, c.mtime_nsec);
  }
  EXPECT_EQ(ReadFile(M("f")), "data\n");
  // A name removed and made again is a new file: the access time set on the old one is gone.
  ASSERT_TRUE(WriteFile(M("g"), "old\n"));
  const struct timespec old_access[2] = {{1500000000, 0}, {0, UTIME_OMIT}};
  ASSERT_EQ(utimensat(AT_FDCWD, M("g").c_str(), old_access, 0), 0) << strerror(errno);
  EXPECT_EQ(LstatOf(M("g")).st_atim.tv_sec, 1500000000);
  Run({"rm", M("g")});
  ASSERT_TRUE(WriteFile(M("g"), "new\n"));
  EXPECT_NE(LstatOf(M("g")).st_atim.tv_sec, 1500000000);
  if (Cloud()) {
    RemountFresh();
    if (HasFatalFailure()) return;
    const struct stat st = LstatOf(M("f"));
    EXPECT_EQ(st.st_mtim.tv_sec, 1650000000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 987654300);
  }
}

// A directory's link count is one value programs can rely on: on testLocal that of the
// directory underneath (2 and one for each subdirectory); on a cloud bucket 1 for every
// directory, made through the mount or only a prefix of another client's object, the bucket's
// top included, before and after a listing: the count that tells find and other fts users
// that the number of subdirectories is unknown (a count below the true one, as 2 + the
// subdirectories of a listing that is not complete or not current, would make them skip
// subdirectories). find without -noleaf finds every directory.
TEST_P(VolumeTest, ADirectoryLinkCountIsOneValueProgramsCanRelyOn) {
  Run({"mkdir", "-p", M("d/sub1"), M("d/sub2/deeper")});
  ASSERT_TRUE(WriteFile(M("d/f"), "f\n"));
  std::vector<std::string> dirs = {"", "d", "d/sub1", "d/sub2", "d/sub2/deeper"};
  if (Cloud()) {
    ASSERT_TRUE(Bucket().Put("other/inner/x", "x\n"));  // prefixes of another client's object
    RemountFresh();
    if (HasFatalFailure()) return;
    dirs.push_back("other");
    dirs.push_back("other/inner");
  }
  const auto check = [&](const char* when) {
    for (const std::string& dir : dirs) {
      SCOPED_TRACE(std::string(when) + ": /" + dir);
      const struct stat st = LstatOf(M(dir));
      ASSERT_TRUE(S_ISDIR(st.st_mode));
      if (Cloud()) {
        EXPECT_EQ(st.st_nlink, 1u);
      } else if (Local()) {
        EXPECT_EQ(st.st_nlink, LstatOf(B(dir)).st_nlink);
      }
    }
  };
  check("looked up");
  for (const std::string& dir : dirs) Run({"ls", "-la", M(dir)});
  check("listed");
  std::set<std::string> found;
  std::istringstream out(Run({"find", volume_->mount(), "-mindepth", "1", "-type", "d"}));
  for (std::string line; std::getline(out, line);) {
    found.insert(line.substr(volume_->mount().size() + 1));
  }
  EXPECT_EQ(found, std::set<std::string>(dirs.begin() + 1, dirs.end()));
}

// Owners are the mounting user: chown and chgrp to other ids answer 0, and every entry still
// shows the mounting user and group, on this mount and on a fresh one.
TEST_P(VolumeTest, ChownAnswersZeroAndTheMountingUserStaysTheOwner) {
  if (CacheChecked()) {
    GTEST_SKIP() << Label() << ": refuses owner changes by design";
  }
  ASSERT_TRUE(WriteFile(M("f"), "f\n"));
  Run({"mkdir", M("d")});
  const std::string owner = std::to_string(getuid()) + ":" + std::to_string(getgid());
  for (const char* name : {"f", "d"}) {
    SCOPED_TRACE(name);
    Run({"chown", "4321:4321", M(name)});
    Run({"chgrp", "4322", M(name)});
    EXPECT_EQ(Line({"stat", "-c", "%u:%g", M(name)}), owner);
  }
  if (Cloud()) {
    RemountFresh();
    if (HasFatalFailure()) return;
    for (const char* name : {"f", "d"}) {
      EXPECT_EQ(Line({"stat", "-c", "%u:%g", M(name)}), owner) << name;
    }
  }
  EXPECT_EQ(ReadFile(M("f")), "f\n");
}

// What the mount does not serve, or serves within itself alone, answers as the README says:
// device files, FIFOs and sockets are refused with ENOSYS and leave no name behind; locks
// (flock, fcntl) hold between the processes of this machine that use one mount (the kernel
// keeps them; other mounts of the bucket never see them).
TEST_P(VolumeTest, SpecialFilesAreRefusedAndLocksHoldWithinTheMount) {
  RunFails({"mkfifo", M("fifo")}, "Function not implemented");
  RunFails({"mknod", M("device"), "c", "1", "3"}, "Function not implemented");
  const std::string bind =
      "import errno, socket, sys\n"
      "s = socket.socket(socket.AF_UNIX)\n"
      "try:\n"
      "    s.bind(sys.argv[1])\n"
      "    print('bound')\n"
      "except OSError as e:\n"
      "    print(errno.errorcode[e.errno])\n";
  EXPECT_EQ(Line({"python3", "-c", bind, M("socket")}), "ENOSYS");
  EXPECT_EQ(NamesIn(volume_->mount()), std::set<std::string>{});
  ASSERT_TRUE(WriteFile(M("lock"), "held\n"));
  // The second lock of each kind is asked while the first is held, by another process.
  EXPECT_EQ(Line({"flock", "-n", M("lock"), "-c",
                  "flock -n '" + M("lock") + "' -c true && echo taken || echo refused"}),
            "refused");
  const std::string posix_lock =
      "import fcntl, os, sys\n"
      "f = open(sys.argv[1], 'r+')\n"
      "fcntl.lockf(f, fcntl.LOCK_EX | fcntl.LOCK_NB)\n"
      "pid = os.fork()\n"
      "if pid == 0:\n"
      "    g = open(sys.argv[1], 'r+')\n"
      "    try:\n"
      "        fcntl.lockf(g, fcntl.LOCK_EX | fcntl.LOCK_NB)\n"
      "        print('taken')\n"
      "    except OSError:\n"
      "        print('refused')\n"
      "    os._exit(0)\n"
      "os.waitpid(pid, 0)\n";
  EXPECT_EQ(Line({"python3", "-c", posix_lock, M("lock")}), "refused");
  EXPECT_EQ(ReadFile(M("lock")), "held\n");
}

// rm -r of a tree whose entries carry attributes (a mode from mkdir -m and chmod, a time, a
// user attribute) leaves nothing under the tree's prefix: no object and no hidden attribute
// object, whether the attributes were still waiting to be stored or already on the bucket.
TEST_P(VolumeTest, RemovingATreeLeavesNoAttributeObjectsBehind) {
  if (!Cloud()) {
    GTEST_SKIP() << "a local bucket keeps attributes in its own files";
  }
  const bool stored_first[] = {false, true};
  for (bool stored : stored_first) {
    SCOPED_TRACE(stored ? "attributes stored before the removal" : "attributes still pending");
    Run({"mkdir", "-m", "700", M("t")});
    Run({"mkdir", M("t/sub")});
    ASSERT_TRUE(WriteFile(M("t/f"), "f\n"));
    ASSERT_TRUE(WriteFile(M("t/sub/g"), "g\n"));
    RUN_OR_SKIP_UNSUPPORTED("chmod", {"chmod", "640", M("t/f")});
    Run({"touch", "-d", "2003-04-05 06:07:08 UTC", M("t/sub/g")});
    Run({"chmod", "750", M("t/sub")});
    (void)Unsupported({"setfattr", "-n", "user.k", "-v", "v", M("t/f")});
    if (stored) {
      RemountFresh();  // the unmount stores every attribute
      if (HasFatalFailure()) return;
      const auto keys = Bucket().Keys("t/");
      if (keys.has_value()) {
        bool hidden = false;
        for (const std::string& key : *keys) hidden = hidden || key.find("\xF3\xBB\xBE\x80") != std::string::npos;
        EXPECT_TRUE(hidden) << "no attribute object was stored under t/";
      }
    }
    Run({"rm", "-r", M("t")});
    EXPECT_EQ(NamesIn(volume_->mount()).count("t"), 0u);
    RemountFresh();  // the unmount waits for the deletes and the attribute writer
    if (HasFatalFailure()) return;
    EXPECT_EQ(NamesIn(volume_->mount()).count("t"), 0u);
    const auto keys = Bucket().Keys("t/");
    if (keys.has_value()) {
      EXPECT_EQ(*keys, std::set<std::string>{});
    }
    EXPECT_EQ(Bucket().Names(""), std::set<std::string>{});
  }
}

// A name longer than the volume's limit (255 bytes, what statfs reports) is refused with
// ENAMETOOLONG by every call that makes one, a rename among them; a name of 255 bytes works.
TEST_P(VolumeTest, NamesLongerThanTheLimitAreRefused) {
  ASSERT_TRUE(WriteFile(M("f"), "f\n"));
  const std::string longest(255, 'n');
  const std::string too_long(256, 'n');
  struct Case {
    const char* what;
    std::function<int(const std::string&)> call;
  };
  const Case kCases[] = {
      {"create", [](const std::string& p) {
         const int fd = open(p.c_str(), O_CREAT | O_WRONLY, 0644);
         return fd < 0 ? -1 : close(fd);
       }},
      {"mkdir", [](const std::string& p) { return ::mkdir(p.c_str(), 0755); }},
      {"rename", [&](const std::string& p) { return rename(M("f").c_str(), p.c_str()); }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    errno = 0;
    EXPECT_EQ(c.call(M(too_long)), -1);
    EXPECT_EQ(errno, ENAMETOOLONG) << strerror(errno);
  }
  EXPECT_EQ(LstatOf(M("f")).st_mode & S_IFMT, static_cast<mode_t>(S_IFREG));
  EXPECT_EQ(NamesIn(volume_->mount()), std::set<std::string>{"f"}) << volume_->Log();
  EXPECT_EQ(rename(M("f").c_str(), M(longest).c_str()), 0) << strerror(errno);
  EXPECT_EQ(ReadFile(M(longest)), "f\n");
  EXPECT_TRUE(BucketHolds(longest, "f\n"));
}

// A path as long as the service's keys allow (1,024 bytes from the bucket's root on S3, Google
// and Azure; a local bucket takes what Linux takes) is made, written, read, listed, renamed and
// removed; one byte more is refused with ENAMETOOLONG, never EINVAL (paths past about 1,000
// bytes were refused with EINVAL). A symbolic link's target, the link's content, may be as long
// as Linux allows (4,095 bytes).
TEST_P(VolumeTest, PathsUpToTheKeyLimitWorkAndLongerOnesAreTooLong) {
  const size_t limit = Cloud() ? 1024 : 3000;  // a local bucket: well past the clouds' limit
  std::string dirs;
  for (int i = 0; i < 4; ++i) dirs += std::string(200, static_cast<char>('a' + i)) + "/";
  Run({"mkdir", "-p", M(dirs)});
  std::string longest = dirs;
  while (longest.size() + 200 < limit) {
    longest += std::string(200, 'x') + "/";
    ASSERT_EQ(::mkdir(M(longest).c_str(), 0755), 0) << strerror(errno);
  }
  const std::string dir_of_longest = longest;
  longest += std::string(limit - longest.size(), 'f');
  ASSERT_EQ(longest.size(), limit);
  ASSERT_TRUE(WriteFile(M(longest), "long\n")) << strerror(errno);
  EXPECT_EQ(ReadFile(M(longest)), "long\n");
  EXPECT_EQ(LstatOf(M(longest)).st_size, 5);
  EXPECT_EQ(NamesIn(M(dir_of_longest)).size(), 1u);
  if (Cloud()) {
    EXPECT_TRUE(BucketHolds(longest, "long\n"));
    const std::string too_long = longest + "g";
    struct Case {
      const char* what;
      std::function<int()> call;
    };
    const Case kCases[] = {
        {"create",
         [&] {
           const int fd = open(M(too_long).c_str(), O_CREAT | O_WRONLY, 0644);
           return fd < 0 ? -1 : close(fd);
         }},
        {"mkdir", [&] { return ::mkdir(M(too_long).c_str(), 0755); }},
        {"rename", [&] { return rename(M(longest).c_str(), M(too_long).c_str()); }},
        {"symlink", [&] { return ::symlink("target", M(too_long).c_str()); }},
    };
    for (const Case& c : kCases) {
      SCOPED_TRACE(c.what);
      errno = 0;
      EXPECT_EQ(c.call(), -1);
      EXPECT_EQ(errno, ENAMETOOLONG) << strerror(errno);
    }
  }
  const std::string renamed = longest.substr(0, longest.size() - 1) + "r";
  EXPECT_EQ(rename(M(longest).c_str(), M(renamed).c_str()), 0) << strerror(errno);
  EXPECT_EQ(ReadFile(M(renamed)), "long\n");
  EXPECT_EQ(unlink(M(renamed).c_str()), 0) << strerror(errno);
  EXPECT_EQ(LstatOf(M(renamed)).st_mode, 0u);
  // The longest target Linux takes.
  if (CacheChecked()) return;  // its minimal store keeps no links
  std::string target;
  while (target.size() < 4095) target += std::string(200, 't').substr(0, 4095 - target.size()) + "/";
  target.resize(4095);
  ASSERT_EQ(::symlink(target.c_str(), M("link").c_str()), 0) << strerror(errno);
  std::error_code error;
  EXPECT_EQ(fs::read_symlink(M("link"), error).string(), target) << error.message();
  if (Cloud()) {
    RemountFresh();
    EXPECT_EQ(fs::read_symlink(M("link"), error).string(), target) << error.message();
    EXPECT_EQ(ReadFile(M(dirs + std::string(200, 'x') + "/missing")), "");
  }
}

// A mode, time or attribute that a call reported as set is what the mount shows and what a
// fresh mount reads: the mode and times cp -p and cp -a set on the open file before its close
// (never replaced by the time of the upload), the mode given to mkdir (with the umask), and a
// mode, a user attribute and a time changed one after the other.
TEST_P(VolumeTest, ModesTimesAndAttributesSetThroughTheMountAreKept) {
  if (CacheChecked()) {
    GTEST_SKIP() << Label() << ": mode and time changes are refused by its minimal store";
  }
  // Large enough that the upload behind the close is still running when the times are set.
  const std::string data = RandomBytes(6u << 20, 12);
  ASSERT_TRUE(WriteFile(S("src"), data));
  ASSERT_EQ(chmod(S("src").c_str(), 0640), 0);
  Run({"touch", "-d", "2003-04-05 06:07:08 UTC", S("src")});
  Run({"cp", "-p", S("src"), M("cp-p")});
  Run({"cp", "-a", S("src"), M("cp-a")});
  ASSERT_EQ(::mkdir(M("made-0700").c_str(), 0700), 0) << strerror(errno);
  Run({"bash", "-c", "umask 077 && mkdir '" + M("made-umask-077") + "'"});
  ASSERT_TRUE(WriteFile(M("changed"), "changed\n"));
  Run({"chmod", "640", M("changed")});
  const bool xattrs = !Unsupported({"setfattr", "-n", "user.k", "-v", "kept", M("changed")});
  Run({"touch", "-d", "2004-05-06 07:08:09 UTC", M("changed")});
  struct Case {
    const char* name;
    const char* mode;
    const char* mtime;  // null: not checked
  };
  const Case kCases[] = {
      {"cp-p", "640", "1049522828"},     {"cp-a", "640", "1049522828"},
      {"made-0700", "700", nullptr},     {"made-umask-077", "700", nullptr},
      {"changed", "640", "1083827289"},
  };
  auto check = [&](const char* when) {
    for (const Case& c : kCases) {
      SCOPED_TRACE(std::string(when) + ": " + c.name);
      if (Local()) {
        // cp sets the mode of a local file through its ACL attribute; the kernel is told to drop
        // what it holds for the name a moment after the answer.
        Eventually([&] { return Line({"stat", "-c", "%a", M(c.name)}) == c.mode; });
      }
      EXPECT_EQ(Line({"stat", "-c", "%a", M(c.name)}), c.mode);
      if (c.mtime != nullptr) {
        EXPECT_EQ(Line({"stat", "-c", "%Y", M(c.name)}), c.mtime);
      }
      if (Local()) {
        EXPECT_EQ(Line({"stat", "-c", "%a", B(c.name)}), c.mode);
      }
    }
    if (xattrs) {
      EXPECT_EQ(Run({"getfattr", "--only-values", "-n", "user.k", M("changed")}), "kept") << when;
    }
  };
  check("this mount");
  if (Cloud()) {
    RemountFresh();
    check("fresh mount");
  }
}

// Names that are ordinary on Linux but special elsewhere (reserved characters of Windows,
// trailing dots and spaces, device names) are kept byte for byte.
TEST_P(VolumeTest, NamesPassThroughUnchanged) {
  const char* kNames[] = {"a:b",     "q?",      "st*r",   "p|pe",    "lt<gt>", "quo\"te",
                          "tab\tx",  " lead",   "trail.", "trail ",  ".hidden", "CON",
                          "aux.txt", "\xC3\xA9t\xC3\xA9", "x\x01y"};
  std::set<std::string> expected(std::begin(kNames), std::end(kNames));
  if (Azure()) {
    // A control character other than tab does not pass through the Azure mount on Azurite:
    // the blob is stored, but Azurite answers every listing that holds its name with 500
    // (its XML writer refuses the byte), so the create cannot see its directory.
    expected.erase("x\x01y");
  }
  for (const std::string& name : expected) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(WriteFile(S("src"), "content of " + name));
    Run({"cp", S("src"), M(name)});
    EXPECT_EQ(ReadFile(M(name)), "content of " + name);
    EXPECT_TRUE(BucketHolds(name, "content of " + name));
  }
  EXPECT_EQ(NamesIn(volume_->mount()), expected);
  EXPECT_EQ(Bucket().Names(""), expected);

  // Each name renames and removes like any other (rm once answered ENOENT for a name holding a
  // character Windows reserves, and the object stayed).
  Run({"mkdir", M("moved")});
  for (const std::string& name : expected) {
    SCOPED_TRACE(name);
    ProgramResult mv = RunProgram({"mv", M(name), M("moved/" + name)});
    EXPECT_EQ(mv.status, 0) << mv.err;
    EXPECT_EQ(ReadFile(M("moved/" + name)), "content of " + name);
    ProgramResult rm = RunProgram({"rm", M("moved/" + name)});
    EXPECT_EQ(rm.status, 0) << rm.err;
    // Deletes are queued: the object goes soon after the call.
    EXPECT_TRUE(Eventually([&] { return !Bucket().Exists("moved/" + name); },
                           std::chrono::seconds(60)));
  }
  EXPECT_TRUE(NamesIn(M("moved")).empty());
  Run({"rmdir", M("moved")});

  // A backslash is a name character here, never a separator: writing "back\slash" must not
  // reach the file "slash" in the directory "back".
  Run({"mkdir", M("back")});
  ProgramResult r = RunProgram({"cp", S("src"), M("back\\slash")});
  EXPECT_FALSE(Bucket().Exists("back/slash")) << "a backslash name was written into a directory";
  if (Azure()) {
    // Azure turns a backslash of a blob name into a separator: the name is refused.
    EXPECT_NE(r.status, 0) << "a name Azure cannot hold was reported as written";
  } else if (r.status == 0) {
    EXPECT_TRUE(Bucket().Exists("back\\slash"));
  }
}

// The size and free space of `dir` as df -P shows them (1024-byte blocks), and where it is
// mounted.
struct DfLine {
  long long blocks = -1, used = -1, available = -1;
  std::string mounted_on;
};
DfLine DfOf(const std::string& dir) {
  ProgramResult r = RunProgram({"df", "-P", dir});
  EXPECT_EQ(r.status, 0) << r.err;
  std::istringstream lines(r.out);
  std::string header, line, source, capacity;
  std::getline(lines, header);
  std::getline(lines, line);
  DfLine df;
  std::istringstream(line) >> source >> df.blocks >> df.used >> df.available >> capacity >>
      df.mounted_on;
  return df;
}

// A testLocal bucket shows the file system that holds its directory; a cloud bucket, which has
// no capacity, shows the configured figures (2 PiB, 1 PiB of it free).
TEST_P(VolumeTest, DfReportsTheVolume) {
  if (CacheChecked()) {
    GTEST_SKIP() << Label() << ": statfs is refused by its minimal store";
  }
  const DfLine df = DfOf(volume_->mount());
  EXPECT_EQ(df.mounted_on, volume_->mount());
  EXPECT_GT(df.blocks, 0);
  EXPECT_GE(df.blocks, df.used);
  EXPECT_GE(df.available, 0);
  if (Cloud()) {
    EXPECT_EQ(df.blocks, 1LL << 41);
    EXPECT_EQ(df.available, 1LL << 40);
    return;
  }
  const DfLine under = DfOf(volume_->backing());
  // The volume counts whole 4 KiB blocks; others may write beside the test while it runs.
  EXPECT_GE(under.blocks - df.blocks, 0);
  EXPECT_LT(under.blocks - df.blocks, 4);
  EXPECT_LT(std::llabs(under.available - df.available), under.available / 50 + 4);
}

TEST_P(VolumeTest, RsyncCopiesATreeAndASecondRunTransfersNothing) {
  std::vector<std::string> files = MakeTree(S("tree"));
  fs::permissions(S("tree/top"), fs::perms(0750));
  fs::permissions(S("tree/a/b"), fs::perms(0700));
  fs::create_symlink("a/b/f1", S("tree/ln"));
  if (CacheChecked()) {
    // rsync -a sets modes and times, which testCacheLocal refuses.
    RUN_OR_SKIP_UNSUPPORTED("utimes", {"rsync", "-a", S("tree/"), M("tree/")});
  } else {
    Run({"rsync", "-a", S("tree/"), M("tree/")});
  }
  Run({"diff", "-r", "--no-dereference", S("tree"), M("tree")});
  for (const std::string& f : files) {
    SCOPED_TRACE(f);
    EXPECT_EQ(Line({"stat", "-c", "%a %s %Y", M("tree/" + f)}),
              Line({"stat", "-c", "%a %s %Y", S("tree/" + f)}));
  }
  EXPECT_EQ(Line({"stat", "-c", "%a", M("tree/a/b")}), "700");
  EXPECT_EQ(Line({"readlink", M("tree/ln")}), "a/b/f1");
  // Nothing changed, so nothing is sent and no item is listed.
  EXPECT_EQ(Run({"rsync", "-a", "--itemize-changes", S("tree/"), M("tree/")}), "");
  // A changed file is the only one sent, and rsync out of the volume matches.
  ASSERT_TRUE(WriteFile(S("tree/top"), "changed\n"));
  std::string items = Run({"rsync", "-a", "--itemize-changes", S("tree/"), M("tree/")});
  EXPECT_NE(items.find(" top\n"), std::string::npos) << items;
  EXPECT_EQ(items.find("f1"), std::string::npos) << items;
  Run({"rsync", "-a", M("tree/"), S("back/")});
  Run({"diff", "-r", "--no-dereference", S("tree"), S("back")});
}

// rsync run inside the mount with a list of names that lies in the mount (--files-from=LIST, a
// path relative to its working directory there) copies the listed files out. The mount's
// read-ahead reads the program's command line but never opens that list itself: the open would
// come back to the mount from inside the request it serves.
TEST_P(VolumeTest, RsyncWithAFileListInTheMountCopiesTheListedFiles) {
  Run({"mkdir", "-p", M("src")});
  const std::map<std::string, std::string> kFiles = {
      {"src/one", "one\n"}, {"src/two", "two\n"}, {"src/left", "not listed\n"}};
  for (const auto& [name, data] : kFiles) {
    ASSERT_TRUE(WriteFile(M(name), data));
  }
  ASSERT_TRUE(WriteFile(M("list"), "src/one\nsrc/two\n"));
  Run({"bash", "-c",
       "cd '" + volume_->mount() + "' && rsync -a --files-from=list . '" + S("out") + "'"});
  for (const auto& [name, data] : kFiles) {
    SCOPED_TRACE(name);
    EXPECT_EQ(ReadFile(S("out/" + name)), name == "src/left" ? "" : data);
  }
}

TEST_P(VolumeTest, ParallelDdWritersOnDistinctFiles) {
  constexpr int kWriters = 6;
  const char* kBlockSizes[] = {"4k", "16k", "64k", "128k", "1M", "3000"};
  std::vector<pid_t> writers;
  for (int i = 0; i < kWriters; ++i) {
    std::string name = "p" + std::to_string(i);
    ASSERT_TRUE(WriteFile(S(name), RandomBytes((3u << 20) + 1000u * i, 100 + i)));
  }
  for (int i = 0; i < kWriters; ++i) {
    std::string name = "p" + std::to_string(i);
    writers.push_back(StartProgram({"dd", "if=" + S(name), "of=" + M(name),
                                    std::string("bs=") + kBlockSizes[i], "status=none"},
                                   S(name + ".log")));
  }
  for (int i = 0; i < kWriters; ++i) {
    std::string name = "p" + std::to_string(i);
    SCOPED_TRACE(name);
    EXPECT_EQ(WaitProgram(writers[i], 240), 0) << ReadFile(S(name + ".log"));
  }
  for (int i = 0; i < kWriters; ++i) {
    std::string name = "p" + std::to_string(i);
    SCOPED_TRACE(name);
    Run({"cmp", S(name), M(name)});
    EXPECT_TRUE(BucketHolds(name, ReadFile(S(name)))) << "bucket object differs";
  }
}

// Threads create files side by side as tar does: open O_CREAT|O_EXCL, write, set the times and
// the mode by name while the file is open (each an open of the name that shares the open
// file), write on, close. Every call succeeds and every file holds its own bytes: the shared
// open's descriptor is closed once, never a second time when it may already be another
// thread's ("Cannot write: Bad file descriptor", one file's bytes in another).
TEST_P(VolumeTest, ParallelCreatesWithTimesAndModesSetByNameKeepEachFilesBytes) {
  if (CacheChecked()) {
    GTEST_SKIP() << "testCacheLocal refuses mode and time changes by design";
  }
  const int kThreads = 8;
  // Per thread; 600 on testLocal, where the closes are fast enough that a descriptor closed
  // twice is given to another thread in between within a few seconds of runs.
  const int kFiles = Cloud() ? 15 : 600;
  Run({"mkdir", M("par")});
  auto bytes_of = [&](int t, int i) {
    return RandomBytes(1000 + static_cast<size_t>((t * 977 + i * 131) % 9000),
                       static_cast<unsigned>(1000 + t * kFiles + i));
  };
  std::vector<std::vector<std::string>> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kFiles; ++i) {
        const std::string path = M("par/t" + std::to_string(t) + "_" + std::to_string(i));
        const std::string data = bytes_of(t, i);
        const size_t half = data.size() / 2;
        auto fail = [&](const char* call) {
          failures[t].push_back(path + ": " + call + ": " + std::strerror(errno));
        };
        const int fd = open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
        if (fd < 0) {
          fail("open");
          continue;
        }
        if (write(fd, data.data(), half) != static_cast<ssize_t>(half)) fail("write");
        const struct timespec times[2] = {{1500000000, 0}, {1500000000 + i, 0}};
        if (utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) fail("utimensat");
        if (chmod(path.c_str(), 0644) != 0) fail("chmod");
        if (write(fd, data.data() + half, data.size() - half) !=
            static_cast<ssize_t>(data.size() - half)) {
          fail("second write");
        }
        if (close(fd) != 0) fail("close");
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    for (const std::string& failure : failures[t]) ADD_FAILURE() << failure;
  }
  int wrong = 0;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kFiles; ++i) {
      const std::string name = "par/t" + std::to_string(t) + "_" + std::to_string(i);
      if (ReadFile(M(name)) != bytes_of(t, i) && ++wrong <= 5) {
        ADD_FAILURE() << name << " does not hold its own bytes";
      }
    }
  }
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(NamesIn(M("par")).size(), static_cast<size_t>(kThreads * kFiles));
}

// A directory's mode with its special bits (the sticky bit of a shared /tmp-like directory)
// and a modification time set on it (cp -a copies a tree's times last, after its entries) are
// kept: a fresh mount over an empty record store shows them from the bucket.
TEST_P(VolumeTest, ADirectorysModeBitsAndTimeAreKeptAfterARemount) {
  if (CacheChecked()) {
    GTEST_SKIP() << "testCacheLocal refuses mode and time changes by design";
  }
  struct Case {
    const char* name;
    const char* mode;  // for chmod
    mode_t expected;
  };
  const Case kCases[] = {{"sticky", "1777", 01777}, {"plain", "0750", 0750}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Run({"mkdir", M(c.name)});
    ASSERT_TRUE(WriteFile(M(std::string(c.name) + "/inside"), "x"));
    Run({"chmod", c.mode, M(c.name)});
    Run({"touch", "-m", "-d", "2011-03-04 05:06:07", M(c.name)});
  }
  // A tree copied with cp -a: the directory's time is the source's.
  fs::create_directories(S("src/dir"));
  ASSERT_TRUE(WriteFile(S("src/dir/f"), "f"));
  Run({"touch", "-m", "-d", "2012-01-02 03:04:05", S("src/dir")});
  Run({"cp", "-a", S("src/dir"), M("copied")});
  const time_t copied_time = LstatOf(S("src/dir")).st_mtime;
  auto check = [&](const char* when) {
    SCOPED_TRACE(when);
    for (const Case& c : kCases) {
      SCOPED_TRACE(c.name);
      const struct stat st = LstatOf(M(c.name));
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      EXPECT_EQ(st.st_mode & 07777, c.expected) << std::oct << (st.st_mode & 07777);
      EXPECT_EQ(st.st_mtime, 1299215167) << "2011-03-04 05:06:07 UTC";
    }
    EXPECT_EQ(LstatOf(M("copied")).st_mtime, copied_time);
  };
  check("on the mount that set them");
  if (Cloud()) {
    // Times and modes may reach the bucket behind the calls that set them.
    volume_->Stop();
    RemountFresh();
    check("after a remount over an empty record store");
  }
}

// ---- names of hard-linked files against a model ----

// Random operations on the names of a few files and directories, checked against a model of
// files (bytes and names) after each step and after a remount: files made, hard links made,
// renamed (onto free names, onto other files' names and onto other names of the same file),
// removed and written through every name, directories made and renamed while they hold names
// of hard-linked files, and descriptors whose names were removed written through before their
// close. Each check walks the tree: every name is one of the model, every name of a file reads
// its bytes, and the names of one file show one inode number and its link count.
TEST_P(VolumeTest, RandomOperationsOnHardLinkedNamesMatchAModel) {
  if (CacheChecked()) {
    GTEST_SKIP() << Label() << ": hard links are refused by its minimal store";
  }
  std::mt19937 random(20261224);
  std::map<std::string, int> name_file;  // a file's name (relative) -> file
  std::map<int, std::string> bytes;       // file -> its bytes
  std::set<std::string> dirs = {"d0", "d1", "d1/e"};
  for (const std::string& d : dirs) {
    ASSERT_EQ(mkdir(M(d).c_str(), 0755), 0) << d << ": " << strerror(errno);
  }
  int next_file = 0;
  int next_name = 0;
  auto pick = [&](size_t n) { return static_cast<size_t>(random() % n); };
  auto any_dir = [&]() {
    std::vector<std::string> all = {""};
    all.insert(all.end(), dirs.begin(), dirs.end());
    return all[pick(all.size())];
  };
  auto fresh_name = [&](const std::string& dir) {
    return (dir.empty() ? "" : dir + "/") + "n" + std::to_string(next_name++);
  };
  auto any_name = [&]() {
    auto it = name_file.begin();
    std::advance(it, static_cast<long>(pick(name_file.size())));
    return it->first;
  };
  auto names_of = [&](int file) {
    std::vector<std::string> names;
    for (const auto& [name, f] : name_file) {
      if (f == file) names.push_back(name);
    }
    return names;
  };
  auto check = [&](const std::string& when) {
    SCOPED_TRACE(when);
    std::set<std::string> expected(dirs.begin(), dirs.end());
    for (const auto& [name, file] : name_file) expected.insert(name);
    std::set<std::string> found;
    const std::string root = volume_->mount();
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
         it.increment(ec)) {
      found.insert(it->path().string().substr(root.size() + 1));
    }
    EXPECT_EQ(found, expected);
    for (const auto& [file, data] : bytes) {
      const std::vector<std::string> names = names_of(file);
      std::set<ino_t> numbers;
      for (const std::string& name : names) {
        const struct stat st = LstatOf(M(name));
        EXPECT_TRUE(S_ISREG(st.st_mode)) << name;
        EXPECT_EQ(st.st_nlink, names.size()) << name;
        numbers.insert(st.st_ino);
        EXPECT_EQ(ReadFile(M(name)), data) << name;
      }
      EXPECT_LE(numbers.size(), 1u) << "the names of one file show different inode numbers";
    }
  };
  auto forget_unnamed = [&]() {
    for (auto it = bytes.begin(); it != bytes.end();) {
      it = names_of(it->first).empty() ? bytes.erase(it) : std::next(it);
    }
  };
  constexpr int kSteps = 60;
  std::string history;
  for (int step = 0; step < kSteps && !HasFailure(); ++step) {
    const int op = name_file.size() < 3 ? 0 : static_cast<int>(pick(9));
    std::string what;
    switch (op) {
      case 0: {  // a new file
        const std::string name = fresh_name(any_dir());
        const std::string data = "file " + std::to_string(next_file) + "\n";
        what = "create " + name;
        ASSERT_TRUE(WriteFile(M(name), data)) << what;
        name_file[name] = next_file;
        bytes[next_file++] = data;
        break;
      }
      case 1: {  // a hard link
        const std::string from = any_name();
        const std::string to = fresh_name(any_dir());
        what = "ln " + from + " " + to;
        ASSERT_EQ(link(M(from).c_str(), M(to).c_str()), 0) << what << ": " << strerror(errno);
        name_file[to] = name_file[from];
        break;
      }
      case 2: {  // a rename onto a free name
        const std::string from = any_name();
        const std::string to = fresh_name(any_dir());
        what = "mv " + from + " " + to;
        ASSERT_EQ(rename(M(from).c_str(), M(to).c_str()), 0) << what << ": " << strerror(errno);
        name_file[to] = name_file[from];
        name_file.erase(from);
        break;
      }
      case 3: {  // a rename onto another name (of another file, or of the same one)
        const std::string from = any_name();
        const std::string to = any_name();
        what = "rename " + from + " onto " + to;
        ASSERT_EQ(rename(M(from).c_str(), M(to).c_str()), 0) << what << ": " << strerror(errno);
        if (name_file[from] != name_file[to]) {
          name_file[to] = name_file[from];
          name_file.erase(from);
          forget_unnamed();
        }
        break;
      }
      case 4: {  // a removal
        const std::string name = any_name();
        what = "rm " + name;
        ASSERT_EQ(unlink(M(name).c_str()), 0) << what << ": " << strerror(errno);
        name_file.erase(name);
        forget_unnamed();
        break;
      }
      case 5: {  // a write through a name: an append or a rewrite of the start
        const std::string name = any_name();
        const bool append = pick(2) == 0;
        const std::string data = append ? "+" + std::to_string(step) : "W";
        what = (append ? "append to " : "rewrite the start of ") + name;
        const int fd = open(M(name).c_str(), O_WRONLY | (append ? O_APPEND : 0));
        ASSERT_GE(fd, 0) << what << ": " << strerror(errno);
        EXPECT_EQ(append ? write(fd, data.data(), data.size()) : pwrite(fd, data.data(), 1, 0),
                  static_cast<ssize_t>(data.size()))
            << what << ": " << strerror(errno);
        EXPECT_EQ(close(fd), 0) << what << ": " << strerror(errno);
        std::string& held = bytes[name_file[name]];
        if (append) {
          held += data;
        } else {
          held[0] = 'W';
        }
        break;
      }
      case 6: {  // a descriptor whose name goes, written through before its close
        const std::string name = any_name();
        const int file = name_file[name];
        what = "write through " + name + " after its removal";
        const int fd = open(M(name).c_str(), O_RDWR | O_APPEND);
        ASSERT_GE(fd, 0) << what << ": " << strerror(errno);
        ASSERT_EQ(unlink(M(name).c_str()), 0) << what << ": " << strerror(errno);
        name_file.erase(name);
        const std::string data = "-" + std::to_string(step);
        EXPECT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()))
            << what << ": " << strerror(errno);
        struct stat st {};
        EXPECT_EQ(fstat(fd, &st), 0) << what;
        EXPECT_EQ(st.st_nlink, names_of(file).size()) << what;
        EXPECT_EQ(close(fd), 0) << what << ": " << strerror(errno);
        bytes[file] += data;
        forget_unnamed();
        break;
      }
      case 7: {  // a new directory
        const std::string parent = any_dir();
        if (std::count(parent.begin(), parent.end(), '/') >= 2) continue;
        const std::string dir = fresh_name(parent);
        what = "mkdir " + dir;
        ASSERT_EQ(mkdir(M(dir).c_str(), 0755), 0) << what << ": " << strerror(errno);
        dirs.insert(dir);
        break;
      }
      default: {  // a directory renamed, with what it holds
        std::vector<std::string> all(dirs.begin(), dirs.end());
        const std::string from = all[pick(all.size())];
        std::string parent = any_dir();
        if (parent == from || parent.compare(0, from.size() + 1, from + "/") == 0) parent = "";
        const std::string to = fresh_name(parent);
        what = "mv directory " + from + " " + to;
        ASSERT_EQ(rename(M(from).c_str(), M(to).c_str()), 0) << what << ": " << strerror(errno);
        auto moved = [&](const std::string& path) {
          return path == from || path.compare(0, from.size() + 1, from + "/") == 0
                     ? to + path.substr(from.size())
                     : path;
        };
        std::set<std::string> new_dirs;
        for (const std::string& d : dirs) new_dirs.insert(moved(d));
        dirs = new_dirs;
        std::map<std::string, int> new_names;
        for (const auto& [name, file] : name_file) new_names[moved(name)] = file;
        name_file = new_names;
        break;
      }
    }
    // A failing check names every step so far.
    history += "\n  step " + std::to_string(step) + ": " + what;
    check("after" + history);
  }
  if (Cloud() && !HasFailure()) {
    RemountFresh();
    check("after a remount, following" + history);
  }
}

// fusermount3 -u -z while a program keeps a file of the volume open takes the mount out of
// the namespace at once, but the kernel keeps the connection for that file. A SIGTERM then still
// ends the service (its stop aborts the connection it can no longer unmount) once the written
// files are stored, and the holder's file fails rather than the service staying for good.
TEST_P(VolumeTest, ATermAfterALazyUnmountEndsTheService) {
  const std::string data = RandomBytes(300000, 77);
  ASSERT_TRUE(WriteFile(S("held"), data));
  Run({"cp", S("held"), M("held")});
  const pid_t holder = StartProgram({"tail", "-f", M("held")}, S("tail.log"));
  ASSERT_GT(holder, 0);
  // tail has the file open once it printed its last lines.
  EXPECT_TRUE(
      Eventually([&] { return !ReadFile(S("tail.log")).empty(); }, std::chrono::seconds(60)));
  EXPECT_NE(RunProgram({"fusermount3", "-u", volume_->mount()}).status, 0)
      << "a plain unmount of a busy volume succeeded";
  ProgramResult lazy = RunProgram({"fusermount3", "-u", "-z", volume_->mount()});
  EXPECT_EQ(lazy.status, 0) << lazy.err;
  EXPECT_FALSE(IsTovifsMount(volume_->mount()));
  // -1: still running after StopWith's bound of a minute, killed.
  EXPECT_EQ(volume_->StopWith(SIGTERM), 0) << "SIGTERM did not end the service";
  kill(holder, SIGKILL);
  WaitProgram(holder, 30);
  EXPECT_TRUE(BucketHolds("held", data)) << "the file written before the stop was lost";
}

TEST_P(VolumeTest, DdOverwritesAndExtendsInPlace) {
  std::string expected = RandomBytes(100000, 9);
  ASSERT_TRUE(WriteFile(S("base"), expected));
  Run({"cp", S("base"), M("f")});
  struct Case {
    size_t offset;
    size_t length;
  };
  const Case kCases[] = {
      {0, 10},          // head
      {4090, 20},       // across a page edge
      {50000, 4096},    // aligned block in the middle
      {99990, 100},     // across the end: extends the file
      {200000, 5},      // past the end: leaves a hole of zeros
  };
  unsigned seed = 20;
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.length));
    std::string patch = RandomBytes(c.length, seed++);
    ASSERT_TRUE(WriteFile(S("patch"), patch));
    Run({"dd", "if=" + S("patch"), "of=" + M("f"), "bs=1", "seek=" + std::to_string(c.offset),
         "conv=notrunc", "status=none"});
    if (expected.size() < c.offset + c.length) {
      expected.resize(c.offset + c.length, '\0');
    }
    expected.replace(c.offset, c.length, patch);
    EXPECT_TRUE(BucketHolds("f", expected)) << "bucket file differs";
    ASSERT_TRUE(WriteFile(S("expected"), expected));
    Run({"cmp", S("expected"), M("f")});
  }
  // Appending and truncating through dd.
  Run({"dd", "if=" + S("patch"), "of=" + M("f"), "oflag=append", "conv=notrunc", "status=none"});
  expected += ReadFile(S("patch"));
  ASSERT_TRUE(WriteFile(S("expected"), expected));
  Run({"cmp", S("expected"), M("f")});
  Run({"dd", "if=/dev/null", "of=" + M("f"), "bs=1", "seek=1234", "status=none"});
  EXPECT_EQ(Line({"stat", "-c", "%s", M("f")}), "1234");
  EXPECT_TRUE(BucketHolds("f", expected.substr(0, 1234)));
}

// ---- one descriptor against a model of the file ----

// A file open on the mount and the bytes it must hold: every step changes both, and the
// checks read the file back through the descriptor (pread and mmap) and compare.
class ModelledFile {
 public:
  // With `twin`, a file of a local file system gets the same opens, closes and truncations,
  // so that CheckName can compare what stat and the directory show of the two. A create gives
  // both `mode`.
  explicit ModelledFile(std::string path, std::string twin = "", mode_t mode = 0644)
      : path_(std::move(path)), twin_(std::move(twin)), mode_(mode) {}
  ~ModelledFile() { Close(); }
  ModelledFile(const ModelledFile&) = delete;
  ModelledFile& operator=(const ModelledFile&) = delete;

  // Opens the file with `flags` (O_TRUNC empties the model); "" or what went wrong.
  std::string Open(int flags) {
    fd_ = open(path_.c_str(), flags, mode_);
    if (fd_ < 0) {
      return "open: " + std::string(strerror(errno));
    }
    if (!twin_.empty()) {
      twin_fd_ = open(twin_.c_str(), flags, mode_);
      if (twin_fd_ < 0) {
        return "open of the twin: " + std::string(strerror(errno));
      }
    }
    append_ = (flags & O_APPEND) != 0;
    if ((flags & O_TRUNC) != 0) {
      model_.clear();
    }
    return "";
  }
  std::string Close() {
    if (twin_fd_ >= 0) {
      close(twin_fd_);
      twin_fd_ = -1;
    }
    if (fd_ < 0) {
      return "";
    }
    const int rc = close(fd_);
    fd_ = -1;
    return rc == 0 ? "" : "close: " + std::string(strerror(errno));
  }
  // After a close: the name shows in stat (as a regular file of the model's size, with the
  // twin's mode when there is one) and in a listing of its directory, and it reads as the
  // model.
  std::string CheckName() const {
    struct stat st {};
    if (stat(path_.c_str(), &st) != 0) {
      return "stat after the close: " + std::string(strerror(errno));
    }
    if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) != model_.size()) {
      return "stat after the close: mode " + ModeText(st.st_mode) + " size " +
             std::to_string(st.st_size) + ", expected a file of " +
             std::to_string(model_.size());
    }
    if (!twin_.empty()) {
      struct stat twin {};
      if (stat(twin_.c_str(), &twin) != 0) {
        return "stat of the twin: " + std::string(strerror(errno));
      }
      if ((st.st_mode & 07777) != (twin.st_mode & 07777)) {
        return "mode " + ModeText(st.st_mode) + " after the close, the twin's " +
               ModeText(twin.st_mode);
      }
    }
    const fs::path name = fs::path(path_).filename();
    if (NamesIn(fs::path(path_).parent_path().string()).count(name.string()) == 0) {
      return "not listed in its directory after the close";
    }
    if (ReadFile(path_) != model_) {
      return "read after the close differs";
    }
    return "";
  }
  // pwrite (write on an O_APPEND descriptor, which appends wherever the offset points).
  std::string Write(uint64_t offset, const std::string& data) {
    const ssize_t n = append_ ? write(fd_, data.data(), data.size())
                              : pwrite(fd_, data.data(), data.size(), static_cast<off_t>(offset));
    if (n != static_cast<ssize_t>(data.size())) {
      return "write: " + std::to_string(n) + " " + strerror(errno);
    }
    const uint64_t at = append_ ? model_.size() : offset;
    if (model_.size() < at + data.size()) {
      model_.resize(at + data.size(), '\0');
    }
    model_.replace(at, data.size(), data);
    return "";
  }
  // A write at the end: write() after a seek to it (the descriptor's own append).
  std::string Append(const std::string& data) {
    if (!append_ && lseek(fd_, 0, SEEK_END) != static_cast<off_t>(model_.size())) {
      return "lseek: " + std::string(strerror(errno));
    }
    const ssize_t n = write(fd_, data.data(), data.size());
    if (n != static_cast<ssize_t>(data.size())) {
      return "append: " + std::to_string(n) + " " + strerror(errno);
    }
    model_ += data;
    return "";
  }
  std::string Truncate(uint64_t length) {
    if (ftruncate(fd_, static_cast<off_t>(length)) != 0) {
      return "ftruncate: " + std::string(strerror(errno));
    }
    if (twin_fd_ >= 0 && ftruncate(twin_fd_, static_cast<off_t>(length)) != 0) {
      return "ftruncate of the twin: " + std::string(strerror(errno));
    }
    model_.resize(length, '\0');
    return "";
  }
  std::string Sync() { return fsync(fd_) == 0 ? "" : "fsync: " + std::string(strerror(errno)); }

  // The size fstat shows (and the mode, the twin's when there is one) and the bytes of
  // [offset, offset + length) read with pread (the part beyond the end must read as the end
  // of the file).
  std::string Check(uint64_t offset, uint64_t length) const {
    struct stat st {};
    if (fstat(fd_, &st) != 0) {
      return "fstat: " + std::string(strerror(errno));
    }
    if (static_cast<uint64_t>(st.st_size) != model_.size()) {
      return "size " + std::to_string(st.st_size) + ", expected " + std::to_string(model_.size());
    }
    if (twin_fd_ >= 0) {
      struct stat twin {};
      if (fstat(twin_fd_, &twin) != 0) {
        return "fstat of the twin: " + std::string(strerror(errno));
      }
      if (st.st_mode != twin.st_mode) {
        return "fstat: mode " + ModeText(st.st_mode) + ", the twin's " + ModeText(twin.st_mode);
      }
    }
    std::string got;
    std::string buffer(length, '\0');
    while (got.size() < length) {
      const ssize_t n = pread(fd_, buffer.data(), length - got.size(),
                              static_cast<off_t>(offset + got.size()));
      if (n < 0) {
        return "pread: " + std::string(strerror(errno));
      }
      if (n == 0) {
        break;
      }
      got.append(buffer.data(), static_cast<size_t>(n));
    }
    return Compare("pread", offset, got);
  }
  std::string CheckAll() const { return Check(0, model_.size() + 1); }
  // The same bytes through a shared read-only mapping of the whole file.
  std::string CheckMapped(uint64_t offset, uint64_t length) const {
    if (model_.empty()) {
      return "";
    }
    void* map = mmap(nullptr, model_.size(), PROT_READ, MAP_SHARED, fd_, 0);
    if (map == MAP_FAILED) {
      return "mmap: " + std::string(strerror(errno));
    }
    offset = std::min<uint64_t>(offset, model_.size());
    length = std::min<uint64_t>(length, model_.size() - offset);
    const std::string got(static_cast<const char*>(map) + offset, length);
    munmap(map, model_.size());
    return Compare("mmap", offset, got);
  }

  // The volume was mounted again: the file is found at `path` now.
  void MountedAt(std::string path) { path_ = std::move(path); }
  // The file holds `bytes` already (it was written by other means).
  void Assume(std::string bytes) { model_ = std::move(bytes); }
  const std::string& model() const { return model_; }
  bool appending() const { return append_; }

 private:
  static std::string ModeText(mode_t mode) {
    char text[16];
    std::snprintf(text, sizeof text, "0%o", static_cast<unsigned>(mode));
    return text;
  }
  std::string Compare(const char* how, uint64_t offset, const std::string& got) const {
    const uint64_t end = std::min<uint64_t>(model_.size(), offset + got.size());
    const uint64_t want = offset < model_.size() ? end - offset : 0;
    for (uint64_t i = 0; i < std::min<uint64_t>(want, got.size()); ++i) {
      if (got[i] != model_[offset + i]) {
        return std::string(how) + ": byte " + std::to_string(offset + i) + " differs";
      }
    }
    if (got.size() != want) {
      return std::string(how) + " at " + std::to_string(offset) + ": " +
             std::to_string(got.size()) + " bytes, expected " + std::to_string(want);
    }
    return "";
  }

  std::string path_;
  std::string twin_;  // "" without a twin
  mode_t mode_;
  int fd_ = -1;
  int twin_fd_ = -1;
  bool append_ = false;
  std::string model_;
};

// Seeded random pwrite, append, ftruncate, fsync, pread and mmap reads on one descriptor,
// each followed by a check against the model; the file is closed and opened again (also
// truncating, also for appends only) at random points and, on a cloud bucket, mounted again
// once per seed over an empty record store. After each seed the bucket holds the model.
TEST_P(VolumeTest, RandomOperationsOnOneDescriptorMatchAModelOfTheFile) {
  RandomOperationsOnOneDescriptor();
}

// The same from a new, never-stored file that is first grown and cut back to nothing, closed
// and opened again after every ten operations (as `fsx -c 10` runs); after each close the
// name shows with its size, the mode of a twin on a local file system, in its directory's
// listing, and reads as the model.
TEST_P(VolumeTest, RandomOperationsClosedEveryTenFromAGrownAndCutNewFileKeepModeAndName) {
  if (CacheChecked()) {
    GTEST_SKIP() << Label() << ": refuses mode changes by design";
  }
  const mode_t old_mask = umask(022);
  std::shared_ptr<void> restore_mask(nullptr, [old_mask](void*) { umask(old_mask); });
  RandomRun run;
  run.grow_and_cut_first = true;
  run.close_every = 10;
  RandomOperationsOnOneDescriptor(run);
}

void VolumeTest::RandomOperationsOnOneDescriptor(const RandomRun& run) {
  constexpr uint64_t kMaxSize = 320 << 10;
  constexpr int kSteps = 400;
  const unsigned kSeeds[] = {11, 22, 33, 44, 55};
  // The twins live off the volume, in a directory that outlasts its remounts.
  std::string twins;
  std::shared_ptr<void> remove_twins;
  if (run.close_every > 0) {
    twins = (fs::temp_directory_path() / "tovi-e2e-twins-XXXXXX").string();
    ASSERT_NE(mkdtemp(twins.data()), nullptr) << std::strerror(errno);
    remove_twins.reset(static_cast<void*>(nullptr), [twins](void*) {
      std::error_code ec;
      fs::remove_all(twins, ec);
    });
  }
  for (const unsigned seed : kSeeds) {
    std::mt19937 random(seed);
    auto below = [&](uint64_t n) { return n == 0 ? 0 : random() % n; };
    const std::string name = "random" + std::to_string(seed);
    // With a twin, the file is created with a mode other than the one a bucket's objects show
    // without attributes, so that a mode lost on the way shows.
    ModelledFile file(M(name), twins.empty() ? std::string() : twins + "/" + name,
                      twins.empty() ? 0644 : 0640);
    std::vector<std::string> log;
    int step = 0;
    auto fail = [&](const std::string& what) {
      std::string tail;
      for (size_t i = log.size() > 25 ? log.size() - 25 : 0; i < log.size(); ++i) {
        tail += "  " + log[i] + "\n";
      }
      ADD_FAILURE() << "seed " << seed << ", operation " << step << ": " << what
                    << "\nlast operations:\n" << tail;
    };
    std::string error = file.Open(O_RDWR | O_CREAT | O_TRUNC);
    log.push_back("open O_RDWR|O_CREAT|O_TRUNC");
    const int remount_at = Cloud() ? static_cast<int>(below(kSteps)) : -1;
    for (step = 0; step < kSteps; ++step) {
      const uint64_t size = file.model().size();
      uint64_t lo = 0;  // the range checked after the step
      uint64_t hi = 0;
      std::string text;
      const unsigned kind = static_cast<unsigned>(below(100));
      if (run.grow_and_cut_first && step < 2) {
        const uint64_t to = step == 0 ? 1 + below(kMaxSize) : 0;
        text = "ftruncate " + std::to_string(to);
        error = file.Truncate(to);
        hi = std::max(size, to);
      } else if (step == remount_at) {
        text = "close, remount, open O_RDWR";
        error = file.Close();
        if (error.empty() && !BucketHolds(name, file.model())) {
          error = "the bucket does not hold the file after its close";
        }
        if (error.empty()) {
          RemountFresh();
          if (HasFatalFailure()) {
            return;
          }
          file.MountedAt(M(name));
          error = file.Open(O_RDWR);
        }
        hi = size + 1;
      } else if (kind < 30) {
        const uint64_t at = below(8) == 0 ? size + below(64 << 10) : below(size + 1);
        const uint64_t n = 1 + (below(16) == 0 ? below(128 << 10) : below(16 << 10));
        const uint64_t offset = std::min(at, kMaxSize - n);
        text = file.appending() ? "write " + std::to_string(n) + " (O_APPEND)"
                                : "pwrite " + std::to_string(n) + " at " + std::to_string(offset);
        error = file.Write(offset, RandomBytes(n, random()));
        lo = file.appending() ? size : offset;
        hi = lo + n;
      } else if (kind < 42 && size + (12 << 10) < kMaxSize) {
        const uint64_t n = 1 + below(12 << 10);
        text = "append " + std::to_string(n) + " at " + std::to_string(size);
        error = file.Append(RandomBytes(n, random()));
        lo = size;
        hi = size + n;
      } else if (kind < 54) {
        const unsigned how = static_cast<unsigned>(below(10));
        const uint64_t to = how == 0   ? 0
                            : how < 6 ? below(size + 1)
                                      : std::min(kMaxSize, size + below(64 << 10));
        text = "ftruncate " + std::to_string(to);
        error = file.Truncate(to);
        lo = std::min(size, to);
        hi = std::max(size, to);
      } else if (kind < 57) {
        text = "fsync";
        error = file.Sync();
        hi = size + 1;
      } else if (kind < 80) {
        lo = below(size + 4096);
        hi = lo + 1 + below(64 << 10);
        text = "pread " + std::to_string(hi - lo) + " at " + std::to_string(lo);
      } else if (kind < 90) {
        lo = below(size + 1);
        hi = lo + 1 + below(size - lo + 1);
        text = "mmap read " + std::to_string(hi - lo) + " at " + std::to_string(lo);
        error = file.CheckMapped(lo, hi - lo);
      } else {
        const unsigned how = static_cast<unsigned>(below(10));
        const int flags = how < 6 ? O_RDWR : how < 8 ? O_RDWR | O_APPEND : O_RDWR | O_TRUNC;
        text = std::string("close, open ") +
               (how < 6 ? "O_RDWR" : how < 8 ? "O_RDWR|O_APPEND" : "O_RDWR|O_TRUNC");
        // Opened again at once: close(2) returned before the kernel's release of the file
        // reached the volume, and the new open must still see every byte written.
        error = file.Close();
        if (error.empty() && run.close_every > 0) {
          error = file.CheckName();
        }
        if (error.empty()) {
          error = file.Open(flags);
        }
        hi = size + 1;
      }
      if (error.empty() && run.close_every > 0 && step % run.close_every == run.close_every - 1) {
        text += "; close, check the name, open O_RDWR";
        error = file.Close();
        if (error.empty()) {
          error = file.CheckName();
        }
        if (error.empty()) {
          error = file.Open(O_RDWR);
        }
        hi = std::max(hi, file.model().size() + 1);
      }
      log.push_back(std::to_string(step) + ": " + text);
      // The grown file is cut at once, as fsx does: a read-back between the two would store it.
      const bool checked = !(run.grow_and_cut_first && step == 0);
      if (error.empty() && checked) {
        // The step's range and a little around it, where old bytes would show.
        const uint64_t from = lo > 4096 ? lo - 4096 : 0;
        error = file.Check(from, hi + 4096 - from);
      }
      if (!error.empty()) {
        break;
      }
    }
    if (error.empty()) {
      error = file.CheckAll();
    }
    if (error.empty()) {
      error = file.Close();
    }
    if (error.empty() && !BucketHolds(name, file.model())) {
      error = "the bucket does not hold the file after its close";
    }
    if (!error.empty()) {
      fail(error);
      return;
    }
    EXPECT_TRUE(ReadFile(M(name)) == file.model()) << "seed " << seed << ": read back differs";
  }
}

// A file used again at once after its close: close(2) returns before the kernel's release of
// the file reaches the volume, and before its upload starts. Rounds of write and close, each
// followed without a pause by an append, a stat and a read, or an attribute set; each round
// writes other bytes and another length, so a step that started from an earlier round's object
// shows. After the rounds the mount and, after an unmount, the bucket hold the last round.
TEST_P(VolumeTest, AFileUsedAgainRightAfterItsCloseSeesItsLastWrites) {
  constexpr int kRounds = 50;
  enum class Then { kAppend, kRead, kSetAttribute };
  struct Case {
    const char* name;
    Then then;
  };
  const Case kCases[] = {
      {"append", Then::kAppend}, {"read", Then::kRead}, {"attribute", Then::kSetAttribute}};
  auto write_all = [](const std::string& path, int flags, const std::string& data) {
    const int fd = open(path.c_str(), flags, 0644);
    if (fd < 0) {
      return std::string("open: ") + strerror(errno);
    }
    const ssize_t n = write(fd, data.data(), data.size());
    const int saved = errno;
    if (close(fd) != 0) {
      return std::string("close: ") + strerror(errno);
    }
    return n == static_cast<ssize_t>(data.size()) ? std::string()
                                                  : std::string("write: ") + strerror(saved);
  };
  std::map<std::string, std::string> expected;
  // A case that fails stops at its round; the other cases still run.
  auto run_case = [&](const Case& c) {
    const std::string path = M(c.name);
    std::string& model = expected[c.name];
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      const std::string first = RandomBytes(1000 + static_cast<size_t>(round) * 37, round + 1);
      std::string error = write_all(path, O_WRONLY | O_CREAT | O_TRUNC, first);
      ASSERT_EQ(error, "");
      model = first;
      if (c.then == Then::kAppend) {
        const std::string more = RandomBytes(100 + static_cast<size_t>(round), round + 1000);
        error = write_all(path, O_WRONLY | O_APPEND, more);
        ASSERT_EQ(error, "");
        model += more;
        ASSERT_TRUE(ReadFile(path) == model) << "the appended file differs";
      } else if (c.then == Then::kRead) {
        struct stat st {};
        ASSERT_EQ(stat(path.c_str(), &st), 0) << strerror(errno);
        ASSERT_EQ(static_cast<uint64_t>(st.st_size), model.size());
        ASSERT_TRUE(ReadFile(path) == model) << "the read gave other bytes than the last written";
      } else {
        const std::string value = "v" + std::to_string(round);
        if (setxattr(path.c_str(), "user.x", value.data(), value.size(), 0) != 0) {
          if (errno == ENOTSUP && (Cloud() || CacheChecked()) && round == 0) {
            break;  // attributes not served by this file system (their own case says so)
          }
          FAIL() << "setxattr: " << strerror(errno);
        }
        char buffer[64] = {};
        const ssize_t n = getxattr(path.c_str(), "user.x", buffer, sizeof(buffer));
        ASSERT_EQ(n >= 0 ? std::string(buffer, static_cast<size_t>(n)) : strerror(errno), value);
        ASSERT_TRUE(ReadFile(path) == model) << "the file differs after the attribute was set";
      }
    }
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    run_case(c);
  }
  if (Cloud()) {
    RemountFresh();  // the unmount waits for the uploads; the new mount knows only the bucket
    if (volume_ == nullptr) {
      return;
    }
  }
  for (const auto& [name, model] : expected) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(ReadFile(M(name)) == model) << "the mount differs from the last writes";
    EXPECT_TRUE(BucketHolds(name, model)) << "the bucket differs from the last writes";
  }
}

// Reads and truncations between writes on one descriptor (of a new file, or of one that
// exists): a read that reaches the end, a truncation below bytes already written, then
// writes past the end. Reads see exactly what was written, and the close stores it.
TEST_P(VolumeTest, WritesAfterReadsAndTruncationsAreStoredExactly) {
  struct Op {
    char kind;  // 'w' pwrite, 'a' write at the end, 't' ftruncate, 'r' pread (checked)
    uint64_t offset;
    uint64_t size;
  };
  struct Case {
    const char* name;
    uint64_t existing;  // bytes of the file before the open; 0: created with O_TRUNC
    std::vector<Op> ops;
  };
  const Case kCases[] = {
      {"read-to-end-write-past", 0, {{'w', 0, 100000}, {'r', 50000, 50000}, {'w', 200000, 1000}}},
      {"read-past-end-append", 0, {{'w', 0, 100000}, {'r', 150000, 1000}, {'a', 0, 1000}}},
      {"read-middle-write-past", 0, {{'w', 0, 100000}, {'r', 1000, 100}, {'w', 200000, 1000}}},
      {"truncate-extend", 0, {{'w', 0, 100000}, {'t', 5000, 0}, {'w', 20000, 100}}},
      {"truncate-read-extend", 0,
       {{'w', 0, 100000}, {'t', 5000, 0}, {'r', 0, 30000}, {'w', 20000, 100}, {'r', 0, 30000}}},
      {"truncate-grow", 0, {{'w', 0, 100000}, {'t', 5000, 0}, {'t', 100000, 0}}},
      {"truncate-append", 0, {{'w', 0, 100000}, {'t', 5000, 0}, {'t', 100000, 0}, {'a', 0, 10}}},
      {"existing-truncate-extend", 100000, {{'t', 5000, 0}, {'w', 20000, 100}}},
      {"existing-truncate-read-extend", 100000,
       {{'t', 5000, 0}, {'r', 0, 8000}, {'w', 20000, 100}, {'r', 0, 30000}}},
      {"existing-truncate-grow", 100000, {{'t', 5000, 0}, {'t', 100000, 0}}},
      {"existing-read-to-end-write-past", 100000, {{'r', 90000, 20000}, {'w', 200000, 1000}}},
  };
  unsigned seed = 70;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ModelledFile file(M(c.name));
    if (c.existing > 0) {
      const std::string old = RandomBytes(c.existing, ++seed);
      ASSERT_TRUE(WriteFile(M(c.name), old));
      ASSERT_TRUE(BucketHolds(c.name, old));
      file.Assume(old);
      ASSERT_EQ(file.Open(O_RDWR), "");
    } else {
      ASSERT_EQ(file.Open(O_RDWR | O_CREAT | O_TRUNC), "");
    }
    for (const Op& op : c.ops) {
      SCOPED_TRACE(std::string(1, op.kind) + " " + std::to_string(op.offset));
      switch (op.kind) {
        case 'w':
          ASSERT_EQ(file.Write(op.offset, RandomBytes(op.size, ++seed)), "");
          break;
        case 'a':
          ASSERT_EQ(file.Append(RandomBytes(op.size, ++seed)), "");
          break;
        case 't':
          ASSERT_EQ(file.Truncate(op.offset), "");
          break;
        default:
          EXPECT_EQ(file.Check(op.offset, op.size), "");
      }
    }
    EXPECT_EQ(file.CheckAll(), "");
    ASSERT_EQ(file.Close(), "");
    EXPECT_TRUE(BucketHolds(c.name, file.model())) << "bucket file differs";
    EXPECT_TRUE(ReadFile(M(c.name)) == file.model()) << "read back differs";
  }
}

// Rewrites of a new file larger than its first parts, on one descriptor: of bytes whose part
// has left already (on S3 and Azure it is sent again, elsewhere the rewrite is merged at the
// close), over the border of two parts, into the zeros of a gap the file jumped, and of the
// part being filled. Reads see exactly what was written, and the close stores it.
void VolumeTest::RewritesOfPartsThatLeftAreStoredExactly() {
  constexpr uint64_t kMiB = 1 << 20;
  struct Op {
    char kind;  // 'w' pwrite, 'r' pread (checked)
    uint64_t offset;
    uint64_t size;
  };
  const Op kOps[] = {
      {'w', 0, 12 * kMiB},        // parts 1 and 2 full and written: they leave
      {'w', 100, 4096},           // inside part 1
      {'w', 5 * kMiB - 10, 20},   // over the border of parts 1 and 2
      {'w', 100, 10},             // part 1 again
      {'w', 13 * kMiB, 1000},     // a gap of 1 MiB of zeros
      // The part with the gap fills up: kept back for rewrites by default, gone at once
      // without a hold-back.
      {'w', 13 * kMiB + 1000, 3 * kMiB},
      {'w', 12 * kMiB + 7, 300},  // into the zeros
      {'w', 11 * kMiB, 2 * kMiB}, // up over the gap
      {'w', 16 * kMiB, 5000},     // the part being filled
      {'r', 0, 17 * kMiB},
  };
  unsigned seed = 150;
  ModelledFile file(M("parts-left"));
  ASSERT_EQ(file.Open(O_RDWR | O_CREAT | O_TRUNC), "");
  for (const Op& op : kOps) {
    SCOPED_TRACE(std::string(1, op.kind) + " " + std::to_string(op.offset));
    if (op.kind == 'w') {
      ASSERT_EQ(file.Write(op.offset, RandomBytes(op.size, ++seed)), "");
    } else {
      EXPECT_EQ(file.Check(op.offset, op.size), "");
    }
  }
  ASSERT_EQ(file.Close(), "");
  EXPECT_TRUE(BucketHolds("parts-left", file.model())) << "bucket file differs";
  EXPECT_TRUE(ReadFile(M("parts-left")) == file.model()) << "read back differs";
}

TEST_P(VolumeTest, RewritesOfPartsThatLeftAreStoredExactly) {
  RewritesOfPartsThatLeftAreStoredExactly();
}

// Opening with O_TRUNC, or truncating to nothing, stores nothing before the close or an
// fsync: while the new content is written the bucket keeps the old one, also across the
// close of a duplicate of the descriptor (the kernel's flush).
TEST_P(VolumeTest, TruncatingStoresNothingBeforeTheCloseOrFsync) {
  if (!Cloud()) {
    GTEST_SKIP() << "a testLocal bucket is the volume's own directory: truncations show there";
  }
  struct Case {
    const char* name;
    int flags;
    bool ftruncate_to_zero;
  };
  const Case kCases[] = {
      {"open-truncating", O_WRONLY | O_TRUNC, false},
      {"open-truncating-rdwr", O_RDWR | O_TRUNC, false},
      {"ftruncate-to-zero", O_WRONLY, true},
  };
  unsigned seed = 90;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string old = RandomBytes(50000, ++seed);
    const std::string fresh = RandomBytes(30000, ++seed);
    ASSERT_TRUE(WriteFile(M(c.name), old));
    ASSERT_TRUE(BucketHolds(c.name, old));
    const int fd = open(M(c.name).c_str(), c.flags);
    ASSERT_GE(fd, 0) << strerror(errno);
    if (c.ftruncate_to_zero) {
      ASSERT_EQ(ftruncate(fd, 0), 0) << strerror(errno);
    }
    EXPECT_EQ(close(dup(fd)), 0) << strerror(errno);
    EXPECT_TRUE(Bucket().Read(c.name) == old) << "stored before any write";
    ASSERT_EQ(write(fd, fresh.data(), 10000), 10000);
    EXPECT_TRUE(Bucket().Read(c.name) == old) << "stored during the writes";
    ASSERT_EQ(write(fd, fresh.data() + 10000, 20000), 20000);
    ASSERT_EQ(fsync(fd), 0) << strerror(errno);
    EXPECT_TRUE(Bucket().Read(c.name) == fresh) << "fsync did not store";
    EXPECT_EQ(close(fd), 0) << strerror(errno);
    EXPECT_TRUE(BucketHolds(c.name, fresh));
  }
}

// A new file that grew while open (by ftruncate or by a write) and is then cut back to
// nothing, by ftruncate or by truncate of its name, is still the created file: it keeps the
// mode it was created with, its name shows in stat and in its directory while it is open and
// after its close, and what is written after the cut is what it holds. (On Google and Azure
// the cut dropped the first upload, which counted as the create's failure: fstat lost the
// mode bits, and after the close the name answered ENOENT and its bytes were gone.)
TEST_P(VolumeTest, ANewFileGrownAndCutToNothingWhileOpenKeepsItsModeNameAndLaterBytes) {
  enum class Grow { kFtruncate, kWrite };
  enum class Cut { kFtruncate, kTruncateName };
  struct Case {
    const char* name;
    Grow grow;
    Cut cut;
    bool write_after;  // pwrite of ten bytes at 0 after the cut
  };
  const Case kCases[] = {
      {"grown-cut", Grow::kFtruncate, Cut::kFtruncate, false},
      {"grown-cut-written", Grow::kFtruncate, Cut::kFtruncate, true},
      {"written-cut", Grow::kWrite, Cut::kFtruncate, false},
      {"written-cut-written", Grow::kWrite, Cut::kFtruncate, true},
      {"grown-name-cut", Grow::kFtruncate, Cut::kTruncateName, false},
      {"written-name-cut-written", Grow::kWrite, Cut::kTruncateName, true},
  };
  const mode_t old_mask = umask(022);
  std::shared_ptr<void> restore_mask(nullptr, [old_mask](void*) { umask(old_mask); });
  const bool modes = !CacheChecked();  // that back end keeps no modes of its own
  auto mode_of = [](const struct stat& st) { return st.st_mode & 07777; };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string path = M(c.name);
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << strerror(errno);
    if (c.grow == Grow::kFtruncate) {
      ASSERT_EQ(ftruncate(fd, 100000), 0) << strerror(errno);
    } else {
      const std::string data = RandomBytes(5000, 64);
      ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()))
          << strerror(errno);
    }
    if (c.cut == Cut::kFtruncate) {
      ASSERT_EQ(ftruncate(fd, 0), 0) << strerror(errno);
    } else {
      ASSERT_EQ(truncate(path.c_str(), 0), 0) << strerror(errno);
    }
    struct stat st {};
    ASSERT_EQ(fstat(fd, &st), 0) << strerror(errno);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << std::oct << st.st_mode;
    if (modes) {
      EXPECT_EQ(mode_of(st), 0644u) << "fstat after the cut: " << std::oct << st.st_mode;
    }
    EXPECT_EQ(st.st_size, 0);
    ASSERT_EQ(stat(path.c_str(), &st), 0) << "stat while open: " << strerror(errno);
    if (modes) {
      EXPECT_EQ(mode_of(st), 0644u) << "stat while open: " << std::oct << st.st_mode;
    }
    // An append-opening create of the name finds the open file.
    const int again = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    EXPECT_GE(again, 0) << "open O_CREAT|O_APPEND while open: " << strerror(errno);
    if (again >= 0) {
      EXPECT_EQ(close(again), 0) << strerror(errno);
    }
    std::string expected;
    if (c.write_after) {
      expected = "0123456789";
      ASSERT_EQ(pwrite(fd, expected.data(), expected.size(), 0),
                static_cast<ssize_t>(expected.size()))
          << strerror(errno);
    }
    ASSERT_EQ(close(fd), 0) << strerror(errno);
    auto check_name = [&](const char* when) {
      struct stat after {};
      ASSERT_EQ(stat(path.c_str(), &after), 0) << when << ": stat: " << strerror(errno);
      EXPECT_EQ(after.st_size, static_cast<off_t>(expected.size())) << when;
      if (modes) {
        EXPECT_EQ(mode_of(after), 0644u) << when << ": " << std::oct << after.st_mode;
      }
      EXPECT_EQ(NamesIn(volume_->mount()).count(c.name), 1u) << when << ": not listed";
      EXPECT_TRUE(ReadFile(path) == expected) << when << ": the bytes differ";
    };
    check_name("after the close");
    EXPECT_TRUE(BucketHolds(c.name, expected)) << "the bucket does not hold the file";
    check_name("after the upload");
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, VolumeTest,
                         ::testing::Values(Backend::kTestLocal, Backend::kS3, Backend::kGS,
                                           Backend::kAzure, Backend::kTestCacheLocal),
                         BackendName);

// ---- Cloud buckets: the bucket-existence attribute ----

// "user.qb.zovuvBucket" answers a 32-bit 1 for any path in the mounted bucket. A read must
// answer as many bytes as the size query promised: before, the back ends reported the whole
// buffer the volume offered them (64 KiB) as the value, and every read failed with E2BIG.
class BucketAttributeVolumeTest : public VolumeTest {};

TEST_P(BucketAttributeVolumeTest, ReadAnswersTheLengthTheSizeQueryGives) {
  Run({"mkdir", "-p", M("d/e")});
  ASSERT_TRUE(WriteFile(S("f"), "x\n"));
  Run({"cp", S("f"), M("d/f")});
  const std::string kOne("\x01\x00\x00\x00", 4);
  const char* const kPaths[] = {"d", "d/e", "d/f"};
  for (const char* name : kPaths) {
    SCOPED_TRACE(name);
    EXPECT_EQ(Run({"getfattr", "--only-values", "-n", "user.qb.zovuvBucket", M(name)}), kOne);
    // getxattr(2) as programs call it: the size query, then reads with that size and more.
    const std::string path = M(name);
    EXPECT_EQ(getxattr(path.c_str(), "user.qb.zovuvBucket", nullptr, 0), 4) << strerror(errno);
    for (size_t room : {size_t{4}, size_t{64}, size_t{65536}}) {
      SCOPED_TRACE(room);
      std::vector<char> buffer(room, '\x7f');
      const ssize_t n = getxattr(path.c_str(), "user.qb.zovuvBucket", buffer.data(), room);
      ASSERT_EQ(n, 4) << strerror(errno);
      EXPECT_EQ(std::string(buffer.data(), 4), kOne);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, BucketAttributeVolumeTest,
                         ::testing::Values(Backend::kS3, Backend::kGS, Backend::kAzure),
                         BackendName);

// ---- Cloud buckets: descriptors opened before a rename ----

// A descriptor keeps its file across a rename of the file or of a directory above it, as on a
// local file system. A reader follows the object to its new name (the object moved there is
// the version it opened); a writer's later bytes and close land under the new name; a reader
// whose name is replaced by another file reads the old bytes or fails with ESTALE, never the
// new file's bytes. Before, the reads asked for the old key (gone, or the new file): EIO or
// ESTALE.
class OpenAcrossRenameVolumeTest : public VolumeTest {};

TEST_P(OpenAcrossRenameVolumeTest, ADescriptorKeepsItsFileAcrossARename) {
  enum class Kind { kReader, kReaderBelowADirectory, kReaderOfAReplacedName, kAppender };
  struct Case {
    const char* name;
    Kind kind;
    size_t read_first;  // bytes a reader reads before the rename
  };
  const Case kCases[] = {
      {"a reader, then mv f g", Kind::kReader, 0},
      {"a reader part way through, then mv f g", Kind::kReader, 4096},
      {"a reader below a directory, then mv dir dir2", Kind::kReaderBelowADirectory, 0},
      {"a reader, then mv new f", Kind::kReaderOfAReplacedName, 0},
      {"a reader part way through, then mv new f", Kind::kReaderOfAReplacedName, 4096},
      {"an appender, then mv f g", Kind::kAppender, 0},
  };
  // Every case's objects are stored before the first look-up lists the top (a name stored
  // after that listing is not seen until it expires, as after an ls of the top).
  for (int k = 1; k <= static_cast<int>(std::size(kCases)); ++k) {
    const Case& c = kCases[k - 1];
    const std::string dir = "case" + std::to_string(k);
    const std::string data = RandomBytes(300000 + k, k);
    const bool below = c.kind == Kind::kReaderBelowADirectory;
    ASSERT_TRUE(Bucket().Put(below ? dir + "/d/f" : dir + "/f", data));
    if (c.kind == Kind::kReaderOfAReplacedName) {
      ASSERT_TRUE(Bucket().Put(dir + "/new", RandomBytes(data.size(), 100 + k)));
    }
  }
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string dir = "case" + std::to_string(++n);
    const std::string data = RandomBytes(300000 + n, n);  // several reads of the kernel's
    const bool below = c.kind == Kind::kReaderBelowADirectory;
    const std::string opened = below ? dir + "/d/f" : dir + "/f";
    const std::string moved = below ? dir + "/d2/f" : dir + "/g";
    const std::string other = RandomBytes(data.size(), 100 + n);  // as long: only bytes differ
    const bool appends = c.kind == Kind::kAppender;
    const int fd = open(M(opened).c_str(), appends ? O_WRONLY | O_APPEND : O_RDONLY);
    ASSERT_GE(fd, 0) << strerror(errno);
    std::string seen(data.size(), '\0');
    if (c.read_first > 0) {
      ASSERT_EQ(pread(fd, seen.data(), c.read_first, 0), static_cast<ssize_t>(c.read_first));
    }
    switch (c.kind) {
      case Kind::kReaderBelowADirectory:
        ASSERT_EQ(rename(M(dir + "/d").c_str(), M(dir + "/d2").c_str()), 0) << strerror(errno);
        break;
      case Kind::kReaderOfAReplacedName: {
        ASSERT_EQ(rename(M(dir + "/new").c_str(), M(opened).c_str()), 0) << strerror(errno);
        // The replaced file has no name: fstat answers so (it answered ESTALE).
        struct stat st {};
        EXPECT_EQ(fstat(fd, &st), 0) << strerror(errno);
        EXPECT_EQ(st.st_nlink, 0u);
        EXPECT_EQ(st.st_size, static_cast<off_t>(data.size()));
        break;
      }
      default:
        ASSERT_EQ(rename(M(opened).c_str(), M(moved).c_str()), 0) << strerror(errno);
    }
    if (appends) {
      ASSERT_EQ(write(fd, "x\n", 2), 2) << strerror(errno);
      EXPECT_EQ(close(fd), 0) << strerror(errno);
      EXPECT_TRUE(BucketHolds(moved, data + "x\n"));
      std::this_thread::sleep_for(std::chrono::seconds(1));  // a late upload would land by now
      EXPECT_TRUE(ReadFile(M(moved)) == data + "x\n");
      EXPECT_EQ(LstatOf(M(opened)).st_mode, 0u) << "the old name came back";
      EXPECT_EQ(Bucket().Names(dir), std::set<std::string>{"g"});
      continue;
    }
    size_t done = c.read_first;
    int error = 0;
    while (done < seen.size()) {
      const ssize_t got = pread(fd, seen.data() + done, seen.size() - done, done);
      if (got <= 0) {
        error = got < 0 ? errno : 0;
        break;
      }
      done += static_cast<size_t>(got);
    }
    EXPECT_EQ(close(fd), 0) << strerror(errno);
    if (c.kind == Kind::kReaderOfAReplacedName) {
      // The old bytes, or ESTALE: never a byte of the file moved over it.
      if (error != 0) {
        EXPECT_EQ(error, ESTALE) << strerror(error);
      } else {
        EXPECT_EQ(done, data.size());
      }
      EXPECT_TRUE(seen.compare(0, done, data, 0, done) == 0)
          << "the reader of the replaced name read other bytes";
      EXPECT_TRUE(ReadFile(M(opened)) == other);
      EXPECT_TRUE(Eventually([&] { return Bucket().Names(dir) == std::set<std::string>{"f"}; }))
          << "the replaced file's object stayed";
      continue;
    }
    EXPECT_EQ(error, 0) << strerror(error);
    EXPECT_EQ(done, data.size());
    EXPECT_TRUE(seen == data) << "the reader read other bytes";
    EXPECT_TRUE(ReadFile(M(moved)) == data);
    EXPECT_EQ(LstatOf(M(opened)).st_mode, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, OpenAcrossRenameVolumeTest,
                         ::testing::Values(Backend::kS3, Backend::kGS, Backend::kAzure),
                         BackendName);

// Opens, reads and closes of a name while another thread renames fresh files over it, as
// `mv tmp f` in a loop does: every open and every read succeeds, and each open reads one
// version whole (its own size, its own bytes). The kernel opens the file it looked the name up
// to; when a rename replaced that file in between, the open answered ESTALE, and the kernel's
// one retry failed as well when a second rename came between its look-up and its open; an open
// of a file replaced while nobody had it open got ENOENT from libfuse. A read of a cloud file
// that a rename moved aside while the read ran asked for the old key and failed with ESTALE
// (on Google it read the bytes of the file renamed over it), and the object of a target whose
// last descriptor closed during the rename stayed behind under a dot name. On the local back
// ends, whose renames are instant, the attributes the kernel asks for the node of a replaced
// file (before its open) answered ENOENT, which the kernel does not retry; and the one retry
// after ESTALE could still meet a rename begun before the first answer.
class RenameOverOpenNameVolumeTest : public VolumeTest {};

TEST_P(RenameOverOpenNameVolumeTest, OpensAndReadsDuringRenamesOverTheNameGiveOneVersionWhole) {
  constexpr int kVersions = 300;
  constexpr int kReaders = 2;
  // Sizes differ from one version to the next, so that a read cut at another version's end,
  // or one that mixes two versions, shows.
  std::vector<std::string> versions;
  for (int i = 0; i <= kVersions; ++i) {
    std::string bytes = RandomBytes(20000 + static_cast<size_t>(i % 17) * 9000, 7000 + i);
    const std::string head = "version " + std::to_string(i) + "\n";
    bytes.replace(0, head.size(), head);
    versions.push_back(std::move(bytes));
  }
  ASSERT_EQ(mkdir(M("ro").c_str(), 0755), 0) << strerror(errno);
  const std::string name = M("ro/f");
  const std::string fresh = M("ro/tmp");
  ASSERT_TRUE(WriteFile(name, versions[0]));

  std::atomic<bool> renames_done{false};
  std::mutex failures_mutex;
  std::map<std::string, int> failures;  // kind of failure -> count (guarded by failures_mutex)
  auto fail = [&](const std::string& kind) {
    std::lock_guard<std::mutex> lock(failures_mutex);
    ++failures[kind];
  };
  std::thread renamer([&] {
    for (int i = 1; i <= kVersions; ++i) {
      const int fd = open(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
      if (fd < 0) {
        fail(std::string("create: ") + strerrorname_np(errno));
        break;
      }
      const std::string& bytes = versions[static_cast<size_t>(i)];
      const bool written =
          write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
      if (!written)
        fail(std::string("write: ") + strerrorname_np(errno));
      if (close(fd) != 0)
        fail(std::string("close: ") + strerrorname_np(errno));
      if (rename(fresh.c_str(), name.c_str()) != 0) {
        fail(std::string("rename: ") + strerrorname_np(errno));
        break;
      }
    }
    renames_done = true;
  });
  std::atomic<int> reads_whole{0};
  auto reader = [&] {
    std::vector<char> buffer(65536);
    while (!renames_done) {
      const int fd = open(name.c_str(), O_RDONLY);
      if (fd < 0) {
        fail(std::string("open: ") + strerrorname_np(errno));
        continue;
      }
      std::string seen;
      ssize_t got;
      while ((got = read(fd, buffer.data(), buffer.size())) > 0) {
        seen.append(buffer.data(), static_cast<size_t>(got));
      }
      if (got < 0)
        fail(std::string("read: ") + strerrorname_np(errno));
      close(fd);
      if (got < 0)
        continue;
      // The version the bytes name, which must then be whole.
      const size_t end = seen.find('\n');
      const int number = seen.rfind("version ", 0) == 0 && end != std::string::npos
                             ? std::atoi(seen.c_str() + 8)
                             : -1;
      if (number < 0 || number > kVersions || seen != versions[static_cast<size_t>(number)]) {
        fail("bytes of no one version whole (" + std::to_string(seen.size()) +
             " bytes, the first naming " + std::to_string(number) + ")");
      } else {
        ++reads_whole;
      }
    }
  };
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r)
    readers.emplace_back(reader);
  renamer.join();
  for (std::thread& r : readers)
    r.join();

  std::string listed;
  for (const auto& [kind, count] : failures) {
    listed += kind + " x" + std::to_string(count) + "; ";
  }
  EXPECT_TRUE(failures.empty()) << listed << reads_whole.load() << " reads whole";
  EXPECT_GT(reads_whole.load(), 0);
  EXPECT_TRUE(ReadFile(name) == versions[kVersions]) << "the name holds another version";
  // A replaced file a reader still had open stays under a dot name until its release, which
  // the kernel sends after close(2) has returned.
  EXPECT_TRUE(Eventually([&] { return NamesIn(M("ro")) == std::set<std::string>{"f"}; },
                         std::chrono::seconds(30)))
      << ::testing::PrintToString(NamesIn(M("ro")));
  EXPECT_TRUE(WhileProgressing([&] { return Bucket().Names("ro") == std::set<std::string>{"f"}; },
                               [&] { return Bucket().Names("ro").size(); }))
      << "objects of replaced versions stayed";
}

INSTANTIATE_TEST_SUITE_P(Backends, RenameOverOpenNameVolumeTest,
                         ::testing::Values(Backend::kTestLocal, Backend::kS3, Backend::kGS,
                                           Backend::kAzure, Backend::kTestCacheLocal),
                         BackendName);

// ---- A mount other users can use ----

// Mounted with -o allow_other: other users come in, the kernel checks their access by the modes
// shown (default_permissions), and the control attributes stay with the mounting user and root.
class AllowOtherVolumeTest : public VolumeTest {
 protected:
  std::vector<std::string> MountArgs() const override { return {"-o", "allow_other"}; }
};

// What one step of another user's process answered: "ok" or the errno's name.
std::string Outcome(bool ok) {
  if (ok) return "ok";
  const char* name = strerrorname_np(errno);
  return name != nullptr ? name : std::to_string(errno);
}

// A process of uid and gid 65534 (nobody) reads and writes what the modes allow, is refused
// the rest with EACCES, and cannot use the control attributes (EPERM), which root can.
TEST_P(AllowOtherVolumeTest, AnotherUserGetsWhatTheModesAllowAndNoControlAttributes) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root to start a process of another user";
  }
  constexpr uid_t kOther = 65534;
  // The other user reaches the mount point through the case's own directories.
  ASSERT_EQ(chmod(fs::path(volume_->mount()).parent_path().c_str(), 0711), 0) << strerror(errno);
  if (Local()) {
    ASSERT_EQ(chmod(volume_->mount().c_str(), 0755), 0) << strerror(errno);
  }
  ASSERT_EQ(LstatOf(volume_->mount()).st_mode & S_IXOTH, static_cast<mode_t>(S_IXOTH));
  Run({"mkdir", M("shared"), M("closed")});
  Run({"chmod", "777", M("shared")});
  Run({"chmod", "700", M("closed")});
  const struct {
    const char* name;
    const char* mode;
  } kFiles[] = {{"shared/public", "666"}, {"shared/private", "600"}, {"shared/readonly", "644"}};
  for (const auto& f : kFiles) {
    ASSERT_TRUE(WriteFile(M(f.name), std::string(f.name) + "\n"));
    Run({"chmod", f.mode, M(f.name)});
  }
  struct Step {
    const char* what;
    std::function<bool()> run;
    const char* expected;
  };
  auto read_file = [&](const char* name) {
    const int fd = open(M(name).c_str(), O_RDONLY);
    char buffer[64];
    const bool ok = fd >= 0 && read(fd, buffer, sizeof(buffer)) > 0;
    const int error = errno;
    if (fd >= 0) close(fd);
    errno = error;
    return ok;
  };
  auto append = [&](const char* name, int flags) {
    const int fd = open(M(name).c_str(), O_WRONLY | O_APPEND | flags, 0644);
    const bool ok = fd >= 0 && write(fd, "other\n", 6) == 6;
    const int error = errno;
    if (fd >= 0 && close(fd) != 0 && ok) return false;
    errno = error;
    return ok;
  };
  auto set_attribute = [&](const char* name, const char* attribute) {
    return setxattr(M(name).c_str(), attribute, "1", 1, 0) == 0;
  };
  const Step kSteps[] = {
      {"read a file open to all", [&] { return read_file("shared/public"); }, "ok"},
      {"append to a file open to all", [&] { return append("shared/public", 0); }, "ok"},
      {"make a file in a directory open to all", [&] { return append("shared/new", O_CREAT); },
       "ok"},
      {"read the owner's private file", [&] { return read_file("shared/private"); }, "EACCES"},
      {"write a file others may only read", [&] { return append("shared/readonly", 0); },
       "EACCES"},
      {"list the owner's closed directory",
       [&] {
         DIR* dir = opendir(M("closed").c_str());
         if (dir != nullptr) closedir(dir);
         return dir != nullptr;
       },
       "EACCES"},
      {"make a file in the owner's closed directory",
       [&] { return append("closed/mine", O_CREAT); }, "EACCES"},
      {"set a variable of the service",
       [&] { return set_attribute("shared", "user.qb.setenv.TOVI_E2E_PROBE"); }, "EPERM"},
      {"steer the read-ahead of a process",
       [&] { return set_attribute("shared", "user.tovi.ml.1.stop"); }, "EPERM"},
      // Azure answered ENOTSUP where S3 and Google answered EPERM.
      {"remove the change tracking of a directory",
       [&] { return removexattr(M("shared").c_str(), "user.qb.TrackChanges") == 0; }, "EPERM"},
      {"remove a variable of the service",
       [&] { return removexattr(M("shared").c_str(), "user.qb.setenv.TOVI_E2E_PROBE") == 0; },
       "EPERM"},
      // A local directory's top is the owner's: its modes refuse the other user first.
      {"remove a variable of the service at the top",
       [&] {
         return removexattr(volume_->mount().c_str(), "user.qb.setenv.TOVI_E2E_PROBE") == 0;
       },
       Local() ? "EACCES" : "EPERM"},
      {"remove the bucket's POSIX switch",
       [&] { return removexattr(volume_->mount().c_str(), "user.qb.bucketPosix") == 0; },
       Local() ? "EACCES" : "EPERM"},
      // It names the paths the mounting user's programs are busy with.
      {"read what the service is busy with",
       [&] {
         char value[256];
         return getxattr(volume_->mount().c_str(), "user.qb.BackgroundBusyState", value,
                         sizeof value) >= 0;
       },
       "EPERM"},
  };
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0) << strerror(errno);
  if (child == 0) {
    close(pipe_fds[0]);
    std::string report;
    if (setgroups(0, nullptr) != 0 || setgid(kOther) != 0 || setuid(kOther) != 0) {
      report = "setuid failed\n";
    } else {
      for (const Step& step : kSteps) report += Outcome(step.run()) + "\n";
    }
    const ssize_t written = write(pipe_fds[1], report.data(), report.size());
    _exit(written == static_cast<ssize_t>(report.size()) ? 0 : 1);
  }
  close(pipe_fds[1]);
  std::string report;
  char buffer[4096];
  for (ssize_t n; (n = read(pipe_fds[0], buffer, sizeof(buffer))) > 0;) report.append(buffer, n);
  close(pipe_fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::istringstream lines(report);
  for (const Step& step : kSteps) {
    std::string line;
    std::getline(lines, line);
    EXPECT_EQ(line, step.expected) << step.what;
  }
  EXPECT_EQ(ReadFile(M("shared/public")), "shared/public\nother\n");
  EXPECT_EQ(ReadFile(M("shared/new")), "other\n");
  EXPECT_EQ(LstatOf(M("closed/mine")).st_mode, 0u);
  // The mounting user (root here) passes the guard (a cloud directory then answers that it
  // keeps no service variables).
  const bool set = setxattr(M("shared").c_str(), "user.qb.setenv.TOVI_E2E_PROBE", "1", 1, 0) == 0;
  EXPECT_TRUE(set || errno != EPERM) << strerror(errno);
}

INSTANTIATE_TEST_SUITE_P(Backends, AllowOtherVolumeTest,
                         ::testing::Values(Backend::kTestLocal, Backend::kS3, Backend::kGS,
                                           Backend::kAzure),
                         BackendName);

// ---- Cloud buckets: rewrites kept aside up to a small limit, or in the bucket ----

// The volume runs with TOVI_UPLOAD_TMP_SIZE_MB set: 1 (a write that brings the rewrites kept
// aside to 1 MiB stores the file so far) or 0 (the rewrites are kept in the bucket, and a
// read of bytes they hold stores the file first).
class DeltaLimitVolumeTest : public VolumeTest {
 protected:
  virtual const char* LimitMiB() const = 0;
  void SetUp() override {
    setenv("TOVI_UPLOAD_TMP_SIZE_MB", LimitMiB(), 1);
    VolumeTest::SetUp();
  }
  void TearDown() override {
    VolumeTest::TearDown();
    unsetenv("TOVI_UPLOAD_TMP_SIZE_MB");
  }
};

class SmallDeltaLimitVolumeTest : public DeltaLimitVolumeTest {
  const char* LimitMiB() const override { return "1"; }
};

class BucketDeltaVolumeTest : public DeltaLimitVolumeTest {
  const char* LimitMiB() const override { return "0"; }
};

TEST_P(SmallDeltaLimitVolumeTest, RandomOperationsOnOneDescriptorMatchAModelOfTheFile) {
  RandomOperationsOnOneDescriptor();
}

TEST_P(BucketDeltaVolumeTest, RandomOperationsOnOneDescriptorMatchAModelOfTheFile) {
  RandomOperationsOnOneDescriptor();
}

// Rewrites of a stored file are kept in an object beside it while the file is open, and a
// crash can leave one behind: neither shows in a listing of the directory, which lists the
// file alone before, during and after the rewrites; the close stores the rewrites and removes
// its own object, and the one left by a crash stays in the bucket for the user to remove.
TEST_P(BucketDeltaVolumeTest, RewritesKeptBesideAFileNeverShowInItsDirectory) {
  const std::string marker = "." "\xF3\xBB\xBE\x80";  // what listings hide
  ASSERT_EQ(mkdir(M("kept").c_str(), 0755), 0) << strerror(errno);
  ModelledFile file(M("kept/data"));
  const std::string old = RandomBytes(300000, 131);
  ASSERT_TRUE(WriteFile(M("kept/data"), old));
  ASSERT_TRUE(BucketHolds("kept/data", old));
  const std::string left = "kept/data" + marker + "a0b1c2";
  ASSERT_TRUE(Bucket().Put(left, "rewrites of a crashed writer"));
  EXPECT_EQ(Run({"ls", "-1", "-A", M("kept")}), "data\n") << "before the rewrites";
  file.Assume(old);
  ASSERT_EQ(file.Open(O_RDWR), "");
  ASSERT_EQ(file.Write(1000, RandomBytes(5000, 132)), "");
  ASSERT_EQ(file.Write(250000, RandomBytes(70000, 133)), "");
  EXPECT_EQ(Run({"ls", "-1", "-A", M("kept")}), "data\n") << "during the rewrites";
  // Not in a local file of the mount's (kept open, its name removed): without bound there.
  size_t local_deltas = 0;
  const std::string fds = "/proc/" + std::to_string(volume_->pid()) + "/fd";
  for (const auto& fd : std::filesystem::directory_iterator(fds)) {
    std::error_code ec;
    local_deltas += std::filesystem::read_symlink(fd.path(), ec).string().find("upload-delta-") !=
                    std::string::npos;
  }
  EXPECT_EQ(local_deltas, 0u) << "the rewrites are kept in a local file";
  // A read of rewritten bytes stores them first, through the object beside the file.
  EXPECT_EQ(file.Check(0, 10000), "");
  ASSERT_EQ(file.Write(2000, RandomBytes(100, 134)), "");
  EXPECT_EQ(Run({"ls", "-1", "-A", M("kept")}), "data\n") << "after a read of rewrites";
  ASSERT_EQ(file.Close(), "");
  EXPECT_TRUE(BucketHolds("kept/data", file.model()));
  EXPECT_EQ(Run({"ls", "-1", "-A", M("kept")}), "data\n") << "after the close";
  std::set<std::string> beside;
  for (const std::string& name : Bucket().Names("kept")) {
    if (name.find(marker) != std::string::npos && name.rfind("data", 0) == 0) {
      beside.insert(name);
    }
  }
  EXPECT_EQ(beside, std::set<std::string>{"data" + marker + "a0b1c2"})
      << "the close left its own object behind, or removed the one of another writer";
}

INSTANTIATE_TEST_SUITE_P(Backends, SmallDeltaLimitVolumeTest,
                         ::testing::Values(Backend::kS3, Backend::kGS, Backend::kAzure),
                         BackendName);
INSTANTIATE_TEST_SUITE_P(Backends, BucketDeltaVolumeTest,
                         ::testing::Values(Backend::kS3, Backend::kGS, Backend::kAzure),
                         BackendName);

// ---- Cloud buckets: full parts kept back for rewrites, or sent at once ----

// The volume runs with TOVI_UPLOAD_DELAY_MS and TOVI_UPLOAD_OFFSET_MB set: a short hold-back
// (a full part with zeros of a gap stays for rewrites 200 ms, or until the file has grown
// 1 MiB past it), or none (a full part leaves as soon as the writer moves on).
class HoldBackVolumeTest : public VolumeTest {
 protected:
  virtual const char* DelayMs() const = 0;
  virtual const char* OffsetMiB() const = 0;
  void SetUp() override {
    setenv("TOVI_UPLOAD_DELAY_MS", DelayMs(), 1);
    setenv("TOVI_UPLOAD_OFFSET_MB", OffsetMiB(), 1);
    VolumeTest::SetUp();
  }
  void TearDown() override {
    VolumeTest::TearDown();
    unsetenv("TOVI_UPLOAD_DELAY_MS");
    unsetenv("TOVI_UPLOAD_OFFSET_MB");
  }
};

class ShortHoldBackVolumeTest : public HoldBackVolumeTest {
  const char* DelayMs() const override { return "200"; }
  const char* OffsetMiB() const override { return "1"; }
};

class NoHoldBackVolumeTest : public HoldBackVolumeTest {
  const char* DelayMs() const override { return "0"; }
  const char* OffsetMiB() const override { return "0"; }
};

TEST_P(ShortHoldBackVolumeTest, RandomOperationsOnOneDescriptorMatchAModelOfTheFile) {
  RandomOperationsOnOneDescriptor();
}

TEST_P(ShortHoldBackVolumeTest, RewritesOfPartsThatLeftAreStoredExactly) {
  RewritesOfPartsThatLeftAreStoredExactly();
}

TEST_P(NoHoldBackVolumeTest, RandomOperationsOnOneDescriptorMatchAModelOfTheFile) {
  RandomOperationsOnOneDescriptor();
}

TEST_P(NoHoldBackVolumeTest, RewritesOfPartsThatLeftAreStoredExactly) {
  RewritesOfPartsThatLeftAreStoredExactly();
}

INSTANTIATE_TEST_SUITE_P(Backends, ShortHoldBackVolumeTest,
                         ::testing::Values(Backend::kS3, Backend::kGS, Backend::kAzure),
                         BackendName);
INSTANTIATE_TEST_SUITE_P(Backends, NoHoldBackVolumeTest,
                         ::testing::Values(Backend::kS3, Backend::kGS, Backend::kAzure),
                         BackendName);

// ---- S3 only: the bucket shared with other clients ----

using S3VolumeTest = VolumeTest;

// Objects another client put straight into the bucket show as files and directories with the
// bucket's defaults (owner of the mount, the object's time and size), and read back.
TEST_P(S3VolumeTest, ObjectsOfOtherClientsAppearWithDefaults) {
  ASSERT_TRUE(Bucket().Put("top.txt", "hello\n"));
  ASSERT_TRUE(Bucket().Put("docs/a/report.txt", "12345678"));
  EXPECT_EQ(Line({"stat", "-c", "%F %s", M("top.txt")}), "regular file 6");
  EXPECT_EQ(Line({"stat", "-c", "%F", M("docs/a")}), "directory");
  EXPECT_GT(std::stoll(Line({"stat", "-c", "%Y", M("docs/a/report.txt")})), 1700000000LL);
  EXPECT_EQ(Run({"ls", M("")}), "docs\ntop.txt\n");
  EXPECT_EQ(Run({"cat", M("docs/a/report.txt")}), "12345678");
}

// A file written on the mount is a plain object: the wire client reads it byte for byte, a
// 50 MiB file goes up in parts and compares equal read back through the mount.
TEST_P(S3VolumeTest, WrittenFilesArePlainObjectsAlsoThroughMultipart) {
  struct Case {
    const char* name;
    size_t size;
  };
  const Case kCases[] = {{"small", 1000003}, {"large", 50u << 20}};
  unsigned seed = 40;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(WriteFile(S(c.name), RandomBytes(c.size, seed++)));
    Run({"cp", S(c.name), M(c.name)});
    EXPECT_EQ(Line({"stat", "-c", "%s", M(c.name)}), std::to_string(c.size));
    EXPECT_TRUE(BucketHolds(c.name, ReadFile(S(c.name)))) << "bucket object differs";
    Run({"cmp", S(c.name), M(c.name)});
  }
}

// A directory of 5,000 objects (put by the wire client) lists completely.
TEST_P(S3VolumeTest, FiveThousandObjectsListCompletely) {
  PutAndList("many", "object-", 5000, "x");
}

// An object whose last name is longer than a Linux name may be (255 bytes) cannot be shown; it
// is passed over, and every name that sorts after it is still listed by ls and find and
// copied by cp -r.
TEST_P(S3VolumeTest, ANameTooLongToShowHidesNoOtherEntry) {
  const size_t kLengths[] = {300, 1000};
  // Every case's objects are stored before the first look-up lists the top (a name stored
  // after that listing is not seen until it expires, as after an ls of the top).
  for (size_t length : kLengths) {
    const std::string dir = "long" + std::to_string(length);
    ASSERT_TRUE(Bucket().Put(dir + "/a-first", "a"));
    ASSERT_TRUE(Bucket().Put(dir + "/" + std::string(length, 'k'), "k"));
    ASSERT_TRUE(Bucket().Put(dir + "/m-later", "m"));
    ASSERT_TRUE(Bucket().Put(dir + "/z-last", "z"));
  }
  for (size_t length : kLengths) {
    SCOPED_TRACE(length);
    const std::string dir = "long" + std::to_string(length);
    EXPECT_EQ(Run({"ls", "-1", M(dir)}), "a-first\nm-later\nz-last\n");
    EXPECT_EQ(Run({"find", M(dir), "-type", "f", "-printf", "%f\\n"}),
              "a-first\nm-later\nz-last\n");
    Run({"cp", "-r", M(dir), S(dir)});
    EXPECT_EQ(ReadFile(S(dir + "/z-last")), "z");
    EXPECT_EQ(ReadFile(S(dir + "/m-later")), "m");
  }
}

// ---- Closes that return while the upload goes on (S3) ----

// Small files written one after another by a shell: each close returns before its upload has
// ended, yet stat answers the written size at once, a read through the mount gives the bytes,
// and every object lands on the bucket with its content.
TEST_P(S3VolumeTest, SmallFilesUploadAfterTheirClose) {
  constexpr int kFiles = 40;
  Run({"mkdir", M("burst")});
  Run({"sh", "-c",
       "i=1; while [ $i -le " + std::to_string(kFiles) + " ]; do printf 'file %s\\n' $i > " +
           M("burst") + "/f$i || exit 1; i=$((i + 1)); done"});
  EXPECT_EQ(Line({"stat", "-c", "%s", M("burst/f" + std::to_string(kFiles))}),
            std::to_string(std::string("file " + std::to_string(kFiles) + "\n").size()));
  EXPECT_EQ(Run({"cat", M("burst/f7")}), "file 7\n");
  for (int i = 1; i <= kFiles; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(BucketHolds("burst/f" + std::to_string(i), "file " + std::to_string(i) + "\n"));
  }
}

// The mount sets the kernel's read-ahead of its files to 1 MiB per stream (the kernel's own,
// 128 KiB, keeps one small read in flight per reader); only root may.
TEST_P(S3VolumeTest, TheKernelReadsAheadAMebibytePerStream) {
  if (geteuid() != 0) GTEST_SKIP() << "only root may set a mount's read-ahead";
  ASSERT_TRUE(WriteFile(M("ra"), "x"));  // a request after the kernel's INIT
  const std::string device = TovifsMountDevice(volume_->mount());
  ASSERT_FALSE(device.empty());
  EXPECT_EQ(ReadFile("/sys/class/bdi/" + device + "/read_ahead_kb"), "1024\n");
}

// A process that reads a directory's files in their listed order has the next ones opened and
// read ahead for it. It still reads each file as this mount last left it: a file rewritten,
// and one removed and made anew, after the read-ahead began read their new bytes (they read
// the bytes stored before, or failed with ESTALE), the others their own.
TEST_P(S3VolumeTest, FilesReadAheadInListedOrderReadWhatWasLastWritten) {
  // Small objects are read ahead whole; larger ones (up to a download chunk) through a reader
  // of their own.
  struct Case {
    const char* dir;
    size_t size;  // 0: the short texts alone
  };
  const Case kCases[] = {{"ahead", 0}, {"ahead-large", 700 * 1024}};
  // Every case's objects are stored before the first look-up lists the top (a name stored
  // after that listing is not seen until it expires, as after an ls of the top).
  for (const Case& c : kCases) {
    for (int i = 0; i < 12; ++i) {
      const std::string text = "old " + std::to_string(i);
      ASSERT_TRUE(Bucket().Put(std::string(c.dir) + "/f" + (i < 10 ? "0" : "") + std::to_string(i),
                               c.size == 0 ? text : text + RandomBytes(c.size, 200 + i)));
    }
  }
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.dir);
    auto name = [&c](int i) {
      return std::string(c.dir) + "/f" + (i < 10 ? "0" : "") + std::to_string(i);
    };
    auto content = [&c](const std::string& text, unsigned seed) {
      return c.size == 0 ? text : text + RandomBytes(c.size, seed);
    };
    // This process lists the directory: the read-ahead follows the listing of its reader.
    DIR* listing = opendir(M(c.dir).c_str());
    ASSERT_NE(listing, nullptr);
    int listed = 0;
    while (const dirent* e = readdir(listing)) listed += e->d_name[0] == 'f' ? 1 : 0;
    closedir(listing);
    EXPECT_EQ(listed, 12);
    for (int i = 0; i < 5; ++i) {
      EXPECT_TRUE(ReadFile(M(name(i))) == content("old " + std::to_string(i), 200 + i)) << i;
    }
    ASSERT_TRUE(WriteFile(M(name(8)), content("new eight", 300)));
    ASSERT_EQ(unlink(M(name(9)).c_str()), 0);
    ASSERT_TRUE(WriteFile(M(name(9)), content("new nine", 301)));
    for (int i = 5; i < 12; ++i) {
      SCOPED_TRACE(i);
      const std::string expected = i == 8   ? content("new eight", 300)
                                   : i == 9 ? content("new nine", 301)
                                            : content("old " + std::to_string(i), 200 + i);
      EXPECT_TRUE(ReadFile(M(name(i))) == expected);
    }
  }
}

// A bucket that no tovimgr setposix ever touched keeps no POSIX attributes. It takes the
// ordinary work with default modes and the times it stores (touch of a new name exited 1:
// its time of now could not be kept), refuses links with EPERM (a hard link was made as a
// copy that then showed as a plain file) and with ENOTSUP what else needs attributes, and
// the mount says once, on its error output, what `tovimgr setposix` would turn on. The
// mount's "user.qb.bucketPosix" switch turns them on and off while it runs.
TEST_P(VolumeTest, ABucketWithoutPosixAttributesTakesOrdinaryWork) {
  if (!Cloud()) {
    GTEST_SKIP() << "a local bucket keeps attributes in its own files";
  }
  std::string error;
  std::string uri;
  std::unique_ptr<MountedVolume> volume;
  std::unique_ptr<BucketView> view;
  // Mounts the bucket (again, for a second start).
  std::function<std::unique_ptr<MountedVolume>()> start;
  if (S3()) {
    S3Target plain = target_;
    plain.bucket += "-plain";
    S3Target direct = plain;
    direct.endpoint = S3Service().endpoint;
    ASSERT_EQ(CreateS3Bucket(direct, nullptr), "");
    start = [plain, &error]() mutable { return MountedVolume::Start(&error, &plain); };
    view = S3BucketView(direct);
    uri = "s3://" + plain.bucket;
  } else if (GS()) {
    GSTarget plain = gs_;
    plain.bucket += "-plain";
    Gcs().server.MakeBucket(plain.bucket, {});
    start = [plain, &error] { return MountedVolume::Start(&error, plain); };
    view = GSBucketView(plain);
    uri = "gs://" + plain.bucket;
  } else {
    AZTarget plain = az_;
    plain.container += "-plain";
    auto blobs = AzureBucketView(plain);
    ASSERT_EQ(blobs->CreateContainer(false), "");
    start = [plain, &error]() mutable { return MountedVolume::Start(&error, nullptr, &plain); };
    view = std::move(blobs);
    uri = "az://" + plain.accounts.front().first + "/" + plain.container;
  }
  volume = start();
  ASSERT_NE(volume, nullptr) << error;
  auto P = [&](const std::string& name) { return volume->M(name); };
  ASSERT_TRUE(WriteFile(P("f"), "f\n"));
  Run({"mkdir", P("d")});
  Run({"mkdir", "-p", P("d/e/f")});
  Run({"cp", P("f"), P("d/copy")});
  Run({"mv", P("f"), P("d/moved")});
  EXPECT_EQ(ReadFile(P("d/moved")), "f\n");
  EXPECT_EQ(Line({"stat", "-c", "%F", P("d")}), "directory");
  Run({"rm", "-r", P("d")});
  EXPECT_EQ(NamesIn(volume->mount()), std::set<std::string>{});
  Run({"touch", P("new")});
  Run({"touch", P("other"), P("third")});
  EXPECT_EQ(Line({"stat", "-c", "%F", P("new")}), "regular empty file");
  struct Case {
    const char* what;
    std::vector<std::string> argv;
    const char* message;
  };
  const Case kRefused[] = {
      {"symbolic link", {"ln", "-s", "new", P("link")}, "Operation not permitted"},
      {"hard link", {"ln", P("new"), P("hard")}, "Operation not permitted"},
      {"chmod", {"chmod", "600", P("new")}, "Operation not supported"},
      {"an old time", {"touch", "-d", "2001-02-03 04:05:06 UTC", P("new")},
       "Operation not supported"},
  };
  for (const Case& c : kRefused) {
    SCOPED_TRACE(c.what);
    RunFails(c.argv, c.message);
  }
  // tar sets each file's old time, which this bucket cannot keep: the files are there, and the
  // refusal is said once at most, never as an error per file (3,444 ERROR lines for one untar).
  {
    char templ[] = "/tmp/tovi-e2e-tar-XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    const std::string src = templ;
    fs::create_directories(src + "/t");
    for (int i = 0; i < 6; ++i) {
      ASSERT_TRUE(WriteFile(src + "/t/f" + std::to_string(i), "tar file " + std::to_string(i)));
    }
    Run({"touch", "-d", "2001-02-03 04:05:06 UTC", src + "/t/f0", src + "/t/f1", src + "/t/f2",
         src + "/t/f3", src + "/t/f4", src + "/t/f5"});
    Run({"tar", "-cf", src + "/t.tar", "-C", src, "t"});
    const ProgramResult untar = RunProgram({"tar", "-xf", src + "/t.tar", "-C", volume->mount()});
    for (int i = 0; i < 6; ++i) {
      EXPECT_EQ(ReadFile(P("t/f" + std::to_string(i))), "tar file " + std::to_string(i))
          << untar.err;
    }
    // tar says which times it could not set, and exits 2 for them.
    EXPECT_EQ(untar.status, 2) << untar.err;
    EXPECT_NE(untar.err.find("Cannot utime: Operation not supported"), std::string::npos)
        << untar.err;
    const std::string tar_log = volume->Log();
    EXPECT_EQ(tar_log.find("pending times of"), std::string::npos) << tar_log;
    Run({"rm", "-r", P("t")});
    std::error_code ec;
    fs::remove_all(src, ec);
  }
  // A copy onto an empty file stored a while ago (by an earlier run of the mount) that sets its open
  // destination's time to now before it writes: its store gives the file that time, so the
  // time is taken (it was refused as an old time once the object was two seconds old).
  {
    ASSERT_TRUE(WriteFile(P("older"), ""));
    ASSERT_TRUE(PollFor(30, [&] { return view->Exists("older"); }));
    // Mounted again: the file is an old one of the bucket, not this run's new name.
    ASSERT_EQ(volume->Stop(), 0) << volume->Log();
    volume = start();
    ASSERT_NE(volume, nullptr) << error;
    std::this_thread::sleep_for(std::chrono::seconds(4));
    const ProgramResult copied = RunProgram(
        {"python3", "-c",
         "import os, sys\n"
         "fd = os.open(sys.argv[1], os.O_WRONLY | os.O_TRUNC)\n"
         "os.utime(fd)\n"
         "os.write(fd, b'after\\n')\n"
         "os.close(fd)\n",
         P("older")});
    EXPECT_EQ(copied.status, 0) << copied.err;
    EXPECT_EQ(ReadFile(P("older")), "after\n");
    Run({"rm", P("older")});
  }
  // An access time alone is the mount's to keep, here as on a bucket with attributes.
  Run({"touch", "-a", "-d", "2012-01-01 00:00:00 UTC", P("new")});
  EXPECT_EQ(Line({"stat", "-c", "%X", P("new")}), "1325376000");
  // The mount's own switch turns the bucket's attributes on for as long as it runs, and off
  // again; a word that is neither is refused.
  Run({"setfattr", "-n", "user.qb.bucketPosix", "-v", "true", volume->mount()});
  Run({"chmod", "600", P("new")});
  EXPECT_EQ(Line({"stat", "-c", "%a", P("new")}), "600");
  Run({"setfattr", "-n", "user.qb.bucketPosix", "-v", "false", volume->mount()});
  RunFails({"chmod", "640", P("new")}, "Operation not supported");
  RunFails({"setfattr", "-n", "user.qb.bucketPosix", "-v", "maybe", volume->mount()},
           "Invalid argument");
  // Nothing of a refused link is left, in the mount or in the bucket.
  const std::set<std::string> made = {"new", "other", "third"};
  EXPECT_EQ(NamesIn(volume->mount()), made);
  const std::string log = volume->Log();
  const std::string note = "tovifs: " + uri + " keeps no POSIX attributes";
  const size_t first = log.find(note);
  EXPECT_NE(first, std::string::npos) << log;
  EXPECT_NE(log.find("`tovimgr setposix " + uri + " true`"), std::string::npos) << log;
  if (first != std::string::npos) {
    EXPECT_EQ(log.find(note, first + 1), std::string::npos) << "said more than once:\n" << log;
  }
  volume.reset();  // the unmount stores what is still waiting
  EXPECT_EQ(view->Names(""), made);
  for (const std::string& name : made) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(view->Exists(name));
    EXPECT_EQ(view->Read(name), "");
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, S3VolumeTest, ::testing::Values(Backend::kS3), BackendName);

// A mount of the top of the S3 tree (-p /tovi/s3/) lists the paired buckets as directories
// (ls answered "Invalid argument"), and each bucket reads through it like a bucket mount.
TEST(NamespaceRootTest, TheTopOfS3ListsThePairedBuckets) {
  S3Target target = S3Service();
  ASSERT_NE(target.endpoint, "") << "moto_server did not start";
  const std::string stem = "top-" + std::to_string(getpid());
  const std::string names[] = {stem + "-a", stem + "-b"};
  for (const std::string& name : names) {
    S3Target one = target;
    one.bucket = name;
    ASSERT_EQ(CreateS3Bucket(one), "");
    ASSERT_TRUE(S3BucketView(one)->Put("inside/" + name + ".txt", name + "\n"));
  }
  target.root = "/tovi/s3/";
  std::string error;
  auto volume = MountedVolume::Start(&error, &target);
  ASSERT_NE(volume, nullptr) << error;
  ProgramResult ls = RunProgram({"ls", volume->mount()}, 60);
  ASSERT_EQ(ls.status, 0) << ls.err;
  std::set<std::string> listed;
  std::istringstream lines(ls.out);
  for (std::string line; std::getline(lines, line);) {
    listed.insert(line);
  }
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    EXPECT_EQ(listed.count(name), 1u) << ls.out;
    EXPECT_EQ(RunProgram({"stat", "-c", "%F", volume->M(name)}).out, "directory\n");
    EXPECT_EQ(RunProgram({"ls", volume->M(name + "/inside")}).out, name + ".txt\n");
    EXPECT_EQ(ReadFile(volume->M(name + "/inside/" + name + ".txt")), name + "\n");
  }
  EXPECT_EQ(volume->Stop(), 0);
}

// The same for the top of the Google tree (-p /tovi/gs/).
TEST(NamespaceRootTest, TheTopOfGoogleListsThePairedBuckets) {
  ASSERT_EQ(Gcs().server.problem(), "");
  GSTarget target;
  target.endpoint = Gcs().server.Endpoint();
  target.bucket = "top-" + std::to_string(getpid()) + "-g";
  target.key_json = Gcs().key_json;
  target.root = "/tovi/gs/";
  Gcs().server.MakeBucket(target.bucket, {});
  ASSERT_TRUE(GSBucketView(target)->Put("inside/f.txt", "google\n"));
  std::string error;
  auto volume = MountedVolume::Start(&error, target);
  ASSERT_NE(volume, nullptr) << error;
  ProgramResult ls = RunProgram({"ls", volume->mount()}, 60);
  ASSERT_EQ(ls.status, 0) << ls.err;
  EXPECT_EQ(ls.out, target.bucket + "\n");
  EXPECT_EQ(ReadFile(volume->M(target.bucket + "/inside/f.txt")), "google\n");
  EXPECT_EQ(volume->Stop(), 0);
}

// check-path (and a mount) of a bucket that cannot be read says why: not paired (naming
// tovimgr pair), not there at its service, or the service did not answer (naming the
// endpoint); a bucket that can be read starts without an ERROR line (every start printed
// "failed to load cert").
TEST(CheckPathTest, ABucketThatCannotBeReadSaysWhy) {
  ASSERT_TRUE(Moto().ready()) << "moto_server did not start";
  char templ[] = "/tmp/tovi-e2e-cp-XXXXXX";
  ASSERT_NE(mkdtemp(templ), nullptr);
  const std::string base = templ;
  fs::create_directories(base + "/creds");
  fs::create_directories(base + "/run");
  fs::create_directories(base + "/mnt");
  fs::permissions(base + "/run", fs::perms::owner_all);
  const std::string endpoint = Moto().Endpoint();
  const std::string stem = "cp-" + std::to_string(getpid());
  for (const char* suffix : {"-kept", "-gone"}) {
    ASSERT_EQ(RunProgram({"curl", "-sf", "-X", "PUT", endpoint + "/" + stem + suffix}).status, 0);
  }
  const std::vector<std::string> env = {"env", "TOVI_CREDENTIALS=" + base + "/creds",
                                        "XDG_RUNTIME_DIR=" + base + "/run"};
  auto with_env = [&env](std::vector<std::string> argv) {
    argv.insert(argv.begin(), env.begin(), env.end());
    return argv;
  };
  ASSERT_TRUE(WriteFile(base + "/mycreds.txt", "aws_access_key_id = testing\n"
                                               "aws_secret_access_key = testing\n"
                                               "aws_endpoint = " + endpoint + "\n"
                                               "region = us-east-1\n"));
  ProgramResult imported = RunProgram(with_env({TOVIMGR_BINARY, "import", base + "/mycreds.txt"}));
  ASSERT_EQ(imported.status, 0) << imported.out << imported.err;
  ASSERT_EQ(RunProgram({"curl", "-sf", "-X", "DELETE", endpoint + "/" + stem + "-gone"}).status, 0);
  // A pairing whose service nothing listens on.
  ASSERT_TRUE(WriteFile(base + "/dead.txt", "aws_access_key_id = testing\n"
                                            "aws_secret_access_key = testing\n"
                                            "aws_endpoint = http://127.0.0.1:1\n"));
  ProgramResult dead = RunProgram(with_env({TOVIMGR_BINARY, "import", "-f", base + "/dead.txt"}));
  ASSERT_EQ(dead.status, 0) << dead.out << dead.err;
  ASSERT_TRUE(WriteFile(base + "/creds/bindpoint/s3/bucketstore/" + stem + "-cut.s3c",
                        "{\"Credpath\":\"s3/credstore/dead.s3c\",\"Region\":\"us-east-1\","
                        "\"Timestamp\":\"0\",\"Billing\":\"BucketOwner\"}"));
  struct Case {
    std::string bucket;
    int status;
    std::string message;
    std::string below = "";  // a folder named below the bucket
  };
  const std::string uri = "s3://" + stem;
  const Case kCases[] = {
      {stem + "-kept", 0, ""},
      // A folder that is not there was said to be a missing bucket.
      {stem + "-kept", 2,
       "the folder \"%2e%2e\" does not exist in the bucket " + uri +
           "-kept (a name is taken as it is written: %2e is no dot)",
       "%2e%2e/"},
      {stem + "-typo", 2,
       uri + "-typo is not paired: pair it with 'tovimgr pair " + uri + "-typo CREDFILE'"},
      {stem + "-gone", 2, "the bucket " + uri + "-gone does not exist at " + endpoint},
      {stem + "-cut", 2,
       "the service at http://127.0.0.1:1 did not answer for " + uri + "-cut"},
  };
  for (const Case& c : kCases) {
    const std::string path = "/tovi/s3/" + c.bucket + "/" + c.below;
    for (const std::vector<std::string>& form :
         {std::vector<std::string>{"--check-path", "-p", path},
          std::vector<std::string>{"-p", path, "-m", base + "/mnt"}}) {
      if (c.status == 0 && form[0] != "--check-path") {
        continue;  // a mount that works is the mount suites' business
      }
      std::vector<std::string> argv = with_env({TOVIFS_BINARY});
      argv.insert(argv.end(), form.begin(), form.end());
      SCOPED_TRACE(Join(argv));
      ProgramResult r = RunProgram(argv, 60);
      EXPECT_EQ(r.status, c.status) << r.out << r.err;
      EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
      EXPECT_EQ(r.err.find("[ERROR]"), std::string::npos) << r.err;
    }
  }
  EXPECT_FALSE(IsTovifsMount(base + "/mnt"));
  std::error_code ec;
  fs::remove_all(base, ec);
}

// The same on Google: the key and the pairing records laid out as tovimgr writes them, the
// project's GCS test server as the service. (A bucket missing at the service is not told apart
// from a failed listing there yet: both answer EIO.)
TEST(CheckPathTest, AGoogleBucketThatCannotBeReadSaysWhy) {
  ASSERT_EQ(Gcs().server.problem(), "");
  char templ[] = "/tmp/tovi-e2e-cp-XXXXXX";
  ASSERT_NE(mkdtemp(templ), nullptr);
  const std::string base = templ;
  const std::string store = base + "/creds/bindpoint/gs/";
  fs::create_directories(store + "credstore");
  fs::create_directories(store + "bucketstore");
  fs::create_directories(base + "/run");
  fs::permissions(base + "/run", fs::perms::owner_all);
  const std::string stem = "cp-" + std::to_string(getpid());
  Gcs().server.MakeBucket(stem + "-kept");
  ASSERT_TRUE(WriteFile(store + "credstore/key.gsc", Gcs().key_json));
  for (const char* suffix : {"-kept", "-far"}) {
    ASSERT_TRUE(WriteFile(store + "bucketstore/" + stem + suffix + ".gsc",
                          "{\"Credpath\":\"gs/credstore/key.gsc\",\"Region\":\"\",\"Timestamp\":"
                          "\"1700000000\",\"Billing\":\"\",\"SAS\":\"\"}"));
  }
  const std::string endpoint = Gcs().server.Endpoint();
  struct Case {
    std::string bucket;
    std::string service;
    int status;
    std::string message;
  };
  const std::string uri = "gs://" + stem;
  const Case kCases[] = {
      {stem + "-kept", endpoint, 0, ""},
      {stem + "-typo", endpoint, 2,
       uri + "-typo is not paired: pair it with 'tovimgr pair " + uri + "-typo CREDFILE'"},
      {stem + "-far", "http://127.0.0.1:1", 2,
       "the service at http://127.0.0.1:1 did not answer for " + uri + "-far"},
  };
  for (const Case& c : kCases) {
    const std::vector<std::string> argv = {
        "env", "TOVI_CREDENTIALS=" + base + "/creds", "XDG_RUNTIME_DIR=" + base + "/run",
        "CLOUD_STORAGE_EMULATOR_ENDPOINT=" + c.service, TOVIFS_BINARY, "--check-path", "-p",
        "/tovi/gs/" + c.bucket + "/"};
    SCOPED_TRACE(Join(argv));
    ProgramResult r = RunProgram(argv, 60);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("[ERROR]"), std::string::npos) << r.err;
  }
  std::error_code ec;
  fs::remove_all(base, ec);
}

// ---- Closes that wait for the upload (S3, TOVI_UPLOAD_BLOCKING_CLOSE) ----

class BlockingCloseVolumeTest : public VolumeTest {
 protected:
  void SetUp() override {
    target_ = S3Service();
    ASSERT_NE(target_.endpoint, "") << "moto_server did not start";
    static int buckets = 0;
    target_.bucket = "e2e-wait-" + std::to_string(getpid()) + "-" + std::to_string(++buckets);
    ASSERT_EQ(CreateS3Bucket(target_), "");
    target_.env = {"TOVI_UPLOAD_BLOCKING_CLOSE=true"};
    std::string error;
    volume_ = MountedVolume::Start(&error, &target_);
    ASSERT_NE(volume_, nullptr) << error;
    bucket_ = S3BucketView(target_);
  }

  // Writes `data` through `fd`; whether all of it went.
  static bool Put(int fd, const std::string& data) {
    return write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
  }
};

// The object is on the bucket when close(2) returns, looked at once without waiting; with
// two descriptors of one open file, the first close stores what was written so far and a
// write through the other descriptor afterwards is stored by its close.
TEST_P(BlockingCloseVolumeTest, CloseReturnsOnceTheObjectIsStored) {
  const std::string first = RandomBytes(200000, 71);
  const std::string second = "and the rest\n";
  const int fd = open(M("kept.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  const int other = dup(fd);
  ASSERT_GE(other, 0) << std::strerror(errno);
  ASSERT_TRUE(Put(fd, first)) << std::strerror(errno);
  ASSERT_EQ(close(fd), 0) << std::strerror(errno);
  EXPECT_TRUE(Bucket().Read("kept.bin") == first) << "first close returned before the store";
  ASSERT_TRUE(Put(other, second)) << std::strerror(errno);
  ASSERT_EQ(close(other), 0) << std::strerror(errno);
  EXPECT_TRUE(Bucket().Read("kept.bin") == first + second)
      << "last close returned before the store";
  EXPECT_EQ(ReadFile(M("kept.bin")), first + second);
}

// An upload that cannot land (the bucket was removed under the mount) fails close(2) with EIO.
TEST_P(BlockingCloseVolumeTest, FailedUploadFailsTheClose) {
  const int fd = open(M("lost.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  ASSERT_TRUE(Put(fd, "never stored\n")) << std::strerror(errno);
  ASSERT_EQ(DeleteS3Bucket(target_), "");
  errno = 0;
  EXPECT_EQ(close(fd), -1) << "close reported a lost upload as stored";
  EXPECT_EQ(errno, EIO) << std::strerror(errno);
}

INSTANTIATE_TEST_SUITE_P(Backends, BlockingCloseVolumeTest, ::testing::Values(Backend::kS3),
                         BackendName);

// ---- Google only: large uploads, large listings and failures of the service ----

class GSVolumeTest : public VolumeTest {
 protected:
  // Mounts the same bucket again, now with uploads through composed part objects.
  void RemountComposed() {
    volume_.reset();
    gs_.parallel_upload = true;
    std::string error;
    volume_ = MountedVolume::Start(&error, gs_);
    ASSERT_NE(volume_, nullptr) << error;
  }
  // Requests of the server's log to this test's bucket whose path holds `path_part` and
  // whose query holds `query_part`.
  size_t Logged(const std::string& path_part, const std::string& query_part) {
    size_t n = 0;
    for (const auto& e : Gcs().server.Log()) {
      const std::string path = e["path"].get<std::string>();
      const std::string query = e["query"].get<std::string>();
      if (path.find("/b/" + gs_.bucket + "/") != std::string::npos &&
          path.find(path_part) != std::string::npos &&
          query.find(query_part) != std::string::npos) {
        ++n;
      }
    }
    return n;
  }
  // Injects `status` answers to every request of this bucket with `method` whose path holds
  // `path_part` and whose query holds `query_part`, until ClearFaults.
  void FailRequests(const std::string& method, const std::string& path_part,
                    const std::string& query_part, int status) {
    Gcs().server.Faults({{{"method", method},
                          {"path", "/b/" + gs_.bucket + "/o" + path_part},
                          {"query", query_part},
                          {"status", status},
                          {"count", 100000}}});
  }
  void ClearFaults() { Gcs().server.Control("clear_faults"); }
  void TearDown() override {
    ClearFaults();
    VolumeTest::TearDown();
  }
};

// A 200 MiB file goes up through one resumable upload session, and on a mount with composed
// uploads through part objects composed into the object; both read back byte for byte through
// the wire client and through the mount.
TEST_P(GSVolumeTest, LargeFilesThroughResumableAndComposedUploads) {
  struct Case {
    const char* name;
    bool composed;
    const char* path_part;   // a request only this way of uploading makes
    const char* query_part;
  };
  const Case kCases[] = {{"resumable", false, "/o", "uploadType=resumable"},
                         {"composed", true, "/compose", ""}};
  unsigned seed = 60;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.composed) {
      RemountComposed();
    }
    const std::string data = RandomBytes(200u << 20, seed++);
    ASSERT_TRUE(WriteFile(S("big"), data));
    Gcs().server.ClearLog();
    Run({"cp", S("big"), M(c.name)});
    // (The upload may still run: stat answers the length written.)
    EXPECT_EQ(Line({"stat", "-c", "%s", M(c.name)}), std::to_string(data.size()));
    EXPECT_TRUE(BucketHolds(c.name, data, 300)) << "bucket object differs";
    EXPECT_GT(Logged(c.path_part, c.query_part), 0u) << "the upload did not go this way";
    Run({"cmp", S("big"), M(c.name)});
  }
}

// A directory of 5,000 objects (made by the server in one go) lists completely.
TEST_P(GSVolumeTest, FiveThousandObjectsListCompletely) {
  constexpr int kCount = 5000;
  ASSERT_NE(Gcs().server.Control(
                "seed", {{"bucket", gs_.bucket}, {"prefix", "many/object-"}, {"count", kCount}}),
            nullptr);
  std::set<std::string> expected;
  for (int i = 0; i < kCount; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "object-%06d", i);
    expected.insert(name);
  }
  std::istringstream listing(Run({"ls", "-1", "-A", M("many")}));
  std::set<std::string> listed;
  size_t lines = 0;
  for (std::string line; std::getline(listing, line); ++lines) {
    listed.insert(line);
  }
  EXPECT_EQ(lines, expected.size()) << "entries repeated or missing";
  EXPECT_EQ(listed, expected);
}

// rm -r removes each name without asking the bucket about its object first: the open of an
// unlink reads nothing. (As a read it fetched each object's metadata, one round trip per name,
// and fed the read-ahead of files opened in listed order; rm -r of 2,000 files on a loaded
// machine ran past two minutes.) The deletes themselves still happen.
TEST_P(GSVolumeTest, RemovingFilesAsksNothingOfTheirObjects) {
  constexpr int kFiles = 24;
  PutAndList("dir", "f", kFiles, "x");
  Gcs().server.ClearLog();
  Run({"rm", "-r", M("dir")});
  const std::string objects = "/b/" + gs_.bucket + "/o/dir%2Ff";
  EXPECT_TRUE(Eventually([&] { return Gcs().server.Requests("DELETE", objects).size() >= kFiles; },
                         std::chrono::seconds(60)));
  EXPECT_EQ(Gcs().server.Requests("GET", objects).size(), 0u) << "objects looked up for rm";
  EXPECT_TRUE(Eventually([&] { return !Bucket().Exists("dir"); }, std::chrono::seconds(60)));
}

// The server's fault injection refuses every listing of a directory: `ls` reports an error
// rather than an empty directory, and lists the directory once the service answers again.
TEST_P(GSVolumeTest, AFailedListingIsShownAsAnError) {
  ASSERT_TRUE(Bucket().Put("dir/a", "a"));
  ASSERT_TRUE(Bucket().Put("dir/b", "b"));
  // (Nothing looks at the directory first: a listing the mount holds is served without asking.)
  FailRequests("GET", "", "prefix=dir", 403);
  ProgramResult r = RunProgram({"ls", M("dir")});
  EXPECT_NE(r.status, 0) << "ls succeeded with: " << r.out;
  EXPECT_EQ(r.out, "");
  // A directory that could not be listed is not a missing one.
  EXPECT_EQ(r.err.find("No such file or directory"), std::string::npos) << r.err;
  ClearFaults();
  EXPECT_EQ(Run({"ls", M("dir")}), "a\nb\n");
}

// The server's fault injection refuses every object write of the bucket: the upload of a file
// written on the mount fails, and the writer learns it from fsync or close, never success.
TEST_P(GSVolumeTest, AFailedUploadFailsFsyncOrClose) {
  ASSERT_TRUE(WriteFile(M("f"), "old\n"));
  ASSERT_TRUE(BucketHolds("f", "old\n"));
  const std::string data = RandomBytes(3u << 20, 8);
  const int fd = open(M("f").c_str(), O_WRONLY | O_TRUNC);
  ASSERT_GE(fd, 0) << strerror(errno);
  Gcs().server.Faults({{{"method", "POST"},
                        {"path", "/upload/storage/v1/b/" + gs_.bucket + "/o"},
                        {"status", 403},
                        {"count", 100000}},
                       {{"method", "PUT"},
                        {"path", "/upload/storage/v1/b/" + gs_.bucket + "/o"},
                        {"status", 403},
                        {"count", 100000}}});
  ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  const int synced = fsync(fd);
  const int closed = close(fd);
  EXPECT_TRUE(synced != 0 || closed != 0) << "fsync and close reported success";
  ClearFaults();
  EXPECT_NE(Bucket().Read("f"), data);
}

INSTANTIATE_TEST_SUITE_P(Backends, GSVolumeTest, ::testing::Values(Backend::kGS), BackendName);

// ---- Azure only: block blobs, blob metadata, accounts ----

class AzureVolumeTest : public VolumeTest {
 protected:
  AzureView& Blobs() { return static_cast<AzureView&>(Bucket()); }
};

// Azure keeps a file's mode in the blob's metadata, and writing it gives the blob a new tag. A
// descriptor opened before a chmod reads on, the bytes it opened (its reads asked for the old
// tag and failed with ESTALE).
TEST_P(AzureVolumeTest, AReaderReadsOnAcrossAChmodOfItsFile) {
  const std::string data = RandomBytes(64u << 20, 74);
  ASSERT_TRUE(Blobs().Put("r", data));
  const std::map<std::string, std::string> before = Blobs().Metadata("r");
  const int fd = open(M("r").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0) << strerror(errno);
  char buffer[4096];
  ASSERT_EQ(pread(fd, buffer, sizeof(buffer), 0), static_cast<ssize_t>(sizeof(buffer)));
  ASSERT_EQ(chmod(M("r").c_str(), 0600), 0) << strerror(errno);
  // The mode reaches the blob's metadata in the background.
  bool changed = false;
  for (int i = 0; i < 200 && !changed; ++i) {
    changed = Blobs().Metadata("r") != before;
    if (!changed) usleep(50000);
  }
  ASSERT_TRUE(changed) << "the mode never reached the blob";
  const off_t far = 60 << 20;  // beyond what the first read read ahead
  ASSERT_EQ(pread(fd, buffer, sizeof(buffer), far), static_cast<ssize_t>(sizeof(buffer)))
      << strerror(errno);
  EXPECT_EQ(std::string(buffer, sizeof(buffer)), data.substr(far, sizeof(buffer)));
  close(fd);
}

// A file opened to append keeps its stored bytes across a change of its blob's metadata that
// this mount makes meanwhile (a chmod here; the write's time kept after an upload does the
// same in the background, right after a close): the metadata write gives the blob a new tag,
// the close's merge read the stored bytes under the tag opened, failed, and the upload lost
// the file ("the stored object gave -1").
TEST_P(AzureVolumeTest, AnAppendAcrossAChmodKeepsTheStoredBytes) {
  const std::string data = RandomBytes(100u << 10, 75);
  ASSERT_TRUE(Blobs().Put("a", data));
  const std::map<std::string, std::string> before = Blobs().Metadata("a");
  const int fd = open(M("a").c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0) << strerror(errno);
  ASSERT_EQ(chmod(M("a").c_str(), 0600), 0) << strerror(errno);
  // The mode reaches the blob's metadata in the background.
  EXPECT_TRUE(Eventually([&] { return Blobs().Metadata("a") != before; }, std::chrono::seconds(30)))
      << "the mode never reached the blob";
  ASSERT_EQ(write(fd, "tail", 4), 4) << strerror(errno);
  EXPECT_EQ(close(fd), 0) << strerror(errno);
  EXPECT_TRUE(BucketHolds("a", data + "tail"));
}

// A 200 MiB file goes up as a block list of several blocks and reads back byte for byte, from
// the container and through the mount.
TEST_P(AzureVolumeTest, LargeFileGoesUpAsABlockListAndReadsBackByteForByte) {
  ASSERT_TRUE(WriteFile(S("large"), RandomBytes(200u << 20, 71)));
  Run({"cp", S("large"), M("large")});
  // (The upload may still run, in the kernel's release after cp: stat answers the length
  // written.)
  EXPECT_EQ(Line({"stat", "-c", "%s", M("large")}), std::to_string(200u << 20));
  EXPECT_TRUE(BucketHolds("large", ReadFile(S("large")))) << "blob differs";
  EXPECT_GT(Blobs().CommittedBlocks("large"), 1);
  Run({"cmp", S("large"), M("large")});
}

// Writes into a blob that another client put: a random write into the middle of 50 MiB, then
// truncates down and up. The blob keeps every byte not written, and its user metadata.
TEST_P(AzureVolumeTest, WritesIntoAnExistingBlobKeepTheRestAndItsMetadata) {
  std::string expected = RandomBytes(50u << 20, 72);
  ASSERT_TRUE(Blobs().PutWithMetadata("big", expected, {{"keep", "yes"}}));
  const std::string patch = RandomBytes(300001, 73);
  const size_t at = (23u << 20) + 12345;
  ASSERT_TRUE(WriteFile(S("patch"), patch));
  Run({"dd", "if=" + S("patch"), "of=" + M("big"), "bs=65536", "seek=" + std::to_string(at),
       "oflag=seek_bytes", "conv=notrunc", "status=none"});
  expected.replace(at, patch.size(), patch);
  EXPECT_TRUE(BucketHolds("big", expected)) << "blob differs after the write in the middle";
  ASSERT_TRUE(WriteFile(S("expected"), expected));
  Run({"cmp", S("expected"), M("big")});

  // Down, up (zeros added), down again.
  const size_t kSizes[] = {(7u << 20) + 3, (9u << 20) + 5, 1000};
  for (const size_t size : kSizes) {
    SCOPED_TRACE(size);
    Run({"truncate", "-s", std::to_string(size), M("big")});
    expected.resize(size, '\0');
    EXPECT_EQ(Line({"stat", "-c", "%s", M("big")}), std::to_string(size));
    EXPECT_TRUE(BucketHolds("big", expected)) << "blob differs after the truncate";
  }
  EXPECT_EQ(Blobs().Metadata("big").count("keep"), 1u) << "user metadata lost in a rewrite";

  // A whole rewrite of the file keeps the blob's metadata too.
  ASSERT_TRUE(WriteFile(S("small"), "rewritten\n"));
  Run({"cp", S("small"), M("big")});
  EXPECT_TRUE(BucketHolds("big", "rewritten\n"));
  EXPECT_EQ(Blobs().Metadata("big").count("keep"), 1u) << "user metadata lost in a rewrite";
}

// A volume over both accounts of the server: a rename from a container of one account into a
// container of the other is refused with EXDEV (which makes mv copy instead), and both
// containers keep what they held.
TEST_P(AzureVolumeTest, RenameAcrossAccountsIsRefused) {
  AZTarget both = az_;
  both.accounts.emplace_back(testing::kSecondAccount, testing::kSecondKey);
  both.root = "/tovi/az/";
  AzureView second(both.endpoint, testing::kSecondAccount, testing::kSecondKey, az_.container);
  ASSERT_EQ(second.CreateContainer(), "");
  ASSERT_TRUE(Blobs().Put("f", "first account\n"));
  volume_.reset();
  std::string error;
  volume_ = MountedVolume::Start(&error, nullptr, &both);
  ASSERT_NE(volume_, nullptr) << error;
  const std::string from = M(std::string(testing::kDevAccount) + "/" + az_.container + "/f");
  const std::string to = M(std::string(testing::kSecondAccount) + "/" + az_.container + "/f");
  ASSERT_EQ(ReadFile(from), "first account\n");
  // The call itself, in a child (mv would fall back to a copy). Refused before any name is
  // resolved through the mount, it returns although other renames do not yet.
  const ProgramResult r = RunProgram(
      {"python3", "-c",
       "import os,sys\ntry:\n os.rename(sys.argv[1], sys.argv[2])\nexcept OSError as e:\n "
       "print(e.errno)",
       from, to});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, std::to_string(EXDEV) + "\n");
  EXPECT_EQ(Blobs().Read("f"), "first account\n");
  EXPECT_FALSE(second.Exists("f"));
}

INSTANTIATE_TEST_SUITE_P(Backends, AzureVolumeTest, ::testing::Values(Backend::kAzure),
                         BackendName);

// ---- S3 only: failures of the service reach the programs ----

// The volume talks to moto through a FAULT INJECTOR (FaultProxy, a forwarding proxy that fails
// the requests a case arms it for); the bucket view of the case goes to moto directly.
class S3FaultVolumeTest : public VolumeTest {
 protected:
  void SetUp() override {
    if (std::getenv("TOVI_TEST_S3_ENDPOINT") != nullptr) {
      GTEST_SKIP() << "the fault cases put their proxy in front of moto_server only";
    }
    VolumeTest::SetUp();
  }
  std::string MountEndpoint(const std::string& /*service*/) override {
    proxy_ = std::make_unique<testing::FaultProxy>(Moto().port());
    // A request kept in memory that takes longer than this has timed out (30 s by default).
    target_.env.push_back("S3_ANSWER_TIMEOUT=" + std::to_string(kAnswerTimeoutMs));
    // A download that trickles ends at this bound (120 s by default).
    target_.env.push_back("TOVI_READ_DEADLINE=" + std::to_string(kReadDeadlineSeconds));
    return proxy_->Url();
  }
  static constexpr int kAnswerTimeoutMs = 3000;
  static constexpr int kReadDeadlineSeconds = 3;
  void TearDown() override {
    if (proxy_ != nullptr) {
      proxy_->Clear();  // the volume's last uploads go through on the way down
    }
    VolumeTest::TearDown();
    proxy_.reset();
  }
  std::unique_ptr<testing::FaultProxy> proxy_;
};

// A read from a service that sends a byte a second ends at the read deadline once, not once
// per try: the kernel retries a failed read-ahead with the page asked for, and that retry
// fails with the first failure at once instead of waiting out the deadline again (one dd of
// 4 KiB took twice the deadline). The downloader names every download that ran out its
// deadline in an ERROR line: there is one.
TEST_P(S3FaultVolumeTest, AReadFromATricklingServiceRunsOutOneDeadline) {
  ASSERT_TRUE(Bucket().Put("slow.bin", RandomBytes(512 * 1024, 3)));
  EXPECT_EQ(Line({"stat", "-c", "%s", M("slow.bin")}), "524288");
  proxy_->Arm({"GET", "slow.bin", testing::FaultProxy::Action::kTrickle, 0, 1000});
  const ProgramResult r =
      RunProgram({"dd", "if=" + M("slow.bin"), "of=/dev/null", "bs=4k", "count=1"});
  proxy_->Clear();
  EXPECT_NE(r.status, 0) << r.err;
  const std::string log = volume_->Log();
  size_t gave_up = 0;
  for (size_t at = log.find("gave up after"); at != std::string::npos;
       at = log.find("gave up after", at + 1)) {
    ++gave_up;
  }
  EXPECT_EQ(gave_up, 1u) << log;
  // The program's EIO has its line with the path (it said "read -").
  EXPECT_NE(log.find("[winfuse] read /slow.bin: EIO"), std::string::npos) << log;
  // Once the service answers again, the next read gets the bytes.
  EXPECT_TRUE(ReadFile(M("slow.bin")) == RandomBytes(512 * 1024, 3));
}

// A directory whose listing fails is an error for ls, never an empty directory; once the
// service answers again the same directory lists its objects.
TEST_P(S3FaultVolumeTest, FailedListingFailsLs) {
  ASSERT_TRUE(Bucket().Put("dir/inside", "x"));
  // The top is listed first, so that the look-up of the directory is answered from there and
  // only the directory's own listing fails: the readdir is reached, not refused at the look-up.
  // The fault is armed before: reading the top lists its subdirectories ahead.
  proxy_->Arm({"GET", "prefix=dir%2F", testing::FaultProxy::Action::kServerError, 0});
  EXPECT_EQ(Run({"ls", "-1", volume_->mount()}), "dir\n");
  ProgramResult r = RunProgram({"ls", "-1", M("dir")});
  EXPECT_NE(r.status, 0) << "ls of a directory whose listing failed printed:\n" << r.out;
  EXPECT_EQ(r.out, "");
  // A directory that could not be listed is not a missing one.
  EXPECT_EQ(r.err.find("No such file or directory"), std::string::npos) << r.err;
  // The program's error has its line with the path (it said "readdir -").
  EXPECT_NE(volume_->Log().find("[winfuse] readdir /dir: EIO"), std::string::npos)
      << volume_->Log();
  EXPECT_FALSE(proxy_->Failed().empty()) << "the listing never reached the proxy";
  EXPECT_EQ(Line({"stat", "-c", "%F", M("dir")}), "directory") << "the look-up failed instead";
  proxy_->Clear();
  EXPECT_EQ(Run({"ls", "-1", M("dir")}), "inside\n");
}

// An upload that the service refuses makes fsync fail: the program learns that its bytes are
// not stored. (close(2) cannot say it on this mount: the kernel's flush at close does not wait
// for the upload, which ends in the release after close has returned.)
TEST_P(S3FaultVolumeTest, FailedUploadFailsFsync) {
  const int fd = open(M("refused").c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0) << strerror(errno);
  const std::string data = RandomBytes(300000, 11);
  ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  proxy_->Arm({"PUT", "", testing::FaultProxy::Action::kServerError, 0});
  errno = 0;
  EXPECT_EQ(fsync(fd), -1) << "fsync reported a refused upload as stored";
  EXPECT_EQ(errno, EIO);
  close(fd);
  EXPECT_FALSE(proxy_->Failed().empty()) << "the upload never reached the proxy";
  EXPECT_NE(Bucket().Read("refused"), data);
}

// A create the service cannot answer is an error of the service for the program (EIO), never
// "no such file or directory": here every listing fails, so the name cannot be looked up.
TEST_P(S3FaultVolumeTest, CreateWhoseLookUpFailsReportsEio) {
  proxy_->Arm({"GET", "list-type=2", testing::FaultProxy::Action::kServerError, 0});
  errno = 0;
  const int fd = open(M("unlooked").c_str(), O_CREAT | O_WRONLY, 0644);
  const int error = errno;
  if (fd >= 0) close(fd);
  EXPECT_EQ(fd, -1);
  EXPECT_EQ(error, EIO) << strerror(error);
  EXPECT_FALSE(proxy_->Failed().empty()) << "the look-up never reached the proxy";
}

// A listing that comes a few bytes a second (the proxy trickles moto's answer at 2.5 bytes/s)
// never stalls, but it does not come in time: the look-up that needs it fails as timed out,
// never as a missing name, and once the service answers at its pace the name is there.
TEST_P(S3FaultVolumeTest, AListingTooSlowToComeIsATimeOutNotAMissingName) {
  ASSERT_TRUE(Bucket().Put("slow/inside", "x"));
  testing::FaultProxy::Fault slow{"GET", "list-type=2", testing::FaultProxy::Action::kTrickle, 0};
  slow.trickle_ms = 400;
  proxy_->Arm(slow);
  ProgramResult r = RunProgram({"stat", "-c", "%s", M("slow/inside")});
  EXPECT_NE(r.status, 0) << "stat answered " << r.out;
  EXPECT_NE(r.err.find("Connection timed out"), std::string::npos) << r.err;
  EXPECT_FALSE(proxy_->Failed().empty()) << "the listing never reached the proxy";
  proxy_->Clear();
  EXPECT_EQ(Line({"stat", "-c", "%s", M("slow/inside")}), "1");
}

// While an upload behind a close is slowed (FAULT: every answer to its PUT comes a byte at a
// time, some seconds for each try), the volume's busy state names it; once the service answers
// at its pace again the upload ends, the busy state names it no more and the object is stored.
TEST_P(S3FaultVolumeTest, TheBusyStateListsAnUploadWhileItIsSlowed) {
  auto busy = [&] {
    ProgramResult r = RunProgram(
        {"getfattr", "-n", "user.qb.BackgroundBusyState", "--only-values", volume_->mount()});
    return r.status == 0 ? r.out : "<getfattr failed: " + r.err + ">";
  };
  auto within = [](int seconds, auto done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
  };
  std::string seen = busy();
  EXPECT_EQ(seen.find("slowed.bin"), std::string::npos) << seen;
  testing::FaultProxy::Fault slow{"PUT", "slowed.bin", testing::FaultProxy::Action::kTrickle, 0};
  slow.trickle_ms = 20;
  proxy_->Arm(slow);
  const std::string data = RandomBytes(300000, 41);
  ASSERT_TRUE(WriteFile(S("slowed.bin"), data));
  Run({"cp", S("slowed.bin"), M("slowed.bin")});  // the close returns before the upload
  EXPECT_TRUE(within(120, [&] {
    seen = busy();
    return seen.find("slowed.bin") != std::string::npos;
  })) << "the busy state never named the slowed upload: " << seen;
  EXPECT_EQ(seen.rfind("uploading ", 0), 0u) << seen;
  // The busy state names the upload from its start, which may look at the object before its
  // PUT goes out.
  EXPECT_TRUE(within(120, [&] { return !proxy_->Failed().empty(); }))
      << "the upload never met the fault";
  proxy_->Clear();  // a try under way still gets the rest of its answer slowly
  EXPECT_TRUE(within(120, [&] {
    seen = busy();
    return seen.find("slowed.bin") == std::string::npos;
  })) << "the busy state still names the upload: " << seen;
  EXPECT_TRUE(BucketHolds("slowed.bin", data, 60));
}

// A queued delete that the service refuses every time (FAULT: every delete request, one key's
// DELETE or the batch's POST ?delete, is answered 500) leaves the object in the bucket: once
// the tries are spent, the failure is logged at ERROR and the mount lists and reads the name
// again at once, not only when its records expire. The volume is mounted again with fewer
// tries, so that they are spent within seconds.
TEST_P(S3FaultVolumeTest, ANameWhoseQueuedDeleteFailsShowsAgain) {
  target_.options += " retry-multiplier=0.2";
  RemountFresh();
  ASSERT_TRUE(Bucket().Put("keep/doomed", "still here"));
  ASSERT_TRUE(Bucket().Put("keep/other", "x"));
  EXPECT_EQ(Run({"ls", "-1", M("keep")}), "doomed\nother\n");
  proxy_->Arm({"POST", "?delete", testing::FaultProxy::Action::kServerError, 0});
  proxy_->Arm({"DELETE", "", testing::FaultProxy::Action::kServerError, 0});
  Run({"rm", M("keep/doomed")});
  // Until the delete has been tried, the name is gone from the mount's view.
  EXPECT_EQ(Run({"ls", "-1", M("keep")}), "other\n");
  const std::string failed = "Delete of s3://" + target_.bucket + "/keep/doomed failed";
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::string log;
  while ((log = volume_->Log()).find(failed) == std::string::npos &&
         std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const size_t at = log.find(failed);
  ASSERT_NE(at, std::string::npos) << "the failed delete was never logged";
  const size_t newline = log.rfind('\n', at);
  const size_t start = newline == std::string::npos ? 0 : newline + 1;
  EXPECT_NE(log.substr(start, at - start).find("[ERROR]"), std::string::npos)
      << log.substr(start, at - start + failed.size());
  EXPECT_FALSE(proxy_->Failed().empty()) << "no delete reached the proxy";
  EXPECT_EQ(Bucket().Read("keep/doomed"), "still here");
  // At once: the directory's listing and the name's look-up ask the bucket again.
  EXPECT_EQ(Run({"ls", "-1", M("keep")}), "doomed\nother\n");
  EXPECT_EQ(ReadFile(M("keep/doomed")), "still here");
  // A delete the service takes afterwards removes it as usual.
  proxy_->Clear();
  Run({"rm", M("keep/doomed")});
  EXPECT_EQ(Run({"ls", "-1", M("keep")}), "other\n");
  const auto gone_by = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (Bucket().Exists("keep/doomed") && std::chrono::steady_clock::now() < gone_by) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_FALSE(Bucket().Exists("keep/doomed"));
}

// With a customer key set (AWS_S3OPTIONS), every request that reads a stored object's bytes or
// its metadata carries the three customer-key headers: the look-ups, the ranged GETs of the
// readers and their read-ahead on a mount with empty caches, and the reads of the stored bytes
// that a partial overwrite merges with. moto_server keeps no encryption and serves the object
// without the key, so the case reads the headers off the proxy (it keeps their names only);
// the key itself never reaches the log.
TEST_P(S3FaultVolumeTest, ObjectsStoredWithACustomerKeyAreReadWithIt) {
  const std::string raw_key = "qbSseCustomerKey0123456789abcdef";  // 32 bytes
  const std::string key_base64 = "cWJTc2VDdXN0b21lcktleTAxMjM0NTY3ODlhYmNkZWY=";
  target_.env.push_back("AWS_S3OPTIONS=--sse-read-c-key " + raw_key + " --sse-write-c-key " +
                        raw_key);
  RemountFresh();
  const std::string data = RandomBytes(900 * 1024, 57);
  ASSERT_TRUE(WriteFile(S("sealed.bin"), data));
  Run({"cp", S("sealed.bin"), M("sealed.bin")});
  ASSERT_TRUE(BucketHolds("sealed.bin", data, 60));
  // A mount with empty caches reads the object from the service.
  RemountFresh();
  EXPECT_TRUE(ReadFile(M("sealed.bin")) == data) << "the object did not read back";
  std::string patched = data;
  patched.replace(700 * 1024, 5, "patch");
  ASSERT_TRUE(WriteFile(S("patch"), "patch"));
  Run({"dd", "if=" + S("patch"), "of=" + M("sealed.bin"), "bs=1",
       "seek=" + std::to_string(700 * 1024), "conv=notrunc", "status=none"});
  EXPECT_TRUE(BucketHolds("sealed.bin", patched, 60));
  RemountFresh();
  EXPECT_TRUE(ReadFile(M("sealed.bin")) == patched) << "the patched object did not read back";

  const std::string object = "/" + target_.bucket + "/sealed.bin";
  EXPECT_GT(proxy_->CountSeen("GET", object), 0u) << "no read of the object reached the proxy";
  for (const char* method : {"GET", "HEAD"}) {
    for (const char* header : {"x-amz-server-side-encryption-customer-algorithm",
                               "x-amz-server-side-encryption-customer-key",
                               "x-amz-server-side-encryption-customer-key-md5"}) {
      SCOPED_TRACE(std::string(method) + " without " + header);
      const std::vector<std::string> lacking = proxy_->SeenWithout(method, object, header);
      EXPECT_TRUE(lacking.empty()) << lacking.size() << " requests, the first: " << lacking[0];
    }
  }
  const std::string log = volume_->Log();
  EXPECT_EQ(log.find(raw_key), std::string::npos);
  EXPECT_EQ(log.find(key_base64), std::string::npos);
}

// A read customer key that no service takes (not the base64 of 32 bytes) fails the open with
// EINVAL, named in the log without the key: the reads never go out without it.
TEST_P(S3FaultVolumeTest, AnUnusableCustomerKeyFailsTheOpenInsteadOfReadingWithoutIt) {
  ASSERT_TRUE(Bucket().Put("sealed.bin", "stored with a key"));
  const std::string short_key = "qbShortCustomerKey";
  target_.env.push_back("AWS_S3OPTIONS=--sse-read-c-key " + short_key);
  RemountFresh();
  const ProgramResult r = RunProgram({"cat", M("sealed.bin")});
  EXPECT_NE(r.status, 0) << "read without the key: " << r.out;
  EXPECT_NE(r.err.find("Invalid argument"), std::string::npos) << r.err;
  EXPECT_EQ(proxy_->CountSeen("GET", "/" + target_.bucket + "/sealed.bin"), 0u);
  const std::string log = volume_->Log();
  EXPECT_NE(log.find("the customer key is not the base64 text of 32 bytes"), std::string::npos)
      << log;
  EXPECT_EQ(log.find(short_key), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Backends, S3FaultVolumeTest, ::testing::Values(Backend::kS3),
                         BackendName);

}  // namespace
}  // namespace tovi::e2e
