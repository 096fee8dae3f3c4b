// Resolution in the core's modes, descriptor-relative paths, the cloud-root tests, and readlink
// with its buffer rules and target rewriting (targets come from the "testLinks" fake back end,
// since no real back end here stores links).
#include <fcntl.h>
#include <gtest/gtest.h>

#include "tovifs/alternatefs/PosixCalls.h"
#include "tovifs/alternatefs/tests/CoreFixture.h"
#include "tovifs/alternatefs/tests/LinkStoreFS.h"
#include "tovifs/clientfs/AggregateClientFS.h"
#include "tovifs/clientfs/SelectClientFSImpl.h"

namespace tovi {
namespace {

// Checks how a path given by a program becomes the path a back end serves, and how stored link
// targets come back out. The fixture's core_ has two kinds of cloud behind it: test clouds, whose
// CloudPath names stand for files in dir_, and a LinkStoreFS that tests fill by hand through
// links_. A failed resolution yields an empty string, so the checks compare whole strings. Where
// errno matters, it is set to a marker before the call.
class ResolveTest : public testing::CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    core_->AddTestClouds(true);
    // The raw pointer has to be taken before the move, which leaves store null.
    auto store = std::make_unique<testing::LinkStoreFS>();
    links_ = store.get();
    std::unique_ptr<RemoteClientFS> back_end = std::move(store);
    ASSERT_TRUE(core_->Selector().AddClientFS(back_end));
    PosixStat file;
    file.st_mode = S_IFREG | 0644;
    // An ordinary file, so that readlink has an object to refuse as not being a link.
    links_->AddStat("bucket/file", file);
    links_->AddStat("bucket/target.txt", file);
  }
  std::string Resolve(const std::string& path, int mode, ClientFS** serving = nullptr,
                      uint32_t* findings = nullptr) {
    // Gives the core somewhere to write the serving file system when a test does not ask for it.
    // findings has no such substitute and goes through as null.
    ClientFS* ignored = nullptr;
    return core_->Resolve(path.c_str(), mode, 3, 1, serving != nullptr ? serving : &ignored,
                          findings);
  }
  testing::LinkStoreFS* links_ = nullptr;  // owned by the selector
};

TEST_F(ResolveTest, ModeTable) {
  const std::string local = dir_.Write("f", "x");
  struct Case {
    const char* name;
    std::string path;
    int mode;
    std::string want;  // empty: nothing resolved
  };
  const Case kCases[] = {
      {"mode 0", local, kResolveFollow2, local},
      {"mode 1", local, kResolveFollowAll, local},
      {"mode 2", local, kResolveNoFollowRoot, local},
      {"mode 4", local, kResolveLinkOnly, local},
      {"mode 5", local, kResolveNoLast, local},
      {"mode 6", local, kResolveHardOnly, local},
      {"mode 10 on a local path", local, kResolveCloudFollow, local},
      {"mode 11 on a local path", local, kResolveCloudFollowAll, local},
      {"mode 3", local, 3, ""},
      {"mode 7", local, 7, ""},
      {"mode 12", local, 12, ""},
      {"cloud path", CloudPath("f"), kResolveFollowAll, "testLocal://=" + local},
      {"mode 11 on a cloud path", CloudPath("f"), kResolveCloudFollowAll,
       "testLocal://=" + local},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // EMLINK is a marker that resolution has no reason to set, so a call that cleared errno to 0
    // would be noticed as well.
    errno = EMLINK;
    EXPECT_EQ(Resolve(c.path, c.mode), c.want);
    EXPECT_EQ(errno, EMLINK);  // resolution keeps errno
  }
  uint32_t findings = 0;
  EXPECT_EQ(Resolve("", kResolveFollowAll, nullptr, &findings), "");
  EXPECT_EQ(findings, 1u);
  // This bypasses the helper, because a std::string cannot be built from a null pointer. It also
  // shows that both output pointers may be null.
  EXPECT_EQ(core_->Resolve(nullptr, kResolveFollowAll, 3, 1, nullptr, nullptr), "");
}

// The order of the steps matters: the local path must come first, to show that resolving it leaves
// the root file system alone. The cloud path then switches it to the aggregate.
TEST_F(ResolveTest, FirstCloudResolutionSwitchesTheRootFileSystem) {
  EXPECT_EQ(core_->RootFS(), core_->LocalFS());
  ClientFS* serving = nullptr;
  Resolve(dir_.Write("g", "x"), kResolveFollowAll, &serving);
  EXPECT_EQ(serving, core_->LocalFS());
  EXPECT_EQ(core_->RootFS(), core_->LocalFS());
  Resolve(CloudPath("g"), kResolveFollowAll, &serving);
  EXPECT_NE(serving, core_->LocalFS());
  EXPECT_EQ(core_->RootFS(), static_cast<ClientFS*>(&core_->Aggregate()));
}

TEST_F(ResolveTest, LinkLoopCarriesEloop) {
  // The target is relative to the link's own directory, so bucket/loop names itself and following
  // it can never end.
  links_->AddLink("bucket/loop", "loop");
  errno = 0;
  EXPECT_EQ(Resolve("/tovi/testLinks/bucket/loop", kResolveFollowAll), "");
  EXPECT_EQ(errno, ELOOP);
}

TEST_F(ResolveTest, AbsolutePathAtJoinsWithOneSeparator) {
  // The base is a regular file, not a directory: the join works on the descriptor's path as text
  // and does not ask what kind of object it is.
  const std::string base = dir_.Write("base", "x");
  int fd = Open(base, O_RDONLY);
  ASSERT_GE(fd, 0);
  ClientFilePtr dir_file;
  EXPECT_EQ(core_->AbsolutePathAt(fd, "child", &dir_file), base + "/child");
  EXPECT_EQ(dir_file, core_->LookupDescriptor(fd));
  // An absolute path wins over the descriptor, and the output pointer may be null.
  EXPECT_EQ(core_->AbsolutePathAt(fd, "/abs", nullptr), "/abs");
  // Without a working directory of its own the core leaves relative paths to the resolver.
  EXPECT_EQ(core_->AbsolutePathAt(AT_FDCWD, "rel", nullptr), "rel");
  // A descriptor the core does not know contributes an empty base, so just the separator and the
  // name are left.
  EXPECT_EQ(core_->AbsolutePathAt(12345, "rel", nullptr), "/rel");
  EXPECT_TRUE(core_->CloseDescriptor(fd));
}

TEST_F(ResolveTest, CloudRootTests) {
  struct Case {
    const char* path;
    bool root_dir;
    bool above;
  };
  // A trailing slash does not matter, but the leading one does, and "/tov" shows that a mere
  // prefix of the root word is no match. With a root of one component, not even "/" counts as
  // above it.
  const Case kCases[] = {
      {"/tovi", true, false}, {"/tovi/", true, false},   {"/tovi/s3", false, false},
      {"/tov", false, false}, {"tovi", false, false},    {"", false, false},
      {"/", false, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(IsCloudRootDir(c.path), c.root_dir);
    EXPECT_EQ(IsAboveCloudRoot(c.path), c.above);
  }
  // A root word of three components has two levels above it.
  OptionSet::Global().cloud_prefix = "a/b/c";
  EXPECT_TRUE(IsAboveCloudRoot("/a"));
  EXPECT_TRUE(IsAboveCloudRoot("/a/b/"));
  EXPECT_FALSE(IsAboveCloudRoot("/a/b/c"));
  EXPECT_TRUE(IsCloudRootDir("/a/b/c/"));
  // With the cloud switched off, the same path that matched a moment ago is no longer a root.
  OptionSet::Global().cloud = false;
  EXPECT_FALSE(IsCloudRootDir("/a/b/c"));
}

TEST_F(ResolveTest, ReadlinkBufferRules) {
  links_->AddLink("bucket/l", "target.txt");  // 10 bytes
  const std::string path = "/tovi/testLinks/bucket/l";
  struct Case {
    uint64_t size;
    int64_t result;
    std::string content;  // the bytes the buffer holds afterwards (up to `result`)
    bool terminated;
  };
  // The result never counts the NUL, which is written just when a byte is left for it. The target
  // has 10 bytes: size 11 leaves room, size 10 does not, and size 4 cuts the text to "targ" and
  // returns 4.
  const Case kCases[] = {
      {64, 10, "target.txt", true},
      {11, 10, "target.txt", true},
      {10, 10, "target.txt", false},
      {4, 4, "targ", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.size);
    char buffer[64];
    // The filler shows whether the byte behind the text was written: for size 10, buffer[10] must
    // still be '#'.
    memset(buffer, '#', sizeof(buffer));
    // This must be an ASSERT, since the result serves below as a length and an index, and -1 would
    // turn into a huge size.
    ASSERT_EQ(core_->wrap_readlink(path.c_str(), buffer, c.size), c.result);
    EXPECT_EQ(std::string(buffer, static_cast<size_t>(c.result)), c.content);
    EXPECT_EQ(buffer[c.result], c.terminated ? '\0' : '#');
  }
  char16_t wide[64];
  EXPECT_EQ(wrap_readlink(path.c_str(), wide, 64), 10);
  // Building the string this way reads up to the terminator, so it also depends on the wide form
  // being terminated.
  EXPECT_EQ(std::u16string(wide), u"target.txt");
}

TEST_F(ResolveTest, ReadlinkErrorsAndTranslation) {
  // In the stored text, the number of leading backslashes selects the base of the target. Three
  // lead to the local root, one to the top of the link's own bucket, and two are followed by a
  // scheme and bucket of their own.
  links_->AddLink("bucket/three", "\\\\\\name");
  links_->AddLink("bucket/one", "\\dir\\x");
  links_->AddLink("bucket/two", "\\\\testLinks://other/k");
  struct Case {
    const char* path;
    int64_t result;  // -1: error
    int error;
    const char* target;
  };
  const Case kCases[] = {
      {"/tovi/testLinks/bucket/three", 5, 0, "/name"},
      {"/tovi/testLinks/bucket/one", 29, 0, "/tovi/testLinks/bucket/dir/x"},
      {"/tovi/testLinks/bucket/two", 18, 0, "/tovi/testLinks/other/k"},
      {"/tovi/testLinks/bucket/file", -1, EINVAL, ""},
      {"/tovi", -1, EINVAL, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    char buffer[128] = {};
    errno = 0;
    int64_t n = core_->wrap_readlink(c.path, buffer, sizeof(buffer));
    if (c.result < 0) {
      EXPECT_EQ(n, -1);
      EXPECT_EQ(errno, c.error);
    } else {
      EXPECT_EQ(std::string(buffer), c.target);
    }
  }
  char buffer[8];
  // A null path or a null buffer fails with -1 but leaves errno as it was, unlike the EINVAL cases
  // above.
  errno = EMLINK;
  EXPECT_EQ(core_->wrap_readlink(nullptr, buffer, sizeof(buffer)), -1);
  EXPECT_EQ(core_->wrap_readlink("/tovi", nullptr, 8), -1);
  EXPECT_EQ(errno, EMLINK);
}

TEST_F(ResolveTest, CloudLocationOfAPath) {
  // The prefix loses its leading slash and keeps its trailing one, so prefix and name join without
  // a separator: "tmp/d/" and "x.txt".
  CLOUDURI location = core_->GetCloudUri("/tovi/testLocal/=/tmp/d/x.txt");
  EXPECT_EQ(location.scheme, "testLocal");
  EXPECT_EQ(location.bucket, "=");
  EXPECT_EQ(location.prefix, "tmp/d/");
  EXPECT_EQ(location.name, "x.txt");
  EXPECT_EQ(wrap_cloud_uri("/tovi/testLocal/=/tmp/d/x.txt"), "testLocal://=/tmp/d/x.txt");
  EXPECT_EQ(wrap_cloud_uri("/tovi/testLocal/=/"), "testLocal://=/");
  EXPECT_TRUE(core_->GetCloudUri(dir_.path().c_str()).scheme.empty());
  // A local path has no scheme or bucket, and the bare "://" is what remains. Callers cannot
  // recognise such a path by an empty string.
  EXPECT_EQ(wrap_cloud_uri(dir_.path().c_str()), "://");
}

TEST_F(ResolveTest, ProcSelfFdStandsForTheDescriptorsPath) {
  const std::string path = dir_.Write("named", "x");
  int fd = Open(path, O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(core_->ProcFdPath(("/proc/self/fd/" + std::to_string(fd)).c_str()), path);
  // A number that is not open and a missing number both give an empty string, not the /proc path
  // itself.
  EXPECT_EQ(core_->ProcFdPath("/proc/self/fd/99999"), "");
  EXPECT_EQ(core_->ProcFdPath("/proc/self/fd/"), "");
  EXPECT_TRUE(core_->CloseDescriptor(fd));
}

}  // namespace
}  // namespace tovi
