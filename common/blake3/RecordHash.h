// Record hashes: 128-bit values (the first 16 bytes of a BLAKE3 digest) that name attribute
// records and key the consolidation maps, their shortened forms, and the BLAKE3 digest itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tovi {

// A plain value; thread-safe to copy and compare.
struct Hash128 {
  uint64_t high = 0;
  uint64_t low = 0;

  // Bytes 0-7 big-endian give `high`, bytes 8-15 big-endian give `low`; later bytes are
  // ignored. Requires at least 16 bytes; a shorter string reads as if padded with zeros.
  static Hash128 FromBytes(std::string_view bytes);
  // The 16-byte form: `high` then `low`, each big-endian. Inverse of FromBytes.
  static std::string ToBytes(const Hash128& hash);

  bool operator==(const Hash128&) const = default;
  // Unsigned order of the high half, then the low half.
  bool operator<(const Hash128& other) const {
    return high != other.high ? high < other.high : low < other.low;
  }
};

// The first `bits` bits (1..128) of a hash, most significant bit of `high` first.
struct TruncatedHash {
  Hash128 hash;
  uint8_t bits = 128;

  bool operator==(const TruncatedHash&) const = default;
  // By the high half, then the low half, then the length (shorter first).
  bool operator<(const TruncatedHash& other) const {
    if (hash.high != other.hash.high)
      return hash.high < other.hash.high;
    if (hash.low != other.hash.low)
      return hash.low < other.hash.low;
    return bits < other.bits;
  }
};

// `out_length` bytes of the BLAKE3 digest (extendable output) of `text` up to its first zero
// byte. Thread-safe: every computation holds the process-wide BLAKE3 lock.
std::string HashBlake3(std::string_view text, size_t out_length);

// The process-wide BLAKE3 lock, for code that runs the hasher itself. Hold it from hasher
// initialisation until the output has been read.
class Blake3Lock {
 public:
  Blake3Lock();
  ~Blake3Lock();
  Blake3Lock(const Blake3Lock&) = delete;
  Blake3Lock& operator=(const Blake3Lock&) = delete;
};

}  // namespace tovi
