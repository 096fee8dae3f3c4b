// Removing a tree while the service still holds what the mount has removed (S3 on moto_server,
// with and without POSIX attributes): the mount talks to the service through a FAULT INJECTOR
// (FaultProxy) that holds the delete of a removed file, so the deletes of the file and of its
// directory stay queued while the bucket still lists their objects; what the bucket holds is read
// directly from the service.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cloudapi/http/tests/FaultProxy.h"
#include "tests/e2e/BucketView.h"
#include "tests/e2e/CloudBuckets.h"
#include "tests/e2e/MountedVolume.h"

namespace tovi::e2e {
namespace {

using testing::FaultProxy;

class RemoveTreeTest : public ::testing::TestWithParam<Provider> {};

// The names ls shows in `dir` ("<ls: ...>" when it fails).
std::string Listed(const std::string& dir) {
  const ProgramResult r = RunProgram({"ls", "-A", dir});
  return r.status == 0 ? r.out : "<ls: " + r.err + ">";
}

// The requests the proxy saw from the `first`th on, one a line.
std::string SeenSince(FaultProxy& proxy, size_t first) {
  const std::vector<std::string> seen = proxy.Seen();
  std::string text;
  for (size_t i = first; i < seen.size(); ++i)
    text += seen[i] + "\n";
  return text;
}

// Bounded: what ls shows in the mount's directory `dir` (of key prefix `prefix`), listed until
// one ls shows a name or the proxy has seen the bucket asked for the directory again since
// now (its cached listing has expired): a listing (GET ?list-type=2) of the prefix itself ("" for
// the bucket's root) and no longer one, with the delimiter (the directory's own listing or the
// look at what it holds) or without (its whole tree at once, which also names the held
// objects), or a whole-tree listing of a directory above it (a busy mount answers the directory
// from such listings of its parent's tree, which name the held objects as well). The test fails
// when neither comes.
std::string ListedOnceAskedAgain(FaultProxy& proxy, const std::string& dir,
                                 const std::string& prefix) {
  const size_t seen_before = proxy.Seen().size();
  const auto asked_again = [&] {
    const std::vector<std::string> seen = proxy.Seen();
    for (size_t i = seen_before; i < seen.size(); ++i) {
      const std::string& request = seen[i];
      const std::string target = request.substr(request.find(' ') + 1);
      if (request.rfind("GET ", 0) != 0 || FaultProxy::QueryParameter(target, "list-type") != "2")
        continue;
      const std::string asked = FaultProxy::QueryParameter(target, "prefix");
      if (asked == prefix || (FaultProxy::QueryParameter(target, "delimiter").empty() &&
                              prefix.compare(0, asked.size(), asked) == 0))
        return true;
    }
    return false;
  };
  std::string shown;
  EXPECT_TRUE(PollFor(60, [&] {
    shown = Listed(dir);
    return !shown.empty() || asked_again();
  })) << SeenSince(proxy, seen_before);
  return shown;
}

// Makes the directories `dirs` (top/ and top/sub/ unless told) and writes `files` in them
// through a mount of its own, stopped before the test's mount reads the tree with a new record
// store.
void WriteTree(CloudBucket& bucket, const std::vector<std::string>& env,
               const std::vector<std::string>& files,
               const std::vector<std::string>& dirs = {"top", "top/sub"}) {
  std::string error;
  auto writer = bucket.Mount(&error, env);
  ASSERT_NE(writer, nullptr) << error;
  for (const std::string& dir : dirs) {
    ASSERT_EQ(mkdir(writer->M(dir).c_str(), 0755), 0) << dir << ": " << std::strerror(errno);
  }
  for (const std::string& name : files) {
    ASSERT_EQ(
        ErrnoName(WriteErrno(writer->M(name), O_WRONLY | O_CREAT | O_TRUNC, "bytes of the file\n")),
        "0");
  }
  ASSERT_EQ(writer->Stop(), 0);
}

// Lets the held deletes go and stops the mount: the bucket then holds none of `keys`; on a
// failure of the test the mount's output is shown.
void ReleaseAndExpectGone(FaultProxy& proxy, MountedVolume& volume, BucketView& view,
                          std::initializer_list<const char*> keys) {
  proxy.Clear();
  proxy.Release();
  EXPECT_EQ(volume.Stop(), 0);
  for (const char* key : keys) {
    EXPECT_FALSE(view.Exists(key)) << key;
  }
  if (::testing::Test::HasFailure())
    ADD_FAILURE() << "--- output:\n" << volume.Log();
}

// Runs `body` with POSIX attributes on, then off, each on a bucket of its own (`stem`-posix,
// `stem`-plain) with a fault proxy in front of its service; a failing setting ends the test.
void ForEachAttributeSetting(
    Provider provider, const std::string& stem,
    const std::function<void(CloudBucket&, BucketView*, FaultProxy&)>& body) {
  for (const bool posix : {true, false}) {
    SCOPED_TRACE(posix ? "POSIX attributes on" : "POSIX attributes off");
    CloudBucket bucket(provider, stem + (posix ? "-posix" : "-plain"), posix);
    ASSERT_EQ(bucket.problem(), "");
    if (bucket.OnOtherS3Server()) {
      GTEST_SKIP() << "the proxy that holds the deletes stands in front of moto_server only";
    }
    auto view = bucket.View();
    FaultProxy proxy(bucket.ServicePort());
    body(bucket, view.get(), proxy);
    if (::testing::Test::HasFailure())
      return;
  }
}

// A directory removed by rm -r (its file unlinked, then the directory itself) stays removed
// while its deletes are still on their way to the bucket, also when its parent's listing
// expires meanwhile and is asked of the bucket again, which still lists the directory: ls of
// the parent does not show it, and the parent's own rmdir succeeds (rm -rf of a tree answered
// "Directory not empty" for a parent so). The directory was listed itself before its removal
// (as rm -r reads it), so that its record names its own object. Once the deletes are let
// through, the bucket holds nothing of the tree.
TEST_P(RemoveTreeTest, ARemovedDirectoryStaysGoneWhileItsDeleteIsOwed) {
  ForEachAttributeSetting(
      GetParam(), "rmtree", [&](CloudBucket& bucket, BucketView* view, FaultProxy& proxy) {
        std::string error;
        // The listings live 2 s, so that the parent's expires while the deletes are held.
        const std::vector<std::string> env = {"TOVI_OPTIONS=debugtest clouddirtimeout=2"};
        ASSERT_NO_FATAL_FAILURE(WriteTree(bucket, env, {"top/sub/file"}));
        ASSERT_TRUE(view->Exists("top/sub/file"));
        // A mount with a new record store reads the tree as rm -r does: the parent's listing,
        // then the directory's.
        auto volume = bucket.MountThrough(&error, proxy.Url(), env);
        ASSERT_NE(volume, nullptr) << error;
        EXPECT_EQ(Listed(volume->M("top")), "sub\n");
        EXPECT_EQ(Listed(volume->M("top/sub")), "file\n");
        // The file's delete is held (a DELETE of its name, or the batch delete, POST ?delete), and
        // with it the directory's, which waits for the deletes below it.
        proxy.Arm(
            {.method = "DELETE", .target = "top/sub/file", .action = FaultProxy::Action::kHold});
        proxy.Arm({.method = "POST", .target = "?delete", .action = FaultProxy::Action::kHold});
        ASSERT_EQ(unlink(volume->M("top/sub/file").c_str()), 0) << std::strerror(errno);
        ASSERT_EQ(rmdir(volume->M("top/sub").c_str()), 0) << std::strerror(errno);
        // The ls of the parent that asked the bucket again, and every one after, does not show
        // the directory.
        EXPECT_EQ(ListedOnceAskedAgain(proxy, volume->M("top"), "top/"), "");
        EXPECT_EQ(Listed(volume->M("top")), "");
        struct stat st {};
        EXPECT_EQ(ErrnoName(stat(volume->M("top/sub").c_str(), &st) == 0 ? 0 : errno), "ENOENT");
        EXPECT_EQ(ErrnoName(rmdir(volume->M("top").c_str()) == 0 ? 0 : errno), "0");
        ReleaseAndExpectGone(proxy, *volume, *view, {"top/sub/file", "top/sub/", "top/"});
      });
}

// A file removed by rm -r stays removed from its own directory while its delete is on its way
// to the bucket, also when that directory's listing expires meanwhile and is asked of the
// bucket again, which still lists the file: ls of the directory does not show it, and the
// directory's rmdir succeeds (rm -rf answered "Directory not empty" for a directory so).
TEST_P(RemoveTreeTest, ARemovedFileStaysGoneFromItsDirectoryWhileItsDeleteIsOwed) {
  ForEachAttributeSetting(
      GetParam(), "rmfile", [&](CloudBucket& bucket, BucketView* view, FaultProxy& proxy) {
        std::string error;
        // The listings live 2 s, so that the directory's expires while the deletes are held.
        const std::vector<std::string> env = {"TOVI_OPTIONS=debugtest clouddirtimeout=2"};
        ASSERT_NO_FATAL_FAILURE(WriteTree(bucket, env, {"top/sub/one", "top/sub/two"}));
        auto volume = bucket.MountThrough(&error, proxy.Url(), env);
        ASSERT_NE(volume, nullptr) << error;
        EXPECT_EQ(Listed(volume->M("top")), "sub\n");
        EXPECT_EQ(Listed(volume->M("top/sub")), "one\ntwo\n");
        proxy.Arm({.method = "DELETE", .target = "top/sub/", .action = FaultProxy::Action::kHold});
        proxy.Arm({.method = "POST", .target = "?delete", .action = FaultProxy::Action::kHold});
        ASSERT_EQ(unlink(volume->M("top/sub/one").c_str()), 0) << std::strerror(errno);
        ASSERT_EQ(unlink(volume->M("top/sub/two").c_str()), 0) << std::strerror(errno);
        EXPECT_EQ(ListedOnceAskedAgain(proxy, volume->M("top/sub"), "top/sub/"), "");
        EXPECT_EQ(Listed(volume->M("top/sub")), "");
        EXPECT_EQ(ErrnoName(rmdir(volume->M("top/sub").c_str()) == 0 ? 0 : errno), "0");
        ReleaseAndExpectGone(proxy, *volume, *view, {"top/sub/one", "top/sub/two", "top/sub/"});
      });
}

// A tree removed by rm -rf stays removed for as long as its deletes are owed (every delete is
// held), also long after the records of its names have expired and had time to be collected,
// while the bucket's listings still show every object of it: each ls of its directory that asks
// the bucket again, and every look-up of its names, finds nothing of it; directories made again
// at its names are empty, also once their records have expired again, and their rmdir succeeds
// (the removed names came back in them from the bucket: ls showed them, and rmdir answered
// "Directory not empty"). Once the deletes are let through, the bucket holds nothing of the
// tree. The tree sits at the bucket's root, whose listing no parent's listing renews, so that
// each ls after the records' expiry asks the bucket again.
TEST_P(RemoveTreeTest, ARemovedTreeStaysGoneWhileItsDeletesAreOwedPastTheRecordsExpiry) {
  ForEachAttributeSetting(
      GetParam(), "rmlong", [&](CloudBucket& bucket, BucketView* view, FaultProxy& proxy) {
        std::string error;
        // The listings and records live 2 s, and an expired record is collected 2 s later.
        const std::vector<std::string> env = {"TOVI_OPTIONS=debugtest clouddirtimeout=2"};
        ASSERT_NO_FATAL_FAILURE(
            WriteTree(bucket, env, {"tree/one", "tree/sub/two"}, {"tree", "tree/sub"}));
        auto volume = bucket.MountThrough(&error, proxy.Url(), env);
        ASSERT_NE(volume, nullptr) << error;
        EXPECT_EQ(Listed(volume->mount()), "tree\n");
        EXPECT_EQ(Listed(volume->M("tree")), "one\nsub\n");
        EXPECT_EQ(Listed(volume->M("tree/sub")), "two\n");
        // Every delete is held: one of a name, and the batch delete (POST ?delete), until the
        // test lets them go, however long a loaded machine takes to get there (held past the
        // proxy's two minutes, a file's delete ended and its directory's went out, and the
        // directory made again waited for that delete and failed).
        proxy.Arm({.method = "DELETE",
                   .target = "",
                   .action = FaultProxy::Action::kHold,
                   .hold_seconds = 600});
        proxy.Arm({.method = "POST",
                   .target = "?delete",
                   .action = FaultProxy::Action::kHold,
                   .hold_seconds = 600});
        const ProgramResult removed = RunProgram({"rm", "-rf", volume->M("tree")});
        EXPECT_EQ(removed.status, 0) << removed.err;
        const auto removed_at = std::chrono::steady_clock::now();
        // Looked at again and again, each time after the records of the tree have expired and had
        // time to be collected, and listed each time by asking the bucket anew. At most 25 s of
        // rounds after the first: a directory's delete waits a minute for the deletes below it
        // before it goes out, and once it is out (held here) the directory made again below
        // rightly waits for it and fails.
        for (int round = 1; round <= 3 && !HasFailure(); ++round) {
          if (round > 1 && std::chrono::steady_clock::now() - removed_at > std::chrono::seconds(25))
            break;
          SCOPED_TRACE("round " + std::to_string(round));
          std::this_thread::sleep_for(std::chrono::seconds(6));
          EXPECT_EQ(ListedOnceAskedAgain(proxy, volume->mount(), ""), "");
          for (const char* name : {"tree", "tree/one", "tree/sub", "tree/sub/two"}) {
            struct stat st {};
            EXPECT_EQ(ErrnoName(stat(volume->M(name).c_str(), &st) == 0 ? 0 : errno), "ENOENT")
                << name;
          }
        }
        EXPECT_TRUE(view->Exists("tree/sub/two")) << "the deletes were not held";
        // Made again, the directories hold only what is made in them, also once their records
        // have expired again, and they are removed again (the rmdir of the inner one asks the
        // bucket whether anything is left under it, and the bucket still holds the removed file).
        EXPECT_EQ(ErrnoName(mkdir(volume->M("tree").c_str(), 0755) == 0 ? 0 : errno), "0");
        EXPECT_EQ(ErrnoName(mkdir(volume->M("tree/sub").c_str(), 0755) == 0 ? 0 : errno), "0");
        EXPECT_EQ(Listed(volume->M("tree")), "sub\n");
        EXPECT_EQ(Listed(volume->M("tree/sub")), "");
        std::this_thread::sleep_for(std::chrono::seconds(6));
        EXPECT_EQ(Listed(volume->M("tree")), "sub\n");
        EXPECT_EQ(Listed(volume->M("tree/sub")), "");
        EXPECT_EQ(ErrnoName(rmdir(volume->M("tree/sub").c_str()) == 0 ? 0 : errno), "0");
        EXPECT_EQ(ErrnoName(rmdir(volume->M("tree").c_str()) == 0 ? 0 : errno), "0");
        ReleaseAndExpectGone(proxy, *volume, *view,
                             {"tree/one", "tree/sub/two", "tree/sub/", "tree/"});
      });
}

INSTANTIATE_TEST_SUITE_P(Providers, RemoveTreeTest, ::testing::Values(Provider::kS3), ProviderName);

}  // namespace
}  // namespace tovi::e2e
