// The process-wide store: its private location, its one-time creation, shutdown and the fork
// hooks. Each case runs in a child process of its own, because the store is process-wide.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "common/SharePersist/SharePersist.h"
#include "common/SharePersist/SpDirRecord.h"
#include "common/SharePersist/SpRecordBase.h"
#include "common/SharePersist/tests/SpTestSupport.h"
#include "tovifs/foundation/OptionSet.h"
#include "tovifs/foundation/ProcessLogger.h"

namespace tovi {
namespace {

using test::Child;

// Rebuilds by hand the two-level path the store is expected to make below a list entry, so a
// change to the naming shows up as a failing test. The user id goes in twice: host "h1" and uid
// 1000 give "tovi.db64.uid.h1.1000.1000/persist".
std::string Subdirectory() {
  char host[129] = {};
  // One byte less than the buffer is offered, so the zeroed last byte still ends the string if a
  // long host name is cut without a terminator.
  gethostname(host, sizeof(host) - 1);
  const std::string uid = std::to_string(getuid());
  return "tovi.db64.uid." + std::string(host) + "." + uid + "." + uid + "/persist";
}

bool IsPrivateDir(const std::string& path) {
  // lstat does not follow a symbolic link, so a link to a private directory fails the S_ISDIR
  // test. The mode must be exactly 0700; a stricter one such as 0500 fails too.
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & 0777) == 0700;
}

// Runs `body` in a child with standard error sent to `err_file`; returns the exit status.
int RunIsolated(const std::string& err_file, const std::function<int()>& body) {
  // The redirection happens inside the child, so the test process keeps its own standard error.
  // O_TRUNC empties the file on each run, which lets several cases share one name.
  Child child([&](Child&) {
    int fd = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd >= 0)
      dup2(fd, 2);
    return body();
  });
  return child.Wait();
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  // The search resumes one character after each match, so overlapping matches count: "aa" occurs
  // twice in "aaa".
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
    ++n;
  return n;
}

TEST(SharePersistInst, DefaultPathUsesThePrivateDirectoryOfTheList) {
  test::TempDir dir;
  const std::string base = dir.Sub("base");
  mkdir(base.c_str(), 0700);
  // Each check returns its own number, so the exit status in the failure message tells which step
  // broke; 0 means all passed.
  const int rc = RunIsolated(dir.Sub("err"), [&] {
    // The first entry does not exist, so the path checked below can only match if the list is
    // searched past it.
    SetPersistDirectoryList(dir.Sub("missing") + ";" + base);
    const std::string path = SharePersist::DefaultPath();
    if (path != base + "/" + Subdirectory())
      return 1;
    // Both levels must be private: the path itself and its parent, found by cutting the last
    // "/persist".
    if (!IsPrivateDir(path) || !IsPrivateDir(path.substr(0, path.rfind('/'))))
      return 2;
    if (SharePersist::DefaultPath() != path)
      return 3;  // computed once
    return 0;
  });
  EXPECT_EQ(rc, 0);
}

TEST(SharePersistInst, SharedOrRelativeListEntriesAreNotUsed) {
  test::TempDir dir;
  const std::string shared = dir.Sub("shared");
  mkdir(shared.c_str(), 0777);
  // mkdir applies the umask to its mode, so the wide permissions have to be set again with chmod.
  chmod(shared.c_str(), 01777);  // like /tmp
  const std::string planted = dir.Sub("planted");
  mkdir(planted.c_str(), 0700);
  // A directory of the expected name that is writable by others is not taken over.
  const std::string name = Subdirectory();
  const std::string top = planted + "/" + name.substr(0, name.find('/'));
  mkdir(top.c_str(), 0777);
  chmod(top.c_str(), 0777);
  struct Case {
    const char* label;
    std::string list;
    std::string refused;
  };
  const Case kCases[] = {
      {"shared", shared, shared},
      {"relative first", "relative-entry;" + shared, shared},
      {"planted subdirectory", planted, planted},
  };
  // Created in the working directory, which the child inherits, so the relative entry names a real
  // directory.
  mkdir("relative-entry", 0700);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    const int rc = RunIsolated(dir.Sub("err"), [&] {
      SetPersistDirectoryList(c.list);
      const std::string path = SharePersist::DefaultPath();
      // rfind with position 0 is a "starts with" test: the case fails only if the path lies under
      // the refused directory. Where the store goes instead is left open.
      return path.rfind(c.refused, 0) == 0 ? 1 : 0;
    });
    EXPECT_EQ(rc, 0);
  }
  rmdir("relative-entry");
}

// A store directory that others may write is not used, and the ERROR line names it and says
// why (the open only said "common path is blank?").
TEST(SharePersistInst, ARefusedStoreDirectoryIsNamedWithTheReason) {
  test::TempDir dir;
  const std::string name = Subdirectory();
  struct Case {
    const char* label;
    std::string refused;  // the directory made writable by all
  };
  const Case kCases[] = {
      {"top of the store's directories", name.substr(0, name.find('/'))},
      {"the persist directory itself", name},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    // Subtracting the array start gives the case's index, so the cases use "b0" and "b1" and the
    // permissions of one cannot affect the other.
    const std::string base = dir.Sub(std::string("b") + std::to_string(&c - kCases));
    ASSERT_EQ(mkdir(base.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((base + "/" + name.substr(0, name.find('/'))).c_str(), 0700), 0);
    const std::string refused = base + "/" + c.refused;
    // In the first case this directory was already made two lines above, so the call fails
    // harmlessly and its result is not checked. In the second it creates the persist directory
    // under a private top.
    mkdir(refused.c_str(), 0700);
    ASSERT_EQ(chmod(refused.c_str(), 0777), 0);
    const int rc = RunIsolated(dir.Sub("err"), [&] {
      SetPersistDirectoryList(base);
      return SharePersist::DefaultPath().rfind(base, 0) == 0 ? 1 : 0;
    });
    EXPECT_EQ(rc, 0);
    const std::string err = ReadFile(dir.Sub("err"));
    EXPECT_NE(err.find("refused the record store directory " + refused +
                       ": it may be written by other users"),
              std::string::npos)
        << err;
  }
}

TEST(SharePersistInst, OneStoreForAllThreadsAndANoteAfterShutdown) {
  test::TempDir dir;
  const std::string err = dir.Sub("err");
  const int rc = RunIsolated(err, [&] {
    SetPersistDirectoryList(dir.path());
    SharePersist* seen[4] = {};
    std::vector<std::thread> threads;
    // The threads race for the very first Inst() call. Each writes only its own slot, and the
    // slots are read after the joins, so no lock is needed.
    for (auto& s : seen)
      threads.emplace_back([&s] { s = SharePersist::Inst(); });
    for (auto& t : threads)
      t.join();
    for (auto* s : seen) {
      if (s == nullptr || s != seen[0])
        return 1;
    }
    if (!seen[0]->Good() || SharePersist::InstReason() != kDbWorking)
      return 2;
    // 101 is the first id of a new database, so this needs the fresh temporary directory and no
    // earlier draw.
    if (seen[0]->NextTransID() != 101)
      return 3;
    SharePersist::Shutdown();
    // After the shutdown Inst() still returns the same non-null object, only no longer good, so
    // callers holding the old pointer stay valid. The second call makes the count of one note
    // below meaningful.
    SharePersist* after = SharePersist::Inst();
    SharePersist::Inst();
    if (after != seen[0] || after->Good())
      return 4;
    if (after->NextTransID() != HideEnum::kNoTransID)
      return 5;
    SharePersist::Shutdown();  // a second shutdown does nothing
    return 0;
  });
  EXPECT_EQ(rc, 0);
  const std::string text = ReadFile(err);
  EXPECT_EQ(Count(text,
                  "SharePersist::Inst has been closed. DB accesses will fail. Reason: 8 "
                  "DB_SHUTDOWN_FINAL: "),
            1u)
      << text;
}

// Options parsed after the store started (a keyword that applies, a "+reset", a TOVI_OPTIONS
// set through the volume) reach its expiry unit and clean-up limits.
TEST(SharePersistInst, OptionsParsedAfterTheStartReachTheStore) {
  test::TempDir dir;
  const std::string reset_file = dir.Sub("reset.opts");
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before the child reads it.
  std::ofstream(reset_file) << "clouddirtimeout=9\n";
  const int rc = RunIsolated(dir.Sub("err"), [&] {
    SetPersistDirectoryList(dir.path());
    // The store has to be running before the first ParseOptions, or the test would only show that
    // options are read at the start.
    if (SharePersist::Inst() == nullptr || !SharePersist::Inst()->Good())
      return 1;
    OptionSet& options = OptionSet::Global();
    options.ParseOptions("clouddirtimeout=7 cachecleansearch=11 cachecleandelete=3", false, true);
    if (ExpiryBaseUnit() != 7000)
      return 2;
    if (PersistCleanSteps() != 11 || PersistCleanKeys() != 3)
      return 3;
    // "+reset": each later string starts again from the defaults and the reset file.
    options.ParseOptions(("+reset=" + reset_file).c_str(), false, true);
    // This string names neither the timeout nor the limits. The timeout still becomes 9 from the
    // reset file, giving 9000, and the limits 11 and 3 fall back to the defaults because the file
    // does not set them.
    options.ParseOptions("uid=5", false, true);
    if (ExpiryBaseUnit() != 9000)
      return 4;
    const OptionSet& defaults = OptionSet::Defaults();
    if (PersistCleanSteps() != defaults.cachecleansearch ||
        PersistCleanKeys() != defaults.cachecleandelete)
      return 5;
    SharePersist::Shutdown();
    return 0;
  });
  EXPECT_EQ(rc, 0);
}

TEST(SharePersistInst, ForkedChildReopensTheStore) {
  test::TempDir dir;
  const int rc = RunIsolated(dir.Sub("err"), [&] {
    // Fork hooks before the store exists leave it uncreated and usable afterwards.
    SharePersistForkPrepare();
    SharePersistForkParent();
    SetPersistDirectoryList(dir.path());
    SharePersist* store = SharePersist::Inst();
    if (store == nullptr || !store->Good())
      return 1;
    const HideEnum::LxTransID before = store->NextTransID();
    auto rec = test::MakeRecord(kSpClassFileValue, 32, Now() + 600000, 1);  // not collectable
    if (!store->PutBase(before, SpKey128::FromPath(kSpClassFileValue, "/parent"),
                        test::AsRecord(rec)))
      return 2;
    // The hooks are called by hand around the fork: prepare before it, then one hook on each side
    // before that process uses the store again.
    SharePersistForkPrepare();
    pid_t pid = fork();
    if (pid == 0) {
      SharePersistForkChild();
      SharePersist* child_store = SharePersist::Inst();
      if (!child_store->Good() || !child_store->OwningProcess())
        _exit(10);
      // The child must continue above the id drawn before the fork, or parent and child could hand
      // out the same one.
      if (child_store->NextTransID() <= before)
        _exit(11);
      if (child_store->StartReadSession().Get(SpKey128::FromPath(kSpClassFileValue, "/parent")) ==
          nullptr)
        _exit(12);
      if (!child_store->PutBase(1, SpKey128::FromPath(kSpClassFileValue, "/child"),
                                test::AsRecord(rec)))
        _exit(13);
      // _exit ends the forked copy here; a return would carry it on into the rest of the enclosing
      // child's code.
      _exit(0);
    }
    SharePersistForkParent();
    int st = 0;
    waitpid(pid, &st, 0);
    // Adding 20 keeps the inner child's codes apart from the body's own: a lost "/parent" record
    // exits with 12 and is reported as 32, while 20 alone means a signal ended it.
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0)
      return 20 + (WIFEXITED(st) ? WEXITSTATUS(st) : 0);
    // The parent's write mutex was given back, and it sees the child's record.
    if (store->StartReadSession().Get(SpKey128::FromPath(kSpClassFileValue, "/child")) == nullptr)
      return 3;
    if (!store->PutBase(1, SpKey128::FromPath(kSpClassFileValue, "/after"), test::AsRecord(rec)))
      return 4;
    return 0;
  });
  EXPECT_EQ(rc, 0) << ReadFile(dir.Sub("err"));
}

TEST(SharePersistInst, LogLinesOfOpeningWritingAndTracking) {
  test::TempDir dir;
  const std::string err = dir.Sub("err");
  const std::string db = dir.Sub("db");
  mkdir(db.c_str(), 0700);
  const int rc = RunIsolated(err, [&] {
    setenv("TOVI_LOG", "debug", 1);
    CreateProcessLogger();
    {
      // The inner block closes the store before the logger is destroyed, so the "Closed DB" line
      // can still be written.
      SharePersist store(db, nullptr);
      if (!store.Good())
        return 1;
      SetDirRecordTrackingPatterns({"s3://b/t*"});
      SpDirRecord* r = SpDirRecord::New(5, "s3://b/tracked", "", 0, 0);
      const SpKey128 key = SpKey128::FromPath(kSpClassDirRecord, "s3://b/tracked");
      SpReadWriteSession s = store.StartReadWriteSession(HideEnum::kNoTransID, "test reason");
      if (!s.Put(key, &r->base) || s.GetDirRecordForUpdate(key) == nullptr)
        return 2;
      SpDirRecord::Delete(r);
    }
    DestroyProcessLogger();
    return 0;
  });
  ASSERT_EQ(rc, 0);
  const std::string text = ReadFile(err);
  const char* const kLines[] = {
      "primary record created so new DB - (with 0 records)",
      "DB: Created SpReadWriteSession because: test reason",
      "Tracking item s3://b/tracked When ST_GET,test reason:",
      "Detail level 0x00000000",
      "Closed DB",
  };
  for (const char* line : kLines) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
}

}  // namespace
}  // namespace tovi
