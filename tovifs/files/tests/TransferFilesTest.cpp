// The transfer-program files against the tests' own program (tests/helper), a real child
// process that serves a local file as the object.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "tovifs/files/TransferFiles.h"

namespace tovi {
namespace {

// Reads and writes an object through a child process and checks the bytes, positions and errno
// values that come back. Each test gets its own temporary directory holding a 200000-byte object,
// and compares what it receives with the copy in data_. TRANSFER_LIMIT and TRANSFER_STATUS make
// the child stop early or end with a chosen status, so they are set before the file that should
// feel them is made. They belong to the whole test process and would leak into the next test, so
// TearDown clears them.
class TransferFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp puts the generated name over the X's in place.
    char dir[] = "/tmp/tovi-transfer-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    dir_ = dir;
    object_ = dir_ + "/object";
    data_.resize(200000);
    // i * 7 alone repeats every 256 bytes; the i / 251 term shifts it, so a read from the wrong
    // offset shows. Byte 0 is 0, while byte 256 is 1792 + 1, which is 1 as a char.
    for (size_t i = 0; i < data_.size(); ++i)
      data_[i] = static_cast<char>(i * 7 + i / 251);
    // The temporary stream closes at the end of the statement, so the bytes are in the file before
    // a child opens it.
    std::ofstream(object_, std::ios::binary) << data_;
  }
  void TearDown() override {
    ::unsetenv("TRANSFER_LIMIT");
    ::unsetenv("TRANSFER_STATUS");
    // The files go first because rmdir takes only an empty directory. Removing "/up" simply fails
    // in tests that made no upload.
    std::remove(object_.c_str());
    std::remove((dir_ + "/up").c_str());
    ::rmdir(dir_.c_str());
  }
  static HelperLaunch Launch() { return HelperLaunch{TRANSFER_HELPER}; }
  static std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::string dir_, object_, data_;
};

TEST_F(TransferFilesTest, StatusTable) {
  struct Case {
    int status;
    int error;
  };
  const Case kCases[] = {{0, 0},       {1, EINVAL},    {2, ENOTSUP}, {3, ENOSYS},
                         {4, EXDEV},   {6, EPROTO},    {7, EPERM},   {8, EISDIR},
                         {9, EEXIST},  {11, ENOENT},   {12, ENOTEMPTY}, {13, EACCES},
                         {14, ENOENT}, {15, EIO},      {-1, EIO}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(HelperStatusToErrno(c.status), c.error);
  }
}

TEST_F(TransferFilesTest, RangedReads) {
  RangeClientFile file(object_, static_cast<int64_t>(data_.size()), Launch());
  std::string got(1000, '\0');
  ASSERT_EQ(file.pread(got.data(), 1000, 150000), 1000);
  EXPECT_EQ(got, data_.substr(150000, 1000));
  ASSERT_EQ(file.lseek(10, SEEK_SET), 10);
  ASSERT_EQ(file.read(got.data(), 1000), 1000);
  EXPECT_EQ(got, data_.substr(10, 1000));
  // The earlier pread at 150000 left no trace: this position is 10 + 1000 = 1010.
  ASSERT_EQ(file.read(got.data(), 5), 5);  // the position moved on
  EXPECT_EQ(got.substr(0, 5), data_.substr(1010, 5));
  errno = 0;
  // Returns 0 like an end of file, but with errno set to ENODATA.
  EXPECT_EQ(file.read(got.data(), 0), 0);
  EXPECT_EQ(errno, ENODATA);
  EXPECT_EQ(file.write("x", 1), -1);
  EXPECT_EQ(file.close(), 0);  // "q" and a clean exit
}

TEST_F(TransferFilesTest, RangedReadCutShortReportsTheStatusOnce) {
  ::setenv("TRANSFER_LIMIT", "10", 1);
  ::setenv("TRANSFER_STATUS", "11", 1);
  RangeClientFile file(object_, static_cast<int64_t>(data_.size()), Launch());
  std::string got(100, '\0');
  EXPECT_EQ(file.read(got.data(), 100), 10);
  EXPECT_EQ(got.substr(0, 10), data_.substr(0, 10));
  errno = 0;
  // The 10 bytes that arrived were handed over first; status 11 comes now as ENOENT, and the read
  // after it gives a plain 0.
  EXPECT_EQ(file.read(got.data(), 100), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(file.read(got.data(), 100), 0);
  EXPECT_EQ(file.close(), 0);
}

TEST_F(TransferFilesTest, SequentialDownload) {
  struct Case {
    const char* what;
    const char* limit;
    const char* status;
    int64_t bytes;   // what arrives
    int end_error;   // errno of the read at the end; 0: a clean end (0)
  };
  // The whole object has to come first: a case with a null limit does not unset the variables, so
  // it would inherit those of a failing case before it.
  const Case kCases[] = {
      {"whole object", nullptr, nullptr, 200000, 0},
      {"failure after 5000 bytes", "5000", "13", 5000, EACCES},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    if (c.limit != nullptr) {
      ::setenv("TRANSFER_LIMIT", c.limit, 1);
      ::setenv("TRANSFER_STATUS", c.status, 1);
    }
    SeqClientFile file(object_, -1, Launch());
    std::string got;
    char buffer[30000];
    int64_t n;
    // n keeps the last result, 0 or -1, for the checks below.
    while ((n = file.read(buffer, sizeof(buffer))) > 0)
      got.append(buffer, static_cast<size_t>(n));
    if (c.end_error == 0) {
      EXPECT_EQ(n, 0);
    } else {
      EXPECT_EQ(n, -1);
      EXPECT_EQ(errno, c.end_error);
      EXPECT_EQ(file.read(buffer, 1), -1);  // and stays failed
    }
    EXPECT_EQ(static_cast<int64_t>(got.size()), c.bytes);
    EXPECT_EQ(got, data_.substr(0, got.size()));
    EXPECT_EQ(file.lseek(0, SEEK_END), -1);
    EXPECT_EQ(errno, ESPIPE);
    // Asking for the current position still works, even after a failed read, and counts the bytes
    // delivered: 5000 in the second case.
    EXPECT_EQ(file.lseek(0, SEEK_CUR), c.bytes);
    EXPECT_EQ(file.lseek(1, SEEK_SET), -1);
    EXPECT_EQ(file.close(), 0);
  }
  ::setenv("TRANSFER_STATUS", "0", 1);
  // The last case left status 13, which maps to EACCES; with it set back to 0, the ENOENT below
  // cannot be confused with it.
  SeqClientFile missing(dir_ + "/none", -1, Launch());
  char b[10];
  errno = 0;
  EXPECT_EQ(missing.read(b, sizeof(b)), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(TransferFilesTest, SequentialUpload) {
  const std::string up = dir_ + "/up";
  {
    SeqClientWriteFile file(up, O_WRONLY | O_CREAT | O_TRUNC, Launch());
    ASSERT_EQ(file.lseek(10, SEEK_SET), 10);
    ASSERT_EQ(file.write("hello", 5), 5);  // 10 zeros, then the bytes
    EXPECT_EQ(file.getSize(), 15);
    // Seeking back is accepted; it is the write at 0, behind the 15 bytes already sent, that fails
    // with EPIPE. Seeking to the end makes the file writable again.
    ASSERT_EQ(file.lseek(0, SEEK_SET), 0);
    errno = 0;
    EXPECT_EQ(file.write("x", 1), -1);
    EXPECT_EQ(errno, EPIPE);
    ASSERT_EQ(file.lseek(0, SEEK_END), 15);
    ASSERT_EQ(file.write(data_.data(), data_.size()), static_cast<int64_t>(data_.size()));
    EXPECT_EQ(file.close(), 0);
  }
  EXPECT_EQ(Slurp(up), std::string(10, '\0') + "hello" + data_);

  {
    // Without create or truncate: bytes are refused until a zero-length write starts it.
    SeqClientWriteFile file(up, O_WRONLY, Launch());
    errno = 0;
    EXPECT_EQ(file.write("abc", 3), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(file.write("", 0), 0);
    EXPECT_EQ(file.write("abc", 3), 3);
    EXPECT_EQ(file.close(), 0);
  }
  // The three bytes replace the 10 + 5 + 200000 of the first upload, although O_TRUNC was not
  // given.
  EXPECT_EQ(Slurp(up), "abc");

  ::setenv("TRANSFER_STATUS", "9", 1);
  SeqClientWriteFile failing(up, O_WRONLY | O_TRUNC, Launch());
  // The write succeeds although the program will end with status 9; the failure surfaces at close,
  // so a caller must check that result.
  EXPECT_EQ(failing.write("abc", 3), 3);
  errno = 0;
  EXPECT_EQ(failing.close(), -1);  // the program's failure, not its status as a result
  EXPECT_EQ(errno, EEXIST);
}

TEST_F(TransferFilesTest, FlushAndQueuedReadsAreNotSupported) {
  // Nothing is buffered on this side of the program: a flush stores nothing, and must not
  // answer as if it had.
  const std::string up = dir_ + "/up";
  RangeClientFile range(object_, static_cast<int64_t>(data_.size()), Launch());
  SeqClientFile seq(object_, static_cast<int64_t>(data_.size()), Launch());
  SeqClientWriteFile upload(up, O_WRONLY | O_CREAT | O_TRUNC, Launch());
  ASSERT_EQ(upload.write("abc", 3), 3);
  struct Case {
    const char* what;
    ClientFile* file;
  };
  const Case kCases[] = {{"range", &range}, {"sequential", &seq}, {"upload", &upload}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    errno = 0;
    EXPECT_EQ(c.file->flush(), -1);
    EXPECT_EQ(errno, ENOTSUP);
    errno = 0;
    EXPECT_EQ(c.file->queueRead(0, 10), -1);
    EXPECT_EQ(errno, ENOTSUP);
    errno = 0;
    EXPECT_EQ(c.file->canQueueRead(), -1);
    EXPECT_EQ(errno, ENOTSUP);
  }
  EXPECT_EQ(upload.close(), 0);
  // The refused calls did not disturb the upload under way.
  EXPECT_EQ(Slurp(up), "abc");
}

TEST_F(TransferFilesTest, TheUploadKeepsItsSharingBitsBesideItsOpenFlags) {
  const int flags = O_WRONLY | O_CREAT | O_TRUNC;
  SeqClientWriteFile file(dir_ + "/up", flags, Launch());
  EXPECT_EQ(file.getProcessSharingBits(), 0);
  file.SetBitsProcessSharing(kShareRefuse);
  // 0x40 is the first bit above 0x3f; the call also leaves the bits set before it in place.
  file.SetBitsProcessSharing(0x40);  // beyond the six sharing bits: not kept
  EXPECT_EQ(file.getProcessSharingBits(), kShareRefuse);
  EXPECT_EQ(file.getFlags(), flags);
  // Nothing has been written yet: opening with create and truncate is enough to start the program.
  EXPECT_NE(file.WriteFlagWord() & UnCachedWriterFile::kProgramStarted, 0u);
  EXPECT_EQ(file.close(), 0);
}

}  // namespace
}  // namespace tovi
