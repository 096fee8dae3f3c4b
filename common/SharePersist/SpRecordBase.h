// The common header of every record in the record store, the store's clock and the expiry
// classes. Records live in place inside the store's memory map; their expiry word is changed
// by atomic exchange so that concurrent readers see either the old or the new value.
#pragma once

#include <cstdint>

namespace tovi {

namespace HideEnum {
// Transaction id of a metadata operation. kNoTransID means "none".
using LxTransID = uint64_t;
inline constexpr LxTransID kNoTransID = 1;
}  // namespace HideEnum

// Class ids (the low 24 bits of objectClass) and the bits around them.
inline constexpr uint32_t kSpClassStaticEngine = 1;
inline constexpr uint32_t kSpClassDirRecord = 0x100103;
inline constexpr uint32_t kSpClassFileValue = 0x100201;
inline constexpr uint32_t kSpExpirableBit = 0x100000;
inline constexpr uint32_t kSpClassMask = 0xFFFFFF;
inline constexpr uint32_t kSpStateDead = 3;

// Milliseconds since 1970-01-01 UTC (wall clock, truncated).
uint64_t Now();
// Now() + duration.
uint64_t ExpiresIn(uint64_t duration_ms);
// The duration of an expiry class in milliseconds (multiples of the base unit).
uint64_t ExpiryForClass(int64_t expiry_class);
// Process-wide base unit of the expiry classes, default 60000 ms. Thread-safe (atomic).
void SetExpiryBaseUnit(uint64_t milliseconds);
uint64_t ExpiryBaseUnit();
// True once SetExpiryBaseUnit was called.
bool ExpiryBaseUnitSet();

// The first 24 bytes of every record (little-endian on disk, host order here: x86-64 and
// aarch64 Linux are little-endian). Not thread-safe except the expiry operations, which are
// atomic on the expiry word.
struct SpRecordBase {
  uint32_t objectClass;
  uint32_t maxRecordSize;
  uint64_t prepareLxTransID;
  uint64_t expiry;

  uint32_t ClassId() const { return objectClass & kSpClassMask; }
  uint32_t State() const { return (objectClass >> 24) & 0xF; }
  bool IsDead() const { return State() == kSpStateDead; }
  bool IsExpirable() const { return (ClassId() & kSpExpirableBit) != 0; }

  // True when the expiry is 0 or lies before `time`.
  bool IsExpiredAt(uint64_t time) const;
  bool IsExpiredNow() const { return IsExpiredAt(Now()); }
  void SetExpiryAt(uint64_t time);
  void SetExpiryAfter(uint64_t duration_ms);
  // expiry := now + ExpiryForClass(class) / now + duration. True when the previous expiry was
  // below now + base / 10 (expired or about to expire).
  bool SetExpiryClass(int64_t expiry_class);
  bool RenewExpiry(uint64_t duration_ms);
  uint64_t LoadExpiry() const;
};
static_assert(sizeof(SpRecordBase) == 24, "record header is a file format");

}  // namespace tovi
