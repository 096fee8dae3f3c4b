// How the process's allocator holds and gives back freed memory.
//
// glibc keeps freed memory in its arenas (one per thread that contended, up to eight a core)
// and raises its mmap threshold after large blocks are freed, so that later large blocks come
// from those arenas too; a mount that ran many threads keeps what its busiest moment needed.
// ConfigureProcessMemory bounds the arenas and keeps large blocks (above a FUSE read's answer)
// in their own mappings (given back when freed); ReturnFreedMemory hands the free pages the
// arenas still hold back to the system.
//
// Thread-safe: every function may be called from any thread.
#pragma once

#include <cstdint>

namespace tovi::win32 {

struct ProcessMemorySettings {
  // Most allocator arenas (TOVI_MALLOC_ARENAS, 1 to 64; default 4).
  int arenas = 4;
  // Blocks of at least this many bytes get mappings of their own (fixed, not raised by frees).
  // Just above the largest read a FUSE request asks for (1 MiB): libfuse allocates each read's
  // answer afresh, and a mapping of its own would bring 256 new pages, each faulted in and
  // zeroed, for every MiB read; from an arena the next read takes the same pages again.
  uint64_t mmap_threshold = (1024 + 64) * 1024;
  // Free memory at an arena's top beyond this goes back to the system at once (fixed): enough
  // for a few read answers, so that they are not given back and faulted in again between two
  // reads. What an arena keeps below it goes back with the periodic ReturnFreedMemory.
  uint64_t trim_threshold = 4 * 1024 * 1024;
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

// Gives back the free top of the calling thread's arena, as a burst of small blocks (a parsed
// listing page) leaves it once freed: glibc shrinks an arena's top when a large block freed into
// it reaches it, which small blocks freed into its fast bins never do, and ReturnFreedMemory
// shrinks only the first arena's top. Costs one allocation below the mmap threshold.
void ReturnThreadArenaTop();

// Gives back all of the free top of the calling thread's arena, however small (ReturnThreadArenaTop
// gives back only a top that reached the trim threshold, 4 MiB, and below it an arena other than
// the first keeps its top resident for good, whatever the periodic trim does). For a thread that
// goes idle after work: the next blocks carved from that top take fresh pages. Costs one
// allocation below the mmap threshold and two changes of the process's trim threshold.
void ReturnWholeThreadArenaTop();

// Memory the process can let go of at any moment (the resident pages of a file mapping, which
// the file still holds; copies a cache keeps beyond the work that needed them): the periodic
// trim calls the hook set here, before it gives the allocator's free pages back. One hook; null
// clears it.
using MappedMemoryReleaser = void (*)();
void SetMappedMemoryReleaser(MappedMemoryReleaser releaser);
void ReleaseMappedMemory();

}  // namespace tovi::win32
