// Key derivation of the record store (CityHash128 v1.1 through libfarmhash's fingerprint,
// which is bit-exact CityHash128 1.1).
#include "common/SharePersist/SpKey128.h"

#include <farmhash.h>

#include <cstring>

#include "common/SharePersist/SpRecordBase.h"

namespace tovi {
namespace {

// Derives a record's 16-byte key by XORing separate hashes. The type is hashed as four bytes in a
// fixed order, the path or its parent part supplies the full 128 bits, and a last element, if any,
// is folded to 64 bits that enter the second half only. FromPath chooses the split and
// FromTwoParts takes it ready-made; both end in Combine, so equal splits give equal keys. Changing
// any hash or the split would leave records already stored under their old keys unfindable.
SpHash128 TypeHash(uint32_t type) {
  unsigned char bytes[4] = {static_cast<unsigned char>(type), static_cast<unsigned char>(type >> 8),
                            static_cast<unsigned char>(type >> 16),
                            static_cast<unsigned char>(type >> 24)};
  return CityHash128Of(bytes, sizeof(bytes));
}

SpKey128 Combine(const SpHash128& t, const SpHash128& h, uint64_t fold) {
  SpKey128 key;
  key.first = t.low ^ h.low;
  key.second = t.high ^ h.high ^ fold;
  // A path must never land on the engine record's key; the chance is 2^-128, but the
  // reservation is absolute.
  if (key.IsZero()) {
    key.second = 1;
  }
  return key;
}

// Gives 0 for an empty part, so a two-part key without a last element equals the one-part key
// FromPath builds for the same text.
uint64_t Fold(const char* part, size_t length) {
  if (length == 0) {
    return 0;
  }
  SpHash128 e = CityHash128Of(part, length);
  return e.low ^ e.high;
}

}  // namespace

SpHash128 CityHash128Of(const void* data, size_t length) {
  util::uint128_t h = util::Fingerprint128(static_cast<const char*>(data), length);
  return SpHash128{util::Uint128Low64(h), util::Uint128High64(h)};
}

SpKey128 SpKey128::FromPath(uint32_t type, const char* path, size_t length) {
  if (path == nullptr) {
    length = 0;
    path = "";
  }
  if (type == kSpClassDirRecord && length > 0) {
    // The last "/" among positions 0 .. length-2: a final "/" stays with the last element.
    for (size_t i = length - 1; i-- > 0;) {
      // For "a/b/" the scan starts at index 2 and splits into "a" and "b/"; the separating slash
      // is in neither part. For "/" nothing is scanned and the whole text is hashed below.
      if (path[i] == '/') {
        return FromTwoParts(type, path, i, path + i + 1, length - i - 1);
      }
    }
  }
  return Combine(TypeHash(type), CityHash128Of(path, length), 0);
}

SpKey128 SpKey128::FromTwoParts(uint32_t type, const char* first_part, size_t first_length,
                                const char* second_part, size_t second_length) {
  if (first_part == nullptr) {
    first_part = "";
    first_length = 0;
  }
  if (second_part == nullptr) {
    second_part = "";
    second_length = 0;
  }
  return Combine(TypeHash(type), CityHash128Of(first_part, first_length),
                 Fold(second_part, second_length));
}

SpKey128 SpKey128::FromBytes(const void* bytes16) {
  const unsigned char* b = static_cast<const unsigned char*>(bytes16);
  SpKey128 key;
  for (int i = 7; i >= 0; --i) {
    key.first = (key.first << 8) | b[i];
    key.second = (key.second << 8) | b[8 + i];
  }
  return key;
}

void SpKey128::ToBytes(void* bytes16) const {
  unsigned char* b = static_cast<unsigned char*>(bytes16);
  for (int i = 0; i < 8; ++i) {
    b[i] = static_cast<unsigned char>(first >> (8 * i));
    b[8 + i] = static_cast<unsigned char>(second >> (8 * i));
  }
}

std::string SpKey128::ToHex() const {
  unsigned char b[16];
  ToBytes(b);
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (unsigned char c : b) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0xF]);
  }
  return out;
}

// Comparing the halves as integers would give another order: first = 256 is stored as 00 01 and
// sorts before first = 1, stored as 01 00.
int SpKey128::Compare(const SpKey128& other) const {
  unsigned char a[16];
  unsigned char b[16];
  ToBytes(a);
  other.ToBytes(b);
  return std::memcmp(a, b, sizeof(a));
}

}  // namespace tovi
