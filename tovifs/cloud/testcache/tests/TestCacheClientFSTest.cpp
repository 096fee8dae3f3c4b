// The cache-checking test back end over real temporary directories and a real record store:
// what it reports and refuses when the metadata cache and the local truth disagree, and how its
// cache side lists local directories.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>

#include "common/SharePersist/tests/SpTestSupport.h"
#include "tovifs/cloud/testcache/TestCacheClientFS.h"

namespace tovi {
namespace {

using test::ScopedEnv;
using test::TempDir;

void WriteLocal(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string ReadLocal(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class TestCacheFSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = std::make_unique<SharePersist>(store_dir_.path(), nullptr);
    ASSERT_TRUE(store_->Good());
    fs_ = std::make_unique<TestCacheWrapLocalClientFS>(store_.get());
    ASSERT_EQ(root_.path()[0], '/');
  }
  void TearDown() override { fs_.reset(); }

  // The back-end path of a name below the temporary directory.
  std::string P(const std::string& name) const { return "?" + root_.Sub(name); }
  std::string L(const std::string& name) const { return root_.Sub(name); }
  std::string Uri(const std::string& name) const { return fs_->ToCloudUri(P(name).c_str()); }
  CacheState State(const std::string& name, bool examine = false) {
    return fs_->LookupCacheState(Uri(name), examine);
  }
  // Lists a directory through the back end, so that its listing is cached.
  void List(const std::string& name) {
    DirListing listing;
    ASSERT_EQ(fs_->readDir(P(name).c_str(), listing, false), 0) << name;
  }

  TempDir store_dir_;
  TempDir root_;
  std::unique_ptr<SharePersist> store_;
  std::unique_ptr<TestCacheWrapLocalClientFS> fs_;
};

TEST(ReportCacheTest, TestFailCacheDecidesPrintingAndFailure) {
  struct Case {
    const char* value;  // null: unset
    bool mismatchPrints, mismatchFails, differencePrints, differenceFails;
  };
  const Case kCases[] = {
      {nullptr, true, false, true, false}, {"1", true, true, true, false},
      {"0", false, false, false, false},   {"other", false, true, false, false},
      {"", false, true, false, false},     {"value", false, true, false, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.value != nullptr ? c.value : "(unset)");
    ScopedEnv env("TEST_FAIL_CACHE", c.value);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(ReportCacheMismatch("mismatch %d\n", 1), c.mismatchFails);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.mismatchPrints ? "mismatch 1\n" : "");
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(ReportCacheDifference("difference %d\n", 2), c.differenceFails);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              c.differencePrints ? "difference 2\n" : "");
  }
}

TEST(ParseTestUriTest, SplitsBucketPrefixAndKey) {
  struct Case {
    const char* uri;
    std::string bucket, prefix, name;
  };
  const Case kCases[] = {
      {"testCacheLocal://?/tmp/a", "?", "tmp/", "a"},
      {"testCacheLocal://?/tmp/a/", "?", "tmp/a/", ""},
      {"testCacheLocal://?/", "?", "", ""},
      {"testCacheLocal://?", "?", "", ""},
      {"testCacheLocal://other/x", DefaultBucketName, "", ""},
      {"no scheme at all", DefaultBucketName, "", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.uri);
    const CLOUDURI u = ParseTestUri(c.uri);
    EXPECT_EQ(u.bucket, c.bucket);
    EXPECT_EQ(u.prefix, c.prefix);
    EXPECT_EQ(u.name, c.name);
    EXPECT_TRUE(u.scheme.empty());
    EXPECT_TRUE(u.leading.empty());
  }
}

// A file made behind the cache's back in a directory whose (empty) listing is cached: the cache
// believes it missing, and a read-only open reports it as TEST_FAIL_CACHE says.
TEST_F(TestCacheFSTest, OpenOfFileTheCacheBelievesMissing) {
  struct Case {
    const char* value;
    bool prints, opens;
  };
  const Case kCases[] = {
      {nullptr, true, true}, {"1", true, false}, {"0", false, true}, {"other", false, false}};
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.value != nullptr ? c.value : "(unset)");
    const std::string dir = "d" + std::to_string(n++);
    ASSERT_EQ(::mkdir(L(dir).c_str(), 0755), 0);
    List(dir);
    WriteLocal(L(dir + "/f"), "abc");
    ASSERT_EQ(State(dir + "/f"), CacheState::DEFINITELY_MISSING);
    ScopedEnv env("TEST_FAIL_CACHE", c.value);
    ::testing::internal::CaptureStderr();
    errno = 0;
    std::unique_ptr<ClientFile> file = fs_->open(P(dir + "/f").c_str(), O_RDONLY, 0);
    const int err = errno;
    const std::string printed = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(file != nullptr, c.opens);
    if (file == nullptr) {
      EXPECT_EQ(err, ENOTRECOVERABLE);
    } else {
      char buffer[8] = {};
      EXPECT_EQ(file->pread(buffer, sizeof buffer, 0), 3);
      EXPECT_EQ(file->close(), 0);
    }
    EXPECT_EQ(printed.find("open '" + Uri(dir + "/f") +
                           "' successful for O_RDONLY/~O_CREAT") != std::string::npos,
              c.prints)
        << printed;
  }
}

// The cases where the cache and the local outcome agree: nothing is reported, even with
// TEST_FAIL_CACHE=1, and the cache is updated as a cloud back end updates it.
TEST_F(TestCacheFSTest, AgreeingOperationsReportNothing) {
  ScopedEnv env("TEST_FAIL_CACHE", "1");
  ASSERT_EQ(::mkdir(L("d").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(L("d/full").c_str(), 0755), 0);
  WriteLocal(L("d/full/x"), "x");
  List("d");
  List("d/full");
  ::testing::internal::CaptureStderr();
  // mkdir of a new directory, then again.
  EXPECT_EQ(State("d/new"), CacheState::DEFINITELY_MISSING);
  EXPECT_EQ(fs_->mkdir(P("d/new").c_str(), 0755), 0);
  EXPECT_TRUE(std::filesystem::is_directory(L("d/new")));
  EXPECT_EQ(State("d/new"), CacheState::FOUND_DIR);
  errno = 0;
  EXPECT_EQ(fs_->mkdir(P("d/new").c_str(), 0755), -1);
  EXPECT_EQ(errno, EEXIST);
  // rm of a missing file: known missing, EINVAL.
  EXPECT_EQ(State("d/missing"), CacheState::DEFINITELY_MISSING);
  errno = 0;
  EXPECT_EQ(fs_->rm(P("d/missing").c_str()), -1);
  EXPECT_EQ(errno, EINVAL);
  // rmdir of a directory whose cached listing has entries.
  EXPECT_EQ(State("d/full", true), CacheState::FOUND_DIR_FULL);
  errno = 0;
  EXPECT_EQ(fs_->rmdir(P("d/full").c_str()), -1);
  EXPECT_EQ(errno, ENOTEMPTY);
  // rm and rmdir that succeed leave the paths known missing.
  EXPECT_EQ(fs_->rm(P("d/full/x").c_str()), 0);
  EXPECT_EQ(State("d/full/x"), CacheState::DEFINITELY_MISSING);
  EXPECT_EQ(fs_->rmdir(P("d/full").c_str()), 0);
  EXPECT_FALSE(std::filesystem::exists(L("d/full")));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// stat of an uncached object adds it; the next stat finds the record and compares it: a size
// that changed behind the cache's back fails only with TEST_FAIL_CACHE=value.
TEST_F(TestCacheFSTest, StatAddsThenCompares) {
  ScopedEnv env("TEST_FAIL_CACHE", "1");
  WriteLocal(L("f"), "12345");
  ASSERT_EQ(::mkdir(L("s").c_str(), 0755), 0);
  EXPECT_EQ(State("f"), CacheState::UNCERTAIN);
  PosixStat st;
  ASSERT_EQ(fs_->stat(P("f").c_str(), st, false, nullptr), 0);
  EXPECT_EQ(st.st_size, 5);
  EXPECT_EQ(State("f"), CacheState::FOUND_FILE);
  ASSERT_EQ(fs_->stat(P("s").c_str(), st, false, nullptr), 0);
  EXPECT_EQ(State("s"), CacheState::FOUND_DIR);
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(fs_->stat(P("f").c_str(), st, false, nullptr), 0);
  ASSERT_EQ(fs_->stat(P("s").c_str(), st, false, nullptr), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  WriteLocal(L("f"), "1234567");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(fs_->stat(P("f").c_str(), st, false, nullptr), 0);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("cached file size differs 7 vs 5"),
            std::string::npos);
  ScopedEnv strict("TEST_FAIL_CACHE", "value");
  errno = 0;
  EXPECT_EQ(fs_->stat(P("f").c_str(), st, false, nullptr), -1);
  EXPECT_EQ(errno, ENOTRECOVERABLE);
}

// A file written through the back end keeps its bytes, and its close records its size: the next
// stat agrees with the cache even when a size difference fails the operation.
TEST_F(TestCacheFSTest, WrittenFileKeepsBytesAndCachedSize) {
  ScopedEnv env("TEST_FAIL_CACHE", "value");
  ASSERT_EQ(::mkdir(L("d").c_str(), 0755), 0);
  List("d");
  struct Case {
    const char* name;
    int flags;
  };
  const Case kCases[] = {{"d/new", O_WRONLY | O_CREAT | O_TRUNC},
                         {"d/new", O_RDWR | O_CREAT | O_TRUNC},
                         {"d/other", O_WRONLY | O_CREAT}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<ClientFile> file = fs_->open(P(c.name).c_str(), c.flags, 0644);
    ASSERT_NE(file, nullptr) << errno;
    ASSERT_EQ(file->pwrite("written", 7, 0), 7);
    ASSERT_EQ(file->close(), 0);
    EXPECT_EQ(ReadLocal(L(c.name)), "written");
    PosixStat st;
    EXPECT_EQ(fs_->stat(P(c.name).c_str(), st, false, nullptr), 0) << errno;
    EXPECT_EQ(st.st_size, 7);
  }
}

// What the back end itself makes, moves and opens agrees with the cache afterwards: new
// directories, written files, symbolic links and renamed files show in the cached listing and
// stat without a report, and a directory opened for reading is what the cache knows.
TEST_F(TestCacheFSTest, OwnChangesAgreeWithTheCache) {
  ScopedEnv env("TEST_FAIL_CACHE", "1");
  ASSERT_EQ(::mkdir(L("d").c_str(), 0755), 0);
  List("d");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(fs_->mkdir(P("d/sub").c_str(), 0755), 0);
  std::unique_ptr<ClientFile> file = fs_->open(P("d/new").c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_NE(file, nullptr) << errno;
  ASSERT_EQ(file->pwrite("bytes", 5, 0), 5);
  ASSERT_EQ(file->close(), 0);
  EXPECT_TRUE(fs_->symlink("moved", P("d/link").c_str())) << errno;
  EXPECT_EQ(fs_->rename(P("d/new").c_str(), P("d/moved").c_str(), false), 0) << errno;
  DirListing listing;
  ASSERT_EQ(fs_->readDir(P("d").c_str(), listing, false), 0) << errno;
  std::set<std::string> names;
  for (const auto& e : listing) {
    names.insert(e->name);
  }
  EXPECT_EQ(names, (std::set<std::string>{"sub", "link", "moved"}));
  struct Case {
    const char* name;
    int result;
  };
  const Case kCases[] = {{"d/sub", 0}, {"d/moved", 0}, {"d/link", 0}, {"d/new", -1}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    PosixStat st;
    EXPECT_EQ(fs_->stat(P(c.name).c_str(), st, false, nullptr), c.result);
  }
  std::unique_ptr<ClientFile> dir = fs_->open(P("d/sub").c_str(), O_RDONLY, 0);
  ASSERT_NE(dir, nullptr) << errno;
  EXPECT_EQ(dir->close(), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(ReadLocal(L("d/moved")), "bytes");
}

TEST_F(TestCacheFSTest, FetchListingRecordShapes) {
  ASSERT_EQ(::mkdir(L("d").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(L("d/s").c_str(), 0755), 0);
  WriteLocal(L("d/f"), "12345");
  TestCachedMetadata& cache = fs_->GetTestCachedMetadata();
  const CloudClientPtr client = fs_->NewClient();
  auto fetch = [&](const std::string& uri) {
    CLOUDURI location;
    EXPECT_TRUE(cache.ParseUri(uri, &location));
    TransportList out;
    EXPECT_EQ(cache.FetchListing(client, location, out, 0), 0);
    return out;
  };
  const std::string dir = Uri("d");
  TransportList listed = fetch(dir);
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0]->kind(), 'D');
  EXPECT_EQ(listed[0]->name(), dir + "/");
  EXPECT_EQ(listed[0]->baseName(), ".");
  bool saw_file = false, saw_dir = false;
  for (size_t i = 1; i < listed.size(); ++i) {
    if (listed[i]->kind() == 'F') {
      saw_file = true;
      EXPECT_EQ(listed[i]->name(), dir + "/f");
      EXPECT_EQ(listed[i]->size(), 5u);
    } else {
      saw_dir = true;
      EXPECT_EQ(listed[i]->kind(), 'D');
      EXPECT_EQ(listed[i]->name(), dir + "/s/");
      EXPECT_EQ(listed[i]->baseName(), "s");
    }
  }
  EXPECT_TRUE(saw_file && saw_dir);

  listed = fetch(Uri("d/f"));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]->kind(), 'F');
  EXPECT_EQ(listed[0]->name(), Uri("d/f"));
  EXPECT_EQ(listed[0]->baseName(), Uri("d/f"));

  EXPECT_TRUE(fetch(Uri("d/missing")).empty());
  listed = fetch(Uri("d/missing") + "/");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]->kind(), 'D');
  EXPECT_EQ(listed[0]->name(), Uri("d/missing") + "/");
}

TEST_F(TestCacheFSTest, RequestDirectoryStatus) {
  ASSERT_EQ(::mkdir(L("empty").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(L("full").c_str(), 0755), 0);
  WriteLocal(L("full/x"), "x");
  const std::shared_ptr<TestCloudClient> client = fs_->NewClient();
  struct Case {
    const char* name;
    int status;
  };
  const Case kCases[] = {{"empty", 2}, {"full", 16}, {"missing", 0}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const CLOUDURI location = ParseTestUri(Uri(c.name));
    EXPECT_EQ(client->RequestDirectoryStatus(location), c.status);
    EXPECT_EQ(client->DirectoryIsEmpty(location), c.status == 2);
    EXPECT_EQ(client->DirectoryExists(location), c.status != 0);
  }
}

// The listing comes from the cache alone: a directory listed once does not show a file made
// behind the cache's back until the cache is reset through the reset attribute.
TEST_F(TestCacheFSTest, ReadDirFromCacheAndReset) {
  ASSERT_EQ(::mkdir(L("d").c_str(), 0755), 0);
  WriteLocal(L("d/a"), "a");
  auto names = [&] {
    DirListing listing;
    EXPECT_EQ(fs_->readDir(P("d").c_str(), listing, false), 0);
    std::set<std::string> out;
    for (const auto& e : listing) {
      out.insert(e->name);
    }
    return out;
  };
  EXPECT_EQ(names(), (std::set<std::string>{"a"}));
  WriteLocal(L("d/b"), "b");
  EXPECT_EQ(names(), (std::set<std::string>{"a"}));
  errno = 0;
  EXPECT_FALSE(fs_->setXattr(P("d").c_str(), "user.other", "x", 1, 0));
  EXPECT_EQ(errno, ENOTSUP);
  EXPECT_TRUE(fs_->setXattr(P("d/").c_str(), "user.qb.dircacheReset", "PATH", 4, 0)) << errno;
  EXPECT_EQ(names(), (std::set<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace tovi
