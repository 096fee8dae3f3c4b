// The errno a back end fails with is the errno a program sees through a real FUSE mount, also
// where the errno -> Win32 -> NTSTATUS -> errno round trip would lose it. The volume is the
// front end mounted in this process over the "testErrno" fake back end (a fault-injecting
// wrapper of the local test back end); the calls are ordinary system calls on the mount.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "platform/winfsp/WinFsp.h"
#include "tovifs/alternatefs/AlternateFS.h"
#include "tovifs/clientfs/SelectClientFSImpl.h"
#include "tovifs/winfsp/FrontEnd.h"
#include "tovifs/winfsp/tests/ErrnoBackEnd.h"

namespace tovi::frontend {
namespace {

using testing::ErrnoBackEnd;

class ErrnoThroughMountTest : public ::testing::Test {
 public:
  std::string M(const std::string& name) const { return mount_point_ + "/" + name; }
  std::string D(const std::string& name) const { return dir_ + "/" + name; }

 protected:
  static void SetUpTestSuite() {
    AlternateFS& core = AlternateFS::CreateGlobal();
    core.AddTestClouds(true);
    auto back_end = std::make_unique<ErrnoBackEnd>();
    back_end_ = back_end.get();
    std::unique_ptr<RemoteClientFS> registered = std::move(back_end);
    if (!core.Selector().AddClientFS(registered)) {
      back_end_ = nullptr;
    }
  }

  void SetUp() override {
    ASSERT_NE(back_end_, nullptr) << "the testErrno back end could not be registered";
    char templ[] = "/tmp/tovi-errno-XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    base_ = templ;
    dir_ = base_ + "/dir";
    mount_point_ = base_ + "/mnt";
    ASSERT_EQ(mkdir(dir_.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(mount_point_.c_str(), 0700), 0);

    ASSERT_TRUE(Utf8ToUtf16("/tovi/testErrno/=" + dir_, &mount_.RootPath));
    mount_.MountUid = static_cast<uint32_t>(getuid());
    mount_.MountGid = static_cast<uint32_t>(getgid());
    FSP_FSCTL_VOLUME_PARAMS params{};
    params.Version = sizeof(params);
    params.SectorSize = 4096;
    params.SectorsPerAllocationUnit = 1;
    params.MaxComponentLength = 255;
    params.FileInfoTimeout = 0;  // every request reaches the back end
    ASSERT_EQ(FspFileSystemCreate(FSP_FSCTL_DISK_DEVICE_NAME, &params, &FrontEndInterface(),
                                  &mount_.FileSystem),
              STATUS_SUCCESS);
    mount_.FileSystem->UserContext = &mount_;
    std::u16string wide_mount;
    ASSERT_TRUE(Utf8ToUtf16(mount_point_, &wide_mount));
    ASSERT_EQ(FspFileSystemSetMountPoint(mount_.FileSystem, wide_mount.c_str()), STATUS_SUCCESS);
    ASSERT_EQ(FspFileSystemStartDispatcher(mount_.FileSystem, 2), STATUS_SUCCESS);
  }

  void TearDown() override {
    if (back_end_ != nullptr) {
      back_end_->Clear();
    }
    if (mount_.FileSystem != nullptr) {
      FspFileSystemStopDispatcher(mount_.FileSystem);
      FspFileSystemDelete(mount_.FileSystem);
      mount_.FileSystem = nullptr;
    }
    std::error_code ec;
    std::filesystem::remove_all(base_, ec);
  }

  static ErrnoBackEnd* back_end_;
  std::string base_, dir_, mount_point_;
  MountContext mount_;
};

ErrnoBackEnd* ErrnoThroughMountTest::back_end_ = nullptr;

// Runs `call` on a descriptor of `path` opened with `flags`; -1 with errno from the call, or
// -2 when the open itself failed.
int OnDescriptor(const std::string& path, int flags, const std::function<int(int)>& call) {
  const int fd = open(path.c_str(), flags);
  if (fd < 0) {
    return -2;
  }
  const int rc = call(fd);
  const int saved = errno;
  close(fd);
  errno = saved;
  return rc;
}

TEST_F(ErrnoThroughMountTest, ProgramsSeeTheBackEndsErrno) {
  // Each errno is one the Win32 and NTSTATUS tables alone would turn into another.
  struct Case {
    const char* operation;  // the back end's switch
    int error;
    std::function<int(ErrnoThroughMountTest&)> call;  // -1 with errno expected
  };
  const Case kCases[] = {
      {"open", EAGAIN, [](auto& t) { return open(t.M("f").c_str(), O_RDONLY); }},
      {"stat", EOVERFLOW,
       [](auto& t) {
         struct stat st;
         return stat(t.M("f").c_str(), &st);
       }},
      {"mkdir", EDQUOT, [](auto& t) { return mkdir(t.M("new").c_str(), 0755); }},
      {"unlink", EISDIR, [](auto& t) { return unlink(t.M("f").c_str()); }},
      {"rmdir", EINTR, [](auto& t) { return rmdir(t.M("d").c_str()); }},
      {"rename", E2BIG, [](auto& t) { return rename(t.M("f").c_str(), t.M("g").c_str()); }},
      {"read", EBADMSG,
       [](auto& t) {
         return OnDescriptor(t.M("f"), O_RDONLY | O_DIRECT, [](int fd) {
           alignas(4096) static char buffer[4096];
           return static_cast<int>(read(fd, buffer, sizeof(buffer)));
         });
       }},
      {"write", EFBIG,
       [](auto& t) {
         return OnDescriptor(t.M("f"), O_WRONLY | O_DIRECT, [](int fd) {
           alignas(4096) static char buffer[4096] = {'x'};
           return static_cast<int>(write(fd, buffer, sizeof(buffer)));
         });
       }},
      {"truncate", ETXTBSY, [](auto& t) { return truncate(t.M("f").c_str(), 1); }},
      {"getxattr", E2BIG,
       [](auto& t) {
         char value[64];
         return static_cast<int>(getxattr(t.M("f").c_str(), "user.color", value, sizeof(value)));
       }},
      {"setxattr", EDQUOT,
       [](auto& t) { return setxattr(t.M("f").c_str(), "user.size", "big", 3, 0); }},
      {"listxattr", EOVERFLOW,
       [](auto& t) {
         char names[256];
         return static_cast<int>(listxattr(t.M("f").c_str(), names, sizeof(names)));
       }},
      {"removexattr", ENOLCK,
       [](auto& t) { return removexattr(t.M("f").c_str(), "user.color"); }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.operation) + " failing with " + strerrorname_np(c.error));
    std::ofstream(D("f")) << "content";
    ASSERT_EQ(lsetxattr(D("f").c_str(), "user.color", "blue", 4, 0), 0);
    std::filesystem::create_directory(D("d"));
    back_end_->FailWith(c.operation, c.error);
    errno = 0;
    const int rc = c.call(*this);
    const int seen = errno;
    back_end_->Clear();
    EXPECT_EQ(rc, -1);
    EXPECT_STREQ(strerrorname_np(seen), strerrorname_np(c.error));
    // Nothing happened: the file and its attribute are unchanged, the directory is there.
    std::ifstream in(D("f"));
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "content");
    char value[8] = {};
    EXPECT_EQ(lgetxattr(D("f").c_str(), "user.color", value, sizeof(value)), 4);
    EXPECT_TRUE(std::filesystem::is_directory(D("d")));
    EXPECT_FALSE(std::filesystem::exists(D("new")));
  }
}

// Without a recorded errno the table still answers: the front end's own refusal of a write on
// a read-only open comes back as the table's errno, never as success.
TEST_F(ErrnoThroughMountTest, FailuresWithoutABackEndErrnoKeepTheTable) {
  std::ofstream(D("f")) << "content";
  const int fd = open(M("f").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0) << strerror(errno);
  errno = 0;
  EXPECT_EQ(write(fd, "x", 1), -1);
  EXPECT_EQ(errno, EBADF);
  close(fd);
}

}  // namespace
}  // namespace tovi::frontend
