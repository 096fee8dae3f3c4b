// Log-file records: where they go under `loglevel` and `logfile`, their prefix, and the memo
// of a log file that cannot be opened.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <fstream>
#include <string>

#include "tovifs/foundation/LogMessage.h"
#include "tovifs/foundation/OptionSet.h"
#include "tovifs/foundation/tests/FoundationTestUtil.h"

namespace tovi {
namespace {

using testing_util::EnvGuard;
using testing_util::ScratchDir;

// Follows a record from the options to the written text. The OptionSet decides the targets when a
// LogMessage is built, and printing then writes to standard error, to the log file or to neither.
// The fixture points XDG_RUNTIME_DIR at a scratch directory, so a relative log file name lands in
// its quillbridge directory, where ReadState reads it back. The name of a file that failed to open
// outlives the record that tried it, which affects records built later.
class LogMessageTest : public ::testing::Test {
 protected:
  LogMessageTest() : runtime_("XDG_RUNTIME_DIR", dir_.path()) {}
  std::string ReadState(const std::string& name) {
    std::ifstream in(dir_.path() + "/quillbridge/" + name);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  // Has to stay declared before runtime_: the guard's initialiser uses this path, and destruction
  // in reverse order restores the variable before the directory is removed.
  ScratchDir dir_;
  EnvGuard runtime_;
};

TEST_F(LogMessageTest, TargetsFollowLoglevelAndLogfile) {
  struct Case {
    const char* options;
    bool to_stderr;
    bool to_file;
  };
  // The record below has level 3, so loglevel=3 lets it through and loglevel=2 does not.
  const Case kCases[] = {
      {"", false, false},       {"loglevel=3", true, false},          {"loglevel=2", false, false},
      {"logfile", false, true}, {"logfile= loglevel=9", true, false},  // an empty name writes no
                                                                       // file
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.options);
    OptionSet set;
    set.set_scratch(true);
    set.ParseOptions(c.options, false, false);
    LogMessage record(set, 3);
    EXPECT_EQ(record.to_stderr(), c.to_stderr);
    EXPECT_EQ(record.to_file(), c.to_file);
    EXPECT_EQ(set.ShouldLog(3), c.to_stderr || c.to_file);
  }
}

TEST_F(LogMessageTest, StandardErrorGetsTheRecordAsItIs) {
  OptionSet set;
  set.loglevel = 3;
  ::testing::internal::CaptureStderr();
  LogMessage(set, 3).Printf("Start-up: %s\n", "");
  LogMessage(set, 3).Puts("plain\n");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Start-up: \nplain\n");
}

TEST_F(LogMessageTest, LogFileRecordsCarryTimeAndProcess) {
  OptionSet set;
  set.logfile = true;
  set.logfile_name = "records-" + std::to_string(getpid()) + ".log";
  LogMessage(set, 3).Printf("Stats: %s\n", "a=1");
  LogMessage(set, 3).Printf("exit: %s\n", "");
  const std::string pid = std::to_string(getpid());
  const std::string text = ReadState(set.logfile_name);
  // Each line: "YYYY-MM-DD@HH:MM:SS:<pid>:" and the record.
  const char* const kRecords[] = {"Stats: a=1\n", "exit: \n"};
  // Offset of the current record. With pid 1234 the first line takes 19 characters of stamp, 6 of
  // ":1234:" and 11 of record including its line end, so the second starts at 36.
  size_t at = 0;
  for (const char* record : kRecords) {
    SCOPED_TRACE(record);
    const std::string stamp = text.substr(at, 19);
    ASSERT_EQ(stamp.size(), 19u) << text;
    for (size_t i = 0; i < stamp.size(); ++i) {
      const char shape = std::string("dddd-dd-dd@dd:dd:dd")[i];
      if (shape == 'd') {
        EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(stamp[i]))) << text;
      } else {
        EXPECT_EQ(stamp[i], shape) << text;
      }
    }
    const std::string rest = ":" + pid + ":" + record;
    EXPECT_EQ(text.substr(at + 19, rest.size()), rest);
    at += 19 + rest.size();
  }
  EXPECT_EQ(at, text.size());
}

TEST_F(LogMessageTest, UnopenableLogFileIsSkippedSilently) {
  OptionSet set;
  set.logfile = true;
  set.logfile_name = dir_.Sub("file-not-dir") + "/x.log";
  std::ofstream(dir_.Sub("file-not-dir")) << "x";
  ::testing::internal::CaptureStderr();
  LogMessage first(set, 3);
  // A failure to open shows at the first print and not at construction, so the target still reads
  // true here and turns false after Printf.
  EXPECT_TRUE(first.to_file());
  first.Printf("exit: %s\n", "");
  EXPECT_FALSE(first.to_file());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(FailedLogFileName(), set.logfile_name);
  // A new record for the remembered name drops the file target at construction; a different name
  // gets it again.
  EXPECT_FALSE(LogMessage(set, 3).to_file());
  set.logfile_name = "fresh-" + std::to_string(getpid()) + ".log";
  EXPECT_TRUE(LogMessage(set, 3).to_file());
}

}  // namespace
}  // namespace tovi
