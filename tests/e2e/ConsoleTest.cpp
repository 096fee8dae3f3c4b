// What the programs say on the console when a user gets something wrong: start-up errors in
// words naming what is wrong, warnings for settings that were not taken, a log setting that
// never writes a file that is not a log of ours, and one version in all three programs.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "cloudapi/s3/tests/MotoServer.h"
#include "tests/e2e/CloudBuckets.h"
#include "tests/e2e/MountedVolume.h"

namespace tovi::e2e {
namespace {

class ConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char templ[] = "/tmp/tovi-console-XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    dir_ = templ;
    std::filesystem::create_directories(dir_ + "/src");
    std::filesystem::create_directories(dir_ + "/mnt");
    std::filesystem::create_directories(dir_ + "/run");
    ASSERT_TRUE(WriteFile(dir_ + "/file", "x"));
    ASSERT_EQ(mkfifo((dir_ + "/fifo").c_str(), 0600), 0) << strerror(errno);
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // tovifs with `env` added to this process's environment and its own record store.
  ProgramResult Tovifs(const std::vector<std::string>& env, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"env", "XDG_RUNTIME_DIR=" + dir_ + "/run"};
    argv.insert(argv.end(), env.begin(), env.end());
    argv.push_back(TOVIFS_BINARY);
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(argv, 60);
  }

  std::string dir_;
};

// Each came as a Windows status code ("Status=c000000d", exit 87; c000003a, exit 3; ...) or a
// message that did not name the argument or path concerned.
TEST_F(ConsoleTest, StartUpErrorsSayWhatIsWrongAndExitWithTwo) {
  struct Case {
    const char* name;
    std::vector<std::string> env;
    std::vector<std::string> args;  // "$D" stands for the test's directory
    std::vector<const char*> said;  // all on standard error
  };
  const Case kCases[] = {
      {"no mount point", {}, {"-p", "$D/src"}, {"no mount point given (-m MOUNTPOINT"}},
      {"a mount point that does not exist",
       {},
       {"-p", "$D/src", "-m", "$D/nowhere/mnt"},
       {"$D/nowhere/mnt\" does not exist"}},
      {"a mount point that does not exist, in an existing directory",
       {},
       {"-p", "$D/src", "-m", "$D/mnt2"},
       {"$D/mnt2\" does not exist"}},
      {"a file as mount point", {}, {"-p", "$D/src", "-m", "$D/file"}, {"is not a directory"}},
      {"an unknown option", {}, {"-p", "$D/src", "-m", "$D/mnt", "-q"}, {"unknown option -q"}},
      {"a word that is no option",
       {},
       {"-p", "$D/src", "-m", "$D/mnt", "stray"},
       {"'stray' is not an option"}},
      {"an option without its value", {}, {"-p", "$D/src", "-m"}, {"-m needs a value"}},
      {"a missing local directory",
       {},
       {"-p", "$D/missing", "-m", "$D/mnt"},
       {"$D/missing\": path not found"}},
      // The home was made, with a record store in it (as root, anywhere).
      {"a home directory that does not exist",
       {"XDG_RUNTIME_DIR=", "HOME=$D/nohome"},
       {"-p", "$D/src", "-m", "$D/mnt"},
       {"the home directory $D/nohome (HOME) cannot be used"}},
      {"a debug log file that cannot be opened",
       {},
       {"-p", "$D/src", "-m", "$D/mnt", "-D", "$D/nowhere/debug.log"},
       {"the debug log file $D/nowhere/debug.log (-D) cannot be opened: No such file or "
        "directory"}},
      // The start waited in the open of the FIFO until a signal, nothing said.
      {"a debug log file that is a FIFO",
       {},
       {"-p", "$D/src", "-m", "$D/mnt", "-D", "$D/fifo"},
       {"the debug log file $D/fifo (-D) cannot be opened: it is a FIFO, not a regular file"}},
      {"a debug mask that is no number",
       {},
       {"-p", "$D/src", "-m", "$D/mnt", "-d", "abc"},
       {"-d takes a debug mask ('abc' is none)"}},
      {"a relative disk cache directory",
       {"TOVI_DISK_CACHE=relative"},
       {"-p", "$D/src", "-m", "$D/mnt"},
       {"TOVI_DISK_CACHE='relative' is not an absolute path; nothing is mounted"}},
      {"a test bucket without debugtest",
       {"TOVI_OPTIONS="},
       {"-p", "/tovi/testLocal/=$D/src", "-m", "$D/mnt"},
       {"path not found", "TOVI_OPTIONS=debugtest switches it on"}},
  };
  auto expand = [this](std::string text) {
    for (size_t at = text.find("$D"); at != std::string::npos; at = text.find("$D", at)) {
      text.replace(at, 2, dir_);
    }
    return text;
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args, env;
    for (const std::string& a : c.args) {
      args.push_back(expand(a));
    }
    for (const std::string& e : c.env) {
      env.push_back(expand(e));
    }
    const ProgramResult r = Tovifs(env, args);
    EXPECT_EQ(r.status, 2) << r.err;
    for (const char* text : c.said) {
      EXPECT_NE(r.err.find(expand(text)), std::string::npos) << text << "\n" << r.err;
    }
    EXPECT_EQ(r.err.find("Status="), std::string::npos) << r.err;
    EXPECT_FALSE(IsTovifsMount(dir_ + "/mnt"));
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/nohome"));
  }
}

// Typos were taken silently: a mistyped option word, a level that does not exist, a value that
// is no number, a log file that cannot be written. A log file that cannot be opened is one of
// the test's own: "/nonexistent/x.log" could be opened wherever /nonexistent exists (the home
// of the user nobody, which a program run as root with that home makes), and every line then
// went to that file, the warning not being due: tovifs exited 0 with nothing on standard error.
TEST_F(ConsoleTest, SettingsThatAreNotTakenAreNamedInAWarning) {
  struct Case {
    const char* name;
    std::vector<std::string> env;  // "$D" stands for the test's directory
    std::vector<const char*> said;
  };
  const Case kCases[] = {
      {"option words",
       {"TOVI_OPTIONS=notifcation_enable bogus_word=3 retry-multiplier=nan"},
       {"'notifcation_enable'", "'bogus_word=3'", "'retry-multiplier=nan' is not a number"}},
      {"a log level that does not exist", {"TOVI_LOG=info"}, {"TOVI_LOG: 'info' is ignored"}},
      {"a log file in a directory that does not exist",
       {"TOVI_LOG=debug,$D/nowhere/x.log"},
       {"the log file $D/nowhere/x.log is not used (No such file or directory)"}},
      {"a log file below a file", {"TOVI_LOG=debug,$D/file/x.log"},
       {"the log file $D/file/x.log is not used (Not a directory)"}},
      {"environment values that are no numbers or out of range",
       {"TOVI_READ_DEADLINE=abc", "TOVI_READ_BUDGET=1", "TOVI_UPLOAD_CACHE_GB=lots"},
       {"warning: TOVI_READ_DEADLINE='abc' is not a whole number",
        "warning: TOVI_READ_BUDGET='1' is not a whole number from 64 to 1048576",
        "warning: TOVI_UPLOAD_CACHE_GB='lots'"}},
      {"switches that are neither on nor off",
       {"TOVI_UPLOAD_BLOCKING_CLOSE=sometimes", "GS_SPEEDUP=2"},
       {"TOVI_UPLOAD_BLOCKING_CLOSE='sometimes' is not one of true, 1, false, 0",
        "GS_SPEEDUP='2' is not one of 1"}},
      {"a report file that is not absolute",
       {"TOVI_CACHE_STATS=relative.txt"},
       {"TOVI_CACHE_STATS='relative.txt' is not an absolute path; no report is written"}},
      // Both were taken in silence (the short tag) or only logged (the missing file).
      {"notification settings that cannot be taken",
       {"TOVI_OPTIONS=notification_token_tag=short notification_config=/nonexistent/x.json"},
       {"'notification_token_tag=short'", "8 characters", "it stays 'qbNotify'",
        "'notification_config=/nonexistent/x.json'", "No such file or directory"}},
      {"retry options that cannot be taken",
       {"TOVI_OPTIONS=retry-multiplier=abc retry-after-max=999999"},
       {"'retry-multiplier=abc' is not a number from 0 to 10000; it stays 1",
        "'retry-after-max=999999' is not a number of seconds from 0 to 86400; taken as 86400"}},
  };
  auto expand = [this](std::string text) {
    for (size_t at = text.find("$D"); at != std::string::npos; at = text.find("$D", at)) {
      text.replace(at, 2, dir_);
    }
    return text;
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> env;
    for (const std::string& e : c.env) {
      env.push_back(expand(e));
    }
    const ProgramResult r = Tovifs(env, {"--check-path", "-p", dir_ + "/src"});
    EXPECT_EQ(r.status, 0) << r.err;
    for (const char* text : c.said) {
      EXPECT_NE(r.err.find(expand(text)), std::string::npos) << expand(text) << "\n" << r.err;
    }
  }
}

// TOVI_LOG once truncated whatever file it named (as root, /etc/passwd became 273 bytes of log).
TEST_F(ConsoleTest, TheLogSettingNeverWritesAFileThatIsNotALogOfOurs) {
  const std::string foreign = dir_ + "/passwd";
  const std::string text = "root:x:0:0:root:/root:/bin/bash\n";
  ASSERT_TRUE(WriteFile(foreign, text));
  ASSERT_EQ(chmod(foreign.c_str(), 0644), 0);
  const std::string log = dir_ + "/tovifs.log";

  ProgramResult r = Tovifs({"TOVI_LOG=debug," + foreign}, {"--check-path", "-p", dir_ + "/src"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFile(foreign), text);
  EXPECT_NE(r.err.find(foreign + " is not used (it is not a log of tovifs"), std::string::npos)
      << r.err;

  // A log of ours is appended to: the lines of a run before stay.
  const std::string earlier = "tovi: [ERROR][12/01/26 10:00:00.000][P/T: 1:(1)] earlier run\n";
  ASSERT_TRUE(WriteFile(log, earlier));
  ASSERT_EQ(chmod(log.c_str(), 0600), 0);
  r = Tovifs({"TOVI_LOG=debug," + log}, {"--check-path", "-p", dir_ + "/src"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("is not used"), std::string::npos) << r.err;
  EXPECT_EQ(ReadFile(log).compare(0, earlier.size(), earlier), 0) << ReadFile(log);
}

// A mount point inside a running volume neither mounted nor exited.
TEST_F(ConsoleTest, AMountPointInsideARunningVolumeIsRefused) {
  std::string error;
  auto volume = MountedVolume::Start(&error);
  ASSERT_NE(volume, nullptr) << error;
  ASSERT_EQ(mkdir(volume->M("inner").c_str(), 0755), 0) << strerror(errno);
  const ProgramResult r = Tovifs({}, {"-p", dir_ + "/src", "-m", volume->M("inner")});
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_NE(r.err.find("lies inside the Quillbridge volume mounted at " + volume->mount()),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(IsTovifsMount(volume->M("inner")));
}

// -u, -r/-R and -s/-S were taken but not shown.
TEST(ProgramHelpTest, TovifsHelpShowsEveryOptionItTakes) {
  const ProgramResult r = RunProgram({TOVIFS_BINARY, "--help"});
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char* option : {"-p", "-m", "-z", "-o", "-d", "-D", "-u", "-r", "-R", "-s", "-S"}) {
    SCOPED_TRACE(option);
    const std::string flag = option;
    // An option's line begins with it, or names it after another ("  -r, -R ...").
    const bool shown = r.out.find("\n  " + flag + " ") != std::string::npos ||
                       r.out.find("\n  " + flag + ",") != std::string::npos ||
                       r.out.find(", " + flag + " ") != std::string::npos;
    EXPECT_TRUE(shown) << r.out;
  }
}

// The how-to's wait for a server it started was a loop without a bound: with the server not
// on PATH it spun for ever without a word. scripts/wait-for ends, saying why.
TEST(ScriptsTest, WaitForAServerIsBoundedAndSaysWhy) {
  const std::string script = std::string(TOVI_SOURCE_DIR) + "/scripts/wait-for";
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    int status;
    const char* said;
  };
  const Case kCases[] = {
      {"nothing answers", {script, "http://127.0.0.1:1/", "2"}, 1, "did not answer within 2 s"},
      {"the server ended at once",
       {"bash", "-c", "no-such-server-of-quillbridge 2>/dev/null & exec \"$0\" \"$1\" 120 $!",
        script, "http://127.0.0.1:1/"},
       1,
       "ended before http://127.0.0.1:1/ answered"},
      {"a server that answers", {script, SharedMoto().Endpoint() + "/", "60"}, 0, ""},
  };
  ASSERT_TRUE(SharedMoto().ready());
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const ProgramResult r = RunProgram(c.argv, 90);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
  }
}

TEST(ProgramVersionTest, AllThreeProgramsPrintOneVersion) {
  const ProgramResult fs = RunProgram({TOVIFS_BINARY, "--version"});
  const ProgramResult mgr = RunProgram({TOVIMGR_BINARY, "--version"});
  const ProgramResult ext = RunProgram({QUILLBRIDGEEXT_BINARY, "--version"});
  EXPECT_EQ(fs.status, 0);
  EXPECT_EQ(mgr.status, 0);
  EXPECT_EQ(ext.status, 0) << ext.err;
  EXPECT_EQ(fs.out.rfind("Quillbridge v", 0), 0u) << fs.out;
  EXPECT_EQ(mgr.out, fs.out);
  EXPECT_EQ(ext.out, fs.out);
}

}  // namespace
}  // namespace tovi::e2e
