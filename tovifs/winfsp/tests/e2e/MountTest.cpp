// End-to-end tests: the tovifs program mounts a real temporary directory on a real FUSE mount
// point, ordinary programs work on the mount, and SIGINT unmounts it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "cloudapi/http/tests/ChildReaper.h"
#include "cloudapi/http/tests/FaultInjectingServer.h"

extern char** environ;

namespace {

// Polls `done` every 50 ms for at most `limit`; whether it became true.
template <typename Pred>
bool WaitFor(Pred done, std::chrono::seconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

bool IsMounted(const std::string& dir) {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    if (line.find(" " + dir + " ") != std::string::npos &&
        line.find("tovi_mount") != std::string::npos) {
      return true;
    }
  }
  return false;
}

// The output of `script` run by bash with the mount in $M and the source in $S; `status`
// receives its exit status.
std::string RunScript(const std::string& script, const std::string& mnt, const std::string& src,
                      int* status) {
  std::string out_file = src + ".out";
  std::string full = "set -e -o pipefail\nM='" + mnt + "'\nS='" + src + "'\n" + script;
  std::vector<const char*> argv = {"/bin/bash", "-c", full.c_str(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = 0;
  int rc =
      posix_spawn(&pid, "/bin/bash", &actions, nullptr, const_cast<char**>(argv.data()), environ);
  posix_spawn_file_actions_destroy(&actions);
  *status = -1;
  if (rc == 0) {
    int ws = 0;
    waitpid(pid, &ws, 0);
    *status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
  }
  std::ifstream in(out_file);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class MountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char templ[] = "/tmp/tovi-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    base_ = templ;
    src_ = base_ + "/src";
    mnt_ = base_ + "/mnt";
    std::filesystem::create_directories(src_);
    std::filesystem::create_directories(mnt_);
    std::string log = base_ + "/tovifs.log";
    // TOVI_E2E_ROOT_FORM (e.g. "testLocal://%s") selects a back end for the source directory;
    // without it the directory is served by the local back end.
    std::string root = src_;
    if (const char* form = getenv("TOVI_E2E_ROOT_FORM")) {
      std::string text(form);
      size_t at = text.find("%s");
      root = at == std::string::npos ? text : text.replace(at, 2, src_);
    }
    std::vector<std::string> args = {TOVIFS_BINARY, "-p", root, "-m", mnt_};
    std::vector<char*> argv;
    for (std::string& a : args) {
      argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // The program and its mount go with the test process however it ends (a SIGKILL too).
    tovi::testing::UnmountWithThisProcess(mnt_);
    ASSERT_EQ(posix_spawn(&child_, TOVIFS_BINARY, &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    tovi::testing::ReapChildWithThisProcess(child_);
    ASSERT_TRUE(WaitFor([&] { return IsMounted(mnt_); }, std::chrono::seconds(30)))
        << "no mount; log:\n"
        << ReadLog();
  }

  void TearDown() override {
    if (child_ > 0) {
      StopChild();
    }
    if (IsMounted(mnt_)) {
      int ignored;
      RunScript("fusermount3 -uz \"$M\"", mnt_, src_, &ignored);
    }
    tovi::testing::ForgetMount(mnt_);
    std::error_code ec;
    std::filesystem::remove_all(base_, ec);
  }

  // Sends SIGINT and waits (bounded) for the program; its exit status, or -1.
  int StopChild() {
    kill(child_, SIGINT);
    int ws = 0;
    bool ended =
        WaitFor([&] { return waitpid(child_, &ws, WNOHANG) == child_; }, std::chrono::seconds(30));
    if (!ended) {
      kill(child_, SIGKILL);
      waitpid(child_, &ws, 0);
    }
    tovi::testing::ForgetChild(child_);
    child_ = -1;
    return ended && WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
  }

  std::string ReadLog() const {
    std::ifstream in(base_ + "/tovifs.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Runs `script`; the test fails with its output when it does not exit 0.
  std::string Sh(const std::string& script) {
    int status = 0;
    std::string out = RunScript(script, mnt_, src_, &status);
    EXPECT_EQ(status, 0) << script << "\n--- output:\n"
                         << out << "\n--- tovifs log:\n"
                         << ReadLog();
    return out;
  }

  std::string base_, src_, mnt_;
  pid_t child_ = -1;
};

TEST_F(MountTest, InterruptUnmountsCleanly) {
  Sh("echo data > \"$M/f\"; test \"$(cat \"$S/f\")\" = data");
  EXPECT_EQ(StopChild(), 0) << ReadLog();
  EXPECT_FALSE(IsMounted(mnt_));
}

TEST_F(MountTest, CopyTreeInAndOutByteIdentical) {
  Sh(R"sh(mkdir -p "$S/../tree/a/b" "$S/../tree/c"
head -c 300000 /dev/urandom > "$S/../tree/a/big.bin"
echo small > "$S/../tree/a/b/s.txt"
: > "$S/../tree/c/empty"
cp -r "$S/../tree" "$M/tree"
diff -r "$S/../tree" "$S/tree"
cmp "$S/../tree/a/big.bin" "$M/tree/a/big.bin"
cp -r "$M/tree" "$S/../back"
diff -r "$S/../tree" "$S/../back")sh");
}

TEST_F(MountTest, NamesMoveAndVanish) {
  Sh(R"sh(mkdir -p "$M/x/y/z"
test -d "$S/x/y/z"
echo 1 > "$M/x/y/z/f"
mv "$M/x/y/z/f" "$M/x/g"
test ! -e "$S/x/y/z/f"; test "$(cat "$M/x/g")" = 1
mv "$M/x/y" "$M/moved"
test -d "$S/moved/z"; test ! -e "$S/x/y"
rm -r "$M/x" "$M/moved"
test -z "$(ls -A "$M")"; test -z "$(ls -A "$S")")sh");
}

TEST_F(MountTest, AttributesSizesTimesModesOwners) {
  Sh(R"sh(head -c 12345 /dev/zero > "$M/f"
test "$(stat -c %s "$M/f")" = 12345
ls -la "$M" | grep -q ' 12345 '
touch -d '2001-02-03 04:05:06 UTC' "$M/f"
test "$(stat -c %Y "$M/f")" = "$(stat -c %Y "$S/f")"
test "$(stat -c %Y "$M/f")" = 981173106
chmod 0640 "$M/f"
test "$(stat -c %a "$S/f")" = 640; test "$(stat -c %a "$M/f")" = 640
test "$(stat -c %u:%g "$M/f")" = "$(id -u):$(id -g)"
mkdir "$M/d"; chmod 0750 "$M/d"; test "$(stat -c %a "$M/d")" = 750)sh");
}

TEST_F(MountTest, AppendingWritesExtendTheFile) {
  Sh(R"sh(printf ab > "$M/f"
printf c >> "$M/f"
test "$(cat "$S/f")" = abc
printf d | dd of="$M/f" oflag=append conv=notrunc status=none
test "$(cat "$M/f")" = abcd; test "$(cat "$S/f")" = abcd)sh");
}

TEST_F(MountTest, TouchingOneTimeKeepsTheOther) {
  Sh(R"sh(echo x > "$M/f"
touch -d '2001-02-03 04:05:06 UTC' "$M/f"
touch -a -d '2010-01-01 00:00:00 UTC' "$M/f"
test "$(stat -c %X "$M/f")" = 1262304000; test "$(stat -c %Y "$M/f")" = 981173106
touch -m -d '2011-01-01 00:00:00 UTC' "$M/f"
test "$(stat -c %X "$M/f")" = 1262304000; test "$(stat -c %Y "$M/f")" = 1293840000
test "$(stat -c %X:%Y "$S/f")" = 1262304000:1293840000)sh");
}

TEST_F(MountTest, SymbolicLinks) {
  Sh(R"sh(echo t > "$M/target"
ln -s target "$M/link"
test "$(readlink "$M/link")" = target
test "$(readlink "$S/link")" = target
test "$(cat "$M/link")" = t
test -L "$M/link")sh");
}

// Setting the times of a link without following it (what rsync does for every link it copies)
// changes the link itself, whether its target exists, is missing or lies outside the volume;
// the target keeps its own times.
TEST_F(MountTest, TimesOfALinkChangeTheLinkItself) {
  Sh(R"sh(echo t > "$M/target"
touch -d '2001-02-03 04:05:06 UTC' "$M/target"
ln -s target "$M/rel"; ln -s no/such "$M/dangling"; ln -s /etc/hostname "$M/outside"
for l in rel dangling outside; do
  touch -h -d '2010-01-01 00:00:00 UTC' "$M/$l"
  test "$(stat -c %Y "$M/$l")" = 1262304000; test "$(stat -c %Y "$S/$l")" = 1262304000
  test -L "$S/$l"
done
test "$(stat -c %Y "$M/target")" = 981173106; test "$(stat -c %Y "$S/target")" = 981173106)sh");
}

// A local directory's volume shows the size and free space of the file system underneath (it
// showed a fixed 2 PiB with 1 PiB used).
TEST_F(MountTest, DfReportsTheFileSystemUnderneath) {
  std::string out = Sh(R"sh(read -r _ size _ avail _ mp <<<"$(df -P "$M" | tail -1)"
read -r _ src_size _ src_avail _ _ <<<"$(df -P "$S" | tail -1)"
test "$mp" = "$M"
echo "$size $src_size $avail $src_avail"
# Sizes in 1024-byte blocks; the volume counts whole 4 KiB blocks, and others may write
# beside the test while it runs.
test $((src_size - size)) -ge 0; test $((src_size - size)) -lt 4
d=$((src_avail - avail)); test ${d#-} -lt $((src_avail / 50 + 4)))sh");
}

// A second service on a mount point already in use would stack its volume over the first
// and hide it: it is refused, and the first volume keeps serving.
TEST_F(MountTest, ASecondServiceOnAMountedMountPointIsRefused) {
  Sh("echo x > \"$M/f\"");
  int status = 0;
  std::string out = RunScript(std::string("timeout -s KILL 60 '") + TOVIFS_BINARY +
                                  "' -p \"$S\" -m \"$M\"",
                              mnt_, src_, &status);
  EXPECT_EQ(status, 2) << out;
  EXPECT_NE(out.find("is already mounted"), std::string::npos) << out;
  EXPECT_NE(out.find("fusermount3 -u"), std::string::npos) << out;
  Sh("test \"$(cat \"$M/f\")\" = x; test $(grep -c \" $M \" /proc/self/mountinfo) = 1");
}

TEST_F(MountTest, RsyncTwiceTransfersNothingTheSecondTime) {
  Sh(R"sh(mkdir -p "$S/../tree/a"
head -c 70000 /dev/urandom > "$S/../tree/a/r.bin"
echo x > "$S/../tree/top"
rsync -a "$S/../tree/" "$M/tree/"
diff -r "$S/../tree" "$M/tree"
n=$(rsync -a --itemize-changes "$S/../tree/" "$M/tree/" | wc -l)
test "$n" = 0)sh");
}

TEST_F(MountTest, ParallelWritersOnDistinctFiles) {
  Sh(R"sh(for i in 1 2 3 4; do
  dd if=/dev/urandom of="$S/../p$i" bs=64k count=8 status=none
done
for i in 1 2 3 4; do dd if="$S/../p$i" of="$M/p$i" bs=16k status=none & done
wait
for i in 1 2 3 4; do cmp "$S/../p$i" "$S/p$i"; done)sh");
}

// A plain local directory keeps no user attributes of its own: setting one is a clear error,
// never a silent success. (The object-storage back ends keep them; the end-to-end suite on a
// testLocal bucket covers that.)
TEST_F(MountTest, UserExtendedAttributesOnALocalDirectoryAreRefused) {
  Sh(R"sh(echo x > "$M/f"
out=$(setfattr -n user.color -v blue "$M/f" 2>&1) && exit 1
case "$out" in *"not supported"*) ;; *) echo "$out"; exit 1 ;; esac
! getfattr -n user.color "$S/f" 2>/dev/null)sh");
}

struct Maintenance {
  std::vector<std::string> args;
  int status;
  const char* output;
};

TEST(ProgramTest, MaintenanceSwitchesAnswerBeforeAnyMount) {
  char templ[] = "/tmp/tovi-e2e-XXXXXX";
  ASSERT_NE(mkdtemp(templ), nullptr);
  std::string dir = templ;
  std::string file = dir + "/f";
  std::ofstream(file) << "x";
  const Maintenance kCases[] = {
      {{"-x", "-v"}, 0, "Quillbridge v26.03.1+b23574167"},
      {{"--check-path", "-p"}, 2, "error: --check-path requires -p <cloud-path>"},
      {{"--check-path", "-p", dir + "/missing"}, 2, "/missing\": path not found"},
      {{"-p", dir + "/missing", "-m", dir}, 2, "/missing\": path not found"},
      {{"--check-path", "-p", file}, 20, "/f\": path is not a directory"},
      {{"--check-path", "-p", dir}, 0, ""},
  };
  for (const Maintenance& c : kCases) {
    std::string script = std::string("'") + TOVIFS_BINARY + "'";
    for (const std::string& a : c.args) {
      script += " '" + a + "'";
    }
    SCOPED_TRACE(script);
    int status = 0;
    std::string out = RunScript(script + " || exit $?", dir, dir + "/x", &status);
    EXPECT_EQ(status, c.status) << out;
    EXPECT_NE(out.find(c.output), std::string::npos) << out;
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

// What the program writes where: the usage on standard output for --help, on standard error
// for no or bad arguments (it came as "[ERROR]" lines with exit 61 and Windows options).
TEST(ProgramTest, UsageOnStandardOutputForHelpOnStandardErrorOtherwise) {
  struct Case {
    std::string args;
    const char* stream;  // the shell redirection that keeps only the stream looked at
    int status;
  };
  const Case kCases[] = {
      {"--help", "2>/dev/null", 0},
      {"-h", "2>/dev/null", 0},
      {"-p /tmp -h", "2>/dev/null", 0},
      {"", "2>&1 >/dev/null", 2},
      {"-p /tmp -m /tmp/x -q", "2>&1 >/dev/null", 2},
  };
  for (const Case& c : kCases) {
    const std::string script =
        std::string("'") + TOVIFS_BINARY + "' " + c.args + " " + c.stream + " || exit $?";
    SCOPED_TRACE(script);
    int status = 0;
    std::string out = RunScript(script, "/nonexistent", "/tmp/tovi-usage", &status);
    EXPECT_EQ(status, c.status) << out;
    for (const char* text : {"usage: tovifs -p PATH -m MOUNTPOINT", "/tovi/s3/BUCKET/",
                             "/tovi/gs/BUCKET/", "/tovi/az/ACCOUNT/CONTAINER/", "TOVI_CREDENTIALS",
                             "tovifs -p /tovi/s3/mybucket/ -m ~/mnt"}) {
      EXPECT_NE(out.find(text), std::string::npos) << text << "\n" << out;
    }
    EXPECT_EQ(out.find("[ERROR]"), std::string::npos) << out;
    EXPECT_EQ(out.find("UNC"), std::string::npos) << out;
  }
  ::unlink("/tmp/tovi-usage.out");
}

// Paths and mount points that must never be mounted are refused before anything is mounted:
// a cloud path that steps out of its bucket or names none, a mount point in the kernel's own
// file systems (also through a link; over /proc/<pid> the service hung every reader of it),
// and one on or above a place the service reads while it runs.
TEST(ProgramTest, UnsafePathsAndMountPointsAreRefused) {
  char templ[] = "/tmp/tovi-e2e-XXXXXX";
  ASSERT_NE(mkdtemp(templ), nullptr);
  const std::string dir = templ;
  std::filesystem::create_directories(dir + "/src");
  std::filesystem::create_directories(dir + "/mnt");
  std::filesystem::create_directories(dir + "/logs");
  std::filesystem::create_directories(dir + "/run/x/quillbridge/persist");
  std::filesystem::create_directories(dir + "/data/quillbridge/recovery");
  // A record store whose data file is a directory.
  char host[256] = {};
  gethostname(host, sizeof(host) - 1);
  const std::string uid = std::to_string(getuid());
  const std::string bad_store = "/bad-store/quillbridge/tovi.db64.uid." + std::string(host) +
                                "." + uid + "." + uid + "/persist";
  std::filesystem::create_directories(dir + bad_store + "/data.mdb");
  for (const std::string& own :
       {std::string("/run/x"), std::string("/run/x/quillbridge"), std::string("/data"),
        std::string("/data/quillbridge"), std::string("/data/quillbridge/recovery"),
        std::string("/bad-store"), std::string("/bad-store/quillbridge"),
        "/bad-store/quillbridge/tovi.db64.uid." + std::string(host) + "." + uid + "." + uid,
        bad_store}) {
    ::chmod((dir + own).c_str(), 0700);
  }
  std::filesystem::create_symlink("/proc/self/fdinfo", dir + "/proc-link");
  struct Case {
    std::string env;
    std::string args;
    const char* message;
  };
  const Case kCases[] = {
      {"", "-p /tovi/s3/hostile/../../../etc/ -m $D/mnt", "has a \"..\" component"},
      {"", "-p s3://bucket/./x/ -m $D/mnt", "has a \".\" component"},
      {"", "-p '/tovi/s3/bkt-one\\..\\bkt-two' -m $D/mnt", "has a \"..\" component"},
      {"", "-p '/tovi/gs/bkt\\.\\x/' -m $D/mnt", "has a \".\" component"},
      {"", "-p '/tovi/az/acct/c\\..' -m $D/mnt", "has a \"..\" component"},
      {"", "-p 's3://b/x\\..\\..\\c' -m $D/mnt", "has a \"..\" component"},
      {"", "-p /tovi/testLocal/ -m $D/mnt", "names no bucket"},
      {"", "-p /tovi/ -m $D/mnt", "names no bucket"},
      {"", "-p alts3:// -m $D/mnt", "names no bucket"},
      {"", "-p $D/src -m $D/proc-link", "lies in /proc"},
      {"", "-p $D/src -m /sys/kernel", "lies in /sys"},
      {"", "-p $D/src -m /dev/shm", "lies in /dev"},
      {"", "-p $D/src -m $D/src", "would hide the exposed directory"},
      {"", "-p $D/src -m $D", "would hide the exposed directory"},
      {"TOVI_OPTIONS=debugtest", "-p /tovi/testLocal/=$D/src -m $D",
       "would hide the test bucket's directory"},
      {"TOVI_LOG=error,$D/logs/t.log", "-p $D/src -m $D/logs", "would hide the log file"},
      {"XDG_RUNTIME_DIR=$D/run/x", "-p $D/src -m $D/run", "would hide the record store"},
      {"XDG_RUNTIME_DIR=$D/run/x", "-p $D/src -m $D/run/x/quillbridge/persist",
       "lies inside the record store"},
      {"XDG_DATA_HOME=$D/data", "-p $D/src -m $D/data/quillbridge/recovery",
       "would hide the recovery directory"},
      {"XDG_RUNTIME_DIR=$D/bad-store", "-p $D/src -m $D/mnt", "the record store"},
      {"TOVI_DISK_CACHE=$D/run/cache", "-p $D/src -m $D/run", "would hide the disk cache"},
  };
  for (const Case& c : kCases) {
    // A mount that went through anyway must not stay: the run is bounded and the mount
    // point freed.
    const std::string script = "D='" + dir + "'\n" + c.env + " timeout -s KILL 60 '" +
                               TOVIFS_BINARY + "' " + c.args + " || exit $?";
    SCOPED_TRACE(c.env + " " + c.args);
    int status = 0;
    std::string out = RunScript(script, dir + "/mnt", dir + "/src", &status);
    EXPECT_EQ(status, 2) << out;
    EXPECT_NE(out.find(std::string("tovifs: ") ), std::string::npos) << out;
    EXPECT_NE(out.find(c.message), std::string::npos) << out;
  }
  for (const char* mount_point : {"/mnt", "/src", "/logs", "/run", ""}) {
    EXPECT_FALSE(IsMounted(dir + mount_point)) << mount_point;
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}


// SIGTERM and SIGINT reach tovifs while it starts: a path check that waits on a service that
// never answers (a FAULT: the scripted server reads each request and stays silent) ends at the
// signal with 128 + its number, instead of waiting out the service's time-outs.
TEST(ProgramTest, StopSignalsEndTheStartWhileItWaitsOnTheService) {
  char templ[] = "/tmp/tovi-e2e-XXXXXX";
  ASSERT_NE(mkdtemp(templ), nullptr);
  const std::string dir = templ;
  tovi::testing::FaultInjectingServer server;
  tovi::testing::FaultInjectingServer::Reply silent;
  silent.silent = true;
  server.Script({silent});
  const std::string store = dir + "/creds/bindpoint/s3/";
  std::filesystem::create_directories(store + "credstore");
  std::filesystem::create_directories(store + "bucketstore");
  std::filesystem::permissions(dir + "/creds", std::filesystem::perms::owner_all);
  const std::pair<std::string, std::string> files[] = {
      {store + "credstore/c.s3c", "aws_access_key_id = a\naws_secret_access_key = b\n"
                                  "aws_endpoint = " + server.Url() + "\npathstyle\n"},
      {store + "bucketstore/quiet.s3c", "{\"Credpath\": \"s3/credstore/c.s3c\"}"}};
  for (const auto& [path, text] : files) {
    std::ofstream(path) << text;
    ::chmod(path.c_str(), 0600);
  }
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGINT");
    const int before = static_cast<int>(server.Requests().size());
    const std::string out = dir + "/out.txt";
    const std::string env_creds = "TOVI_CREDENTIALS=" + dir + "/creds";
    const std::string env_runtime = "XDG_RUNTIME_DIR=" + dir;
    const std::string env_home = "HOME=" + dir;
    std::vector<const char*> argv = {TOVIFS_BINARY, "--check-path", "-p", "/tovi/s3/quiet/",
                                     nullptr};
    std::vector<const char*> envp = {env_creds.c_str(), env_runtime.c_str(), env_home.c_str(),
                                     "PATH=/usr/bin:/bin", nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, TOVIFS_BINARY, &actions, nullptr,
                          const_cast<char**>(argv.data()), const_cast<char**>(envp.data())),
              0);
    posix_spawn_file_actions_destroy(&actions);
    // The check is under way once the server holds a request of it.
    const bool asked = WaitFor(
        [&] { return static_cast<int>(server.Requests().size()) > before; },
        std::chrono::seconds(60));
    EXPECT_TRUE(asked) << "tovifs sent no request";
    kill(pid, sig);
    int ws = 0;
    const bool ended =
        WaitFor([&] { return waitpid(pid, &ws, WNOHANG) == pid; }, std::chrono::seconds(60));
    if (!ended) {
      kill(pid, SIGKILL);
      waitpid(pid, &ws, 0);
    }
    ASSERT_TRUE(ended) << "tovifs did not end at the signal";
    std::ifstream in(out);
    const std::string said(std::istreambuf_iterator<char>(in), {});
    ASSERT_TRUE(WIFEXITED(ws)) << said;
    EXPECT_EQ(WEXITSTATUS(ws), 128 + sig) << said;
    EXPECT_NE(said.find("stopped by"), std::string::npos) << said;
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
