// The service host with a real child process: the in-memory file system started as a service,
// stopped by SIGTERM, SIGINT or an outside unmount; each must leave no mount behind.
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/winfsp/WinFsp.h"

// Runs the service host in two ways. The first test spawns the memory file system program on a
// temporary directory, waits for the mount, writes and reads a file, then ends the child by signal
// or unmount and checks its exit status and the mount table. The remaining tests call the library
// inside the test process, with small start and stop callbacks whose effects show in the returned
// exit code.
extern char** environ;

namespace tovi {
namespace {

// Reads the kernel's mount table instead of touching the directory, so a file system that no
// longer answers cannot block the check. The whole second field must equal the path.
bool Mounted(const std::string& dir) {
  std::ifstream in("/proc/self/mounts");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string source, target;
    fields >> source >> target;
    if (target == dir) {
      return true;
    }
  }
  return false;
}

template <typename Condition>
bool WaitFor(Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last check counts a condition that came true during the final sleep.
  return condition();
}

// The service child on a temporary directory; the destructor kills a child that is still
// running, unmounts and removes the directory.
class ServiceChild {
 public:
  ServiceChild() {
    char pattern[] = "/tmp/tovi-winfsp-svc-XXXXXX";
    // On failure dir_ stays empty and pid_ stays -1, so started() is false and the destructor does
    // nothing.
    if (mkdtemp(pattern) == nullptr) {
      return;
    }
    dir_ = pattern;
    const char* argv[] = {TOVI_WINFSP_MEMFS, dir_.c_str(), nullptr};
    if (posix_spawn(&pid_, TOVI_WINFSP_MEMFS, nullptr, nullptr, const_cast<char**>(argv),
                    environ) != 0) {
      pid_ = -1;
    }
  }
  ~ServiceChild() {
    if (pid_ > 0) {
      // SIGKILL leaves the child no chance to unmount, so the mount is looked for only after the
      // child is reaped.
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (!dir_.empty()) {
      if (Mounted(dir_)) {
        const std::string cmd = "fusermount3 -u -z '" + dir_ + "' 2>/dev/null || umount -l '" +
                                dir_ + "' 2>/dev/null";
        [[maybe_unused]] int rc = std::system(cmd.c_str());
      }
      rmdir(dir_.c_str());
    }
  }
  bool started() const { return pid_ > 0; }
  const std::string& dir() const { return dir_; }
  pid_t pid() const { return pid_; }
  // The exit status once the child ended (bounded wait), or -1.
  int WaitExit() {
    int status = 0;
    // With WNOHANG, waitpid gives 0 while the child runs; only its own pid means it ended and
    // status is filled.
    const bool ended = WaitFor([&] { return waitpid(pid_, &status, WNOHANG) == pid_; });
    if (!ended) {
      return -1;
    }
    // The reaped pid may be reused, so the destructor must not signal it.
    pid_ = -1;
    // A child killed by SIGTERM (15) gives 143, so an unhandled signal cannot pass for a clean
    // exit 0.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  std::string dir_;
  pid_t pid_ = -1;
};

TEST(ServiceTest, StopsCleanlyOnSignalsAndOutsideUnmount) {
  struct Case {
    const char* what;
    int signal;  // 0: unmount from outside
  };
  const Case kCases[] = {{"SIGTERM", SIGTERM}, {"SIGINT", SIGINT}, {"fusermount3 -u", 0}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    ServiceChild child;
    ASSERT_TRUE(child.started());
    // Without this wait the file below could land in the plain directory under the mount point.
    ASSERT_TRUE(WaitFor([&] { return Mounted(child.dir()); }));
    // The volume serves requests.
    const std::string file = child.dir() + "/f";
    { std::ofstream(file) << "data"; }
    std::ifstream in(file);
    std::string text;
    in >> text;
    EXPECT_EQ(text, "data");
    // An open file would keep the volume busy and make the plain unmount fail.
    in.close();
    if (c.signal != 0) {
      ASSERT_EQ(kill(child.pid(), c.signal), 0);
    } else {
      ASSERT_EQ(std::system(("fusermount3 -u '" + child.dir() + "'").c_str()), 0);
    }
    EXPECT_EQ(child.WaitExit(), 0);
    EXPECT_FALSE(Mounted(child.dir()));
  }
}

TEST(ServiceTest, FailingStartGivesItsWin32CodeAsExitCode) {
  auto start = [](FSP_SERVICE*, ULONG, PWSTR*) -> NTSTATUS { return STATUS_ACCESS_DENIED; };
  bool stopped = false;
  // Only a lambda without captures converts to a function pointer, so stop reaches the local flag
  // through a static.
  static bool* stopped_flag;
  stopped_flag = &stopped;
  auto stop = [](FSP_SERVICE*) -> NTSTATUS {
    *stopped_flag = true;
    return STATUS_SUCCESS;
  };
  const char* argv[] = {"prog"};
  EXPECT_EQ(FspServiceRunWithArguments(u"tovi_mount", start, stop, nullptr, 1, argv),
            ERROR_ACCESS_DENIED);
  EXPECT_FALSE(stopped);
}

TEST(ServiceTest, ArgumentsReachStartAndStopRequestEndsTheHost) {
  static std::string seen;
  auto start = [](FSP_SERVICE* service, ULONG argc, PWSTR* argv) -> NTSTATUS {
    for (ULONG i = 0; i < argc; ++i) {
      std::string arg;
      Utf16ToUtf8(argv[i], &arg);
      seen += arg + "|";
    }
    // Asking for the stop within start ends the run without a signal; the 7 set by stop becomes
    // the result.
    FspServiceStop(service);
    return STATUS_SUCCESS;
  };
  auto stop = [](FSP_SERVICE* service) -> NTSTATUS {
    service->ExitCode = 7;
    return STATUS_SUCCESS;
  };
  const char* argv[] = {"prog", "-p", "/tovi/s3/b\xc3\xa9"};
  EXPECT_EQ(FspServiceRunWithArguments(u"tovi_mount", start, stop, nullptr, 3, argv), 7u);
  EXPECT_EQ(seen, "prog|-p|/tovi/s3/b\xc3\xa9|");
}

TEST(ServiceTest, OpenFileLimitIsRaised) {
  EXPECT_EQ(SetMaxOpenFiles(8192), 8192);
  struct rlimit limit;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  // The limit may have been higher already, so only the lower bound is checked.
  EXPECT_GE(limit.rlim_cur, 8192u);
  EXPECT_EQ(SetMaxOpenFiles(0), -1);
  EXPECT_EQ(errno, EINVAL);
}

}  // namespace
}  // namespace tovi
