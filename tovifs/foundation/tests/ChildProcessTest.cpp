// The child-process runner against real children: exit codes, pipes, kill after exit, double
// wait, program search and the copy-program rule.
#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "tovifs/foundation/ChildProcess.h"
#include "tovifs/foundation/OptionSet.h"
#include "tovifs/foundation/tests/ScopedTestLogger.h"

namespace tovi {
namespace {

using ::tovi::testing::ScopedTestLogger;

// Start refuses an empty function with EINVAL, as StartFailures shows, so tests that need no
// action pass this one.
const std::function<void()> kNothing = [] {
};
constexpr int kShareAll = kChildShareStdin | kChildShareStdout | kChildShareStderr;

// The count of 4 includes the closing null pointer, as in the other Start calls that pass a
// terminated list.
int StartSh(ChildProcess* child, int flags, const char* script) {
  const char* argv[] = {"sh", "-c", script, nullptr};
  return child->Start(flags, kNothing, "/bin/sh", argv, 4);
}

// Asks for at least one byte per read, so it blocks until data or the end arrives. Failure and end
// of data both stop it, so callers that care about the exit code check Close afterwards.
std::string ReadAll(ChildProcess* child) {
  std::string out;
  char buffer[256];
  for (;;) {
    int64_t n = child->ReadStdoutAtLeast(buffer, sizeof(buffer), 1);
    if (n <= 0) {
      return out;
    }
    out.append(buffer, static_cast<size_t>(n));
  }
}

// Blocks until the child has ended, without reaping it.
void AwaitExitWithoutReaping(const ChildProcess& child) {
  siginfo_t info;
  // WNOWAIT leaves the ended child waitable, so a later Wait can still collect its exit code.
  ASSERT_EQ(waitid(P_PID, static_cast<id_t>(child.pid()), &info, WEXITED | WNOWAIT), 0);
}

TEST(ChildProcessTest, ExitCodesAndDoubleWait) {
  struct Case {
    const char* script;
    int code;
  };
  // A child ended by a signal has no exit code, so Wait gives -1 for it.
  const Case kCases[] = {{"exit 0", 0}, {"exit 3", 3}, {"exit 255", 255}, {"kill -9 $$", -1}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.script);
    ChildProcess child;
    ASSERT_EQ(StartSh(&child, kShareAll, c.script), 0);
    // True even if the script has already finished: a child counts as running until its status has
    // been collected, and until then ExitStatus answers EAGAIN.
    EXPECT_TRUE(child.IsRunning());
    EXPECT_EQ(child.ExitStatus(), (std::pair<int32_t, int>{-1, EAGAIN}));
    EXPECT_EQ(child.Wait(false), c.code);
    EXPECT_FALSE(child.IsRunning());
    // A second Wait(false) repeats the stored code, while Wait(true) treats the missing child as
    // an error.
    EXPECT_EQ(child.Wait(false), c.code);
    EXPECT_EQ(child.ExitStatus(), (std::pair<int32_t, int>{c.code, 0}));
    EXPECT_EQ(child.Wait(true), -1);
    EXPECT_EQ(errno, EINVAL);
  }
}

TEST(ChildProcessTest, PipesFollowTheFlags) {
  ChildProcess cat;
  const char* argv[] = {"cat", nullptr};
  ASSERT_EQ(cat.Start(0x1004, kNothing, "/bin/cat", argv, 2), 0);
  EXPECT_TRUE(cat.HasStream(0));
  EXPECT_TRUE(cat.HasStream(1));
  EXPECT_FALSE(cat.HasStream(2));  // shared
  ASSERT_EQ(cat.WriteStdin("hello", 5), 5);
  // cat ends only when its input does. Without this close the second ReadStdout below would wait
  // for ever.
  ASSERT_EQ(cat.CloseFd(0), 0);
  EXPECT_EQ(cat.CloseFd(0), -1);
  EXPECT_EQ(errno, EBADF);
  char buffer[16];
  EXPECT_EQ(cat.ReadStdout(buffer, sizeof(buffer), nullptr), 5);
  EXPECT_EQ(std::string(buffer, 5), "hello");
  EXPECT_EQ(cat.ReadStdout(buffer, sizeof(buffer), nullptr), 0);  // end of data, exit 0
  // Reading to the end of the data has already collected the child, without a call to Wait.
  EXPECT_FALSE(cat.IsRunning());

  ChildProcess err;
  ASSERT_EQ(StartSh(&err, kChildShareStdin | kChildShareStdout, "echo oops >&2; exit 4"), 0);
  EXPECT_TRUE(err.HasStream(2));
  EXPECT_FALSE(err.HasStream(1));
  EXPECT_EQ(err.ReadStderr(buffer, sizeof(buffer)), 5);
  EXPECT_EQ(std::string(buffer, 5), "oops\n");
  // Unlike ReadStdout, which gives 0 or -1 at the end, ReadStderr returns the exit code itself, so
  // a positive result is not always a byte count.
  EXPECT_EQ(err.ReadStderr(buffer, sizeof(buffer)), 4);  // end of data: the exit code

  ChildProcess merged;
  ASSERT_EQ(StartSh(&merged, kChildShareStdin | kChildStderrToStdout, "echo e >&2; echo o"), 0);
  EXPECT_FALSE(merged.HasStream(2));
  // Both streams share one pipe and the shell writes them one after the other, so the order is
  // fixed.
  EXPECT_EQ(ReadAll(&merged), "e\no\n");
  EXPECT_EQ(merged.Close(false), 0);
}

TEST(ChildProcessTest, ReadStdoutMapsTheExitStatus) {
  struct Case {
    const char* script;
    int64_t result;
    int error;
  };
  // The exit status matters only once no data is left: "printf ab; exit 3" returns its 2 bytes
  // first, and the 3 is not reported by that read. With no output, exit 3 goes through the mapping
  // function and comes back as EIO.
  const Case kCases[] = {{"exit 3", -1, EIO}, {"exit 0", 0, 0}, {"printf ab; exit 3", 2, 0}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.script);
    ChildProcess child;
    ASSERT_EQ(StartSh(&child, kChildShareStdin | kChildShareStderr, c.script), 0);
    char buffer[8];
    errno = 0;
    int64_t got = child.ReadStdout(buffer, sizeof(buffer),
                                   [](int status) { return status == 3 ? EIO : EPROTO; });
    EXPECT_EQ(got, c.result);
    if (c.result == -1) {
      EXPECT_EQ(errno, c.error);
    }
    // In the last case the child's status has not been read yet, so it is closed here.
    child.Close(true);
  }
  ChildProcess status;
  ASSERT_EQ(StartSh(&status, kChildShareStdin | kChildShareStderr, "exit 7"), 0);
  char buffer[8];
  EXPECT_EQ(status.ReadStdoutStatus(buffer, sizeof(buffer)), -1);
  // Without a mapping function the exit code itself becomes errno.
  EXPECT_EQ(errno, 7);
}

TEST(ChildProcessTest, KillRunningAndEndedChildren) {
  ChildProcess ended;
  ASSERT_EQ(StartSh(&ended, kShareAll, "exit 5"), 0);
  // Makes the next result certain: without the wait, Kill could still find the shell alive and
  // return 1.
  AwaitExitWithoutReaping(ended);
  EXPECT_EQ(ended.Kill(), 0);  // already ended: not killed, not reaped
  EXPECT_TRUE(ended.IsRunning());
  EXPECT_EQ(ended.Wait(false), 5);
  // Kill has three answers: 1 when it killed the child, 0 when the child had ended but was not yet
  // collected, and -1 once there is no child.
  EXPECT_EQ(ended.Kill(), -1);
  EXPECT_EQ(errno, EINVAL);

  ChildProcess sleeper;
  // exec replaces the shell, so the kill hits sleep itself and no process is left sleeping for a
  // minute.
  ASSERT_EQ(StartSh(&sleeper, kShareAll, "exec sleep 60"), 0);
  EXPECT_EQ(sleeper.Kill(), 1);
  EXPECT_EQ(sleeper.Wait(false), -1);  // ended by the kill
}

TEST(ChildProcessTest, CloseWaitsAndReportsMissingChildren) {
  ChildProcess never;
  // The argument decides how a missing child is taken: true accepts it, false reports EINVAL.
  EXPECT_EQ(never.Close(true), 0);
  EXPECT_EQ(never.Close(false), -1);
  EXPECT_EQ(errno, EINVAL);

  ChildProcess cat;
  const char* argv[] = {"cat", nullptr};
  ASSERT_EQ(cat.Start(kChildShareStdout | kChildShareStderr, kNothing, "/bin/cat", argv, 2), 0);
  EXPECT_EQ(cat.Close(false), 0);  // closing stdin lets cat end
  EXPECT_FALSE(cat.IsRunning());

  ChildProcess writer;
  ASSERT_EQ(writer.Start(kChildShareStdout | kChildShareStderr, kNothing, "/bin/cat", argv, 2), 0);
  // Even with no bytes to write, this call closes the child's input and waits for its end, so the
  // next write finds a closed stream and fails with EBADF.
  EXPECT_EQ(writer.WriteStdinAndWait("", 0), 0);
  EXPECT_EQ(writer.WriteStdinAndWait("x", 1), -1);
  EXPECT_EQ(errno, EBADF);
}

TEST(ChildProcessTest, ArgumentsReachTheProgramUnchanged) {
  ChildProcess echo;
  // A shell would split at ';' and expand $HOME and the backquotes. Getting them back literally
  // shows that none is involved.
  const char* argv[] = {"echo", "a;b $HOME", "`x`", nullptr};
  ASSERT_EQ(echo.Start(kChildShareStdin | kChildShareStderr, kNothing, "/bin/echo", argv, 4), 0);
  EXPECT_EQ(ReadAll(&echo), "a;b $HOME `x`\n");
  EXPECT_EQ(echo.Close(false), 0);
}

TEST(ChildProcessTest, SecretsOfThisProcessNeverReachAChild) {
  struct Variable {
    const char* name;
    bool inherited;
  };
  // The two inherited names show that the environment is otherwise passed on, so a missing secret
  // cannot be explained by an empty environment.
  const Variable kVariables[] = {
      {"ALT_AWS_SECRET_ACCESS_KEY", false}, {"AWS_SECRET_ACCESS_KEY", false},
      {"AWS_SESSION_TOKEN", false},         {"ALT_AWS_SESSION_TOKEN", false},
      {"AWS_S3OPTIONS", false},             {"ALT_AWS_S3OPTIONS", false},
      {"ALT_AWS_REGION", true},             {"TOVI_CHILD_ENV_PROBE", true},
  };
  for (const Variable& v : kVariables) {
    ASSERT_EQ(setenv(v.name, "probe-value", 1), 0);
  }
  ChildProcess env;
  const char* argv[] = {"env", nullptr};
  ASSERT_EQ(env.Start(kChildShareStdin | kChildShareStderr, kNothing, "/usr/bin/env", argv, 2), 0);
  // The added newline lets the first variable match at a line start too. Searching without a
  // newline would find "AWS_SESSION_TOKEN=" inside "ALT_AWS_SESSION_TOKEN=".
  const std::string out = "\n" + ReadAll(&env);
  EXPECT_EQ(env.Close(false), 0);
  for (const Variable& v : kVariables) {
    SCOPED_TRACE(v.name);
    EXPECT_EQ(out.find("\n" + std::string(v.name) + "=probe-value") != std::string::npos,
              v.inherited);
    // The variables belong to the whole test process, so they are removed before other tests run.
    unsetenv(v.name);
  }
}

TEST(ChildProcessTest, StartFailures) {
  const char* argv[] = {"true", nullptr};
  struct Case {
    int flags;
    const char* program;
    bool with_action;
    int result;
    int error;
  };
  const Case kCases[] = {
      {kShareAll, "/bin/true", false, -1, EINVAL},
      {kShareAll, "/nonexistent/program", true, -1, ENOENT},
      {kShareAll, "true", true, -1, ENOENT},  // no search without the flag
      {kShareAll | kChildSearchPath, "true", true, 0, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.program);
    ChildProcess child;
    int actions = 0;
    std::function<void()> action = [&] {
      ++actions;
    };
    errno = 0;
    int got =
        child.Start(c.flags, c.with_action ? action : std::function<void()>(), c.program, argv, 2);
    EXPECT_EQ(got, c.result);
    EXPECT_EQ(child.IsRunning(), c.result == 0);
    if (c.result != 0) {
      EXPECT_EQ(errno, c.error);
      // A failed Start, even for a program that cannot be found, leaves the object without a
      // child.
      EXPECT_EQ(child.pid(), -1);
    } else {
      EXPECT_EQ(actions, 1);
      EXPECT_EQ(child.Wait(false), 0);
    }
  }
  ChildProcess unterminated;
  // There is no closing null pointer on purpose. Start logs the count with the first and last
  // argument, yet still runs the program, and the exit code 0 confirms it.
  const char* open_argv[] = {"true", "last"};
  ScopedTestLogger logger("debug");
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(unterminated.Start(kShareAll, kNothing, "/bin/true", open_argv, 2), 0);
  const std::string text = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(text.find("About to fail assert: 2 arguments, first true, last last\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(unterminated.Wait(false), 0);
}

TEST(ChildProcessTest, MoveLeavesNoChildBehind) {
  ChildProcess first;
  ASSERT_EQ(StartSh(&first, kChildShareStdin | kChildShareStderr, "echo moved"), 0);
  ChildProcess second(std::move(first));
  // The move takes over both child and pipes, so the source has nothing left to wait for or close,
  // and output written before or after the move is read from the target.
  EXPECT_FALSE(first.IsRunning());
  EXPECT_FALSE(first.HasStream(1));
  EXPECT_TRUE(second.IsRunning());
  EXPECT_EQ(ReadAll(&second), "moved\n");
  EXPECT_EQ(second.Close(false), 0);
}

TEST(ChildProcessTest, CopyProgramRule) {
  struct Case {
    const char* options;
    bool result;
    int collector_calls;
  };
  // Only "*" gives true, and it does so without the collector. A match on the program's name or
  // path end calls the collector once, and the result is false with this collector, which adds
  // nothing. The path end need not start at a directory name: "oundation/..." matches too. These
  // cases rely on the test program being called tovi_foundation_tests in a directory foundation.
  const Case kCases[] = {
      {"-copy", false, 0},
      {"copy=*", true, 0},
      {"copy", false, 0},                                   // cp:mv:rename: not this program
      {"copy=tovi_foundation_tests", false, 1},             // matches the program name
      {"copy=foundation/tovi_foundation_tests", false, 1},  // matches the path's end
      {"copy=oundation/tovi_foundation_tests", false, 1},
      {"copy=\\tovi_foundation_tests", false, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.options);
    OptionSet set;
    set.set_scratch(true);
    set.ParseOptions(c.options, false, false);
    int calls = 0;
    bool got =
        ApplyCopyProgramRule(set, [&](const OptionSet&, std::vector<std::string>*) { ++calls; });
    EXPECT_EQ(got, c.result);
    EXPECT_EQ(calls, c.collector_calls);
  }
}

}  // namespace
}  // namespace tovi
