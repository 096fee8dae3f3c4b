// Process identities of record owners. A Linux process id is reused once its process has gone,
// so an owner is named by its pid together with its start time (clock ticks after boot, from
// /proc/<pid>/stat): a later process that gets the same pid has another start time and does not
// inherit the marks or the collection ownership of the one that died.
//
// Packed form (64 bits, stored in records and in the shared control file): the pid in the low
// 32 bits, the low 32 bits of the start time in the high 32 bits. A value whose high half is 0 is
// a bare pid (written before identities were packed, or when /proc could not be read); it is
// tested by pid alone. All functions are thread-safe and only query: none signals or otherwise
// affects the process it tests.
#pragma once

#include <cstdint>

namespace tovi {

// The start time of `pid` in clock ticks after boot, or 0 when it cannot be read (no such
// process, or /proc not mounted).
uint64_t ProcessStartTicks(uint64_t pid);

// Packs a pid and a start time.
uint64_t MakeProcessIdentity(uint64_t pid, uint64_t start_ticks);
// The pid part of a packed identity.
inline uint64_t IdentityPid(uint64_t identity) {
  return identity & 0xFFFFFFFFu;
}

// The calling process's packed identity; computed once per process (again in a forked child).
uint64_t CurrentProcessIdentity();

// True when `identity` is this process, or names a process that runs now with the same start
// time (a bare pid: a process with that pid runs). 0, all-ones and pid 0 are never alive.
bool IsProcessIdentityAlive(uint64_t identity);

}  // namespace tovi
