/*
 * Exercises EnvStore first through separate store objects and then through the process-wide
 * instance. The store tests follow a variable from loading or setting, through reads and removal,
 * to the merge into a list meant for a new program, and check the flags that record where a value
 * came from. One test reads while a second thread writes. The last test hands the merged list to a
 * real child and compares what the child prints with the unchanged environment of this process.
 */
#include "platform/win32/EnvStore.h"

#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tovi::win32 {
namespace {

// A mutable environment block ("name=value" texts and a final null) built from literals.
class Block {
 public:
  // texts_ is filled completely before addresses are taken, because pointers_ refers to the
  // strings' own buffers. Adding to texts_ later could move those buffers and leave the pointers
  // dangling.
  Block(std::initializer_list<const char*> entries) : texts_(entries.begin(), entries.end()) {
    for (std::string& text : texts_) {
      pointers_.push_back(text.data());
    }
    pointers_.push_back(nullptr);
  }
  char* const* get() const { return pointers_.data(); }
  EnvList List() const { return EnvList(pointers_.begin(), pointers_.end()); }

 private:
  std::vector<std::string> texts_;
  std::vector<char*> pointers_;
};

// Shows a null pointer as "(null)", so an expected list can also state where the terminator
// stands.
std::vector<std::string> Texts(const EnvList& list) {
  std::vector<std::string> out;
  for (const char* entry : list) {
    out.push_back(entry == nullptr ? "(null)" : entry);
  }
  return out;
}

TEST(EnvStoreTest, LoadKeepsTheLaterDuplicateAndSkipsEntriesWithoutEquals) {
  // The flags carry the entry's position in the block, with "junk" counted: the second A sits at
  // index 3, hence kEnvLoaded + 3. A count of 2 stops after "junk", so A stays "1" at index 0 and
  // B is not reached. B's value "x=y" shows that the name ends at the first equals sign.
  Block block{"A=1", "junk", "B=x=y", "A=2", "C="};
  struct Case {
    size_t count;
    bool reset;
    const char* a;  // null = missing
    uint32_t a_flags;
    const char* b;
  };
  const Case kCases[] = {
      {kEnvWholeBlock, false, "2", kEnvLoaded + 3, "x=y"},
      {2, true, "1", kEnvLoaded + 0, nullptr},
      {0, true, nullptr, 0, nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.count);
    EnvStore store;
    store.SetEnv("OLD", "kept unless reset", 0);
    store.LoadEnvMap(block.get(), c.count, c.reset);
    // OLD is set before the load, so it survives exactly in the case that does not reset the
    // store.
    EXPECT_EQ(store.Find("OLD").has_value(), !c.reset);
    EXPECT_FALSE(store.Find("junk").has_value());
    std::optional<EnvEntry> a = store.Find("A");
    ASSERT_EQ(a.has_value(), c.a != nullptr);
    if (a) {
      EXPECT_EQ(a->value, c.a);
      EXPECT_EQ(a->flags, c.a_flags);
    }
    EXPECT_EQ(store.getEnvCopy("B"), c.b ? std::optional<std::string>(c.b) : std::nullopt);
  }
}

TEST(EnvStoreTest, GetEnvReportsItsOutcomeAndMarksReads) {
  EnvStore store;
  store.SetEnv("SET", "v", kEnvSetByAttribute);
  store.SetEnv("GONE", "old", 0);
  store.UnSetEnv("GONE", kEnvSetByProcess);
  store.UnSetEnv("NEVER", kEnvSetByProcess);  // creates nothing
  EXPECT_FALSE(store.Find("NEVER").has_value());
  // Removal keeps the entry and marks it kEnvRemoved. That is how GetEnv can answer "<deleted>"
  // for GONE but "<not found>" for NEVER.
  EXPECT_EQ(store.Find("GONE")->flags, kEnvSetByProcess | kEnvRemoved);

  struct Case {
    const char* name;
    std::optional<std::string> value;
    const char* outcome;
  };
  const Case kCases[] = {
      {"SET", "v", "<found>"},
      {"GONE", std::nullopt, "<deleted>"},
      {"NEVER", std::nullopt, "<not found>"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(store.GetEnv(c.name), c.value);
    EnvLastOperation last = store.LastOperation();
    EXPECT_EQ(last.name, "GetEnv");
    EXPECT_EQ(last.text, c.outcome);
    EXPECT_EQ(last.thread_id, static_cast<uint64_t>(gettid()));
  }
  // The read mark is added to the existing flags and does not replace them.
  EXPECT_EQ(store.Find("SET")->flags, kEnvSetByAttribute | kEnvRead);

  // A copy does not count as a read.
  store.SetEnv("COPIED", "c", 0);
  EXPECT_EQ(store.getEnvCopy("COPIED"), "c");
  EXPECT_EQ(store.Find("COPIED")->flags, 0u);
  EXPECT_EQ(store.getEnvCopy("GONE"), std::nullopt);
}

TEST(EnvStoreTest, SetEnvWithTheSameValueOnlyChangesTheFlags) {
  EnvStore store;
  store.SetEnv("V", "same", kEnvLoaded);
  store.SetEnv("V", "same", kEnvSetByAttribute);
  EXPECT_EQ(store.Find("V")->value, "same");
  // The new flags replace the old ones, even though the value is unchanged: kEnvLoaded is gone.
  EXPECT_EQ(store.Find("V")->flags, kEnvSetByAttribute);
  // A null value leaves the entry findable but without a value, so GetEnv reports nothing for it.
  store.SetEnv("V", nullptr, kEnvSetByAttribute);
  EXPECT_FALSE(store.Find("V")->value.has_value());
  EXPECT_EQ(store.GetEnv("V"), std::nullopt);
  store.SetEnv("V", "back", 0);  // also revives a removed entry
  EXPECT_EQ(store.GetEnv("V"), "back");
}

TEST(EnvStoreTest, ReadersGetWholeValuesWhileAnotherThreadSetsTheVariable) {
  // Readers used to get the stored buffer itself, which the next SetEnv freed. Each reader
  // result must be one of the two values written, intact.
  EnvStore store;
  const std::string kShort = "short";
  // The two values differ in length and in characters, so a shortened or mixed copy equals neither
  // of them.
  const std::string kLong(4096, 'L');
  store.SetEnv("RACE", kShort.c_str(), 0);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; i < 20000 && !stop.load(); ++i) {
      store.SetEnv("RACE", (i % 2 == 0 ? kLong : kShort).c_str(), 0);
    }
    stop.store(true);
  });
  size_t bad = 0;
  size_t reads = 0;
  // The second condition guarantees at least one read even if the writer finishes before this loop
  // starts. Only this thread touches the two counters, so they need no atomics.
  while (!stop.load() || reads == 0) {
    std::optional<std::string> value = store.GetEnv("RACE");
    ++reads;
    if (!value || (*value != kShort && *value != kLong)) {
      ++bad;
    }
  }
  writer.join();
  EXPECT_EQ(bad, 0u) << "after " << reads << " reads";
}

TEST(EnvStoreTest, AddToExecEnvironMergesOnlyProcessLevelChanges) {
  EnvStore store;
  // Flags decide what reaches the list: NEW, KEEP and the two removals are process-level, while
  // LOCAL is not and must not appear. ABSENT is removed in the store but is in none of the lists,
  // so its removal must have no effect.
  store.SetEnv("NEW", "n", kEnvSetByProcess);
  store.SetEnv("KEEP", "changed", kEnvSetByProcess);
  store.SetEnv("LOCAL", "not for children", kEnvSetByAttribute);
  store.SetEnv("DROP", "x", 0);
  store.UnSetEnv("DROP", kEnvSetByProcess);
  store.SetEnv("ABSENT", "x", 0);
  store.UnSetEnv("ABSENT", kEnvSetByProcess);

  struct Case {
    const char* name;
    std::vector<const char*> entries;
    bool trailing_null;
    std::vector<std::string> expected;
  };
  // In the first case DROP disappears, KEEP is replaced at its own place, PATH stays, and NEW goes
  // in before the terminator. Names missing from the list are expected in the order KEEP, NEW,
  // although NEW was set first. With KEEP listed twice, the first place is kept and the second is
  // dropped.
  const Case kCases[] = {
      {"null-terminated list",
       {"DROP=old", "KEEP=orig", "PATH=/bin"},
       true,
       {"KEEP=changed", "PATH=/bin", "NEW=n", "(null)"}},
      {"list without a final null",
       {"PATH=/bin"},
       false,
       {"PATH=/bin", "KEEP=changed", "NEW=n", "(null)"}},
      {"a name listed twice leaves one entry",
       {"KEEP=a", "DROP=1", "KEEP=b", "DROP=2"},
       true,
       {"KEEP=changed", "NEW=n", "(null)"}},
      {"empty list", {}, false, {"KEEP=changed", "NEW=n", "(null)"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The list holds bare pointers into these strings, so they must stay alive and unmoved until
    // the result has been compared.
    std::vector<std::string> texts(c.entries.begin(), c.entries.end());
    EnvList list;
    for (std::string& text : texts) {
      list.push_back(text.data());
    }
    if (c.trailing_null) {
      list.push_back(nullptr);
    }
    EnvStringStore strings;
    // The returned count includes the final null: three variables and the terminator give 4 in the
    // first case.
    EXPECT_EQ(store.AddToExecEnviron(&list, &strings), c.expected.size());
    EXPECT_EQ(Texts(list), c.expected);
  }
}

TEST(EnvStoreTest, ClosedStoreFallsBackToTheProcessEnvironment) {
  const char* kName = "QB_ENVSTORE_CLOSED_TEST";
  // The process and the store hold different values for the same name, so the text returned tells
  // which of them answered.
  setenv(kName, "from the process", 1);
  EnvStore store;
  store.SetEnv(kName, "from the store", 0);
  EXPECT_EQ(store.GetEnv(kName), "from the store");
  store.Close();
  EXPECT_FALSE(store.Enabled());
  store.SetEnv("IGNORED", "x", 0);
  EXPECT_FALSE(store.Find("IGNORED").has_value());
  EXPECT_EQ(store.GetEnv(kName), "from the process");
  // Cleared first, so that ENOENT can only come from the lookup that follows.
  errno = 0;
  EXPECT_EQ(store.GetEnv("QB_ENVSTORE_NEVER_SET"), std::nullopt);
  EXPECT_EQ(errno, ENOENT);
  unsetenv(kName);
}

// The process store through its process-level entry points, down to a real child program.
TEST(EnvStoreProcessTest, ChildSeesStoreChangesButTheProcessDoesNot) {
  setenv("QB_ENV_CHILD_REMOVED", "present in the process", 1);
  setenv("QB_ENV_CHILD_REPLACED", "old", 1);
  EnvStore::Instance();  // loads the process environment, with the two variables
  EXPECT_EQ(EnvStoreSet("QB_ENV_CHILD_ADDED", "added"), 0);
  EXPECT_EQ(EnvStoreSet("QB_ENV_CHILD_REPLACED", "new"), 0);
  EXPECT_EQ(EnvStoreUnset("QB_ENV_CHILD_REMOVED"), 0);

  EXPECT_EQ(EnvStoreGet("QB_ENV_CHILD_ADDED"), "added");
  // Setting a variable in the store leaves getenv's view alone: the added name is missing there
  // and the replaced one still reads "old".
  EXPECT_EQ(std::getenv("QB_ENV_CHILD_ADDED"), nullptr);
  EXPECT_STREQ(std::getenv("QB_ENV_CHILD_REPLACED"), "old");
  EXPECT_EQ(EnvStoreGet("QB_ENV_CHILD_REMOVED"), std::nullopt);

  EnvList list;
  EnvStringStore strings;
  char** child_env = EnvStoreBuildChildEnvironment(&list, &strings, EnvStore::GetProcessEnviron());
  ASSERT_FALSE(list.empty());
  EXPECT_EQ(list.back(), nullptr);

  int pipe_fds[2];
  // Close-on-exec shuts both original pipe ends in the child. The copy that dup2 makes on standard
  // output does not inherit that flag and stays open.
  ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  char arg0[] = "env";
  // Run without arguments, env prints its environment, one variable per line.
  char* argv[] = {arg0, nullptr};
  pid_t pid = 0;
  int spawned = posix_spawn(&pid, "/usr/bin/env", &actions, nullptr, argv, child_env);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's write end has to be closed before reading. While it is open, read would not
  // report end of file and the loop below would hang.
  close(pipe_fds[1]);
  ASSERT_EQ(spawned, 0);
  std::string output;
  char buffer[4096];
  ssize_t got;
  while ((got = read(pipe_fds[0], buffer, sizeof(buffer))) > 0) {
    output.append(buffer, static_cast<size_t>(got));
  }
  close(pipe_fds[0]);
  int status = 0;
  // The child is waited for after its output is drained. Waiting first could block both sides if
  // the output were larger than the pipe's buffer.
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  std::set<std::string> lines;
  size_t start = 0;
  // Whole lines are collected, so the checks below match name and value exactly and not a part of
  // a longer entry.
  for (size_t end; (end = output.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.insert(output.substr(start, end - start));
  }
  EXPECT_TRUE(lines.count("QB_ENV_CHILD_ADDED=added"));
  EXPECT_TRUE(lines.count("QB_ENV_CHILD_REPLACED=new"));
  EXPECT_FALSE(lines.count("QB_ENV_CHILD_REPLACED=old"));
  EXPECT_FALSE(lines.count("QB_ENV_CHILD_REMOVED=present in the process"));
  EXPECT_TRUE(lines.count("PATH=" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "")) ||
              std::getenv("PATH") == nullptr);
  unsetenv("QB_ENV_CHILD_REMOVED");
  unsetenv("QB_ENV_CHILD_REPLACED");
}

}  // namespace
}  // namespace tovi::win32
