// The read-ahead budget of one streamer, in download tokens: one token allows one more chunk to
// be scheduled and not yet consumed.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

namespace tovi {

// Thread-safe. `available` counts the tokens no segment holds yet. The spare count, free for
// any segment to take, is never negative: tokens handed out beyond the configured count are
// kept as a separate debt that returned tokens pay off first, so read-ahead stays bounded.
class DownloadTokenPool {
 public:
  // spare 0, no debt, available = configured, reserved 0; then the reserve carve-out when
  // `reserve` (TOVI_GW_PRE set).
  void Init(uint64_t configured, bool reserve);
  // available = n; spare = configured - n when `adjust` and n differs (a debt when n is
  // larger), else 0; then the reserve carve-out.
  void Reset(uint64_t n, bool adjust, uint64_t configured);

  // Takes the whole spare count (0 when there is none).
  uint64_t TakeSpare();
  // Returns tokens: they pay off the debt first, the rest becomes spare.
  void GiveSpare(uint64_t count);
  // Hands out `count` tokens beyond the budget, owed as debt; returns `count`.
  uint64_t Borrow(uint64_t count);
  // Pays up to `count` tokens off the debt; returns how many it paid.
  uint64_t PayDebt(uint64_t count);
  uint64_t Spare() const;
  uint64_t Debt() const;
  // Lowers the budget by `count` tokens: taken from the available count first, then from the
  // spare count, the rest owed as debt (returned tokens then pay it off before any segment
  // gets them again, so read-ahead shrinks as its chunks are read).
  void Withdraw(uint64_t count);

  // The read-ahead budget this pool stands for now (its share of the process-wide budget when
  // it has one); 0: none set, the caller's configured count applies.
  std::atomic<uint64_t> granted{0};

  std::atomic<uint64_t> available{0};
  std::atomic<uint64_t> reserved{0};
  bool reserveEnabled = false;

 private:
  void CarveOutReserve();

  mutable std::mutex mutex_;  // guards spare_ and debt_
  uint64_t spare_ = 0;
  uint64_t debt_ = 0;
};

}  // namespace tovi
