// The process-wide read budget and the streaming files' grants.
#include "tovifs/read/ReadAheadBudget.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "tovifs/foundation/ProcessLogger.h"
#include "tovifs/read/ReadSettings.h"
#include "tovifs/read/ReaderTuning.h"

namespace tovi {
namespace {

// Splits one byte budget among the files that stream at once. Join and Leave change the member
// list, then RebalanceLocked works out every member's share again from the new count. Only the
// difference goes to a file's token pool, and a changed cold-cache share goes to its callback. One
// mutex covers the list and the numbers in every grant, so a grant's getters take the budget's
// lock.
constexpr uint64_t kDefaultBudgetMiB = 128;
constexpr uint64_t kMinBudgetMiB = 64;
constexpr uint64_t kMaxBudgetMiB = 1048576;

}  // namespace

uint64_t ParseReadBudgetMiB(const char* text) {
  if (text == nullptr)
    return kDefaultBudgetMiB;
  while (*text == ' ' || *text == '\t')
    ++text;
  // This test also turns away a sign: strtoull accepts "-1" and wraps it to a huge value, which
  // would give the maximum instead of the default.
  if (*text < '0' || *text > '9')
    return kDefaultBudgetMiB;
  // strtoull sets errno only on failure, so an old ERANGE would pass for an overflow.
  errno = 0;
  const unsigned long long v = strtoull(text, nullptr, 10);
  if (errno == ERANGE)
    return kMaxBudgetMiB;
  return std::clamp<uint64_t>(v, kMinBudgetMiB, kMaxBudgetMiB);
}

uint64_t GetReadBudgetBytes() {
  // Read once per process; later changes of the variable have no effect. The largest setting, 2^20
  // MiB, shifts to 2^40 bytes and cannot overflow.
  static const uint64_t bytes = ParseReadBudgetMiB(getenv("TOVI_READ_BUDGET")) << 20;
  return bytes;
}

uint64_t BudgetedGcDistance(uint64_t tokens, uint64_t chunk_size, uint64_t most) {
  const uint64_t least = std::max<uint64_t>(chunk_size / 2, 1);
  // With 8 MiB chunks and a large `most`, 3 tokens give 4 MiB and 4 tokens give 8 MiB.
  return std::max(least, std::min(most, tokens < 4 ? 0 : chunk_size));
}

ReadAheadBudget& ReadAheadBudget::Shared() {
  static auto* budget = new ReadAheadBudget(GetReadBudgetBytes());
  return *budget;
}

uint64_t ReadAheadBudget::ShareFor(uint64_t configured, uint64_t chunk_size, size_t files) const {
  // A 128 MiB budget shares out 96 MiB. With 8 MiB chunks one file gets 12, of which up to 3 are
  // cold cache and at least 9 read-ahead; four files get 3 each, all read-ahead.
  const uint64_t chunks =
      SharedBytes() / std::max<uint64_t>(chunk_size, 1) / std::max<size_t>(files, 1);
  const uint64_t read_ahead = chunks - ColdShareFor(chunk_size, files);
  return std::max(kMinTokens, std::min(configured, read_ahead));
}

uint64_t ReadAheadBudget::ColdShareFor(uint64_t chunk_size, size_t files) const {
  const uint64_t chunks =
      SharedBytes() / std::max<uint64_t>(chunk_size, 1) / std::max<size_t>(files, 1);
  // Never more than kMostColdChunks (nor a cluster reader's main cache): a file streaming alone
  // would otherwise keep a quarter of the whole budget of bytes it has read. A share too small
  // for a chunk of cold cache beside its read-ahead keeps none.
  return std::min<uint64_t>(chunks / kColdShareDivisor,
                            std::min<uint64_t>(kMostColdChunks, GetMainCacheSize()));
}

std::unique_ptr<ReadAheadBudget::Grant> ReadAheadBudget::Join(DownloadTokenPool* pool,
                                                              uint64_t configured,
                                                              uint64_t chunk_size) {
  // Made before the lock is taken: if a later step throws, the lock is released first, and the
  // grant's destructor can then take the mutex in Leave.
  std::unique_ptr<Grant> grant(new Grant(this, pool, configured, chunk_size));
  std::lock_guard<std::mutex> lock(mutex_);
  members_.push_back(grant.get());
  grant->cold_chunks_ = ColdShareFor(chunk_size, members_.size());
  grant->tokens_ = ShareFor(configured, chunk_size, members_.size());
  pool->granted.store(grant->tokens_);
  pool->Reset(grant->tokens_, false, grant->tokens_);
  // The new grant already holds its share for this member count, so this pass adjusts the other
  // files.
  RebalanceLocked();
  LogPrintf(kLogDebug, "[ReadBudget] %zu streaming files: %llu read-ahead chunks each",
            members_.size(), static_cast<unsigned long long>(grant->tokens_));
  return grant;
}

// The caller holds mutex_. When a second file joins in the example of ShareFor, the first drops
// from 9 tokens to 5 and its pool is asked to give up 4.
void ReadAheadBudget::RebalanceLocked() {
  for (Grant* g : members_) {
    const uint64_t share = ShareFor(g->configured_, g->chunk_size_, members_.size());
    if (share < g->tokens_)
      g->pool_->Withdraw(g->tokens_ - share);
    else if (share > g->tokens_)
      g->pool_->GiveSpare(share - g->tokens_);
    g->tokens_ = share;
    g->pool_->granted.store(share);
    const uint64_t cold = ColdShareFor(g->chunk_size_, members_.size());
    if (cold != g->cold_chunks_) {
      g->cold_chunks_ = cold;
      if (g->on_cold_share_)
        g->on_cold_share_(cold);
    }
  }
}

void ReadAheadBudget::Leave(Grant* grant) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Removed before the rebalance, so the count is already the smaller one and the leaving file's
  // pool is not touched again.
  members_.remove(grant);
  RebalanceLocked();
}

size_t ReadAheadBudget::Files() {
  std::lock_guard<std::mutex> lock(mutex_);
  return members_.size();
}

ReadAheadBudget::Grant::~Grant() {
  budget_->Leave(this);
}

uint64_t ReadAheadBudget::Grant::ColdChunks() const {
  std::lock_guard<std::mutex> lock(budget_->mutex_);
  return cold_chunks_;
}

void ReadAheadBudget::Grant::SetOnColdShare(std::function<void(uint64_t)> on_cold_share) {
  // Only stores the callback and does not report the present share; ColdChunks gives that.
  std::lock_guard<std::mutex> lock(budget_->mutex_);
  on_cold_share_ = std::move(on_cold_share);
}

void ReadAheadBudget::Grant::ResetPool() {
  std::lock_guard<std::mutex> lock(budget_->mutex_);
  pool_->Reset(tokens_, false, tokens_);
}

uint64_t ReadAheadBudget::Grant::Tokens() const {
  std::lock_guard<std::mutex> lock(budget_->mutex_);
  return tokens_;
}

}  // namespace tovi
