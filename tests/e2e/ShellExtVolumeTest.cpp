// End-to-end QuillbridgeExt on an S3 mount of a moto_server with the disk cache on: pin,
// unpin and reset read back with getfattr, a path off the volume refused, and a paste of a
// tree (200 files of 0 bytes to 20 MiB, nested and empty folders, a link) from local disk into the
// mount, within the mount through the server-side copy, and moved back out, every byte
// compared. The size probes of the copy attributes are checked on the mount itself.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cloudapi/s3/tests/MotoServer.h"
#include "shellext/tests/TestTree.h"
#include "tests/e2e/BucketView.h"
#include "tests/e2e/MountedVolume.h"

namespace tovi::e2e {
namespace {

using shellext::testing::TreeOf;

constexpr char kPin[] = "user.qb.isPinned";

std::string PinWord(const std::string& path) {
  ProgramResult r = RunProgram({"getfattr", "-n", kPin, "--only-values", path});
  return r.status == 0 ? r.out : "(getfattr failed: " + r.err + ")";
}

ProgramResult Ext(const std::vector<std::string>& args, int limit_seconds = 300) {
  std::vector<std::string> argv = {QUILLBRIDGEEXT_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProgram(argv, limit_seconds);
}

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

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Names whose content differs between the trees (or that one of them lacks).
std::vector<std::string> Differences(const std::map<std::string, std::string>& want,
                                     const std::map<std::string, std::string>& got) {
  std::vector<std::string> out;
  for (const auto& [name, data] : want) {
    auto it = got.find(name);
    if (it == got.end()) {
      out.push_back("missing " + name);
    } else if (it->second != data) {
      out.push_back("differs " + name + " (" + std::to_string(data.size()) + " bytes, read " +
                    std::to_string(it->second.size()) + ")" +
                    (it->second.size() < 64 ? ": \"" + it->second + "\"" : std::string()));
    }
  }
  for (const auto& [name, data] : got) {
    if (want.count(name) == 0) {
      out.push_back("extra " + name);
    }
  }
  return out;
}

class ShellExtVolumeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    moto_ = std::make_unique<testing::MotoServer>();
    ASSERT_TRUE(moto_->ready()) << "moto_server did not start";
    target_.endpoint = moto_->Endpoint();
    target_.bucket = "ext-" + std::to_string(getpid());
    target_.access_key = "testing";
    target_.secret_key = "testing";
    target_.args = {"-d", "C"};
    ASSERT_EQ(CreateS3Bucket(target_), "");
    std::string templ =
        (std::filesystem::temp_directory_path() / "tovi-e2e-diskcache-XXXXXX").string();
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    cache_root_ = templ;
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
    std::error_code ec;
    std::filesystem::remove_all(cache_root_, ec);
  }

  std::unique_ptr<testing::MotoServer> moto_;
  S3Target target_;
  std::string cache_root_;
  std::unique_ptr<MountedVolume> volume_;
  std::unique_ptr<BucketView> bucket_;
};

TEST_F(ShellExtVolumeTest, PinUnpinAndResetWriteThePinAttributeOnlyOnTheVolume) {
  std::vector<std::pair<std::string, std::string>> objects;
  for (int i = 0; i < 8; ++i) {
    objects.emplace_back("docs/f" + std::to_string(i), RandomBytes(1000 + 37 * i, i + 1));
  }
  ASSERT_TRUE(bucket_->PutAll(objects, 4));
  const std::string dir = volume_->M("docs");

  ProgramResult pin = Ext({"pin", dir});
  ASSERT_EQ(pin.status, 0) << pin.err;
  EXPECT_EQ(pin.out, dir + ": pinned\n");
  EXPECT_EQ(PinWord(dir), "pinned");
  for (const auto& [name, data] : objects) {
    const std::string path = volume_->M(name);
    ASSERT_TRUE(Within(180, [&] { return PinWord(path) == "parent pinned"; }))
        << name << " reads '" << PinWord(path) << "'";
  }
  // A file of a pinned folder: unpin and reset are offered, pin is not needed.
  ProgramResult menu = Ext({"menu", volume_->M("docs/f0")});
  ASSERT_EQ(menu.status, 0) << menu.err;
  EXPECT_NE(menu.out.find("tovi-unpin\tenabled"), std::string::npos) << menu.out;
  EXPECT_NE(menu.out.find("tovi-reset\tenabled"), std::string::npos) << menu.out;
  EXPECT_NE(menu.out.find("tovi-pin\tdisabled"), std::string::npos) << menu.out;

  // reset prints the state the item has once the reset is done (as getfattr reads it then,
  // not the state before): a file of a pinned folder, a file pinned by itself, a folder.
  const std::string f0 = volume_->M("docs/f0");
  ProgramResult reset = Ext({"reset", f0});
  EXPECT_EQ(reset.status, 0) << reset.err;
  EXPECT_EQ(reset.out, f0 + ": " + PinWord(f0) + "\n");
  EXPECT_NE(reset.out, f0 + ": parent pinned\n");
  ProgramResult unpin = Ext({"unpin", dir});
  EXPECT_EQ(unpin.status, 0) << unpin.err;
  EXPECT_EQ(PinWord(dir), "unpinned");
  const std::string f1 = volume_->M("docs/f1");
  ASSERT_EQ(Ext({"pin", f1}).status, 0);
  ASSERT_TRUE(Within(60, [&] { return PinWord(f1) == "pinned"; })) << PinWord(f1);
  ProgramResult reset_file = Ext({"reset", f1});
  EXPECT_EQ(reset_file.status, 0) << reset_file.err;
  EXPECT_EQ(reset_file.out, f1 + ": unpinned\n");
  EXPECT_EQ(PinWord(f1), "unpinned");
  ASSERT_EQ(Ext({"pin", dir}).status, 0);
  ProgramResult reset_dir = Ext({"reset", dir});
  EXPECT_EQ(reset_dir.status, 0) << reset_dir.err;
  EXPECT_EQ(reset_dir.out, dir + ": unpinned\n");
  EXPECT_EQ(PinWord(dir), "unpinned");

  // Off the volume: said so, nothing written, a non-zero exit.
  const std::string local = volume_->S("local-file");
  std::ofstream(local) << "x";
  ProgramResult off = Ext({"pin", local});
  EXPECT_NE(off.status, 0);
  EXPECT_NE(off.err.find("is not on a Quillbridge volume"), std::string::npos) << off.err;
  char value[64];
  EXPECT_LT(getxattr(local.c_str(), kPin, value, sizeof(value)), 0);
}

// A volume mounted without a disk cache cannot pin: the command says what is missing (the
// disk cache and the variable that gives it) rather than the bare system error.
TEST_F(ShellExtVolumeTest, PinOnAVolumeWithoutADiskCacheNamesWhatIsMissing) {
  ASSERT_TRUE(bucket_->Put("plain/f", "no cache here"));
  std::string error;
  std::unique_ptr<MountedVolume> plain = MountedVolume::Start(&error, &target_);
  ASSERT_NE(plain, nullptr) << error;
  const std::string path = plain->M("plain/f");
  EXPECT_EQ(PinWord(path), "invalid");
  for (const char* command : {"pin", "unpin"}) {
    SCOPED_TRACE(command);
    ProgramResult r = Ext({command, path});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("disk cache"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("TOVI_DISK_CACHE"), std::string::npos) << r.err;
  }
}

TEST_F(ShellExtVolumeTest, SizeProbesOfTheCopyAttributesNeitherSpendTheTokenNorCopy) {
  ASSERT_TRUE(bucket_->Put("p/src", "probe me"));
  ASSERT_TRUE(bucket_->Put("q/keep", "x"));
  const std::string src = volume_->M("p/src");
  const std::string dir = volume_->M("q");
  ASSERT_EQ(getxattr(src.c_str(), "user.qb.CanRemoteCopy", nullptr, 0), 33);
  char token_value[64] = {};
  ASSERT_EQ(getxattr(src.c_str(), "user.qb.CanRemoteCopy", token_value, sizeof(token_value)),
            33);
  const std::string token(token_value, 32);
  const std::string target = "user.qb.RemoteCopyTarget0" + token;
  const std::string copy = "user.qb.DoRemoteCopy" + token;
  EXPECT_EQ(getxattr(dir.c_str(), target.c_str(), nullptr, 0), 1);
  char answer[8] = {};
  ASSERT_EQ(getxattr(dir.c_str(), target.c_str(), answer, sizeof(answer)), 1);
  EXPECT_EQ(answer[0], 0);
  // The probe copies nothing and leaves the token.
  EXPECT_EQ(getxattr(src.c_str(), copy.c_str(), nullptr, 0), 1);
  struct stat st;
  EXPECT_NE(lstat(volume_->M("q/src").c_str(), &st), 0);
  answer[0] = 9;
  ASSERT_EQ(getxattr(src.c_str(), copy.c_str(), answer, sizeof(answer)), 1);
  EXPECT_EQ(answer[0], 0);
  EXPECT_EQ(Slurp(volume_->M("q/src")), "probe me");
  EXPECT_LT(getxattr(src.c_str(), copy.c_str(), nullptr, 0), 0);  // spent by the copy
}

TEST_F(ShellExtVolumeTest, PasteInWithinAndOutKeepsEveryByte) {
  // 200 files from 0 bytes to 20 MiB (about 80 MiB in all) in nested folders, an empty folder
  // and a link to one of the files.
  const std::string local = volume_->S("tree");
  for (int i = 0; i < 200; ++i) {
    const std::string dir = i % 4 == 0 ? "a/b/c/" : i % 4 == 1 ? "a/" : i % 4 == 2 ? "d/" : "";
    size_t size = static_cast<size_t>(i) * 7919 % 200000;
    if (i % 10 == 0) size = 0;
    if (i % 17 == 5) size = static_cast<size_t>(1 + i % 4) << 20;
    if (i == 100) size = 20u << 20;
    if (i == 150) size = (12u << 20) + 3;
    std::filesystem::create_directories(local + "/" + dir);
    std::ofstream(local + "/" + dir + "f" + std::to_string(i), std::ios::binary)
        << RandomBytes(size, static_cast<unsigned>(i + 7));
  }
  std::filesystem::create_directories(local + "/empty");
  std::filesystem::create_symlink("a/f1", local + "/link-to-f1");
  const std::map<std::string, std::string> tree = TreeOf(local);
  size_t files = 0;
  for (const auto& [name, data] : tree) {
    files += data != "D" && data.rfind("L:", 0) != 0 ? 1 : 0;
  }
  ASSERT_EQ(files, 200u);
  ASSERT_EQ(tree.at("link-to-f1"), "L:a/f1");

  ASSERT_EQ(mkdir(volume_->M("in").c_str(), 0755), 0);
  ProgramResult in = Ext({"paste", local, volume_->M("in")});
  ASSERT_EQ(in.status, 0) << in.out << in.err;
  EXPECT_NE(in.out.find("Paste Succeeded"), std::string::npos) << in.out;
  std::vector<std::string> diff = Differences(tree, TreeOf(volume_->M("in/tree")));
  EXPECT_TRUE(diff.empty()) << diff.front();

  // Within the volume every file goes through the server-side copy: no byte passes through
  // this machine.
  ASSERT_EQ(mkdir(volume_->M("copy").c_str(), 0755), 0);
  ProgramResult within = Ext({"paste", volume_->M("in/tree"), volume_->M("copy")});
  ASSERT_EQ(within.status, 0) << within.out << within.err;
  EXPECT_NE(within.out.find("200 copied on the server, 0 bytes through this machine"),
            std::string::npos)
      << within.out;
  diff = Differences(tree, TreeOf(volume_->M("copy/tree")));
  EXPECT_TRUE(diff.empty()) << diff.front();
  EXPECT_EQ(volume_->Log().find("Failed remote copy"), std::string::npos);

  // Moved back out: the copy on the volume goes, the local tree is whole.
  const std::string back = volume_->S("back");
  ASSERT_EQ(mkdir(back.c_str(), 0755), 0);
  ProgramResult out = Ext({"paste", "--move", volume_->M("copy/tree"), back});
  ASSERT_EQ(out.status, 0) << out.out << out.err;
  diff = Differences(tree, TreeOf(back + "/tree"));
  EXPECT_TRUE(diff.empty()) << diff.front();
  struct stat st;
  EXPECT_NE(lstat(volume_->M("copy/tree").c_str(), &st), 0);
  EXPECT_TRUE(Differences(tree, TreeOf(volume_->M("in/tree"))).empty());
}

// A file whose close(2) has answered but whose last descriptor is still open elsewhere (a
// duplicate, as a shell's redirection or a forked child holds it; or a release the kernel has
// not sent yet, which is how a copy just pasted looks to a reader under load) reads what was
// written through a new read-only open, before and after that last descriptor goes. A
// read-only open that read what was stored got the empty object of the create.
TEST_F(ShellExtVolumeTest, AFileFlushedButStillOpenReadsWhatWasWritten) {
  const size_t kSizes[] = {8919, 1u << 20};
  for (size_t size : kSizes) {
    SCOPED_TRACE(size);
    const std::string data = RandomBytes(size, static_cast<unsigned>(size));
    const std::string path = volume_->M("flushed-" + std::to_string(size));
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << strerror(errno);
    ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    const int kept = dup(fd);
    ASSERT_GE(kept, 0);
    ASSERT_EQ(close(fd), 0);  // flushes; the release waits for the duplicate
    const std::string during = Slurp(path);
    EXPECT_TRUE(during == data) << "read " << during.size() << " of " << size;
    ASSERT_EQ(close(kept), 0);
    const std::string after = Slurp(path);
    EXPECT_TRUE(after == data) << "read " << after.size() << " of " << size;
  }
}

TEST_F(ShellExtVolumeTest, InterruptedPasteKeepsNoPartCopyOnTheVolume) {
  // Files large enough that Ctrl-C comes while several are being written.
  const std::string local = volume_->S("big");
  std::filesystem::create_directories(local);
  std::map<std::string, std::string> sources;
  for (int i = 0; i < 8; ++i) {
    const std::string name = "f" + std::to_string(i);
    sources[name] = RandomBytes(64 << 20, i + 1);
    std::ofstream(local + "/" + name) << sources[name];
  }
  const pid_t pid = StartProgram({QUILLBRIDGEEXT_BINARY, "paste", local, volume_->M("")},
                                 volume_->S("ext.log"));
  ASSERT_GT(pid, 0);
  // Ctrl-C as soon as the first copy is under way: a fast machine copies the whole paste in a
  // few seconds, so a look every 100 ms for written bytes could come after the last copy.
  const auto started = std::chrono::steady_clock::now();
  struct stat st;
  while (stat(volume_->M("big/f0").c_str(), &st) != 0) {
    ASSERT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(120));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_EQ(kill(pid, SIGINT), 0);
  EXPECT_EQ(WaitProgram(pid, 300), 1);
  EXPECT_NE(ReadFile(volume_->S("ext.log")).find("Cancelled\n"), std::string::npos)
      << ReadFile(volume_->S("ext.log"));
  // What the volume keeps is whole copies only: a copy cut short is neither left nor stored.
  // The removal of a part copy reaches the bucket through the delete queue, after the program
  // ended: the bucket is looked at once the queue had time for these few deletes.
  for (const auto& [name, data] : sources) {
    const std::string key = "big/" + name;
    EXPECT_TRUE(Within(60, [&] { return !bucket_->Exists(key) || bucket_->Read(key) == data; }))
        << name << " is stored in part";
  }
}

// Whether process `pid` catches `signal` (its handler is in place), from /proc/PID/status.
bool Catches(pid_t pid, int signal) {
  std::istringstream lines(ReadFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("SigCgt:", 0) == 0) {
      const unsigned long long mask = std::strtoull(line.c_str() + 7, nullptr, 16);
      return (mask >> (signal - 1) & 1) != 0;
    }
  }
  return false;
}

// Ctrl-Z during a paste, and a stop of the program: it finishes every copy once continued,
// wherever it stands in job control. A job of a shell (a group of its own in the session) is
// stopped by Ctrl-Z and goes on with the continue. A program whose group has no parent in its
// session (a session of its own, as setsid gives; a test runner's group may be so too) cannot
// be stopped by Ctrl-Z: the kernel discards the stop, and the paste goes on by itself. It had
// paused its job for the stop and waited for a continue that never came: the paste stood
// still at a part of its bytes until it was killed. A SIGSTOP stops it anywhere (the kernel
// discards the Ctrl-Z of a group without a parent in its session, so each case that needs a
// stop sends SIGSTOP as well).
TEST_F(ShellExtVolumeTest, PasteStoppedAndContinuedKeepsEveryByte) {
  struct Case {
    const char* name;
    ProgramGroup group;
    bool sigstop;  // a SIGSTOP follows each Ctrl-Z
  };
  const Case kCases[] = {
      {"in the test's process group, Ctrl-Z and SIGSTOP", ProgramGroup::kShared, true},
      {"a job of its own, Ctrl-Z", ProgramGroup::kOwn, false},
      {"a session of its own, Ctrl-Z", ProgramGroup::kOwnSession, false},
      {"a session of its own, Ctrl-Z and SIGSTOP", ProgramGroup::kOwnSession, true},
  };
  int index = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string dir = "stopped" + std::to_string(index);
    const std::string local = volume_->S(dir);
    std::filesystem::create_directories(local);
    std::map<std::string, std::string> sources;
    for (int i = 0; i < 4; ++i) {
      const std::string name = "f" + std::to_string(i);
      sources[name] = RandomBytes(32 << 20, i + 11 + 4 * index);
      std::ofstream(local + "/" + name) << sources[name];
    }
    const std::string log = volume_->S("ext" + std::to_string(index) + ".log");
    ++index;
    const pid_t pid =
        StartProgram({QUILLBRIDGEEXT_BINARY, "paste", local, volume_->M("")}, log, {}, c.group);
    ASSERT_GT(pid, 0);
    const auto state = [pid] {
      const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
      const size_t end = stat.rfind(')');
      return end != std::string::npos && end + 2 < stat.size() ? stat[end + 2] : '?';
    };
    // The program takes a Ctrl-Z once its paste runs (before, the default action either stops
    // it, and the loop below continues it, or is discarded, and nothing of the case is seen).
    ASSERT_TRUE(Within(120, [&] { return state() == 'Z' || Catches(pid, SIGTSTP); }));
    // Stopped right after its start (a stop sent once a copy showed could come after the end
    // on a busy machine), and again once the first copy shows, if it is still on.
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round);
      if (round == 1) {
        ASSERT_TRUE(Within(120, [&] {
          struct stat st;
          return state() == 'Z' ||
                 (stat(volume_->M(dir + "/f0").c_str(), &st) == 0 && st.st_size > 0);
        }));
        if (state() == 'Z') break;
      }
      ASSERT_EQ(kill(pid, SIGTSTP), 0);
      if (c.sigstop) {
        ASSERT_EQ(kill(pid, SIGSTOP), 0);
        EXPECT_TRUE(Within(60, [&] { return state() == 'T' || state() == 'Z'; })) << state();
        ASSERT_EQ(kill(pid, SIGCONT), 0);
      }
    }
    // Each stop that the program makes itself on a Ctrl-Z (it pauses its job, then stops) is
    // continued too, as a shell's fg would.
    EXPECT_TRUE(Within(300, [&] {
      if (state() == 'T') kill(pid, SIGCONT);
      return state() == 'Z';
    })) << "the program did not end: " << state() << "\n" << ReadFile(log);
    EXPECT_EQ(WaitProgram(pid, 60), 0) << ReadFile(log);
    for (const auto& [name, data] : sources) {
      EXPECT_EQ(ReadFile(volume_->M(dir + "/" + name)), data) << name;
    }
  }
}

}  // namespace
}  // namespace tovi::e2e
