// Test fixture helper: what a test process started (servers, mounts, programs) goes when the
// test process goes, however it ends. A destructor stops its child on a clean end; a SIGKILL
// (a test runner's time-out) runs no destructor, and the servers, the tovifs volumes with
// their mounts and the programs of the test stayed behind, holding ports, memory and mounts.
//
// The first registration starts a reaper: a small shell loop in a session of its own (so that
// a kill of the test's process group leaves it alive), reading lines from a socket whose other
// end only this process holds (close-on-exec, so no child inherits it). When this process
// ends, the socket reads end-of-file, and the reaper sends SIGTERM to every child and process
// group still registered, SIGKILL after a bounded wait, and unmounts every mount point still
// registered, lazily (`fusermount3 -uz`), so that no dead FUSE endpoint is left mounted.
// Registrations are lines of one send each (atomic); a fixture forgets its child as soon as it
// has reaped it, so that the reaper never signals a number the system has handed on.
// Thread-safe.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <mutex>
#include <string>

extern char** environ;

namespace tovi::testing {

namespace reaper_internal {

// The reaper's script. Keys are the registered numbers and paths; end of input ends the loop.
inline constexpr char kScript[] = R"(
declare -A groups=() pids=() mounts=()
while IFS= read -r line; do
  verb=${line%% *}; arg=${line#* }
  case $verb in
    group) groups[$arg]=1 ;;
    ungroup) unset "groups[$arg]" ;;
    pid) pids[$arg]=1 ;;
    unpid) unset "pids[$arg]" ;;
    mount) mounts[$arg]=1 ;;
    unmount) unset "mounts[$arg]" ;;
  esac
done
alive() {
  local g p
  for g in "${!groups[@]}"; do kill -0 -- "-$g" 2>/dev/null && return 0; done
  for p in "${!pids[@]}"; do kill -0 -- "$p" 2>/dev/null && return 0; done
  return 1
}
for g in "${!groups[@]}"; do kill -TERM -- "-$g" 2>/dev/null; done
for p in "${!pids[@]}"; do kill -TERM -- "$p" 2>/dev/null; done
for i in $(seq 100); do alive || break; sleep 0.1; done
for g in "${!groups[@]}"; do kill -KILL -- "-$g" 2>/dev/null; done
for p in "${!pids[@]}"; do kill -KILL -- "$p" 2>/dev/null; done
for m in "${!mounts[@]}"; do fusermount3 -u -z -- "$m" >/dev/null 2>&1; done
exit 0
)";

// This process's end of the socket, -1 when no reaper could be started.
inline int Socket() {
  static std::once_flag once;
  static int fd = -1;
  std::call_once(once, [] {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // dup2 clears close-on-exec on the copy: the reaper reads its end as standard input.
    posix_spawn_file_actions_adddup2(&actions, ends[1], STDIN_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    const char* argv[] = {"bash", "-c", kScript, "tovi-test-reaper", nullptr};
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, "bash", &actions, &attr, const_cast<char**>(argv),
                                  environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(ends[1]);
    if (rc != 0) {
      ::close(ends[0]);
      return;
    }
    // The reaper is never waited for: it outlives this process by design (init reaps it).
    fd = ends[0];
  });
  return fd;
}

inline void Say(const std::string& verb, const std::string& arg) {
  const int fd = Socket();
  if (fd < 0 || arg.find('\n') != std::string::npos) {
    return;
  }
  const std::string line = verb + " " + arg + "\n";
  // MSG_NOSIGNAL: a reaper that is gone must not end this process with SIGPIPE.
  (void)::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
}

}  // namespace reaper_internal

// Process group `pgid` (a child started as the leader of a group of its own) is ended with
// this process unless forgotten first.
inline void ReapGroupWithThisProcess(pid_t pgid) {
  if (pgid > 0) reaper_internal::Say("group", std::to_string(pgid));
}
inline void ForgetGroup(pid_t pgid) {
  if (pgid > 0) reaper_internal::Say("ungroup", std::to_string(pgid));
}
// Child `pid` (in this process's group) is ended with this process unless forgotten first.
inline void ReapChildWithThisProcess(pid_t pid) {
  if (pid > 0) reaper_internal::Say("pid", std::to_string(pid));
}
inline void ForgetChild(pid_t pid) {
  if (pid > 0) reaper_internal::Say("unpid", std::to_string(pid));
}
// `mount_point` is unmounted lazily once this process has ended, unless forgotten first.
inline void UnmountWithThisProcess(const std::string& mount_point) {
  if (!mount_point.empty()) reaper_internal::Say("mount", mount_point);
}
inline void ForgetMount(const std::string& mount_point) {
  if (!mount_point.empty()) reaper_internal::Say("unmount", mount_point);
}

}  // namespace tovi::testing
