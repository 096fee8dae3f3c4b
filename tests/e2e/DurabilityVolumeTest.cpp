// End-to-end cases of durability: tovifs is killed with SIGKILL at chosen points of a rewrite
// and the bucket mounted again (S3 on moto, Google, Azure); and on S3 (moto_server), Google
// (the project's GCS test server) and Azure (Azurite) mounts alike, a FAULT INJECTOR
// (FaultProxy, the project's forwarding proxy that fails a chosen share of requests with 500,
// 503 SlowDown, connections dropped mid-request or mid-answer, or bytes without a status line)
// stands between tovifs and the service while files are copied in and changed. What the bucket
// holds is read directly from the service, never through the proxy.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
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

namespace fs = std::filesystem;
using Action = testing::FaultProxy::Action;

constexpr size_t kMiB = size_t{1} << 20;
// Requests tried a fifth as often as by default, so that a try of a whole upload under a
// storm is short (the retries of the upload itself are what these cases look at).
constexpr const char* kFewerTries = "TOVI_OPTIONS=debugtest retry-multiplier=0.2";
// Warnings in the log too: the tries of an upload behind its close are logged as warnings.
constexpr const char* kWarnings = "TOVI_LOG=warning";
// Renames onto names that must not exist are then held to that by the service (a multipart
// copy whose completion carries the condition).
constexpr const char* kWriteCondition = "write-condition = true\n";

testing::MotoServer& Moto() { return SharedMoto(); }

testing::AzuriteServer& Azurite() {
  static testing::AzuriteServer server;
  return server;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The files copied in by a case: name and bytes (sizes around the single-upload limit and
// past the first multipart part).
std::vector<std::pair<std::string, std::string>> Files(const std::string& prefix) {
  const size_t kSizes[] = {0, 1000, 300000, 7 * kMiB + 3, 11 * kMiB + 1};
  std::vector<std::pair<std::string, std::string>> files;
  unsigned seed = 100;
  for (size_t size : kSizes) {
    files.emplace_back(prefix + std::to_string(files.size()) + ".bin", RandomBytes(size, ++seed));
  }
  return files;
}

class DurabilityTest : public ::testing::Test {
 protected:
  // The service of the case.
  virtual Provider provider() const { return Provider::kS3; }
  // Whether a Google bucket keeps POSIX attributes (S3 and Azure buckets keep them anyway).
  virtual bool GooglePosix() const { return false; }
  bool S3() const { return provider() == Provider::kS3; }

  void SetUp() override {
    if (S3() && std::getenv("TOVI_TEST_S3_ENDPOINT") != nullptr) {
      GTEST_SKIP() << "these cases kill tovifs and fault requests on the way to moto_server only";
    }
    static int buckets = 0;
    const std::string name =
        "e2e-durable-" + std::to_string(getpid()) + "-" + std::to_string(++buckets);
    switch (provider()) {
      case Provider::kS3:
        ASSERT_TRUE(Moto().ready()) << "moto_server did not start";
        target_.endpoint = Moto().Endpoint();
        target_.access_key = "testing";
        target_.secret_key = "testing";
        target_.bucket = name;
        ASSERT_EQ(CreateS3Bucket(target_), "");
        bucket_ = S3BucketView(target_);
        break;
      case Provider::kGS:
        ASSERT_EQ(Gcs().server.problem(), "");
        gs_.endpoint = Gcs().server.Endpoint();
        gs_.bucket = name;
        gs_.key_json = Gcs().key_json;
        Gcs().server.MakeBucket(gs_.bucket, GooglePosix() ? nlohmann::json{{"toviposix", "true"}}
                                                          : nlohmann::json::object());
        bucket_ = GSBucketView(gs_);
        break;
      case Provider::kAzure: {
        ASSERT_TRUE(Azurite().ready()) << "Azurite: " << Azurite().problem();
        az_.endpoint = "http://127.0.0.1:" + std::to_string(Azurite().port());
        az_.accounts = {{testing::kDevAccount, testing::kDevKey}};
        az_.container = name;
        auto view = AzureBucketView(az_);
        ASSERT_EQ(view->CreateContainer(), "");
        bucket_ = std::move(view);
        break;
      }
    }
    std::string templ = (fs::temp_directory_path() / "tovi-e2e-data-XXXXXX").string();
    ASSERT_NE(mkdtemp(templ.data()), nullptr) << std::strerror(errno);
    data_home_ = templ;
    fs::create_directory(data_home_ + "/src");
  }
  void TearDown() override {
    if (HasFailure() && volume_ != nullptr) std::cerr << "--- tovifs output:\n" << volume_->Log();
    if (proxy_ != nullptr) proxy_->Clear();
    volume_.reset();
    proxy_.reset();
    if (!small_disk_.empty()) RunProgram({"umount", small_disk_}, 60);
    std::error_code ec;
    if (!data_home_.empty()) fs::remove_all(data_home_, ec);
  }
  // Makes the user's data directory of the next Mount a file system of its own, `mib` MiB
  // large (a tmpfs, unmounted by TearDown), so that the held bytes of uploads fill it.
  void UseSmallDataDisk(int mib) {
    const std::string dir = data_home_ + "/small";
    ASSERT_TRUE(fs::create_directory(dir));
    const ProgramResult r = RunProgram(
        {"mount", "-t", "tmpfs", "-o", "size=" + std::to_string(mib) + "m,mode=0700", "tmpfs", dir},
        60);
    ASSERT_EQ(r.status, 0) << "cannot mount a small tmpfs: " << r.out << r.err;
    small_disk_ = dir;
    xdg_data_home_ = dir;
  }

  // The port the service of the case answers on (where a proxy forwards to).
  int ServicePort() const {
    switch (provider()) {
      case Provider::kGS: {
        const std::string endpoint = Gcs().server.Endpoint();
        return std::stoi(endpoint.substr(endpoint.rfind(':') + 1));
      }
      case Provider::kAzure:
        return Azurite().port();
      default:
        return Moto().port();
    }
  }
  // A fault proxy in front of the service; the next Mount goes through it.
  void StartProxy() { proxy_ = std::make_unique<testing::FaultProxy>(ServicePort()); }

  // Mounts the bucket, through the proxy when there is one, with `env` for tovifs; the user's
  // data directory (XDG_DATA_HOME) is the case's own. `credential_lines` go into an S3
  // mount's credential file.
  void Mount(std::vector<std::string> env, const std::string& credential_lines = "") {
    env.push_back("XDG_DATA_HOME=" + (xdg_data_home_.empty() ? data_home_ : xdg_data_home_));
    const std::string through = proxy_ != nullptr ? proxy_->Url() : std::string();
    std::string error;
    switch (provider()) {
      case Provider::kS3: {
        S3Target target = target_;
        if (!through.empty()) target.endpoint = through;
        target.env = std::move(env);
        target.credential_lines = credential_lines;
        target.stored_without_secret = without_secret_;
        volume_ = MountedVolume::Start(&error, &target);
        break;
      }
      case Provider::kGS: {
        GSTarget target = gs_;
        if (!through.empty()) target.endpoint = through;
        target.env = std::move(env);
        volume_ = MountedVolume::Start(&error, target);
        break;
      }
      case Provider::kAzure: {
        AZTarget target = az_;
        if (!through.empty()) target.endpoint = through;
        target.env = std::move(env);
        volume_ = MountedVolume::Start(&error, nullptr, &target);
        break;
      }
    }
    ASSERT_NE(volume_, nullptr) << error;
  }
  std::string M(const std::string& name) const { return volume_->M(name); }
  std::string RecoveryDir() const {
    return (xdg_data_home_.empty() ? data_home_ : xdg_data_home_) + "/quillbridge/recovery";
  }
  // The recovery files: name -> bytes.
  std::map<std::string, std::string> Recovered() const { return FilesIn(RecoveryDir()); }
  // Copies `data` into the mount as `name` with cp; cp's exit status.
  // With `program` (its arguments ahead of the source and the destination) in place of cp.
  int Copy(const std::string& name, const std::string& data,
           const std::vector<std::string>& program = {"cp"}) {
    const std::string source = data_home_ + "/src/" + name;
    if (!WriteFile(source, data)) return -1;
    std::vector<std::string> argv = program;
    argv.push_back(source);
    argv.push_back(M(name));
    return RunProgram(argv, 300).status;
  }
  // Whether an ERROR line of the log names `name` as given up (the failure's one report).
  bool GivenUpInAnError(const std::string& name) const {
    const std::string log = volume_->Log();
    for (size_t at = log.find("ERROR"); at != std::string::npos; at = log.find("ERROR", at + 1)) {
      const std::string line = log.substr(at, log.find('\n', at) - at);
      if (line.find(name) != std::string::npos && line.find("given up") != std::string::npos)
        return true;
    }
    return false;
  }
  // The incomplete multipart uploads of the bucket on moto (ListMultipartUploads, unsigned:
  // moto checks no signatures), -1 when the listing failed. Elsewhere 0: a Google resumable
  // session and Azure's uncommitted blocks are no objects a listing shows (the services drop
  // them on their own).
  int IncompleteUploads() {
    if (!S3()) return 0;
    ProgramResult r =
        RunProgram({"curl", "-sS", "-f", Moto().Endpoint() + "/" + target_.bucket + "?uploads"}, 60);
    if (r.status != 0)
      return -1;
    const int count = static_cast<int>(Count(r.out, "<UploadId>"));
    if (count > 0) {
      // Which uploads were left, and since when: the log's lines of the same names and times
      // tell which path left them.
      for (size_t at = r.out.find("<Key>"); at != std::string::npos;
           at = r.out.find("<Key>", at + 1)) {
        const size_t end = r.out.find("</Key>", at);
        const size_t since = r.out.find("<Initiated>", at);
        const std::string key = r.out.substr(at + 5, end - at - 5);
        const size_t upload = r.out.rfind("<Upload>", at);
        const size_t id = r.out.find("<UploadId>", upload == std::string::npos ? 0 : upload);
        std::cerr << "incomplete upload of " << key;
        if (id != std::string::npos)
          std::cerr << " " << r.out.substr(id + 10, r.out.find("</UploadId>", id) - id - 10);
        if (since != std::string::npos)
          std::cerr << " begun " << r.out.substr(since + 11, 24);
        std::cerr << "\n";
        if (proxy_ == nullptr)
          continue;
        // The multipart requests of the name that went through the proxy, failed ones marked.
        const std::vector<std::string> failed = proxy_->Failed();
        for (const std::string& request : proxy_->Seen()) {
          if (request.find(key) == std::string::npos || request.find("upload") == std::string::npos)
            continue;
          const bool hit = std::find(failed.begin(), failed.end(), request) != failed.end();
          std::cerr << (hit ? "  failed: " : "  passed: ") << request << "\n";
        }
      }
    }
    return count;
  }
  // Makes each name an empty file of the bucket before faults are armed, so that the copies
  // rewrite existing objects rather than make the first store of a new name.
  void Precreate(const std::vector<std::string>& names) {
    for (const std::string& name : names) {
      ASSERT_EQ(Copy(name, ""), 0) << name;
    }
    for (const std::string& name : names) {
      ASSERT_TRUE(PollFor(60, [&] { return bucket_->Exists(name); })) << name;
    }
  }
  // Every line of `log` at ERROR is one the user must act on: it says where the bytes of a
  // given-up file are kept (or that they could not be), where objects left behind in the bucket
  // are, or it is the front end's report of a call of a program that failed. A try that another
  // try follows is no error. The lines are printed.
  static void ExpectErrorsOnlyForWhatTheUserMustActOn(const std::string& log) {
    const char* const kActionable[] = {"kept in ", "could not be kept",
                                       "holds only the bytes written",
                                       "stay in the bucket until removed", "[winfuse]"};
    int errors = 0;
    for (size_t at = log.find("[ERROR]"); at != std::string::npos;
         at = log.find("[ERROR]", at + 1)) {
      const std::string line = log.substr(at, log.find('\n', at) - at);
      ++errors;
      std::cerr << "  " << line << "\n";
      bool actionable = false;
      for (const char* text : kActionable)
        actionable = actionable || line.find(text) != std::string::npos;
      EXPECT_TRUE(actionable) << "logged at ERROR, though nothing is left for the user to do: "
                              << line;
    }
    std::cerr << errors << " lines logged at ERROR (above)\n";
  }
  // Runs dd with `args` after "dd"; its exit status.
  static int Dd(std::vector<std::string> args) {
    args.insert(args.begin(), "dd");
    args.push_back("status=none");
    return RunProgram(args, 300).status;
  }
  static std::vector<std::string> Names(
      const std::vector<std::pair<std::string, std::string>>& files) {
    std::vector<std::string> names;
    for (const auto& file : files) names.push_back(file.first);
    return names;
  }
  // Fails `percent` of the upload requests (PUT and POST) through each of the fault kinds
  // (about 90 % of them in all at 44).
  void Storm(int percent) {
    for (Action action : {Action::kServerError, Action::kSlowDown, Action::kDropMidRequest,
                          Action::kDropMidAnswer}) {
      for (const char* method : {"PUT", "POST"}) {
        proxy_->Arm({.method = method, .target = "", .action = action, .percent = percent});
      }
    }
  }

  S3Target target_;
  GSTarget gs_;
  AZTarget az_;
  std::unique_ptr<BucketView> bucket_;
  std::unique_ptr<MountedVolume> volume_;
  std::unique_ptr<testing::FaultProxy> proxy_;
  std::string data_home_;
  std::string xdg_data_home_;  // the data directory of the mount when not data_home_
  std::string small_disk_;     // a tmpfs mounted by UseSmallDataDisk
  bool without_secret_ = false;  // the next S3 Mount's stored credential file has no secret
};

// ---- crashes ----

enum class Crash { kDuringTheWrites, kBeforeTheClose, kAfterFsync, kAfterTheClose };

// The crash cases run on each provider: S3 on moto, Google on the project's GCS test server,
// Azure on Azurite.
class CrashTest : public ::testing::TestWithParam<Provider> {
 protected:
  void SetUp() override {
    if (GetParam() == Provider::kS3 && std::getenv("TOVI_TEST_S3_ENDPOINT") != nullptr) {
      GTEST_SKIP() << "these cases kill tovifs on the way to moto_server only";
    }
    bucket_ = std::make_unique<CloudBucket>(GetParam(), "e2e-crash");
    ASSERT_EQ(bucket_->problem(), "");
    view_ = bucket_->View();
    std::string templ = (fs::temp_directory_path() / "tovi-e2e-data-XXXXXX").string();
    ASSERT_NE(mkdtemp(templ.data()), nullptr) << std::strerror(errno);
    data_home_ = templ;
  }
  void TearDown() override {
    if (HasFailure() && volume_ != nullptr) std::cerr << "--- tovifs output:\n" << volume_->Log();
    volume_.reset();
    std::error_code ec;
    if (!data_home_.empty()) fs::remove_all(data_home_, ec);
  }
  void Mount(std::vector<std::string> env) {
    env.push_back("XDG_DATA_HOME=" + data_home_);
    std::string error;
    volume_ = bucket_->Mount(&error, env);
    ASSERT_NE(volume_, nullptr) << error;
  }
  std::string M(const std::string& name) const { return volume_->M(name); }
  std::unique_ptr<CloudBucket> bucket_;
  std::unique_ptr<BucketView> view_;
  std::unique_ptr<MountedVolume> volume_;
  std::string data_home_;
};

// An existing object rewritten through the mount, and tovifs killed with SIGKILL at a point of
// the rewrite; a fresh mount then shows the whole old version, or the whole new one (and it
// must be the new one when fsync or a close that waits returned 0): never a short file, a
// mix, or an empty one.
TEST_P(CrashTest, AKilledServiceLeavesTheWholeOldOrTheWholeNewVersion) {
  struct Case {
    const char* name;
    Crash when;
    bool blocking_close;  // TOVI_UPLOAD_BLOCKING_CLOSE=1
    bool durable;         // the new version must be stored
  };
  const Case kCases[] = {
      {"killed during the writes", Crash::kDuringTheWrites, false, false},
      {"killed after the writes, before the close", Crash::kBeforeTheClose, false, false},
      {"killed right after fsync returned 0", Crash::kAfterFsync, false, true},
      {"killed right after a background close", Crash::kAfterTheClose, false, false},
      {"killed right after a waiting close returned 0", Crash::kAfterTheClose, true, true},
  };
  const std::string old_version = RandomBytes(3 * kMiB + 17, 1);
  const std::string new_version = RandomBytes(7 * kMiB + 5, 2);  // a multipart upload
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string name = "crash" + std::to_string(++n) + ".bin";
    ASSERT_TRUE(view_->Put(name, old_version));
    ASSERT_NO_FATAL_FAILURE(Mount(c.blocking_close
                                      ? std::vector<std::string>{"TOVI_UPLOAD_BLOCKING_CLOSE=1"}
                                      : std::vector<std::string>{}));
    int fd = open(M(name).c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    const size_t half = new_version.size() / 2;
    ASSERT_EQ(write(fd, new_version.data(), half), static_cast<ssize_t>(half));
    if (c.when != Crash::kDuringTheWrites) {
      ASSERT_EQ(write(fd, new_version.data() + half, new_version.size() - half),
                static_cast<ssize_t>(new_version.size() - half));
    }
    if (c.when == Crash::kAfterFsync) {
      ASSERT_EQ(fsync(fd), 0) << std::strerror(errno);
    }
    if (c.when == Crash::kAfterTheClose) {
      ASSERT_EQ(close(fd), 0) << std::strerror(errno);
      fd = -1;
    }
    volume_->Kill();
    if (fd >= 0) close(fd);  // the dead mount's answer does not matter
    ASSERT_NO_FATAL_FAILURE(Mount({}));
    const std::string seen = ReadFile(M(name));
    EXPECT_TRUE(seen == old_version || seen == new_version)
        << "a fresh mount shows " << seen.size() << " bytes, neither version";
    if (c.durable) {
      EXPECT_TRUE(seen == new_version) << "the version reported as stored was lost";
    } else if (c.when != Crash::kAfterTheClose) {
      EXPECT_TRUE(seen == old_version) << "an unfinished rewrite replaced the object";
    }
    EXPECT_TRUE(view_->Read(name) == seen);
    volume_.reset();
  }
}

INSTANTIATE_TEST_SUITE_P(Providers, CrashTest,
                         ::testing::Values(Provider::kS3, Provider::kGS, Provider::kAzure),
                         ProviderName);

// ---- queued deletes ----

// rmdir of a directory just made answers 0 and the name is gone at once while the queued delete
// of its marker is retried (the FAULT INJECTOR answers its first DELETE requests 503 SlowDown):
// a listing agrees at once, and the bucket once a retry got through.
TEST_F(DurabilityTest, RmdirWhoseQueuedDeleteIsRetriedAnswersZero) {
  proxy_ = std::make_unique<testing::FaultProxy>(Moto().port());
  ASSERT_NO_FATAL_FAILURE(Mount({kFewerTries}));
  ASSERT_EQ(mkdir(M("top").c_str(), 0755), 0) << std::strerror(errno);
  struct Case {
    const char* name;
    int slow_deletes;  // DELETE requests answered SlowDown before one passes
  };
  const Case kCases[] = {{"the delete passes at once", 0},
                         {"the first delete answered SlowDown", 1},
                         {"three deletes answered SlowDown", 3}};
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string name = "fresh" + std::to_string(++n);
    const std::string dir = "top/" + name;
    ASSERT_EQ(mkdir(M(dir).c_str(), 0755), 0) << std::strerror(errno);
    const size_t failed_before = proxy_->Failed().size();
    if (c.slow_deletes > 0) proxy_->Arm({"DELETE", name, Action::kSlowDown, c.slow_deletes});
    EXPECT_EQ(rmdir(M(dir).c_str()), 0) << std::strerror(errno);
    struct stat st;
    EXPECT_NE(lstat(M(dir).c_str(), &st), 0);
    EXPECT_EQ(RunProgram({"ls", M("top")}).out.find(name + "\n"), std::string::npos);
    EXPECT_TRUE(PollFor(60, [&] { return !bucket_->IsDirectory(dir); }))
        << "the marker of " << dir << " stayed in the bucket";
    EXPECT_EQ(proxy_->Failed().size() - failed_before, static_cast<size_t>(c.slow_deletes));
    proxy_->Clear();
  }
}

// ---- fault storms ----

// ---- fault storms, on each provider ----

class DurabilityStormTest : public DurabilityTest,
                            public ::testing::WithParamInterface<Provider> {
 protected:
  Provider provider() const override { return GetParam(); }
  // The storm on every kind of request of EveryWriteAnsweredSuccessIsStoredOrKeptAfterAStorm,
  // on a mount with `variant` added to its environment; `blocking` when every close waits for
  // its store.
  void StormOnEveryKindOfRequest(const std::vector<std::string>& variant, bool blocking);
};

// Files copied in while about 90 % of the upload requests fail (500, 503 SlowDown, connections
// cut while the request is sent or while the answer comes) and the closes return before the
// uploads: once the faults stop and the service was stopped (SIGTERM: it says it waits for the
// uploads, and does), every file whose cp exited 0 is whole in the bucket, no incomplete
// multipart upload is left, nothing went to the recovery directory, and nothing was logged at
// ERROR (the failed tries of uploads that were stored in the end were). A copy that sets times
// on its open descriptor (futimens, as cp -p does before its close, or to now, as a touch of
// an open file does) has them applied at its close, while its upload is still being retried.
TEST_P(DurabilityStormTest, FilesCopiedThroughAFaultStormAreStoredOnceTheServiceAnswers) {
  struct Case {
    const char* name;
    std::vector<std::string> program;  // takes the source and the destination
    bool sets_given_times;  // fails where the bucket keeps no POSIX attributes (Google here)
  };
  const Case kCases[] = {
      {"cp", {"cp"}, false},
      {"cp -p", {"cp", "-p"}, true},
      {"a copy that sets the times of its open destination to now",
       {"python3", "-c",
        "import os, sys\n"
        "data = open(sys.argv[1], 'rb').read()\n"
        "fd = os.open(sys.argv[2], os.O_WRONLY | os.O_TRUNC)\n"
        "os.utime(fd)\n"
        "view = memoryview(data)\n"
        "while view:\n"
        "    view = view[os.write(fd, view):]\n"
        "os.close(fd)\n"},
       false},
      {"a copy whose open destination is given a time between its writes",
       {"python3", "-c",
        "import os, sys\n"
        "data = open(sys.argv[1], 'rb').read()\n"
        "fd = os.open(sys.argv[2], os.O_WRONLY | os.O_TRUNC)\n"
        "view = memoryview(data)\n"
        "half = len(data) // 2\n"
        "os.write(fd, view[:half])\n"
        "os.utime(fd, (1500000000, 1500000000))\n"
        "view = view[half:]\n"
        "while view:\n"
        "    view = view[os.write(fd, view):]\n"
        "os.close(fd)\n"},
       true},
  };
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    proxy_.reset();
    StartProxy();
    proxy_->Seed(7);
    ASSERT_NO_FATAL_FAILURE(
        Mount({"TOVI_UPLOAD_RETRY_SECONDS=120", "TOVI_UPLOAD_RETRY_DELAY_MS=200", kFewerTries}));
    const auto files = Files("storm" + std::to_string(++n) + "-");
    Precreate(Names(files));
    // The last file's first store is held until the faults end, so that at least one upload
    // is still pending when the service is stopped, however fast the others got through.
    proxy_->Arm({provider() == Provider::kGS ? "POST" : "PUT", files.back().first, Action::kHold,
                 1});
    Storm(44);
    std::map<std::string, int> copied;
    for (const auto& [name, data] : files) copied[name] = Copy(name, data, c.program);
    // Stopped while the faults go on, so that uploads are still pending: the service says it
    // waits for them; then the faults end and the stop completes.
    std::thread stop([this] { volume_->StopWith(SIGTERM); });
    const bool said =
        PollFor(60, [&] { return volume_->Log().find("Waiting for") != std::string::npos; });
    proxy_->Clear();
    proxy_->Release();
    stop.join();
    EXPECT_TRUE(said) << "the stop did not say it waits for the uploads:\n" << volume_->Log();
    EXPECT_FALSE(proxy_->Failed().empty()) << "no request met a fault";
    int stored = 0;
    for (const auto& [name, data] : files) {
      SCOPED_TRACE(name);
      if (copied[name] != 0) continue;
      ++stored;
      EXPECT_TRUE(bucket_->Read(name) == data)
          << "cp exited 0, the bucket does not hold the file:\n" << volume_->Log();
    }
    if (!c.sets_given_times || provider() != Provider::kGS) {
      EXPECT_GT(stored, 0) << "no copy exited 0";
    }
    EXPECT_EQ(IncompleteUploads(), 0);
    EXPECT_TRUE(Recovered().empty());
    // Every upload was stored in the end: none of the failed tries was the user's to act on.
    ExpectErrorsOnlyForWhatTheUserMustActOn(volume_->Log());
  }
}

// With closes that wait (TOVI_UPLOAD_BLOCKING_CLOSE=1) a file whose upload failed made its cp
// fail: after a storm (and one file copied while every upload request fails) each file is
// either whole in the bucket or its cp failed; nothing is left half-done on the service.
TEST_P(DurabilityStormTest, WithWaitingClosesEveryFailedUploadFailsItsCp) {
  StartProxy();
  proxy_->Seed(11);
  ASSERT_NO_FATAL_FAILURE(Mount({"TOVI_UPLOAD_BLOCKING_CLOSE=1", kFewerTries}));
  auto files = Files("wait");
  std::vector<std::string> names = Names(files);
  names.push_back("refused.bin");
  Precreate(names);
  Storm(44);
  std::map<std::string, int> copied;
  for (const auto& [name, data] : files) copied[name] = Copy(name, data);
  proxy_->Clear();
  Storm(100);
  const std::string refused = RandomBytes(7 * kMiB + 9, 99);
  copied["refused.bin"] = Copy("refused.bin", refused);
  files.emplace_back("refused.bin", refused);
  proxy_->Clear();
  EXPECT_EQ(volume_->Stop(), 0);
  for (const auto& [name, data] : files) {
    SCOPED_TRACE(name);
    if (bucket_->Read(name) != data || !bucket_->Exists(name)) {
      EXPECT_NE(copied[name], 0) << "cp exited 0 for a file the bucket does not hold";
    }
  }
  EXPECT_NE(copied["refused.bin"], 0);
  EXPECT_EQ(IncompleteUploads(), 0);
  EXPECT_TRUE(Recovered().empty()) << "a failure the writer was told of was also saved";
}

// Uploads behind a close that cannot be stored within the retry time (every part and
// completion fails): the failure is logged at ERROR naming a recovery file (0600, in a 0700 directory)
// that holds the file's bytes, the next open of the name reports EIO, and what the failed tries
// began on the service is aborted (no incomplete multipart upload).
TEST_P(DurabilityStormTest, AnUploadThatFinallyFailsIsReportedAndItsBytesAreKept) {
  StartProxy();
  ASSERT_NO_FATAL_FAILURE(
      Mount({"TOVI_UPLOAD_RETRY_SECONDS=2", "TOVI_UPLOAD_RETRY_DELAY_MS=200", kFewerTries}));
  const std::vector<std::pair<std::string, std::string>> files = {
      {"small.bin", RandomBytes(300000, 5)}, {"large.bin", RandomBytes(7 * kMiB + 1, 6)}};
  Precreate(Names(files));
  // Every part, single upload and completion fails. On S3 the multipart uploads themselves
  // open, so each try leaves one to abort; Google's uploads (POST, then PUT into a resumable
  // session) and Azure's blocks and block lists (PUT) all fail.
  switch (provider()) {
    case Provider::kS3:
      proxy_->Arm({"PUT", "", Action::kServerError, 0});
      proxy_->Arm({"POST", "uploadId=", Action::kDropMidRequest, 0});
      break;
    case Provider::kGS:
      proxy_->Arm({"POST", "/upload/", Action::kServerError, 0});
      proxy_->Arm({"PUT", "/upload/", Action::kServerError, 0});
      break;
    case Provider::kAzure:
      proxy_->Arm({"PUT", "", Action::kServerError, 0});
      break;
  }
  for (const auto& [name, data] : files) {
    ASSERT_EQ(Copy(name, data), 0) << "a close that does not wait reported the failure";
  }
  ASSERT_TRUE(PollFor(240, [&] { return Count(volume_->Log(), "are kept in ") >= files.size(); }))
      << volume_->Log();
  const std::string log = volume_->Log();
  const auto recovered = Recovered();
  for (const auto& [name, data] : files) {
    SCOPED_TRACE(name);
    std::string kept;
    for (const auto& [file, bytes] : recovered) {
      if (file.rfind(name + ".", 0) == 0 || file.find("%2F" + name + ".") != std::string::npos) {
        kept = file;
      }
    }
    ASSERT_NE(kept, "") << "no recovery file for " << name;
    EXPECT_TRUE(recovered.at(kept) == data) << "the recovery file differs from what was written";
    EXPECT_NE(log.find("ERROR"), std::string::npos);
    EXPECT_NE(log.find(RecoveryDir() + "/" + kept), std::string::npos)
        << "the ERROR line does not name " << kept;
    struct stat st {};
    ASSERT_EQ(stat((RecoveryDir() + "/" + kept).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    errno = 0;
    const int fd = open(M(name).c_str(), O_WRONLY | O_CREAT, 0644);
    const int error = errno;
    if (fd >= 0) close(fd);
    EXPECT_EQ(fd, -1) << "the next open did not report the failed upload";
    EXPECT_EQ(error, EIO) << std::strerror(error) << "\n" << volume_->Log();
    EXPECT_TRUE(bucket_->Exists(name) && bucket_->Read(name).empty())
        << "the object does not keep its empty version from before the failed upload";
  }
  struct stat dir {};
  ASSERT_EQ(stat(RecoveryDir().c_str(), &dir), 0);
  EXPECT_EQ(dir.st_mode & 0777, 0700u);
  proxy_->Clear();
  EXPECT_EQ(volume_->Stop(), 0);
  EXPECT_EQ(IncompleteUploads(), 0) << "a failed upload left its multipart upload behind";
}

// A file emptied without a write (an open with O_TRUNC closed at once, as `: > f` does) stores
// its empty object behind the close. When that upload finally fails (FAULT: every request that
// stores an object fails) it is reported like any failed upload: an ERROR line names the file,
// the next stat answers EIO (once), and the bucket keeps the old bytes, which read back then.
TEST_P(DurabilityStormTest, AnEmptyingOpenWhoseUploadFinallyFailsIsReported) {
  StartProxy();
  ASSERT_NO_FATAL_FAILURE(
      Mount({"TOVI_UPLOAD_RETRY_SECONDS=2", "TOVI_UPLOAD_RETRY_DELAY_MS=200", kFewerTries}));
  const std::string name = "emptied.txt";
  const std::string stored = "bytes before the truncation";
  ASSERT_EQ(Copy(name, stored), 0);
  ASSERT_TRUE(PollFor(60, [&] { return bucket_->Read(name) == stored; }));
  proxy_->Arm({"PUT", "", Action::kServerError, 0});
  proxy_->Arm({"POST", "", Action::kServerError, 0});
  const int fd = open(M(name).c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  ASSERT_EQ(close(fd), 0) << "a close that does not wait reported the failure";
  // The failure ends in one ERROR line that names the file.
  ASSERT_TRUE(PollFor(240, [&] { return GivenUpInAnError(name); })) << "no ERROR line reports the failed upload\n"
                                      << volume_->Log();
  struct stat st {};
  errno = 0;
  EXPECT_EQ(stat(M(name).c_str(), &st), -1) << "the next stat did not report the failure";
  EXPECT_EQ(errno, EIO) << std::strerror(errno);
  EXPECT_EQ(bucket_->Read(name), stored);
  proxy_->Clear();
  EXPECT_EQ(stat(M(name).c_str(), &st), 0) << "reported more than once: " << std::strerror(errno);
  EXPECT_EQ(ReadFile(M(name)), stored);
  EXPECT_EQ(volume_->Stop(), 0);
}

// A new file closed without a write (an open with O_CREAT closed at once, and `touch`, which
// sets the times too) while every request that stores an object fails (FAULT). Nothing is
// stored before the close on any back end: its empty object's upload behind the close finally
// fails and is reported as any failed upload: an ERROR line names the file and the next stat
// answers EIO (once). The bucket never got the name, so once the faults stop the name is gone:
// stat answers ENOENT, a listing leaves it out and nothing of it reaches the bucket.
TEST_P(DurabilityStormTest, ANewFileClosedWithoutAWriteWhoseUploadFinallyFailsIsReported) {
  StartProxy();
  ASSERT_NO_FATAL_FAILURE(
      Mount({"TOVI_UPLOAD_RETRY_SECONDS=2", "TOVI_UPLOAD_RETRY_DELAY_MS=200", kFewerTries}));
  struct Case {
    const char* name;
    bool by_touch;  // `touch` (open, close and a time set) rather than open and close
  };
  const Case kCases[] = {{"opened-new.txt", false}, {"touched-new.txt", true}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string name = c.name;
    proxy_->Arm({"PUT", "", Action::kServerError, 0});
    proxy_->Arm({"POST", "", Action::kServerError, 0});
    if (c.by_touch) {
      const auto touched = RunProgram({"touch", M(name)});
      ASSERT_EQ(touched.status, 0) << touched.err;
    } else {
      errno = 0;
      const int fd = open(M(name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
      const int error = errno;
      ASSERT_GE(fd, 0) << std::strerror(error);
      ASSERT_EQ(close(fd), 0) << "a close that does not wait reported the failure";
    }
    ASSERT_TRUE(PollFor(240, [&] { return GivenUpInAnError(name); })) << "no ERROR line reports the failed upload\n"
                                        << volume_->Log();
    // The kernel is told to drop the name's attributes once the upload failed: the first
    // stat that reaches the mount after that is the one that reports it.
    {
      struct stat st {};
      int error = 0;
      EXPECT_TRUE(PollFor(60, [&] {
        errno = 0;
        const bool failed = stat(M(name).c_str(), &st) != 0;
        error = errno;
        return failed;
      })) << "stat still answers for the name of a file whose upload failed";
      EXPECT_EQ(error, EIO) << std::strerror(error);
    }
    proxy_->Clear();
    struct stat st {};
    errno = 0;
    EXPECT_EQ(stat(M(name).c_str(), &st), -1) << "the name of a file never stored still shows";
    EXPECT_EQ(errno, ENOENT) << std::strerror(errno);
    EXPECT_EQ(RunProgram({"ls", "-a", M("")}).out.find(name + "\n"), std::string::npos)
        << "a listing shows the name of a file never stored";
    EXPECT_FALSE(bucket_->Exists(name));
  }
  EXPECT_EQ(volume_->Stop(), 0);
  for (const Case& c : kCases)
    EXPECT_FALSE(bucket_->Exists(c.name)) << c.name;
}

// Every upload request fails for a while (the first try of each upload and its retries
// behind the close fail), then the faults end: a later try sends the file again and stores
// it, and nothing goes to the recovery directory. (An Azure upload once failed sent nothing
// again: its later tries ended at once as "cancelled" until the retry time ran out.)
TEST_P(DurabilityStormTest, AnUploadThatFailedIsStoredByALaterTry) {
  StartProxy();
  ASSERT_NO_FATAL_FAILURE(Mount(
      {"TOVI_UPLOAD_RETRY_SECONDS=90", "TOVI_UPLOAD_RETRY_DELAY_MS=200", kFewerTries, kWarnings}));
  const std::vector<std::pair<std::string, std::string>> files = {
      {"once-small.bin", RandomBytes(300000, 21)},
      {"once-large.bin", RandomBytes(7 * kMiB + 5, 22)}};
  Precreate(Names(files));
  proxy_->Arm({"PUT", "", Action::kServerError, 0});
  proxy_->Arm({"POST", "", Action::kServerError, 0});
  for (const auto& [name, data] : files) {
    ASSERT_EQ(Copy(name, data), 0) << "a close that does not wait reported the failure";
  }
  // Each upload has failed a try behind its close before the faults end.
  ASSERT_TRUE(PollFor(120, [&] {
    return Count(volume_->Log(), "failed after its close; try 3") >= files.size();
  })) << volume_->Log();
  const size_t failed = proxy_->Failed().size();
  proxy_->Clear();
  for (const auto& [name, data] : files) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(PollFor(80, [&] { return bucket_->Read(name) == data; }))
        << "a later try did not store the file (requests failed: " << failed << ")\n"
        << volume_->Log();
  }
  EXPECT_EQ(volume_->Stop(), 0);
  EXPECT_TRUE(Recovered().empty()) << "a file stored by a later try was also saved";
  EXPECT_EQ(IncompleteUploads(), 0);
}

// A rewrite of a stored file (pwrite into it, or an append) is merged at the file's close,
// which answers 0 before the merge. When the merge cannot read the stored object, or its
// upload fails, the merge is tried again behind the close: it stores the rewrite once the
// service answers, or, when it never does within the retry time, the ERROR line names a
// recovery file with the file's bytes (the stored bytes with the writes over them, or, when
// the stored bytes cannot be read, the writes alone at their offsets with a list of them
// beside), and the next open answers EIO. (The merge gave up at once, silently: the object
// kept its old bytes.)
TEST_P(DurabilityStormTest, AMergeThatFailsAtTheCloseIsTriedAgainAndItsBytesAreKept) {
  enum class Fault { kReadsFailForAWhile, kReadsAlwaysFail, kUploadsAlwaysFail };
  struct Case {
    const char* name;
    Fault fault;
    bool append;  // an O_APPEND write at the end instead of a pwrite inside the file
  };
  const Case kCases[] = {
      {"the stored object cannot be read for a while", Fault::kReadsFailForAWhile, false},
      {"an append, the stored object cannot be read for a while", Fault::kReadsFailForAWhile,
       true},
      {"the stored object can never be read", Fault::kReadsAlwaysFail, false},
      {"the merged file can never be uploaded", Fault::kUploadsAlwaysFail, false},
      {"an append that can never be uploaded", Fault::kUploadsAlwaysFail, true},
  };
  const std::string old_version = RandomBytes(3 * kMiB, 31);
  const std::string patch(100, 'P');
  const size_t at = kMiB;
  // Stored before the mount, whose listings would not show them for a while.
  for (size_t i = 1; i <= std::size(kCases); ++i) {
    ASSERT_TRUE(bucket_->Put("merge" + std::to_string(i) + ".bin", old_version));
  }
  StartProxy();
  ASSERT_NO_FATAL_FAILURE(Mount(
      {"TOVI_UPLOAD_RETRY_SECONDS=20", "TOVI_UPLOAD_RETRY_DELAY_MS=200", kFewerTries, kWarnings}));
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string name = "merge" + std::to_string(++n) + ".bin";
    std::string expected = old_version;
    if (c.append) {
      expected += patch;
    } else {
      expected.replace(at, patch.size(), patch);
    }
    const size_t recovered_before = Recovered().size();
    const size_t handed_before = Count(volume_->Log(), "tried again behind it");
    const size_t kept_before = Count(volume_->Log(), "are kept in ");
    const int fd = open(M(name).c_str(), c.append ? O_WRONLY | O_APPEND : O_RDWR);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    if (c.append) {
      ASSERT_EQ(write(fd, patch.data(), patch.size()), static_cast<ssize_t>(patch.size()));
    } else {
      ASSERT_EQ(pwrite(fd, patch.data(), patch.size(), static_cast<off_t>(at)),
                static_cast<ssize_t>(patch.size()));
    }
    // Armed only now: the open reads the object's attributes.
    if (c.fault == Fault::kUploadsAlwaysFail) {
      proxy_->Arm({"PUT", "", Action::kServerError, 0});
      proxy_->Arm({"POST", "", Action::kServerError, 0});
    } else {
      proxy_->Arm({"GET", name, Action::kServerError, 0});
    }
    EXPECT_EQ(close(fd), 0) << "the close answers before the merge";
    ASSERT_TRUE(PollFor(120, [&] {
      return Count(volume_->Log(), "tried again behind it") > handed_before;
    })) << "the failed merge was not tried again\n"
        << volume_->Log();
    if (c.fault == Fault::kReadsFailForAWhile) {
      proxy_->Clear();
      EXPECT_TRUE(PollFor(60, [&] { return bucket_->Read(name) == expected; }))
          << "a later try did not store the rewrite\n"
          << volume_->Log();
      EXPECT_EQ(ReadFile(M(name)), expected);
      EXPECT_EQ(Recovered().size(), recovered_before);
      continue;
    }
    ASSERT_TRUE(PollFor(120, [&] { return Count(volume_->Log(), "are kept in ") > kept_before; }))
        << volume_->Log();
    if (c.fault == Fault::kReadsAlwaysFail) {
      // What the failing GETs leave to keep: the writes at their offsets, and their list.
      std::string writes(old_version.size(), '\0');
      writes.replace(at, patch.size(), patch);
      bool kept = false;
      bool listed = false;
      for (const auto& [file, bytes] : Recovered()) {
        if (file.find(name + ".") == std::string::npos) continue;
        if (file.size() > 7 && file.compare(file.size() - 7, 7, ".ranges") == 0) {
          listed = bytes == std::to_string(at) + " " + std::to_string(patch.size()) + "\n";
        } else {
          kept = bytes == writes;
        }
      }
      EXPECT_TRUE(kept) << "no recovery file holds the writes at their offsets";
      EXPECT_TRUE(listed) << "no list of the writes beside the recovery file";
    } else {
      proxy_->Clear();  // the recovery file is made before this: it read the object already
      bool kept = false;
      for (const auto& [file, bytes] : Recovered()) {
        if (file.find(name + ".") != std::string::npos && bytes == expected) kept = true;
      }
      EXPECT_TRUE(kept) << "no recovery file holds the merged file";
    }
    proxy_->Clear();
    errno = 0;
    const int again = open(M(name).c_str(), O_RDONLY);
    const int error = errno;
    if (again >= 0) close(again);
    EXPECT_EQ(again, -1) << "the next open did not report the failed merge";
    EXPECT_EQ(error, EIO) << std::strerror(error);
    EXPECT_TRUE(bucket_->Read(name) == old_version) << "the object does not keep its old bytes";
  }
  proxy_->Clear();
  EXPECT_EQ(volume_->Stop(), 0);
  EXPECT_EQ(IncompleteUploads(), 0);
}

// A rewrite of a stored file whose merge fails in an fsync (the stored object cannot be read
// back): fsync answers EIO, the descriptor keeps the written bytes (a pread returns them once
// the object can be read), and
// the close of that descriptor merges again: it answers 0 once the rewrite is stored, or EIO
// when it is not, and then the merge is tried again behind the close as after any failed
// close, ending in a recovery file of the writes and their list, and EIO at the next open.
// (The failed fsync dropped the rewrite: preads answered EIO, the close 0, the object kept its
// old bytes and nothing was kept.)
TEST_P(DurabilityStormTest, AMergeThatFailsInAnFsyncKeepsTheBytesAndIsTriedAgain) {
  struct Case {
    const char* name;
    bool reads_come_back;  // the stored object can be read again after the fsync
  };
  const Case kCases[] = {
      {"the stored object can be read again after the fsync", true},
      {"the stored object can never be read", false},
  };
  const std::string old_version = RandomBytes(3 * kMiB, 37);
  const std::string patch(100, 'Q');
  const size_t at = kMiB;
  for (size_t i = 1; i <= std::size(kCases); ++i) {
    ASSERT_TRUE(bucket_->Put("synced" + std::to_string(i) + ".bin", old_version));
  }
  StartProxy();
  ASSERT_NO_FATAL_FAILURE(Mount(
      {"TOVI_UPLOAD_RETRY_SECONDS=20", "TOVI_UPLOAD_RETRY_DELAY_MS=200", kFewerTries, kWarnings}));
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string name = "synced" + std::to_string(++n) + ".bin";
    std::string expected = old_version;
    expected.replace(at, patch.size(), patch);
    const size_t recovered_before = Recovered().size();
    const size_t kept_before = Count(volume_->Log(), "are kept in ");
    const int fd = open(M(name).c_str(), O_RDWR);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_EQ(pwrite(fd, patch.data(), patch.size(), static_cast<off_t>(at)),
              static_cast<ssize_t>(patch.size()));
    proxy_->Arm({"GET", name, Action::kServerError, 0});
    errno = 0;
    EXPECT_EQ(fsync(fd), -1) << "fsync answered 0 for a merge that could not read the object";
    EXPECT_EQ(errno, EIO) << std::strerror(errno);
    if (c.reads_come_back) {
      // A read takes whole pages, which need the stored bytes around the patch too.
      proxy_->Clear();
      std::string back(patch.size(), '\0');
      EXPECT_EQ(pread(fd, back.data(), back.size(), static_cast<off_t>(at)),
                static_cast<ssize_t>(back.size()))
          << std::strerror(errno);
      EXPECT_EQ(back, patch) << "the descriptor lost its writes with the failed fsync";
    }
    errno = 0;
    const int closed = close(fd);
    const int error = errno;
    if (c.reads_come_back) {
      EXPECT_EQ(closed, 0) << std::strerror(error);
      EXPECT_TRUE(bucket_->Read(name) == expected) << "the close did not store the rewrite";
      EXPECT_EQ(ReadFile(M(name)), expected);
      EXPECT_EQ(Recovered().size(), recovered_before);
      continue;
    }
    EXPECT_EQ(closed, -1) << "the close answered 0 for a rewrite that was not stored";
    EXPECT_EQ(error, EIO) << std::strerror(error);
    ASSERT_TRUE(PollFor(120, [&] { return Count(volume_->Log(), "are kept in ") > kept_before; }))
        << "the rewrite was neither stored nor kept\n"
        << volume_->Log();
    std::string writes(old_version.size(), '\0');
    writes.replace(at, patch.size(), patch);
    bool kept = false;
    bool listed = false;
    for (const auto& [file, bytes] : Recovered()) {
      if (file.find(name + ".") == std::string::npos) continue;
      if (file.size() > 7 && file.compare(file.size() - 7, 7, ".ranges") == 0) {
        listed = bytes == std::to_string(at) + " " + std::to_string(patch.size()) + "\n";
      } else {
        kept = bytes == writes;
      }
    }
    EXPECT_TRUE(kept) << "no recovery file holds the writes at their offsets";
    EXPECT_TRUE(listed) << "no list of the writes beside the recovery file";
    proxy_->Clear();
    errno = 0;
    const int again = open(M(name).c_str(), O_RDONLY);
    const int reopen_error = errno;
    if (again >= 0) close(again);
    EXPECT_EQ(again, -1) << "the next open did not report the failed merge";
    EXPECT_EQ(reopen_error, EIO) << std::strerror(reopen_error);
    EXPECT_TRUE(bucket_->Read(name) == old_version) << "the object does not keep its old bytes";
  }
  proxy_->Clear();
  EXPECT_EQ(volume_->Stop(), 0);
  EXPECT_EQ(IncompleteUploads(), 0);
}

// Rewrites of a stored file that cannot be merged (the stored object cannot be read back)
// outside a close: a rename of the open file is refused with EIO and moves nothing, and the
// write that brings the rewrites kept aside to their limit fails; in both the file keeps
// every rewrite, and its close stores them once the object can be read. (The rename went on
// and moved the object without the rewrites; the write at the limit dropped the rewrites
// before it, and the close then stored nothing.)
TEST_P(DurabilityStormTest, RewritesThatCannotBeMergedBeforeARenameOrAtTheirLimitAreKept) {
  struct Case {
    const char* name;
    size_t first;  // bytes rewritten and acknowledged before the object cannot be read
    size_t more;   // bytes then written on (0: the file is renamed instead)
  };
  const Case kCases[] = {
      {"a rename of the open file", 100, 0},
      {"a write that fills the rewrites' room", 768 * 1024, 512 * 1024},
  };
  const std::string old_version = RandomBytes(3 * kMiB, 41);
  for (size_t i = 1; i <= std::size(kCases); ++i) {
    ASSERT_TRUE(bucket_->Put("held" + std::to_string(i) + ".bin", old_version));
  }
  StartProxy();
  ASSERT_NO_FATAL_FAILURE(Mount({"TOVI_UPLOAD_TMP_SIZE_MB=1", "TOVI_UPLOAD_RETRY_SECONDS=20",
                                 "TOVI_UPLOAD_RETRY_DELAY_MS=200", kFewerTries, kWarnings}));
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string name = "held" + std::to_string(++n) + ".bin";
    const std::string patch = RandomBytes(c.first + c.more, 50 + n);
    const size_t at = kMiB / 2;
    const int fd = open(M(name).c_str(), O_RDWR);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_EQ(pwrite(fd, patch.data(), c.first, static_cast<off_t>(at)),
              static_cast<ssize_t>(c.first));
    proxy_->Arm({"GET", name, Action::kServerError, 0});
    size_t taken = c.first;
    if (c.more == 0) {
      errno = 0;
      EXPECT_EQ(rename(M(name).c_str(), M(name + ".moved").c_str()), -1)
          << "a rename moved the object without the rewrite it could not store";
      EXPECT_EQ(errno, EIO) << std::strerror(errno);
      EXPECT_EQ(access(M(name).c_str(), F_OK), 0);
      EXPECT_NE(access(M(name + ".moved").c_str(), F_OK), 0);
    } else {
      const ssize_t written =
          pwrite(fd, patch.data() + c.first, c.more, static_cast<off_t>(at + c.first));
      EXPECT_LT(written, static_cast<ssize_t>(c.more))
          << "the write that filled the rewrites' room answered success for a failed store";
      taken += written > 0 ? static_cast<size_t>(written) : 0;
    }
    proxy_->Clear();
    EXPECT_EQ(close(fd), 0) << std::strerror(errno);
    const std::string stored = bucket_->Read(name);
    ASSERT_EQ(stored.size(), old_version.size());
    EXPECT_TRUE(stored.compare(at, taken, patch, 0, taken) == 0)
        << "the close did not store the rewrites the file kept";
    EXPECT_TRUE(stored.compare(0, at, old_version, 0, at) == 0);
    const size_t end = at + patch.size();
    EXPECT_TRUE(stored.compare(end, std::string::npos, old_version, end) == 0);
    EXPECT_EQ(ReadFile(M(name)), stored);
  }
  EXPECT_EQ(volume_->Stop(), 0);
  EXPECT_EQ(IncompleteUploads(), 0);
}

// The user's data directory (where the held bytes of uploads spill to disk) is a 4 MiB disk,
// and files of 12 MiB are written: their bytes cannot be held for a retry, so the close waits
// for the upload and fails when it fails (every upload request refused from the last write
// on), and answers 0 once the file is stored. (The close answered 0 at once and the file was
// lost: neither stored nor kept.)
TEST_P(DurabilityStormTest, WhenTheBytesCannotBeHeldTheCloseWaitsForTheUpload) {
  struct Case {
    const char* name;
    bool refused;  // every upload request fails once the writes are done
  };
  const Case kCases[] = {{"the upload fails", true}, {"the upload is stored", false}};
  UseSmallDataDisk(4);
  StartProxy();
  ASSERT_NO_FATAL_FAILURE(
      Mount({"TOVI_UPLOAD_RETRY_SECONDS=60", "TOVI_UPLOAD_RETRY_DELAY_MS=200", kFewerTries}));
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string name = "full" + std::to_string(++n) + ".bin";
    Precreate({name});
    const std::string data = RandomBytes(12 * kMiB + 7, 40 + n);
    const int fd = open(M(name).c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()))
        << std::strerror(errno);
    if (c.refused) {
      proxy_->Arm({"PUT", "", Action::kServerError, 0});
      proxy_->Arm({"POST", "", Action::kServerError, 0});
    }
    errno = 0;
    const int closed = close(fd);
    const int error = errno;
    proxy_->Clear();
    if (c.refused) {
      EXPECT_EQ(closed, -1) << "close answered 0 for a file that was neither stored nor kept";
      EXPECT_EQ(error, EIO) << std::strerror(error);
      EXPECT_TRUE(bucket_->Exists(name) && bucket_->Read(name).empty());
    } else {
      EXPECT_EQ(closed, 0) << std::strerror(error);
      EXPECT_TRUE(bucket_->Read(name) == data) << "close answered 0 before the file was stored";
    }
  }
  EXPECT_NE(volume_->Log().find("cannot be held for a retry"), std::string::npos)
      << "the disk did not fill\n"
      << volume_->Log();
  EXPECT_EQ(volume_->Stop(), 0);
  EXPECT_EQ(IncompleteUploads(), 0);
}

// The disk under the recovery directory is full (a small tmpfs the case fills, before the close
// or behind it) and a file of 3 MiB, whose bytes the upload holds in memory, is closed while
// every upload request fails, for longer than the retry time behind a close: a close that
// answered 0 must never lose the file. Either the close waits and fails (EIO: the writer hears
// of it), or it answered for bytes that are kept until stored: once the outage ends, the bucket
// holds them. Never the ERROR line "the written bytes could not be kept". (Google's close
// answered 0 at once and the file was given up: neither stored nor saved.)
TEST_P(DurabilityStormTest, WithTheRecoveryDiskFullAClosedFileOutlivesALongOutage) {
  struct Case {
    const char* name;
    bool full_at_close;  // else the disk fills right after the close
  };
  const Case kCases[] = {{"full at the close", true}, {"filled behind the close", false}};
  UseSmallDataDisk(4);
  StartProxy();
  constexpr int kRetrySeconds = 3;
  ASSERT_NO_FATAL_FAILURE(Mount({"TOVI_UPLOAD_RETRY_SECONDS=" + std::to_string(kRetrySeconds),
                                 "TOVI_UPLOAD_RETRY_DELAY_MS=200", kFewerTries, kWarnings}));
  fs::create_directories(RecoveryDir());
  const std::string filler = small_disk_ + "/filler";
  // Fills the disk to its last byte; RemoveFiller makes room again.
  auto fill = [&] {
    const int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    const std::string block(64 * 1024, 'f');
    while (write(fd, block.data(), block.size()) > 0) {
    }
    while (write(fd, block.data(), 1) > 0) {
    }
    close(fd);
  };
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string name = "held" + std::to_string(++n) + ".bin";
    Precreate({name});
    if (c.full_at_close) {
      ASSERT_NO_FATAL_FAILURE(fill());
    }
    const std::string data = RandomBytes(3 * kMiB + 11, 60 + n);
    const int fd = open(M(name).c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()))
        << std::strerror(errno);
    proxy_->Arm({"PUT", "", Action::kServerError, 0});
    proxy_->Arm({"POST", "", Action::kServerError, 0});
    errno = 0;
    const int closed = close(fd);
    const int error = errno;
    if (!c.full_at_close) {
      ASSERT_NO_FATAL_FAILURE(fill());
    }
    if (closed == 0) {
      // The outage lasts well beyond the retry time behind the close.
      const auto until =
          std::chrono::steady_clock::now() + std::chrono::seconds(3 * kRetrySeconds);
      while (std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    proxy_->Clear();
    if (closed == 0) {
      EXPECT_TRUE(PollFor(120, [&] { return bucket_->Read(name) == data; }))
          << "close answered 0 for a file that was neither stored nor kept";
    } else {
      EXPECT_EQ(error, EIO) << std::strerror(error);
    }
    EXPECT_EQ(volume_->Log().find("could not be kept"), std::string::npos) << volume_->Log();
    fs::remove(filler);
  }
  EXPECT_EQ(volume_->Stop(), 0);
}

// POSIX attributes on. Directories are made 0777 and filled (files and a symbolic link), then
// given their mode (0755) and an old time, as tar does, while the stores of attribute objects are held back by a FAULT
// INJECTOR (the project's forwarding proxy holds every request that writes a hidden attribute
// object) until the children's uploads have stored their objects; then the held stores go on.
// Whatever order the stores end in, the mode and time set last are what the mount shows (while
// held, once released and after the attribute passes since) and what a fresh mount reads.
class DirectoryAttributeOrderTest : public DurabilityStormTest {
 protected:
  bool GooglePosix() const override { return true; }
};

TEST_P(DirectoryAttributeOrderTest, ADirectoryKeepsTheModeAndTimeSetLastWhateverOrderStoresEnd) {
  constexpr time_t kOld = 1400000000;
  StartProxy();
  ASSERT_NO_FATAL_FAILURE(Mount({kWarnings}));
  const std::vector<std::string> dirs = {"top", "top/d", "top/d/sub"};
  ASSERT_EQ(::mkdir(M("top").c_str(), 0755), 0) << std::strerror(errno);
  for (const std::string& d : {dirs[1], dirs[2]}) {
    ASSERT_EQ(::mkdir(M(d).c_str(), 0777), 0) << d << ": " << std::strerror(errno);
    ASSERT_EQ(chmod(M(d).c_str(), 0777), 0);
    // A link's records are written at once (a held store would hold the call up).
    ASSERT_EQ(::symlink("f0", M(d + "/link").c_str()), 0) << std::strerror(errno);
  }
  // The hidden attribute objects' names hold this marker (U+FBF80), percent-encoded in targets.
  proxy_->Arm({.method = "", .target = "%F3%BB%BE%80", .action = Action::kHold});
  std::vector<std::string> files;
  for (const std::string& d : {dirs[1], dirs[2]}) {
    for (int i = 0; i < 3; ++i) {
      files.push_back(d + "/f" + std::to_string(i));
      const std::string source = data_home_ + "/src/f" + std::to_string(files.size());
      ASSERT_TRUE(WriteFile(source, RandomBytes(200000 + i, i)));
      ASSERT_EQ(RunProgram({"cp", source, M(files.back())}, 300).status, 0) << files.back();
    }
  }
  for (const std::string& d : {dirs[2], dirs[1]}) {
    ASSERT_EQ(chmod(M(d).c_str(), 0755), 0) << d;
    const struct timespec times[2] = {{kOld, 0}, {kOld, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, M(d).c_str(), times, 0), 0) << d;
  }
  auto wrong = [&] { return ModeOrTimeNotAsSet({M(dirs[1]), M(dirs[2])}, 0755, kOld); };
  EXPECT_EQ(wrong(), "") << "right after";
  for (const std::string& f : files) {
    EXPECT_TRUE(PollFor(120, [&] { return bucket_->Exists(f); })) << f << " was not stored";
  }
  // The attribute thread's next pass (every 5 s) reaches the proxy and is held there.
  auto held = [&] {
    for (const std::string& request : proxy_->Seen())
      if (request.find("%F3%BB%BE%80") != std::string::npos) return true;
    return false;
  };
  EXPECT_TRUE(PollFor(60, held))
      << "no attribute store was held";
  EXPECT_EQ(wrong(), "") << "while the attribute stores are held";
  proxy_->Release();
  proxy_->Clear();
  // Two attribute passes (one every 5 s) and the listings in between.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(12);
  while (std::chrono::steady_clock::now() < until) {
    const std::string shown = wrong();
    if (!shown.empty()) {
      ADD_FAILURE() << "after the release: " << shown;
      break;
    }
    (void)RunProgram({"ls", "-lR", M("top")}, 60);
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  EXPECT_EQ(volume_->Stop(), 0);
  proxy_.reset();
  ASSERT_NO_FATAL_FAILURE(Mount({kWarnings}));
  EXPECT_EQ(wrong(), "") << "on a fresh mount";
}

INSTANTIATE_TEST_SUITE_P(Providers, DirectoryAttributeOrderTest,
                         ::testing::Values(Provider::kS3, Provider::kGS, Provider::kAzure),
                         ProviderName);

// rm -r of a tree while the attribute writer's stores of its entries' records are on their way
// (FAULT: the proxy holds every store of a hidden attribute object from before the writer's
// pass until the removal's deletes have had their chance): once the stores land, the tree stays
// removed, in the bucket and at the next start. (The directory's deletes went ahead of the held
// stores, which then put attribute objects under the removed directory's prefix: the bucket
// listed the directory again and a remount showed it.)
class TreeRemovalTest : public DurabilityStormTest {
 protected:
  bool GooglePosix() const override { return true; }
};

TEST_P(TreeRemovalTest, ATreeRemovedWhileItsAttributeStoresAreOnTheirWayStaysRemoved) {
  StartProxy();
  ASSERT_NO_FATAL_FAILURE(Mount({kWarnings}));
  ASSERT_EQ(::mkdir(M("t").c_str(), 0700), 0) << std::strerror(errno);
  ASSERT_EQ(::mkdir(M("t/sub").c_str(), 0755), 0) << std::strerror(errno);
  ASSERT_TRUE(WriteFile(M("t/f"), "f\n"));
  ASSERT_TRUE(WriteFile(M("t/sub/g"), "g\n"));
  ASSERT_TRUE(PollFor(120, [&] { return bucket_->Exists("t/f") && bucket_->Exists("t/sub/g"); }))
      << "the files were not stored";
  // The hidden attribute objects' names hold this marker (U+FBF80), percent-encoded in targets.
  const char* store = provider() == Provider::kGS ? "POST" : "PUT";
  proxy_->Arm({.method = store, .target = "%F3%BB%BE%80", .action = Action::kHold});
  ASSERT_EQ(chmod(M("t/f").c_str(), 0640), 0) << std::strerror(errno);
  ASSERT_EQ(chmod(M("t/sub").c_str(), 0750), 0) << std::strerror(errno);
  // The attribute thread's next pass (every 5 s) reaches the proxy and is held there.
  ASSERT_TRUE(PollFor(60, [&] { return proxy_->CountSeen(store, "%F3%BB%BE%80") != 0; }))
      << "no attribute store was held";
  const ProgramResult removed = RunProgram({"rm", "-r", M("t")}, 300);
  EXPECT_EQ(removed.status, 0) << removed.err;
  // The directory's delete goes after the held stores: it is not sent while they are held.
  // Its chance to go first is bounded; then the stores go on.
  const std::string marker_delete = provider() == Provider::kGS ? "/o/t%2F" : "/t/";
  auto marker_deleted = [&] {
    for (const std::string& request : proxy_->Seen()) {
      const std::string path = request.substr(0, request.find('?'));
      if (path.rfind("DELETE ", 0) == 0 && path.ends_with(marker_delete))
        return true;
    }
    return false;
  };
  (void)PollFor(5, marker_deleted);
  proxy_->Release();
  proxy_->Clear();
  EXPECT_FALSE(fs::exists(M("t"))) << "the removed tree shows again";
  EXPECT_EQ(volume_->Stop(), 0);  // the stop waits for the deletes and the attribute writer
  const auto keys = bucket_->Keys("t/");
  if (keys.has_value()) {
    EXPECT_EQ(*keys, std::set<std::string>{}) << "objects are left under the removed tree";
  }
  EXPECT_EQ(bucket_->Names("").count("t"), 0u) << "the bucket lists the removed tree";
  proxy_.reset();
  ASSERT_NO_FATAL_FAILURE(Mount({kWarnings}));
  EXPECT_FALSE(fs::exists(M("t"))) << "the removed tree is back at the next start";
}

INSTANTIATE_TEST_SUITE_P(Providers, TreeRemovalTest,
                         ::testing::Values(Provider::kS3, Provider::kGS, Provider::kAzure),
                         ProviderName);

// Under a storm on every kind of request (each of the fault kinds on PUT, POST, GET, HEAD and
// DELETE, about a third of them failing in all, and DELETE answers of bytes without a status
// line), new files are copied in (those of one part rewritten in place right after the copy),
// lines appended to stored logs (open O_APPEND, write, close), bytes rewritten in place in a
// stored file and in a stored file of several parts (an Azure blob of several blocks, whose
// rebuild commits the blocks it keeps by their ids) (open O_RDWR, pwrite, close), stored files
// removed, and a stored directory removed with `rm -rf` and made again at once; each call's
// answer noted. Once the faults end and the service was stopped, every copy, append and
// rewrite whose calls all answered success is in the bucket (a copied file whole, with its
// rewrite), or its bytes are in a recovery file of its name that an ERROR line names; with
// closes that wait, so is every append and rewrite whose write answered success and whose close
// failed (a rewrite is never dropped); every removal that answered 0 is gone from the bucket,
// and the directory made again is there and holds none of the removed names; no incomplete
// multipart upload is left; and every line logged at ERROR is one the user must act on: it
// says where the bytes of a given-up file are kept (or that they could not be), or it is the
// front end's report of a call that failed. (Appends and rewrites, merged at the close, were
// lost without a word; an Azure copy left a 0-byte blob; Azure deletes were given up and mkdir
// answered EEXIST; merge tries that were tried again and stored were logged as errors.)
TEST_P(DurabilityStormTest, EveryWriteAnsweredSuccessIsStoredOrKeptAfterAStorm) {
  StormOnEveryKindOfRequest({}, false);
}

// The same storm with every close waiting for its store (TOVI_UPLOAD_BLOCKING_CLOSE=1): a close
// whose merge fails answers EIO and keeps the rewrite in a recovery file. (A failed read of the
// stored object in a merge made the close answer EIO and dropped the rewrite: no retry, no
// recovery file, the old bytes in the bucket.)
TEST_P(DurabilityStormTest, EveryWriteAnsweredSuccessIsStoredOrKeptAfterAStormWithClosesThatWait) {
  StormOnEveryKindOfRequest({"TOVI_UPLOAD_BLOCKING_CLOSE=1"}, true);
}

// The same storm on Google with composed uploads (GS_SPEEDUP=1): the copied file and the
// rewritten file of several parts are composed from part objects. (Composes made though their
// answers were lost were given up: stat EIO, and a rewrite's next try met its own compose's
// generation as another writer's.)
TEST_P(DurabilityStormTest, EveryWriteAnsweredSuccessIsStoredOrKeptAfterAStormOfComposedUploads) {
  if (provider() != Provider::kGS)
    GTEST_SKIP() << "composed uploads are Google's";
  StormOnEveryKindOfRequest({"GS_SPEEDUP=1"}, false);
}

void DurabilityStormTest::StormOnEveryKindOfRequest(const std::vector<std::string>& variant,
                                                    bool blocking) {
  StartProxy();
  proxy_->Seed(23);
  // Requests are tried as often as by default: the opens and writes get through the storm,
  // and what the case looks at is what their closes left behind.
  std::vector<std::string> env = {"TOVI_UPLOAD_RETRY_SECONDS=60", "TOVI_UPLOAD_RETRY_DELAY_MS=200"};
  env.insert(env.end(), variant.begin(), variant.end());
  ASSERT_NO_FATAL_FAILURE(Mount(env));
  const std::vector<std::pair<std::string, std::string>> copies = {
      {"new0.bin", RandomBytes(1000, 51)},
      {"new1.bin", RandomBytes(300000, 52)},
      {"new2.bin", RandomBytes(8 * kMiB + 3, 53)}};
  const std::vector<std::string> logs = {"log0.txt", "log1.txt"};
  const std::string rewritten = "rewritten.bin";
  const std::string base = RandomBytes(2 * kMiB + 11, 54);
  // Stored through the mount, in parts as its uploads make them (Azure: a blob of blocks;
  // Google with composed uploads: an object composed of two parts).
  const std::string in_parts = "inparts.bin";
  const std::string parts_base = RandomBytes(11 * kMiB + 5, 55);
  std::vector<std::string> doomed;
  for (int i = 0; i < 8; ++i) doomed.push_back("doomed" + std::to_string(i) + ".txt");
  // A tree large enough that its deletes are still owed when it is made again.
  std::vector<std::string> tree;
  for (int i = 0; i < 24; ++i) tree.push_back((i % 2 ? "tree/in/f" : "tree/f") + std::to_string(i));
  for (const std::string& log : logs) ASSERT_TRUE(bucket_->Put(log, "head of " + log + "\n"));
  ASSERT_TRUE(bucket_->Put(rewritten, base));
  for (const std::string& name : doomed) ASSERT_TRUE(bucket_->Put(name, "to go: " + name));
  for (const std::string& name : tree) ASSERT_TRUE(bucket_->Put(name, "in the tree: " + name));
  Precreate(Names(copies));
  ASSERT_EQ(Copy(in_parts, parts_base), 0);
  ASSERT_TRUE(PollFor(120, [&] { return bucket_->Read(in_parts) == parts_base; }));
  if (auto* azure = dynamic_cast<AzureView*>(bucket_.get())) {
    ASSERT_GT(azure->CommittedBlocks(in_parts), 1) << "the blob is not one of several blocks";
  }
  // The mount has looked each stored file up before the storm.
  std::vector<std::string> stored_names = logs;
  stored_names.push_back(rewritten);
  stored_names.push_back(in_parts);
  stored_names.insert(stored_names.end(), doomed.begin(), doomed.end());
  stored_names.insert(stored_names.end(), tree.begin(), tree.end());
  for (const std::string& name : stored_names) {
    struct stat st {};
    ASSERT_TRUE(PollFor(90, [&] { return stat(M(name).c_str(), &st) == 0 && st.st_size > 0; }))
        << name;
  }
  for (Action action : {Action::kServerError, Action::kSlowDown, Action::kDropMidRequest,
                        Action::kDropMidAnswer}) {
    for (const char* method : {"PUT", "POST", "GET", "HEAD", "DELETE"}) {
      proxy_->Arm({.method = method, .target = "", .action = action, .percent = 9});
    }
  }
  for (Action action : {Action::kGarbageBeforeApply, Action::kGarbageAfterApply}) {
    proxy_->Arm({.method = "DELETE", .target = "", .action = action, .percent = 15});
  }
  // Appends and rewrites: each with whether open and write answered success, and whether its
  // close did too.
  struct Change {
    std::string name;
    std::string bytes;
    uint64_t offset;  // of a rewrite; UINT64_MAX for an appended line
    bool written;
    bool acknowledged;
  };
  std::vector<Change> changes;
  auto apply = [&](const std::string& name, const std::string& bytes, uint64_t offset) {
    const bool append = offset == UINT64_MAX;
    const int fd = open(M(name).c_str(), append ? O_WRONLY | O_APPEND : O_RDWR);
    bool written = fd >= 0;
    bool closed = false;
    if (written) {
      const ssize_t n = append ? write(fd, bytes.data(), bytes.size())
                               : pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
      written = n == static_cast<ssize_t>(bytes.size());
      closed = close(fd) == 0;
    }
    changes.push_back({name, bytes, offset, written, written && closed});
  };
  // Each new file of one part copied in and rewritten in place at once (inside its first 8 KiB).
  std::map<std::string, bool> copied;
  std::map<std::string, std::string> patched;  // a copied file with its rewrite
  for (const auto& [name, data] : copies) {
    copied[name] = Copy(name, data) == 0;
    if (!copied[name] || data.size() < 200 || data.size() > kMiB) continue;
    const uint64_t at = std::min<uint64_t>(4096, data.size() / 2);
    const std::string patch(64, 'R');
    patched[name] = data;
    patched[name].replace(at, patch.size(), patch);
    apply(name, patch, at);
  }
  for (int i = 0; i < 6; ++i) {
    for (const std::string& log : logs) {
      char line[64];
      std::snprintf(line, sizeof line, "%s line %02d ................................\n",
                    log.c_str(), i);
      apply(log, line, UINT64_MAX);
    }
    apply(rewritten, std::string(100, static_cast<char>('a' + i)),
          static_cast<uint64_t>(i) * 300000 + 17);
    // One part's bytes changed at a time, the others kept (by their block ids on Azure).
    if (i < 3)
      apply(in_parts, std::string(200, static_cast<char>('k' + i)),
            static_cast<uint64_t>(i) * 5 * kMiB + 1000 + static_cast<uint64_t>(i));
  }
  std::map<std::string, bool> removed;
  for (const std::string& name : doomed) removed[name] = unlink(M(name).c_str()) == 0;
  const ProgramResult rm_tree = RunProgram({"rm", "-rf", M("tree")}, 300);
  int mkdir_errno = 0;
  const bool remade = rm_tree.status == 0 && (mkdir(M("tree").c_str(), 0755) == 0 ||
                                              (mkdir_errno = errno, false));
  EXPECT_EQ(mkdir_errno, 0) << "mkdir of the removed tree: " << std::strerror(mkdir_errno);
  int exit_status = -1;
  std::thread stop([&] { exit_status = volume_->StopWith(SIGTERM); });
  PollFor(60, [&] { return volume_->Log().find("Waiting for") != std::string::npos; });
  proxy_->Clear();
  stop.join();
  EXPECT_FALSE(proxy_->Failed().empty()) << "no request met a fault";
  EXPECT_EQ(exit_status, 0) << "the service did not end cleanly";
  const std::string log = volume_->Log();
  const auto recovered = Recovered();
  // The recovery files of `name` that an ERROR line of the log names.
  auto kept_of = [&](const std::string& name) {
    std::vector<std::string> kept;
    for (const auto& [file, bytes] : recovered) {
      const bool of_name = file.rfind(name + ".", 0) == 0 ||
                           file.find("%2F" + name + ".") != std::string::npos;
      if (of_name && log.find(RecoveryDir() + "/" + file) != std::string::npos)
        kept.push_back(bytes);
    }
    return kept;
  };
  int acknowledged = 0;
  std::map<std::string, std::string> stored;
  for (const std::string& name : logs) stored[name] = bucket_->Read(name);
  stored[rewritten] = bucket_->Read(rewritten);
  stored[in_parts] = bucket_->Read(in_parts);
  for (const auto& [name, data] : copies) stored[name] = bucket_->Read(name);
  for (const auto& [name, data] : copies) {
    SCOPED_TRACE(name);
    if (!copied[name]) continue;
    ++acknowledged;
    // Whole: the copied bytes, or those with the rewrite (which must be there when the
    // rewrite answered success, as the changes below check).
    auto whole = [&](const std::string& bytes) {
      return bytes == data || (patched.count(name) != 0 && bytes == patched[name]);
    };
    bool found = whole(stored[name]);
    for (const std::string& bytes : kept_of(name)) found = found || whole(bytes);
    auto differs_at = [&](const std::string& a, const std::string& b) {
      size_t at = 0;
      while (at < a.size() && at < b.size() && a[at] == b[at]) ++at;
      return at;
    };
    EXPECT_TRUE(found) << "cp exited 0; the file is neither stored whole nor kept: the bucket holds "
                       << stored[name].size() << " bytes of " << data.size()
                       << ", the first difference at " << differs_at(stored[name], data);
  }
  int written_unacknowledged = 0;
  for (const Change& change : changes) {
    SCOPED_TRACE(change.name + ": " + change.bytes.substr(0, 16));
    // With closes that wait, a change whose close failed is kept all the same: its writer
    // heard of the failure, but the bytes exist nowhere else.
    if (!change.acknowledged && !(blocking && change.written)) continue;
    if (change.acknowledged)
      ++acknowledged;
    else
      ++written_unacknowledged;
    auto holds = [&](const std::string& bytes) {
      if (patched.count(change.name) != 0) return bytes == patched[change.name];
      return change.offset == UINT64_MAX
                 ? bytes.find(change.bytes) != std::string::npos
                 : bytes.size() >= change.offset + change.bytes.size() &&
                       bytes.compare(change.offset, change.bytes.size(), change.bytes) == 0;
    };
    bool found = holds(stored[change.name]);
    for (const std::string& bytes : kept_of(change.name)) found = found || holds(bytes);
    EXPECT_TRUE(found) << (change.acknowledged ? "every call answered success"
                                               : "the write answered success, the close failed")
                       << "; the bytes are neither stored nor kept";
  }
  for (const std::string& name : doomed) {
    SCOPED_TRACE(name);
    if (!removed[name]) continue;
    ++acknowledged;
    EXPECT_FALSE(bucket_->Exists(name)) << "unlink answered 0; the object is still in the bucket";
  }
  if (rm_tree.status == 0) {
    ++acknowledged;
    for (const std::string& name : tree) {
      EXPECT_FALSE(bucket_->Exists(name)) << "rm -rf exited 0; " << name << " is still there";
    }
  }
  if (remade) {
    ++acknowledged;
    EXPECT_TRUE(bucket_->IsDirectory("tree")) << "mkdir answered 0; the directory is missing";
    for (const std::string& old : bucket_->Names("tree")) {
      ADD_FAILURE() << "the directory made again holds " << old;
    }
  }
  std::cerr << acknowledged << " of " << copies.size() + changes.size() + doomed.size() + 2
            << " copies, changes and removals answered success (rm -rf exits " << rm_tree.status
            << ", mkdir " << (remade ? "0" : "failed") << "), " << written_unacknowledged
            << " written changes whose close failed; " << proxy_->Failed().size()
            << " requests failed\n";
  EXPECT_GT(acknowledged, 0) << "no change answered success";
  EXPECT_EQ(IncompleteUploads(), 0);
  ExpectErrorsOnlyForWhatTheUserMustActOn(log);
}

// A rewrite of a file while its upload cannot get through (FAULT: every upload request, PUT
// and POST, fails from the rewrite until the upload has been tried again behind the close):
// the close answers 0 and, once the service takes uploads again, the bucket holds the file
// with the rewrite, and nothing goes to the recovery directory.
// - a file written anew past its first part, then rewritten inside that part after the part
//   was sent (Google keeps the rewrite aside and merges it at the close, after the first
//   upload; S3 and Azure send the part again). Google's close reported EIO once the first
//   upload failed, and nothing was tried again.
// - a stored file written anew over its old bytes, rewritten inside its first part while that
//   part is on its way (the answer it waits for trickles; on S3 that is the start of the
//   multipart upload, and the rewrite is kept aside as on Google, then merged from the bytes
//   the failed first upload holds). S3's merge copied the ranges no rewrite touched from the
//   object in the bucket, which still held the old bytes (moto: 5 MiB of the file stored).
// - a stored file rewritten in place with its rewrites kept in an object of the bucket
//   (TOVI_UPLOAD_TMP_SIZE_MB=0; S3 and Azure): the merge handed over behind the close could
//   not store that object again once its first store failed, and the rewrites were lost.
TEST_P(DurabilityStormTest, ARewriteWhoseUploadFailsIsStoredOnceTheServiceAnswers) {
  enum class Kind {
    kNewFileRewrittenAfterAPartWasSent,
    kRewrittenWhileItsFirstPartIsOnItsWay,
    kRewritesKeptInTheBucket
  };
  struct Case {
    const char* name;
    Kind kind;
  };
  const Case kCases[] = {
      {"a new file rewritten after its first part was sent",
       Kind::kNewFileRewrittenAfterAPartWasSent},
      {"a stored file written anew, rewritten while its first part is on its way",
       Kind::kRewrittenWhileItsFirstPartIsOnItsWay},
      {"a stored file whose rewrites are kept in the bucket", Kind::kRewritesKeptInTheBucket},
  };
  const std::string old_version = RandomBytes(3 * kMiB + 5, 81);
  const std::string patch(100, 'R');
  ASSERT_TRUE(bucket_->Put("kept.bin", old_version));
  ASSERT_TRUE(bucket_->Put("onitsway.bin", RandomBytes(12 * kMiB + 3, 83)));
  // The request whose answer the first part of an upload waits for: S3's start of the
  // multipart upload, Google's first chunk, Azure's first block.
  const std::string first_method = provider() == Provider::kS3 ? "POST" : "PUT";
  const std::string first_part = provider() == Provider::kS3   ? "?uploads"
                                 : provider() == Provider::kGS ? "upload_id="
                                                               : "comp=block&";
  StartProxy();
  std::vector<std::string> env = {"TOVI_UPLOAD_RETRY_SECONDS=90", "TOVI_UPLOAD_RETRY_DELAY_MS=200",
                                  kFewerTries, kWarnings};
  if (provider() != Provider::kGS)
    env.push_back("TOVI_UPLOAD_TMP_SIZE_MB=0");
  ASSERT_NO_FATAL_FAILURE(Mount(env));
  Precreate({"fresh.bin"});
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.kind == Kind::kRewritesKeptInTheBucket && provider() == Provider::kGS)
      continue;
    const bool on_its_way = c.kind == Kind::kRewrittenWhileItsFirstPartIsOnItsWay;
    const bool fresh = c.kind == Kind::kNewFileRewrittenAfterAPartWasSent || on_its_way;
    const std::string name = on_its_way ? "onitsway.bin" : fresh ? "fresh.bin" : "kept.bin";
    std::string expected = fresh ? RandomBytes(12 * kMiB + 3, on_its_way ? 84 : 82) : old_version;
    const size_t retried_before = Count(volume_->Log(), "failed after its close; try 3");
    const int fd = open(M(name).c_str(), fresh ? O_WRONLY | O_TRUNC : O_RDWR);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    if (on_its_way) {
      // The answer comes a byte every 40 ms: a few hundred bytes keep the first part on its
      // way for seconds, where the rewrite below is one call.
      const size_t parts = proxy_->CountSeen(first_method, first_part);
      proxy_->Arm({.method = first_method,
                   .target = first_part,
                   .action = Action::kTrickle,
                   .times = 1,
                   .trickle_ms = 40});
      ASSERT_EQ(write(fd, expected.data(), expected.size()), static_cast<ssize_t>(expected.size()));
      ASSERT_TRUE(
          PollFor(120, [&] { return proxy_->CountSeen(first_method, first_part) > parts; }));
    } else if (fresh) {
      const size_t puts = proxy_->CountSeen("PUT", "") + proxy_->CountSeen("POST", "");
      ASSERT_EQ(write(fd, expected.data(), expected.size()), static_cast<ssize_t>(expected.size()));
      // The first part is on its way before the rewrite.
      ASSERT_TRUE(PollFor(120, [&] {
        return proxy_->CountSeen("PUT", "") + proxy_->CountSeen("POST", "") > puts;
      }));
    }
    const size_t at = fresh ? 1000 : kMiB;
    ASSERT_EQ(pwrite(fd, patch.data(), patch.size(), static_cast<off_t>(at)),
              static_cast<ssize_t>(patch.size()));
    expected.replace(at, patch.size(), patch);
    proxy_->Arm({.method = "PUT", .target = "", .action = Action::kServerError});
    proxy_->Arm({.method = "POST", .target = "", .action = Action::kServerError});
    EXPECT_EQ(close(fd), 0) << std::strerror(errno) << "\n" << volume_->Log();
    EXPECT_TRUE(PollFor(
        240,
        [&] { return Count(volume_->Log(), "failed after its close; try 3") > retried_before; }))
        << "the failed upload was not tried again\n"
        << volume_->Log();
    proxy_->Clear();
    std::string stored;
    EXPECT_TRUE(PollFor(120, [&] { return (stored = bucket_->Read(name)) == expected; }))
        << "a later try did not store the rewrite (the bucket holds " << stored.size()
        << " bytes of " << expected.size() << ")\n"
        << volume_->Log();
  }
  EXPECT_EQ(volume_->Stop(), 0);
  EXPECT_TRUE(Recovered().empty()) << "a file stored by a later try was also saved";
  EXPECT_EQ(IncompleteUploads(), 0);
}

// The longest time one call of a case took, by kind of call (printed at the end of a case:
// how long calls wait is the retry policy's business, and a test asserts outcomes only).
class CallTimes {
 public:
  template <typename F>
  auto Time(const std::string& kind, F call) {
    const auto start = std::chrono::steady_clock::now();
    auto result = call();
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::lock_guard<std::mutex> lock(mutex_);
    longest_[kind] = std::max(longest_[kind], took);
    return result;
  }
  std::string Text() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string text;
    for (const auto& [kind, seconds] : longest_) {
      char line[128];
      std::snprintf(line, sizeof line, "  longest %s: %.1f s\n", kind.c_str(), seconds);
      text += line;
    }
    return text;
  }

 private:
  std::mutex mutex_;  // guards longest_
  std::map<std::string, double> longest_;
};

// The files of a tree copied in by a case: path below the tree's top and bytes.
std::vector<std::pair<std::string, std::string>> TreeFiles(unsigned seed) {
  return {{"a.txt", RandomBytes(1000, seed)},
          {"empty", ""},
          {"sub/b.bin", RandomBytes(300000, seed + 1)},
          {"sub/deep/c.bin", RandomBytes(7 * kMiB + 3, seed + 2)},
          {"sub/deep/d.txt", RandomBytes(4000, seed + 3)}};
}

// Whether cp's error output names `path` or a directory above it below `top` (cp names what
// it could not make, and copies nothing below a directory it could not make).
bool CpNamed(const std::string& err, const std::string& top, const std::string& path) {
  if (err.find("'" + top + "'") != std::string::npos)
    return true;
  for (size_t at = path.size(); at != std::string::npos && at > 0; at = path.rfind('/', at - 1)) {
    if (err.find("'" + top + "/" + path.substr(0, at) + "'") != std::string::npos)
      return true;
  }
  return false;
}

// Under a storm on every kind of request (about 30 % of them failing: 500, 503 SlowDown,
// connections cut while the request is sent or while the answer comes), trees are copied in
// with cp -r, a stored tree is moved with mv, a file just closed is renamed and another
// removed; then the service is away (every request dropped) for longer than the look-ups'
// tries wait and far shorter than the background work's, while another tree is copied in, and
// then it answers again. Once the service was stopped: every file that cp copied without a
// word is in the bucket or in a recovery file an ERROR line names, every file of the moved
// tree is under its old or its new name, a rename or unlink that answered 0 is in the bucket,
// and no upload was given up (the service answered well within the uploads' retry window).
TEST_P(DurabilityStormTest, TreesCopiedAndMovedThroughAStormAndAnOutageAreKept) {
  // The look-ups' 8 tries wait under 5 s between them: an outage of 12 s outlasts them, and
  // the 64 tries of the work behind the closes (about a minute of delays) outlast it.
  constexpr int kOutageSeconds = 12;
  StartProxy();
  proxy_->Seed(29);
  ASSERT_NO_FATAL_FAILURE(
      Mount({"TOVI_UPLOAD_RETRY_SECONDS=120", "TOVI_UPLOAD_RETRY_DELAY_MS=500", kWarnings}));
  const std::string src = data_home_ + "/src";
  const auto tree = TreeFiles(61);
  for (const auto& [path, data] : tree) {
    fs::create_directories(fs::path(src + "/tree/" + path).parent_path());
    ASSERT_TRUE(WriteFile(src + "/tree/" + path, data));
  }
  const std::vector<std::pair<std::string, std::string>> stored_tree = {
      {"x.txt", RandomBytes(2000, 71)},
      {"in/y.bin", RandomBytes(300000, 72)},
      {"in/z.bin", RandomBytes(2 * kMiB + 9, 73)}};
  for (const auto& [path, data] : stored_tree)
    ASSERT_TRUE(bucket_->Put("old/" + path, data));
  const std::string pending = RandomBytes(300000, 74);
  const std::string doomed = RandomBytes(300000, 75);
  ASSERT_TRUE(PollFor(90, [&] {
    struct stat st {};
    return stat(M("old/in/z.bin").c_str(), &st) == 0 && st.st_size > 0;
  }));
  for (Action action :
       {Action::kServerError, Action::kSlowDown, Action::kDropMidRequest, Action::kDropMidAnswer}) {
    proxy_->Arm({.method = "", .target = "", .action = action, .percent = 8});  // about 30 %
  }
  CallTimes times;
  auto copy_tree = [&](const std::string& top) {
    return times.Time("cp -r", [&] {
      return RunProgram({"cp", "-r", src + "/tree", M(top)}, 600);
    });
  };
  const ProgramResult copied = copy_tree("copied");
  const ProgramResult moved = times.Time("mv of a directory", [&] {
    return RunProgram({"mv", M("old"), M("moved")}, 600);
  });
  auto write_new = [&](const std::string& name, const std::string& data) {
    const int fd = open(M(name).c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    if (fd < 0)
      return false;
    const bool ok = write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
    return close(fd) == 0 && ok;
  };
  const bool pending_written = write_new("pending.bin", pending);
  const bool renamed = pending_written && times.Time("rename", [&] {
    return rename(M("pending.bin").c_str(), M("pending-moved.bin").c_str()) == 0;
  });
  const bool doomed_written = write_new("doomed.bin", doomed);
  const bool unlinked =
      doomed_written && times.Time("unlink", [&] { return unlink(M("doomed.bin").c_str()) == 0; });
  // The outage begins once the large file of another tree copied in is on its way to the
  // service: every request is dropped, then the service answers again.
  ProgramResult during;
  std::thread copier([&] { during = copy_tree("during"); });
  const bool on_its_way = PollFor(300, [&] {
    for (const std::string& request : proxy_->Seen()) {
      if ((request.rfind("PUT ", 0) == 0 || request.rfind("POST ", 0) == 0) &&
          request.find("during") != std::string::npos && request.find("c.bin") != std::string::npos)
        return true;
    }
    return false;
  });
  proxy_->Clear();
  proxy_->Arm({.method = "", .target = "", .action = Action::kDrop, .times = 0});
  std::this_thread::sleep_for(std::chrono::seconds(kOutageSeconds));
  proxy_->Clear();
  copier.join();
  EXPECT_TRUE(on_its_way) << "the large file of the second tree was never sent";
  const int stopped = times.Time("stop", [&] { return volume_->StopWith(SIGTERM); });
  std::cerr << times.Text();
  EXPECT_EQ(stopped, 0);
  EXPECT_FALSE(proxy_->Failed().empty()) << "no request met a fault";
  const std::string log = volume_->Log();
  const auto recovered = Recovered();
  auto kept = [&](const std::string& name, const std::string& data) {
    for (const auto& [file, bytes] : recovered) {
      if (file.find("%2F" + name + ".") == std::string::npos && file.rfind(name + ".", 0) != 0)
        continue;
      if (bytes == data && log.find(RecoveryDir() + "/" + file) != std::string::npos)
        return true;
    }
    return false;
  };
  auto escaped = [](std::string name) {
    for (size_t at = name.find('/'); at != std::string::npos; at = name.find('/', at + 3))
      name.replace(at, 1, "%2F");
    return name;
  };
  int acknowledged = 0;
  const std::pair<std::string, const ProgramResult*> kRuns[] = {{"copied", &copied},
                                                                {"during", &during}};
  for (const auto& [top, run] : kRuns) {
    for (const auto& [path, data] : tree) {
      SCOPED_TRACE(top + "/" + path);
      if (CpNamed(run->err, M(top), path))
        continue;
      ++acknowledged;
      const std::string name = top + "/" + path;
      EXPECT_TRUE((bucket_->Exists(name) && bucket_->Read(name) == data) ||
                  kept(escaped(name), data))
          << "cp did not name it, and it is neither stored nor kept\n"
          << run->err;
    }
  }
  for (const auto& [path, data] : stored_tree) {
    SCOPED_TRACE("moved " + path);
    const bool at_old = bucket_->Exists("old/" + path) && bucket_->Read("old/" + path) == data;
    const bool at_new = bucket_->Exists("moved/" + path) && bucket_->Read("moved/" + path) == data;
    EXPECT_TRUE(at_old || at_new) << "a moved file is under neither name (mv exit " << moved.status
                                  << ": " << moved.err << ")";
    if (moved.status == 0) {
      EXPECT_TRUE(at_new && !at_old) << "mv exited 0";
    }
  }
  if (renamed) {
    EXPECT_TRUE(bucket_->Read("pending-moved.bin") == pending);
    EXPECT_FALSE(bucket_->Exists("pending.bin"));
  }
  if (unlinked) {
    EXPECT_FALSE(bucket_->Exists("doomed.bin"));
  }
  EXPECT_GT(acknowledged, 0) << "no copy answered success";
  EXPECT_EQ(log.find("was given up"), std::string::npos)
      << "an upload was given up although the service answered again";
  EXPECT_EQ(IncompleteUploads(), 0);
  std::cerr << acknowledged << " files copied without a word; cp -r exits " << copied.status
            << " and " << during.status << ", mv " << moved.status << ", rename "
            << (renamed ? "0" : "failed") << ", unlink " << (unlinked ? "0" : "failed") << "; "
            << proxy_->Failed().size() << " requests failed\n";
}

// The delete requests of a queued unlink, or of an rmdir's marker (S3: its DeleteObjects batch),
// whose answers are bytes without a status line (FAULT INJECTOR: the proxy sends them before the
// service saw the request, or after the service removed the object): unlink and rmdir answer 0,
// the delete is tried again until one try gets through, the object is gone from the bucket after
// the unmount and the name stays gone at a remount. (Azure gave such a delete up after its first
// unreadable answer and the file came back with its bytes.)
TEST_P(DurabilityStormTest, AnUnlinkWhoseDeleteAnswersAreUnreadableIsCarriedOut) {
  StartProxy();
  ASSERT_NO_FATAL_FAILURE(Mount({}));
  struct Case {
    const char* name;
    bool directory;  // an empty directory removed with rmdir, else a file unlinked
    Action action;
    int times;  // delete requests answered so before one passes
  };
  const Case kCases[] = {
      {"one answer before the delete", false, Action::kGarbageBeforeApply, 1},
      {"three answers before the delete", false, Action::kGarbageBeforeApply, 3},
      {"one answer after the delete", false, Action::kGarbageAfterApply, 1},
      {"three answers after the delete", false, Action::kGarbageAfterApply, 3},
      {"a directory: two answers before its marker's delete", true, Action::kGarbageBeforeApply,
       2}};
  std::vector<std::string> names;
  for (const Case& c : kCases) {
    names.push_back("gone" + std::to_string(names.size()) + (c.directory ? "dir" : ".bin"));
    if (c.directory) {
      ASSERT_EQ(mkdir(M(names.back()).c_str(), 0755), 0) << std::strerror(errno);
    } else {
      ASSERT_EQ(Copy(names.back(), RandomBytes(3000, static_cast<unsigned>(names.size()))), 0);
    }
  }
  auto stored = [&](size_t i) {
    return kCases[i].directory ? bucket_->IsDirectory(names[i]) : bucket_->Exists(names[i]);
  };
  for (size_t i = 0; i < names.size(); ++i) {
    ASSERT_TRUE(PollFor(120, [&] { return stored(i); })) << names[i];
  }
  // The mount finds out at its first delete which conditional deletes the service honours (S3):
  // a file of its own goes first, so that the faults below meet the deletes of the cases alone.
  ASSERT_EQ(Copy("first-delete.bin", "x"), 0);
  ASSERT_TRUE(PollFor(120, [&] { return bucket_->Exists("first-delete.bin"); }));
  ASSERT_EQ(unlink(M("first-delete.bin").c_str()), 0) << std::strerror(errno);
  ASSERT_TRUE(PollFor(120, [&] { return !bucket_->Exists("first-delete.bin"); }));
  for (size_t i = 0; i < names.size(); ++i) {
    const Case& c = kCases[i];
    SCOPED_TRACE(c.name);
    const size_t failed_before = proxy_->Failed().size();
    // The others delete one object per DELETE; S3 too where a file's delete goes under the
    // version unlinked and the batch cannot carry it, else in batches (POST ?delete).
    if (S3()) {
      proxy_->Arm({.method = "POST", .target = "?delete", .action = c.action, .times = c.times});
    }
    proxy_->Arm({.method = "DELETE", .target = names[i], .action = c.action, .times = c.times});
    if (c.directory) {
      EXPECT_EQ(rmdir(M(names[i]).c_str()), 0) << std::strerror(errno);
    } else {
      EXPECT_EQ(unlink(M(names[i]).c_str()), 0) << std::strerror(errno);
    }
    // Until every fault met its request and the object is gone, or the delete was given up.
    auto faults_met = [&] { return proxy_->Failed().size() - failed_before; };
    auto given_up = [&] {
      const std::string log = volume_->Log();
      for (size_t at = log.find("Delete of "); at != std::string::npos;
           at = log.find("Delete of ", at + 1)) {
        if (log.substr(at, log.find('\n', at) - at).find(names[i]) != std::string::npos)
          return true;
      }
      return false;
    };
    PollFor(180, [&] {
      return (faults_met() == static_cast<size_t>(c.times) && !stored(i)) || given_up();
    });
    EXPECT_FALSE(given_up()) << "the delete was given up";
    EXPECT_EQ(faults_met(), static_cast<size_t>(c.times)) << "the delete was not tried again";
    EXPECT_FALSE(stored(i)) << "the object stayed in the bucket";
    proxy_->Clear();
  }
  EXPECT_EQ(volume_->Stop(), 0);
  for (size_t i = 0; i < names.size(); ++i) {
    EXPECT_FALSE(stored(i)) << names[i] << " is in the bucket after the unmount";
  }
  std::string error;
  ASSERT_TRUE(volume_->Restart(&error)) << error;
  const std::string listed = RunProgram({"ls", "-a", volume_->mount()}).out;
  for (const std::string& name : names) {
    struct stat st {};
    EXPECT_NE(lstat(M(name).c_str(), &st), 0) << name << " is back at the remount";
    EXPECT_EQ(listed.find(name), std::string::npos) << name << " is listed at the remount";
  }
}

// `rm -rf b && mkdir b` of a directory of 200 stored files while their deletes are still owed
// (FAULT INJECTOR: every delete request is answered 503 SlowDown until the new directory was
// looked at): mkdir answers 0 and the new directory is empty, also after the unmount and at a
// remount, and the old objects are gone from the bucket, which holds the new directory. (Azure's mkdir asked the container,
// which still held the objects, and answered EEXIST; the removed files came back inside it.)
TEST_P(DurabilityStormTest, ADirectoryRemovedAndMadeAgainWhileItsDeletesAreOwedIsNewAndEmpty) {
  constexpr int kFiles = 200;
  StartProxy();
  ASSERT_NO_FATAL_FAILURE(Mount({}));
  std::vector<std::pair<std::string, std::string>> objects;
  for (int i = 0; i < kFiles; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "b/f%03d", i);
    objects.emplace_back(name, "bytes of " + std::string(name));
  }
  ASSERT_TRUE(bucket_->PutAll(objects, 8));
  auto old_names_in_bucket = [&] {
    size_t n = 0;
    for (const std::string& name : bucket_->Names("b")) n += name.rfind('f', 0) == 0 || name[0] == '<';
    return n;
  };
  auto entries = [&](const std::string& dir) {
    std::error_code ec;
    size_t n = 0;
    for (auto it = fs::directory_iterator(M(dir), ec); !ec && it != fs::directory_iterator();
         it.increment(ec))
      ++n;
    return ec ? SIZE_MAX : n;
  };
  ASSERT_TRUE(PollFor(120, [&] { return entries("b") == static_cast<size_t>(kFiles); }))
      << "the mount lists " << entries("b") << " entries in b";
  // Files are deleted one per DELETE (S3: in DeleteObjects batches, POST ?delete).
  proxy_->Arm({.method = "DELETE", .target = "", .action = Action::kSlowDown, .times = 0});
  proxy_->Arm({.method = "POST", .target = "?delete", .action = Action::kSlowDown, .times = 0});
  const ProgramResult removed = RunProgram({"rm", "-rf", M("b")}, 300);
  EXPECT_EQ(removed.status, 0) << removed.err;
  EXPECT_EQ(mkdir(M("b").c_str(), 0755), 0) << std::strerror(errno);
  EXPECT_EQ(entries("b"), 0u) << "the new directory holds removed files";
  EXPECT_GT(old_names_in_bucket(), 0u) << "the deletes were not held back";
  proxy_->Clear();
  EXPECT_EQ(volume_->Stop(), 0);
  EXPECT_EQ(old_names_in_bucket(), 0u) << "removed files are still in the bucket";
  // The old directory's owed deletes, run once the fault is gone, left the new one's marker.
  EXPECT_TRUE(bucket_->IsDirectory("b")) << "mkdir answered 0; the directory is missing";
  std::string error;
  ASSERT_TRUE(volume_->Restart(&error)) << error;
  struct stat st {};
  ASSERT_EQ(stat(M("b").c_str(), &st), 0) << std::strerror(errno);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(entries("b"), 0u) << "removed files are back at the remount";
}

// A mkdir answered 0 whose marker is still being stored when the service is stopped (SIGTERM
// at once): the service says that it waits for the marker, stores it once the service takes it,
// exits 0, and the bucket holds the directory; nothing is logged at ERROR. FAULT: every store of
// the marker is answered 503 SlowDown from before the mkdir until the service says it waits.
// (S3 and Azure ended without waiting: the marker's request, still being tried again, met the
// exit's cleanup of OpenSSL and the service crashed; the directory never reached the bucket.)
TEST_P(DurabilityStormTest, AMkdirWhoseMarkerIsStillBeingStoredAtTheExitIsStoredBeforeIt) {
  StartProxy();
  ASSERT_NO_FATAL_FAILURE(
      Mount({"TOVI_UPLOAD_RETRY_SECONDS=60", "TOVI_UPLOAD_RETRY_DELAY_MS=200"}));
  const char* store = provider() == Provider::kGS ? "POST" : "PUT";
  proxy_->Arm({.method = store, .target = "made", .action = Action::kSlowDown, .times = 0});
  ASSERT_EQ(mkdir(M("made").c_str(), 0755), 0) << std::strerror(errno);
  std::atomic<bool> ended{false};
  int exit_status = -1;
  std::thread stop([&] {
    exit_status = volume_->StopWith(SIGTERM);
    ended = true;
  });
  const std::string waiting = "Waiting for 1 directory markers to be stored before the exit: ";
  const bool said = PollFor(120, [&] {
    return ended || volume_->Log().find(waiting) != std::string::npos;
  });
  const size_t refused = proxy_->Failed().size();
  proxy_->Clear();
  stop.join();
  const std::string log = volume_->Log();
  EXPECT_TRUE(said && log.find(waiting) != std::string::npos)
      << "the exit did not say that it waits for the marker";
  EXPECT_GT(refused, 0u) << "no store of the marker met the fault";
  EXPECT_EQ(exit_status, 0) << "the service did not end cleanly";
  EXPECT_TRUE(bucket_->IsDirectory("made")) << "mkdir answered 0; the directory is missing";
  ExpectErrorsOnlyForWhatTheUserMustActOn(log);
}

// A late try of an earlier store (FAULT: the proxy holds the first try of a file's store
// until after the client gave up on it, tried again and stored the file; the file is then
// changed again and stored; only then does the held try reach the service, as a request stuck
// on its way does): the bucket keeps the later bytes, read straight from it and through a
// fresh mount, and nothing was given up. (A whole-object store carried no condition: the late
// try brought the older bytes back, and an appended line that answered success was gone.)
// - a line appended to a small stored file (a merge with the stored bytes), then another
// - bytes rewritten in place inside a stored file, then a line appended
// - a stored file written anew (truncated at its open), then a line appended
TEST_P(DurabilityStormTest, ALateTryOfAnEarlierStoreDoesNotBringBackItsBytes) {
  enum class Kind { kAppend, kRewrite, kAnew };
  struct Case {
    const char* name;
    Kind kind;
  };
  const Case kCases[] = {{"a line appended", Kind::kAppend},
                         {"bytes rewritten in place", Kind::kRewrite},
                         {"the file written anew", Kind::kAnew}};
  auto change = [&](const std::string& name, int flags, const std::string& bytes, off_t at) {
    const int fd = open(M(name).c_str(), flags);
    if (fd < 0)
      return std::string("open: ") + std::strerror(errno);
    const ssize_t n = at >= 0 ? pwrite(fd, bytes.data(), bytes.size(), at)
                              : write(fd, bytes.data(), bytes.size());
    const int write_errno = errno;
    const int closed = close(fd);
    if (n != static_cast<ssize_t>(bytes.size()))
      return std::string("write: ") + std::strerror(write_errno);
    return closed == 0 ? std::string() : std::string("close: ") + std::strerror(errno);
  };
  std::map<std::string, std::string> expected;
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string name = "late" + std::to_string(++n) + ".txt";
    const std::string base = "head of " + name + ": " + std::string(40, '.') + "\n";
    ASSERT_TRUE(bucket_->Put(name, base));
    volume_.reset();
    proxy_.reset();
    StartProxy();
    // Closes wait for their stores, so that each store has ended when its close returns; the
    // client gives up on a request without an answer after 5 s (Azure's own limit).
    ASSERT_NO_FATAL_FAILURE(
        Mount({"TOVI_UPLOAD_BLOCKING_CLOSE=1", "S3_TIMEOUT=5000", kWarnings}));
    struct stat st {};
    ASSERT_TRUE(PollFor(90, [&] { return stat(M(name).c_str(), &st) == 0 && st.st_size > 0; }));
    proxy_->Arm({provider() == Provider::kGS ? "POST" : "PUT", name, Action::kHold, 1});
    std::string first = base;
    switch (c.kind) {
      case Kind::kAppend:
        first += "first line\n";
        EXPECT_EQ(change(name, O_WRONLY | O_APPEND, "first line\n", -1), "");
        break;
      case Kind::kRewrite:
        first.replace(5, 8, "REWRITE!");
        EXPECT_EQ(change(name, O_RDWR, "REWRITE!", 5), "");
        break;
      case Kind::kAnew:
        first = "written anew\n";
        EXPECT_EQ(change(name, O_WRONLY | O_TRUNC, first, -1), "");
        break;
    }
    ASSERT_EQ(proxy_->Failed().size(), 1u) << "the first try of the store was not held";
    ASSERT_TRUE(PollFor(60, [&] { return bucket_->Read(name) == first; }))
        << "the first change was not stored by a later try";
    EXPECT_EQ(change(name, O_WRONLY | O_APPEND, "second line\n", -1), "");
    expected[name] = first + "second line\n";
    ASSERT_TRUE(PollFor(60, [&] { return bucket_->Read(name) == expected[name]; }))
        << "the second change was not stored";
    proxy_->Release();
    ASSERT_TRUE(PollFor(150, [&] { return proxy_->HeldRequestsDone() == 1; }))
        << "the held try did not reach the service";
    EXPECT_EQ(bucket_->Read(name), expected[name])
        << "the late try of the first store replaced the later bytes";
    ExpectErrorsOnlyForWhatTheUserMustActOn(volume_->Log());
  }
  volume_.reset();
  proxy_.reset();
  ASSERT_NO_FATAL_FAILURE(Mount({}));
  for (const auto& [name, bytes] : expected) {
    SCOPED_TRACE(name);
    EXPECT_EQ(bucket_->Read(name), bytes);
    EXPECT_EQ(ReadFile(M(name)), bytes) << "read through a fresh mount";
  }
  EXPECT_TRUE(Recovered().empty()) << "a change that was stored was also kept aside";
}

INSTANTIATE_TEST_SUITE_P(Providers, DurabilityStormTest,
                         ::testing::Values(Provider::kS3, Provider::kGS, Provider::kAzure),
                         [](const ::testing::TestParamInfo<Provider>& info) {
                           return std::string(info.param == Provider::kS3   ? "S3"
                                              : info.param == Provider::kGS ? "GS"
                                                                            : "Azure");
                         });

// The answer to CreateMultipartUpload is cut after moto made the upload, so the client opens a
// second one: the file is stored, and the upload whose id never arrived is aborted too.
// A stored credential file with a key id and no secret mounted in silence; its unsigned writes
// met the service's refusal (403 AccessDenied), were tried again for the whole upload retry
// time (300 s) while a reader of the name waited, and only then failed. Now the start says
// that writes will be refused and the close of such a write waits for the answer and fails;
// and a refusal met behind a close that does not wait (keys the service does not take) is
// final at once: an ERROR line names the recovery file that holds the bytes, the next stat of
// the name answers EACCES, and no reader waits for a retry window. The service that refuses
// the writes is a FAULT INJECTOR: the proxy answers every PUT and POST with 403 AccessDenied in
// moto's place (reads pass).
TEST_F(DurabilityTest, AWriteTheServiceRefusesIsFinalAtOnceAndAKeyWithoutSecretSaysSo) {
  struct Case {
    const char* name;
    bool without_secret;
  };
  const Case kCases[] = {{"a key id without its secret", true},
                         {"keys the service refuses", false}};
  StartProxy();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string name = std::string(c.without_secret ? "anonymous" : "refused") + ".txt";
    proxy_->Clear();
    without_secret_ = c.without_secret;
    ASSERT_NO_FATAL_FAILURE(Mount({}));
    EXPECT_EQ(volume_->Log().find("anonymous: writes will be refused") != std::string::npos,
              c.without_secret)
        << volume_->Log();
    proxy_->Arm({"PUT", "", Action::kAccessDenied, 0});
    proxy_->Arm({"POST", "", Action::kAccessDenied, 0});
    const std::string data = "data\n";
    const std::string source = data_home_ + "/src/" + name;
    ASSERT_TRUE(WriteFile(source, data));
    // The default upload retry time (300 s) stays: a refusal must not wait for it. The bounds
    // below are well under it and generous for a loaded machine.
    const ProgramResult copy = RunProgram({"cp", source, M(name)}, 150);
    ASSERT_NE(copy.status, -1) << "the copy waited for the retry time";
    const auto recovered = [&] {
      std::error_code ec;
      return fs::exists(RecoveryDir(), ec) ? Recovered() : std::map<std::string, std::string>{};
    };
    if (c.without_secret) {
      EXPECT_NE(copy.status, 0) << "the refused write was answered as stored";
      EXPECT_TRUE(copy.err.find("Permission denied") != std::string::npos ||
                  copy.err.find("Input/output error") != std::string::npos)
          << copy.err;
    } else {
      ASSERT_EQ(copy.status, 0) << "a close that does not wait reported the failure: "
                                << copy.err;
      // The line is written once the file is complete.
      ASSERT_TRUE(PollFor(60, [&] { return volume_->Log().find(RecoveryDir()) != std::string::npos; }))
          << "the refusal was not final at once\n"
          << volume_->Log();
      const auto kept = recovered();
      ASSERT_EQ(kept.size(), 1u);
      EXPECT_EQ(kept.begin()->second, data);
      const std::string log = volume_->Log();
      const size_t named = log.find(RecoveryDir() + "/" + kept.begin()->first);
      ASSERT_NE(named, std::string::npos) << log;
      const size_t line = log.rfind('\n', named);
      EXPECT_LT(log.find("[ERROR]", line == std::string::npos ? 0 : line), named) << log;
      // The kernel is told to drop the name once the upload failed: the first stat that
      // reaches the mount after that reports the refusal.
      int error = 0;
      EXPECT_TRUE(PollFor(60, [&] {
        struct stat st {};
        errno = 0;
        const bool failed = stat(M(name).c_str(), &st) != 0;
        error = errno;
        return failed;
      })) << "stat still answers for the name of a file whose write was refused";
      EXPECT_EQ(error, EACCES) << std::strerror(error);
    }
    // No reader waits for a retry window over the refusal, nor reads the refused bytes back
    // as stored.
    const ProgramResult read = RunProgram({"cat", M(name)}, 150);
    ASSERT_NE(read.status, -1) << "a reader waited for the retry time over a refusal";
    EXPECT_NE(read.status, 0) << read.out;
    proxy_->Clear();
    EXPECT_FALSE(bucket_->Exists(name)) << "a refused write reached the bucket";
    if (c.without_secret) {
      EXPECT_TRUE(recovered().empty()) << "a failure the writer was told of was also saved";
    }
    volume_.reset();
  }
}

TEST_F(DurabilityTest, AnUploadWhoseOpeningAnswerWasLostIsNotLeftBehind) {
  StartProxy();
  ASSERT_NO_FATAL_FAILURE(Mount({"TOVI_UPLOAD_BLOCKING_CLOSE=1"}));
  proxy_->Arm({"POST", "?uploads", Action::kDropMidAnswer, 1});
  const std::string data = RandomBytes(7 * kMiB + 11, 8);
  ASSERT_EQ(Copy("twice.bin", data), 0);
  EXPECT_EQ(proxy_->Failed().size(), 1u) << "the opening of the upload was not cut";
  EXPECT_TRUE(bucket_->Read("twice.bin") == data);
  EXPECT_EQ(IncompleteUploads(), 0) << volume_->Log();
}

// Every completion of a multipart upload fails (so each try is aborted), and most aborts fail
// too, more often than the abort's own tries outlast: every upload the tries opened is still
// aborted before the clean stop ends. (Uploads whose abort failed were left behind.)
TEST_F(DurabilityTest, EveryFailedTryIsAbortedEvenWhenItsAbortsFail) {
  StartProxy();
  proxy_->Seed(5);
  ASSERT_NO_FATAL_FAILURE(
      Mount({"TOVI_UPLOAD_RETRY_SECONDS=3", "TOVI_UPLOAD_RETRY_DELAY_MS=200", kFewerTries}));
  const std::vector<std::pair<std::string, std::string>> files = {
      {"abort1.bin", RandomBytes(7 * kMiB + 1, 61)}, {"abort2.bin", RandomBytes(6 * kMiB + 7, 62)}};
  Precreate(Names(files));
  proxy_->Arm({"POST", "uploadId=", Action::kServerError, 0});
  proxy_->Arm({"DELETE", "uploadId=", Action::kServerError, 0, 100, 70});
  for (const auto& [name, data] : files) ASSERT_EQ(Copy(name, data), 0);
  ASSERT_TRUE(PollFor(240, [&] { return Count(volume_->Log(), "are kept in ") >= files.size(); }))
      << volume_->Log();
  size_t refused_aborts = 0;
  for (const std::string& failed : proxy_->Failed()) {
    refused_aborts += failed.rfind("DELETE ", 0) == 0 ? 1 : 0;
  }
  proxy_->Clear();
  EXPECT_EQ(volume_->Stop(), 0);
  EXPECT_GT(refused_aborts, 0u) << "no abort met a fault";
  EXPECT_EQ(IncompleteUploads(), 0) << "a failed try left its multipart upload behind";
}

// The opening of a multipart upload whose answer was cut made an upload the client never
// heard of; it is found and aborted once an opening succeeds. moto gives every upload one fixed
// start time, so only a look at its parts tells the lost upload from another writer's: when that
// look failed, the lost upload was taken for another writer's and left for good.
TEST_F(DurabilityTest, AnUploadWhoseOpeningWentUnansweredIsAbortedWhenItsFirstLookFails) {
  StartProxy();
  ASSERT_NO_FATAL_FAILURE(Mount({kFewerTries}));
  const std::string data = RandomBytes(7 * kMiB + 3, 63);
  proxy_->Arm({"POST", "?uploads", Action::kDropMidAnswer, 1});
  proxy_->Arm({"GET", "max-parts=", Action::kServerError, 3});
  ASSERT_EQ(Copy("lost-open.bin", data), 0);
  ASSERT_TRUE(PollFor(120, [&] {
    return bucket_->Exists("lost-open.bin") && bucket_->Read("lost-open.bin") == data;
  })) << volume_->Log();
  EXPECT_GE(proxy_->CountSeen("GET", "max-parts="), 4u)
      << "the lost upload's parts were not looked at again";
  proxy_->Clear();
  EXPECT_EQ(volume_->Stop(), 0);
  EXPECT_EQ(IncompleteUploads(), 0) << "the upload of the lost answer was left\n" << volume_->Log();
}

// A FAULT of the proxy hits the part copy of a merge: the service copied the range but its
// answer was cut halfway, or bytes without a status line came back. A rewrite inside the first
// part of a two-part file copies the second part; an append copies the first. The object ends
// as the whole file either way (the part of the lost answer was left out of the completed
// upload, and the object came out one part short).
TEST_F(DurabilityTest, AMergeWhosePartCopyAnswerIsLostKeepsEveryPart) {
  struct Case {
    const char* name;
    Action action;
    bool append;
  };
  const Case kCases[] = {
      {"rewrite, answer cut", Action::kDropMidAnswer, false},
      {"append, answer cut", Action::kDropMidAnswer, true},
      {"rewrite, garbage answer", Action::kGarbageAfterApply, false},
      {"append, garbage answer", Action::kGarbageAfterApply, true},
  };
  StartProxy();
  ASSERT_NO_FATAL_FAILURE(Mount({"TOVI_UPLOAD_RETRY_DELAY_MS=200", kWarnings}));
  const std::string patch_file = data_home_ + "/src/patch";
  const std::string patch(4096, 'P');
  ASSERT_TRUE(WriteFile(patch_file, patch));
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string name = "copycut" + std::to_string(++n) + ".bin";
    std::string expected = RandomBytes(7 * kMiB + 900 * 1024 + 13, 200 + n);
    ASSERT_TRUE(bucket_->Put(name, expected));
    ASSERT_TRUE(PollFor(60, [&] {
      struct stat st {};
      return stat(M(name).c_str(), &st) == 0 && st.st_size == static_cast<off_t>(expected.size());
    }));
    const size_t failed_before = proxy_->Failed().size();
    proxy_->Arm({.method = "PUT",
                 .target = "partNumber=",
                 .action = c.action,
                 .times = 1,
                 .header = "x-amz-copy-source"});
    std::vector<std::string> dd = {"dd", "if=" + patch_file, "of=" + M(name), "bs=4096",
                                   "count=1", "conv=notrunc", "status=none"};
    if (c.append) {
      dd.push_back("oflag=append");
      expected += patch;
    } else {
      expected.replace(0, patch.size(), patch);
    }
    const ProgramResult r = RunProgram(dd, 300);
    ASSERT_EQ(r.status, 0) << r.err;
    std::string stored;
    EXPECT_TRUE(PollFor(180, [&] { return (stored = bucket_->Read(name)) == expected; }))
        << "the bucket holds " << stored.size() << " bytes of " << expected.size() << "\n"
        << volume_->Log();
    EXPECT_EQ(proxy_->Failed().size(), failed_before + 1) << "no part copy met the fault";
    proxy_->Clear();
  }
  EXPECT_EQ(volume_->Stop(), 0);
  EXPECT_TRUE(Recovered().empty());
  EXPECT_EQ(IncompleteUploads(), 0);
}

// A rename on S3 copies the object (with write-condition set, mv's rename onto a name that
// must not exist is a multipart copy) and removes the source. A FAULT of the proxy hits one
// request of it: the opening of the copy's upload answered 500 although moto made the upload,
// or its answer cut, or the completion answered 500 although it was done. The mv succeeds (it
// failed with EIO), the file is under its new name alone, and no upload is left open after
// the stop (the upload made by the opening whose answer was lost stayed).
TEST_F(DurabilityTest, ARenameMetByOneFaultSucceedsAndLeavesNoUpload) {
  struct Case {
    const char* name;
    const char* method;
    const char* target;
    Action action;
  };
  const Case kCases[] = {
      {"opening answered 500 after it was done", "POST", "?uploads",
       Action::kServerErrorAfterApply},
      {"opening's answer cut", "POST", "?uploads", Action::kDropMidAnswer},
      {"completion answered 500 after it was done", "POST", "uploadId=",
       Action::kServerErrorAfterApply},
  };
  StartProxy();
  ASSERT_NO_FATAL_FAILURE(Mount({kWarnings}, kWriteCondition));
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ++n;
    const std::string from = "mv-from-" + std::to_string(n) + ".txt";
    const std::string to = "mv-to-" + std::to_string(n) + ".txt";
    const std::string data = RandomBytes(1000 + n, 300 + n);
    ASSERT_TRUE(bucket_->Put(from, data));
    ASSERT_TRUE(PollFor(60, [&] {
      struct stat st {};
      return stat(M(from).c_str(), &st) == 0;
    }));
    const size_t failed_before = proxy_->Failed().size();
    proxy_->Arm({.method = c.method, .target = c.target, .action = c.action, .times = 1});
    const ProgramResult r = RunProgram({"mv", M(from), M(to)}, 300);
    EXPECT_EQ(r.status, 0) << r.err << "\n" << volume_->Log();
    EXPECT_EQ(proxy_->Failed().size(), failed_before + 1) << "the rename met no fault";
    proxy_->Clear();
    EXPECT_TRUE(bucket_->Exists(to) && bucket_->Read(to) == data);
    // The source's delete is queued behind the rename (the mount's first one finds out first
    // which conditional deletes the bucket honours).
    EXPECT_TRUE(PollFor(60, [&] { return !bucket_->Exists(from); })) << "the source stays";
  }
  EXPECT_EQ(volume_->Stop(), 0);
  EXPECT_EQ(IncompleteUploads(), 0) << volume_->Log();
}

// The first look at what conditional writes the bucket honours opens an upload of its own and
// aborts it; that abort answered 503 SlowDown once (a FAULT of the proxy). The upload is still
// aborted (it was left open).
TEST_F(DurabilityTest, TheConditionalWriteProbeLeavesNoUploadWhenItsAbortIsRefusedOnce) {
  StartProxy();
  proxy_->Arm({.method = "DELETE",
               .target = "conditional-probe-target?uploadId=",
               .action = Action::kSlowDown,
               .times = 1});
  ASSERT_NO_FATAL_FAILURE(Mount({kWarnings}, kWriteCondition));
  ASSERT_TRUE(bucket_->Put("probe-from.txt", "probe me"));
  ASSERT_TRUE(PollFor(60, [&] {
    struct stat st {};
    return stat(M("probe-from.txt").c_str(), &st) == 0;
  }));
  // A rename onto a name that must not exist asks for the probe.
  const ProgramResult r = RunProgram({"mv", M("probe-from.txt"), M("probe-to.txt")}, 300);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(volume_->Stop(), 0);
  if (proxy_->CountSeen("DELETE", "conditional-probe-target?uploadId=") == 0)
    GTEST_SKIP() << "the probe's upload was completed here: it sends no abort";
  EXPECT_EQ(proxy_->Failed().size(), 1u) << "the probe's abort met no fault";
  EXPECT_EQ(IncompleteUploads(), 0) << volume_->Log();
}

// tovifs is killed (SIGKILL) while a file's multipart upload is open: the next start of the
// mount (same user data directory) aborts it. An upload that another writer opened in the
// same bucket is left alone.
TEST_F(DurabilityTest, AKilledRunsOpenUploadIsAbortedAtTheNextStart) {
  StartProxy();
  ASSERT_NO_FATAL_FAILURE(Mount({kWarnings}));
  const std::string data = RandomBytes(6 * kMiB + 5, 400);
  const int fd = open(M("killed.bin").c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  // The first part is in the upload (so the run has heard of the upload it opened).
  const std::string uploads = Moto().Endpoint() + "/" + target_.bucket;
  ASSERT_TRUE(PollFor(120, [&] {
    const ProgramResult listed = RunProgram({"curl", "-sS", "-f", uploads + "?uploads"}, 60);
    const size_t at = listed.out.find("<UploadId>");
    if (at == std::string::npos) return false;
    const std::string id = listed.out.substr(at + 10, listed.out.find("</UploadId>", at) - at - 10);
    const ProgramResult parts =
        RunProgram({"curl", "-sS", "-f", uploads + "/killed.bin?uploadId=" + id}, 60);
    return parts.out.find("<PartNumber>") != std::string::npos;
  })) << volume_->Log();
  volume_->Kill();
  close(fd);  // on the dead mount
  const ProgramResult other =
      RunProgram({"curl", "-sS", "-f", "-X", "POST", uploads + "/other.bin?uploads"}, 60);
  ASSERT_EQ(other.status, 0) << other.err;
  ASSERT_EQ(IncompleteUploads(), 2) << "the killed run's upload is not open";
  std::string error;
  ASSERT_TRUE(volume_->Restart(&error)) << error;
  EXPECT_TRUE(PollFor(120, [&] { return IncompleteUploads() == 1; })) << volume_->Log();
  EXPECT_EQ(volume_->Stop(), 0);
  const ProgramResult left = RunProgram({"curl", "-sS", "-f", uploads + "?uploads"}, 60);
  EXPECT_NE(left.out.find("other.bin"), std::string::npos) << "another writer's upload was aborted";
  EXPECT_EQ(left.out.find("killed.bin"), std::string::npos) << left.out;
}

// ---- answers without a status line ----

// Cases where one answer, or a share of them, is bytes without a status line (FAULT INJECTOR:
// the fault proxy answers so before or after the service did the request), on S3 (moto),
// Google (the project's GCS test server) and Azure (Azurite).
class UnparsedAnswerTest : public DurabilityTest, public ::testing::WithParamInterface<Provider> {
 protected:
  Provider provider() const override { return GetParam(); }
  // The method of a lookup of a stored object's attributes (Google reads them with a GET).
  std::string LookMethod() const { return provider() == Provider::kGS ? "GET" : "HEAD"; }
  // The method of the single request that stores a small new file.
  std::string StoreMethod() const { return provider() == Provider::kGS ? "POST" : "PUT"; }
  // The recovery files of `name` (any of its versions).
  std::vector<std::string> KeptOf(const std::string& name) const {
    std::vector<std::string> kept;
    for (const auto& [file, bytes] : Recovered()) {
      if (file.rfind(name + ".", 0) == 0 || file.find("%2F" + name + ".") != std::string::npos)
        kept.push_back(bytes);
    }
    return kept;
  }
};

// A file copied in, then rewritten in place (dd conv=notrunc) or appended to (dd
// oflag=append) right after one answer of the time of its store could not be read (the next
// request after the copy, or the next lookup, before or after the service did it): the
// object then holds the copy with the change, or (the change failed or was given up with an
// ERROR) the copy alone with the change in a recovery file; never the changed bytes alone.
TEST_P(UnparsedAnswerTest, AChangeRightAfterACopyKeepsTheCopiedBytes) {
  // Which answers of the file's requests break: the one to the copy's store, the next one to
  // a lookup after the copy, every lookup from the copy until its store's refresh has given up,
  // or a share of all of them from the copy until the change ends.
  enum class Hit { kTheStore, kNextLook, kEveryLook, kAShare };
  struct Case {
    const char* name;
    Hit hit;
    Action action;
    bool append;
  };
  const Case kCases[] = {
      {"the store, before, rewrite", Hit::kTheStore, Action::kGarbageBeforeApply, false},
      {"the store, after, rewrite", Hit::kTheStore, Action::kGarbageAfterApply, false},
      {"the store, before, append", Hit::kTheStore, Action::kGarbageBeforeApply, true},
      {"the store, after, append", Hit::kTheStore, Action::kGarbageAfterApply, true},
      {"next look, before, rewrite", Hit::kNextLook, Action::kGarbageBeforeApply, false},
      {"next look, after, rewrite", Hit::kNextLook, Action::kGarbageAfterApply, false},
      {"next look, before, append", Hit::kNextLook, Action::kGarbageBeforeApply, true},
      {"next look, after, append", Hit::kNextLook, Action::kGarbageAfterApply, true},
      {"every look, rewrite", Hit::kEveryLook, Action::kGarbageAfterApply, false},
      {"every look, append", Hit::kEveryLook, Action::kGarbageAfterApply, true},
      {"a share, before, rewrite", Hit::kAShare, Action::kGarbageBeforeApply, false},
      {"a share, after, rewrite", Hit::kAShare, Action::kGarbageAfterApply, false},
      {"a share, before, append", Hit::kAShare, Action::kGarbageBeforeApply, true},
      {"a share, after, append", Hit::kAShare, Action::kGarbageAfterApply, true},
  };
  StartProxy();
  proxy_->Seed(64);
  ASSERT_NO_FATAL_FAILURE(
      Mount({"TOVI_UPLOAD_RETRY_SECONDS=120", "TOVI_UPLOAD_RETRY_DELAY_MS=200", kWarnings}));
  const std::string patch(4096, 'P');
  const std::string line = "appended line\n";
  ASSERT_TRUE(WriteFile(data_home_ + "/patch", patch));
  ASSERT_TRUE(WriteFile(data_home_ + "/line", line));
  struct Done {
    std::string name;
    std::string base;
    std::string changed;
    std::string change;  // the bytes the change wrote
    bool acknowledged;
  };
  std::vector<Done> done;
  unsigned seed = 300;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string name = "copied" + std::to_string(&c - kCases) + ".bin";
    const std::string base = RandomBytes(500 * 1024, ++seed);
    if (c.hit == Hit::kTheStore)
      proxy_->Arm({.method = StoreMethod(), .target = name, .action = c.action, .times = 1});
    if (c.hit == Hit::kAShare)
      proxy_->Arm({.method = "", .target = name, .action = c.action, .percent = 30});
    const size_t failed = proxy_->Failed().size();
    if (Copy(name, base) != 0) {
      // Only a share of broken answers may meet the copy's own calls.
      EXPECT_EQ(c.hit, Hit::kAShare) << "cp failed";
      proxy_->Clear();
      continue;
    }
    if (c.hit == Hit::kNextLook) {
      proxy_->Arm({.method = LookMethod(), .target = name, .action = c.action, .times = 1});
      // The change follows the broken answer when it comes soon (else the change's own lookup
      // meets it).
      PollFor(5, [&] { return proxy_->Failed().size() > failed; });
    }
    if (c.hit == Hit::kEveryLook) {
      // The refresh of the file's record after its store tries a lookup 5 times.
      proxy_->Arm({.method = LookMethod(), .target = name, .action = c.action});
      PollFor(15, [&] { return proxy_->Failed().size() >= failed + 5; });
      proxy_->Clear();
    }
    const int status = c.append ? Dd({"if=" + data_home_ + "/line", "of=" + M(name),
                                      "oflag=append", "conv=notrunc"})
                                : Dd({"if=" + data_home_ + "/patch", "of=" + M(name), "bs=4096",
                                      "seek=1", "count=1", "conv=notrunc"});
    std::string changed = base;
    if (c.append)
      changed += line;
    else
      changed.replace(4096, patch.size(), patch);
    // While its upload may still be on its way, stat answers the changed file's size.
    struct stat st {};
    if (status == 0 && c.hit != Hit::kAShare) {
      EXPECT_EQ(stat(M(name).c_str(), &st), 0) << std::strerror(errno);
      EXPECT_EQ(static_cast<size_t>(st.st_size), changed.size());
    }
    proxy_->Clear();
    done.push_back({name, base, changed, c.append ? line : patch, status == 0});
  }
  volume_->StopWith(SIGTERM);  // waits for the uploads
  EXPECT_FALSE(proxy_->Failed().empty()) << "no request met a fault";
  for (const Done& d : done) {
    SCOPED_TRACE(d.name);
    const std::string stored = bucket_->Read(d.name);
    if (stored == d.changed)
      continue;
    EXPECT_TRUE(stored == d.base) << "the object holds " << stored.size()
                                  << " bytes, neither the copy nor the changed copy";
    for (const std::string& request : proxy_->Failed()) {
      if (request.find(d.name) != std::string::npos)
        std::cerr << "  failed: " << request << "\n";
    }
    if (!d.acknowledged)
      continue;
    EXPECT_TRUE(GivenUpInAnError(d.name)) << "a change that answered success is not stored";
    bool kept = false;
    for (const std::string& bytes : KeptOf(d.name))
      kept = kept || bytes.find(d.change) != std::string::npos;
    EXPECT_TRUE(kept) << "the change is in no recovery file";
  }
}

// A new file whose store was done by the service but whose answer was lost (bytes without a
// status line after the service stored it), then refused as existing on a later try (Azure
// 409, Google 412): a try of the same call, with the lookups of the name failing too, or the
// first try of the upload behind the close after every try of the first upload lost its
// answer (on Google, whose store then looks at the object at once, the looks failing too). The
// object holds the file, so the upload is stored: no ERROR gives it up, and no recovery file
// is made.
TEST_P(UnparsedAnswerTest, AStoreWhoseAnswerWasLostIsNotTakenForAnotherWriters) {
  struct Case {
    const char* name;
    int failing_looks;  // lookups of the name answered with bytes, before the service
    bool first_upload_fails;
  };
  const Case kCases[] = {
      {"refused on the next try", 0, false},
      {"refused on the next try, the looks failing", 3, false},
      {"refused on the first try behind the close", 0, true},
  };
  StartProxy();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Behind the close the upload is tried again after 5 s, time to end the faults first;
    // and its first upload's tries are fewer.
    std::vector<std::string> env = {"TOVI_UPLOAD_RETRY_SECONDS=240", kWarnings};
    env.push_back(c.first_upload_fails ? "TOVI_UPLOAD_RETRY_DELAY_MS=5000"
                                       : "TOVI_UPLOAD_RETRY_DELAY_MS=200");
    if (c.first_upload_fails)
      env.push_back(kFewerTries);
    ASSERT_NO_FATAL_FAILURE(Mount(env));
    const std::string name = "stored" + std::to_string(&c - kCases) + ".bin";
    const std::string data = RandomBytes(1000, 400 + static_cast<unsigned>(&c - kCases));
    // On Google a store whose every try lost its answer looks at the object at once: its
    // looks fail too, from the first store on, so that the first upload fails all the same.
    auto looks_fail = std::make_shared<std::once_flag>();
    proxy_->Arm({.method = StoreMethod(),
                 .target = name,
                 .action = Action::kGarbageAfterApply,
                 .times = c.first_upload_fails ? 0 : 1,
                 .on_match = [this, looks_fail, name, &c] {
                   if (c.first_upload_fails && provider() == Provider::kGS)
                     std::call_once(*looks_fail, [&] {
                       proxy_->Arm({.method = LookMethod(),
                                    .target = name,
                                    .action = Action::kGarbageBeforeApply});
                     });
                 }});
    if (c.failing_looks > 0) {
      proxy_->Arm({.method = LookMethod(),
                   .target = name,
                   .action = Action::kGarbageBeforeApply,
                   .times = c.failing_looks});
    }
    const size_t retried = Count(volume_->Log(), "failed after its close");
    ASSERT_EQ(Copy(name, data), 0);
    if (c.first_upload_fails) {
      EXPECT_TRUE(PollFor(
          240, [&] { return Count(volume_->Log(), "failed after its close") > retried; }))
          << "the first upload did not fail\n"
          << volume_->Log();
      proxy_->Clear();
    }
    EXPECT_TRUE(PollFor(120, [&] { return bucket_->Read(name) == data; }))
        << "the object does not hold the file";
    volume_->StopWith(SIGTERM);  // waits for the upload
    proxy_->Clear();
    EXPECT_FALSE(proxy_->Failed().empty()) << "no request met a fault";
    EXPECT_TRUE(bucket_->Read(name) == data);
    EXPECT_FALSE(GivenUpInAnError(name)) << volume_->Log();
    EXPECT_TRUE(KeptOf(name).empty()) << "a stored file went to the recovery directory";
  }
}

// Several processes append lines to one stored file of the mount (dd oflag=append) while 30 %
// of all answers are bytes without a status line (before or after the service did the
// request): every line whose dd exited 0 is in the object or in a recovery file an ERROR line
// names, once the service was stopped.
TEST_P(UnparsedAnswerTest, LinesAppendedBySeveralWritersAreStoredOrKept) {
  constexpr int kWriters = 5;
  constexpr int kLines = 12;
  const std::string name = "shared.log";
  ASSERT_TRUE(bucket_->Put(name, "head of the log\n"));
  StartProxy();
  proxy_->Seed(33);
  ASSERT_NO_FATAL_FAILURE(
      Mount({"TOVI_UPLOAD_RETRY_SECONDS=120", "TOVI_UPLOAD_RETRY_DELAY_MS=200", kWarnings}));
  struct stat st {};
  ASSERT_TRUE(PollFor(90, [&] { return stat(M(name).c_str(), &st) == 0 && st.st_size > 0; }));
  for (Action action : {Action::kGarbageBeforeApply, Action::kGarbageAfterApply})
    proxy_->Arm({.method = "", .target = "", .action = action, .percent = 16});
  std::mutex mutex;  // guards acknowledged
  std::vector<std::string> acknowledged;
  int attempted = 0;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kLines; ++i) {
        char text[80];
        std::snprintf(text, sizeof text, "writer %d line %02d ..............................\n", w,
                      i);
        const std::string source =
            data_home_ + "/src/line-" + std::to_string(w) + "-" + std::to_string(i);
        if (!WriteFile(source, text))
          continue;
        const int status = Dd({"if=" + source, "of=" + M(name), "oflag=append", "conv=notrunc"});
        std::lock_guard<std::mutex> lock(mutex);
        if (status == 0)
          acknowledged.push_back(text);
      }
    });
    attempted += kLines;
  }
  for (std::thread& t : writers) t.join();
  std::thread stop([this] { volume_->StopWith(SIGTERM); });
  // Stopped while the faults go on (uploads still behind their closes wait for them).
  PollFor(15, [&] { return volume_->Log().find("Waiting for") != std::string::npos; });
  proxy_->Clear();
  stop.join();
  EXPECT_FALSE(proxy_->Failed().empty()) << "no request met a fault";
  const std::string stored = bucket_->Read(name);
  const std::string log = volume_->Log();
  std::vector<std::string> kept;
  for (const auto& [file, bytes] : Recovered()) {
    if (file.find(name + ".") != std::string::npos &&
        log.find(RecoveryDir() + "/" + file) != std::string::npos)
      kept.push_back(bytes);
  }
  int lost = 0;
  for (const std::string& line : acknowledged) {
    bool found = stored.find(line) != std::string::npos;
    for (const std::string& bytes : kept) found = found || bytes.find(line) != std::string::npos;
    if (!found) {
      ++lost;
      std::cerr << "lost: " << line;
    }
  }
  std::cerr << acknowledged.size() << " of " << attempted << " appends answered success; "
            << proxy_->Failed().size() << " requests failed\n";
  EXPECT_GT(acknowledged.size(), 0u) << "no append answered success";
  EXPECT_EQ(lost, 0) << "acknowledged lines neither in the object nor in a recovery file\n"
                     << log;
}

// A rewrite in place opened while this mount's record of the file is older than the object
// (another client stored 500 KiB over the empty file this mount made): while its upload is on
// its way, stat answers the object's size the open found, not the record's 0, and the object
// ends as the other client's bytes with the patch.
TEST_P(UnparsedAnswerTest, ARewriteOverAnotherClientsBytesShowsTheirSizeWhileItIsStored) {
  ASSERT_NO_FATAL_FAILURE(Mount({kWarnings}));
  const std::string name = "theirs.bin";
  ASSERT_EQ(RunProgram({"touch", M(name)}, 60).status, 0);
  ASSERT_TRUE(PollFor(30, [&] { return bucket_->Exists(name); })) << "the empty file was not stored";
  struct stat st {};
  ASSERT_EQ(stat(M(name).c_str(), &st), 0) << std::strerror(errno);
  ASSERT_EQ(st.st_size, 0);
  const std::string base = RandomBytes(500 * 1024, 77);
  ASSERT_TRUE(bucket_->Put(name, base));
  const std::string patch(4096, 'P');
  ASSERT_TRUE(WriteFile(data_home_ + "/patch", patch));
  ASSERT_EQ(Dd({"if=" + data_home_ + "/patch", "of=" + M(name), "bs=4096", "seek=1", "count=1",
                "conv=notrunc"}),
            0);
  std::string changed = base;
  changed.replace(4096, patch.size(), patch);
  ASSERT_EQ(stat(M(name).c_str(), &st), 0) << std::strerror(errno);
  EXPECT_EQ(static_cast<size_t>(st.st_size), changed.size());
  volume_->StopWith(SIGTERM);  // waits for the upload
  const std::string stored = bucket_->Read(name);
  EXPECT_EQ(stored.size(), changed.size());
  EXPECT_TRUE(stored == changed) << "the object is not the other client's bytes with the patch";
}

INSTANTIATE_TEST_SUITE_P(Providers, UnparsedAnswerTest,
                         ::testing::Values(Provider::kS3, Provider::kGS, Provider::kAzure),
                         [](const ::testing::TestParamInfo<Provider>& info) {
                           return std::string(info.param == Provider::kS3   ? "S3"
                                              : info.param == Provider::kGS ? "GS"
                                                                            : "Azure");
                         });

// ---- Google uploads whose answers are lost ----

// Cases of Google uploads on the project's GCS test server behind the FAULT INJECTOR.
class GSUploadTest : public DurabilityTest {
 protected:
  Provider provider() const override { return Provider::kGS; }
};

// A file of two chunks (a first part of 4 MiB, then a last chunk of 1000 bytes) whose session
// the service completed though the answer to its last chunk, and to every status query of the
// session after it, was cut halfway (FAULT: the first chunk passes, then the answer of every
// later PUT of the name is cut after the service did it), or a small file whose media upload
// the service stored though every answer to it was cut so. The object holds exactly the file's
// bytes, so the upload is stored: no ERROR gives it up and no recovery file is made. (The
// upload failed, and each later try's session was refused at its opening, the object having
// changed since the generation the store builds on, none for a new name, until the upload was
// given up with its bytes kept for the recovery file; a rewrite in place, merged, met its own
// store as another writer's.) Also when every look at the object fails until the first upload
// has failed (they decide nothing): the next try, refused at its opening, looks again.
TEST_F(GSUploadTest, AStoreWhoseAnswersWereAllLostIsTakenByTheBytesTheObjectHolds) {
  enum class Kind { kNew, kRewritten, kWrittenAnew };
  struct Case {
    const char* name;
    Kind kind;
    size_t size;
    bool looks_fail;  // every GET of the name is answered halfway from the first chunk on,
                      // until the first upload has failed
  };
  constexpr size_t kTwoChunks = 4 * kMiB + 1000;
  constexpr size_t kSmall = 20000;
  const Case kCases[] = {
      {"a new file", Kind::kNew, kTwoChunks, false},
      {"a stored file rewritten in place", Kind::kRewritten, kTwoChunks, false},
      {"a stored file written anew", Kind::kWrittenAnew, kTwoChunks, false},
      {"a new file, the looks failing", Kind::kNew, kTwoChunks, true},
      {"a stored file written anew, the looks failing", Kind::kWrittenAnew, kTwoChunks, true},
      {"a small stored file rewritten in place", Kind::kRewritten, kSmall, false},
  };
  const std::string patch(4096, 'P');
  ASSERT_TRUE(WriteFile(data_home_ + "/patch", patch));
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const unsigned n = static_cast<unsigned>(&c - kCases);
    const std::string name = "session" + std::to_string(n) + ".bin";
    const std::string base = RandomBytes(c.size, 500 + n);
    std::string expected = c.kind == Kind::kWrittenAnew ? RandomBytes(base.size(), 600 + n) : base;
    if (c.kind == Kind::kRewritten)
      expected.replace(8192, patch.size(), patch);
    if (c.kind != Kind::kNew) {
      ASSERT_TRUE(bucket_->Put(name, base));
    }
    volume_.reset();
    proxy_.reset();
    StartProxy();
    // Behind the close the upload is tried again after 5 s, time to end the faults first.
    ASSERT_NO_FATAL_FAILURE(Mount({"TOVI_UPLOAD_RETRY_SECONDS=60",
                                   "TOVI_UPLOAD_RETRY_DELAY_MS=5000", kFewerTries, kWarnings}));
    if (c.kind != Kind::kNew) {
      struct stat st {};
      ASSERT_TRUE(PollFor(90, [&] { return stat(M(name).c_str(), &st) == 0 && st.st_size > 0; }));
    }
    // The requests that carry the bytes: a session's chunks, or a small file's media upload.
    const testing::FaultProxy::Fault cut_stores = {
        .method = c.size == kSmall ? "POST" : "PUT",
        .target = name,
        .action = Action::kDropMidAnswer};
    // Lets the first chunk through to the service (no answer of the proxy's own); the looks
    // fail from then on, after the lookups that came before the writes.
    if (c.size != kSmall) {
      proxy_->Arm({.method = "PUT",
                   .target = name,
                   .action = Action::kAnswer,
                   .times = 1,
                   .answer = [this, &c, &name](const std::string&) {
                     if (c.looks_fail)
                       proxy_->Arm(
                           {.method = "GET", .target = name, .action = Action::kDropMidAnswer});
                     testing::FaultProxy::Answer pass;
                     pass.status = 0;
                     return pass;
                   }});
    }
    proxy_->Arm(cut_stores);
    const size_t retried = Count(volume_->Log(), "failed after its close");
    if (c.kind == Kind::kRewritten) {
      ASSERT_EQ(Dd({"if=" + data_home_ + "/patch", "of=" + M(name), "bs=4096", "seek=2",
                    "count=1", "conv=notrunc"}),
                0);
    } else {
      ASSERT_EQ(Copy(name, expected), 0);
    }
    if (c.looks_fail) {
      ASSERT_TRUE(
          PollFor(120, [&] { return Count(volume_->Log(), "failed after its close") > retried; }))
          << "the first upload did not fail\n"
          << volume_->Log();
      proxy_->Clear();
      proxy_->Arm(cut_stores);
    }
    volume_->StopWith(SIGTERM);  // waits for the upload
    EXPECT_TRUE(bucket_->Read(name) == expected) << "the object does not hold the file";
    EXPECT_FALSE(GivenUpInAnError(name)) << volume_->Log();
    EXPECT_TRUE(Recovered().empty()) << "a stored file went to the recovery directory";
    ExpectErrorsOnlyForWhatTheUserMustActOn(volume_->Log());
    proxy_->Clear();
  }
}

}  // namespace
}  // namespace tovi::e2e
