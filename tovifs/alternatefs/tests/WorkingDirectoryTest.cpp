// The core's own working directory over the "testLocal" back end and the local file system,
// the cloud-root-over option and the reserved root names.
#include <fcntl.h>
#include <gtest/gtest.h>

#include "tovifs/alternatefs/tests/CoreFixture.h"
#include "tovifs/clientfs/SelectClientFSImpl.h"

namespace tovi {
namespace {

// Follows a working directory that the core keeps apart from the process's own.
// SetWorkingDirectory resolves a path and records it, the three getters show it in different
// forms, and relative names are then taken from it until a reset hands them back to the process
// directory. The later tests use the same small tree to check root names, namespace paths and the
// executable test, some of which depend on the global cloudrootover option.
class WorkingDirectoryTest : public testing::CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    core_->AddTestClouds(true);
    std::filesystem::create_directory(dir_.File("dir"));
    dir_.Write("dir/inner", "inside");
    // A regular file without execute permission: it serves as the path that is not a directory and
    // as the program that may not run.
    dir_.Write("plain", "x");
  }
};

TEST_F(WorkingDirectoryTest, ChangesIntoACloudDirectoryAndResolvesRelativePaths) {
  const std::string cloud_dir = CloudPath("dir");
  ASSERT_TRUE(core_->SetWorkingDirectory(cloud_dir.c_str(), false, false));
  // One directory in two forms: the resolved one names scheme and bucket, while the mapped and
  // given ones stay below the cloud root.
  EXPECT_EQ(core_->ResolvedWorkingDirectory(), "testLocal://=" + dir_.File("dir"));
  EXPECT_EQ(core_->MappedWorkingDirectory(), cloud_dir);
  EXPECT_EQ(core_->GivenWorkingDirectory(), cloud_dir);
  EXPECT_FALSE(core_->VirtualWorkingDirectory());
  EXPECT_FALSE(core_->IsLocalPath("inner", false));

  // A relative open now lands in the cloud directory.
  int fd = Open("inner", O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(ReadAt(fd, 6, 0), "inside");
  EXPECT_TRUE(core_->CloseDescriptor(fd));

  EXPECT_TRUE(core_->ResetWorkingDirectory());
  EXPECT_TRUE(core_->ResolvedWorkingDirectory().empty());
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
  // Without a directory of its own, the core reports the process's directory as the given one,
  // while the resolved form is empty.
  EXPECT_EQ(core_->GivenWorkingDirectory(), cwd);
}

// A step relative to a cloud working directory leaves the given directory in its cloud form
// ("testLocal://=..."), normalised: it kept "/tovi/testLocal/=.../dir/sub/../sub" as given.
TEST_F(WorkingDirectoryTest, ARelativeStepKeepsTheGivenDirectoryInItsCloudForm) {
  std::filesystem::create_directory(dir_.File("dir/sub"));
  struct Case {
    const char* step;
    const char* lands_in;  // below the test directory
  };
  // Starting in dir, "sub/../sub" becomes dir/sub, "sub/./" loses both the dot and the trailing
  // slash, and "sub/.." returns to dir.
  const Case kCases[] = {{"sub/../sub", "dir/sub"}, {"sub/./", "dir/sub"}, {"sub/..", "dir"}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.step);
    // Each case starts again from dir, since the step before has moved the directory. From
    // dir/sub, the step "sub/.." would look for dir/sub/sub.
    ASSERT_TRUE(core_->SetWorkingDirectory(CloudPath("dir").c_str(), false, false));
    ASSERT_TRUE(core_->SetWorkingDirectory(c.step, false, false)) << strerror(errno);
    const std::string cloud_form = "testLocal://=" + dir_.File(c.lands_in);
    EXPECT_EQ(core_->GivenWorkingDirectory(), cloud_form);
    EXPECT_EQ(core_->ResolvedWorkingDirectory(), cloud_form);
  }
}

TEST_F(WorkingDirectoryTest, RefusedWorkingDirectories) {
  struct Case {
    const char* name;
    std::string path;
    int error;
  };
  // The local directory exists and is still refused, with ENODEV: this working directory is for
  // cloud paths, and local ones are left to the process.
  const Case kCases[] = {
      {"a cloud file", CloudPath("plain"), ENOTDIR},
      {"a missing cloud directory", CloudPath("missing"), ENOENT},
      {"a local directory", dir_.File("dir"), ENODEV},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    errno = 0;
    EXPECT_FALSE(core_->SetWorkingDirectory(c.path.c_str(), false, false));
    EXPECT_EQ(errno, c.error);
    // A refused change must not leave a half-recorded directory behind.
    EXPECT_TRUE(core_->ResolvedWorkingDirectory().empty());
  }
}

TEST_F(WorkingDirectoryTest, TheCloudRootIsAWorkingDirectory) {
  ASSERT_TRUE(core_->SetWorkingDirectory("/tovi/", false, false));
  // The root is recorded without its trailing slash, and as a plain path, not in the scheme form
  // used for a directory inside a bucket.
  EXPECT_EQ(core_->ResolvedWorkingDirectory(), "/tovi");
  EXPECT_FALSE(core_->IsLocalPath("s3", false));  // relative paths now belong to the core
}

TEST_F(WorkingDirectoryTest, EmptyPathResetsToTheProcessDirectory) {
  ASSERT_TRUE(core_->SetWorkingDirectory(CloudPath("dir").c_str(), false, false));
  // This query has a side effect: an empty path drops the core's working directory, as the next
  // line shows. A null path is simply not in the cloud.
  EXPECT_FALSE(PathIsInCloud(""));
  EXPECT_TRUE(core_->ResolvedWorkingDirectory().empty());
  EXPECT_FALSE(PathIsInCloud(nullptr));
}

TEST_F(WorkingDirectoryTest, CloudRootOverAppliesTheRootAndWarnsForAPath) {
  OptionSet& options = OptionSet::Global();
  options.cloudrootover = kCloudRootOverExact;
  EXPECT_TRUE(core_->ApplyCloudRootOver(options));
  EXPECT_TRUE(IsCloudRootOverActive());
  options.cloudrootover = kCloudRootOverExe;
  // The option is read at the time of the call, so assigning it is enough to change the answer,
  // and the Exe mode does not count as active.
  EXPECT_FALSE(IsCloudRootOverActive());
  options.cloudrootover = kCloudRootOverOff;
  EXPECT_TRUE(core_->ApplyCloudRootOver(options));
  EXPECT_EQ(core_->CloudRootDeviceId(), 0u);
}

TEST_F(WorkingDirectoryTest, ReservedRootNames) {
  struct Case {
    const char* path;
    bool reserved;
  };
  // The root itself and the level of a registered back end are reserved, with or without a
  // trailing slash, and so is the bare scheme "testLocal:". "/tovi/other" is free because no back
  // end has that name.
  const Case kCases[] = {
      {"/tovi", true},          {"/tovi/", true},       {"/tovi/testLocal", true},
      {"/tovi/testLocal/", true}, {"testLocal:", true}, {"/tovi/other", false},
      {"/elsewhere", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    errno = 0;
    EXPECT_EQ(core_->IsReservedRootName(c.path), c.reserved);
    if (c.reserved) {
      // For a reserved name the call also sets errno, so a caller must not rely on an older value
      // afterwards.
      EXPECT_EQ(errno, EEXIST);
    }
  }
}

TEST_F(WorkingDirectoryTest, NamespaceFormAndExecutables) {
  EXPECT_EQ(core_->NamespacePathOf(CloudPath("plain").c_str()), CloudPath("plain"));
  EXPECT_EQ(core_->NamespacePathOf(dir_.File("plain").c_str()), dir_.File("plain"));
  // The path has to exist: a missing file gives an empty string, not the name that was passed in.
  EXPECT_EQ(core_->NamespacePathOf(dir_.File("missing").c_str()), "");

  const std::string tool = dir_.Write("tool", "#!/bin/sh\n");
  ASSERT_EQ(chmod(tool.c_str(), 0755), 0);
  struct Case {
    int32_t mode;
    uint32_t kind;
    std::string path;
    bool executable;
  };
  // With the option off, the execute permission decides. In Exe mode the permitted tool is refused
  // for kind 16, and in Resolve mode the same tool is refused for kind 0 and accepted for kind 16.
  const Case kCases[] = {
      {kCloudRootOverOff, 0, tool, true},
      {kCloudRootOverOff, 0, dir_.File("plain"), false},
      {kCloudRootOverExe, 16, tool, false},
      {kCloudRootOverResolve, 0, tool, false},
      {kCloudRootOverResolve, 16, tool, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.mode << " " << c.kind << " " << c.path);
    OptionSet::Global().cloudrootover = c.mode;
    EXPECT_EQ(IsExecutableFile(*core_, c.kind, c.path.c_str()), c.executable);
  }
  // The option is global, so it is put back for whatever runs next.
  OptionSet::Global().cloudrootover = kCloudRootOverOff;
}

TEST_F(WorkingDirectoryTest, ClassifyPathAtAnOpenDescriptor) {
  int fd = Open(dir_.File("plain"), O_RDONLY);
  ASSERT_GE(fd, 0);
  // Kind 16 needs both an open descriptor and an empty path: AT_FDCWD with an empty path gives 0,
  // and so does the descriptor with a name.
  EXPECT_EQ(core_->ClassifyPathAt(fd, "", 0).kind, 16u);
  EXPECT_EQ(core_->ClassifyPathAt(AT_FDCWD, "", 0).kind, 0u);
  EXPECT_EQ(core_->ClassifyPathAt(fd, "x", 0).kind, 0u);
  EXPECT_TRUE(core_->CloseDescriptor(fd));
}

}  // namespace
}  // namespace tovi
