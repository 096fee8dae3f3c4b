// The layer mounted for real: the in-memory file system on a temporary directory, driven with
// system calls and ordinary programs.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/winfsp/WinFsp.h"
#include "platform/winfsp/tests/MemFs.h"

#ifndef RENAME_NOREPLACE
#define RENAME_NOREPLACE (1 << 0)
#endif
#ifndef RENAME_EXCHANGE
#define RENAME_EXCHANGE (1 << 1)
#endif

namespace tovi::testing {
namespace {

std::string MountLine(const std::string& dir) {
  std::ifstream in("/proc/self/mounts");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string source, target;
    fields >> source >> target;
    if (target == dir) {
      return line;
    }
  }
  return "";
}

int RunShell(const std::string& command) {
  const int rc = std::system(command.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool WriteAll(const std::string& path, const std::string& data, int flags = O_WRONLY | O_CREAT | O_TRUNC) {
  const int fd = open(path.c_str(), flags, 0644);
  if (fd < 0) {
    return false;
  }
  const ssize_t n = write(fd, data.data(), data.size());
  const bool closed = close(fd) == 0;
  return n == static_cast<ssize_t>(data.size()) && closed;
}

// Waits (bounded) for a condition that another thread or the kernel makes true.
bool Eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return condition();
}

// A temporary directory with the in-memory file system mounted on it. The destructor unmounts
// (falling back to fusermount3 and a lazy umount) and removes the directory, also when the test
// failed.
class MountedMemFs {
 public:
  explicit MountedMemFs(const MemFs::Options& options = {}) {
    char pattern[] = "/tmp/tovi-winfsp-XXXXXX";
    const char* made = mkdtemp(pattern);
    if (made != nullptr) {
      dir_ = made;
      status_ = fs_.Mount(dir_, options);
    }
  }
  ~MountedMemFs() {
    fs_.Unmount();
    if (!dir_.empty()) {
      if (!MountLine(dir_).empty()) {
        RunShell("fusermount3 -u -z '" + dir_ + "' 2>/dev/null || umount -l '" + dir_ + "' 2>/dev/null");
      }
      rmdir(dir_.c_str());
    }
  }
  bool ok() const { return !dir_.empty() && status_ == STATUS_SUCCESS; }
  NTSTATUS status() const { return status_; }
  const std::string& dir() const { return dir_; }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  MemFs& fs() { return fs_; }

 private:
  MemFs fs_;
  std::string dir_;
  NTSTATUS status_ = STATUS_UNSUCCESSFUL;
};

class MountTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(mount_.ok()) << std::hex << mount_.status(); }
  std::string P(const std::string& name) const { return mount_.Path(name); }
  MountedMemFs mount_;
};

TEST_F(MountTest, MountShowsFileSystemNameAndEmptyRoot) {
  const std::string line = MountLine(mount_.dir());
  EXPECT_EQ(line.rfind("tovi_mount ", 0), 0u) << line;
  struct stat st;
  ASSERT_EQ(stat(mount_.dir().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_ino, 1u);  // the index number of the root
}

TEST_F(MountTest, CreateWriteReadAppendTruncate) {
  const std::string file = P("a.txt");
  ASSERT_TRUE(WriteAll(file, "hello"));
  EXPECT_EQ(ReadAll(file), "hello");

  ASSERT_TRUE(WriteAll(file, " world", O_WRONLY | O_APPEND));
  EXPECT_EQ(ReadAll(file), "hello world");

  // pwrite in the middle and a read at an offset.
  int fd = open(file.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, "W", 1, 6), 1);
  char buf[16] = {};
  ASSERT_EQ(pread(fd, buf, sizeof(buf), 6), 5);
  EXPECT_EQ(std::string(buf, 5), "World");
  ASSERT_EQ(ftruncate(fd, 5), 0);
  struct stat st;
  ASSERT_EQ(fstat(fd, &st), 0);
  EXPECT_EQ(st.st_size, 5);
  ASSERT_EQ(close(fd), 0);

  ASSERT_EQ(truncate(file.c_str(), 2), 0);
  EXPECT_EQ(ReadAll(file), "he");
  ASSERT_EQ(truncate(file.c_str(), 4), 0);
  EXPECT_EQ(ReadAll(file), std::string("he\0\0", 4));

  // O_TRUNC on open empties the file.
  ASSERT_TRUE(WriteAll(file, "x"));
  EXPECT_EQ(ReadAll(file), "x");

  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  const mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0644u & ~mask);
  EXPECT_EQ(st.st_uid, getuid());
}

TEST_F(MountTest, OrdinaryProgramsCopyCompareAndList) {
  char pattern[] = "/tmp/tovi-winfsp-src-XXXXXX";
  const int src_fd = mkstemp(pattern);
  ASSERT_GE(src_fd, 0);
  std::string data(300 * 1024 + 17, '\0');
  for (size_t i = 0; i < data.size(); ++i) {
    data[i] = static_cast<char>((i * 131) % 251);
  }
  ASSERT_EQ(write(src_fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  close(src_fd);
  const std::string src = pattern;
  EXPECT_EQ(RunShell("cp '" + src + "' '" + P("copy.bin") + "'"), 0);
  EXPECT_EQ(RunShell("cmp -s '" + src + "' '" + P("copy.bin") + "'"), 0);
  EXPECT_EQ(RunShell("dd if='" + src + "' of='" + P("dd.bin") + "' bs=4096 status=none"), 0);
  EXPECT_EQ(ReadAll(P("dd.bin")), data);
  EXPECT_EQ(RunShell("mkdir -p '" + P("d1/d2") + "' && mv '" + P("dd.bin") + "' '" + P("d1/d2/") +
                "' && ls '" + P("d1/d2") + "' | grep -qx dd.bin"),
            0);
  EXPECT_EQ(RunShell("rm -r '" + P("d1") + "'"), 0);
  EXPECT_NE(access(P("d1").c_str(), F_OK), 0);
  unlink(src.c_str());
}

TEST_F(MountTest, ReaddirOfDirectoryLargerThanOneBuffer) {
  ASSERT_EQ(mkdir(P("big").c_str(), 0755), 0);
  std::set<std::string> expected;
  for (int i = 0; i < 1200; ++i) {
    char name[64];
    std::snprintf(name, sizeof(name), "entry-with-a-longish-name-%05d", i);
    ASSERT_TRUE(WriteAll(P("big/") + name, "")) << name;
    expected.insert(name);
  }
  DIR* dir = opendir(P("big").c_str());
  ASSERT_NE(dir, nullptr);
  std::set<std::string> seen;
  size_t count = 0;
  while (struct dirent* e = readdir(dir)) {
    ++count;
    seen.insert(e->d_name);
    EXPECT_EQ(e->d_type, DT_REG) << e->d_name;
  }
  // Rewinding lists the directory again, now with one name fewer.
  ASSERT_EQ(unlink(P("big/entry-with-a-longish-name-00000").c_str()), 0);
  rewinddir(dir);
  size_t again = 0;
  while (readdir(dir) != nullptr) {
    ++again;
  }
  closedir(dir);
  EXPECT_EQ(count, expected.size());  // no entry lost or repeated across pages
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(again, expected.size() - 1);
}

// The entries one getdents64 of `size` bytes hands over from the start of the directory at
// `path` (-1 when it fails).
int EntriesInOneRead(const std::string& path, size_t size) {
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    return -1;
  }
  std::vector<char> buffer(size);
  const long got = syscall(SYS_getdents64, fd, buffer.data(), buffer.size());
  close(fd);
  if (got < 0) {
    return -1;
  }
  int count = 0;
  for (long at = 0; at < got;) {
    unsigned short record = 0;
    std::memcpy(&record, buffer.data() + at + 16, sizeof(record));  // d_reclen
    if (record == 0) {
      return -1;
    }
    at += record;
    ++count;
  }
  return count;
}

// A directory shows a block size that makes readdir(3) read its entries in large pieces: the
// kernel asks for as many bytes of entries at once as the reader's buffer holds, so that a
// listing with attributes (each entry several times the size of a plain one) takes a few
// replies, not one per 32 KiB.
TEST_F(MountTest, ADirectoryIsReadInLargePieces) {
  ASSERT_EQ(mkdir(P("wide").c_str(), 0755), 0);
  constexpr int kFiles = 1000;
  for (int i = 0; i < kFiles; ++i) {
    char name[64];
    std::snprintf(name, sizeof(name), "entry-with-a-longish-name-%05d", i);
    ASSERT_TRUE(WriteAll(P("wide/") + name, "")) << name;
  }
  struct stat st {};
  ASSERT_EQ(stat(P("wide").c_str(), &st), 0);
  EXPECT_GE(st.st_blksize, 128 * 1024);
  const int small = EntriesInOneRead(P("wide"), 32 * 1024);
  const int large = EntriesInOneRead(P("wide"), static_cast<size_t>(st.st_blksize));
  ASSERT_GT(small, 0);
  if (large == small) {
    GTEST_SKIP() << "this kernel asks for one page of entries whatever the reader's buffer";
  }
  // Every entry in one read of the directory's block size.
  EXPECT_GE(large, kFiles) << "a read of " << st.st_blksize << " bytes";
}

std::set<std::string> NamesIn(const std::string& path) {
  std::set<std::string> names;
  if (DIR* dir = opendir(path.c_str())) {
    while (struct dirent* e = readdir(dir)) {
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
        names.insert(e->d_name);
      }
    }
    closedir(dir);
  }
  return names;
}

// Characters Windows forbids in names are name characters here; the file system below sees
// them as U+F000 plus the character, and a backslash never separates names.
TEST_F(MountTest, NamesWithCharactersWindowsForbidsStayWhole) {
  ASSERT_EQ(mkdir(P("back").c_str(), 0755), 0);
  ASSERT_TRUE(WriteAll(P("back/slash"), "inside"));
  struct Case {
    const char* name;
    std::u16string stored;
  };
  const Case kCases[] = {
      {"back\\slash", u"\\back\uF05Cslash"}, {"a:b", u"\\a\uF03Ab"},
      {"q?", u"\\q\uF03F"},                 {"st*r", u"\\st\uF02Ar"},
      {"p|pe", u"\\p\uF07Cpe"},             {"lt<gt>", u"\\lt\uF03Cgt\uF03E"},
      {"quo\"te", u"\\quo\uF022te"},        {"x\x01y", u"\\x\uF001y"},
  };
  std::set<std::string> expected = {"back"};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(WriteAll(P(c.name), std::string("content of ") + c.name));
    EXPECT_EQ(ReadAll(P(c.name)), std::string("content of ") + c.name);
    // Same content: this only asks whether the file system holds that name.
    EXPECT_TRUE(mount_.fs().ReplaceContent(c.stored, std::string("content of ") + c.name))
        << "not stored under its name";
    expected.insert(c.name);
  }
  EXPECT_EQ(ReadAll(P("back/slash")), "inside");
  EXPECT_EQ(NamesIn(mount_.dir()), expected);
  EXPECT_EQ(NamesIn(P("back")), std::set<std::string>{"slash"});
  ASSERT_EQ(rename(P("back\\slash").c_str(), P("back\\moved").c_str()), 0);
  EXPECT_EQ(ReadAll(P("back\\moved")), "content of back\\slash");
  EXPECT_EQ(ReadAll(P("back/slash")), "inside");
  EXPECT_EQ(unlink(P("back\\moved").c_str()), 0);
  EXPECT_EQ(NamesIn(P("back")), std::set<std::string>{"slash"});
}

TEST_F(MountTest, RenameWithAndWithoutReplace) {
  ASSERT_TRUE(WriteAll(P("a"), "A"));
  ASSERT_TRUE(WriteAll(P("b"), "B"));
  struct Case {
    const char* what;
    unsigned flags;
    int expected_errno;  // 0 = success
  };
  const Case kCases[] = {
      {"no-replace onto an existing name", RENAME_NOREPLACE, EEXIST},
      {"exchange is refused", RENAME_EXCHANGE, EINVAL},
      {"plain rename replaces", 0, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    const long rc =
        syscall(SYS_renameat2, AT_FDCWD, P("a").c_str(), AT_FDCWD, P("b").c_str(), c.flags);
    if (c.expected_errno == 0) {
      EXPECT_EQ(rc, 0) << strerror(errno);
    } else {
      EXPECT_EQ(rc, -1);
      EXPECT_EQ(errno, c.expected_errno);
    }
  }
  EXPECT_EQ(ReadAll(P("b")), "A");
  EXPECT_NE(access(P("a").c_str(), F_OK), 0);
  ASSERT_EQ(syscall(SYS_renameat2, AT_FDCWD, P("b").c_str(), AT_FDCWD, P("c").c_str(),
                    RENAME_NOREPLACE),
            0);
  EXPECT_EQ(ReadAll(P("c")), "A");
  // A directory moves with its content.
  ASSERT_EQ(mkdir(P("dir").c_str(), 0755), 0);
  ASSERT_TRUE(WriteAll(P("dir/inner"), "I"));
  ASSERT_EQ(rename(P("dir").c_str(), P("moved").c_str()), 0);
  EXPECT_EQ(ReadAll(P("moved/inner")), "I");
}

TEST_F(MountTest, ErrorsArriveWithTheRightErrno) {
  ASSERT_TRUE(WriteAll(P("file"), "data"));
  ASSERT_EQ(mkdir(P("dir").c_str(), 0755), 0);
  ASSERT_TRUE(WriteAll(P("dir/child"), "c"));
  struct Case {
    const char* what;
    std::function<int()> call;
    int expected_errno;
  };
  const Case kCases[] = {
      {"open of a missing name", [&] { return open(P("missing").c_str(), O_RDONLY); }, ENOENT},
      {"missing parent", [&] { return open(P("nodir/x").c_str(), O_RDONLY); }, ENOENT},
      {"exclusive create of an existing name",
       [&] { return open(P("file").c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644); }, EEXIST},
      {"mkdir of an existing name", [&] { return mkdir(P("dir").c_str(), 0755); }, EEXIST},
      {"rmdir of a directory with an entry", [&] { return rmdir(P("dir").c_str()); }, ENOTEMPTY},
      {"rmdir of a file", [&] { return rmdir(P("file").c_str()); }, ENOTDIR},
      {"unlink of a directory", [&] { return unlink(P("dir").c_str()); }, EISDIR},
      {"unlink of a missing name", [&] { return unlink(P("missing").c_str()); }, ENOENT},
      {"opendir of a file",
       [&] { return open(P("file").c_str(), O_RDONLY | O_DIRECTORY); }, ENOTDIR},
      {"file used as a directory", [&] { return open(P("file/x").c_str(), O_RDONLY); }, ENOTDIR},
      {"readlink of a regular file",
       [&] {
         char buf[64];
         return static_cast<int>(readlink(P("file").c_str(), buf, sizeof(buf)));
       },
       EINVAL},
      {"getxattr of a missing attribute",
       [&] {
         char buf[16];
         return static_cast<int>(getxattr(P("file").c_str(), "user.none", buf, sizeof(buf)));
       },
       ENODATA},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    errno = 0;
    const int rc = c.call();
    if (rc >= 0 && rc != -1) {
      close(rc);
    }
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(errno, c.expected_errno) << strerror(errno);
  }
}

TEST_F(MountTest, UnlinkAndRmdir) {
  ASSERT_EQ(mkdir(P("d").c_str(), 0755), 0);
  ASSERT_TRUE(WriteAll(P("d/f"), "x"));
  EXPECT_EQ(rmdir(P("d").c_str()), -1);
  EXPECT_EQ(errno, ENOTEMPTY);
  EXPECT_EQ(unlink(P("d/f").c_str()), 0);
  EXPECT_NE(access(P("d/f").c_str(), F_OK), 0);
  EXPECT_EQ(rmdir(P("d").c_str()), 0);
  EXPECT_NE(access(P("d").c_str(), F_OK), 0);
}

// Fake fault: MemFs's Cleanup ignores the delete request, as a back end whose delete failed.
TEST_F(MountTest, DeleteThatDidNotHappenIsReportedAsIoError) {
  ASSERT_TRUE(WriteAll(P("stays"), "x"));
  mount_.fs().InjectFault("CleanupDelete", STATUS_SUCCESS);
  EXPECT_EQ(unlink(P("stays").c_str()), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(ReadAll(P("stays")), "x");
}

// Fake faults: callbacks answering chosen statuses.
TEST_F(MountTest, CallbackFailuresBecomeErrnoNeverSuccess) {
  ASSERT_TRUE(WriteAll(P("f"), "x"));
  struct Case {
    const char* what;
    const char* op;
    NTSTATUS status;
    int expected_errno;
  };
  const Case kCases[] = {
      {"unknown status", "Read", NtStatusValue(0xC0DE0001), EIO},
      {"pending status from a callback", "Read", STATUS_PENDING, EIO},
      {"disk full", "Read", STATUS_DISK_FULL, ENOSPC},
      {"access denied", "Read", STATUS_ACCESS_DENIED, EACCES},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    const int fd = open(P("f").c_str(), O_RDONLY | O_DIRECT);
    ASSERT_GE(fd, 0) << strerror(errno);
    mount_.fs().InjectFault(c.op, c.status);
    char buf[4096];
    errno = 0;
    EXPECT_EQ(read(fd, buf, sizeof(buf)), -1);
    EXPECT_EQ(errno, c.expected_errno);
    close(fd);
  }
  // close() asks nothing of Flush (the armed fault stays armed); fsync and fdatasync reach it.
  int fd = open(P("f").c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "y", 1), 1);
  mount_.fs().InjectFault("Flush", STATUS_DISK_FULL, 2);
  EXPECT_EQ(close(fd), 0);
  fd = open(P("f").c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  errno = 0;
  EXPECT_EQ(fsync(fd), -1);
  EXPECT_EQ(errno, ENOSPC);
  errno = 0;
  EXPECT_EQ(fdatasync(fd), -1);
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_EQ(fsync(fd), 0);
  EXPECT_EQ(close(fd), 0);
}

TEST_F(MountTest, ExtendedAttributesSetGetRemove) {
  const std::string file = P("x");
  ASSERT_TRUE(WriteAll(file, ""));
  ASSERT_EQ(setxattr(file.c_str(), "user.color", "blue", 4, 0), 0);
  char buf[64];
  EXPECT_EQ(getxattr(file.c_str(), "user.color", nullptr, 0), 4);  // size query
  ASSERT_EQ(getxattr(file.c_str(), "user.color", buf, sizeof(buf)), 4);
  EXPECT_EQ(std::string(buf, 4), "blue");
  EXPECT_EQ(getxattr(file.c_str(), "user.color", buf, 2), -1);
  EXPECT_EQ(errno, ERANGE);
  EXPECT_EQ(setxattr(file.c_str(), "user.color", "red", 3, XATTR_CREATE), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(setxattr(file.c_str(), "user.size", "1", 1, XATTR_REPLACE), -1);
  EXPECT_EQ(errno, ENODATA);
  ASSERT_EQ(setxattr(file.c_str(), "user.color", "red", 3, XATTR_REPLACE), 0);
  ASSERT_EQ(getxattr(file.c_str(), "user.color", buf, sizeof(buf)), 3);
  EXPECT_EQ(std::string(buf, 3), "red");
  ASSERT_EQ(removexattr(file.c_str(), "user.color"), 0);
  EXPECT_EQ(getxattr(file.c_str(), "user.color", buf, sizeof(buf)), -1);
  EXPECT_EQ(errno, ENODATA);
  EXPECT_EQ(removexattr(file.c_str(), "user.color"), -1);
  EXPECT_EQ(errno, ENODATA);
  // The attr programs.
  EXPECT_EQ(RunShell("setfattr -n user.tag -v hello '" + file + "'"), 0);
  EXPECT_EQ(RunShell("getfattr --only-values -n user.tag '" + file + "' | grep -qx hello"), 0);
}

TEST_F(MountTest, WritesDoNotReadAttributesOfTheFileSystem) {
  const int fd = open(P("w").c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  const int before = mount_.fs().ea_reads();
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(write(fd, "abc", 3), 3);
  }
  close(fd);
  EXPECT_EQ(mount_.fs().ea_reads(), before);
  char buf[8];
  EXPECT_EQ(getxattr(P("w").c_str(), "security.capability", buf, sizeof(buf)), -1);
  EXPECT_EQ(errno, ENODATA);
}

TEST_F(MountTest, StatfsReportsVolumeInformation) {
  struct statvfs st;
  ASSERT_EQ(statvfs(mount_.dir().c_str(), &st), 0);
  EXPECT_EQ(st.f_bsize, 4096u);  // 512-byte sectors, 8 per allocation unit
  EXPECT_EQ(static_cast<uint64_t>(st.f_blocks) * st.f_frsize, uint64_t{1} << 30);
  EXPECT_EQ(static_cast<uint64_t>(st.f_bavail) * st.f_frsize, uint64_t{1} << 29);
  EXPECT_EQ(st.f_namemax, 255u);
}

TEST_F(MountTest, SymlinkAndReadlink) {
  ASSERT_TRUE(WriteAll(P("target"), "T"));
  struct Case {
    const char* link;
    std::string target;
  };
  const Case kCases[] = {{"rel", "target"},
                         {"abs", P("target")},
                         {"dangling", "no/such"},
                         {"backslash", "dir/back\\slash"}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.link);
    ASSERT_EQ(symlink(c.target.c_str(), P(c.link).c_str()), 0) << strerror(errno);
    char buf[512];
    const ssize_t n = readlink(P(c.link).c_str(), buf, sizeof(buf));
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buf, n), c.target);
    struct stat st;
    ASSERT_EQ(lstat(P(c.link).c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
  }
  EXPECT_EQ(ReadAll(P("rel")), "T");  // followed by the kernel
  EXPECT_EQ(ReadAll(P("abs")), "T");
  EXPECT_EQ(RunShell("readlink '" + P("rel") + "' | grep -qx target"), 0);
  EXPECT_EQ(unlink(P("dangling").c_str()), 0);
  EXPECT_EQ(RunShell("ln -s target '" + P("viacmd") + "' && cat '" + P("viacmd") + "' | grep -qx T"),
            0);
}

TEST_F(MountTest, ModeAndTimesChange) {
  const std::string file = P("m");
  ASSERT_TRUE(WriteAll(file, "x"));
  ASSERT_EQ(chmod(file.c_str(), 0604), 0);
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0604u);
  const struct timespec times[2] = {{1000000000, 0}, {1200000000, 500}};
  ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1200000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 500);
  EXPECT_EQ(st.st_atim.tv_sec, 1000000000);
  ASSERT_EQ(chown(file.c_str(), 4321, 8765), 0);
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 4321u);
  EXPECT_EQ(st.st_gid, 8765u);
  EXPECT_EQ(st.st_mode & 0777, 0604u);
}

// The set-user-id, set-group-id and sticky bits survive a chmod through the descriptors.
TEST_F(MountTest, ChmodKeepsSetIdAndStickyBits) {
  ASSERT_TRUE(WriteAll(P("f"), "x"));
  ASSERT_EQ(mkdir(P("d").c_str(), 0755), 0);
  struct Case {
    const char* name;
    mode_t mode;
  };
  const Case kCases[] = {{"f", 04755}, {"f", 02711}, {"f", 07000}, {"f", 06644}, {"f", 0755},
                         {"d", 01777}, {"d", 03775}, {"d", 0700}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.name << " " << std::oct << c.mode);
    ASSERT_EQ(chmod(P(c.name).c_str(), c.mode), 0) << strerror(errno);
    struct stat st;
    ASSERT_EQ(stat(P(c.name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.mode);
  }
}

TEST_F(MountTest, DirectoryMonitorsAreBalanced) {
  ASSERT_EQ(mkdir(P("watched").c_str(), 0755), 0);
  for (int i = 0; i < 5; ++i) {
    DIR* dir = opendir(P("watched").c_str());
    ASSERT_NE(dir, nullptr);
    closedir(dir);
  }
  // releasedir reaches the file system after closedir returns.
  EXPECT_TRUE(Eventually([&] { return mount_.fs().monitors_removed() >= 5; }));
  EXPECT_EQ(mount_.fs().monitors_added(), mount_.fs().monitors_removed());
  EXPECT_GE(mount_.fs().monitors_added(), 5);
}

TEST_F(MountTest, OperationContextCarriesTheCallerProcess) {
  ASSERT_TRUE(WriteAll(P("who"), ""));
  EXPECT_EQ(mount_.fs().last_create_pid(), static_cast<UINT64>(getpid()));
  EXPECT_EQ(mount_.fs().last_create_uid(), static_cast<UINT64>(getuid()));
  EXPECT_EQ(FspFileSystemGetOperationContext(), nullptr);  // outside any request
}

// Fake gate: reads of "gate*" files wait until four of them are inside Read at once, which
// only a multi-threaded dispatcher can give.
TEST_F(MountTest, DebugLogWritesOneLinePerRequestWhileItsMaskIsSet) {
  char pattern[] = "/tmp/tovi-winfsp-log-XXXXXX";
  const int fd = mkstemp(pattern);
  ASSERT_GE(fd, 0);
  FSP_FILE_SYSTEM* fs = mount_.fs().file_system();
  FspDebugLogSetHandle(reinterpret_cast<HANDLE>(intptr_t{fd}));
  FspFileSystemSetDebugLog(fs, 0xFFFFFFFF);
  struct stat st;
  EXPECT_EQ(stat(P("logged").c_str(), &st), -1);
  FspFileSystemSetDebugLog(fs, 0);
  EXPECT_EQ(stat(P("quiet").c_str(), &st), -1);
  FspDebugLogSetHandle(nullptr);
  close(fd);
  const std::string log = ReadAll(pattern);
  unlink(pattern);
  EXPECT_NE(log.find("[winfuse] getattr /logged pid "), std::string::npos) << log;
  EXPECT_NE(log.find("-> " + std::to_string(-ENOENT)), std::string::npos) << log;
  EXPECT_EQ(log.find("/quiet"), std::string::npos) << log;
}

TEST_F(MountTest, ManyThreadsReadAtOnce) {
  constexpr int kGated = 4;
  for (int i = 0; i < kGated; ++i) {
    ASSERT_TRUE(WriteAll(P("gate" + std::to_string(i)), "gate-data-" + std::to_string(i)));
  }
  std::string big(1 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) {
    big[i] = static_cast<char>(i * 7 + 3);
  }
  ASSERT_TRUE(WriteAll(P("big"), big));
  mount_.fs().SetReadGate(kGated);
  std::vector<std::thread> threads;
  std::atomic<int> gated_ok{0};
  std::atomic<int> big_ok{0};
  for (int i = 0; i < kGated; ++i) {
    threads.emplace_back([&, i] {
      const int fd = open(P("gate" + std::to_string(i)).c_str(), O_RDONLY | O_DIRECT);
      if (fd < 0) {
        return;
      }
      alignas(4096) static thread_local char buf[4096];
      const ssize_t n = read(fd, buf, sizeof(buf));
      if (n > 0 && std::string(buf, n) == "gate-data-" + std::to_string(i)) {
        ++gated_ok;
      }
      close(fd);
    });
  }
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (ReadAll(P("big")) == big) {
        ++big_ok;
      }
    });
  }
  for (std::thread& t : threads) {
    t.join();
  }
  EXPECT_EQ(gated_ok.load(), kGated);
  EXPECT_EQ(big_ok.load(), 8);
}

// Waits (at most 60 s) until the dispatcher of `fs` runs `threads` threads; false if it did not.
bool AwaitDispatcherThreads(FSP_FILE_SYSTEM* fs, ULONG threads) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (FspFileSystemDispatcherThreads(fs) != threads) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Fake gate: reads of "gate*" files wait until all of them are inside Read at once. The
// dispatcher keeps two threads: the gated reads get there only if it starts a thread for each
// request the kernel hands over while none waits, and once they are served the extra threads
// end, after which the two kept ones still serve requests.
TEST(MountDispatcherTest, ThreadsFollowTheRequestsAndTheIdleOnesEnd) {
  MemFs::Options options;
  options.threads = 16;
  options.kept_threads = 2;
  options.idle_ms = 200;
  MountedMemFs mount(options);
  ASSERT_TRUE(mount.ok()) << std::hex << mount.status();
  FSP_FILE_SYSTEM* fs = mount.fs().file_system();
  ASSERT_TRUE(AwaitDispatcherThreads(fs, 2)) << FspFileSystemDispatcherThreads(fs);

  constexpr int kGated = 12;
  for (int i = 0; i < kGated; ++i) {
    ASSERT_TRUE(WriteAll(mount.Path("gate" + std::to_string(i)), "gate-" + std::to_string(i)));
  }
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    mount.fs().SetReadGate(kGated);
    std::atomic<int> gated_ok{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < kGated; ++i) {
      readers.emplace_back([&, i] {
        const int fd = open(mount.Path("gate" + std::to_string(i)).c_str(), O_RDONLY | O_DIRECT);
        if (fd < 0) {
          return;
        }
        alignas(4096) static thread_local char buf[4096];
        const ssize_t n = read(fd, buf, sizeof(buf));
        if (n > 0 && std::string(buf, n) == "gate-" + std::to_string(i)) {
          ++gated_ok;
        }
        close(fd);
      });
    }
    for (std::thread& t : readers) {
      t.join();
    }
    EXPECT_EQ(gated_ok.load(), kGated);
    EXPECT_LE(FspFileSystemDispatcherThreads(fs), options.threads);
    mount.fs().SetReadGate(0);
    // The threads the reads needed end once they wait without a request; the kept ones stay.
    EXPECT_TRUE(AwaitDispatcherThreads(fs, 2)) << FspFileSystemDispatcherThreads(fs);
    for (int i = 0; i < kGated; ++i) {
      EXPECT_EQ(ReadAll(mount.Path("gate" + std::to_string(i))), "gate-" + std::to_string(i));
    }
  }
}

TEST(MountNotifyTest, NotificationInvalidatesKernelCache) {
  MemFs::Options options;
  options.file_info_timeout = 0xFFFFFFFF;  // the kernel keeps attributes until told otherwise
  MountedMemFs mount(options);
  ASSERT_TRUE(mount.ok());
  struct Case {
    const char* name;
    std::u16string stored;  // the name as the file system holds and notifies it
  };
  const Case kCases[] = {{"n", u"\\n"}, {"n\\b", u"\\n\uF05Cb"}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(WriteAll(mount.Path(c.name), "1"));
    struct stat st;
    ASSERT_EQ(stat(mount.Path(c.name).c_str(), &st), 0);
    ASSERT_EQ(st.st_size, 1);
    ASSERT_TRUE(mount.fs().ReplaceContent(c.stored, "12345"));
    ASSERT_EQ(stat(mount.Path(c.name).c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 1);  // still the cached size

    std::vector<UINT8> record(sizeof(FSP_FSCTL_NOTIFY_INFO) + c.stored.size() * sizeof(WCHAR));
    auto* info = reinterpret_cast<FSP_FSCTL_NOTIFY_INFO*>(record.data());
    info->Size = static_cast<UINT16>(record.size());
    info->Filter = FILE_NOTIFY_CHANGE_SIZE;
    info->Action = FILE_ACTION_MODIFIED;
    std::memcpy(info->FileNameBuf, c.stored.data(), c.stored.size() * sizeof(WCHAR));
    FSP_FILE_SYSTEM* fs = mount.fs().file_system();
    ASSERT_EQ(FspFileSystemNotifyBegin(fs, 0), STATUS_SUCCESS);
    EXPECT_EQ(FspFileSystemNotifyBegin(fs, 0), STATUS_CANT_WAIT);  // one batch at a time
    EXPECT_EQ(FspFileSystemNotify(fs, info, record.size()), STATUS_SUCCESS);
    EXPECT_EQ(FspFileSystemNotifyEnd(fs), STATUS_SUCCESS);
    EXPECT_TRUE(Eventually([&] {
      struct stat now;
      return stat(mount.Path(c.name).c_str(), &now) == 0 && now.st_size == 5;
    }));
  }
}

// A mount whose kernel keeps entries and attributes until told, and whose notifier holds each
// gone name back 5 s (a test-only hold standing for a notifier that is late under load).
std::unique_ptr<MountedMemFs> MountHoldingGoneNames() {
  MemFs::Options options;
  options.file_info_timeout = 0xFFFFFFFF;
  setenv("TOVI_TEST_HOLD_GONE_NAMES_MS", "5000", 1);
  auto mount = std::make_unique<MountedMemFs>(options);
  unsetenv("TOVI_TEST_HOLD_GONE_NAMES_MS");
  return mount;
}

// A listing that leaves out a name the kernel holds (removed behind its back) hands the name
// over as gone from inside the listing request, as the cloud file systems do. The kernel
// cannot drop the name's entry while it holds the directory for the listing, and the notifier
// thread that drops it later is held back here (a test-only hold standing for a notifier late
// under load); the name's cached attributes must be gone before the listing returns, so that a
// stat right after it finds the name gone. Dropping them never waits for what is under way on
// the node (a reader or a writer at work on it, each request waiting for the file system's lock,
// which the listing holds while it hands the names over), and a name handed over as gone that is
// still there (made again meanwhile) keeps its attributes and its bytes.
TEST(MountNotifyTest, AListingThatLeavesANameOutDropsItsAttributesBeforeItReturns) {
  enum Use { kIdle, kReading, kWriting };
  struct Case {
    const char* name;
    bool removed;  // removed behind the kernel's back (else still there)
    Use use;       // what another thread does with the file through an open handle meanwhile
  };
  const Case kCases[] = {
      {"idle-gone", true, kIdle},       {"read-gone", true, kReading},
      {"written-gone", true, kWriting}, {"idle-kept", false, kIdle},
      {"read-kept", false, kReading},   {"written-kept", false, kWriting},
  };
  const std::unique_ptr<MountedMemFs> mounted = MountHoldingGoneNames();
  MountedMemFs& mount = *mounted;
  ASSERT_TRUE(mount.ok());
  ASSERT_EQ(mkdir(mount.Path("d").c_str(), 0755), 0);
  const std::string old_bytes = "0123456789";
  std::vector<int> fds;
  std::vector<std::thread> users;
  std::atomic<bool> stop{false};
  std::vector<std::atomic<long>> done(std::size(kCases));
  for (size_t i = 0; i < std::size(kCases); ++i) {
    const Case& c = kCases[i];
    SCOPED_TRACE(c.name);
    const std::string path = mount.Path(std::string("d/") + c.name);
    ASSERT_TRUE(WriteAll(path, old_bytes));
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);  // the kernel now holds the name and its attributes
    ASSERT_EQ(st.st_size, static_cast<off_t>(old_bytes.size()));
    done[i] = 0;
    if (c.use == kIdle) {
      continue;
    }
    const int fd = open(path.c_str(), c.use == kReading ? O_RDONLY : O_WRONLY);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    fds.push_back(fd);
    users.emplace_back([&, fd, i, use = c.use] {
      while (!stop.load()) {
        if (use == kReading) {
          // Dropping the cached pages sends each read to the file system, its pages locked.
          posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
          char buf[64];
          if (pread(fd, buf, sizeof(buf), 0) != static_cast<ssize_t>(old_bytes.size()) ||
              std::string(buf, old_bytes.size()) != old_bytes) {
            done[i] = -1'000'000;
            return;
          }
        } else if (pwrite(fd, "x", 1, static_cast<off_t>(old_bytes.size()) + done[i]) != 1) {
          done[i] = -1'000'000;
          return;
        }
        ++done[i];
      }
    });
  }
  auto stop_users = [&] {
    stop = true;
    for (std::thread& t : users) {
      t.join();
    }
    users.clear();
    for (const int fd : fds) {
      close(fd);
    }
    fds.clear();
  };
  for (size_t i = 0; i < std::size(kCases); ++i) {
    if (kCases[i].use != kIdle) {
      EXPECT_TRUE(Eventually([&] { return done[i].load() >= 10 || done[i].load() < 0; }));
    }
  }
  for (const Case& c : kCases) {
    mount.fs().GoneAtNextListing(
        std::u16string(u"\\d\\") + std::u16string(c.name, c.name + std::strlen(c.name)), c.removed);
  }
  // The listing runs on a thread of its own, so that a listing that never ends fails the test
  // (the mount's stop then aborts the connection, which ends it) instead of hanging it.
  std::atomic<bool> listed{false};
  std::set<std::string> names;
  std::thread lister([&] {
    if (DIR* dir = opendir(mount.Path("d").c_str())) {
      while (const dirent* entry = readdir(dir)) {
        names.insert(entry->d_name);
      }
      closedir(dir);
    }
    listed = true;
  });
  const bool listing_ended = Eventually([&] { return listed.load(); });
  EXPECT_TRUE(listing_ended) << "the listing did not end";
  if (!listing_ended) {
    mount.fs().Unmount();  // aborts the connection: the requests waiting on it end
    stop_users();
    lister.join();
    return;
  }
  lister.join();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string path = mount.Path(std::string("d/") + c.name);
    EXPECT_EQ(names.count(c.name), c.removed ? 0u : 1u);
    struct stat st;
    const int rc = stat(path.c_str(), &st);
    const int error = rc == 0 ? 0 : errno;
    if (c.removed) {
      EXPECT_EQ(rc, -1) << "size " << st.st_size;
      EXPECT_EQ(error, ENOENT) << std::strerror(error);
    } else {
      EXPECT_EQ(rc, 0) << std::strerror(error);
      EXPECT_GE(st.st_size, static_cast<off_t>(old_bytes.size()));
    }
  }
  stop_users();
  for (size_t i = 0; i < std::size(kCases); ++i) {
    const Case& c = kCases[i];
    SCOPED_TRACE(c.name);
    const std::string path = mount.Path(std::string("d/") + c.name);
    EXPECT_GE(done[i].load(), 0) << "the reads or writes through the open handle failed";
    if (c.removed) {
      // The name is free: a create makes it again at once.
      EXPECT_TRUE(WriteAll(path, "new"));
      EXPECT_EQ(ReadAll(path), "new");
      continue;
    }
    const std::string expected =
        old_bytes +
        (c.use == kWriting ? std::string(static_cast<size_t>(done[i].load()), 'x') : std::string());
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, static_cast<off_t>(expected.size()));
    EXPECT_EQ(ReadAll(path), expected);
  }
}

// A name the kernel holds (with attributes it keeps until told) that leaves the file system
// without a word to the kernel, as when the file system kept no record of the name and so
// cannot tell that it went: a complete listing of its directory that no longer shows it drops
// the kernel's attributes before it returns, so that a stat right after it finds the name
// gone, however the kernel came to hold the name. The notifier thread, which drops the entry
// later, is held back (a test-only hold standing for a notifier late under load). A name the
// listing still shows keeps what it holds.
TEST(MountNotifyTest, AListingThatLeavesOutANameTheKernelHoldsDropsItsAttributesUntold) {
  struct Case {
    const char* dir;     // the directory listed
    const char* name;    // made in `dir`
    const char* before;  // the name is made in this directory, which is then renamed to `dir`
    bool tmp;            // the file is written under another name and renamed onto `name`
    bool removed;        // removed behind the kernel's back (else still there)
  };
  const Case kCases[] = {
      {"top", "made", nullptr, false, true},
      {"top", "renamed", nullptr, true, true},
      {"top", "kept", nullptr, false, false},
      {"top/deeper", "made", nullptr, false, true},
      {"moved", "made", "moving", false, true},
  };
  const std::unique_ptr<MountedMemFs> mounted = MountHoldingGoneNames();
  MountedMemFs& mount = *mounted;
  ASSERT_TRUE(mount.ok());
  const std::string old_bytes = "0123456789";
  auto wide = [](const std::string& path) {
    std::u16string out = u"\\";
    for (const char c : path) {
      out.push_back(c == '/' ? u'\\' : static_cast<char16_t>(c));
    }
    return out;
  };
  for (const char* dir : {"top", "top/deeper", "moving"}) {
    ASSERT_EQ(mkdir(mount.Path(dir).c_str(), 0755), 0) << dir;
  }
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.dir) + "/" + c.name);
    const std::string made_in = c.before != nullptr ? c.before : c.dir;
    const std::string path = mount.Path(made_in + "/" + c.name);
    if (c.tmp) {
      ASSERT_TRUE(WriteAll(path + ".tmp", old_bytes));
      ASSERT_EQ(rename((path + ".tmp").c_str(), path.c_str()), 0) << std::strerror(errno);
    } else {
      ASSERT_TRUE(WriteAll(path, old_bytes));
    }
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);  // the kernel now holds the name and its attributes
  }
  ASSERT_EQ(rename(mount.Path("moving").c_str(), mount.Path("moved").c_str()), 0)
      << std::strerror(errno);
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.dir) + "/" + c.name);
    const std::string path = mount.Path(std::string(c.dir) + "/" + c.name);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    if (c.removed) {
      ASSERT_TRUE(mount.fs().RemoveQuietly(wide(std::string(c.dir) + "/" + c.name)));
      ASSERT_EQ(stat(path.c_str(), &st), 0);  // the kernel answers from what it holds
      EXPECT_EQ(st.st_size, static_cast<off_t>(old_bytes.size()));
    }
  }
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.dir) + "/" + c.name);
    std::set<std::string> names;
    DIR* dir = opendir(mount.Path(c.dir).c_str());
    ASSERT_NE(dir, nullptr) << std::strerror(errno);
    while (const dirent* entry = readdir(dir)) {
      names.insert(entry->d_name);
    }
    closedir(dir);
    EXPECT_EQ(names.count(c.name), c.removed ? 0u : 1u);
    const std::string path = mount.Path(std::string(c.dir) + "/" + c.name);
    struct stat st;
    const int rc = stat(path.c_str(), &st);
    const int error = rc == 0 ? 0 : errno;
    if (c.removed) {
      EXPECT_EQ(rc, -1) << "size " << st.st_size;
      EXPECT_EQ(error, ENOENT) << std::strerror(error);
      // The name is free: a create makes it again at once.
      EXPECT_TRUE(WriteAll(path, "new"));
      EXPECT_EQ(ReadAll(path), "new");
    } else {
      EXPECT_EQ(rc, 0) << std::strerror(error);
      EXPECT_EQ(st.st_size, static_cast<off_t>(old_bytes.size()));
      EXPECT_EQ(ReadAll(path), old_bytes);
    }
  }
}

TEST(MountReadOnlyTest, ReadOnlyVolumeRefusesWrites) {
  MemFs::Options options;
  options.read_only = true;
  MountedMemFs mount(options);
  ASSERT_TRUE(mount.ok());
  const std::string line = MountLine(mount.dir());
  EXPECT_NE(line.find(" ro,"), std::string::npos) << line;
  EXPECT_EQ(open(mount.Path("new").c_str(), O_CREAT | O_WRONLY, 0644), -1);
  EXPECT_EQ(errno, EROFS);
  EXPECT_EQ(mkdir(mount.Path("d").c_str(), 0755), -1);
  EXPECT_EQ(errno, EROFS);
}

TEST(MountPointTest, UnusableMountPointsAreRefused) {
  MemFs fs;
  struct Case {
    const char* mount_point;
    NTSTATUS expected;
  };
  const Case kCases[] = {
      {"X:", STATUS_INVALID_PARAMETER},
      {"c:\\dir", STATUS_INVALID_PARAMETER},
      {"*", STATUS_INVALID_PARAMETER},
      {"", STATUS_INVALID_PARAMETER},
      {"/tmp/tovi-winfsp-no-such-dir/x", STATUS_OBJECT_PATH_NOT_FOUND},
      {"/proc/self/status", STATUS_NOT_A_DIRECTORY},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.mount_point);
    EXPECT_EQ(fs.Mount(c.mount_point, {}), c.expected);
  }
}

TEST(MountStopTest, StopUnmountsCleanly) {
  auto mount = std::make_unique<MountedMemFs>();
  ASSERT_TRUE(mount->ok());
  const std::string dir = mount->dir();
  ASSERT_TRUE(WriteAll(mount->Path("f"), "x"));
  EXPECT_TRUE(FspFileSystemDispatcherRunning(mount->fs().file_system()));
  mount->fs().Unmount();
  EXPECT_EQ(MountLine(dir), "");
  struct stat st;
  EXPECT_EQ(stat((dir + "/f").c_str(), &st), -1);  // the bare directory again
  mount.reset();
}


TEST(MountStopTest, StopEndsAlsoWithFilesStillOpen) {
  auto mount = std::make_unique<MountedMemFs>();
  ASSERT_TRUE(mount->ok());
  const std::string dir = mount->dir();
  const int fd = open(mount->Path("held").c_str(), O_CREAT | O_RDWR, 0644);
  ASSERT_GE(fd, 0);
  mount->fs().Unmount();  // returns although the descriptor keeps the volume busy
  EXPECT_EQ(MountLine(dir), "");
  EXPECT_EQ(write(fd, "x", 1), -1);  // the connection is gone
  EXPECT_EQ(errno, ENOTCONN);
  close(fd);
  mount.reset();
}

}  // namespace
}  // namespace tovi::testing
