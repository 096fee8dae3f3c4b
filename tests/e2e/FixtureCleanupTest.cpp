// The children of a test process go when it goes, however it ends: a test entry that a test
// runner ended by its time-out (SIGKILL) left its tovifs running with its volume mounted, and
// its moto_server, GCS test server and Azurite beside it, for hours, holding ports, memory and
// mounts. A test process of this binary (the case below that only runs when asked to) starts
// one of each and a program on the volume, and is killed.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/e2e/CloudBuckets.h"
#include "tests/e2e/MountedVolume.h"

extern char** environ;

namespace tovi::e2e {
namespace {

// Where the started test process writes what it started.
constexpr char kReportVariable[] = "TOVI_E2E_CHILDREN_REPORT";
// The case that starts them.
constexpr char kStarter[] = "DISABLED_StartsServersAVolumeAndAProgramThenWaitsToBeKilled";

// Gone: no such process, or one that ended and waits only for its new parent to reap it.
bool Gone(pid_t pid) {
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t end = stat.rfind(')');
  return stat.empty() || (end != std::string::npos && end + 2 < stat.size() &&
                          (stat[end + 2] == 'Z' || stat[end + 2] == 'X'));
}

// Run only by the case below, in a test process of its own, which it kills.
TEST(FixtureCleanupTest, DISABLED_StartsServersAVolumeAndAProgramThenWaitsToBeKilled) {
  const char* report = std::getenv(kReportVariable);
  if (report == nullptr) {
    GTEST_SKIP() << "started only by ChildrenOfAKilledTestProcessGoWithIt";
  }
  std::vector<std::pair<std::string, std::string>> started;
  std::unique_ptr<MountedVolume> volume;
  for (Provider provider : {Provider::kS3, Provider::kGS, Provider::kAzure}) {
    CloudBucket bucket(provider, "leftover");
    ASSERT_EQ(bucket.problem(), "");
    started.push_back({"server", std::to_string(bucket.ServicePid())});
    if (provider == Provider::kS3) {
      std::string error;
      volume = bucket.Mount(&error);
      ASSERT_NE(volume, nullptr) << error;
      started.push_back({"tovifs", std::to_string(volume->pid())});
      started.push_back({"mount", volume->mount()});
    }
  }
  // A program at work on the volume, in the test's own process group.
  ASSERT_TRUE(WriteFile(volume->M("held"), "x"));
  const pid_t reader = StartProgram({"tail", "-f", volume->M("held")}, volume->S("tail.log"));
  ASSERT_GT(reader, 0);
  started.push_back({"program", std::to_string(reader)});
  std::string text;
  for (const auto& [kind, value] : started) {
    text += kind + " " + value + "\n";
  }
  ASSERT_TRUE(WriteFile(std::string(report) + ".part", text));
  ASSERT_EQ(std::rename((std::string(report) + ".part").c_str(), report), 0);
  // Until the kill; the bound only keeps a forgotten process from living for ever.
  PollFor(600, [] { return false; });
}

TEST(FixtureCleanupTest, ChildrenOfAKilledTestProcessGoWithIt) {
  char templ[] = "/tmp/tovi-e2e-children-XXXXXX";
  ASSERT_NE(mkdtemp(templ), nullptr);
  const std::string dir = templ;
  const std::string report = dir + "/report";
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    env.emplace_back(*e);
  }
  env.push_back(std::string(kReportVariable) + "=" + report);
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const pid_t test = StartProgram({self, "--gtest_also_run_disabled_tests",
                                   std::string("--gtest_filter=FixtureCleanupTest.") + kStarter},
                                  dir + "/test.log", env, ProgramGroup::kOwn);
  ASSERT_GT(test, 0);
  // The servers start in seconds, longer on a loaded machine.
  bool ended = false;
  const bool reported = PollFor(300, [&] {
    int ws = 0;
    ended = ended || waitpid(test, &ws, WNOHANG) == test;
    return std::filesystem::exists(report) || ended;
  });
  std::vector<pid_t> pids;
  std::string mount;
  std::istringstream lines(ReadFile(report));
  for (std::string kind, value; lines >> kind >> value;) {
    if (kind == "mount") {
      mount = value;
    } else {
      pids.push_back(std::atoi(value.c_str()));
    }
  }
  if (!reported || ended || pids.size() != 5 || mount.empty()) {
    if (!ended) {
      kill(-test, SIGKILL);
      WaitProgram(test, 60);
    }
    FAIL() << "the test process did not start its children:\n" << ReadFile(dir + "/test.log");
  }
  for (pid_t pid : pids) {
    EXPECT_FALSE(Gone(pid)) << pid << " ended before the kill\n" << ReadFile(report);
  }
  EXPECT_TRUE(IsTovifsMount(mount));

  // As a test runner's time-out ends it: no destructor, no exit handler runs.
  ASSERT_EQ(kill(test, SIGKILL), 0);
  EXPECT_EQ(WaitProgram(test, 60), 128 + SIGKILL);
  const auto all_gone = [&] {
    for (pid_t pid : pids) {
      if (!Gone(pid)) return false;
    }
    return !IsTovifsMount(mount);
  };
  EXPECT_TRUE(PollFor(120, all_gone)) << ReadFile(report) << "mounted: " << IsTovifsMount(mount);
  // Whatever stayed is ended here, so that a failure leaves nothing behind either.
  for (pid_t pid : pids) {
    if (!Gone(pid)) kill(pid, SIGKILL);
  }
  if (IsTovifsMount(mount)) {
    RunProgram({"fusermount3", "-u", "-z", mount}, 30);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
}  // namespace tovi::e2e
