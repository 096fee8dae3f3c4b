// The handle wrappers over real local files.
#include "tovifs/clientfs/HandleClientFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <map>

#include "tovifs/clientfs/LocalClientFS.h"
#include "tovifs/clientfs/LocalClientFile.h"
#include "tovifs/clientfs/tests/TestSupport.h"

namespace tovi {
namespace {

using testing::TempDir;

// The file system object is gone when this returns, so the file must work without it. The mode
// matters only with O_CREAT, which no caller here passes; the file has to exist already.
std::unique_ptr<ClientFile> OpenLocal(const std::string& path, int flags) {
  LocalClientFS fs;
  return fs.open(path.c_str(), flags, 0644);
}

// open() hands back the general interface, while the wrappers need the handle interface, hence the
// cast. The shared pointer takes over the ownership that release() gives up.
std::shared_ptr<HandleClientFile> OpenHandle(const std::string& path, int flags) {
  std::unique_ptr<ClientFile> file = OpenLocal(path, flags);
  return std::shared_ptr<HandleClientFile>(dynamic_cast<HandleClientFile*>(file.release()));
}

// A fake for fault injection: forwards to a real file but fails one chosen operation with a
// chosen errno, and counts the calls that reach it.
class FailingFile : public HandleClientFile {
 public:
  // The operation names that have an effect are "read", "close", "fsync" and "fallocate"; with
  // another name every call succeeds or fails as the real file does.
  FailingFile(std::unique_ptr<ClientFile> real, std::string fail_op, int err)
      : real_(std::move(real)), fail_op_(std::move(fail_op)), err_(err) {}
  int calls_fsync = 0;
  int calls_cancel = 0;
  int calls_fallocate = 0;
  int64_t read(void* b, uint64_t n) override { return Maybe("read", [&] { return real_->read(b, n); }); }
  int64_t write(const void* b, uint64_t n) override { return real_->write(b, n); }
  int64_t lseek(int64_t o, int w) override { return real_->lseek(o, w); }
  // The real file is closed first even when a failure is to be reported, so an injected close
  // error does not leave its descriptor open.
  int close() override {
    real_->close();
    return static_cast<int>(Maybe("close", [] { return int64_t{0}; }));
  }
  int flush() override { return real_->flush(); }
  int queueRead(int64_t o, uint64_t n) override { return real_->queueRead(o, n); }
  int64_t collectRead(int t, void* b) override { return real_->collectRead(t, b); }
  int canQueueRead() override { return real_->canQueueRead(); }
  int64_t getSize() override { return real_->getSize(); }
  int fsync() override {
    ++calls_fsync;
    return static_cast<int>(Maybe("fsync", [&] { return int64_t{real_->fsync()}; }));
  }
  int cancelUpload() override {
    ++calls_cancel;
    return 0;
  }
  // This call returns the error number itself and leaves errno alone, as POSIX defines it, so it
  // cannot go through Maybe, which answers -1. The real file is not asked in either case.
  int posix_fallocate(int64_t, int64_t) override {
    ++calls_fallocate;
    return fail_op_ == "fallocate" ? err_ : 0;
  }
  std::string getName() override { return "failing"; }
  std::string getErrorText() override { return ErrnoText(); }
  void setFd(int) override {}
  // With no descriptor to offer, a test that clones a wrapper over this file has to bring one from
  // elsewhere, such as the null device.
  int getFd() override { return -1; }
  bool isAtEnd() override { return false; }

 private:
  // When the name matches, the call is not made at all: the real file keeps its position and
  // contents, and the caller sees only -1 and the chosen errno.
  template <typename F>
  int64_t Maybe(const char* op, F call) {
    if (fail_op_ == op) {
      errno = err_;
      return -1;
    }
    return call();
  }
  std::unique_ptr<ClientFile> real_;
  std::string fail_op_;
  int err_;
};

TEST(FakeHandleTest, KeptErrnoRules) {
  TempDir dir;
  testing::WriteFile(dir / "f", "abc");
  {
    FakeHandleClientFile fake(OpenLocal(dir / "f", O_RDONLY), dir / "f", 0, O_RDONLY);
    EXPECT_GE(fake.getFd(), 0) << "a descriptor of its own on the null device";
    char buffer[8];
    // EDOM is a marker that file operations do not normally produce, so finding it afterwards
    // shows that the read did not touch errno.
    errno = EDOM;
    EXPECT_EQ(fake.read(buffer, 2), 2);
    EXPECT_EQ(errno, EDOM) << "a successful call leaves errno as it was";
    // errno still holds EDOM here, so an empty text shows that the wrapper describes its own kept
    // error and not the current errno.
    EXPECT_EQ(fake.getErrorText(), "");
    EXPECT_EQ(fake.getContext(), 2u);
    EXPECT_EQ(fake.getSize(), 3);
  }
  {
    FakeHandleClientFile fake(
        std::make_unique<FailingFile>(OpenLocal(dir / "f", O_RDONLY), "read", EIO), "f", 9,
        O_RDONLY);
    char buffer[8];
    errno = 0;
    EXPECT_EQ(fake.read(buffer, 2), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(fake.LastError(), EIO);
    // errno is cleared to show that getErrorText works from the kept error: it still finds a text
    // and puts EIO back into errno.
    errno = 0;
    EXPECT_FALSE(fake.getErrorText().empty());
    EXPECT_EQ(errno, EIO);
  }
}

TEST(FakeHandleTest, RenameGivesTheNewNameEvenWhenTheFileKeepsNone) {
  TempDir dir;
  testing::WriteFile(dir / "f", "abc");
  // A fake that fails nothing and keeps no name, as the test back ends' files do.
  struct NamelessFile : FailingFile {
    using FailingFile::FailingFile;
    std::string getName() override { return ""; }
  };
  FakeHandleClientFile fake(
      std::make_unique<NamelessFile>(OpenLocal(dir / "f", O_RDONLY), "", 0), dir / "f", 0,
      O_RDONLY);
  // The wrapped file cannot supply a name, so the new one has to be kept by the wrapper itself.
  fake.onRenamed(dir / "g");
  EXPECT_EQ(fake.getName(), dir / "g") << "close and stat by descriptor go to the new path";
}

TEST(FakeHandleTest, SizeAndSharingBits) {
  TempDir dir;
  testing::WriteFile(dir / "f", "abcdef");
  // The file is opened read-only but the wrapper is told O_RDWR, so the getFlags check below can
  // tell the wrapper's flags from those of the file.
  FakeHandleClientFile fake(OpenLocal(dir / "f", O_RDONLY), "f", 99, O_RDWR);
  EXPECT_EQ(fake.getSize(), 6) << "a named file answers its own size";
  EXPECT_EQ(fake.getProcessSharingBits(), kShareNone);
  fake.SetBitsProcessSharing(kShareFakeShared);
  // Only the one bit is compared, so the test does not say whether other sharing bits are set
  // along with it.
  EXPECT_EQ(fake.getProcessSharingBits() & kShareFakeShared, kShareFakeShared);
  EXPECT_EQ(fake.getFlags(), O_RDWR) << "the mark stays out of the flags";
  // Once its descriptor is replaced by -1, the handle no longer answers the size of 6 seen above
  // and fails with EBADF.
  fake.setFd(-1);
  errno = 0;
  EXPECT_EQ(fake.getSize(), -1);
  EXPECT_EQ(errno, EBADF);
}

TEST(FakeWeakHandleTest, DirectoryErrors) {
  struct Case {
    int64_t flags;
    int err;
  };
  // The flags alone choose the errno for reading and seeking. The last row carries O_DIRECTORY as
  // well and still expects EBADF, so O_PATH takes precedence over the EISDIR of a plain directory
  // handle.
  const Case kCases[] = {
      {O_RDONLY, ENOTSUP},
      {O_RDONLY | O_DIRECTORY, EISDIR},
      {O_PATH | O_DIRECTORY, EBADF},
  };
  LocalClientFS fs;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.flags);
    FakeWeakHandleClientFile weak("/tovi", &fs, c.flags);
    char buffer[4];
    // The three steps are read, pread and lseek, in that order. errno is cleared before each, so a
    // value left by one step cannot satisfy the check of the next.
    for (int step = 0; step < 3; ++step) {
      errno = 0;
      const int64_t r = step == 0   ? weak.read(buffer, 1)
                        : step == 1 ? weak.pread(buffer, 1, 0)
                                    : weak.lseek(0, SEEK_SET);
      EXPECT_EQ(r, -1);
      EXPECT_EQ(errno, c.err);
    }
    errno = 0;
    // Unlike reading, writing gives EBADF whatever the flags are, while close and fsync below
    // succeed on every row.
    EXPECT_EQ(weak.write("x", 1), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_FALSE(weak.truncate(0));
    EXPECT_EQ(weak.close(), 0);
    EXPECT_EQ(weak.fsync(), 0);
  }
  // The handle borrows the file system: fs lives on this test's stack and serves all the handles,
  // and FileSystem() must give back that same pointer.
  FakeWeakHandleClientFile weak("/a", &fs, O_DIRECTORY);
  weak.onRenamed("/b");
  EXPECT_EQ(weak.getName(), "/b");
  EXPECT_EQ(weak.FileSystem(), &fs);
}

TEST(SharedHandleTest, LastCloseClosesTheFile) {
  TempDir dir;
  testing::WriteFile(dir / "f", "0123456789");
  auto file = OpenHandle(dir / "f", O_RDONLY);
  // This plain pointer watches the real file from below. It stays valid after the last close
  // because the variable file holds a reference until the test ends.
  auto* local = dynamic_cast<LocalClientFile*>(file.get());
  ASSERT_NE(local, nullptr);
  SharedHandleClientFile first(file);
  // Each clone gets a duplicate descriptor of its own, so closing one does not take away the
  // number another sharer uses.
  auto second = first.Clone(::dup(first.getFd()), O_RDONLY);
  auto third = first.Clone(::dup(first.getFd()), O_RDONLY);
  ASSERT_NE(second, nullptr);
  // A clone without a usable descriptor is refused and is not counted, which is why the share
  // count below is 3: the first wrapper and two clones.
  EXPECT_EQ(first.Clone(-1, O_RDONLY), nullptr);
  EXPECT_EQ(first.ShareCount(), 3);
  EXPECT_EQ(first.close(), 0);
  EXPECT_GE(local->getFd(), 0);
  EXPECT_EQ(second->close(), 0);
  EXPECT_GE(local->getFd(), 0) << "still shared by the third";
  EXPECT_EQ(third->close(), 0);
  EXPECT_EQ(local->getFd(), -1) << "the third close closes the file";
}

TEST(SharedHandleTest, LastCloseReportsTheFilesFailure) {
  TempDir dir;
  testing::WriteFile(dir / "f", "x");
  auto failing = std::make_shared<FailingFile>(OpenLocal(dir / "f", O_RDWR), "close", EIO);
  SharedHandleClientFile first(failing);
  // The failing file has no descriptor to duplicate, so the clone gets a copy of the null
  // device's.
  auto clone = first.Clone(::dup(NullDeviceDescriptor()), O_RDWR);
  // The clone closes while the first wrapper still shares the file, so the injected EIO does not
  // show yet. It appears when the first wrapper closes as the last sharer.
  EXPECT_EQ(clone->close(), 0);
  errno = 0;
  EXPECT_EQ(first.close(), -1) << "the failure of the last close is not swallowed";
  EXPECT_EQ(errno, EIO);
}

TEST(SharedHandleTest, ClonesKeepTheirOwnPositionAndAppendAtTheEnd) {
  TempDir dir;
  testing::WriteFile(dir / "f", "0123456789");
  auto file = OpenHandle(dir / "f", O_RDWR);
  SharedHandleClientFile first(file);
  auto reader = first.Clone(::dup(first.getFd()), O_RDONLY);
  // The file below is open for both reading and writing, but each clone carries its own access
  // mode. That mode, not the file's, causes the EBADF answers further down.
  auto appender = first.Clone(::dup(first.getFd()), O_WRONLY | O_APPEND);
  char buffer[8] = {};
  EXPECT_EQ(reader->read(buffer, 3), 3);
  EXPECT_EQ(std::string(buffer, 3), "012");
  EXPECT_EQ(reader->lseek(0, SEEK_CUR), 3);
  // The clone has moved to 3 while the file's own position is still 0, so a clone's read must
  // leave the shared position as it found it.
  EXPECT_EQ(first.lseek(0, SEEK_CUR), 0) << "the first wrapper's position is the file's";
  EXPECT_EQ(appender->write("AB", 2), 2);
  EXPECT_EQ(appender->lseek(0, SEEK_CUR), 12) << "an append reports the size as its position";
  // The file now holds 12 bytes, 10 written at the start plus "AB", so two back from the end is
  // 10. The read that follows asks for 8 bytes and gets the 2 that remain.
  EXPECT_EQ(reader->lseek(-2, SEEK_END), 10);
  EXPECT_EQ(reader->read(buffer, 8), 2);
  EXPECT_EQ(std::string(buffer, 2), "AB");
  errno = 0;
  EXPECT_EQ(reader->write("x", 1), -1);
  EXPECT_EQ(errno, EBADF);
  errno = 0;
  EXPECT_FALSE(reader->truncate(0)) << "a read-only handle does not truncate";
  EXPECT_EQ(errno, EBADF);
  errno = 0;
  EXPECT_EQ(appender->read(buffer, 1), -1);
  EXPECT_EQ(errno, EBADF);
  reader->close();
  appender->close();
  first.close();
}

TEST(SharedHandleTest, TakesOverTheDescriptorOfAFakeHandleBelow) {
  TempDir dir;
  testing::WriteFile(dir / "f", "x");
  auto fake = std::make_shared<FakeHandleClientFile>(OpenLocal(dir / "f", O_RDONLY), "f", 1,
                                                     O_RDONLY);
  const int fd = fake->getFd();
  ASSERT_GE(fd, 0);
  {
    // The inner scope ends before the descriptor is checked, so both the close and the destruction
    // of the shared handle have run by then. F_GETFD fails on a number that is not open.
    SharedHandleClientFile shared(fake);
    EXPECT_EQ(shared.getFd(), fd);
    EXPECT_TRUE(shared.isFaking());
    shared.close();
  }
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "the shared handle closed the fake's descriptor";
}

// A FAKE between two wrappers: before its close goes on down, it opens the null device, as
// another thread's open would take the lowest free number meanwhile.
class NumberTakingFile : public ForwardingHandleClientFile {
 public:
  explicit NumberTakingFile(std::shared_ptr<HandleClientFile> real) : real_(std::move(real)) {}
  bool isFaking() override { return false; }
  ClientFile* getWrapped() override { return real_.get(); }
  ClientFile* getReal() override { return real_.get(); }
  void detach() override {}
  int close() override {
    // open() returns the lowest free number. If the wrapper above has already closed its
    // descriptor, this call receives that same number, and a second close further down would hit
    // this new file.
    taken = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    // The close must still travel down, since the wrappers below are the ones that could close the
    // number a second time.
    return real_->close();
  }
  // Stays -1 until close has run. The descriptor belongs to the test, which closes it at the end.
  int taken = -1;

 private:
  std::shared_ptr<HandleClientFile> real_;
};

// A file shared a second time after its first sharing was wrapped for pending times (the core
// does that for a time set by name, then a chmod by name shares it again): the descriptor is
// closed once. Closed twice, the second close hit whatever took the number in between.
TEST(SharedHandleTest, ASecondSharingAboveAnEarlierOneClosesTheDescriptorOnce) {
  TempDir dir;
  testing::WriteFile(dir / "f", "x");
  auto fake = std::make_shared<FakeHandleClientFile>(OpenLocal(dir / "f", O_RDWR), "f", 1,
                                                     O_RDWR);
  const int fd = fake->getFd();
  ASSERT_GE(fd, 0);
  auto first = std::make_shared<SharedHandleClientFile>(fake);
  auto taking = std::make_shared<NumberTakingFile>(first);
  auto pending = std::make_shared<UngetcHandleClientFile>(taking);
  // From top to bottom the chain is second, pending, taking, first, fake and the local file. Both
  // sharings answer the same number, so only one of them may close it.
  SharedHandleClientFile second(pending);
  EXPECT_EQ(second.getFd(), fd);
  auto clone = second.Clone(::dup(fd), O_RDWR);
  ASSERT_NE(clone, nullptr);
  EXPECT_EQ(clone->close(), 0);
  // F_GETFD answers -1 only when the number is not open, so these checks look at a descriptor
  // without changing it.
  EXPECT_NE(::fcntl(fd, F_GETFD), -1) << "a clone's close closed the shared descriptor";
  EXPECT_EQ(second.close(), 0);
  // Equality proves that the top sharing closed the number before it passed the close down. From
  // here on fd names the null device opened in between, so the checks that follow guard that
  // newcomer.
  ASSERT_EQ(taking->taken, fd) << "the number was not free when the wrappers below closed";
  EXPECT_NE(::fcntl(fd, F_GETFD), -1) << "a wrapper below closed the number a second time";
  first.reset();
  pending.reset();
  taking.reset();
  fake.reset();
  EXPECT_NE(::fcntl(fd, F_GETFD), -1) << "a wrapper's destruction closed the number again";
  ::close(fd);
}

class UngetcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The literal is split after \xFF because a hex escape would otherwise swallow the digits that
    // follow. The file has 10 bytes: two letters, three bytes above 127 and five digits.
    testing::WriteFile(dir_ / "ten", std::string("ab\xC3\xA9\xFF" "56789", 10));
    // The test keeps its own reference to the wrapped file, so it can compare the file's real
    // position with the one the wrapper reports.
    file_ = OpenHandle(dir_ / "ten", O_RDONLY);
    wrapper_ = std::make_unique<UngetcHandleClientFile>(file_);
  }
  TempDir dir_;
  std::shared_ptr<HandleClientFile> file_;
  std::unique_ptr<UngetcHandleClientFile> wrapper_;
};

TEST_F(UngetcTest, ReadAheadAndSeekMatrix) {
  EXPECT_EQ(wrapper_->getc(65536), 'a');
  EXPECT_EQ(file_->lseek(0, SEEK_CUR), 10) << "the whole file was read ahead";
  struct Case {
    int64_t offset;
    int whence;
    int64_t answer;
    int64_t file_position;  // of the wrapped file afterwards
    // Where the rows leave it, the wrapper's position is the file's position minus the bytes
    // pushed back: 10 - 9 = 1 in the first row and 10 - 6 = 4 in the second.
    uint64_t pushed_back;
  };
  // The rows build on each other and must stay in this order. After the second row 6 bytes are
  // buffered at position 4; moving by 7 uses up those 6 and moves the file by 1, from 10 to 11,
  // which is past the end.
  const Case kCases[] = {
      {0, SEEK_CUR, 1, 10, 9},
      {3, SEEK_CUR, 4, 10, 6},   // within the buffer: the file is not touched
      {0, SEEK_CUR, 4, 10, 6},
      {7, SEEK_CUR, 11, 11, 0},  // beyond the buffer: the file moves by the rest
      {0, SEEK_SET, 0, 0, 0},    // any other whence empties the buffer
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.offset);
    EXPECT_EQ(wrapper_->lseek(c.offset, c.whence), c.answer);
    // Seeking by 0 from the current position only asks for it, so this check does not disturb the
    // next row.
    EXPECT_EQ(file_->lseek(0, SEEK_CUR), c.file_position);
    EXPECT_EQ(wrapper_->PushedBack(), c.pushed_back);
  }
}

TEST_F(UngetcTest, GetcReturnsHighBytesAsPositiveAndMinusOneAtEnd) {
  std::string seen;
  int values_above_127 = 0;
  for (;;) {
    // Starting from EDOM, the 0 seen at the end shows that getc clears errno itself. That lets a
    // caller tell the end of the file from a failed read, as both return -1.
    errno = EDOM;
    // A read-ahead of 4 is smaller than the 10-byte file, so the loop also crosses the points
    // where the buffer runs empty and has to be refilled.
    const int c = wrapper_->getc(4);
    if (c == -1) {
      EXPECT_EQ(errno, 0) << "end of file";
      break;
    }
    EXPECT_GE(c, 0);
    EXPECT_LE(c, 255);
    // The three are 0xC3, 0xA9 and 0xFF, that is 195, 169 and 255. If 0xFF came back as a signed
    // char it would be -1, and the loop would stop after four bytes.
    values_above_127 += c > 127 ? 1 : 0;
    seen += static_cast<char>(c);
  }
  EXPECT_EQ(seen, std::string("ab\xC3\xA9\xFF" "56789", 10));
  EXPECT_EQ(values_above_127, 3);
}

TEST_F(UngetcTest, ReadDeliversPushedBackBytesFirst) {
  char buffer[16] = {};
  EXPECT_EQ(wrapper_->getc(1), 'a');
  // The byte pushed back need not be the one that was read. The read below takes Q from the buffer
  // and the other two bytes from the file, which continues after the a.
  wrapper_->ungetc('Q');
  EXPECT_EQ(wrapper_->read(buffer, 3), 3);
  EXPECT_EQ(std::string(buffer, 3), "Qb\xC3");
  EXPECT_FALSE(wrapper_->isAtEnd());
}

// A fake that observes: counts each call that reaches it and answers with recognisable values
// (fsync fails with EIO, so that a wrapper answering success on its own is seen).
class RecordingFile : public HandleClientFile {
 public:
  // The keys are the method names, and the forwarding test looks them up by the same spelling, so
  // a renamed entry must change in both places.
  std::map<std::string, int> calls;
  int64_t read(void*, uint64_t) override { return Count("read", 0); }
  int64_t write(const void*, uint64_t n) override { return Count("write", static_cast<int64_t>(n)); }
  // Position, size and flags are answered without counting, so a wrapper may ask for them as often
  // as it needs.
  int64_t lseek(int64_t, int) override { return 0; }
  int close() override { return static_cast<int>(Count("close", 0)); }
  int flush() override { return static_cast<int>(Count("flush", 0)); }
  int queueRead(int64_t, uint64_t) override { return static_cast<int>(Count("queueRead", 3)); }
  int64_t collectRead(int, void*) override { return Count("collectRead", 0); }
  int canQueueRead() override { return static_cast<int>(Count("canQueueRead", 1)); }
  int getFlags() override { return O_RDWR; }
  int64_t getSize() override { return 0; }
  // The answers 42, 7, 99 and 5 differ from the interface defaults of 0, 0, -1 and 0, so a wrapper
  // that falls back on a default instead of forwarding is caught by its result.
  int64_t auxValue() override { return Count("auxValue", 42); }
  int cancelUpload() override { return static_cast<int>(Count("cancelUpload", 7)); }
  void onNameRemoved() override { Count("onNameRemoved", 0); }
  int fsync() override {
    Count("fsync", 0);
    errno = EIO;
    return -1;
  }
  int nativeHandle() override { return static_cast<int>(Count("nativeHandle", 99)); }
  int posix_fallocate(int64_t, int64_t) override {
    return static_cast<int>(Count("posix_fallocate", ENOSPC));
  }
  void onFork_enter() override { Count("onFork_enter", 0); }
  void onFork_childStart(const std::shared_ptr<void>&) override { Count("onFork_childStart", 0); }
  void onFork_parentResume() override { Count("onFork_parentResume", 0); }
  int waitPending(const std::string&) override { return static_cast<int>(Count("waitPending", 0)); }
  void onRenamed(const std::string&) override { Count("onRenamed", 0); }
  void reservedHook1() override { Count("reservedHook1", 0); }
  void reservedHook2() override { Count("reservedHook2", 0); }
  void reservedHook3(uint64_t) override { Count("reservedHook3", 0); }
  void setKnownSize(uint64_t) override { Count("setKnownSize", 0); }
  int64_t reservedQuery() override { return Count("reservedQuery", 5); }
  std::string getName() override { return "recording"; }
  std::string getErrorText() override { return ErrnoText(); }
  void setFd(int) override {}
  int getFd() override { return -1; }
  bool isAtEnd() override { return false; }

 private:
  // The map creates a missing entry at 0, so a first call makes it 1 and a name that was not
  // called reads as 0.
  int64_t Count(const char* name, int64_t result) {
    ++calls[name];
    return result;
  }
};

// Each wrapper kind, built over a recording file (kept alive by the returned holder).
struct WrapperCase {
  const char* name;
  // The recorder pointer that make fills in does not own the file. It is valid only while the
  // returned pointer lives.
  std::function<std::shared_ptr<ClientFile>(RecordingFile** recorder)> make;
};

std::shared_ptr<ClientFile> MakeFake(RecordingFile** recorder) {
  // The file is about to be moved into the wrapper, so the recorder pointer must be taken before
  // that.
  auto file = std::make_unique<RecordingFile>();
  *recorder = file.get();
  return std::make_shared<FakeHandleClientFile>(std::move(file), "f", 0, O_RDWR);
}

const WrapperCase kWrappers[] = {
    {"fake", MakeFake},
    {"shared",
     [](RecordingFile** recorder) {
       auto file = std::make_shared<RecordingFile>();
       *recorder = file.get();
       return std::make_shared<SharedHandleClientFile>(file);
     }},
    {"shared clone",
     [](RecordingFile** recorder) -> std::shared_ptr<ClientFile> {
       auto file = std::make_shared<RecordingFile>();
       *recorder = file.get();
       auto first = std::make_shared<SharedHandleClientFile>(file);
       // The recording file answers -1 for its descriptor, so the clone gets a duplicate of the
       // null device's instead.
       std::shared_ptr<SharedHandleClientFile> clone =
           first->Clone(::fcntl(NullDeviceDescriptor(), F_DUPFD_CLOEXEC, 0), O_RDWR);
       // The clone keeps the file alive; the first wrapper goes with the holder.
       return std::shared_ptr<ClientFile>(clone.get(), [first, clone](ClientFile*) {});
     }},
    {"push-back",
     [](RecordingFile** recorder) {
       auto file = std::make_shared<RecordingFile>();
       *recorder = file.get();
       return std::make_shared<UngetcHandleClientFile>(file);
     }},
    {"one-shot",
     [](RecordingFile** recorder) -> std::shared_ptr<ClientFile> {
       auto file = std::make_shared<RecordingFile>();
       *recorder = file.get();
       // This wrapper receives only a plain pointer to the file, so something else has to keep the
       // file alive.
       auto dup = std::make_shared<FakeDupHandleClientFileReadHandleDeletes>(
           ::fcntl(NullDeviceDescriptor(), F_DUPFD_CLOEXEC, 0), file.get());
       // The deleter frees nothing itself; its captured copies hold the file and the wrapper until
       // the returned pointer is dropped.
       return std::shared_ptr<ClientFile>(dup.get(), [file, dup](ClientFile*) {});
     }},
    {"push-back over shared over fake",
     [](RecordingFile** recorder) {
       // MakeFake returns the general interface type. The object is known to be a fake handle, so
       // it is cast to that type first and then to the handle interface the shared wrapper takes.
       auto fake = std::static_pointer_cast<HandleClientFile>(
           std::static_pointer_cast<FakeHandleClientFile>(MakeFake(recorder)));
       auto shared = std::make_shared<SharedHandleClientFile>(fake);
       return std::make_shared<UngetcHandleClientFile>(shared);
     }},
};

TEST(HandleForwardingTest, EveryWrapperPassesCallsItDoesNotOwnToTheRealFile) {
  struct Call {
    const char* name;
    std::function<void(ClientFile& file)> check;  // makes the call and checks its answer
  };
  const Call kCalls[] = {
      {"cancelUpload", [](ClientFile& f) { EXPECT_EQ(f.cancelUpload(), 7); }},
      {"onNameRemoved", [](ClientFile& f) { f.onNameRemoved(); }},
      {"fsync",
       [](ClientFile& f) {
         errno = 0;
         EXPECT_EQ(f.fsync(), -1) << "a failed fsync is not answered as success";
         EXPECT_EQ(errno, EIO);
       }},
      {"posix_fallocate", [](ClientFile& f) { EXPECT_EQ(f.posix_fallocate(0, 4096), ENOSPC); }},
      {"auxValue", [](ClientFile& f) { EXPECT_EQ(f.auxValue(), 42); }},
      {"nativeHandle", [](ClientFile& f) { EXPECT_EQ(f.nativeHandle(), 99); }},
      {"setKnownSize", [](ClientFile& f) { f.setKnownSize(10); }},
      {"reservedHook1", [](ClientFile& f) { f.reservedHook1(); }},
      {"reservedHook2", [](ClientFile& f) { f.reservedHook2(); }},
      {"reservedHook3", [](ClientFile& f) { f.reservedHook3(10); }},
      {"onFork_enter", [](ClientFile& f) { f.onFork_enter(); }},
      {"onFork_childStart", [](ClientFile& f) { f.onFork_childStart(nullptr); }},
      {"onFork_parentResume", [](ClientFile& f) { f.onFork_parentResume(); }},
      {"waitPending", [](ClientFile& f) { f.waitPending(""); }},
      {"onRenamed", [](ClientFile& f) { f.onRenamed("/new"); }},
      {"reservedQuery",
       [](ClientFile& f) { EXPECT_EQ(dynamic_cast<NamedClientFile&>(f).reservedQuery(), 5); }},
  };
  for (const WrapperCase& w : kWrappers) {
    for (const Call& c : kCalls) {
      SCOPED_TRACE(::testing::Message() << w.name << ": " << c.name);
      RecordingFile* recorder = nullptr;
      // Each pair of wrapper and call gets a new wrapper and a new recorder, so no count carries
      // over from an earlier check.
      std::shared_ptr<ClientFile> wrapper = w.make(&recorder);
      c.check(*wrapper);
      // A count of 0 means the wrapper kept the call to itself, and 2 would mean it passed it on
      // twice. The wrapper is still alive here, so calls made by its destruction do not count.
      EXPECT_EQ(recorder->calls[c.name], 1);
    }
  }
}

TEST(UngetcTimesTest, PendingTimesAmendTheStatAndApplyAtClose) {
  TempDir dir;
  testing::WriteFile(dir / "f", "abc");
  // The fake handle reports the open flags (a bare local file answers 0).
  auto file = std::make_shared<FakeHandleClientFile>(OpenLocal(dir / "f", O_RDWR), dir / "f", 0,
                                                     O_RDWR);
  UngetcHandleClientFile wrapper(file);
  // The access time carries kTimeKeep in its nanoseconds, which marks it as not to be changed;
  // only the modification time of 200 s and 7 ns is pending.
  wrapper.SetPendingTimes(UngetcHandleClientFile::kTimesRecorded,
                          PosixTime{100, UngetcHandleClientFile::kTimeKeep}, PosixTime{200, 7});
  PosixStat st;
  // This marker must survive pendingUngetc, which shows that a kept time is not overwritten with
  // the 100 recorded above.
  st.st_atim = PosixTime{1, 1};
  // Writing starts at position 0, so the 4 bytes replace "abc" and the size becomes 4, not 7.
  ASSERT_EQ(wrapper.write("defg", 4), 4);
  EXPECT_EQ(wrapper.pendingUngetc(&st), 0);
  EXPECT_EQ(st.st_size, 4);
  EXPECT_EQ(st.st_atim, (PosixTime{1, 1})) << "a kept time is left alone";
  EXPECT_EQ(st.st_mtim, (PosixTime{200, 7}));
  std::string applied_name;
  PosixTime applied[2];
  // The applier is set on the class, not on this wrapper, and the function refers to local
  // variables of this test.
  UngetcHandleClientFile::SetTimesApplier(
      [&](int, const std::string& name, const PosixTime times[2], int) {
        applied_name = name;
        applied[0] = times[0];
        applied[1] = times[1];
        return 0;
      });
  EXPECT_EQ(wrapper.close(), 0);
  // The applier has to be taken out before the test returns, or a later close could call a
  // function whose captured variables are gone.
  UngetcHandleClientFile::SetTimesApplier(nullptr);
  EXPECT_EQ(applied_name, dir / "f");
  EXPECT_EQ(applied[1], (PosixTime{200, 7}));
}

TEST(NullDeviceTest, ReserveWorksOncePerProcess) {
  EXPECT_GE(NullDeviceDescriptor(), 0);
  EXPECT_EQ(NullDeviceDescriptor(), NullDeviceDescriptor());
  // Passing -2 only asks which descriptor is reserved. The answer of -1 holds only if nothing in
  // the process has reserved one before, so this check has to come first.
  EXPECT_EQ(ReserveDescriptor(-2), -1);
  const int spare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int kept = ReserveDescriptor(spare);
  EXPECT_GE(kept, 0);
  // The first reservation stands for the rest of the process: a further call, with a descriptor or
  // with -2, answers the one already kept.
  EXPECT_EQ(ReserveDescriptor(spare), kept);
  EXPECT_EQ(ReserveDescriptor(-2), kept);
}

TEST(FakeDupTest, HandsItsDescriptorOverOnce) {
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  FakeDupHandleClientFileReadHandleDeletes dup(fd, nullptr);
  char buffer[1];
  errno = 0;
  // There is no file behind this handle, so the read fails with EFAULT and leaves the buffer
  // alone.
  EXPECT_EQ(dup.read(buffer, 1), -1);
  EXPECT_EQ(errno, EFAULT);
  EXPECT_EQ(dup.getFd(), fd);
  // The first getFd passed the descriptor to the caller, who now has to close it, and the handle
  // has none left to give.
  EXPECT_EQ(dup.getFd(), -1);
  ::close(fd);
}

}  // namespace
}  // namespace tovi

namespace tovi {
namespace {

// The smallest file kind: supplies the abstract operations only, so every other operation is
// the interface's default.
class BareFile : public NamedClientFile {
 public:
  int64_t read(void*, uint64_t) override { return 0; }
  int64_t write(const void*, uint64_t n) override { return static_cast<int64_t>(n); }
  int64_t lseek(int64_t, int) override { return 0; }
  int close() override { return 0; }
  int flush() override { return 0; }
  int queueRead(int64_t, uint64_t) override { return -1; }
  int64_t collectRead(int, void*) override { return -1; }
  int canQueueRead() override { return 0; }
  int64_t getSize() override { return 0; }
  std::string getName() override { return "bare"; }
  std::string getErrorText() override { return ErrnoText(); }
};

TEST(ClientFileDefaultsTest, DefaultsOfTheInterface) {
  BareFile file;
  errno = 0;
  EXPECT_FALSE(file.truncate(1));
  EXPECT_EQ(errno, EINVAL);
  // The error number is the return value here, unlike truncate above, which answers false and puts
  // it in errno.
  EXPECT_EQ(file.posix_fallocate(0, 1), EINVAL);
  errno = 0;
  EXPECT_EQ(file.control(&file, -1, 0, -1), -1);
  EXPECT_EQ(errno, ENOTSUP);
  EXPECT_EQ(file.getFlags(), 0);
  // Refusal is the default even for a plain read-only request, so a file kind that can be shared
  // has to override this.
  EXPECT_FALSE(file.isShareCompatible(O_RDONLY));
  EXPECT_EQ(file.fsync(), 0);
  EXPECT_EQ(file.cancelUpload(), 0);
  EXPECT_EQ(file.nativeHandle(), -1);
  EXPECT_EQ(file.auxValue(), 0);
  EXPECT_EQ(file.reservedQuery(), 0);
  EXPECT_EQ(file.getProcessSharingBits(), kShareNone);
  errno = 0;
  EXPECT_EQ(file.getErrorText(), "");
  // For a file that keeps no error of its own the text follows the current errno, so errno must be
  // set directly before the call.
  errno = ENOENT;
  EXPECT_FALSE(file.getErrorText().empty());
}

TEST(HandleShareRuleTest, Table) {
  struct Case {
    int64_t own;
    int new_flags;
    bool compatible;
  };
  // A read-only handle cannot serve a request that wants to write, while the other access modes
  // pass, even write-only for read-write. A request with O_DIRECTORY is refused, and so is
  // kOpenTemporary on either side.
  const Case kCases[] = {
      {O_RDONLY, O_RDWR, false},      {O_RDONLY, O_WRONLY, false},
      {O_RDONLY, O_RDONLY, true},     {O_RDWR, O_RDONLY, true},
      {O_WRONLY, O_RDWR, true},       {O_RDWR, O_RDONLY | O_DIRECTORY, false},
      {O_RDWR, O_RDONLY | kOpenTemporary, false},
      {O_RDWR | kOpenTemporary, O_RDONLY, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.own) + " / " + std::to_string(c.new_flags));
    // The rule looks only at the two sets of flags, so the handle needs no file system here.
    FakeWeakHandleClientFile handle("/x", nullptr, c.own);  // keeps the handle rule
    EXPECT_EQ(handle.isShareCompatible(c.new_flags), c.compatible);
  }
}

}  // namespace
}  // namespace tovi
