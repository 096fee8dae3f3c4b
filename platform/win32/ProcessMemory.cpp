// How the process's allocator holds and gives back freed memory (glibc malloc).
#include "platform/win32/ProcessMemory.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>

namespace tovi::win32 {

namespace {
std::atomic<MappedMemoryReleaser> g_mapped_releaser{nullptr};
// The trim threshold ConfigureProcessMemory set (0: glibc's own, which moves with the frees).
std::atomic<uint64_t> g_trim_threshold{0};
}  // namespace

ProcessMemorySettings ProcessMemorySettings::FromEnvironment() {
  ProcessMemorySettings settings;
  const char* text = std::getenv("TOVI_MALLOC_ARENAS");
  if (text != nullptr && *text != '\0') {
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    // Another value keeps the default; the start checks name it in their warning.
    if (end != text && *end == '\0' && value >= 1 && value <= 64) {
      settings.arenas = static_cast<int>(value);
    }
  }
  return settings;
}

void ConfigureProcessMemory(const ProcessMemorySettings& settings) {
  if (settings.arenas > 0)
    mallopt(M_ARENA_MAX, settings.arenas);
  // A fixed threshold also stops glibc from raising it after each large free, which is what
  // lets part buffers and chunks settle in the arenas for good.
  if (settings.mmap_threshold > 0)
    mallopt(M_MMAP_THRESHOLD, static_cast<int>(settings.mmap_threshold));
  if (settings.trim_threshold > 0) {
    mallopt(M_TRIM_THRESHOLD, static_cast<int>(settings.trim_threshold));
    g_trim_threshold.store(settings.trim_threshold);
  }
}

uint64_t AllocatorFreeBytes() {
  const struct mallinfo2 info = mallinfo2();
  return static_cast<uint64_t>(info.fordblks);  // fastbin blocks included
}

bool ReturnFreedMemory(uint64_t at_least) {
  if (AllocatorFreeBytes() < at_least)
    return false;
  // malloc_trim also releases whole free pages inside an arena, not only at its top.
  malloc_trim(0);
  return true;
}

void ReturnThreadArenaTop() {
  // A block of this size makes the arena merge its fast bins before it is carved from the top;
  // freed, it joins the top, and glibc gives back what then lies above the arena's pad. Called
  // through a volatile pointer so that the pair is not folded away.
  void* (*volatile allocate)(size_t) = malloc;
  void* block = allocate(256 * 1024);
  free(block);
}

void ReturnWholeThreadArenaTop() {
  const uint64_t threshold = g_trim_threshold.load();
  if (threshold == 0) {
    ReturnThreadArenaTop();
    return;
  }
  // glibc shrinks the top of an arena other than the first only once it reaches the trim
  // threshold. The threshold is the process's: lowered for this one free, a free on another
  // thread meanwhile may give back its arena's top too, which costs that arena no more than
  // faulting the pages in again.
  mallopt(M_TRIM_THRESHOLD, 0);
  ReturnThreadArenaTop();
  mallopt(M_TRIM_THRESHOLD, static_cast<int>(threshold));
}

void SetMappedMemoryReleaser(MappedMemoryReleaser releaser) {
  g_mapped_releaser.store(releaser);
}

void ReleaseMappedMemory() {
  if (const MappedMemoryReleaser releaser = g_mapped_releaser.load())
    releaser();
}

}  // namespace tovi::win32
