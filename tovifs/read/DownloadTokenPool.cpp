// The download-token budget.
#include "tovifs/read/DownloadTokenPool.h"

#include <algorithm>

namespace tovi {

// Keeps a token budget as atomic available and reserved counts, plus spare and debt under one
// mutex. Init and Reset set the starting counts and finish with the reserve carve-out; returned
// tokens clear debt before they become spare. Init writes the plain reserveEnabled flag, so it
// must run before other threads use the pool.
void DownloadTokenPool::Init(uint64_t configured, bool reserve) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    spare_ = 0;
    debt_ = 0;
  }
  available.store(configured);
  reserved.store(0);
  reserveEnabled = reserve;
  CarveOutReserve();
}

void DownloadTokenPool::Reset(uint64_t n, bool adjust, uint64_t configured) {
  available.store(n);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    spare_ = 0;
    debt_ = 0;
    if (adjust && n != configured) {
      // With 50 configured, n = 30 leaves 20 spare, while n = 60 leaves a debt of 10.
      if (configured > n) {
        spare_ = configured - n;
      } else {
        debt_ = n - configured;
      }
    }
  }
  CarveOutReserve();
}

void DownloadTokenPool::CarveOutReserve() {
  if (!reserveEnabled) {
    return;
  }
  const uint64_t now = available.load();
  // A tenth, held within 4 to 24: 100 gives 10, 20 gives 4, 500 gives 24. A count of 4 or less is
  // reserved whole.
  const uint64_t want = std::min<uint64_t>(std::max<uint64_t>(now / 10, 4), 24);
  if (want >= now) {
    reserved.store(now);
    available.store(0);
  } else {
    reserved.store(want);
    available.fetch_sub(want);
  }
}

uint64_t DownloadTokenPool::TakeSpare() {
  std::lock_guard<std::mutex> lock(mutex_);
  const uint64_t taken = spare_;
  spare_ = 0;
  return taken;
}

void DownloadTokenPool::GiveSpare(uint64_t count) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A debt of 5 and 8 returned tokens leave no debt and 3 spare.
  const uint64_t paid = std::min(count, debt_);
  debt_ -= paid;
  spare_ += count - paid;
}

uint64_t DownloadTokenPool::PayDebt(uint64_t count) {
  std::lock_guard<std::mutex> lock(mutex_);
  const uint64_t paid = std::min(count, debt_);
  debt_ -= paid;
  return paid;
}

uint64_t DownloadTokenPool::Spare() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return spare_;
}

uint64_t DownloadTokenPool::Debt() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return debt_;
}

void DownloadTokenPool::Withdraw(uint64_t count) {
  uint64_t have = available.load();
  uint64_t take = 0;
  do {
    // A failed exchange reloads have, so take is worked out again. With 5 available, 2 spare and a
    // count of 10, debt grows by 3.
    take = std::min(have, count);
  } while (take != 0 && !available.compare_exchange_weak(have, have - take));
  count -= take;
  std::lock_guard<std::mutex> lock(mutex_);
  const uint64_t from_spare = std::min(count, spare_);
  spare_ -= from_spare;
  debt_ += count - from_spare;
}

uint64_t DownloadTokenPool::Borrow(uint64_t count) {
  std::lock_guard<std::mutex> lock(mutex_);
  debt_ += count;
  return count;
}

}  // namespace tovi
