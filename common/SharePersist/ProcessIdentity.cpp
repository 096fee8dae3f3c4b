// Process identities from /proc/<pid>/stat.
#include "common/SharePersist/ProcessIdentity.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tovi {

uint64_t ProcessStartTicks(uint64_t pid) {
  if (pid == 0 || pid > 0x7FFFFFFFu) {
    return 0;
  }
  char path[64];
  snprintf(path, sizeof(path), "/proc/%llu/stat", static_cast<unsigned long long>(pid));
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return 0;
  }
  char buf[1024];
  ssize_t n = read(fd, buf, sizeof(buf) - 1);
  close(fd);
  if (n <= 0) {
    return 0;
  }
  buf[n] = '\0';
  // The command name (field 2) is in parentheses and may hold blanks and parentheses: the
  // fields that follow start after the last ")".
  const char* p = strrchr(buf, ')');
  if (p == nullptr) {
    return 0;
  }
  ++p;
  // Field 3 is the first after the name; the start time is field 22.
  for (int field = 3; field < 22; ++field) {
    while (*p == ' ') {
      ++p;
    }
    while (*p != ' ' && *p != '\0') {
      ++p;
    }
    if (*p == '\0') {
      return 0;
    }
  }
  char* end = nullptr;
  const unsigned long long ticks = strtoull(p, &end, 10);
  return end == p ? 0 : static_cast<uint64_t>(ticks);
}

uint64_t MakeProcessIdentity(uint64_t pid, uint64_t start_ticks) {
  return ((start_ticks & 0xFFFFFFFFu) << 32) | (pid & 0xFFFFFFFFu);
}

namespace {
// The identity of this process once computed; 0 until then, and again in a forked child (the
// fork handler clears it). Kept apart from getpid(): the record store asks for it many times
// in every file-system call, and each would cost a system call.
std::atomic<uint64_t> g_process_identity{0};

void ForgetProcessIdentity() {
  g_process_identity.store(0, std::memory_order_relaxed);
}
}  // namespace

uint64_t CurrentProcessIdentity() {
  // Without the handler (it could not be registered) the pid tells a child apart instead.
  static const bool forgotten_at_fork =
      pthread_atfork(nullptr, nullptr, ForgetProcessIdentity) == 0;
  uint64_t identity = g_process_identity.load(std::memory_order_acquire);
  if (identity != 0 &&
      (forgotten_at_fork || IdentityPid(identity) == static_cast<uint64_t>(getpid()))) {
    return identity;
  }
  const uint64_t pid = static_cast<uint64_t>(getpid());
  identity = MakeProcessIdentity(pid, ProcessStartTicks(pid));
  g_process_identity.store(identity, std::memory_order_release);
  return identity;
}

bool IsProcessIdentityAlive(uint64_t identity) {
  if (identity == 0 || identity == ~uint64_t{0}) {
    return false;
  }
  const uint64_t pid = IdentityPid(identity);
  if (pid == 0 || pid > 0x7FFFFFFFu) {
    return false;
  }
  if (identity == CurrentProcessIdentity()) {
    return true;
  }
  const uint64_t start = identity >> 32;
  if (start == 0) {
    if (pid == static_cast<uint64_t>(getpid())) {
      return true;
    }
    // Signal 0 only checks existence and permission; nothing is sent.
    const int saved = errno;
    const bool alive = kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
    errno = saved;
    return alive;
  }
  const uint64_t ticks = ProcessStartTicks(pid);
  return ticks != 0 && (ticks & 0xFFFFFFFFu) == start;
}

}  // namespace tovi
