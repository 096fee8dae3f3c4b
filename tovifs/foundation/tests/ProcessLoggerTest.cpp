/*
 * Drives the process-wide logger from its two environment variables through to the bytes it
 * writes. The fixture gives each test a directory, CreateLogger points the logger there, and a
 * test then logs, takes the new bytes with NewOutput and splits them with Parse into tag and
 * message. The read offset is shared by these helpers, so output has to be taken before the next
 * line is judged. Settings are read when the logger is created, so a test that changes them
 * destroys the logger and creates it again. The escaping of unprintable bytes is also tested
 * directly, on a plain buffer with a size limit.
 */
#include "tovifs/foundation/ProcessLogger.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tovi {
namespace {

// Each test gets its own log directory. The fixture removes it and the logger, and clears both
// variables.
class ProcessLoggerTest : public ::testing::Test {
 protected:
  // The process id keeps parallel runs apart and the static counter keeps the tests of one run
  // apart. mkdir fails on an existing directory, so a test cannot start among old files. Both
  // variables are cleared because the caller's environment may have set them.
  void SetUp() override {
    static int counter = 0;
    dir_ = "/tmp/qb-logger-test-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
    ASSERT_EQ(mkdir(dir_.c_str(), 0700), 0);
    unsetenv("TOVI_CLOUD_DEBUG");
    unsetenv("TOVI_LOG");
  }
  // Runs after a failed ASSERT too, so the next test starts without a logger. The logger goes
  // first, before the directory that holds its file.
  void TearDown() override {
    DestroyProcessLogger();
    unsetenv("TOVI_CLOUD_DEBUG");
    unsetenv("TOVI_LOG");
    // With an error_code, remove_all reports a failure here instead of throwing out of the
    // teardown.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // A logger with `settings` that writes into this test's directory.
  void CreateLogger(const std::string& settings) {
    // The directory is the last item and its final slash asks for a file named after the process.
    // With empty settings the value starts with a comma, which is just an empty item. Output
    // differing from stderr is the proof that the file was opened.
    setenv("TOVI_LOG", (settings + "," + dir_ + "/").c_str(), 1);
    CreateProcessLogger();
    ASSERT_NE(GetProcessLogger(), nullptr);
    ASSERT_NE(GetProcessLogger()->Output(), stderr);
  }
  std::string LogPath() const { return dir_ + "/" + std::to_string(getpid()) + ".cloud.log"; }

  // Everything written to the log since the last call.
  std::string NewOutput() {
    std::ifstream in(LogPath(), std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    std::string text = all.str();
    // substr throws when the start lies past the end, so the offset is capped at the current size.
    // A file that is missing or has become shorter therefore gives "" instead of an exception.
    std::string fresh = text.substr(std::min(read_, text.size()));
    read_ = text.size();
    return fresh;
  }

  // Splits one written line into its tag and its message (everything after the prefix, line
  // end included), checking the prefix's form, process id and thread id on the way.
  struct Line {
    std::string tag;
    std::string message;
  };
  // For "tovi: [ERROR][01/01/26 00:00:00.000][P/T: 1:(1)] before" the tag is ERROR and the message
  // is "before", though the id checks would fail for process 1. Text without the prefix records a
  // failure and gives an empty Line, so the caller's comparisons go on without a crash.
  static Line Parse(const std::string& written) {
    static const std::regex kPrefix(
        R"(^tovi: \[([A-Z]+)\]\[\d\d/\d\d/\d\d \d\d:\d\d:\d\d\.\d{3}\]\[P/T: (\d+):\((\d+)\)\] )");
    std::smatch match;
    if (!std::regex_search(written, match, kPrefix)) {
      ADD_FAILURE() << "not a log line: " << written;
      return {};
    }
    EXPECT_EQ(match[2].str(), std::to_string(getpid()));
    // The thread id is compared with the calling thread, so a line has to be parsed on the thread
    // that wrote it.
    EXPECT_EQ(match[3].str(), std::to_string(gettid()));
    // The expression is anchored at the start, so the length of the match is also the position
    // where the message begins.
    return {match[1].str(), written.substr(static_cast<size_t>(match.length(0)))};
  }
  // Gives the right message only if earlier output has been taken already, since Parse looks at
  // the first prefix alone. The "%s" keeps percent signs in the message from being read as
  // conversions.
  std::string WriteAndRead(int level, const char* message) {
    LogPrintf(level, "%s", message);
    return Parse(NewOutput()).message;
  }

  static std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }

  std::string dir_;
  // Bytes of the log already handed out by NewOutput. It stays valid when a test creates the
  // logger again, because the same file is appended to and not truncated. gtest builds a new
  // fixture for each test, so it starts at 0 each time.
  size_t read_ = 0;
};

// The first round runs before any logger exists. It ends by creating one with trace, access and
// dump all on and destroying it, so the second round would show any setting that outlived the
// logger.
TEST_F(ProcessLoggerTest, NothingIsWrittenOrEnabledWithoutALogger) {
  const int kLevels[] = {kLogDiag, kLogTrace, kLogDebug, kLogDev, kLogWarning,
                         kLogError, kLogAccess, kLogDump};
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "before creation" : "after destruction");
    for (int level : kLevels) {
      EXPECT_FALSE(LogLevelEnabled(level)) << level;
      LogPrintf(level, "harmless %d", level);
    }
    HexDump(kLogError, "abc", 3, 0);
    CreateLogger("hexdump,access,trace");
    DestroyProcessLogger();
    EXPECT_EQ(GetProcessLogger(), nullptr);
  }
}

// TOVI_CLOUD_DEBUG replaces TOVI_LOG entirely: in the "cloud debug wins" row the hexdump in
// TOVI_LOG has no effect either. In "dev, trace" the second item is " trace" with its space, which
// is no known word, so the level stays at dev. The words for access and dump set their own flags
// and leave the level at its default, error.
TEST_F(ProcessLoggerTest, SettingsComeFromTheEnvironment) {
  struct Case {
    const char* name;
    const char* cloud_debug;  // null = unset
    const char* log;
    int level;
    bool access;
    bool dump;
  };
  const Case kCases[] = {
      {"nothing set", nullptr, nullptr, kLogError, false, false},
      {"upper case word", nullptr, "Debug", kLogDebug, false, false},
      {"cloud debug wins", "trace,access", "debug,hexdump", kLogTrace, true, false},
      {"hexdump keeps the level", nullptr, "hexdump", kLogError, false, true},
      {"access keeps the level", nullptr, "access", kLogError, true, false},
      {"unknown and empty items", nullptr, "bogus,,warning", kLogWarning, false, false},
      {"items are not trimmed", nullptr, "dev, trace", kLogDev, false, false},
      {"last word wins", nullptr, "trace,error", kLogError, false, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A null in the row means unset, so both variables are removed first; otherwise the value of
    // the row before would still apply.
    unsetenv("TOVI_CLOUD_DEBUG");
    unsetenv("TOVI_LOG");
    if (c.cloud_debug) {
      setenv("TOVI_CLOUD_DEBUG", c.cloud_debug, 1);
    }
    if (c.log) {
      setenv("TOVI_LOG", c.log, 1);
    }
    CreateProcessLogger();
    ProcessLogger* logger = GetProcessLogger();
    ASSERT_NE(logger, nullptr);
    EXPECT_EQ(logger->CurrentLevel(), c.level);
    EXPECT_EQ(logger->AccessEnabled(), c.access);
    EXPECT_EQ(logger->DumpEnabled(), c.dump);
    EXPECT_EQ(logger->Output(), stderr);
    // The next row needs a logger created from its own variables, so this one is removed first.
    DestroyProcessLogger();
  }
}

// A path item is a Linux path: its case is kept (it was lower-cased once, so "Logs/" wrote into
// a "logs" directory, or nowhere when that did not exist), while the words around it are read
// without regard to case.
TEST_F(ProcessLoggerTest, LogFilePathKeepsItsCaseAndADirectoryGetsThePidName) {
  ASSERT_EQ(mkdir((dir_ + "/Logs").c_str(), 0700), 0);
  // Both spellings exist, so a lower-cased path would open without any error. The stat of "logs"
  // further down is what tells the two apart.
  ASSERT_EQ(mkdir((dir_ + "/logs").c_str(), 0700), 0);
  setenv("TOVI_LOG", ("Debug," + dir_ + "/Logs/").c_str(), 1);
  CreateProcessLogger();
  ASSERT_NE(GetProcessLogger()->Output(), stderr);
  EXPECT_EQ(GetProcessLogger()->CurrentLevel(), kLogDebug);
  LogPrintf(kLogDebug, "into the file");
  const std::string name = "/" + std::to_string(getpid()) + ".cloud.log";
  const std::string path = dir_ + "/Logs" + name;
  // The logger is still open here, so this also requires a line to be in the file as soon as
  // LogPrintf returns.
  std::ifstream in(path);
  std::string line;
  ASSERT_TRUE(std::getline(in, line)) << path;
  EXPECT_EQ(Parse(line).message, "into the file");
  struct stat info;
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  // The new file may be read and written by its owner alone.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_NE(stat((dir_ + "/logs" + name).c_str(), &info), 0);
  DestroyProcessLogger();

  // A named file keeps its case too.
  const std::string file = dir_ + "/UPPER/X.log";
  ASSERT_EQ(mkdir((dir_ + "/UPPER").c_str(), 0700), 0);
  setenv("TOVI_LOG", ("ERROR," + file).c_str(), 1);
  CreateProcessLogger();
  ASSERT_NE(GetProcessLogger()->Output(), stderr);
  EXPECT_EQ(GetProcessLogger()->CurrentLevel(), kLogError);
  LogPrintf(kLogError, "named file");
  DestroyProcessLogger();
  std::ifstream named(file);
  ASSERT_TRUE(std::getline(named, line)) << file;
  EXPECT_EQ(Parse(line).message, "named file");

  // A file that cannot be opened leaves the output on standard error.
  setenv("TOVI_LOG", (dir_ + "/missing/dir/").c_str(), 1);
  // The directory "missing/dir" does not exist and is not created. The logger still comes up, just
  // without a file.
  CreateProcessLogger();
  EXPECT_EQ(GetProcessLogger()->Output(), stderr);
}

// A log file is ours or it is not touched: TOVI_LOG once truncated any file it named
// (/etc/passwd as root), and a file other users can write could be made to receive our lines.
TEST_F(ProcessLoggerTest, OnlyALogOfOursIsWrittenAndNothingIsTruncated) {
  const std::string foreign_text = "root:x:0:0:root:/root:/bin/bash\n";
  // Starts with the logger's own prefix, which sets it apart from the foreign text above when a
  // file is not empty.
  const std::string old_log = "tovi: [ERROR][01/01/26 00:00:00.000][P/T: 1:(1)] before\n";
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;  // prepares the path; none: absent
    bool used;
    const char* problem;  // in the warning when the file is not used
  };
  // Gives back a function that makes the file, holding its own copies of text and mode because it
  // runs later, in the loop. The mode is set with chmod, since the umask would trim the bits of a
  // newly created file and 0666 would not come out as such.
  auto write = [](const std::string& text, mode_t mode) {
    return [text, mode](const std::string& path) {
      std::ofstream(path) << text;
      ASSERT_EQ(chmod(path.c_str(), mode), 0);
    };
  };
  // The rows differ in one property at a time: an empty file is accepted with mode 0600, but
  // refused with 0666 or with another owner. Refused files must cause exactly one problem, which
  // names the path and contains the row's text.
  const Case kCases[] = {
      {"absent: created", nullptr, true, nullptr},
      {"an empty file of ours", write("", 0600), true, nullptr},
      {"a log of ours: appended", write(old_log, 0600), true, nullptr},
      {"another program's file", write(foreign_text, 0644), false, "not a log of tovifs"},
      {"writable by others", write("", 0666), false, "other users may write it"},
      {"another user's file",
       [&](const std::string& path) {
         write("", 0600)(path);
         ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
       },
       false, "another user"},
      {"a FIFO without a reader",
       [](const std::string& path) { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); }, false,
       "not a regular file"},
      {"a link to a file of ours",
       [&](const std::string& path) {
         write(old_log, 0600)(path + ".target");
         ASSERT_EQ(symlink((path + ".target").c_str(), path.c_str()), 0);
       },
       false, "symbolic link"},
  };
  // Giving a file to another user takes root, so without it the whole test is skipped, including
  // the rows that would not need it.
  if (geteuid() != 0) {
    GTEST_SKIP() << "the other user's file needs root to be made";
  }
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_ + "/log" + std::to_string(++n);
    if (c.make) {
      c.make(path);
    }
    // For the absent file lstat fails and the zeroed struct stays, so it does not count as a
    // regular file and its text is "". lstat looks at a link itself and not at its target. Only
    // regular files are read, because opening a FIFO without a writer would block.
    struct stat before {};
    lstat(path.c_str(), &before);
    const std::string before_text = S_ISREG(before.st_mode) ? ReadAll(path) : "";
    setenv("TOVI_LOG", ("error," + path).c_str(), 1);
    CreateProcessLogger();
    // The reference may point into the logger, so both branches finish with it before they destroy
    // the logger.
    const auto& problems = GetProcessLogger()->SettingProblems();
    if (c.used) {
      EXPECT_TRUE(problems.empty());
      EXPECT_NE(GetProcessLogger()->Output(), stderr);
      LogPrintf(kLogError, "after");
      DestroyProcessLogger();
      const std::string text = ReadAll(path);
      // The old text must still be at the very start of the file, with the new line somewhere
      // after it. That rules out both truncating and overwriting.
      EXPECT_EQ(text.compare(0, before_text.size(), before_text), 0) << text;
      EXPECT_NE(text.find("after"), std::string::npos) << text;
    } else {
      EXPECT_EQ(GetProcessLogger()->Output(), stderr);
      ASSERT_EQ(problems.size(), 1u);
      EXPECT_NE(problems[0].find(path), std::string::npos) << problems[0];
      EXPECT_NE(problems[0].find(c.problem), std::string::npos) << problems[0];
      DestroyProcessLogger();
      struct stat after {};
      lstat(path.c_str(), &after);
      // st_mode holds the file type as well as the permissions, so a FIFO or a link that had been
      // replaced by a plain file would show here.
      EXPECT_EQ(after.st_mode, before.st_mode);
      if (S_ISREG(after.st_mode)) {
        EXPECT_EQ(ReadAll(path), before_text);
      }
    }
  }
}

// Items are judged one by one: "debug" takes effect between two that are refused, and the problems
// come in the order of the items. The second warning also says how a path has to begin, since
// "tovifs.log" looks like a file name.
TEST_F(ProcessLoggerTest, AnUnknownItemIsNamedInAWarning) {
  setenv("TOVI_LOG", "info,debug,tovifs.log", 1);
  CreateProcessLogger();
  EXPECT_EQ(GetProcessLogger()->CurrentLevel(), kLogDebug);
  const auto& problems = GetProcessLogger()->SettingProblems();
  ASSERT_EQ(problems.size(), 2u);
  EXPECT_NE(problems[0].find("TOVI_LOG: 'info' is ignored"), std::string::npos) << problems[0];
  EXPECT_NE(problems[1].find("'tovifs.log'"), std::string::npos) << problems[1];
  EXPECT_NE(problems[1].find("begins with / or ."), std::string::npos) << problems[1];
}

// With "debug,access" the level lets through debug, dev, warning and error, and the access flag
// adds its own kind. Dump lines need their own flag, which is not set here.
TEST_F(ProcessLoggerTest, LevelsChooseTagsAndTheFilter) {
  CreateLogger("debug,access");
  struct Case {
    int level;
    const char* tag;  // null = nothing written
  };
  const Case kCases[] = {
      {kLogDiag, nullptr},       {kLogTrace, nullptr},     {kLogDebug, "DEBUG"},
      {kLogDev, "DEV"},          {kLogWarning, "WARNING"}, {kLogError, "ERROR"},
      {kLogAccess, "ACCESS"},    {kLogDump, nullptr},      {7, nullptr},
      {kLogOff, nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.level);
    // Level 7 passes the filter but has no tag, so LogPrintf writes nothing for it. An enabled
    // level is thus no promise of output.
    EXPECT_EQ(LogLevelEnabled(c.level), c.tag != nullptr || c.level == 7);
    LogPrintf(c.level, "level %d", c.level);
    std::string written = NewOutput();
    if (c.tag == nullptr) {
      // Stops here for a filtered level, because Parse would report the empty text as a failure.
      EXPECT_EQ(written, "");
      continue;
    }
    Line line = Parse(written);
    EXPECT_EQ(line.tag, c.tag);
    EXPECT_EQ(line.message, "level " + std::to_string(c.level) + "\n");
  }
}

// Hands a formatted message to WriteDiagnosticLine, as the front end's -d lines do.
void WriteDiagnostic(const char* format, ...) __attribute__((format(printf, 1, 2)));
void WriteDiagnostic(const char* format, ...) {
  // WriteDiagnosticLine takes a va_list, which has to be started in a variadic function, hence
  // this wrapper. The logger pointer is used unchecked, so a logger must exist when it is called.
  va_list args;
  va_start(args, format);
  GetProcessLogger()->WriteDiagnosticLine(format, args);
  va_end(args);
}

TEST_F(ProcessLoggerTest, DiagnosticLinesAreWrittenAtEveryLevelWhileTheFilterStaysAsItWas) {
  // The default level and the lowest and highest levels a setting can choose.
  for (const char* setting : {"", "trace", "error"}) {
    SCOPED_TRACE(setting);
    DestroyProcessLogger();
    CreateLogger(setting);  // appends to the file of the round before
    // Taken before the diagnostic line is written, to show afterwards that writing it did not move
    // the level.
    const int level = GetProcessLogger()->CurrentLevel();
    WriteDiagnostic("state %d of %s", 4, "a/b");
    Line line = Parse(NewOutput());
    EXPECT_EQ(line.tag, "DIAG");
    EXPECT_EQ(line.message, "state 4 of a/b\n");
    // Nothing else moved: DIAG messages through the filter still need a diagnostics window,
    // and the other levels pass as the setting says.
    EXPECT_EQ(GetProcessLogger()->CurrentLevel(), level);
    EXPECT_FALSE(LogLevelEnabled(kLogDiag));
    LogPrintf(kLogDiag, "filtered");
    EXPECT_EQ(NewOutput(), "");
    // True only in the "trace" round; for the default and for "error" the trace level stays
    // filtered.
    EXPECT_EQ(LogLevelEnabled(kLogTrace), level == kLogTrace);
    EXPECT_TRUE(LogLevelEnabled(kLogError));
  }
}

// "hexdump" leaves the level at error and access off, yet dump messages pass: they depend on the
// flag and not on the level.
TEST_F(ProcessLoggerTest, DumpLinesNeedOnlyTheDumpFlag) {
  CreateLogger("hexdump");
  EXPECT_FALSE(LogLevelEnabled(kLogAccess));
  EXPECT_TRUE(LogLevelEnabled(kLogDump));
  // The comma operator finishes the left side first, so the line is in the file before NewOutput
  // reads it.
  Line line = Parse((LogPrintf(kLogDump, "bytes"), NewOutput()));
  EXPECT_EQ(line.tag, "DUMP");
  EXPECT_EQ(line.message, "bytes\n");
}

// A run of unprintable bytes becomes one pair of braces, each byte as 16 hex digits or as a short
// name such as \r. A valid UTF-8 run is followed by its code point: C3 A9 gives (3 << 6) + 0x29 =
// 0xE9. An escape byte between printable characters passes as it is, but within a run of other
// controls it becomes \E. Literals such as "\x1b" "d" are split because the hex escape would
// otherwise swallow the d.
TEST_F(ProcessLoggerTest, LineEndsAndEscapes) {
  CreateLogger("trace");
  struct Case {
    const char* name;
    std::string message;
    std::string written;
  };
  const Case kCases[] = {
      {"line feed added", "abc", "abc\n"},
      {"own line feed kept single", "abc\n", "abc\n"},
      {"empty message", "", "\n"},
      {"tab, line feed and escape between text", "a\tb\nc\x1b" "d", "a\tb\nc\x1b" "d\n"},
      {"control byte", "x\x01y", "x{\\x0000000000000001}y\n"},
      {"named controls", "a\x07\x08\r\x1b" "b", "a{\\g\\b\\r\\E}b\n"},
      {"utf-8 decoded", "caf\xC3\xA9!",
       "caf{\\x00000000000000c3\\x00000000000000a9}[U\\x00000000000000e9]!\n"},
      {"lone continuation byte", "a\x80z", "a{\\x0000000000000080}z\n"},
      {"cut sequence", "a\xE2\x82z", "a{\\x00000000000000e2\\x0000000000000082}z\n"},
      {"trailing control keeps the line end", "abc\x01", "abc{\\x0000000000000001}\n"},
      {"trailing utf-8 keeps the line end", "\xC3\xA9",
       "{\\x00000000000000c3\\x00000000000000a9}[U\\x00000000000000e9]\n"},
      {"own line feed after a control", "abc\x02\n", "abc{\\x0000000000000002}\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WriteAndRead(kLogError, c.message.c_str()), c.written);
  }
}

TEST_F(ProcessLoggerTest, LongLinesAreCutAt2047BytesWithoutALineFeed) {
  CreateLogger("error");
  LogPrintf(kLogError, "x");
  const std::string first = NewOutput();
  // Measures the part of the prefix that counts towards the limit, from a line with the one-letter
  // message "x". The leading "tovi: " is subtracted because it comes on top of the limit, and 2
  // stands for the letter and the line feed. The length holds for the later lines, as the date has
  // a fixed width and the ids do not change.
  const size_t prefix = first.size() - std::string("tovi: ").size() - 2;  // "x\n"
  struct Case {
    const char* name;
    size_t total;  // prefix + message length
    size_t written;
    bool line_feed;
  };
  // With a 2048-byte buffer, one byte is kept for the terminator. A total of 2046 leaves room for
  // the line feed and gives 2047 bytes; a total of 2047 fills the buffer and gets no line feed;
  // 2548 is cut to 2047.
  const Case kCases[] = {
      {"room for the line feed", kLogLineSize - 2, kLogLineSize - 1, true},
      {"fills the buffer", kLogLineSize - 1, kLogLineSize - 1, false},
      {"cut", kLogLineSize + 500, kLogLineSize - 1, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string message(c.total - prefix, 'm');
    LogPrintf(kLogError, "%s", message.c_str());
    const std::string written = NewOutput();
    ASSERT_EQ(written.size(), std::string("tovi: ").size() + c.written);
    EXPECT_EQ(written.back() == '\n', c.line_feed);
  }
}

TEST(EscapeUnprintableBytesTest, BudgetDropsDecodedTextsFirstThenEscapes) {
  const std::string kEscapeC3A9 = "{\\x00000000000000c3\\x00000000000000a9}";  // 38 bytes
  const std::string kDecodedE9 = "[U\\x00000000000000e9]";                     // 21 bytes
  const std::string kEscape01 = "{\\x0000000000000001}";                       // 20 bytes
  struct Case {
    const char* name;
    std::string text;
    size_t limit;
    std::string result;
  };
  const Case kCases[] = {
      {"all fits", "\xC3\xA9", 60, kEscapeC3A9 + kDecodedE9},
      {"decoded dropped", "\xC3\xA9", 59, kEscapeC3A9},
      {"escape just fits", "\xC3\xA9", 39, kEscapeC3A9},
      {"escape does not fit", "\xC3\xA9", 38, "??"},
      {"second decoded dropped", "a\x01" "b\xC3\xA9", 81, "a" + kEscape01 + "b" + kEscapeC3A9},
      {"second run questioned", "a\x01" "b\xC3\xA9", 60, "a" + kEscape01 + "b??"},
      {"every run questioned", "a\x01" "b\xC3\xA9", 24, "a?b??"},
      {"nothing to escape", "plain", 6, "plain"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The text is rewritten in place, so the buffer needs the full limit from the start and not
    // just the length of the input. The zero fill supplies the terminator for the copied text.
    std::vector<char> buffer(c.limit + 1, '\0');
    std::copy(c.text.begin(), c.text.end(), buffer.begin());
    const size_t length = EscapeUnprintableBytes(buffer.data(), c.limit);
    EXPECT_EQ(std::string(buffer.data()), c.result);
    EXPECT_EQ(length, c.result.size());
    EXPECT_LT(length, c.limit);
  }
}

TEST_F(ProcessLoggerTest, HexDumpWritesAddressAndRowsOfSixteen) {
  CreateLogger("hexdump");
  // Twenty bytes make one full row and one of four. The last byte is 0xAB to show that the digits
  // are lower case.
  unsigned char bytes[20];
  for (int i = 0; i < 20; ++i) {
    bytes[i] = static_cast<unsigned char>(i == 19 ? 0xAB : i);
  }
  DumpBuffer(bytes, sizeof(bytes), 0x1000);
  std::istringstream lines(NewOutput());
  std::vector<std::string> messages;
  // getline removes the line feed, so the expected rows have none, while the address line checked
  // on its own further down needs "\n" added.
  for (std::string line; std::getline(lines, line);) {
    Line parsed = Parse(line);
    EXPECT_EQ(parsed.tag, "DUMP");
    messages.push_back(parsed.message);
  }
  std::ostringstream address;
  address << "[HexDump] buffer address: " << static_cast<const void*>(bytes);
  // The third argument of DumpBuffer labels the rows, so they start at 0x1000 and go on at 0x1010.
  // The short row is padded with 3 spaces for each of its 12 absent bytes, which keeps the rows
  // equally wide.
  const std::vector<std::string> kExpected = {
      address.str(),
      "[HexDump] 000000001000: 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f ",
      "[HexDump] 000000001010: 10 11 12 ab " + std::string(12 * 3, ' '),
  };
  EXPECT_EQ(messages, kExpected);

  // A length of 0 still writes the address line, but a null buffer writes nothing. The last check
  // covers both the null buffer and the dump below the level, because the output is taken only
  // once after them.
  DumpBuffer(bytes, 0, 0);
  EXPECT_EQ(Parse(NewOutput()).message, address.str() + "\n");
  DumpBuffer(nullptr, 4, 0);
  HexDump(kLogDebug, bytes, 4, 0);  // below the level
  EXPECT_EQ(NewOutput(), "");
}

TEST_F(ProcessLoggerTest, DiagnosticsWindowOpensOnceAndClosesAtTheFirstLineAfterItsPeriod) {
  CreateLogger("warning");
  ProcessLogger* logger = GetProcessLogger();
  ::testing::internal::CaptureStderr();
  // The period is 0 ms, so the window is overdue almost at once, yet time alone does not close it.
  // The level drops back only when a line is written, and that line still gets out under the
  // diagnostics level.
  logger->EnableDiagnostics(0);
  EXPECT_EQ(logger->CurrentLevel(), kLogDiag);
  logger->EnableDiagnostics(UINT64_MAX);  // does not reopen or extend the window
  // Waiting only guarantees that more than the 0 ms period has passed.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(logger->CurrentLevel(), kLogDiag);  // no line yet, so still open
  LogPrintf(kLogTrace, "seen inside the window");
  EXPECT_EQ(logger->CurrentLevel(), kLogWarning);
  const std::string console = ::testing::internal::GetCapturedStderr();
  // The two notices go to standard error although the lines go to the file. A single "Enabling"
  // shows that the second call was ignored while the window was open.
  EXPECT_EQ(console,
            "tovi: **  Enabling diagnostics  **\ntovi: **  Disabling diagnostics  **\n");
  Line line = Parse(NewOutput());
  EXPECT_EQ(line.tag, "TRACE");
  EXPECT_EQ(line.message, "seen inside the window\n");
  LogPrintf(kLogTrace, "filtered again");
  EXPECT_EQ(NewOutput(), "");

  // A period that reads as negative never expires.
  ::testing::internal::CaptureStderr();
  // A window can be opened again once the last one has closed. UINT64_MAX read as a signed number
  // is -1, so the line written after the wait does not close this one.
  logger->EnableDiagnostics(UINT64_MAX);
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  LogPrintf(kLogDiag, "still open");
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(logger->CurrentLevel(), kLogDiag);
  EXPECT_EQ(Parse(NewOutput()).tag, "DIAG");
}

}  // namespace
}  // namespace tovi
