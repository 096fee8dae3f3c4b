// CRC-32C: the processor's crc32 instruction where it has one (SSE 4.2), else a table built at
// compile time.
#include "tovifs/foundation/Crc32c.h"

#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

namespace tovi {
namespace {

constexpr std::array<uint32_t, 256> MakeTable() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) {
      c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
    }
    table[i] = c;
  }
  return table;
}

constexpr std::array<uint32_t, 256> kTable = MakeTable();

// On the inverted register.
uint32_t TableExtend(uint32_t c, const uint8_t* p, size_t size) {
  for (size_t i = 0; i < size; ++i) {
    c = kTable[(c ^ p[i]) & 0xFF] ^ (c >> 8);
  }
  return c;
}

#if defined(__x86_64__)
// On the inverted register: eight bytes an instruction, three independent streams over the
// long stretches (the instruction's latency is three cycles, its throughput one), joined by
// advancing the earlier streams' registers over the bytes that follow them.
__attribute__((target("sse4.2"))) uint64_t Crc8(uint64_t c, const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return _mm_crc32_u64(c, v);
}

// a * b modulo the polynomial, reflected (bit 31 is x^0).
constexpr uint32_t MultiplyModP(uint32_t a, uint32_t b) {
  uint32_t product = 0;
  for (int i = 0; i < 32; ++i) {
    if (a & 0x80000000u)
      product ^= b;
    a <<= 1;
    b = (b & 1) ? (b >> 1) ^ 0x82F63B78u : b >> 1;
  }
  return product;
}

// x^(8 * bytes) modulo the polynomial: what a register is multiplied by to advance it over
// `bytes` zero bytes.
constexpr uint32_t ZerosOperator(size_t bytes) {
  uint32_t power = 0x80000000u;   // x^0
  uint32_t square = 0x00800000u;  // x^8
  while (bytes > 0) {
    if (bytes & 1)
      power = MultiplyModP(power, square);
    square = MultiplyModP(square, square);
    bytes >>= 1;
  }
  return power;
}

constexpr size_t kBlock = 8192;  // bytes of each of the three streams
constexpr uint32_t kOverOneBlock = ZerosOperator(kBlock);
constexpr uint32_t kOverTwoBlocks = ZerosOperator(2 * kBlock);

__attribute__((target("sse4.2"))) uint32_t HardwareExtend(uint32_t c32, const uint8_t* p,
                                                          size_t size) {
  uint64_t c = c32;
  while (size > 0 && (reinterpret_cast<uintptr_t>(p) & 7) != 0) {
    c = _mm_crc32_u8(static_cast<uint32_t>(c), *p++);
    --size;
  }
  while (size >= 3 * kBlock) {
    uint64_t b = 0;
    uint64_t d = 0;
    const uint8_t* const end = p + kBlock;
    for (const uint8_t* q = p; q < end; q += 8) {
      c = Crc8(c, q);
      b = Crc8(b, q + kBlock);
      d = Crc8(d, q + 2 * kBlock);
    }
    // crc(A B C) = shift(crc(A), |B C|) ^ shift(crc0(B), |C|) ^ crc0(C), where crc0 starts
    // from a zero register.
    c = MultiplyModP(static_cast<uint32_t>(c), kOverTwoBlocks) ^
        MultiplyModP(static_cast<uint32_t>(b), kOverOneBlock) ^ static_cast<uint32_t>(d);
    p += 3 * kBlock;
    size -= 3 * kBlock;
  }
  while (size >= 8) {
    c = Crc8(c, p);
    p += 8;
    size -= 8;
  }
  while (size > 0) {
    c = _mm_crc32_u8(static_cast<uint32_t>(c), *p++);
    --size;
  }
  return static_cast<uint32_t>(c);
}

const bool kHasSse42 = __builtin_cpu_supports("sse4.2");
#endif

}  // namespace

uint32_t Crc32cExtend(uint32_t crc, const void* data, size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
#if defined(__x86_64__)
  if (kHasSse42)
    return ~HardwareExtend(~crc, p, size);
#endif
  return ~TableExtend(~crc, p, size);
}

uint32_t Crc32cExtendPortable(uint32_t crc, const void* data, size_t size) {
  return ~TableExtend(~crc, static_cast<const uint8_t*>(data), size);
}

}  // namespace tovi
