// Child processes over posix_spawn.
#include "tovifs/foundation/ChildProcess.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#include "platform/win32/EnvStore.h"
#include "tovifs/foundation/OptionSet.h"
#include "tovifs/foundation/ProcessLogger.h"

// Runs a program through posix_spawn and connects its unshared standard streams to pipes held by
// the object. Start creates the pipes, hands the child its ends and records the id; the read and
// write methods then work on this side's ends. An id of -1 means no child is running: WaitLocked
// reaps the child, resets the id and stores the status, which later calls return. End of data in
// ReadStdout and ReadStderr, as well as Close and the destructor, leads to that wait. The last
// function applies options depending on which program is running.
extern char** environ;

namespace tovi {

namespace {

// Resetting to -1 makes a repeated close harmless; the system may already have given the old
// number to another file.
void CloseIfOpen(int* fd) {
  if (*fd >= 0) {
    ::close(*fd);
    *fd = -1;
  }
}

int32_t StatusFromWait(int wstatus) {
  if (WIFEXITED(wstatus)) {
    return WEXITSTATUS(wstatus);
  }
  return -1;  // ended by a signal: the code of a terminated child
}

// The read loop: at least `minimum` bytes (capped at size; 0 means 1) or end of data.
int64_t ReadAtLeast(int fd, void* buffer, size_t size, size_t minimum) {
  char* out = static_cast<char*>(buffer);
  ssize_t first = ::read(fd, out, size);
  if (first == 0) {
    return 0;
  }
  size_t got = 0;
  // An interrupted first read is no failure: got stays 0 and the loop below tries again.
  if (first < 0) {
    if (errno != EINTR) {
      return -1;
    }
  } else {
    got = static_cast<size_t>(first);
  }
  if (minimum > size) {
    minimum = size;
  }
  // Without this, an interrupted first read with minimum 0 would skip the loop and return 0, which
  // callers take as end of data.
  if (minimum == 0) {
    minimum = 1;
  }
  while (got < minimum) {
    ssize_t n = ::read(fd, out + got, size - got);
    if (n == 0) {
      break;
    }
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      // Bytes already received are returned instead of the error, since a -1 here would lose them.
      // With size 8 and minimum 4, reads of 3 and then 5 bytes return 8.
      if (got > 0) {
        break;
      }
      return -1;
    }
    got += static_cast<size_t>(n);
  }
  return static_cast<int64_t>(got);
}

}  // namespace

ChildProcess::ChildProcess(ChildProcess&& other) noexcept {
  *this = std::move(other);
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // Waits for the child this object already has, so an assignment can block. The mutex is not
    // moved; each object keeps its own.
    Close(true);
    pid_ = std::exchange(other.pid_, -1);
    status_ = std::exchange(other.status_, 0);
    stdin_fd_ = std::exchange(other.stdin_fd_, -1);
    stdout_fd_ = std::exchange(other.stdout_fd_, -1);
    stderr_fd_ = std::exchange(other.stderr_fd_, -1);
  }
  return *this;
}

// Blocks until a running child has ended, so no zombie is left behind.
ChildProcess::~ChildProcess() {
  Close(true);
}

int* ChildProcess::FdOf(int stream) {
  switch (stream) {
    case 0:
      return &stdin_fd_;
    case 1:
      return &stdout_fd_;
    case 2:
      return &stderr_fd_;
    default:
      return nullptr;
  }
}

void ChildProcess::CloseAll() {
  CloseIfOpen(&stdin_fd_);
  CloseIfOpen(&stdout_fd_);
  CloseIfOpen(&stderr_fd_);
}

namespace {

// The variables that hold secrets of this process (keys, session tokens, request options that
// may carry customer encryption keys): a child program never inherits them.
bool IsSecretVariable(std::string_view entry) {
  static const char* const kSecret[] = {
      "AWS_SECRET_ACCESS_KEY",     "AWS_SESSION_TOKEN",     "AWS_S3OPTIONS",
      "ALT_AWS_SECRET_ACCESS_KEY", "ALT_AWS_SESSION_TOKEN", "ALT_AWS_S3OPTIONS",
  };
  // Without "=", find gives npos and the whole entry is the name. Only an exact match counts, so a
  // longer name that starts with a listed one is passed on.
  const std::string_view name = entry.substr(0, entry.find('='));
  for (const char* secret : kSecret) {
    if (name == secret) {
      return true;
    }
  }
  return false;
}

// The entries point into the environment itself and are not copied, so it must not change until
// the spawn has returned.
std::vector<char*> ChildEnvironment() {
  std::vector<char*> entries;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (!IsSecretVariable(*e)) {
      entries.push_back(*e);
    }
  }
  entries.push_back(nullptr);
  return entries;
}

}  // namespace

int ChildProcess::Start(int flags, const std::function<void()>& pre_start, const char* program,
                        const char* const* argv, size_t count) {
  pid_ = -1;
  status_ = 0;
  CloseAll();
  // This only logs; the start goes on, because the copy below adds its own terminator.
  if (count != 0 && argv != nullptr && argv[count - 1] != nullptr) {
    LogPrintf(kLogDebug, "About to fail assert: %zu arguments, first %s, last %s", count,
              argv[0] != nullptr ? argv[0] : "(null)", argv[count - 1]);
  }
  if (program == nullptr || !pre_start) {
    errno = EINVAL;
    return -1;
  }
  // The argument vector up to its first null entry, always null-terminated.
  std::vector<char*> args;
  // Three entries "ls", null, "-l" pass on only "ls".
  for (size_t i = 0; argv != nullptr && i < count && argv[i] != nullptr; ++i) {
    args.push_back(const_cast<char*>(argv[i]));
  }
  if (args.empty()) {
    args.push_back(const_cast<char*>(program));
  }
  args.push_back(nullptr);

  // The child's pipe ends, indexed by the stream number they become. This process must close them
  // after the spawn: while it held the write end of stdout, its own reads would never see end of
  // data.
  int child_ends[3] = {-1, -1, -1};
  auto cleanup_child_ends = [&] {
    for (int& fd : child_ends) {
      CloseIfOpen(&fd);
    }
  };
  int pipe_fds[2];
  if (!(flags & kChildShareStdin)) {
    // Close-on-exec keeps both ends out of other programs started meanwhile. The dup2 actions
    // below make copies without the flag, so the child keeps streams 0 to 2.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
      return -1;
    }
    child_ends[0] = pipe_fds[0];
    stdin_fd_ = pipe_fds[1];
  }
  if (!(flags & kChildShareStdout)) {
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
      // Closing descriptors may change errno, so the pipe error is kept across the cleanup.
      int saved = errno;
      cleanup_child_ends();
      errno = saved;
      return -1;
    }
    child_ends[1] = pipe_fds[1];
    stdout_fd_ = pipe_fds[0];
  }
  if (!(flags & kChildShareStderr) && !(flags & kChildStderrToStdout)) {
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
      int saved = errno;
      cleanup_child_ends();
      errno = saved;
      return -1;
    }
    child_ends[2] = pipe_fds[1];
    stderr_fd_ = pipe_fds[0];
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int stream = 0; stream < 3; ++stream) {
    if (child_ends[stream] >= 0) {
      posix_spawn_file_actions_adddup2(&actions, child_ends[stream], stream);
    }
  }
  // File actions run in the order added, so by now stream 1 is already the child's stdout, and
  // stderr follows it into the same pipe or shared stream.
  if (!(flags & kChildShareStderr) && (flags & kChildStderrToStdout)) {
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  }

  pre_start();

  // Built after pre_start, so environment changes made there reach the child.
  std::vector<char*> child_environment = ChildEnvironment();
  pid_t pid = -1;
  int rc = (flags & kChildSearchPath)
               ? ::posix_spawnp(&pid, program, &actions, nullptr, args.data(),
                                child_environment.data())
               : ::posix_spawn(&pid, program, &actions, nullptr, args.data(),
                               child_environment.data());
  posix_spawn_file_actions_destroy(&actions);
  cleanup_child_ends();
  // posix_spawn returns its error number, so it is copied to errno for the caller.
  if (rc != 0) {
    errno = rc;
    return -1;
  }
  pid_ = pid;
  return 0;
}

int ChildProcess::Kill() {
  if (!IsRunning()) {
    errno = EINVAL;
    return -1;
  }
  // Look without reaping: the child stays a zombie, so its id cannot be reused under us.
  siginfo_t info;
  std::memset(&info, 0, sizeof(info));
  // With WNOHANG a running child leaves si_pid at the 0 set above; a non-zero id means it has
  // ended. A failed waitid is also answered with 0.
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
      info.si_pid != 0) {
    return 0;
  }
  if (::kill(static_cast<pid_t>(pid_), SIGKILL) != 0) {
    return -1;
  }
  // The killed child still has to be reaped by Wait or Close.
  return 1;
}

bool ChildProcess::HasStream(int stream) const {
  int* fd = const_cast<ChildProcess*>(this)->FdOf(stream);
  return IsRunning() && fd != nullptr && *fd >= 0;
}

int ChildProcess::CloseFd(int stream) {
  int* fd = FdOf(stream);
  if (fd == nullptr || *fd < 0) {
    errno = EBADF;
    return -1;
  }
  CloseIfOpen(fd);
  return 0;
}

std::pair<int32_t, int> ChildProcess::ExitStatus() const {
  if (IsRunning()) {
    return {-1, EAGAIN};
  }
  return {status_, 0};
}

// The caller must hold wait_mutex_.
int ChildProcess::WaitLocked(bool fail_when_not_running) {
  if (IsRunning()) {
    int wstatus = 0;
    pid_t got;
    do {
      got = ::waitpid(static_cast<pid_t>(pid_), &wstatus, 0);
    } while (got < 0 && errno == EINTR);
    // Cleared as soon as the child is reaped, because the system may reuse the id. Later waits
    // take the stored status instead.
    pid_ = -1;
    status_ = got < 0 ? -1 : StatusFromWait(wstatus);
    // Errno 0 tells a child without an exit code apart from a call that failed with EINVAL.
    if (status_ == -1) {
      errno = 0;
    }
    return status_;
  }
  if (fail_when_not_running) {
    errno = EINVAL;
    return -1;
  }
  if (status_ == -1) {
    errno = 0;
  }
  return status_;
}

int ChildProcess::Wait(bool fail_when_not_running) {
  // A second waiter blocks here until the first has reaped the child, then finds no running child
  // and gets the stored status.
  std::lock_guard<std::mutex> lock(wait_mutex_);
  return WaitLocked(fail_when_not_running);
}

int ChildProcess::Close(bool quiet) {
  int result = 0;
  int saved_errno = 0;
  if (IsRunning()) {
    // Closed before the wait, so a child that reads its input to the end can finish. The output
    // pipes stay open until it has ended.
    CloseIfOpen(&stdin_fd_);
    result = Wait(false);
    saved_errno = errno;
  } else if (stdin_fd_ < 0 && stdout_fd_ < 0 && stderr_fd_ < 0) {
    if (quiet) {
      return 0;
    }
    errno = EINVAL;
    return -1;
  } else {
    // The child was already waited for, so the result stays 0; its code remains available from
    // ExitStatus.
    CloseIfOpen(&stdin_fd_);
  }
  CloseIfOpen(&stdout_fd_);
  CloseIfOpen(&stderr_fd_);
  if (result == -1) {
    errno = saved_errno;
  }
  return result;
}

int64_t ChildProcess::ReadStdout(void* buffer, size_t size, const std::function<int(int)>& mapper) {
  int status;
  // Once the child has been reaped, the answer comes from the stored status alone and nothing more
  // is read.
  if (!IsRunning()) {
    status = status_;
    errno = 0;
  } else {
    if (stdout_fd_ < 0) {
      errno = EINVAL;
      return -1;
    }
    int64_t count = ReadAtLeast(stdout_fd_, buffer, size, size);
    // Zero bytes for a zero-sized buffer says nothing about end of data, so it must not lead to a
    // wait.
    if (count != 0 || size == 0) {
      return count;
    }
    status = Wait(true);
  }
  if (status == -1) {
    return -1;
  }
  if (status == 0) {
    return 0;
  }
  // Exit code 2 becomes errno 2 through ReadStdoutStatus, and EIO when the mapper is empty.
  errno = mapper ? mapper(status) : EIO;
  return -1;
}

int64_t ChildProcess::ReadStdoutStatus(void* buffer, size_t size) {
  return ReadStdout(buffer, size, [](int status) { return status; });
}

int64_t ChildProcess::ReadStdoutAtLeast(void* buffer, size_t size, size_t minimum) {
  if (stdout_fd_ < 0) {
    errno = EINVAL;
    return -1;
  }
  return ReadAtLeast(stdout_fd_, buffer, size, minimum);
}

int64_t ChildProcess::ReadStderrAtLeast(void* buffer, size_t size, size_t minimum) {
  if (stderr_fd_ < 0) {
    errno = EINVAL;
    return -1;
  }
  return ReadAtLeast(stderr_fd_, buffer, size, minimum);
}

// At end of data the result is the child's exit code, not a byte count.
int64_t ChildProcess::ReadStderr(void* buffer, size_t size) {
  int64_t count = ReadStderrAtLeast(buffer, size, size);
  if (count == 0 && size != 0) {
    return Wait(false);
  }
  return count;
}

// A single read: it may return fewer bytes than asked, and an interruption reaches the caller as
// -1 with EINTR.
int64_t ChildProcess::ReadStdoutOnce(void* buffer, size_t size) {
  if (stdout_fd_ < 0) {
    errno = EINVAL;
    return -1;
  }
  return ::read(stdout_fd_, buffer, size);
}

int64_t ChildProcess::ReadStderrOnce(void* buffer, size_t size) {
  if (stderr_fd_ < 0) {
    errno = EINVAL;
    return -1;
  }
  return ::read(stderr_fd_, buffer, size);
}

int64_t ChildProcess::WriteStdin(const void* data, size_t length) {
  if (stdin_fd_ < 0) {
    errno = EINVAL;
    return -1;
  }
  return ::write(stdin_fd_, data, length);
}

int64_t ChildProcess::WriteStdinAndWait(const void* data, size_t length) {
  if (stdin_fd_ < 0) {
    errno = EBADF;
    return -1;
  }
  ssize_t written = ::write(stdin_fd_, data, length);
  if (written < 0) {
    return written;
  }
  // Gives the child its end of input; a child reading to the end would otherwise never exit and
  // the wait would hang.
  CloseIfOpen(&stdin_fd_);
  return Wait(false);
}

bool ApplyCopyProgramRule(
    OptionSet& set,
    const std::function<void(const OptionSet&, std::vector<std::string>*)>& collector) {
  if (!set.copy) {
    return false;
  }
  if (set.copy_programs.empty()) {
    return true;
  }
  char path[1025];
  // readlink adds no terminator, so one byte is kept free for it.
  ssize_t length = ::readlink("/proc/self/exe", path, sizeof(path) - 1);
  if (length <= 0) {
    return false;
  }
  path[length] = '\0';
  std::string program(path);
  size_t slash = program.rfind('/');
  if (slash == std::string::npos) {
    return false;
  }
  const std::string base = program.substr(slash + 1);
  bool matched = false;
  size_t start = 0;
  const std::string& list = set.copy_programs;
  while (start <= list.size() && !matched) {
    size_t end = list.find(':', start);
    std::string item =
        list.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!item.empty()) {
      // An item with a slash is compared with the end of the full path: "bin/cp" matches
      // "/usr/bin/cp". An item without one must equal the last path element, so "cp" matches but
      // "p" does not.
      if (item.find('/') != std::string::npos) {
        matched = program.size() >= item.size() &&
                  program.compare(program.size() - item.size(), item.size(), item) == 0;
      } else {
        matched = item == base;
      }
    }
    if (end == std::string::npos) {
      break;
    }
    start = end + 1;
  }
  if (!matched) {
    return false;
  }
  std::vector<std::string> entries;
  if (collector) {
    collector(set, &entries);
  }
  // The options go to the global set, not to the set passed in, and the result is still false.
  if (!entries.empty() &&
      (win32::EnvStoreGet("TOVI_OPTIONS") || win32::EnvStoreGet("ZelqViewMode"))) {
    OptionSet::Global().ParseOptions("-all-formats", false, true, " ");
  }
  return false;
}

}  // namespace tovi
