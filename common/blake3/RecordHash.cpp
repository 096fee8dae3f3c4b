// BLAKE3 digests under one process-wide lock, and the byte forms of record hashes.
#include "common/blake3/RecordHash.h"

#include <blake3.h>

#include <mutex>

namespace tovi {

namespace {

// Computes BLAKE3 digests under one process-wide mutex and converts 16-byte hashes to and from two
// big-endian 64-bit halves. Blake3Lock holds the mutex for its lifetime, and HashBlake3 takes one
// for each digest. The mutex is not recursive, so a thread that already holds a Blake3Lock must
// not call HashBlake3.
std::mutex& Blake3Mutex() {
  static std::mutex mutex;
  return mutex;
}

uint64_t ReadBigEndian(std::string_view bytes, size_t at) {
  uint64_t v = 0;
  for (size_t i = 0; i < 8; ++i) {
    const size_t k = at + i;
    // Positions past the end shift in zeros, so the two bytes 0x41 0x42 read as
    // 0x4142000000000000.
    v = (v << 8) | (k < bytes.size() ? static_cast<unsigned char>(bytes[k]) : 0u);
  }
  return v;
}

void WriteBigEndian(uint64_t v, std::string& out) {
  for (int shift = 56; shift >= 0; shift -= 8)
    out.push_back(static_cast<char>((v >> shift) & 0xff));
}

}  // namespace

Hash128 Hash128::FromBytes(std::string_view bytes) {
  return Hash128{ReadBigEndian(bytes, 0), ReadBigEndian(bytes, 8)};
}

std::string Hash128::ToBytes(const Hash128& hash) {
  std::string out;
  out.reserve(16);
  WriteBigEndian(hash.high, out);
  WriteBigEndian(hash.low, out);
  return out;
}

Blake3Lock::Blake3Lock() { Blake3Mutex().lock(); }
Blake3Lock::~Blake3Lock() { Blake3Mutex().unlock(); }

std::string HashBlake3(std::string_view text, size_t out_length) {
  const size_t nul = text.find('\0');
  if (nul != std::string_view::npos)
    text = text.substr(0, nul);
  std::string out(out_length, '\0');
  Blake3Lock lock;
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, text.data(), text.size());
  blake3_hasher_finalize(&hasher, reinterpret_cast<uint8_t*>(out.data()), out_length);
  return out;
}

}  // namespace tovi
