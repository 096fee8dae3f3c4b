// A file with several names (hard links, a name removed or renamed while a descriptor of it is
// open), written through one descriptor and read through another name right after close(2)
// answered, on S3 (moto), Google (the project's GCS test server) and Azure (Azurite). The
// kernel sends the release of a descriptor after close(2) has returned; until it comes, the
// file's upload has not even begun. An open of any name of the file in between must wait for
// that release and for the upload behind it, or it reads the object as it was before the
// writes (or its record's new size over the old bytes: ESTALE).
//
// To hold the release back for as long as the read needs, each case keeps a duplicate of the
// written descriptor open (its release comes with the duplicate's close) and closes the
// duplicate only once the read's open is seen waiting in the mount's log, or has ended without
// waiting: then the read has already taken the bytes the bucket held before the writes.
//
// Each case is also read while the written descriptor is still open (on a testLocal bucket
// too): the new open of the other name shares the file open there, or it reads the object as
// it was before the writes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/CloudBuckets.h"
#include "tests/e2e/MountedVolume.h"

namespace tovi::e2e {
namespace {

// The bytes of `path` (opened with `flags`), or "<ERRNO>" when its open or a read fails.
std::string ReadOrErrno(const std::string& path, int flags = O_RDONLY) {
  const int fd = open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0)
    return "<" + ErrnoName(errno) + ">";
  std::string bytes;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0) {
      bytes = "<" + ErrnoName(errno) + ">";
      break;
    }
    if (n == 0)
      break;
    bytes.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return bytes;
}

// The cases: the file "data" under its first name `a` (and `b`, a hard link of it, where named),
// a descriptor opened on one name, a name removed or the opened name renamed while it is open
// (before or after the change through it), a write, an append, an ftruncate or a truncating
// open, and a read through another name of the file.
enum class Step { kWrite, kAppend, kTruncate, kEmpty, kOpenTruncates };
struct Case {
  const char* what;
  bool linked;          // `b` is a hard link of `a`
  const char* opened;   // the name the descriptor is opened on
  const char* removed;  // a name removed while it is open ("" for none)
  const char* renamed;  // the opened name is renamed to this while it is open ("" for none)
  bool renamed_after;   // the rename comes after the step, not before it
  Step step;
  const char* read;  // the name read through
  std::string expected;
};

const std::vector<Case>& OtherNameCases() {
  static const std::vector<Case> cases = {
      {"a write through the first name after its removal, read through the other name", true, "a",
       "a", "", false, Step::kWrite, "b", "DATA"},
      {"an append through the first name after its removal", true, "a", "a", "", false,
       Step::kAppend, "b", "data+more"},
      {"an ftruncate that extends, through the first name after its removal", true, "a", "a", "",
       false, Step::kTruncate, "b", std::string("data\0\0", 6)},
      {"a write through a further name after its removal", true, "b", "b", "", false, Step::kWrite,
       "a", "DATA"},
      {"an append through a further name after its removal", true, "b", "b", "", false,
       Step::kAppend, "a", "data+more"},
      {"a write through the first name after the further name's removal", true, "a", "b", "",
       false, Step::kWrite, "a", "DATA"},
      {"a write through the first name, read through the further name", true, "a", "", "", false,
       Step::kWrite, "b", "DATA"},
      {"an append through the further name, read through the first name", true, "b", "", "", false,
       Step::kAppend, "a", "data+more"},
      {"a write through a descriptor whose name was renamed, read through the new name", false, "a",
       "", "c", false, Step::kWrite, "c", "DATA"},
      {"an append through a descriptor whose name was renamed", false, "a", "", "c", false,
       Step::kAppend, "c", "data+more"},
      {"an ftruncate that extends, through a descriptor whose name was renamed", false, "a", "",
       "c", false, Step::kTruncate, "c", std::string("data\0\0", 6)},
      {"a write through a descriptor, its name renamed before the close", false, "a", "", "c", true,
       Step::kWrite, "c", "DATA"},
      {"an ftruncate to nothing, its name renamed before the close", false, "a", "", "c", true,
       Step::kEmpty, "c", ""},
      {"an open that truncates, its name renamed before the close", false, "a", "", "c", true,
       Step::kOpenTruncates, "c", ""},
      {"a write through a renamed further name, read through the first name", true, "b", "", "c",
       false, Step::kWrite, "a", "DATA"},
      {"a write through a renamed first name, read through the further name", true, "a", "", "c",
       false, Step::kWrite, "b", "DATA"},
  };
  return cases;
}

// Makes the file of case `c` in the directory `at` names into, opens it, removes or renames a
// name and makes the case's change through the descriptor, which it returns (still open).
int OpenAndChange(const Case& c, const std::function<std::string(const std::string&)>& at) {
  if (WriteErrno(at("a"), O_WRONLY | O_CREAT | O_TRUNC, "data") != 0) {
    ADD_FAILURE() << "create: " << std::strerror(errno);
    return -1;
  }
  if (c.linked && link(at("a").c_str(), at("b").c_str()) != 0) {
    ADD_FAILURE() << "link: " << std::strerror(errno);
    return -1;
  }
  const int fd =
      open(at(c.opened).c_str(), O_RDWR | O_CLOEXEC | (c.step == Step::kAppend ? O_APPEND : 0) |
                                     (c.step == Step::kOpenTruncates ? O_TRUNC : 0));
  if (fd < 0) {
    ADD_FAILURE() << "open: " << std::strerror(errno);
    return -1;
  }
  if (c.removed[0] != '\0') {
    EXPECT_EQ(unlink(at(c.removed).c_str()), 0) << std::strerror(errno);
  }
  auto rename_opened = [&] {
    if (c.renamed[0] == '\0')
      return;
    EXPECT_EQ(rename(at(c.opened).c_str(), at(c.renamed).c_str()), 0) << std::strerror(errno);
  };
  if (!c.renamed_after)
    rename_opened();
  switch (c.step) {
    case Step::kWrite:
      EXPECT_EQ(pwrite(fd, "DATA", 4, 0), 4) << std::strerror(errno);
      break;
    case Step::kAppend:
      EXPECT_EQ(write(fd, "+more", 5), 5) << std::strerror(errno);
      break;
    case Step::kTruncate:
      EXPECT_EQ(ftruncate(fd, 6), 0) << std::strerror(errno);
      break;
    case Step::kEmpty:
      EXPECT_EQ(ftruncate(fd, 0), 0) << std::strerror(errno);
      break;
    case Step::kOpenTruncates:
      break;
  }
  if (c.renamed_after)
    rename_opened();
  return fd;
}

// A read of the case's other name while its descriptor is still open, through a read-only and
// through a read-write open: either shares the open file of the name, or it reads the object
// as it was before the writes.
void ExpectReadWhileOpen(const Case& c, const std::string& path) {
  EXPECT_EQ(ReadOrErrno(path), c.expected) << "read through " << c.read << " while open";
  EXPECT_EQ(ReadOrErrno(path, O_RDWR), c.expected)
      << "read through a read-write open of " << c.read << " while open";
}

class OtherNameReadTest : public ::testing::TestWithParam<Provider> {};

// Each case, then close(2), and at once a read through the other name. The read shows the
// file as changed, and so does the name after a remount. (The opens of the name that kept the
// file after its first name's removal did not wait for the release of the descriptors that
// followed the file there: their close was still keyed by the removed name.)
TEST_P(OtherNameReadTest, AReadThroughAnotherNameRightAfterCloseSeesTheWrites) {
  const std::vector<Case>& kCases = OtherNameCases();
  CloudBucket bucket(GetParam(), "othername");
  ASSERT_EQ(bucket.problem(), "");
  std::string error;
  // Traced: the read's wait for the release is seen in the log.
  auto volume = bucket.Mount(&error, {"TOVI_LOG=trace"});
  ASSERT_NE(volume, nullptr) << error;
  // Each case runs twice: read right after the close, and read while the written descriptor is
  // still open (then the new open shares the open file of the name, or it reads the object as
  // it was before the writes), and once more after its close.
  for (size_t run = 0; run < 2 * kCases.size(); ++run) {
    const size_t i = run % kCases.size();
    const bool while_open = run >= kCases.size();
    const Case& c = kCases[i];
    SCOPED_TRACE(std::string(c.what) + (while_open ? ", read while it is open" : ""));
    const std::string dir = "c" + std::to_string(run) + "/";
    auto at = [&](const std::string& name) {
      return volume->M(dir + name);
    };
    ASSERT_EQ(mkdir(at("").c_str(), 0755), 0) << std::strerror(errno);
    const int fd = OpenAndChange(c, at);
    ASSERT_GE(fd, 0);
    if (while_open)
      ExpectReadWhileOpen(c, at(c.read));
    const int duplicate = dup(fd);
    ASSERT_GE(duplicate, 0) << std::strerror(errno);
    EXPECT_EQ(close(fd), 0) << std::strerror(errno);
    const size_t log_seen = volume->Log().size();
    std::atomic<bool> done{false};
    std::string bytes;
    std::thread reader([&] {
      bytes = ReadOrErrno(at(c.read));
      done = true;
    });
    // Bounded: an open that waits says so at once; one that does not wait ends at once.
    const bool waited = PollFor(60, [&] {
      return done || volume->Log().find("Waiting for the release of a writer", log_seen) !=
                         std::string::npos;
    });
    EXPECT_EQ(close(duplicate), 0) << std::strerror(errno);
    reader.join();
    EXPECT_TRUE(waited) << "the read neither waited nor ended";
    EXPECT_EQ(bytes, c.expected) << "read through " << c.read;
  }
  if (HasFailure())
    ADD_FAILURE() << "--- output:\n" << volume->Log();
  // A fresh mount (a record store of its own) reads what the bucket holds.
  ASSERT_EQ(volume->Stop(), 0) << volume->Log();
  volume = bucket.Mount(&error);
  ASSERT_NE(volume, nullptr) << error;
  for (size_t run = 0; run < 2 * kCases.size(); ++run) {
    const Case& c = kCases[run % kCases.size()];
    SCOPED_TRACE(std::string(c.what) + (run >= kCases.size() ? ", read while it is open" : "") +
                 ", after a remount");
    const std::string dir = "c" + std::to_string(run) + "/";
    EXPECT_EQ(ReadOrErrno(volume->M(dir + c.read)), c.expected);
  }
  if (HasFailure())
    ADD_FAILURE() << "--- output:\n" << volume->Log();
}

INSTANTIATE_TEST_SUITE_P(Providers, OtherNameReadTest,
                         ::testing::Values(Provider::kS3, Provider::kGS, Provider::kAzure),
                         ProviderName);

// The same cases on a testLocal bucket: a read through the other name while the descriptor is
// still open, again after its close, and after a remount.
TEST(OtherNameReadLocalTest, AReadThroughAnotherNameWhileOpenSeesTheWrites) {
  const std::vector<Case>& kCases = OtherNameCases();
  std::string error;
  auto volume = MountedVolume::Start(&error);
  ASSERT_NE(volume, nullptr) << error;
  for (size_t i = 0; i < kCases.size(); ++i) {
    const Case& c = kCases[i];
    SCOPED_TRACE(c.what);
    const std::string dir = "c" + std::to_string(i) + "/";
    auto at = [&](const std::string& name) {
      return volume->M(dir + name);
    };
    ASSERT_EQ(mkdir(at("").c_str(), 0755), 0) << std::strerror(errno);
    const int fd = OpenAndChange(c, at);
    ASSERT_GE(fd, 0);
    ExpectReadWhileOpen(c, at(c.read));
    EXPECT_EQ(close(fd), 0) << std::strerror(errno);
    EXPECT_EQ(ReadOrErrno(at(c.read)), c.expected) << "read through " << c.read << " after close";
  }
  if (HasFailure())
    ADD_FAILURE() << "--- output:\n" << volume->Log();
  ASSERT_EQ(volume->Stop(), 0) << volume->Log();
  ASSERT_TRUE(volume->Restart(&error)) << error;
  for (size_t i = 0; i < kCases.size(); ++i) {
    const Case& c = kCases[i];
    SCOPED_TRACE(std::string(c.what) + ", after a remount");
    EXPECT_EQ(ReadOrErrno(volume->M("c" + std::to_string(i) + "/" + c.read)), c.expected);
  }
}

}  // namespace
}  // namespace tovi::e2e
