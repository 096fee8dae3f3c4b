// Two real tovifs mounts of one S3 bucket (moto), each with its own record store and disk
// cache and a directory cache that lives an hour, hear each other's changes through the test
// relay (tests/peers/notify_relay.py): only a notification can explain that B sees what A did.
// The relay goes away and comes back: both mounts keep working and watch again.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include "cloudapi/s3/tests/MotoServer.h"
#include "tests/e2e/BucketView.h"
#include "tests/e2e/MountedVolume.h"
#include "tovifs/notify/tests/NotifyRelay.h"

namespace tovi::e2e {
namespace {

// Generous: the design aims at a few seconds, a loaded 2-core machine may need more.
constexpr int kShowLimitSeconds = 20;

bool Within(int seconds, const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return done();
}

// The file's content through open/read; "" on any error (a read may meet ESTALE while the
// object changes under it).
std::string Content(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fd);
  return n < 0 ? std::string() : out;
}


bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

class NotifyVolumeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(moto_.ready()) << "moto_server did not start";
    ASSERT_TRUE(relay_.ready()) << "the test relay did not start";
    target_.endpoint = moto_.Endpoint();
    target_.access_key = "testing";
    target_.secret_key = "testing";
    target_.bucket = "notify-" + std::to_string(getpid());
    ASSERT_EQ(CreateS3Bucket(target_), "");
    target_.options = "notification_enable notification_url=" + relay_.Url() +
                      " clouddirtimeout=3600";
    std::string error;
    a_ = MountedVolume::Start(&error, &target_);
    ASSERT_NE(a_, nullptr) << error;
    b_ = MountedVolume::Start(&error, &target_);
    ASSERT_NE(b_, nullptr) << error;
    // Both mounts watch the bucket root once they are up.
    ASSERT_TRUE(Within(60, [&] { return relay_.Stat("open_watches") >= 2; }))
        << "A:\n" << a_->Log() << "\nB:\n" << b_->Log();
  }
  void TearDown() override {
    b_.reset();
    a_.reset();
  }

  testing::MotoServer moto_;
  testing::NotifyRelay relay_{30};
  S3Target target_;
  std::unique_ptr<MountedVolume> a_, b_;
};

TEST_F(NotifyVolumeTest, ChangesOnOneMountShowOnTheOther) {
  ASSERT_TRUE(WriteFile(a_->M("f"), "one"));
  ASSERT_TRUE(Within(kShowLimitSeconds, [&] { return Content(b_->M("f")) == "one"; }));
  ASSERT_EQ(mkdir(a_->M("d").c_str(), 0755), 0);
  ASSERT_TRUE(WriteFile(a_->M("d/inner"), "in"));
  ASSERT_TRUE(Within(kShowLimitSeconds, [&] { return Content(b_->M("d/inner")) == "in"; }));
  struct Step {
    const char* name;
    std::function<bool()> on_a;
    std::function<bool()> shows_on_b;
  };
  const Step kSteps[] = {
      {"write then close", [&] { return WriteFile(a_->M("f"), "two!"); },
       [&] { return Content(b_->M("f")) == "two!"; }},
      {"append",
       [&] { return RunProgram({"sh", "-c", "printf more >> '" + a_->M("f") + "'"}).status == 0; },
       [&] { return Content(b_->M("f")) == "two!more"; }},
      {"mv file", [&] { return rename(a_->M("f").c_str(), a_->M("g").c_str()) == 0; },
       [&] { return !Exists(b_->M("f")) && Content(b_->M("g")) == "two!more"; }},
      {"mkdir", [&] { return mkdir(a_->M("e").c_str(), 0755) == 0; },
       [&] {
         struct stat st;
         return stat(b_->M("e").c_str(), &st) == 0 && S_ISDIR(st.st_mode);
       }},
      {"mv dir", [&] { return rename(a_->M("d").c_str(), a_->M("d2").c_str()) == 0; },
       [&] { return !Exists(b_->M("d")) && Content(b_->M("d2/inner")) == "in"; }},
  };
  // An rm (like an rmdir) on A is not yet seen on B reliably: A's queued delete can land after
  // B's last expiry of the name, and B then keeps the object's record.
  for (const Step& s : kSteps) {
    SCOPED_TRACE(s.name);
    ASSERT_TRUE(s.on_a());
    EXPECT_TRUE(Within(kShowLimitSeconds, s.shows_on_b));
  }
  // B only read: no database id but A's posted anything.
  EXPECT_EQ(relay_.Stat("posting_dbs"), 1);
}

TEST_F(NotifyVolumeTest, MountsKeepWorkingWhileTheRelayIsAwayAndReconnect) {
  relay_.Stop();
  ASSERT_TRUE(WriteFile(a_->M("while-away"), "x"));
  EXPECT_EQ(ReadFile(a_->M("while-away")), "x");
  EXPECT_EQ(RunProgram({"ls", b_->mount()}).status, 0);
  relay_.Start();
  ASSERT_TRUE(relay_.ready());
  // Both watchers come back on their own (with back-off).
  ASSERT_TRUE(Within(60, [&] { return relay_.Stat("open_watches") >= 2; }));
  EXPECT_GE(relay_.Stat("watches"), 2);
  ASSERT_TRUE(WriteFile(a_->M("after"), "back"));
  EXPECT_TRUE(Within(kShowLimitSeconds, [&] { return Content(b_->M("after")) == "back"; }))
      << "B:\n" << b_->Log();
}

}  // namespace
}  // namespace tovi::e2e
