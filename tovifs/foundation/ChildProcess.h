// Starting a program as a child process with each standard stream either shared with this
// process or connected to a pipe, and reading, writing, waiting for and killing it. The
// program is started directly from an argument vector (posix_spawn); no shell is involved.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace tovi {

class OptionSet;

// Start flags.
inline constexpr int kChildShareStdin = 0x1;      // else a pipe this side writes
inline constexpr int kChildShareStdout = 0x2;     // else a pipe this side reads
inline constexpr int kChildShareStderr = 0x4;     // else a pipe (or see kChildStderrToStdout)
inline constexpr int kChildStderrToStdout = 0x8;  // without 0x4: stderr goes where stdout goes
inline constexpr int kChildSearchPath = 0x200;    // look the program up on PATH

// One child. Waits are serialised by a mutex, so a reader that reaches the end of the data
// and a closer never both reap the child. Reads and writes are not locked: one thread uses
// one stream at a time. Movable, not copyable.
class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  // Starts `program` with `argv` (`count` entries, normally ending with a null entry; argv[0]
  // is the name the child sees). Without kChildSearchPath the program is used as the path it
  // is. `pre_start` runs in the calling thread just before the start; an empty one fails the
  // call with EINVAL. Returns 0, or -1 with errno; a failure leaves the id at -1.
  int Start(int flags, const std::function<void()>& pre_start, const char* program,
            const char* const* argv, size_t count);

  bool IsRunning() const { return pid_ != 0 && pid_ != -1; }
  int64_t pid() const { return pid_; }

  // 1 when a still-active child was killed; 0 when it had already ended (it is not reaped
  // here); -1 with errno EINVAL when there is no child, or the error of kill().
  int Kill();
  // Whether the child runs and this side's descriptor of stream 0, 1 or 2 is open.
  bool HasStream(int stream) const;
  // Closes this side's descriptor of a stream; -1 with EBADF when it is not open.
  int CloseFd(int stream);
  // (status, error): (-1, EAGAIN) while the child runs, else (stored status, 0).
  std::pair<int32_t, int> ExitStatus() const;
  // Waits for the child to end and returns its exit code (-1 when a signal ended it). When no
  // child runs: with `fail_when_not_running` -1/EINVAL, else the stored status (errno 0 with
  // -1). A second wait returns the same code.
  int Wait(bool fail_when_not_running);
  // Closes stdin, waits for a running child, closes stdout and stderr. Returns the exit code,
  // 0 when nothing was open and `quiet`, else -1 with errno.
  int Close(bool quiet);

  // Fills `buffer` from stdout (or reaches end of data). At end of data the child is waited
  // for: status 0 gives 0, another status sets errno to mapper(status) and gives -1.
  int64_t ReadStdout(void* buffer, size_t size, const std::function<int(int)>& mapper);
  // ReadStdout with the exit status itself as the errno value.
  int64_t ReadStdoutStatus(void* buffer, size_t size);
  // Reads until at least `minimum` bytes arrived (or end of data); EINVAL when not open.
  int64_t ReadStdoutAtLeast(void* buffer, size_t size, size_t minimum);
  int64_t ReadStderrAtLeast(void* buffer, size_t size, size_t minimum);
  // Fills the buffer from stderr; at end of data returns Wait(false).
  int64_t ReadStderr(void* buffer, size_t size);
  int64_t ReadStdoutOnce(void* buffer, size_t size);
  int64_t ReadStderrOnce(void* buffer, size_t size);
  // One write to stdin; EINVAL when not open.
  int64_t WriteStdin(const void* data, size_t length);
  // Writes once, closes stdin and waits; EBADF when stdin is not open.
  int64_t WriteStdinAndWait(const void* data, size_t length);

 private:
  int* FdOf(int stream);
  void CloseAll();
  int WaitLocked(bool fail_when_not_running);

  int64_t pid_ = -1;
  int32_t status_ = 0;
  std::mutex wait_mutex_;  // serialises waits (guards pid_ and status_ while waiting)
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
};

// The copy-program rule: false when the `copy` switch is off; true when the program list is
// empty; otherwise, when the running program matches an item of the list and `collector`
// returns entries while TOVI_OPTIONS or ZelqViewMode is set, "-all-formats" is applied to the
// process option set; false.
bool ApplyCopyProgramRule(
    OptionSet& set,
    const std::function<void(const OptionSet&, std::vector<std::string>*)>& collector);

}  // namespace tovi
