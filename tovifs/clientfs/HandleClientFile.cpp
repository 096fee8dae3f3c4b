// The handle wrappers.
#include "tovifs/clientfs/HandleClientFile.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "tovifs/foundation/ProcessLogger.h"

namespace tovi {

namespace {

// Uses the GNU form of strerror_r, which returns the text and may leave buffer untouched, so the
// returned pointer is read rather than buffer. The text is copied into the string before buffer
// goes out of scope.
std::string TextOfError(int err) {
  char buffer[256];
  const char* text = ::strerror_r(err, buffer, sizeof(buffer));
  return std::string(text != nullptr ? text : "");
}

// A function-local static is built on first use, so SetTimesApplier can be called from static
// initialisers in other units. The same holds for Applier(), which must be read and written with
// this mutex held.
std::mutex& ApplierMutex() {
  static std::mutex mutex;  // guards the times applier
  return mutex;
}

UngetcHandleClientFile::TimesApplier& Applier() {
  static UngetcHandleClientFile::TimesApplier applier;
  return applier;
}

// Wall-clock time, since the result ends up as a file timestamp and must be comparable with those
// of other files.
PosixTime Now() {
  struct timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return PosixTime{ts.tv_sec, ts.tv_nsec};
}

}  // namespace

// ---- null device ----

const char* NullDeviceName() {
  return "/dev/null";
}

// Opened once for the whole process; the static initialisation is thread-safe. A failed open is
// kept as -1 and not tried again. The descriptor is shared, so whoever needs one to close must
// duplicate it, as FakingHandleClientFile does.
int NullDeviceDescriptor() {
  static const int fd = ::open(NullDeviceName(), O_RDWR | O_CLOEXEC);
  return fd;
}

// The first call with a usable fd decides for the whole process: fd is pointed at the null device,
// a further null descriptor is opened, and its number is returned to later callers too. After
// ReserveDescriptor(200), a call with 300 returns the same number and leaves 300 alone. dup2
// silently closes whatever fd held before.
int ReserveDescriptor(int fd) {
  static std::mutex mutex;  // guards reserved and done
  static int reserved = -1;
  static bool done = false;
  std::lock_guard<std::mutex> lock(mutex);
  if (done) {
    return reserved;
  }
  // These two values are turned away before done is set, so a later call with a real number can
  // still make the reservation.
  if (fd == -2 || fd == -1) {
    return -1;
  }
  // Set before the opens, so a failure is final: reserved then stays -1 for later callers instead
  // of being retried.
  done = true;
  const int null_fd = NullDeviceDescriptor();
  if (null_fd >= 0) {
    ::dup2(null_fd, fd);
  }
  reserved = ::open(NullDeviceName(), O_RDWR | O_CLOEXEC);
  return reserved;
}

// ---- ForwardingHandleClientFile ----

namespace {

// Shared failure result for calls that need a real file. It is 64 bits wide for the read and write
// family; methods returning int narrow it, which keeps -1 intact.
int64_t NoFile() {
  errno = EBADF;
  return -1;
}

}  // namespace

// dynamic_cast of a null pointer gives null, so one null check in the callers covers both a
// missing real file and one that is not a NamedClientFile. RealHandle() works the same way.
NamedClientFile* ForwardingHandleClientFile::RealNamed() {
  return dynamic_cast<NamedClientFile*>(getReal());
}

HandleClientFile* ForwardingHandleClientFile::RealHandle() {
  return dynamic_cast<HandleClientFile*>(getReal());
}

// getReal() is called once and kept in a local, so the null test and the call work on the same
// pointer. The other forwarders follow this pattern.
int64_t ForwardingHandleClientFile::read(void* buffer, uint64_t length) {
  ClientFile* real = getReal();
  return real != nullptr ? real->read(buffer, length) : NoFile();
}

int64_t ForwardingHandleClientFile::write(const void* buffer, uint64_t length) {
  ClientFile* real = getReal();
  return real != nullptr ? real->write(buffer, length) : NoFile();
}

int64_t ForwardingHandleClientFile::lseek(int64_t offset, int whence) {
  ClientFile* real = getReal();
  return real != nullptr ? real->lseek(offset, whence) : NoFile();
}

int ForwardingHandleClientFile::close() {
  ClientFile* real = getReal();
  return real != nullptr ? real->close() : static_cast<int>(NoFile());
}

int ForwardingHandleClientFile::flush() {
  ClientFile* real = getReal();
  return real != nullptr ? real->flush() : static_cast<int>(NoFile());
}

int ForwardingHandleClientFile::queueRead(int64_t offset, uint64_t length) {
  ClientFile* real = getReal();
  return real != nullptr ? real->queueRead(offset, length) : static_cast<int>(NoFile());
}

int64_t ForwardingHandleClientFile::collectRead(int ticket, void* buffer) {
  ClientFile* real = getReal();
  return real != nullptr ? real->collectRead(ticket, buffer) : NoFile();
}

int ForwardingHandleClientFile::canQueueRead() {
  ClientFile* real = getReal();
  return real != nullptr ? real->canQueueRead() : static_cast<int>(NoFile());
}

// Without a real file the base class answers instead of an EBADF failure. The qualified name
// matters: a plain getFlags() would be a virtual call straight back into this override.
int ForwardingHandleClientFile::getFlags() {
  ClientFile* real = getReal();
  return real != nullptr ? real->getFlags() : ClientFile::getFlags();
}

// The fallback here is HandleClientFile's rule, not ClientFile's, because sharing is decided at
// the handle level.
bool ForwardingHandleClientFile::isShareCompatible(int new_flags) {
  ClientFile* real = getReal();
  return real != nullptr ? real->isShareCompatible(new_flags)
                         : HandleClientFile::isShareCompatible(new_flags);
}

int64_t ForwardingHandleClientFile::getSize() {
  ClientFile* real = getReal();
  return real != nullptr ? real->getSize() : NoFile();
}

int ForwardingHandleClientFile::pendingUngetc(PosixStat* st) {
  ClientFile* real = getReal();
  return real != nullptr ? real->pendingUngetc(st) : ClientFile::pendingUngetc(st);
}

int64_t ForwardingHandleClientFile::control(ClientFile* source, int64_t length,
                                            int64_t source_offset, int64_t target_offset) {
  ClientFile* real = getReal();
  return real != nullptr ? real->control(source, length, source_offset, target_offset)
                         : ClientFile::control(source, length, source_offset, target_offset);
}

int64_t ForwardingHandleClientFile::auxValue() {
  ClientFile* real = getReal();
  return real != nullptr ? real->auxValue() : ClientFile::auxValue();
}

int64_t ForwardingHandleClientFile::pread(void* buffer, uint64_t length, int64_t offset) {
  ClientFile* real = getReal();
  return real != nullptr ? real->pread(buffer, length, offset) : NoFile();
}

int64_t ForwardingHandleClientFile::pwrite(const void* buffer, uint64_t length, int64_t offset) {
  ClientFile* real = getReal();
  return real != nullptr ? real->pwrite(buffer, length, offset) : NoFile();
}

uint64_t ForwardingHandleClientFile::getContext() {
  ClientFile* real = getReal();
  return real != nullptr ? real->getContext() : ClientFile::getContext();
}

bool ForwardingHandleClientFile::truncate(int64_t length) {
  ClientFile* real = getReal();
  return real != nullptr ? real->truncate(length) : ClientFile::truncate(length);
}

int ForwardingHandleClientFile::cancelUpload() {
  ClientFile* real = getReal();
  return real != nullptr ? real->cancelUpload() : ClientFile::cancelUpload();
}

int ForwardingHandleClientFile::fsync() {
  ClientFile* real = getReal();
  return real != nullptr ? real->fsync() : ClientFile::fsync();
}

// A notification with no real file behind it is dropped without touching errno, since the caller
// gets no result to check. The fork, rename and size hooks below do the same.
void ForwardingHandleClientFile::onNameRemoved() {
  if (ClientFile* real = getReal()) real->onNameRemoved();
}

void ForwardingHandleClientFile::keepBytesForRemoval() {
  if (ClientFile* real = getReal()) real->keepBytesForRemoval();
}

int ForwardingHandleClientFile::flushOnClose() {
  ClientFile* real = getReal();
  return real != nullptr ? real->flushOnClose() : ClientFile::flushOnClose();
}

int ForwardingHandleClientFile::nativeHandle() {
  ClientFile* real = getReal();
  return real != nullptr ? real->nativeHandle() : ClientFile::nativeHandle();
}

int ForwardingHandleClientFile::posix_fallocate(int64_t offset, int64_t length) {
  ClientFile* real = getReal();
  return real != nullptr ? real->posix_fallocate(offset, length)
                         : ClientFile::posix_fallocate(offset, length);
}

void ForwardingHandleClientFile::onFork_enter() {
  if (ClientFile* real = getReal()) {
    real->onFork_enter();
  }
}

void ForwardingHandleClientFile::onFork_childStart(const std::shared_ptr<void>& handed_down) {
  if (ClientFile* real = getReal()) {
    real->onFork_childStart(handed_down);
  }
}

void ForwardingHandleClientFile::onFork_parentResume() {
  if (ClientFile* real = getReal()) {
    real->onFork_parentResume();
  }
}

// With no real file there is nothing to wait for, so this reports 0 rather than EBADF.
int ForwardingHandleClientFile::waitPending(const std::string& temporary_path) {
  if (ClientFile* real = getReal()) {
    return real->waitPending(temporary_path);
  }
  return 0;
}

void ForwardingHandleClientFile::onRenamed(const std::string& new_path) {
  if (ClientFile* real = getReal()) {
    real->onRenamed(new_path);
  }
}

void ForwardingHandleClientFile::reservedHook1() {
  if (ClientFile* real = getReal()) {
    real->reservedHook1();
  }
}

void ForwardingHandleClientFile::reservedHook2() {
  if (ClientFile* real = getReal()) {
    real->reservedHook2();
  }
}

void ForwardingHandleClientFile::reservedHook3(uint64_t size) {
  if (ClientFile* real = getReal()) {
    real->reservedHook3(size);
  }
}

void ForwardingHandleClientFile::setKnownSize(uint64_t size) {
  if (ClientFile* real = getReal()) {
    real->setKnownSize(size);
  }
}

// An empty name stands both for no real file and for a real file without the NamedClientFile
// interface.
std::string ForwardingHandleClientFile::getName() {
  NamedClientFile* named = RealNamed();
  return named != nullptr ? named->getName() : std::string();
}

int64_t ForwardingHandleClientFile::reservedQuery() {
  NamedClientFile* named = RealNamed();
  return named != nullptr ? named->reservedQuery() : NamedClientFile::reservedQuery();
}

std::string ForwardingHandleClientFile::getErrorText() {
  NamedClientFile* named = RealNamed();
  return named != nullptr ? named->getErrorText() : ErrnoText();
}

int ForwardingHandleClientFile::getProcessSharingBits() {
  NamedClientFile* named = RealNamed();
  return named != nullptr ? named->getProcessSharingBits()
                          : NamedClientFile::getProcessSharingBits();
}

void ForwardingHandleClientFile::SetBitsProcessSharing(unsigned bits) {
  if (NamedClientFile* named = RealNamed()) {
    named->SetBitsProcessSharing(bits);
  }
}

void ForwardingHandleClientFile::setFd(int fd) {
  if (HandleClientFile* handle = RealHandle()) {
    handle->setFd(fd);
  }
}

// Returns -1 also when a real file exists but is not a HandleClientFile, so -1 does not prove that
// getReal() is null.
int ForwardingHandleClientFile::getFd() {
  HandleClientFile* handle = RealHandle();
  return handle != nullptr ? handle->getFd() : -1;
}

bool ForwardingHandleClientFile::isAtEnd() {
  HandleClientFile* handle = RealHandle();
  return handle != nullptr && handle->isAtEnd();
}

// ---- FakingHandleClientFile ----

FakingHandleClientFile::FakingHandleClientFile() {
  // Takes a number of its own, the lowest free one, instead of the shared null descriptor. Closing
  // this fd_ therefore leaves the null device open for other users. If the null device could not
  // be opened, fd_ is -1.
  const int null_fd = NullDeviceDescriptor();
  fd_ = null_fd >= 0 ? ::fcntl(null_fd, F_DUPFD_CLOEXEC, 0) : -1;
}

// ---- FakeHandleClientFile ----

FakeHandleClientFile::FakeHandleClientFile(std::unique_ptr<ClientFile> wrapped,
                                           const std::string& name, int64_t known_size, int flags)
    : known_size_(known_size), name_(name), wrapped_(std::move(wrapped)), flags_(flags) {}

// Once detached, the descriptor belongs to the SharedHandleClientFile that called detach().
// Closing it here as well could hit a number that has since been reused.
FakeHandleClientFile::~FakeHandleClientFile() {
  if (!detached_ && fd_ >= 0) {
    ::close(fd_);
  }
}

// Runs call with errno cleared, so a nonzero errno afterwards must come from the call itself. It
// is then kept in last_error_ for getErrorText(); otherwise the caller's old errno is put back.
// With errno ENOENT beforehand, a read that leaves errno at 0 ends with ENOENT and last_error_ 0,
// while one failing with EIO leaves EIO in both. The verdict rests on errno, not on the returned
// value.
template <typename Call>
auto FakeHandleClientFile::KeptErrno(Call call) -> decltype(call()) {
  last_error_.store(0);
  const int saved = errno;
  errno = 0;
  auto result = call();
  if (errno != 0) {
    last_error_.store(errno);
  } else {
    errno = saved;
  }
  return result;
}

int64_t FakeHandleClientFile::read(void* buffer, uint64_t length) {
  const int64_t result = KeptErrno([&] { return wrapped_->read(buffer, length); });
  AddToContext(result);
  // Arms isAtEnd(), which answers true only if the last transfer was a read. Writing, truncating
  // and allocating set it back to false.
  SetLastRead(true);
  return result;
}

int64_t FakeHandleClientFile::write(const void* buffer, uint64_t length) {
  const int64_t result = KeptErrno([&] { return wrapped_->write(buffer, length); });
  AddToContext(result);
  SetLastRead(false);
  return result;
}

int FakeHandleClientFile::close() {
  return KeptErrno([&] { return wrapped_->close(); });
}

int FakeHandleClientFile::flush() {
  return KeptErrno([&] { return wrapped_->flush(); });
}

// A NamedClientFile below is asked for its current size; for other files the size given at
// construction is returned, which does not follow later writes.
int64_t FakeHandleClientFile::getSize() {
  if (fd_ == -1 || wrapped_ == nullptr) {
    errno = EBADF;
    return -1;
  }
  if (NamedClientFile* named = Named()) {
    return named->getSize();
  }
  return known_size_;
}

int64_t FakeHandleClientFile::pread(void* buffer, uint64_t length, int64_t offset) {
  const int64_t result = KeptErrno([&] { return wrapped_->pread(buffer, length, offset); });
  AddToContext(result);
  SetLastRead(true);
  return result;
}

int64_t FakeHandleClientFile::pwrite(const void* buffer, uint64_t length, int64_t offset) {
  const int64_t result = KeptErrno([&] { return wrapped_->pwrite(buffer, length, offset); });
  AddToContext(result);
  SetLastRead(false);
  return result;
}

bool FakeHandleClientFile::truncate(int64_t length) {
  SetLastRead(false);
  return KeptErrno([&] { return wrapped_->truncate(length); });
}

int FakeHandleClientFile::fsync() {
  return KeptErrno([&] { return wrapped_->fsync(); });
}

int FakeHandleClientFile::flushOnClose() {
  return KeptErrno([&] { return wrapped_->flushOnClose(); });
}

int FakeHandleClientFile::posix_fallocate(int64_t offset, int64_t length) {
  SetLastRead(false);
  return KeptErrno([&] { return wrapped_->posix_fallocate(offset, length); });
}

// The wrapped file is told first, because its own getName() afterwards is preferred over new_path;
// new_path is used when that name is empty. Both calls run before name_mutex_ is taken, so the
// lock covers just the assignment and is not held while other code runs.
void FakeHandleClientFile::onRenamed(const std::string& new_path) {
  wrapped_->onRenamed(new_path);
  std::string name;
  if (NamedClientFile* named = Named()) {
    name = named->getName();
  }
  std::lock_guard<std::mutex> lock(name_mutex_);
  name_ = name.empty() ? new_path : std::move(name);
}

std::string FakeHandleClientFile::getName() {
  std::lock_guard<std::mutex> lock(name_mutex_);
  return name_;
}

// Reports the last call that went through KeptErrno, or an empty string if it left no error. As a
// side effect errno is set to the stored code, so it matches the text.
std::string FakeHandleClientFile::getErrorText() {
  const int err = last_error_.load();
  if (err == 0) {
    return std::string();
  }
  errno = err;
  return TextOfError(err);
}

// The shared mark lives in this wrapper's flags_, not in the wrapped file, so it is added to
// whatever bits the wrapped file reports.
int FakeHandleClientFile::getProcessSharingBits() {
  const bool marked = (flags_ & kOpenFakeSharedMark) != 0;
  if (NamedClientFile* named = Named()) {
    return named->getProcessSharingBits() | (marked ? kShareFakeShared : 0);
  }
  return marked ? kShareFakeShared : kShareNone;
}

void FakeHandleClientFile::SetBitsProcessSharing(unsigned bits) {
  if (NamedClientFile* named = Named()) {
    named->SetBitsProcessSharing(bits);
    if ((bits & kShareFakeShared) != 0) {
      flags_ |= kOpenFakeSharedMark;
    }
  }
}

// Follows the feof idea: standing at the end counts only after a read. In a 10-byte file read up
// to position 10 this is true; at the same position after a write it is false.
bool FakeHandleClientFile::isAtEnd() {
  if (!LastRead()) {
    return false;
  }
  const int64_t size = getSize();
  // The size check comes first so that a failed getSize() and a failed lseek(), both -1, do not
  // compare equal and pass for the end of the file.
  return size >= 0 && size == lseek(0, SEEK_CUR);
}

// ---- FakeWeakHandleClientFile ----

FakeWeakHandleClientFile::FakeWeakHandleClientFile(const std::string& path, ClientFS* file_system,
                                                   int64_t flags)
    : path_(path), file_system_(file_system), flags_(flags) {}

FakeWeakHandleClientFile::~FakeWeakHandleClientFile() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

// Picks the error from the open flags: without O_DIRECTORY it is ENOTSUP, with O_DIRECTORY and
// O_PATH it is EBADF, and with O_DIRECTORY alone it is EISDIR. The code goes to last_error_ for
// getErrorText() and to errno, and the -1 is what the callers return.
int64_t FakeWeakHandleClientFile::DirectoryError() {
  int err = EISDIR;
  if ((flags_ & O_DIRECTORY) == 0) {
    err = ENOTSUP;
  } else if ((flags_ & O_PATH) == O_PATH) {
    err = EBADF;
  }
  last_error_.store(err);
  errno = err;
  return -1;
}

int64_t FakeWeakHandleClientFile::read(void*, uint64_t) {
  return DirectoryError();
}

// Fails with EBADF whatever the flags are, as a descriptor not open for writing would. It sets
// errno alone and leaves last_error_ as it was; pwrite and truncate do likewise.
int64_t FakeWeakHandleClientFile::write(const void*, uint64_t) {
  errno = EBADF;
  return -1;
}

int64_t FakeWeakHandleClientFile::lseek(int64_t, int) {
  return DirectoryError();
}

int FakeWeakHandleClientFile::queueRead(int64_t, uint64_t) {
  errno = ENOTSUP;
  return -1;
}

int64_t FakeWeakHandleClientFile::collectRead(int, void*) {
  errno = ENOTSUP;
  return -1;
}

int FakeWeakHandleClientFile::canQueueRead() {
  errno = ENOTSUP;
  return -1;
}

int64_t FakeWeakHandleClientFile::getSize() {
  errno = ENOTSUP;
  return -1;
}

int64_t FakeWeakHandleClientFile::control(ClientFile*, int64_t, int64_t, int64_t) {
  errno = ENOTSUP;
  return -1;
}

int64_t FakeWeakHandleClientFile::pread(void*, uint64_t, int64_t) {
  return DirectoryError();
}

int64_t FakeWeakHandleClientFile::pwrite(const void*, uint64_t, int64_t) {
  errno = EBADF;
  return -1;
}

bool FakeWeakHandleClientFile::truncate(int64_t) {
  errno = EBADF;
  return false;
}

std::string FakeWeakHandleClientFile::getErrorText() {
  const int err = last_error_.load();
  if (err == 0) {
    return std::string();
  }
  errno = err;
  return TextOfError(err);
}

// There is no position to compare, so the answer is false; errno EINVAL lets a caller tell this
// from a file that is not yet at its end.
bool FakeWeakHandleClientFile::isAtEnd() {
  errno = EINVAL;
  return false;
}

// ---- SharedHandleClientFile ----

SharedHandleClientFile::SharedHandleClientFile(std::shared_ptr<HandleClientFile> file)
    : file_(std::move(file)),
      fd_(file_->getFd()),
      first_(true),
      flags_(file_->getFlags()),
      close_fd_(false),
      share_count_(std::make_shared<std::atomic<int64_t>>(1)) {
  // Only the starting value for position_. While first_ is true, reads, writes and seeks use the
  // file's own position, and position_ matters for wrappers made by Clone().
  position_.store(file_->lseek(0, SEEK_CUR));
  // This wrapper becomes the one owner of the descriptor: a file shared before (a wrapper of
  // its own below, under an UngetcHandleClientFile set up for pending times) gives it up too,
  // else both closed the same number, the second time maybe another open's new descriptor.
  ClientFile* current = file_.get();
  while (current != nullptr) {
    // A FakeHandleClientFile closes its descriptor in its destructor unless detached, so it is
    // detached as ownership moves up here. If the walk finds no owner, close_fd_ stays false and
    // close() leaves the descriptor open.
    if (auto* fake = dynamic_cast<FakeHandleClientFile*>(current)) {
      fake->detach();
      close_fd_ = true;
      break;
    }
    if (auto* shared = dynamic_cast<SharedHandleClientFile*>(current)) {
      // Ownership moves only if the number is the same. If this wrapper has 7 and the lower one
      // owns 7, the lower one gives it up; if the lower one owns 9, it must still close 9 itself.
      if (shared->close_fd_ && shared->fd_ == fd_) {
        shared->close_fd_ = false;
        close_fd_ = true;
      }
    }
    auto* wrapper = dynamic_cast<PossFakingHandleClientFile*>(current);
    if (wrapper == nullptr) {
      break;
    }
    ClientFile* next = wrapper->getReal();
    // A wrapper that returns itself as its real file would otherwise keep this loop running
    // forever.
    if (next == current) {
      break;
    }
    current = next;
  }
}

SharedHandleClientFile::SharedHandleClientFile(std::shared_ptr<HandleClientFile> file, int fd,
                                               int flags,
                                               std::shared_ptr<std::atomic<int64_t>> share_count)
    : file_(std::move(file)),
      fd_(fd),
      first_(false),
      flags_(flags),
      close_fd_(true),
      share_count_(std::move(share_count)) {}

// The clone shares file_ and the counter but has its own descriptor, which it closes itself, and
// its own access mode from new_flags; the wrapper marks are inherited. Each clone adds one to the
// count and close() takes it away again, so a clone that is never closed keeps file_ from being
// closed. A new_fd of -1 returns null before the count is touched.
std::unique_ptr<SharedHandleClientFile> SharedHandleClientFile::Clone(int new_fd, int new_flags) {
  if (new_fd == -1) {
    return nullptr;
  }
  share_count_->fetch_add(1);
  return std::unique_ptr<SharedHandleClientFile>(new SharedHandleClientFile(
      file_, new_fd, new_flags | (flags_ & kOpenWrapperMarks), share_count_));
}

// Checked per wrapper, because clones of one file can carry different access modes and file_
// cannot tell which of them is calling. An O_RDONLY wrapper fails for writing, an O_WRONLY one for
// reading, and O_RDWR passes both.
bool SharedHandleClientFile::AccessAllows(bool writing) {
  const int mode = OpenAccessMode(getFlags());
  if (writing ? mode == O_RDONLY : mode == O_WRONLY) {
    errno = EBADF;
    return false;
  }
  return true;
}

int64_t SharedHandleClientFile::read(void* buffer, uint64_t length) {
  if (!AccessAllows(false)) {
    return -1;
  }
  SetLastRead(true);
  if (first_) {
    return file_->read(buffer, length);
  }
  // A clone reads at its own position_ through pread, so it moves neither the file's position nor
  // that of another clone. The position advances by the bytes received: asking for 100 at position
  // 50 and getting 30 leaves it at 80. Errors and end of file leave it alone.
  const int64_t result = file_->pread(buffer, length, position_.load());
  if (result > 0) {
    position_.fetch_add(result);
  }
  return result;
}

int64_t SharedHandleClientFile::write(const void* buffer, uint64_t length) {
  if (!AccessAllows(true)) {
    return -1;
  }
  SetLastRead(false);
  if (first_) {
    return file_->write(buffer, length);
  }
  const bool append = (flags_ & O_APPEND) != 0;
  const int64_t result = file_->pwrite(buffer, length, append ? kAppendOffset : position_.load());
  if (result > 0) {
    // An appending write lands wherever the end is at that moment, so the old position says
    // nothing about where it finished; the new size is taken instead.
    if (append) {
      position_.store(file_->getSize());
    } else {
      position_.fetch_add(result);
    }
  }
  return result;
}

// For a clone this is arithmetic on position_ and file_ is not moved; just SEEK_END asks it for
// its size. With 100 bytes, an offset of -10 from the end gives 90. lseek(0, SEEK_CUR) adds
// nothing and so reports the position, which isAtEnd() relies on.
int64_t SharedHandleClientFile::lseek(int64_t offset, int whence) {
  if (first_) {
    return file_->lseek(offset, whence);
  }
  switch (whence) {
    case SEEK_SET:
      position_.store(offset);
      break;
    case SEEK_CUR:
      position_.fetch_add(offset);
      break;
    case SEEK_END:
      position_.store(offset + file_->getSize());
      break;
    default:
      break;
  }
  return position_.load();
}

int SharedHandleClientFile::close() {
  // fetch_sub returns the value before the subtraction, so 1 means this was the last wrapper. With
  // an original and one clone the count is 2: the first close sees 2 and returns 0, the second
  // sees 1 and closes file_. Call close() once per wrapper, as a second call would lower the count
  // again.
  const bool last = share_count_->fetch_sub(1) == 1;
  if (close_fd_ && fd_ != -1) {
    ::close(fd_);
  }
  fd_ = -1;
  // The last close reports the file's own close (a failed upload must not look like success).
  return last ? file_->close() : 0;
}

int64_t SharedHandleClientFile::collectRead(int, void*) {
  errno = ENOTSUP;
  return -1;
}

int64_t SharedHandleClientFile::pread(void* buffer, uint64_t length, int64_t offset) {
  if (!AccessAllows(false)) {
    return -1;
  }
  SetLastRead(true);
  // The offset is given by the caller, so position_ stays unchanged, also for clones.
  return file_->pread(buffer, length, offset);
}

int64_t SharedHandleClientFile::pwrite(const void* buffer, uint64_t length, int64_t offset) {
  if (!AccessAllows(true)) {
    return -1;
  }
  SetLastRead(false);
  return file_->pwrite(buffer, length, offset);
}

bool SharedHandleClientFile::truncate(int64_t length) {
  if (OpenAccessMode(getFlags()) == O_RDONLY) {
    errno = EBADF;
    return false;
  }
  SetLastRead(false);
  return file_->truncate(length);
}

int SharedHandleClientFile::posix_fallocate(int64_t offset, int64_t length) {
  if (OpenAccessMode(getFlags()) == O_RDONLY) {
    errno = EBADF;
    // As in POSIX, posix_fallocate returns the error number itself, unlike the neighbours that
    // return -1 or false.
    return EBADF;
  }
  SetLastRead(false);
  return file_->posix_fallocate(offset, length);
}

bool SharedHandleClientFile::isAtEnd() {
  if (!LastRead()) {
    return false;
  }
  const int64_t size = getSize();
  return size >= 0 && size == lseek(0, SEEK_CUR);
}

// A file that is not itself a wrapper cannot be faking, so a failed cast means false.
bool SharedHandleClientFile::isFaking() {
  auto* wrapper = dynamic_cast<PossFakingHandleClientFile*>(file_.get());
  return wrapper != nullptr && wrapper->isFaking();
}

// ---- UngetcHandleClientFile ----

void UngetcHandleClientFile::SetTimesApplier(TimesApplier applier) {
  std::lock_guard<std::mutex> lock(ApplierMutex());
  // Takes effect for closes that copy the applier after this point. An empty applier is allowed;
  // close() then logs that pending times were not applied.
  Applier() = std::move(applier);
}

UngetcHandleClientFile::UngetcHandleClientFile(std::shared_ptr<HandleClientFile> file)
    : file_(std::move(file)) {
  const uint64_t start = file_->getContext();
  // The context is unsigned, so the cast exposes negative values: UINT64_MAX becomes -1 and is not
  // taken over. Zero is skipped too.
  if (static_cast<int64_t>(start) > 0) {
    SetContext(start);
  }
}

// Just records the times. They show up in pendingUngetc() while the file is open and are applied
// by close(); setting kTimesNone again cancels them.
void UngetcHandleClientFile::SetPendingTimes(int mode, PosixTime atime, PosixTime mtime) {
  times_mode_ = mode;
  atime_ = atime;
  mtime_ = mtime;
}

// pushback_ is a stack whose back is the next byte to read, so bytes leave it in the reverse of
// the order they were pushed. It is drained first, then the file supplies the remainder.
int64_t UngetcHandleClientFile::read(void* buffer, uint64_t length) {
  if (pushback_.empty()) {
    return file_->read(buffer, length);
  }
  if (length == 0) {
    return 0;
  }
  auto* out = static_cast<char*>(buffer);
  uint64_t delivered = 0;
  while (delivered < length && !pushback_.empty()) {
    out[delivered++] = pushback_.back();
    pushback_.pop_back();
  }
  if (delivered == length) {
    AddToContext(static_cast<int64_t>(delivered));
    return static_cast<int64_t>(delivered);
  }
  // With 2 bytes pushed back and a length of 5, the file is asked for 3. If that read fails, the 2
  // bytes already taken off the stack are still returned, since reporting -1 would lose them.
  const int64_t rest = file_->read(out + delivered, length - delivered);
  const int64_t result = static_cast<int64_t>(delivered) + (rest < 0 ? 0 : rest);
  AddToContext(result);
  return result;
}

int UngetcHandleClientFile::getc(int64_t read_ahead) {
  if (read_ahead > 1 && pushback_.empty()) {
    std::vector<char> scratch(static_cast<size_t>(read_ahead));
    const int64_t got = read(scratch.data(), static_cast<uint64_t>(read_ahead));
    if (got > 0) {
      // The chunk goes in reversed so that its first byte ends up at the back. With read_ahead 8
      // and 3 bytes "abc" received, rbegin() + 5 skips the unused tail, c, b, a are inserted, and
      // the read below takes a. lseek() subtracts what is still stacked, so reading ahead does not
      // show in the position.
      pushback_.insert(pushback_.end(), scratch.rbegin() + (read_ahead - got), scratch.rend());
    }
  }
  // Unsigned, so a 0xFF byte is returned as 255 and cannot be mistaken for the -1 that means end
  // or failure.
  unsigned char byte = 0;
  const int64_t got = read(&byte, 1);
  if (got == 1) {
    return byte;
  }
  // End of file and failure both return -1; errno 0 is what marks the end of file.
  if (got == 0) {
    errno = 0;
  }
  return -1;
}

int64_t UngetcHandleClientFile::write(const void* buffer, uint64_t length) {
  const int64_t result = file_->write(buffer, length);
  AddToContext(result);
  return result;
}

// The position seen by callers is the file's position minus the bytes still pushed back. An
// absolute seek makes those bytes meaningless, so they are dropped.
int64_t UngetcHandleClientFile::lseek(int64_t offset, int whence) {
  if (whence != SEEK_CUR) {
    pushback_.clear();
    return file_->lseek(offset, whence);
  }
  if (offset != 0) {
    const uint64_t pushed = pushback_.size();
    // With 4 bytes pushed back, an offset of 10 moves the file by 6. A negative offset becomes a
    // huge unsigned number and also lands here: -2 moves the file by -6, which undoes the 4 bytes
    // as well.
    if (static_cast<uint64_t>(offset) >= pushed) {
      pushback_.clear();
      return file_->lseek(offset - static_cast<int64_t>(pushed), SEEK_CUR);
    }
    // The target lies within the pushed-back bytes, so the file need not move. With 4 bytes and an
    // offset of 3, the three next to be read are cut from the back and one remains.
    pushback_.resize(pushed - static_cast<uint64_t>(offset));
  }
  const int64_t position = file_->lseek(0, SEEK_CUR);
  if (position < 0) {
    return position;
  }
  return position - static_cast<int64_t>(pushback_.size());
}

int UngetcHandleClientFile::close() {
  // Name and descriptor are read before the close, which may forget them:
  // SharedHandleClientFile::close() sets its fd_ to -1.
  const std::string name = file_->getName();
  const int fd = file_->getFd();
  const int result = file_->close();
  // Logging and the applier may change errno, so the close's own value is saved here and restored
  // at the end. Failing to apply the times is logged but does not alter the result.
  const int close_errno = errno;
  if (times_mode_ == kTimesNone) {
    return result;
  }
  PosixTime times[2];
  if (times_mode_ == kTimesRecorded) {
    times[0] = atime_;
    times[1] = mtime_;
  } else {
    // Modes other than kTimesNone and kTimesRecorded ignore the stored times and ask for the
    // current time for both.
    times[0] = PosixTime{0, kTimeNow};
    times[1] = PosixTime{0, kTimeNow};
  }
  // The applier is copied under the lock and run outside it, so a slow one does not hold up other
  // closes and one that calls SetTimesApplier does not deadlock.
  TimesApplier applier;
  {
    std::lock_guard<std::mutex> lock(ApplierMutex());
    applier = Applier();
  }
  if (!applier) {
    LogPrintf(kLogError, "UngetcHandleClientFile::close: pending times of %s not applied",
              name.c_str());
  } else if (applier(fd, name, times, kTimesRecorded) != 0) {
    const int error = errno;
    // A bucket without POSIX attributes refuses every time it cannot keep: an untar would
    // write an error line per file for what the start already said. Said once, at WARNING.
    static std::atomic<bool> refusal_told{false};
    if (error != ENOTSUP) {
      LogPrintf(kLogError, "UngetcHandleClientFile::close: pending times of %s not applied: %s",
                name.c_str(), strerror(error));
    } else if (!refusal_told.exchange(true)) {
      // exchange returns the old value, so among threads closing at the same moment just one gets
      // false and logs. The flag is shared by the whole process, not kept per file.
      LogPrintf(kLogWarning,
                "Times set on open files are not kept (first: %s): the bucket keeps no POSIX "
                "attributes; said once",
                name.c_str());
    }
  }
  errno = close_errno;
  return result;
}

// Overlays st with what this open handle knows beyond it: the size and the times that close() has
// yet to apply. Fields without news keep the caller's values.
int UngetcHandleClientFile::pendingUngetc(PosixStat* st) {
  const int64_t size = getSize();
  if (st == nullptr) {
    return 0;
  }
  // A read-only handle cannot have changed the size, so the value already in st is left standing.
  if (size >= 0 && OpenAccessMode(getFlags()) != O_RDONLY) {
    st->st_size = size;
  }
  if (times_mode_ == kTimesNone) {
    return 0;
  }
  const bool need_now = atime_.tv_nsec == kTimeNow || mtime_.tv_nsec == kTimeNow;
  // The clock is read once, so that access and modification time come out identical when both ask
  // for now.
  const PosixTime now = need_now ? Now() : PosixTime{};
  if (atime_.tv_nsec == kTimeNow) {
    st->st_atim = now;
  } else if (atime_.tv_nsec != kTimeKeep) {
    st->st_atim = atime_;
  }
  if (mtime_.tv_nsec == kTimeNow) {
    st->st_mtim = now;
  } else if (mtime_.tv_nsec != kTimeKeep) {
    st->st_mtim = mtime_;
  }
  return 0;
}

int64_t UngetcHandleClientFile::pwrite(const void* buffer, uint64_t length, int64_t offset) {
  const int64_t result = file_->pwrite(buffer, length, offset);
  AddToContext(result);
  return result;
}

bool UngetcHandleClientFile::truncate(int64_t length) {
  if (file_ == nullptr) {
    errno = EBADF;
    return false;
  }
  return file_->truncate(length);
}

bool UngetcHandleClientFile::isFaking() {
  auto* wrapper = dynamic_cast<PossFakingHandleClientFile*>(file_.get());
  return wrapper != nullptr && wrapper->isFaking();
}

// ---- FakeDupHandleClientFileReadHandleDeletes ----

FakeDupHandleClientFileReadHandleDeletes::~FakeDupHandleClientFileReadHandleDeletes() {
  // Closes the descriptor only if getFd() has not handed it out.
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

// Hands the descriptor over instead of lending it: the caller must close it, and the destructor no
// longer will. If fd_ is 12, the first call returns 12 and a second returns -1, so keep the result
// rather than asking again.
int FakeDupHandleClientFileReadHandleDeletes::getFd() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

}  // namespace tovi
