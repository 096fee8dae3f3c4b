// File lists, fileset values, argument lists, and who may steer a process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "tovifs/metadata/FileLists.h"
#include "tovifs/metadata/SequentialNameDetector.h"
#include "tovifs/metadata/tests/ReadAheadFixture.h"

namespace tovi {
namespace {

using testing::ArgvProcess;
using testing::TempDir;

// Writes the text to a file, reads it back as a list and returns the names. A failure shows only
// through count, so tests that expect one must pass it.
std::vector<std::string> ReadList(const TempDir& dir, const std::string& text,
                                  int64_t* count = nullptr, uint64_t cap = 1 << 20) {
  dir.Write("list", text);
  std::vector<std::string> out;
  const int64_t n = ReadFileList(dir.path() + "/list", cap, &out);
  if (count != nullptr) {
    *count = n;
  }
  return out;
}

TEST(FileLists, TreeOrderAndSeparators) {
  TempDir dir;
  using V = std::vector<std::string>;
  int64_t count = 0;
  // A folder's own files come before those of its subfolders: "/a" and "/c" precede "/b/x", which
  // precedes "/b/c/y". The leading dot of each name is dropped.
  EXPECT_EQ(ReadList(dir, "./b/x\n./a\n./b/c/y\n./c\n", &count), (V{"/a", "/c", "/b/x", "/b/c/y"}));
  EXPECT_EQ(count, 4);
  // NUL separators when the first block has no newline; text after the last one is no name.
  EXPECT_EQ(ReadList(dir, std::string("./z\0./a\0./tail", 14)), (V{"/a", "/z"}));
  // "a/b" drops its first character like "./a/b"; empty lines are skipped; duplicates once.
  EXPECT_EQ(ReadList(dir, "a/b\n\n\n./d\n./d\n"), (V{"/b", "/d"}));
  EXPECT_TRUE(ReadList(dir, "", &count).empty());
  // An empty file counts as a failure, with the same -1 as a missing one, not as a list of zero
  // names.
  EXPECT_EQ(count, -1);
  EXPECT_EQ(ReadFileList(dir.path() + "/missing", 1 << 20, nullptr), -1);
}

// A name that runs over the end of the first 16,384-byte block continues in the next one, and
// an empty line just before it does not shift its first character.
TEST(FileLists, NameAcrossBlockBoundary) {
  TempDir dir;
  std::string text;
  int files = 0;
  // Fills the block with short lines up to about 40 bytes before its end, leaving room for a
  // padding name that fixes the exact offset.
  while (text.size() < kFileListBlock - 40) {
    text += "./d/f" + std::to_string(files++) + "\n";
  }
  text += std::string(kFileListBlock - 8 - text.size(), 'p');  // padding name
  text += "\n\n";                                              // an empty line
  // The padding ends 8 bytes before the block's end and the two newlines take 2 of them, so this
  // 34-byte name starts 6 bytes before the boundary: "./e/ss" lies in the first block and 28 bytes
  // in the next.
  const std::string spanning = "./e/" + std::string(30, 's');  // crosses the boundary
  text += spanning + "\n./a\n";
  ASSERT_GT(text.size(), kFileListBlock);
  int64_t count = 0;
  std::vector<std::string> out = ReadList(dir, text, &count);
  // The three extra names are the padding, the spanning name and "./a". The empty line adds
  // nothing.
  EXPECT_EQ(count, files + 3);
  ASSERT_GE(out.size(), 3u);
  EXPECT_EQ(out[0], "/a");
  EXPECT_EQ(out.back(), "/e/" + std::string(30, 's'));
  // Index 1 is left to the padding name, which has no folder and so sorts with the top-level
  // files, ahead of everything under "/d".
  EXPECT_EQ(out[2], "/d/f0");
}

TEST(FileLists, LongNamesAndSizeCap) {
  TempDir dir;
  int64_t count = 0;
  const std::string name2000 = "./" + std::string(2000, 'n');
  EXPECT_EQ(ReadList(dir, name2000 + "\n", &count),
            std::vector<std::string>{"/" + name2000.substr(2)});
  // One name beyond the limit fails the whole read; it is neither cut short nor skipped.
  ReadList(dir, "./" + std::string(kFileListMaxName + 10, 'n') + "\n", &count);
  EXPECT_EQ(count, -1);
  EXPECT_EQ(errno, ENAMETOOLONG);
  // The text is 8 bytes and the cap 4. The first name alone would fit, but a file over the cap is
  // refused as a whole.
  ReadList(dir, "./a\n./b\n", &count, 4);
  EXPECT_EQ(count, -1);
  EXPECT_EQ(errno, EFBIG);
}

TEST(FileLists, FileSetAndArguments) {
  using V = std::vector<std::string>;
  // Each ">" ends a value and text after the last one is dropped. So "p2" counts only once it has
  // its own ">", a lone ">" is one empty value, and no separator means no values.
  EXPECT_EQ(SplitFileSet("p1>p2"), (V{"p1"}));
  EXPECT_EQ(SplitFileSet("p1>p2>"), (V{"p1", "p2"}));
  EXPECT_EQ(SplitFileSet(">"), (V{""}));
  EXPECT_TRUE(SplitFileSet("no separator").empty());
  // The 12 bytes hold "cat", an empty argument, "a\xff" and an unterminated "rest". Empty
  // arguments are kept, the unterminated end is dropped, and bytes that are not ASCII pass through
  // unchanged.
  EXPECT_EQ(SplitArguments(std::string("cat\0\0a\xff\0rest", 12)), (V{"cat", "", "a\xff"}));
}

TEST(FileLists, OnlyTheOwnerOrRootSteersAProcess) {
  if (getuid() != 0) {
    GTEST_SKIP() << "needs root to start a process under another uid";
  }
  const uid_t other = 65534;
  ArgvProcess child(other, "/", {"sleeper", "-c", "sleep 30; exit 0"});
  ASSERT_GT(child.pid(), 0);
  // Checked first, so a child that did not change its uid stops the test here and does not distort
  // the table below.
  ASSERT_EQ(ProcessOwnerUid(child.pid()), other);
  struct Case {
    int64_t caller;
    bool allowed;
  };
  // Root and the owner are allowed, another uid is refused, and so is -1, which is no user. The
  // caller is a 64-bit signed value so that -1 stays distinct from real uids.
  const Case kCases[] = {{0, true}, {other, true}, {1000, false}, {-1, false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.caller);
    EXPECT_EQ(MayCommandProcess(c.caller, static_cast<uint64_t>(child.pid())), c.allowed);
  }
  // The test itself runs as root, so its own process is out of reach for the other uid.
  EXPECT_FALSE(MayCommandProcess(other, static_cast<uint64_t>(getpid())));
  EXPECT_FALSE(MayCommandProcess(other, 0));
}

// A list path named by another process: relative to that process's directory, never through
// a final link, only when owned by the process's uid.
TEST(FileLists, OpenProcessFileChecks) {
  if (getuid() != 0) {
    GTEST_SKIP() << "needs root to change file owners";
  }
  TempDir dir;
  dir.Write("work/list", "./a\n");
  dir.Write("work/foreign", "./a\n");
  // The child runs as uid 0, so a file owned by 65534 does not belong to it and must give EACCES.
  ASSERT_EQ(chown((dir.path() + "/work/foreign").c_str(), 65534, 65534), 0);
  // The link points at a file that opens by its own name, so ELOOP can only be due to the link.
  ASSERT_EQ(symlink("list", (dir.path() + "/work/link").c_str()), 0);
  dir.MakeDir("work/sub");
  // Its working directory is "work", which differs from the test's own, so the relative names
  // resolve only if the child's directory is used.
  ArgvProcess child(0, dir.path() + "/work", {"sleeper", "-c", "sleep 30; exit 0"});
  struct Case {
    std::string path;
    int error;  // 0: opens
  };
  const Case kCases[] = {
      {"list", 0},     {dir.path() + "/work/list", 0},
      {"link", ELOOP}, {"foreign", EACCES},
      {"sub", EINVAL}, {"missing", ENOENT},
      {"", ENOENT},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    errno = 0;
    const int fd = OpenProcessFile(child.pid(), c.path);
    if (c.error == 0) {
      EXPECT_GE(fd, 0);
    } else {
      EXPECT_EQ(fd, -1);
      EXPECT_EQ(errno, c.error);
    }
    // Closes whatever was opened, also in a case that expected an error, so a failing check does
    // not leak a descriptor into the next cases.
    if (fd >= 0) {
      close(fd);
    }
  }
}

TEST(SequentialNames, SplitAndDetect) {
  SequentialNameDetector detector;
  struct Split {
    const char* name;
    bool match;
    const char* prefix;
    int32_t number;
  };
  // The number is the run of digits right before a single extension. The prefix may be empty and
  // leading zeros are dropped. Two extensions, none, or a number above 2147483647 mean no match.
  const Split kSplits[] = {
      {"frame0001.dpx", true, "frame", 1},
      {"0001.dpx", true, "", 1},
      {"shot10.dpx", true, "shot", 10},
      {"frame1.tar.gz", false, "", 0},
      {"frame1", false, "", 0},
      {"f2147483648.exr", false, "", 0},
      {"f2147483647.exr", true, "f", 2147483647},
  };
  for (const Split& s : kSplits) {
    SCOPED_TRACE(s.name);
    std::string prefix;
    int32_t number = 0;
    EXPECT_EQ(detector.SplitNumberedName(s.name, &prefix, &number), s.match);
    if (s.match) {
      EXPECT_EQ(prefix, s.prefix);
      EXPECT_EQ(number, s.number);
    }
  }
  struct Sequence {
    std::vector<std::string> pushes;
    bool detected;
  };
  // Three consecutive numbers are enough for a fresh detector. After the gap between 2 and 4, the
  // run 4 to 7 is still refused and 8 completes it. A changed extension does not break a sequence,
  // but a changed folder does, and so does a number too large to split.
  const Sequence kSequences[] = {
      {{"/d/f1.exr", "/d/f2.exr"}, false},
      {{"/d/f1.exr", "/d/f2.exr", "/d/f3.exr"}, true},
      {{"/d/f1.exr", "/d/f2.exr", "/d/f4.exr", "/d/f5.exr", "/d/f6.exr"}, false},
      {{"/d/f1.exr", "/d/f2.exr", "/d/f4.exr", "/d/f5.exr", "/d/f6.exr", "/d/f7.exr"}, false},
      {{"/d/f1.exr", "/d/f2.exr", "/d/f4.exr", "/d/f5.exr", "/d/f6.exr", "/d/f7.exr", "/d/f8.exr"},
       true},
      {{"/d/shot9.dpx", "/d/shot10.dpx", "/d/shot11.exr"}, true},
      {{"/d/f1.exr", "/e/f2.exr", "/d/f3.exr"}, false},
      {{"/d/0001.dpx", "/d/0002.dpx", "/d/0003.dpx"}, true},
      {{"/d/f2147483646.x", "/d/f2147483647.x", "/d/f2147483648.x"}, false},
  };
  for (const Sequence& s : kSequences) {
    SCOPED_TRACE(s.pushes.back());
    // Pushed names build up state, so each sequence needs its own detector.
    SequentialNameDetector fresh;
    for (const auto& p : s.pushes) {
      fresh.Push(p);
    }
    EXPECT_EQ(fresh.IsNumberedSequence(), s.detected);
  }
}

}  // namespace
}  // namespace tovi
