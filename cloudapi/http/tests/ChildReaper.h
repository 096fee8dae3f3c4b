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
// Registrations are lines of one send each (atomic) that carry the child's start time; a
// fixture forgets its child as soon as it has reaped it, and the reaper signals a number only
// while it still names a process of that start time, so that it never signals a number the
// system has handed on.
// Thread-safe.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

extern char** environ;

namespace tovi::testing {

namespace reaper_internal {

// The reaper's script. Keys are the registered numbers and paths; end of input ends the loop.
inline constexpr char kScript[] = R"script(
declare -A groups=() pids=() mounts=()
while IFS= read -r line; do
  verb=${line%% *}; arg=${line#* }
  case $verb in
    group) groups[${arg%% *}]=${arg#* } ;;
    ungroup) unset "groups[$arg]" ;;
    pid) pids[${arg%% *}]=${arg#* } ;;
    unpid) unset "pids[$arg]" ;;
    mount) mounts[$arg]=1 ;;
    unmount) unset "mounts[$arg]" ;;
  esac
done
# The start time of process $1 (field 22 of its stat, after the name), empty when there is none.
started() {
  local stat rest f
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 0
  rest=${stat##*) }
  read -ra f <<<"$rest"
  echo "${f[19]}"
}
# A number is signalled only while it still names what was registered: a process of that
# number that started at another time is someone else's. A group whose leader is gone keeps
# its number reserved while any member lives, so it is still the registered one.
ours_pid() { [ "$(started "$1")" = "$2" ]; }
ours_group() { local s; s=$(started "$1"); [ -z "$s" ] || [ "$s" = "$2" ]; }
signal_all() {
  local g p
  for g in "${!groups[@]}"; do
    ours_group "$g" "${groups[$g]}" && kill "-$1" -- "-$g" 2>/dev/null
  done
  for p in "${!pids[@]}"; do
    ours_pid "$p" "${pids[$p]}" && kill "-$1" -- "$p" 2>/dev/null
  done
}
# Whether a registered group or child still runs (a child that ended waits only to be reaped).
alive() {
  local g p stat
  for g in "${!groups[@]}"; do
    ours_group "$g" "${groups[$g]}" && kill -0 -- "-$g" 2>/dev/null && return 0
  done
  for p in "${!pids[@]}"; do
    stat=$(cat "/proc/$p/stat" 2>/dev/null)
    stat=${stat##*) }
    ours_pid "$p" "${pids[$p]}" && [ "${stat:0:1}" != Z ] && return 0
  done
  return 1
}
signal_all TERM
for i in $(seq 100); do alive || break; sleep 0.1; done
signal_all KILL
for m in "${!mounts[@]}"; do fusermount3 -u -z -- "$m" >/dev/null 2>&1; done
exit 0
)script";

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

// Field 22 of /proc/PID/stat (the start time), "" when it cannot be read.
inline std::string StartTimeOf(pid_t pid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  FILE* file = fopen(path, "re");
  if (file == nullptr) {
    return "";
  }
  char text[1024];
  const size_t n = fread(text, 1, sizeof text - 1, file);
  fclose(file);
  text[n] = '\0';
  const char* at = strrchr(text, ')');
  // After ") " come the state (field 3) and the fields after it.
  for (int field = 2; at != nullptr && field < 22; ++field) {
    at = strchr(at + 1, ' ');
  }
  if (at == nullptr) {
    return "";
  }
  const char* end = strchr(at + 1, ' ');
  return end == nullptr ? std::string(at + 1) : std::string(at + 1, end);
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
  if (pgid > 0) {
    reaper_internal::Say("group", std::to_string(pgid) + " " + reaper_internal::StartTimeOf(pgid));
  }
}
inline void ForgetGroup(pid_t pgid) {
  if (pgid > 0) reaper_internal::Say("ungroup", std::to_string(pgid));
}
// Child `pid` (in this process's group) is ended with this process unless forgotten first.
inline void ReapChildWithThisProcess(pid_t pid) {
  if (pid > 0) {
    reaper_internal::Say("pid", std::to_string(pid) + " " + reaper_internal::StartTimeOf(pid));
  }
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
