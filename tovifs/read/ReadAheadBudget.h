// The process-wide byte budget of the read path: the streaming files share it, each holding a
// grant of chunks for its read-ahead (download tokens) and for its own cold cache. A file's
// share shrinks as more files stream and grows again as they close; the chunk buffer pool keeps
// no idle blocks beyond it.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

#include "tovifs/read/DownloadTokenPool.h"

namespace tovi {

// TOVI_READ_BUDGET: MiB, 128 by default (one stream's read-ahead window and cold cache, and a
// few chunks each for four streams at once: a larger budget bought no speed, only memory);
// 64..1048576, text without a number gives the default, a number too large the maximum.
uint64_t ParseReadBudgetMiB(const char* text);
uint64_t GetReadBudgetBytes();

// How far behind a streaming reader it keeps chunks already read, for a file granted `tokens`:
// one chunk (half a chunk for fewer than four tokens: the chunks behind hold tokens of the
// read-ahead), never more than `most` bytes; never 0. The chunks behind hold no token, so no
// share counts them: what a stream reads again farther back is the cold cache's (and the
// kernel's page cache's), not a window of the read-ahead's size kept behind it.
uint64_t BudgetedGcDistance(uint64_t tokens, uint64_t chunk_size, uint64_t most);

// Thread-safe: mutex_ guards the members; it is taken before a pool's own mutex.
class ReadAheadBudget {
 public:
  // A file's share never goes below this many read-ahead tokens: one chunk in flight is enough
  // for a stream to make progress (a chunk's token comes back once it is read). Only when the
  // budget leaves a file less than one chunk is it passed.
  static constexpr uint64_t kMinTokens = 1;
  // Of a share of N chunks, N / 4 (at most kMostColdChunks and TOVI_CLR_CACHE_SZ; none below
  // four chunks) go to the file's cold cache, the rest to read-ahead, so that the two together
  // stay within N.
  static constexpr uint64_t kColdShareDivisor = 4;
  // Eight: what a hybrid's cluster reader holds at and ahead of its stream when it hands over
  // to the streaming reader (the chunk read and its read-ahead), so that none is fetched again.
  static constexpr uint64_t kMostColdChunks = 8;

  explicit ReadAheadBudget(uint64_t bytes) : bytes_(bytes) {}
  // The process's budget (GetReadBudgetBytes()); never destroyed.
  static ReadAheadBudget& Shared();

  // One streaming file's share. Releasing it (destruction) gives the share back, and the
  // other files' shares grow. The pool must outlive the grant.
  class Grant {
   public:
    ~Grant();
    Grant(const Grant&) = delete;
    Grant& operator=(const Grant&) = delete;
    // Read-ahead tokens granted now (also in the pool's `granted`).
    uint64_t Tokens() const;
    // Chunks the file's cold cache may hold now.
    uint64_t ColdChunks() const;
    // Called with the new cold-cache share (chunks) whenever the shares change, under the
    // budget's lock: it must not call into the budget. Empty: nobody listens.
    void SetOnColdShare(std::function<void(uint64_t)> on_cold_share);
    // Gives the pool its whole share again, as a new reader starts (Reset with the tokens
    // granted now, under the budget's lock so that no rebalance falls in between).
    void ResetPool();

   private:
    friend class ReadAheadBudget;
    Grant(ReadAheadBudget* budget, DownloadTokenPool* pool, uint64_t configured,
          uint64_t chunk_size)
        : budget_(budget), pool_(pool), configured_(configured), chunk_size_(chunk_size) {}
    ReadAheadBudget* budget_;
    DownloadTokenPool* pool_;
    uint64_t configured_;  // the most tokens this file asks for
    uint64_t chunk_size_;
    uint64_t tokens_ = 0;  // guarded by the budget's mutex, as the two below
    uint64_t cold_chunks_ = 0;
    std::function<void(uint64_t)> on_cold_share_;
  };

  // Joins a streaming file whose pool counts `chunk_size` chunks and wants up to `configured`
  // tokens. Sets the pool's `granted` and gives it its first tokens (Reset); the other files'
  // pools give up what their new share takes from them as their chunks are read.
  std::unique_ptr<Grant> Join(DownloadTokenPool* pool, uint64_t configured, uint64_t chunk_size);

  uint64_t Bytes() const { return bytes_; }
  // What the shares divide: the budget less a part (kPassingDivisor) kept for chunks in
  // passing, which no share counts: a chunk a read still copies from after its token came
  // back, downloads a replaced reader lets finish, the token a new stream borrows.
  static constexpr uint64_t kPassingDivisor = 4;
  uint64_t SharedBytes() const { return bytes_ - bytes_ / kPassingDivisor; }
  size_t Files();
  // The tokens a file of `configured` tokens would be granted among `files` files now.
  uint64_t ShareFor(uint64_t configured, uint64_t chunk_size, size_t files) const;
  // The cold-cache chunks of a file among `files` files.
  uint64_t ColdShareFor(uint64_t chunk_size, size_t files) const;

 private:
  void Leave(Grant* grant);
  void RebalanceLocked();

  const uint64_t bytes_;
  std::mutex mutex_;  // guards members_ and every grant's tokens_
  std::list<Grant*> members_;
};

}  // namespace tovi
