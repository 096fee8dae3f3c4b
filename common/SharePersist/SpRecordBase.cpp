// Clock, expiry classes and the atomic expiry operations of the record header.
#include "common/SharePersist/SpRecordBase.h"

#include <atomic>
#include <ctime>

namespace tovi {
namespace {

// Supplies the millisecond wall clock, the durations of the expiry classes and the atomic changes
// of a record's expiry word. SetExpiryClass looks up a duration scaled by the process-wide base
// unit and hands it to RenewExpiry, which swaps in the new time and judges the old one. Records
// hold absolute times, so a changed base unit leaves expiries already written as they are.
std::atomic<uint64_t> g_base_unit{60000};
std::atomic<bool> g_base_unit_set{false};

uint64_t Exchange(uint64_t& word, uint64_t value) {
  return std::atomic_ref<uint64_t>(word).exchange(value);
}

}  // namespace

uint64_t Now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  // Truncate to microseconds first, then to milliseconds, as the clock is defined.
  uint64_t micros =
      static_cast<uint64_t>(ts.tv_sec) * 1000000ULL + static_cast<uint64_t>(ts.tv_nsec) / 1000ULL;
  return micros / 1000ULL;
}

uint64_t ExpiresIn(uint64_t duration_ms) {
  return Now() + duration_ms;
}

void SetExpiryBaseUnit(uint64_t milliseconds) {
  g_base_unit.store(milliseconds);
  g_base_unit_set.store(true);
}
bool ExpiryBaseUnitSet() {
  return g_base_unit_set.load();
}
uint64_t ExpiryBaseUnit() {
  return g_base_unit.load();
}

// The class number is not a general multiplier: with the default unit, class 1 lasts 60 ms and
// class 200 lasts 600000 ms. Unlisted numbers get one unit.
uint64_t ExpiryForClass(int64_t expiry_class) {
  const uint64_t b = g_base_unit.load();
  switch (expiry_class) {
    case 0:
      return 0;
    case 1:
      return b / 1000;
    case 10:
      return b / 100;
    case 50:
      return b / 10;
    case 200:
      return b * 10;
    case 1000:
      return b * 100;
    case 1440:
      return b * 1440;
    case 10000:
      return b * 1000;
    case 14400:
      return b * 4000;
    case 432000:
      return b * 40000;
    case 5184000:
      return b * 500000;
    case -1:
      return ~uint64_t{0};
    default:
      return b;
  }
}

bool SpRecordBase::IsExpiredAt(uint64_t time) const {
  const uint64_t e = LoadExpiry();
  return e == 0 || e < time;
}

uint64_t SpRecordBase::LoadExpiry() const {
  // atomic_ref needs a non-const object, hence the cast; the load writes nothing.
  return std::atomic_ref<uint64_t>(const_cast<uint64_t&>(expiry)).load();
}

void SpRecordBase::SetExpiryAt(uint64_t time) {
  Exchange(expiry, time);
}
void SpRecordBase::SetExpiryAfter(uint64_t duration_ms) {
  Exchange(expiry, Now() + duration_ms);
}

bool SpRecordBase::RenewExpiry(uint64_t duration_ms) {
  const uint64_t now = Now();
  // Saturate: the "never" class must not wrap into the past.
  const uint64_t until = duration_ms > ~uint64_t{0} - now ? ~uint64_t{0} : now + duration_ms;
  const uint64_t previous = Exchange(expiry, until);
  // The margin is 6000 ms by default. Because the exchange returns the value it replaced, when
  // several callers renew a due record for longer than the margin, only the first gets true.
  return previous < now + ExpiryBaseUnit() / 10;
}

bool SpRecordBase::SetExpiryClass(int64_t expiry_class) {
  return RenewExpiry(ExpiryForClass(expiry_class));
}

}  // namespace tovi
