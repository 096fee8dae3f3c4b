// The core's small services: number parsing, chunk size, path splitting, letter lists, the
// internals cache and the periodic thread.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "tovifs/alternatefs/CoreUtilities.h"
#include "tovifs/alternatefs/InternalsCache.h"
#include "tovifs/alternatefs/LetterList.h"
#include "tovifs/alternatefs/PeriodicThread.h"
#include "tovifs/foundation/CLOUDURI.h"

namespace tovi {
namespace {

// Checks helpers that stand on their own, without a core: text goes in and a number, a split path,
// a joined address or a map comes out, mostly through tables of inputs and expected results. The
// edge rows matter as much as the plain ones, since they fix what happens to empty, malformed and
// overflowing text. The last two tests cover objects with state, a keyed record cache and a
// repeating thread, where the order of calls decides the result.
TEST(GetDownloadChunkSizeTest, ClampsAndDefaults) {
  struct Case {
    const char* value;  // null: unset
    uint32_t bytes;
  };
  // Values are in MiB, held between 1 and 16, with 8 when the variable is unset or has no leading
  // digits. So "0" rises to 1, "17" falls to 16 and "4x" is read as 4. A negative or overflowing
  // number ends at the upper limit, not at the default.
  const Case kCases[] = {
      {nullptr, 8u << 20}, {"0", 1u << 20},  {"3", 3u << 20},   {"16", 16u << 20},
      {"17", 16u << 20},   {"abc", 8u << 20}, {"99999999999999999999", 16u << 20},
      {"-1", 16u << 20},   {"4x", 4u << 20},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.value != nullptr ? c.value : "(unset)");
    if (c.value == nullptr) {
      unsetenv("TOVI_DL_CHUNK_SZ");
    } else {
      setenv("TOVI_DL_CHUNK_SZ", c.value, 1);
    }
    EXPECT_EQ(GetDownloadChunkSize(), c.bytes);
  }
  unsetenv("TOVI_DL_CHUNK_SZ");
}

TEST(StrToULongTest, ParsesAndThrows) {
  EXPECT_EQ(StrToULong(" 42"), 42u);
  EXPECT_EQ(StrToULong("18446744073709551615"), ~uint64_t{0});
  EXPECT_THROW(StrToULong(""), std::invalid_argument);
  EXPECT_THROW(StrToULong("x"), std::invalid_argument);
  EXPECT_THROW(StrToULong("18446744073709551616"), std::out_of_range);
  // A successful parse must leave the caller's errno alone. EMFILE is planted first, so a helper
  // that cleared errno to detect overflow without restoring it would fail here.
  errno = EMFILE;
  EXPECT_EQ(StrToULong("7"), 7u);
  EXPECT_EQ(errno, EMFILE);
}

TEST(SplitPathDirFileTest, SplitsAtLastSeparator) {
  struct Case {
    const char* path;
    const char* dir;
    const char* name;
    bool result;
  };
  // The root keeps its slash, so "/x" splits into "/" and "x". A trailing separator gives an empty
  // name and false. Text without a separator comes back as both directory and name, so callers
  // can't take the directory part as an existing parent.
  const Case kCases[] = {
      {"/b/dir/x.txt", "/b/dir", "x.txt", true}, {"/x", "/", "x", true},
      {"/a/b/", "/a/b", "", false},               {"tovi/s3/b", "tovi/s3", "b", true},
      {"plain", "plain", "plain", true},          {"\\a\\b", "\\a", "b", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    std::string dir;
    std::string name;
    EXPECT_EQ(SplitPathDirFile(c.path, &dir, &name, false), c.result);
    EXPECT_EQ(dir, c.dir);
    EXPECT_EQ(name, c.name);
  }
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
  std::string dir;
  std::string name;
  // The last argument makes a relative path absolute against the working directory before the
  // split.
  EXPECT_TRUE(SplitPathDirFile("d/f", &dir, &name, true));
  EXPECT_EQ(dir, std::string(cwd) + "/d");
  EXPECT_EQ(name, "f");
}

TEST(CloudUriToFullStringTest, JoinsPrefixAndName) {
  struct Case {
    const char* prefix;
    const char* name;
    const char* text;
  };
  // Exactly one slash stands between bucket, prefix and name, whichever side brings it: "a/b" and
  // "a/b/" give the same text, and a prefix of "/" adds no second slash.
  const Case kCases[] = {
      {"a/b/", "c", "s3://bkt/a/b/c"},
      {"a/b", "c", "s3://bkt/a/b/c"},
      {"", "/c", "s3://bkt/c"},
      {"/", "c", "s3://bkt/c"},
      {"/", "", "s3://bkt/"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.prefix << " + " << c.name);
    CLOUDURI location;
    location.scheme = "s3";
    location.bucket = "bkt";
    location.prefix = c.prefix;
    location.name = c.name;
    EXPECT_EQ(CloudUriToFullString(location), c.text);
  }
}

TEST(LetterListTest, NumbersAndTexts) {
  struct NumberCase {
    const char* text;
    int result;
  };
  // In these rows the result counts the accepted entries, or, if none is accepted, the refused
  // ones as a negative number. "P:10;X:abc;F:0x20" gives 2, as X has no number; "Q:0" gives -1, as
  // zero is refused. Empty pieces between semicolons count for nothing.
  const NumberCase kNumbers[] = {
      {"P:10;X:abc;F:0x20", 2}, {"Q:0", -1}, {"", 0}, {"abc;def", -2}, {";;P:1;;", 1},
  };
  for (const NumberCase& c : kNumbers) {
    SCOPED_TRACE(c.text);
    std::map<char, uint64_t> values;
    EXPECT_EQ(ParseLetterNumberList(c.text, &values), c.result);
  }
  std::map<char, uint64_t> numbers;
  ParseLetterNumberList("P:10;X:abc;F:0x20", &numbers);
  EXPECT_EQ(numbers['P'], 10u);
  EXPECT_EQ(numbers['F'], 32u);
  EXPECT_EQ(numbers.count('X'), 0u);
  EXPECT_EQ(ParseLetterNumberList(nullptr, &numbers), 0);

  std::map<char, std::string> texts;
  // Length 0 means the whole text. Unlike the number list, an empty value is accepted and stored,
  // so "a:" counts.
  EXPECT_EQ(ParseLetterStringList("a:;b:xy", 0, &texts), 2);
  EXPECT_EQ(texts['a'], "");
  EXPECT_EQ(texts['b'], "xy");
  // The length bounds the walk: only "a:1" is seen.
  std::map<char, std::string> bounded;
  EXPECT_EQ(ParseLetterStringList("a:1;b:2", 3, &bounded), 1);
  EXPECT_EQ(bounded.count('b'), 0u);
}

TEST(InternalsCacheTest, MarkIsNeverPartOfTheValue) {
  InternalsCache cache;
  InternalsRecord record{4096, 1700000000, 1234};
  cache.Store("/d", "plain", record, false);
  cache.Store("/d", "marked", record, true);
  InternalsRecord out;
  // Starts as true so that the first lookup has to write false itself. A failed lookup also resets
  // it, as the "other" key shows, and the last call passes null for a caller that doesn't need the
  // mark.
  bool marked = true;
  ASSERT_TRUE(cache.Lookup("/d", "plain", &out, &marked));
  EXPECT_FALSE(marked);
  EXPECT_EQ(out.p, 4096u);
  ASSERT_TRUE(cache.Lookup("/d", "marked", &out, &marked));
  EXPECT_TRUE(marked);
  EXPECT_EQ(out.p, 4096u);
  EXPECT_FALSE(cache.Lookup("/d", "other", &out, &marked));
  EXPECT_FALSE(marked);
  cache.Clear();
  EXPECT_FALSE(cache.Lookup("/d", "plain", &out, nullptr));
}

TEST(PeriodicThreadTest, RunsUntilStoppedAndStopWithoutStartReturns) {
  PeriodicThread idle;
  idle.Stop();  // never started: returns at once

  PeriodicThread thread;
  std::atomic<int> runs{0};
  thread.Start(1, [&] { runs.fetch_add(1); });
  // Waits up to about 10 seconds for three runs, so a slow machine doesn't fail the test.
  for (int i = 0; i < 5000 && runs.load() < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // Stop must come before runs leaves scope: the callback holds a reference to it, and runs is
  // destroyed before thread. The count is read after Stop and must not move during the next 20 ms.
  thread.Stop();
  int after_stop = runs.load();
  EXPECT_GE(after_stop, 3);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(runs.load(), after_stop);
}

}  // namespace
}  // namespace tovi
