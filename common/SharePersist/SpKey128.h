// 128-bit record keys of the record store, derived from a record type and a path with
// CityHash128 (version 1.1). Keys are stored as 16 bytes: the first 64-bit half in bytes 0-7,
// the second in bytes 8-15, each little-endian. The all-zero key is reserved for the store's
// own engine record and is never derived from a path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tovi {

// A plain value; thread-safe to copy and compare.
struct SpKey128 {
  uint64_t first = 0;
  uint64_t second = 0;

  // The key of `path` for record type `type`. For the directory-record type the path is split
  // at its last "/" (a final "/" belongs to the last element): see FromTwoParts.
  static SpKey128 FromPath(uint32_t type, const char* path, size_t length);
  static SpKey128 FromPath(uint32_t type, std::string_view path) {
    return FromPath(type, path.data(), path.size());
  }
  // Key from a parent part and a last element; an empty second part folds nothing in.
  static SpKey128 FromTwoParts(uint32_t type, const char* first_part, size_t first_length,
                               const char* second_part, size_t second_length);
  static SpKey128 FromBytes(const void* bytes16);
  void ToBytes(void* bytes16) const;

  bool IsZero() const { return first == 0 && second == 0; }
  // 32 lower-case hexadecimal digits of the stored bytes.
  std::string ToHex() const;
  // Order of the stored 16-byte form (memcmp order), which is the table's key order.
  int Compare(const SpKey128& other) const;
  bool operator==(const SpKey128& other) const = default;
};

// CityHash128 v1.1 of `length` bytes as (low 64 bits, high 64 bits).
struct SpHash128 {
  uint64_t low;
  uint64_t high;
};
SpHash128 CityHash128Of(const void* data, size_t length);

}  // namespace tovi
