// Path resolution with link following, over stand-in cloud back ends (the cloud file systems
// are built elsewhere) and the real local back end.
#include "tovifs/clientfs/PathResolver.h"

#include <sys/stat.h>
#include <unistd.h>

#include "platform/win32/EnvStore.h"
#include "tovifs/clientfs/SelectClientFSImpl.h"
#include "tovifs/clientfs/tests/TestSupport.h"

namespace tovi {
namespace {

using testing::StandInCloudFS;

class ResolverTest : public ::testing::Test {
 protected:
  ResolverTest() {
    std::vector<InitialScheme> initial;
    for (const char* name : {"s3", "gs"}) {
      auto fs = std::make_unique<StandInCloudFS>(name);
      // The raw pointer must be taken before the next line moves the unique_ptr away, which leaves
      // fs empty. Tests write links and errors through it after construction.
      backs_[name] = fs.get();
      initial.push_back(InitialScheme{name, std::move(fs), true});
    }
    selector_ = std::make_unique<SelectClientFSImpl>(initial);
    // The selector receives the address of cwd_, not a copy made here. cwd_ is declared before
    // selector_, so it is destroyed after it and the address stays good for the selector's whole
    // life.
    selector_->SetWorkingDirectoryOverride(&cwd_);
    ::mkdir((work_ / "x").c_str(), 0755);
  }
  std::string Name(ClientFS* fs) {
    for (auto& [name, back] : backs_) {
      if (back == fs) return name;
    }
    return fs == selector_->GetLocalClientFS() ? "local" : "?";
  }
  // Fixes the level at 1, so a case passes only a path and flags. A null back or info is passed
  // straight on, and several tests rely on the resolver accepting it.
  std::string Resolve(const char* path, uint32_t flags, ClientFS** back, uint32_t* info) {
    return selector_->Resolve(path, flags, 1, true, back, info);
  }
  testing::TempDir work_;  // the working directory, with a directory x
  // Initialised from work_, so it must stay declared after it: members are initialised in
  // declaration order.
  std::string cwd_ = work_.path();
  std::map<std::string, StandInCloudFS*> backs_;
  std::unique_ptr<SelectClientFSImpl> selector_;
};

TEST_F(ResolverTest, Examples) {
  const std::string work = work_.path();
  // Link keys are bucket and key without a leading slash. The flag is false for a symbolic link
  // and true for a hard link. A target with one leading slash starts at the bucket, so b/l/x
  // becomes b/t/x in the last case below.
  backs_["s3"]->links["b/l"] = {"/t", false};
  struct Case {
    std::string path;
    std::string result;
    const char* back;
    uint32_t info_bits;  // bits that must be set
  };
  // A ".." may climb past the bucket and even past the scheme: /tovi/s3/../gs/b/k drops s3 and
  // ends in the gs back end. At the namespace root itself no scheme is left, so /tovi stays local
  // and is marked kResolveNamespace.
  const Case kCases[] = {
      {"/tovi/s3/bucket/dir/file", "s3://bucket/dir/file", "s3", 0},
      {"/tovi/s3/bucket/dir/../file", "s3://bucket/file", "s3", 0},
      {"/tovi/s3/bucket/../other/k", "s3://other/k", "s3", 0},
      {"/tovi/s3/bucket", "s3://bucket", "s3", 0},
      {"/tovi/s3", "s3://", "s3", 0},
      {"/tovi/s3/", "s3://", "s3", 0},
      {"/tovi/s3/bucket/..", "s3://", "s3", 0},
      {"/tovi/s3/../gs/b/k", "gs://b/k", "gs", 0},
      {"/tovi", "/tovi", "local", kResolveNamespace},
      {"s3://bucket//a/./b", "s3://bucket/a/b", "s3", 0},
      {work + "\\x\\.\\y", work + "/x/y", "local", 0},
      {"file.txt", work + "/file.txt", "local", 0},
      {"/tovi/s3/b/l/x", "s3://b/t/x", "s3", kResolveSymlink},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    ClientFS* back = nullptr;
    uint32_t info = 0;
    EXPECT_EQ(Resolve(c.path.c_str(), 15, &back, &info), c.result);
    EXPECT_EQ(Name(back), c.back);
    // Compares only the bits named in the case. Further bits may be set, and a case with 0 says
    // nothing about info.
    EXPECT_EQ(info & c.info_bits, c.info_bits);
  }
}

// The relative target l replaces the last component l, so one pass gives back the text it started
// from. That is reported as ELOOP with an empty result.
TEST_F(ResolverTest, SelfLinkIsALoop) {
  backs_["s3"]->links["b/l"] = {"l", false};
  ClientFS* back = nullptr;
  // Cleared first, so that ELOOP can only come from the call below.
  errno = 0;
  EXPECT_EQ(Resolve("/tovi/s3/b/l", 15, &back, nullptr), "");
  EXPECT_EQ(errno, ELOOP);
}

TEST_F(ResolverTest, GrowingLinkChainStopsAtThePassBudget) {
  // Each pass replaces l by l/x, so the text grows and never repeats.
  backs_["s3"]->links["b/l"] = {"l/x", false};
  const std::string result = Resolve("/tovi/s3/b/l", 15, nullptr, nullptr);
  // The first ten characters are the bucket, the link and one added /x. An empty result would fail
  // here, so running out of passes must return the text reached so far and not an error.
  ASSERT_EQ(result.compare(0, 10, "s3://b/l/x"), 0) << result;
  size_t steps = 0;
  // Each pass adds one "/x", so counting them counts the passes. The search restarts one character
  // after the last hit; restarting at the hit itself would find it for ever.
  for (size_t at = result.find("/x"); at != std::string::npos; at = result.find("/x", at + 1)) {
    ++steps;
  }
  EXPECT_GT(steps, 100u);
  EXPECT_LE(steps, 1001u);
}

TEST_F(ResolverTest, LinksAcrossBackEndsAndBuckets) {
  backs_["s3"]->links["b/to-gs"] = {"//gs://g/k", false};
  backs_["s3"]->links["b/to-local"] = {"///tmp", false};
  backs_["s3"]->links["b/dir/rel"] = {"sib", false};
  struct Case {
    const char* path;
    const char* result;
    const char* back;
  };
  const Case kCases[] = {
      {"/tovi/s3/b/to-gs/f", "gs://g/k/f", "gs"},
      {"/tovi/s3/b/to-local", "/tmp", "local"},
      {"/tovi/s3/b/dir/rel/f", "s3://b/dir/sib/f", "s3"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    ClientFS* back = nullptr;
    EXPECT_EQ(Resolve(c.path, 15, &back, nullptr), c.result);
    EXPECT_EQ(Name(back), c.back);
  }
}

TEST_F(ResolverTest, LastComponentFlags) {
  backs_["s3"]->links["b/sym"] = {"/target", false};
  backs_["s3"]->links["b/hard"] = {"/linked", true};
  backs_["s3"]->links["b/hard2"] = {"/sym2", true};  // a hard link to a symbolic link
  backs_["s3"]->links["b/sym2"] = {"/final", false};
  struct Case {
    const char* path;
    uint32_t flags;
    const char* result;
    uint32_t info_bits;
  };
  // At the last component, flag 1 follows a symbolic link and flag 2 a hard link; the other kind
  // is reported in info but left in the text. With flags 1, hard2 is still followed because its
  // target sym2 is a symbolic link: b/hard2, b/sym2, b/final, with both bits set. With flags 2 the
  // walk stops at b/sym2. A trailing slash stays in the result, while a final "." is removed and
  // leaves only its info bit.
  const Case kCases[] = {
      {"/tovi/s3/b/sym", 0, "s3://b/sym", 0},  // flags 0: never examined
      {"/tovi/s3/b/sym", 2, "s3://b/sym", kResolveSymlink},
      {"/tovi/s3/b/hard", 2, "s3://b/linked", kResolveHardLink},
      {"/tovi/s3/b/sym", 1, "s3://b/target", kResolveSymlink},
      {"/tovi/s3/b/hard", 1, "s3://b/hard", kResolveHardLink},
      {"/tovi/s3/b/hard2", 1, "s3://b/final", kResolveHardLink | kResolveSymlink},
      {"/tovi/s3/b/hard2", 2, "s3://b/sym2", kResolveHardLink},
      {"/tovi/s3/b/dir/", 15, "s3://b/dir/", kResolveTrailingSlash},
      {"/tovi/s3/b/dir/.", 15, "s3://b/dir", kResolveDotLast},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.path) + " flags " + std::to_string(c.flags));
    uint32_t info = 0;
    EXPECT_EQ(Resolve(c.path, c.flags, nullptr, &info), c.result);
    EXPECT_EQ(info & c.info_bits, c.info_bits);
    // The mask test above proves nothing for a case whose info_bits is 0, so the absence of both
    // link bits is checked here.
    if (c.flags == 0) {
      EXPECT_EQ(info & (kResolveSymlink | kResolveHardLink), 0u);
    }
  }
}

TEST_F(ResolverTest, MissingCloudComponentDoesNotFail) {
  // The missing map holds the errno that a lookup of that key fails with. ENOENT ends link
  // following for the rest of the path, yet the text is still returned.
  backs_["s3"]->missing["b/gone"] = ENOENT;
  backs_["s3"]->links["b/gone/l"] = {"/never", false};
  uint32_t info = 0;
  EXPECT_EQ(Resolve("/tovi/s3/b/gone/l/x", 15, nullptr, &info), "s3://b/gone/l/x")
      << "links beyond a missing component are not followed";
  backs_["s3"]->missing["b/f"] = ENOENT;
  // A missing last component is no failure either: the caller gets the full text, as it would need
  // to create the object.
  EXPECT_EQ(Resolve("/tovi/s3/b/f", 15, nullptr, &info), "s3://b/f");
  EXPECT_NE(info & kResolveMissing, 0u);
}

// Unlike ENOENT, an error such as EACCES leaves open whether the component is a link, so the
// result is empty and the errno of the lookup reaches the caller.
TEST_F(ResolverTest, OtherReadlinkErrorsFail) {
  backs_["s3"]->missing["b/dir"] = EACCES;
  errno = 0;
  EXPECT_EQ(Resolve("/tovi/s3/b/dir/f", 15, nullptr, nullptr), "");
  EXPECT_EQ(errno, EACCES);
}

TEST_F(ResolverTest, BucketAndItsSlashAreNeverLookedUp) {
  Resolve("/tovi/s3/bucket/k", 15, nullptr, nullptr);
  EXPECT_EQ(backs_["s3"]->last_path, "bucket/k");
  // Without this the second check would see bucket/k left over from the first call.
  backs_["s3"]->last_path.clear();
  Resolve("/tovi/s3/bucket", 15, nullptr, nullptr);
  EXPECT_EQ(backs_["s3"]->last_path, "") << "the bucket itself is never a link";
}

// Bit 0x10 asks only which back end the path belongs to. The "./" and "//" stay in the text even
// though flag 1 is also set, and info holds the namespace bit and nothing else.
TEST_F(ResolverTest, ClassificationReturnsTheCallersText) {
  uint32_t info = 0;
  ClientFS* back = nullptr;
  EXPECT_EQ(Resolve("/tovi/s3/b/./x//y", 0x11, &back, &info), "/tovi/s3/b/./x//y");
  EXPECT_EQ(info, kResolveNamespace);
  EXPECT_EQ(Name(back), "s3");
}

// With flags 15 links are followed, so the expected texts hold only where the temporary
// directory's path and /tmp contain no symbolic link themselves.
TEST_F(ResolverTest, LocalPathsOverTheRealLocalBackEnd) {
  testing::TempDir dir;
  const std::string base = dir.path();
  for (const char* sub : {"a", "a/b", "a/c", "dir"}) {
    ASSERT_EQ(::mkdir((dir / sub).c_str(), 0755), 0);
  }
  struct Case {
    std::string path;
    std::string result;
    uint32_t info;
  };
  // A final ".." counts as kResolveDotLast just as "." does. A last component that does not exist,
  // dir/new, gives info 0, and ".." at the root stays at the root.
  const Case kCases[] = {
      {base + "/a/./b/../c", base + "/a/c", 0},
      {base + "//a", base + "/a", 0},
      {base + "/a/..", base, kResolveDotLast},
      {base + "/dir/.", base + "/dir", kResolveDotLast},
      {base + "/dir/", base + "/dir/", kResolveTrailingSlash},
      {base + "/dir/new", base + "/dir/new", 0},
      {"/../tmp", "/tmp", 0},
  };
  for (const Case& c : kCases) {
    // Both flag sets and both levels must give the same answer, since these paths contain no link
    // and no scheme.
    for (uint32_t flags : {2u, 15u}) {
      for (int8_t level : {1, 3}) {
        SCOPED_TRACE(c.path + " flags " + std::to_string(flags) + " level " +
                     std::to_string(level));
        ClientFS* back = nullptr;
        uint32_t info = 0;
        EXPECT_EQ(selector_->Resolve(c.path.c_str(), flags, level, true, &back, &info),
                  c.result);
        EXPECT_EQ(back, selector_->GetLocalClientFS());
        // Compared as a whole, so an unexpected extra bit fails too.
        EXPECT_EQ(info, c.info);
      }
    }
  }
}

TEST_F(ResolverTest, LocalSymbolicLinksAreFollowed) {
  testing::TempDir dir;
  const std::string base = dir.path();
  ASSERT_EQ(::mkdir((dir / "sub").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("sub", (dir / "rel").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "sub").c_str(), (dir / "abs").c_str()), 0);
  ASSERT_EQ(::symlink("self", (dir / "self").c_str()), 0);
  // symlink stores the target as plain text, so the namespace path need not exist on this machine.
  // Following it moves the resolution from the local back end to s3.
  ASSERT_EQ(::symlink("/tovi/s3/b", (dir / "to-cloud").c_str()), 0);
  struct Case {
    std::string path;
    uint32_t flags;
    std::string result;
    int err;
  };
  const Case kCases[] = {
      {base + "/rel/f", 15, base + "/sub/f", 0},
      {base + "/abs/f", 15, base + "/sub/f", 0},
      {base + "/rel", 15, base + "/sub", 0},
      {base + "/rel", 2, base + "/rel", 0},  // a symbolic link at the end stays with flags 2
      {base + "/rel/../x", 15, base + "/x", 0},
      {base + "/to-cloud/k", 15, "s3://b/k", 0},
      {base + "/self", 15, "", ELOOP},
      // Missing local components are left to the operation itself.
      {base + "/missing/f", 15, base + "/missing/f", 0},
      {base + "/missing/../x", 15, base + "/x", 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path + " flags " + std::to_string(c.flags));
    errno = 0;
    EXPECT_EQ(selector_->Resolve(c.path.c_str(), c.flags, 1, true, nullptr, nullptr), c.result);
    // errno has a meaning only after a failure, so it is not checked for the cases that return a
    // path.
    if (c.err != 0) {
      EXPECT_EQ(errno, c.err);
    }
  }
}

TEST(PrefixRulesTest, PartnersAndExactRules) {
  // The root words are stored without a leading slash, yet ExactRule reports the match as "/tovi".
  // It accepts a trailing slash on the path but no further component, returns 0 for no match, and
  // takes a null matched.
  std::map<uint8_t, std::string> table = {{kPrefixRootWord, "tovi"},
                                          {kPrefixRealRootWord, "mnt/real"},
                                          {kPrefixCloudRoot, "/tovi/s3/b"},
                                          {kPrefixCloudRootSlash, "/tovi/s3/b/"},
                                          {kPrefixMountRoot, "/home/u/b"}};
  const PrefixRules rules = BuildPrefixRules(table);
  EXPECT_EQ(rules.count(kPrefixCloudRootSlash), 0u) << "equal to the cloud root";
  EXPECT_EQ(PartnerRule(rules, kPrefixRootWord), kPrefixRealRootWord);
  EXPECT_EQ(PartnerRule(rules, kPrefixCloudRoot), kPrefixMountRoot);
  std::string matched;
  EXPECT_EQ(ExactRule(rules, "/tovi/", &matched), kPrefixRootWord);
  EXPECT_EQ(matched, "/tovi");
  EXPECT_EQ(ExactRule(rules, "/tovi/x", nullptr), 0);
}

// Replaces the mount root by the cloud root and keeps the rest, so /home/u/b/f becomes
// /tovi/s3/b/f. The prefix must end at a component boundary, which keeps /home/u/bx out.
TEST(MatchPathRuleTest, MountSideBecomesCloudSide) {
  SelectLocalOnlyClientFSImpl selector;
  std::string out;
  EXPECT_FALSE(selector.MatchPathRule("/home/u/b/f", out)) << "rule mode 0";
  selector.SetCloudRootOver("/tovi/s3/b", "/home/u/b", 1);
  ASSERT_TRUE(selector.MatchPathRule("/home/u/b/f", out));
  EXPECT_EQ(out, "/tovi/s3/b/f");
  EXPECT_FALSE(selector.MatchPathRule("/home/u/bx", out));
  EXPECT_FALSE(selector.MatchPathRule("/tovi/s3/b/f", out)) << "already cloud side";
}

}  // namespace
}  // namespace tovi

namespace tovi {
namespace {

// A program's path in the mount becomes the namespace path the mount shows; others stay out.
TEST(MountPathInNamespaceTest, MapsOnlyPathsInTheMountPoint) {
  // The two mounts differ in where a slash stands: s3 has it after the namespace directory, bare
  // after the mount point. Joining must give exactly one slash in both cases, and bare maps the
  // mount point itself to "/".
  const MountPointInfo s3{"/home/u/mnt", "/tovi/s3/b/"};
  const MountPointInfo bare{"/home/u/mnt/", ""};
  struct Case {
    const MountPointInfo* mount;
    const char* path;
    const char* want;
  };
  const Case kCases[] = {
      {&s3, "/home/u/mnt/dir/f", "/tovi/s3/b/dir/f"},
      {&s3, "/home/u/mnt", "/tovi/s3/b/"},
      {&s3, "/home/u/mnt/", "/tovi/s3/b/"},
      {&s3, "/home/u/mntx/f", ""},  // a sibling whose name begins with the mount point's
      {&s3, "/home/u", ""},
      {&s3, "relative/f", ""},
      {&bare, "/home/u/mnt/f", "/f"},
      {&bare, "/home/u/mnt", "/"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(MountPathInNamespace(*c.mount, c.path), c.want);
  }
  EXPECT_EQ(MountPathInNamespace(MountPointInfo{}, "/home/u/mnt/f"), "") << "no mount point";
}

// Runs in the child: resolves with a mount point set; exits 0 when every answer is right.
void ResolveWithMountPoint() {
  testing::TempDir dir;
  ::mkdir((dir / "rel").c_str(), 0755);
  testing::WriteFile(dir / "f", "x");
  // Exit code 2 sets a failed preparation apart from a wrong answer, which exits with 1.
  if (::chdir(dir.path().c_str()) != 0) {
    std::exit(2);
  }
  const std::string mount = dir.path();
  const std::string in_mount = mount + "/f";
  // in_mount is absolute, so the target starts with three slashes, the form that leads from a
  // cloud back end to a local path.
  const std::string link_target = "//" + in_mount;
  auto& env = win32::EnvStore::Instance();
  // Both variables must be set before the selector is built and used, because the mount point is
  // read once and later changes would go unseen.
  env.SetEnv("LX_MOUNTPOINT", mount.c_str(), win32::kEnvSetByProcess);
  env.SetEnv("LX_MOUNTSUBDIR", "/tovi/s3/b", win32::kEnvSetByProcess);
  std::vector<InitialScheme> initial;
  auto s3 = std::make_unique<testing::StandInCloudFS>("s3");
  // Planted before the move below, after which s3 is empty.
  s3->links["b/l"] = testing::StandInCloudFS::Link{link_target, false};
  initial.push_back(InitialScheme{"s3", std::move(s3), true});
  SelectClientFSImpl selector(initial);
  bool ok = true;
  // Records a wrong answer and goes on, so one run of the child prints each mismatch before it
  // exits.
  auto check = [&](const std::string& path, const std::string& want) {
    const std::string got = selector.Resolve(path.c_str(), 15, 1, true, nullptr, nullptr);
    if (got != want) {
      std::fprintf(stderr, "%s gave %s, want %s\n", path.c_str(), got.c_str(), want.c_str());
      ok = false;
    }
  };
  check("rel/x", "rel/x");            // not made absolute
  check(in_mount, in_mount);          // not translated when handed in directly
  check("/tovi/s3/b/l", "s3://b/f");  // translated in the pass after the link's change
  ::chdir("/");
  std::exit(ok ? 0 : 1);
}

// The mount point is read once per process, so this runs in a fresh child process.
TEST(ResolverMountPointTest, TranslatedOnlyAfterAChange) {
  // The threadsafe style starts the test program anew for the child. A plain fork would inherit a
  // mount point that an earlier test in this process had already caused to be read.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(ResolveWithMountPoint(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tovi
