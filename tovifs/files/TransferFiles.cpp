// Files whose bytes move through an external transfer program.
#include "tovifs/files/TransferFiles.h"

#include <fcntl.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace tovi {
namespace {
// Maps file calls onto the pipes and the exit status of one child process per file. The readers
// start the child in their constructors, so a failed start shows only at the first read, as EPIPE;
// the writer may put the start off until a zero-length write. Data calls first ask whether the
// child runs: for a reader whose child has ended, the exit status, turned into an errno by
// HelperStatusToErrno, decides between end of data and an error. The random reader keeps that
// errno in status_, while the sequential one asks the child again at each read.
std::mutex g_start_mutex;  // serialises the late start of upload programs
// Reads of sequential files whose program has ended, counted from -3 so that the first three
// are told; from then on a line is told when the count reaches the threshold, which doubles.
std::atomic<int> g_ended_reads{-4};
// Shared by the sequential readers of the whole process, so the doubling follows the reads of all
// files together.
std::atomic<int> g_ended_threshold{4};
}  // namespace

// Several statuses share an errno (1, 5 and 10 give EINVAL, 11 and 14 ENOENT), so the status
// cannot be recovered from the result. A negative status becomes a large unsigned value and ends
// in the default, EIO.
int HelperStatusToErrno(int status) {
  switch (static_cast<unsigned>(status)) {
    case 0: return 0;
    case 1: return EINVAL;
    case 2: return ENOTSUP;
    case 3: return ENOSYS;
    case 4: return EXDEV;
    case 5: return EINVAL;
    case 6: return EPROTO;
    case 7: return EPERM;
    case 8: return EISDIR;
    case 9: return EEXIST;
    case 10: return EINVAL;
    case 11: return ENOENT;
    case 12: return ENOTEMPTY;
    case 13: return EACCES;
    case 14: return ENOENT;
    default: return EIO;
  }
}

// A failed start leaves process_ set but started_ false, which is why the files test Started()
// before they speak of an ended program. The count of 4 passed with argv includes its closing
// null.
bool TransferProgram::Start(const char* argv0, const char* mode, const std::string& path) {
  process_ = std::make_unique<ChildProcess>();
  const char* argv[] = {argv0, mode, path.c_str(), nullptr};
  if (process_->Start(kChildShareStderr, launch_.pre_start, launch_.program.c_str(), argv, 4) !=
      0) {
    // Kept across the log line, since fprintf may change the errno that the caller is to see.
    const int error = errno;
    std::fprintf(stderr, "ERROR: cannot start the cloud helper %s: %s\n",
                 launch_.program.c_str(), std::strerror(error));
    errno = error;
    return false;
  }
  started_ = true;
  return true;
}

// --- RangeClientFile ---

RangeClientFile::RangeClientFile(std::string path, int64_t size, HelperLaunch launch)
    : UnCachedReaderFile(std::move(path), size, &program_), program_(std::move(launch)) {
  // The result is not looked at, as a constructor cannot return it: ReadAt finds Started() false
  // and answers EPIPE.
  program_.Start(kTransferProgramName, "rnd", name_);
}

RangeClientFile::~RangeClientFile() {
  if (program_.Running()) {
    program_.process()->Kill();
    program_.process()->Close(true);
  }
}

// The position moves by what was returned, not by what was asked: a read of 512 at 1000 that
// yields 300 leaves it at 1300.
int64_t RangeClientFile::read(void* buffer, uint64_t length) {
  const int64_t n = ReadAt(buffer, length, position_);
  if (n > 0)
    position_ += static_cast<uint64_t>(n);
  return n;
}

// Leaves position_ alone. The sign is checked first because the cast would turn -1 into a huge
// offset.
int64_t RangeClientFile::pread(void* buffer, uint64_t length, int64_t offset) {
  if (offset < 0) {
    errno = EINVAL;
    return -1;
  }
  return ReadAt(buffer, length, static_cast<uint64_t>(offset));
}

// One request and its answer, in step: the request is written whole, then up to `length` bytes are
// read. A short answer means that the program ended, so its exit status is put in status_ for the
// next call, while this one still returns the bytes it got.
int64_t RangeClientFile::ReadAt(void* buffer, uint64_t length, uint64_t offset) {
  if (!program_.Started()) {
    std::fprintf(stderr, "ERROR: Cloud range read - helper is not started! Returning error EPIPE\n");
    errno = EPIPE;
    return -1;
  }
  if (!program_.Running()) {
    // Reporting clears status_, so the read after the failed one returns 0, as at a plain end of
    // data.
    if (status_ != 0) {
      errno = status_;
      status_ = 0;
      return -1;  // the failure the program ended with, reported once
    }
    return 0;
  }
  if (length == 0) {
    std::fprintf(stderr,
                 "ERROR: Unexpected: Requested a ranged read of 0 bytes from running cloud "
                 "helper?\n");
    // The return value is 0, as at the end of the data; only errno tells the two apart.
    errno = ENODATA;
    return 0;
  }
  // Offset 4096 and length 512 give "S 4096\nR 512\n", 13 bytes. Two numbers of 20 digits, the
  // longest possible, need 46, so the buffer always suffices.
  char request[64];
  const int size = std::snprintf(request, sizeof(request), "S %" PRIu64 "\nR %" PRIu64 "\n",
                                 offset, length);
  // The pipe may take only part of the request; the rest must follow before the answer is read, or
  // the program would wait for the end of the line.
  for (int sent = 0; sent < size;) {
    const int64_t n =
        program_.process()->WriteStdin(request + sent, static_cast<size_t>(size - sent));
    if (n < 0)
      return -1;
    sent += static_cast<int>(n);
  }
  const int64_t rc =
      program_.process()->ReadStdout(buffer, static_cast<size_t>(length), HelperStatusToErrno);
  if (rc < 0) {
    const int error = errno;
    std::fprintf(stderr,
                 "ERROR: cloud range read helper - failed to read all the data (dirivura %d): "
                 "%lld: %s\n",
                 static_cast<int>(program_.process()->pid()), static_cast<long long>(length),
                 std::strerror(error));
    if (program_.Running())
      std::fprintf(stderr, "ERROR: Unexpected: Reporting error %d, but cloud helper still alive!\n",
                   error);
    errno = error;
    return -1;
  }
  if (rc == 0) {
    // The program ended cleanly: no more data. An end of output from a program that has not
    // been reaped is not what the program promises.
    if (program_.Running()) {
      std::fprintf(stderr,
                   "ERROR: Unexpected: The cloud helper has returned no content, but is not dead "
                   "yet?\n");
      errno = ENODATA;
    }
    return 0;
  }
  if (static_cast<uint64_t>(rc) < length) {
    if (program_.Running()) {
      // Cleared so that a failing Wait that sets no errno is seen below as 0 and becomes EIO, not
      // some older error.
      errno = 0;
      const int code = program_.process()->Wait(false);
      if (code < 0 && errno == EAGAIN) {
        std::fprintf(stderr,
                     "ERROR: Unexpected: cloud helper not dead when random data read "
                     "truncated\n");
      } else if (code < 0) {
        status_ = errno != 0 ? errno : EIO;  // ended by a signal, or not to be waited for
      } else if (code > 0) {
        status_ = HelperStatusToErrno(code);
        std::fprintf(stderr,
                     "ERROR: The cloud helper has terminated with partial data, and exit code "
                     "%d. The partial length will be reported this time. Code %d will be "
                     "reported\n",
                     code, status_);
      } else {
        status_ = 0;
      }
    } else {
      // Reaped already: its exit status says why the range was cut (0: the data ended; a
      // signal: the link to the program is gone).
      std::fprintf(stderr,
                   "ERROR: Unexpected: cloud helper is already dead but some ranged data was "
                   "returned?\n");
      const int status = program_.process()->ExitStatus().first;
      status_ = status > 0 ? HelperStatusToErrno(status) : (status < 0 ? ENOLINK : 0);
    }
  }
  return rc;
}

int64_t RangeClientFile::write(const void*, uint64_t) {
  errno = ENOTSUP;
  return -1;
}

// Only moves position_; the next read sends the new offset. With size 100, SEEK_END and -10 give
// 90. An unknown size (-1) makes SEEK_END fail with ESPIPE, and a target beyond the end is
// accepted.
int64_t RangeClientFile::lseek(int64_t offset, int whence) {
  int64_t base = 0;
  if (whence == SEEK_CUR)
    base = static_cast<int64_t>(position_);
  else if (whence == SEEK_END)
    base = size_;
  else if (whence != SEEK_SET) {
    errno = EINVAL;
    return -1;
  }
  const int64_t target = base + offset;
  if (base < 0 || target < 0) {
    errno = base < 0 ? ESPIPE : EINVAL;
    return -1;
  }
  position_ = static_cast<uint64_t>(target);
  return target;
}

// When the program has already ended, a failure that no read has reported yet is returned here;
// otherwise "q" asks it to finish and its exit status gives the result.
int RangeClientFile::close() {
  if (!program_.Running()) {
    if (status_ != 0) {
      errno = status_;
      return -1;
    }
    return 0;
  }
  for (;;) {
    const int64_t n = program_.process()->WriteStdin("q", 1);
    if (n < 0)
      return -1;
    if (n == 1)
      break;
  }
  const int code = program_.process()->Close(false);
  if (code == 0)
    return 0;
  // A negative code is no exit status to translate, so errno stays as it is.
  if (code > 0)
    errno = HelperStatusToErrno(code);
  return -1;
}

// --- SeqClientFile ---

SeqClientFile::SeqClientFile(std::string path, int64_t size, HelperLaunch launch)
    : UncachedSeqReaderFile(std::move(path), size, &program_), program_(std::move(launch)) {
  program_.Start(kTransferProgramName, "down", name_);
}

SeqClientFile::~SeqClientFile() {
  if (program_.Running()) {
    program_.process()->Kill();
    program_.process()->Close(true);
  }
}

// Reads what comes next in the stream, with no request sent. After the program ended, status 0
// gives 0 at every further read, and another status gives the same error each time, unlike
// RangeClientFile, which reports it once.
int64_t SeqClientFile::read(void* buffer, uint64_t length) {
  if (!program_.Started()) {
    std::fprintf(stderr,
                 "ERROR: sequential cloud helper read - helper is not set up! Returning error "
                 "EPIPE\n");
    errno = EPIPE;
    return -1;
  }
  if (program_.Running()) {
    const int64_t rc =
        program_.process()->ReadStdout(buffer, static_cast<size_t>(length), HelperStatusToErrno);
    if (rc < 0) {
      if (errno == EAGAIN)
        errno = EINTR;
      return -1;
    }
    position_ += static_cast<uint64_t>(rc);
    AddToContext(rc);
    return rc;
  }
  const auto [status, error] = program_.process()->ExitStatus();
  if (status == 0)
    return 0;
  // A program that keeps being read after it ended would fill the log: the first three reads
  // say so, then the 4th, 8th, 16th ... of the process.
  const int seen = g_ended_reads.fetch_add(1) + 1;
  bool due = seen < 0;
  if (!due) {
    // With `seen` and the threshold both 4, the exchange stores 8 but leaves the local value at 4,
    // so the test below holds and this read is told. If another thread raised it first, the failed
    // exchange loads 8 here and this read stays silent.
    int threshold = g_ended_threshold.load();
    while (seen >= threshold && !g_ended_threshold.compare_exchange_weak(threshold, threshold * 2))
      ;
    due = seen >= threshold;
  }
  if (status < 0) {
    const int e = error != 0 ? error : EIO;
    if (due && seen < 0)
      std::fprintf(stderr,
                   "ERROR: sequential cloud helper read - Helper is not running! Terminated! "
                   "Returning repeat error %d\n",
                   e);
    else if (due)
      std::fprintf(stderr,
                   "ERROR: sequential cloud helper read - Helper is not running! Terminated! "
                   "Returning repeat error %d - SEEN %d times - instance %p!\n",
                   e, seen, static_cast<void*>(this));
    errno = e;
    return -1;
  }
  const int e = HelperStatusToErrno(status);
  if (due && seen > 0)
    std::fprintf(stderr,
                 "ERROR: sequential cloud helper read - Helper is not running! Returning repeat "
                 "error %d from exit status\n",
                 e);
  else if (due)
    std::fprintf(stderr,
                 "ERROR: sequential cloud helper read - Helper is not running! Returning repeat "
                 "error %d from exit status - SEEN %d times - instance %p!\n",
                 e, seen, static_cast<void*>(this));
  errno = e;
  return -1;
}

int64_t SeqClientFile::write(const void*, uint64_t) {
  errno = ENOTSUP;
  return -1;
}

// SEEK_END with 0 answers the size without moving the stream, so position_ is never changed here.
int64_t SeqClientFile::lseek(int64_t offset, int whence) {
  const int64_t position = static_cast<int64_t>(position_);
  if (whence == SEEK_END && offset == 0) {
    if (size_ < 0) {
      errno = ESPIPE;
      return -1;
    }
    return size_;
  }
  if ((whence == SEEK_CUR && offset == 0) || (whence == SEEK_SET && offset == position))
    return position;
  errno = ESPIPE;  // a stream moves only forward, by reading
  return -1;
}

// The program is killed even if data is left unread, so its exit status says nothing and is
// dropped.
int SeqClientFile::close() {
  if (!program_.Running())
    return 0;
  if (program_.process()->Kill() < 0)
    return -1;
  program_.process()->Close(true);
  return 0;
}

// --- SeqClientWriteFile ---

SeqClientWriteFile::SeqClientWriteFile(std::string path, int flags, HelperLaunch launch)
    : UnCachedWriterFile(std::move(path), -1, &program_, flags), program_(std::move(launch)) {
  // Without these flags nothing is started yet, so opening alone does not touch an existing
  // object.
  if ((WriteFlagWord() & (O_CREAT | O_TRUNC | kProgramStarted)) != 0)
    StartUpload();
}

// The mark is set only after a successful start, so a later zero-length write may try again after
// a failure.
bool SeqClientWriteFile::StartUpload() {
  if (!program_.Start(program_.launch().program.c_str(), "up", name_))
    return false;
  AddWriteFlags(kProgramStarted);
  return true;
}

// The input is ended before the wait, since the program reads until its end. The exit status is
// lost here; only close() reports it.
SeqClientWriteFile::~SeqClientWriteFile() {
  if (program_.Running()) {
    program_.process()->CloseFd(0);
    program_.process()->Close(false);
  }
}

int64_t SeqClientWriteFile::read(void*, uint64_t) {
  errno = ENOTSUP;
  return -1;
}

// size_ and position_ advance with each piece, so they match what the program took even when a
// later piece fails. A write that takes nothing counts as a broken pipe, which also keeps the loop
// from spinning.
int64_t SeqClientWriteFile::Send(const char* data, uint64_t length) {
  uint64_t sent = 0;
  while (sent < length) {
    const int64_t n =
        program_.process()->WriteStdin(data + sent, static_cast<size_t>(length - sent));
    if (n <= 0) {
      if (n == 0)
        errno = EPIPE;
      return -1;
    }
    sent += static_cast<uint64_t>(n);
    size_ += n;
    position_ += static_cast<uint64_t>(n);
  }
  AddToContext(static_cast<int64_t>(sent));
  return static_cast<int64_t>(sent);
}

// size_ is the count of bytes sent, and position_ is where the caller wants to write; a stream can
// only append, so the two are compared before anything goes out.
int64_t SeqClientWriteFile::write(const void* buffer, uint64_t length) {
  if ((WriteFlagWord() & (O_CREAT | O_TRUNC | kProgramStarted)) == 0) {
    if (length > 0) {
      std::fprintf(stderr,
                   "O_TRUNC is not set! Existing tovi file must be truncated before sequential "
                   "write! File %s\n",
                   name_.c_str());
      errno = EINVAL;
      return -1;
    }
    std::lock_guard<std::mutex> lock(g_start_mutex);
    // Tested again under the lock, as another thread may have started the program since the first
    // look at the word.
    if ((WriteFlagWord() & kProgramStarted) == 0 && !StartUpload())
      return -1;
    if (position_ == 0)
      return 0;
  }
  if (size_ < 0 && (length > 0 || position_ > 0))
    size_ = 0;
  if (!program_.Running()) {
    errno = EPIPE;
    return -1;
  }
  // An empty write at or behind the end has nothing to send; beyond the end it goes on and extends
  // the object with zeros.
  if (length == 0 && position_ <= static_cast<uint64_t>(std::max<int64_t>(size_, 0)))
    return 0;
  const uint64_t sent = static_cast<uint64_t>(std::max<int64_t>(size_, 0));
  if (position_ < sent) {
    errno = EPIPE;  // bytes already sent cannot be rewritten
    return -1;
  }
  // Send advances position_ itself, so it is first set back to the end of the sent bytes. With
  // 1000 sent and a position of 3500, the gap of 2500 goes out as 1024, 1024 and 452, and
  // position_ is 3500 again for the data.
  if (position_ > sent) {
    static const char zeros[1024] = {};
    const uint64_t target = position_;
    position_ = sent;
    while (position_ < target) {
      const uint64_t n = std::min<uint64_t>(sizeof(zeros), target - position_);
      if (Send(zeros, n) < 0)
        return -1;
    }
  }
  return Send(static_cast<const char*>(buffer), length);
}

// Sends nothing: a gap is filled, or a step back refused, only by the next write. A size of -1
// counts as 0.
int64_t SeqClientWriteFile::lseek(int64_t offset, int whence) {
  const int64_t target =
      SeekTarget(offset, whence, position_, static_cast<uint64_t>(std::max<int64_t>(size_, 0)));
  if (target < 0)
    return -1;
  position_ = static_cast<uint64_t>(target);
  return target;
}

// Success is known only once the program has exited with 0, so errors of the upload may first
// appear here. A file whose program never started has nothing to store and returns 0.
int SeqClientWriteFile::close() {
  if (!program_.Started())
    return 0;
  program_.process()->CloseFd(0);
  const int code = program_.process()->Close(false);
  if (code == 0)
    return 0;
  errno = code > 0 ? HelperStatusToErrno(code) : (errno != 0 ? errno : EIO);
  return -1;
}

}  // namespace tovi
