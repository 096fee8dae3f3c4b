// The local open file over real files in a temporary directory.
#include "tovifs/clientfs/LocalClientFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "tovifs/clientfs/tests/TestSupport.h"
#include "tovifs/clientfs/HandleClientFile.h"
#include "tovifs/clientfs/LocalClientFS.h"

namespace tovi {
namespace {

using testing::TempDir;

// Each test gets its own fixture object, and so a fresh directory with an untouched ten-byte file;
// tests may change or truncate it freely. fs_ has no root, so full paths are passed to it.
class LocalFileTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::WriteFile(dir_ / "ten", "0123456789"); }
  // The caller owns the result, which is null when the open fails. The 0644 only matters if the
  // flags include O_CREAT.
  std::unique_ptr<ClientFile> Open(const char* name, int flags) {
    return fs_.open((dir_ / name).c_str(), flags, 0644);
  }
  TempDir dir_;
  LocalClientFS fs_;
};

// Positioned and plain reads at, across and beyond the end of a 10-byte file.
TEST_F(LocalFileTest, ReadMatrixAtAndAcrossEndOfFile) {
  struct Case {
    const char* name;
    bool positioned;
    int64_t offset;
    uint64_t length;
    int64_t result;
    const char* bytes;
    int errno_after;  // -1: not checked
  };
  // Reads are cut at the end of the file: at offset 8 only 2 of the 5 bytes asked for are left, so
  // the result is 2 and "89". At or beyond the end pread returns 0 and sets ENODATA, which lets a
  // caller tell the end from other outcomes. A successful pread leaves errno at 0.
  const Case kCases[] = {
      {"pread inside", true, 2, 3, 3, "234", 0},
      {"pread up to end", true, 5, 5, 5, "56789", 0},
      {"pread across end", true, 8, 5, 2, "89", 0},
      {"pread at end", true, 10, 4, 0, "", ENODATA},
      {"pread beyond end", true, 50, 4, 0, "", ENODATA},
      {"pread empty request", true, 0, 0, 0, "", -1},
      {"read inside", false, 2, 3, 3, "234", -1},
      {"read across end", false, 8, 5, 2, "89", -1},
      {"read at end", false, 10, 4, 0, "", -1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Reopened for each row, so the position starts at 0, which the check after pread relies on.
    auto file = Open("ten", O_RDONLY);
    ASSERT_NE(file, nullptr);
    char buffer[16] = {};
    errno = 0;
    int64_t got;
    if (c.positioned) {
      got = file->pread(buffer, c.length, c.offset);
      EXPECT_EQ(file->lseek(0, SEEK_CUR), 0) << "pread must not move the position";
    } else {
      ASSERT_EQ(file->lseek(c.offset, SEEK_SET), c.offset);
      got = file->read(buffer, c.length);
      // The position advances by the bytes delivered, not by those requested: 8 + 2 = 10 for the
      // read across the end.
      EXPECT_EQ(file->lseek(0, SEEK_CUR), c.offset + (got > 0 ? got : 0));
    }
    EXPECT_EQ(got, c.result);
    // A result of -1 is replaced by 0, since as a string length it would turn into a huge unsigned
    // number.
    EXPECT_EQ(std::string(buffer, got > 0 ? got : 0), c.bytes);
    if (c.errno_after >= 0) {
      EXPECT_EQ(errno, c.errno_after);
    }
  }
}

// ENODATA is only put into an errno that is 0, as in the table above. An earlier error such as
// EAGAIN stays, so callers who want to detect the end must clear errno first.
TEST_F(LocalFileTest, PreadAtEndKeepsAnEarlierErrno) {
  auto file = Open("ten", O_RDONLY);
  char buffer[4];
  errno = EAGAIN;
  EXPECT_EQ(file->pread(buffer, sizeof(buffer), 10), 0);
  EXPECT_EQ(errno, EAGAIN);
}

TEST_F(LocalFileTest, WritesSeeksAndSizeAcrossEndOfFile) {
  auto file = Open("ten", O_RDWR);
  ASSERT_NE(file, nullptr);
  // Two bytes before the end of ten is offset 8. The write then covers offsets 8 to 11, giving
  // size 12, and the pwrite at offset 20 gives size 21.
  EXPECT_EQ(file->lseek(-2, SEEK_END), 8);
  EXPECT_EQ(file->write("abcd", 4), 4);  // overwrites 2 bytes, extends by 2
  EXPECT_EQ(file->getSize(), 12);
  EXPECT_EQ(file->pwrite("Z", 1, 20), 1);  // a hole up to offset 20
  EXPECT_EQ(file->getSize(), 21);
  EXPECT_EQ(file->lseek(0, SEEK_CUR), 12) << "pwrite must not move the position";
  char buffer[32] = {};
  EXPECT_EQ(file->pread(buffer, sizeof(buffer), 0), 21);
  EXPECT_EQ(std::string(buffer, 12), "01234567abcd");
  // Offset 15 lies in the hole between 12 and 20, which reads as zero bytes.
  EXPECT_EQ(buffer[15], '\0');
  EXPECT_EQ(buffer[20], 'Z');
  // Counted: write and pwrite (4 + 1) and pread (21); plain read is not counted.
  EXPECT_EQ(file->getContext(), 26u);
  EXPECT_TRUE(file->truncate(3));
  EXPECT_EQ(file->getSize(), 3);
  EXPECT_EQ(file->fsync(), 0);
  EXPECT_EQ(file->flush(), 0);
}

TEST_F(LocalFileTest, AppendOffsetWritesAtTheEnd) {
  auto file = Open("ten", O_RDWR);
  // kAppendOffset is a special offset meaning the current end, here 10, so the file grows to 12
  // bytes. Other negative offsets, such as the -5 below, are refused with EINVAL.
  EXPECT_EQ(file->pwrite("xy", 2, kAppendOffset), 2);
  char buffer[16] = {};
  EXPECT_EQ(file->pread(buffer, sizeof(buffer), 0), 12);
  EXPECT_STREQ(buffer, "0123456789xy");
  errno = 0;
  EXPECT_EQ(file->pwrite("q", 1, -5), -1);
  EXPECT_EQ(errno, EINVAL);
}

TEST_F(LocalFileTest, IsAtEndAfterReadingToTheEnd) {
  auto raw = Open("ten", O_RDONLY);
  // isAtEnd is called through HandleClientFile, so the pointer returned by open has to be cast
  // first.
  auto* file = dynamic_cast<HandleClientFile*>(raw.get());
  ASSERT_NE(file, nullptr);
  char buffer[16];
  EXPECT_FALSE(file->isAtEnd());
  EXPECT_EQ(file->read(buffer, 4), 4);
  EXPECT_FALSE(file->isAtEnd());
  // Only 6 of the 16 bytes are left after the first 4, and this short read is what brings the file
  // to its end.
  EXPECT_EQ(file->read(buffer, 16), 6);
  EXPECT_TRUE(file->isAtEnd());
}

// Calls on a closed file all fail, but their errno differs: truncate and pwrite set EBADF, a
// second close sets EINVAL, and the remaining ones set nothing. Callers cannot rely on errno for
// that last group.
TEST_F(LocalFileTest, OperationsAfterClose) {
  auto file = Open("ten", O_RDWR);
  ASSERT_EQ(file->close(), 0);
  char buffer[4];
  errno = 0;
  EXPECT_FALSE(file->truncate(1));
  EXPECT_EQ(errno, EBADF);
  errno = 0;
  EXPECT_EQ(file->pwrite("x", 1, 0), -1);
  EXPECT_EQ(errno, EBADF);
  errno = 0;
  EXPECT_EQ(file->close(), -1);
  EXPECT_EQ(errno, EINVAL);
  // The one check after the five calls covers them all, because a change by any of them would have
  // replaced the marker.
  errno = EDOM;  // marker: these leave errno alone
  EXPECT_EQ(file->read(buffer, 1), -1);
  EXPECT_EQ(file->write("x", 1), -1);
  EXPECT_EQ(file->pread(buffer, 1, 0), -1);
  EXPECT_EQ(file->queueRead(0, 1), -1);
  EXPECT_EQ(file->canQueueRead(), -1);
  EXPECT_EQ(errno, EDOM);
}

TEST_F(LocalFileTest, DeferredReadsWithSixtyFourBitOffsets) {
  auto file = Open("ten", O_RDWR);
  ASSERT_EQ(file->canQueueRead(), 1);
  // The value is 8589934597. Cut to 32 bits it would be 5, a valid offset in the ten bytes, so a
  // truncated read would return "567" instead of "far".
  const int64_t far = (int64_t{1} << 33) + 5;  // beyond 32 bits
  ASSERT_EQ(file->pwrite("far", 3, far), 3);
  const int t1 = file->queueRead(far, 3);
  const int t2 = file->queueRead(3, 2);
  EXPECT_EQ(t1, 1);
  EXPECT_EQ(t2, 2);
  char buffer[8] = {};
  // The second ticket is collected before the first, so a result must be found by its number and
  // not by the order of the queue.
  EXPECT_EQ(file->collectRead(t2, buffer), 2);
  EXPECT_EQ(std::string(buffer, 2), "34");
  EXPECT_EQ(file->collectRead(t1, buffer), 3);
  EXPECT_EQ(std::string(buffer, 3), "far");
  EXPECT_EQ(file->collectRead(t1, buffer), -1) << "a ticket is collected once";
  EXPECT_EQ(file->collectRead(99, buffer), -1) << "never issued";
  // Tickets 1 and 2 have both been collected by now, yet their numbers are not used again.
  EXPECT_EQ(file->queueRead(0, 1), 3) << "numbers keep growing";
}

TEST_F(LocalFileTest, InterfaceDefaults) {
  auto file = Open("ten", O_RDONLY);
  EXPECT_EQ(file->getFlags(), 0);
  EXPECT_FALSE(file->isShareCompatible(O_RDONLY));
  // posix_fallocate returns the error number itself instead of -1 with errno.
  EXPECT_EQ(file->posix_fallocate(0, 10), EINVAL);
  errno = 0;
  EXPECT_EQ(file->control(file.get(), -1, 0, 0), -1);
  EXPECT_EQ(errno, ENOTSUP);
  EXPECT_EQ(file->nativeHandle(), -1);
  auto* named = dynamic_cast<NamedClientFile*>(file.get());
  ASSERT_NE(named, nullptr);
  // The name is the full path that was passed to open, not just the last component.
  EXPECT_EQ(named->getName(), dir_ / "ten");
  EXPECT_EQ(named->getProcessSharingBits(), kShareNone);
}

TEST_F(LocalFileTest, TemporaryOpenRemovesTheFileAtClose) {
  auto file = fs_.open((dir_ / "scratch").c_str(), O_RDWR | O_CREAT | kOpenTemporary, 0600);
  ASSERT_NE(file, nullptr);
  // The file stays visible under its name while it is open; only close removes it.
  EXPECT_EQ(::access((dir_ / "scratch").c_str(), F_OK), 0);
  EXPECT_EQ(file->close(), 0);
  EXPECT_NE(::access((dir_ / "scratch").c_str(), F_OK), 0);
}

TEST_F(LocalFileTest, TemporaryFileRenamedAwayIsNotConfusedWithItsOldName) {
  auto file = fs_.open((dir_ / "scratch").c_str(), O_RDWR | O_CREAT | kOpenTemporary, 0600);
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(::rename((dir_ / "scratch").c_str(), (dir_ / "moved").c_str()), 0);
  // The old name now belongs to a new file. Removing by name alone at close would delete it, so
  // close has to establish that the name still refers to the file it opened.
  testing::WriteFile(dir_ / "scratch", "another file");
  EXPECT_EQ(file->close(), 0);
  EXPECT_EQ(::access((dir_ / "scratch").c_str(), F_OK), 0) << "a different file keeps its name";
}

TEST(LocalFstatTest, FillsTheRecordFromTheDescriptor) {
  TempDir dir;
  testing::WriteFile(dir / "f", "abc");
  const int fd = ::open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC);
  PosixStat st;
  ASSERT_EQ(LocalFstat(fd, st), 0);
  EXPECT_EQ(st.st_size, 3);
  EXPECT_EQ(st.st_mode & S_IFMT, static_cast<uint32_t>(S_IFREG));
  ::close(fd);
  // The descriptor was closed just above, so fstat has nothing to describe and the failure is
  // passed on.
  EXPECT_EQ(LocalFstat(fd, st), -1);
}

// The default pread of the interface (seek, read, seek back) on a file that cannot seek.
TEST(DefaultPreadTest, RefusedSeekGivesMinusOne) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  auto pipe_file = std::make_shared<LocalClientFile>(fds[0], "pipe", O_RDONLY);
  UngetcHandleClientFile wrapper(pipe_file);  // keeps the interface's default pread
  char buffer[4];
  errno = 0;
  // The seek fails first and its ESPIPE is kept. No read may follow: the pipe is empty and its
  // write end is still open, so a read would block.
  EXPECT_EQ(wrapper.pread(buffer, sizeof(buffer), 0), -1);
  EXPECT_EQ(errno, ESPIPE);
  ::close(fds[1]);
}

TEST(DefaultPreadTest, SuccessfulReadRestoresThePosition) {
  TempDir dir;
  testing::WriteFile(dir / "f", "abcdef");
  const int fd = ::open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC);
  auto file = std::make_shared<LocalClientFile>(fd, "f", O_RDONLY);
  UngetcHandleClientFile wrapper(file);
  // Position 1 differs from both the start and the end of the read. The pread covers offsets 3 to
  // 5 and would leave the position at 6, so finding 1 again proves that it was restored.
  ASSERT_EQ(wrapper.lseek(1, SEEK_SET), 1);
  char buffer[3] = {};
  EXPECT_EQ(wrapper.pread(buffer, 3, 3), 3);
  EXPECT_EQ(std::string(buffer, 3), "def");
  EXPECT_EQ(wrapper.lseek(0, SEEK_CUR), 1);
}

}  // namespace
}  // namespace tovi
