// Reusable blocks for chunk buffers: a chunk that ends hands its blocks back, the next chunk
// takes them instead of asking the system for fresh memory. Fresh blocks are mapped with their
// pages already present, so the download that fills them takes no page fault per 4 KiB; the
// blocks kept idle are bounded and given back to the system once nobody has wanted them for a
// while.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tovi {

// Thread-safe. A block taken from the pool holds whatever its last user wrote: the user tracks
// how many bytes it has written itself and never reads beyond them.
//
// Idle blocks are freed by a background thread that runs only while some are idle; Acquire and
// Release free the expired ones too (so a forked child, which has no such thread, still trims).
class ChunkBufferPool {
 public:
  static constexpr uint32_t kDefaultBlockSize = 1u << 20;
  // 512 MiB kept idle at most by a pool made with the defaults: the read-ahead of one file
  // under the default reader (64 tokens of 8 MiB chunks), so that the next open finds its
  // buffers ready. Fresh memory is expensive to touch for the first time (on virtual machines
  // many times the cost of the copy itself). The process's pool keeps up to its whole read
  // budget idle instead: several files streaming at once hold the budget between them, and the
  // next such run should find all of it ready.
  static constexpr uint64_t kDefaultMaxIdleBlocks = 512;
  static constexpr std::chrono::milliseconds kDefaultIdleTime{3000};

  // `block_size` 0 is taken as 1; `max_idle_blocks` 0 keeps nothing idle (every release frees).
  // `max_held_blocks` (0: no bound) bounds the idle blocks together with those handed out: a
  // released block is kept idle only while both stay under it.
  ChunkBufferPool(uint32_t block_size, uint64_t max_idle_blocks,
                  std::chrono::milliseconds idle_time, uint64_t max_held_blocks = 0);
  // Frees the idle blocks. Every block taken must have been released before.
  ~ChunkBufferPool();
  ChunkBufferPool(const ChunkBufferPool&) = delete;
  ChunkBufferPool& operator=(const ChunkBufferPool&) = delete;

  // The process's pool of kDefaultBlockSize blocks (never destroyed); what it holds, idle and
  // handed out, stays within the read budget (GetReadBudgetBytes) as far as its keeping goes.
  static const std::shared_ptr<ChunkBufferPool>& Shared();

  // A block of BlockSize() bytes: the most recently released idle one, else a new one with its
  // pages present. Throws std::bad_alloc when the system has no memory for it.
  char* Acquire();
  // Takes back a block from Acquire (null is ignored). Kept idle within the bound, else freed.
  void Release(char* block);
  // Frees the idle blocks unused for the idle time, or all of them with `all`. The count freed.
  uint64_t Trim(bool all = false);

  uint32_t BlockSize() const { return block_size_; }
  uint64_t MaxIdleBlocks() const { return max_idle_blocks_; }
  // Blocks idle now, handed out now, and made since the pool was created.
  uint64_t IdleBlocks() const;
  uint64_t BlocksOut() const;
  uint64_t BlocksMade() const;

 private:
  using Clock = std::chrono::steady_clock;
  struct Idle {
    char* block;
    Clock::time_point since;
  };

  uint64_t TrimLocked(Clock::time_point now, bool all, std::vector<char*>& freed);
  void Free(const std::vector<char*>& blocks) const;
  void ReaperLoop();
  // Ends the reaper and keeps releases from starting another; idle blocks stay until trimmed.
  void StopReaper();

  const uint32_t block_size_;
  const uint64_t max_idle_blocks_;
  const uint64_t max_held_blocks_;
  const std::chrono::milliseconds idle_time_;
  mutable std::mutex mutex_;  // guards the fields below
  std::condition_variable wake_;
  std::vector<Idle> idle_;  // oldest first; the last is reused first
  uint64_t out_ = 0;
  uint64_t made_ = 0;
  bool reaper_active_ = false;
  bool stopping_ = false;
  std::thread reaper_;
};

}  // namespace tovi
