// How the process's allocator holds and gives back freed memory.
//
// glibc keeps freed memory in its arenas (one per thread that contended, up to eight a core)
// and raises its mmap threshold after large blocks are freed, so that later large blocks come
// from those arenas too; a mount that ran many threads keeps what its busiest moment needed.
// ConfigureProcessMemory bounds the arenas and keeps large blocks in their own mappings (given
// back when freed); ReturnFreedMemory hands the free pages the arenas still hold back to the
// system.
//
// Thread-safe: every function may be called from any thread.
#pragma once

#include <cstdint>

namespace tovi::win32 {

struct ProcessMemorySettings {
  // Most allocator arenas (TOVI_MALLOC_ARENAS, 1 to 64; default 4).
  int arenas = 4;
  // Blocks of at least this many bytes get mappings of their own (fixed, not raised by frees).
  uint64_t mmap_threshold = 512 * 1024;
  // From the environment; a value it cannot take keeps the default.
  static ProcessMemorySettings FromEnvironment();
};

// Applies `settings` to the allocator; call before the process starts its threads.
void ConfigureProcessMemory(const ProcessMemorySettings& settings);

// The bytes the allocator holds freed (in its arenas, not given back to the system).
uint64_t AllocatorFreeBytes();

// Gives the arenas' free pages back to the system when they hold at least `at_least` freed
// bytes; returns true when it did.
bool ReturnFreedMemory(uint64_t at_least);

// Memory the process holds outside the allocator that it can let go of at any moment (the
// resident pages of a file mapping, which the file still holds): the periodic trim calls the
// hook set here. One hook; null clears it.
using MappedMemoryReleaser = void (*)();
void SetMappedMemoryReleaser(MappedMemoryReleaser releaser);
void ReleaseMappedMemory();

}  // namespace tovi::win32
