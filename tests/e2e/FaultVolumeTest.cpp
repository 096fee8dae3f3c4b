// End-to-end cases of a service that fails now and then, on S3 (moto_server), Google (the
// project's GCS test server) and Azure (Azurite) alike: the mount talks to the service through
// a FAULT INJECTOR (FaultProxy, the project's forwarding proxy that fails the requests a case
// arms it for with a 500, a 503 or a dropped connection), and what the bucket holds is read
// directly from the service, never through the proxy.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cloudapi/http/tests/FaultProxy.h"
#include "tests/e2e/BucketView.h"
#include "tests/e2e/CloudBuckets.h"
#include "tests/e2e/MountedVolume.h"

namespace tovi::e2e {
namespace {

using Action = testing::FaultProxy::Action;

std::string Join(const std::vector<std::string>& argv) {
  std::string text;
  for (const std::string& a : argv)
    text += (text.empty() ? "" : " ") + a;
  return text;
}

class FaultVolumeTest : public ::testing::TestWithParam<Provider> {
 protected:
  void SetUp() override {
    bucket_ = std::make_unique<CloudBucket>(GetParam(), "e2e-fault");
    ASSERT_EQ(bucket_->problem(), "");
    if (bucket_->OnOtherS3Server()) {
      GTEST_SKIP() << "the fault cases put their proxy in front of moto_server only";
    }
    view_ = bucket_->View();
    proxy_ = std::make_unique<testing::FaultProxy>(bucket_->ServicePort());
    Mount({});
  }
  void TearDown() override {
    if (proxy_ != nullptr)
      proxy_->Clear();  // the last uploads go through on the way down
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
  // Mounts the bucket (again) through the proxy with `env` added to tovifs' environment.
  void Mount(const std::vector<std::string>& env) {
    volume_.reset();
    std::string error;
    volume_ = bucket_->MountThrough(&error, proxy_->Url(), env);
    ASSERT_NE(volume_, nullptr) << error;
  }
  std::string M(const std::string& name) const { return volume_->M(name); }
  // Runs `argv`; the test fails unless it exits 0. Returns its standard output.
  std::string Run(const std::vector<std::string>& argv) {
    ProgramResult r = RunProgram(argv);
    EXPECT_EQ(r.status, 0) << Join(argv) << "\n--- stdout:\n" << r.out << "--- stderr:\n" << r.err;
    return r.out;
  }

  std::unique_ptr<CloudBucket> bucket_;
  std::unique_ptr<BucketView> view_;
  std::unique_ptr<testing::FaultProxy> proxy_;
  std::unique_ptr<MountedVolume> volume_;
};

// The request target text of a listing of the provider's service.
const char* ListingTarget(Provider provider) {
  switch (provider) {
    case Provider::kGS:
      return "/o?";
    case Provider::kAzure:
      return "comp=list";
    default:
      return "list-type=2";
  }
}

// One failed answer to a listing or a look-up (answered 500 or 503, or its connection dropped)
// is retried like every other request: ls, stat and cat of names this mount has not seen yet
// answer as if nothing had failed, never EIO.
TEST_P(FaultVolumeTest, OneFailedListingOrLookUpIsRetried) {
  struct Case {
    const char* name;
    Action action;
  };
  const Case kCases[] = {{"answered 500", Action::kServerError},
                         {"answered 503 SlowDown", Action::kSlowDown},
                         {"connection dropped", Action::kDrop}};
  const std::string listing = ListingTarget(GetParam());
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string dir = "d" + std::to_string(++n);
    ASSERT_TRUE(view_->Put(dir + "/a", "alpha"));
    ASSERT_TRUE(view_->Put(dir + "/b", "beta"));
    ASSERT_TRUE(view_->Put(dir + "/sub/c", "gamma"));
    ASSERT_TRUE(view_->Put(dir + "/e/f", "delta"));
    struct Step {
      const char* what;
      std::string method, target;  // of the request that fails once
      std::vector<std::string> argv;
      std::string out;
    };
    const Step kSteps[] = {
        {"ls of a directory not listed yet",
         "GET",
         listing,
         {"ls", "-1", M(dir)},
         "a\nb\ne\nsub\n"},
        {"stat of a name in a directory not listed yet",
         "GET",
         listing,
         {"stat", "-c", "%s", M(dir + "/sub/c")},
         "5\n"},
        {"cat of a file in a directory not listed yet, any request",
         "",
         "",
         {"cat", M(dir + "/e/f")},
         "delta"},
        {"cat of a listed file, any request", "", "", {"cat", M(dir + "/b")}, "beta"},
    };
    for (const Step& step : kSteps) {
      SCOPED_TRACE(step.what);
      const size_t failed_before = proxy_->Failed().size();
      proxy_->Arm({step.method, step.target, c.action, 1});
      EXPECT_EQ(Run(step.argv), step.out);
      EXPECT_EQ(proxy_->Failed().size(), failed_before + 1) << "no request met the fault";
      proxy_->Clear();
    }
  }
}

// Whether the bucket comes to hold `data` under `name` within `seconds` (an upload ends behind
// its close).
bool Holds(BucketView& view, const std::string& name, const std::string& data, int seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (view.Read(name) != data || !view.Exists(name)) {
    if (std::chrono::steady_clock::now() >= end)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

// A create whose answer was lost (FAULT: the connection of the request that makes the object
// is cut halfway through the service's answer, after the service made it) and is sent again
// is this mount's own create: open(O_CREAT|O_EXCL), as git makes its objects and locks,
// succeeds, never "File exists" for a name nobody else made; a name another client made
// still gives EEXIST.
TEST_P(FaultVolumeTest, ACreateWhoseAnswerWasLostIsStillThisMountsOwn) {
  // The request that stores an object: Google uploads with POST, the others with PUT.
  const char* store = GetParam() == Provider::kGS ? "POST" : "PUT";
  struct Case {
    const char* name;
    bool made_elsewhere;  // another client stored the name first
  };
  // Google and Azure store an empty object at the create of a new name; S3 nothing before the
  // close.
  const Case kCases[] = {{"index.lock", false}, {"tmp_obj_ab12", false}, {"taken.lock", true}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string data = std::string("bytes of ") + c.name;
    if (c.made_elsewhere) {
      ASSERT_TRUE(view_->Put(c.name, "other"));
    }
    proxy_->Arm({store, c.name, Action::kDropMidAnswer, 1});
    errno = 0;
    const int fd = open(M(c.name).c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
    const int error = errno;
    proxy_->Clear();
    if (c.made_elsewhere) {
      EXPECT_EQ(fd, -1);
      EXPECT_EQ(error, EEXIST) << std::strerror(error);
      if (fd >= 0)
        close(fd);
      EXPECT_EQ(view_->Read(c.name), "other");
      continue;
    }
    ASSERT_GE(fd, 0) << "open(O_CREAT|O_EXCL): " << std::strerror(error);
    EXPECT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    EXPECT_EQ(close(fd), 0) << std::strerror(errno);
    EXPECT_TRUE(Holds(*view_, c.name, data, 60)) << "the bucket holds: " << view_->Read(c.name);
  }
  if (GetParam() != Provider::kS3) {  // S3 sends nothing at the open: no create to lose
    EXPECT_FALSE(proxy_->Failed().empty()) << "no create met the fault";
  }
}

// A stop while an upload is still being retried (FAULT: every request that stores the file is
// answered 500 until the case clears the faults) waits for it and says which file it waits for;
// once the service answers, the upload ends, the service exits 0 and the bucket holds the file.
TEST_P(FaultVolumeTest, TheStopNamesTheUploadsItWaitsFor) {
  Mount({"TOVI_UPLOAD_RETRY_SECONDS=120", "TOVI_UPLOAD_RETRY_DELAY_MS=200"});
  const char* store = GetParam() == Provider::kGS ? "POST" : "PUT";
  const std::string data(300000, 'w');
  // Armed after the open: Google and Azure store the new name's empty object at the create.
  const int fd = open(M("waited-for.bin").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  proxy_->Arm({store, "waited-for.bin", Action::kServerError, 0});
  ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  ASSERT_EQ(close(fd), 0) << "a close that does not wait reported the refused upload";
  int status = -2;
  std::thread stop([&] { status = volume_->StopWith(SIGTERM); });
  std::string waiting;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < end) {
    const std::string log = volume_->Log();
    const size_t at = log.find("Waiting for");
    if (at != std::string::npos) {
      waiting = log.substr(at, log.find('\n', at) - at);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  proxy_->Clear();
  stop.join();
  EXPECT_NE(waiting.find("waited-for.bin"), std::string::npos)
      << "the stop's wait does not name the upload: '" << waiting << "'";
  EXPECT_FALSE(proxy_->Failed().empty()) << "no upload met the fault";
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(Holds(*view_, "waited-for.bin", data, 30));
}

INSTANTIATE_TEST_SUITE_P(Providers, FaultVolumeTest,
                         ::testing::Values(Provider::kS3, Provider::kGS, Provider::kAzure),
                         ProviderName);

}  // namespace
}  // namespace tovi::e2e
