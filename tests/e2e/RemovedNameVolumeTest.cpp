// Names another client of the bucket removed (S3 on moto, Google on the project's GCS test
// server, Azure on Azurite): the objects are deleted with the service's own API, behind the
// mount, while it runs or while it is stopped. Once the bucket has said that an object is gone,
// the mount shows the name as gone everywhere (stat, open, the kernel's cached entry), a
// program reading it gets ENOENT, never ESTALE, and a create of the name makes a new object.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "tests/e2e/CloudBuckets.h"

namespace tovi::e2e {
namespace {

int StatErrno(const std::string& path, struct stat* st) {
  return stat(path.c_str(), st) == 0 ? 0 : errno;
}

int ReadErrno(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  char buf[256];
  const ssize_t n = read(fd, buf, sizeof buf);
  const int error = n < 0 ? errno : 0;
  close(fd);
  return error;
}

class RemovedNameTest : public ::testing::TestWithParam<Provider> {};

// The names in directory `dir` of the mount as ls shows them ("" when it fails).
std::string Listed(const MountedVolume& volume, const std::string& dir) {
  const ProgramResult r = RunProgram({"ls", volume.M(dir)});
  return r.status == 0 ? r.out : "<ls: " + r.err + ">";
}

// Four files are written, chmod 0666 and read on the mount; another client deletes them, while
// the mount runs or while it is stopped (a restart on the same record store follows). Then a
// rewrite (`echo x > f`), a touch (an open for create without truncation) and a read of three
// of them, each the first request after the delete or after a listing that no longer shows
// them: the rewrite and the touch make new objects, the read finds nothing (ENOENT, never
// ESTALE), and stat then finds the read name gone too; so does stat of the fourth once a
// listing of its directory did not show it, right after that listing: the kernel's cached
// attributes of a name a listing left out are gone before the listing returns. The mount's
// listings live 2 s here, so that one asks the bucket again soon; and its notifier thread (which
// has the kernel drop the names' entries, outside the listing) holds each gone name back 3 s,
// a test-only hold standing for a notifier that is late under load. In the "forgot" case the
// mount keeps no record of the names when the listing comes: a user's reset of the directory's
// cache drops them after the delete, as records that expired and were collected are (under
// load the records of "running-listed" are sometimes gone so), and then only the kernel still
// holds the names.
TEST_P(RemovedNameTest, ANameAnotherClientRemovedIsGoneAndCanBeMadeAgain) {
  struct Case {
    const char* dir;
    bool stopped;  // deleted while the mount is stopped
    bool listed;   // a listing that no longer shows the names comes first
    bool forgot;   // the mount's records of the directory are dropped after the delete
  };
  const Case kCases[] = {
      {"running-first", false, false, false},
      {"running-listed", false, true, false},
      {"running-forgot", false, true, true},
      {"stopped-first", true, false, false},
      {"stopped-listed", true, true, false},
  };
  CloudBucket bucket(GetParam(), "removed");
  ASSERT_EQ(bucket.problem(), "");
  auto view = bucket.View();
  std::string error;
  auto volume = bucket.Mount(
      &error, {"TOVI_OPTIONS=debugtest clouddirtimeout=2", "TOVI_TEST_HOLD_GONE_NAMES_MS=3000"});
  ASSERT_NE(volume, nullptr) << error;
  const std::vector<std::string> names = {"rewrite.txt", "touch.txt", "read.txt", "stat.txt"};
  const std::string old_bytes = "fourteen bytes";
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.dir);
    ASSERT_EQ(mkdir(volume->M(c.dir).c_str(), 0755), 0);
    for (const std::string& n : names) {
      const std::string path = volume->M(std::string(c.dir) + "/" + n);
      ASSERT_EQ(WriteErrno(path, O_WRONLY | O_CREAT | O_TRUNC, old_bytes), 0);
    }
  }
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.dir);
    for (const std::string& n : names) {
      const std::string key = std::string(c.dir) + "/" + n;
      ASSERT_TRUE(PollFor(60, [&] { return view->Read(key) == old_bytes; })) << key;
      // Once stored, the mount shows it (bounded: a listing of the directory sent while the
      // upload ran may not show it for a moment).
      ASSERT_TRUE(PollFor(60, [&] { return ReadFile(volume->M(key)) == old_bytes; })) << key;
      ASSERT_EQ(chmod(volume->M(key).c_str(), 0666), 0) << std::strerror(errno);
    }
  }
  for (const bool stopped : {false, true}) {
    SCOPED_TRACE(stopped ? "deleted while stopped" : "deleted while mounted");
    if (stopped) {
      ASSERT_EQ(volume->Stop(), 0) << volume->Log();
    }
    for (const Case& c : kCases) {
      if (c.stopped != stopped) continue;
      for (const std::string& n : names) {
        const std::string key = std::string(c.dir) + "/" + n;
        ASSERT_TRUE(view->Delete(key)) << key;
      }
      if (c.forgot) {
        // Upper case: the records are deleted, not only marked expired.
        ASSERT_EQ(setxattr(volume->M(c.dir).c_str(), "user.qb.dircacheReset", "PATH", 4, 0), 0)
            << std::strerror(errno);
      }
    }
    if (stopped) {
      ASSERT_TRUE(volume->Restart(&error)) << error;
    }
    for (const Case& c : kCases) {
      if (c.stopped != stopped) continue;
      SCOPED_TRACE(c.dir);
      auto at = [&](const std::string& n) { return volume->M(std::string(c.dir) + "/" + n); };
      struct stat st {};
      if (c.listed) {
        // Bounded: the mount's listing of the directory lives 2 s.
        EXPECT_TRUE(PollFor(60, [&] { return Listed(*volume, c.dir).empty(); }))
            << Listed(*volume, c.dir);
        const int stat_errno = StatErrno(at("stat.txt"), &st);
        EXPECT_EQ(ErrnoName(stat_errno), "ENOENT") << "size " << st.st_size;
      }
      EXPECT_EQ(ErrnoName(WriteErrno(at("rewrite.txt"), O_WRONLY | O_CREAT | O_TRUNC, "x\n")),
                "0");
      EXPECT_EQ(ErrnoName(WriteErrno(at("touch.txt"), O_WRONLY | O_CREAT, "")), "0");
      EXPECT_EQ(ErrnoName(ReadErrno(at("read.txt"))), "ENOENT");
      EXPECT_EQ(ErrnoName(StatErrno(at("read.txt"), &st)), "ENOENT") << "size " << st.st_size;
      // Bounded, as for the files made above.
      EXPECT_TRUE(PollFor(60, [&] { return ReadFile(at("rewrite.txt")) == "x\n"; }));
      EXPECT_TRUE(PollFor(60, [&] { return StatErrno(at("touch.txt"), &st) == 0; }));
      EXPECT_EQ(st.st_size, 0);
    }
  }
  EXPECT_EQ(volume->Stop(), 0);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.dir);
    const std::string dir = std::string(c.dir) + "/";
    EXPECT_EQ(view->Read(dir + "rewrite.txt"), "x\n");
    EXPECT_TRUE(view->Exists(dir + "touch.txt"));
    EXPECT_FALSE(view->Exists(dir + "read.txt"));
  }
  if (HasFailure()) ADD_FAILURE() << "--- output:\n" << volume->Log();
}

INSTANTIATE_TEST_SUITE_P(Providers, RemovedNameTest,
                         ::testing::Values(Provider::kS3, Provider::kGS, Provider::kAzure),
                         ProviderName);

}  // namespace
}  // namespace tovi::e2e
