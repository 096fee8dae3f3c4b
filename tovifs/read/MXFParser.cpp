/*
 * Turns raw bytes into an MXFHeaderInfo in stages that share only that struct. Parse searches for
 * the header pack and fills in the offsets and the guessed index window. ClipToObject then trims
 * that window to the real object, and ParseIndexTable adds the edit unit size from a buffer
 * holding an index segment. The last two refuse a struct that Parse has not marked valid.
 */
#include "tovifs/read/MXFParser.h"

#include <cstring>

#include "tovifs/foundation/ProcessLogger.h"

namespace tovi {
namespace {

const unsigned char kHeaderPackKey[16] = {0x06, 0x0E, 0x2B, 0x34, 0x02, 0x05, 0x01, 0x01,
                                          0x0D, 0x01, 0x02, 0x01, 0x01, 0x02, 0x04, 0x00};
const unsigned char kIndexSegmentKey[16] = {0x06, 0x0E, 0x2B, 0x34, 0x02, 0x53, 0x01, 0x01,
                                            0x0D, 0x01, 0x02, 0x01, 0x01, 0x10, 0x01, 0x00};

// Big-endian read of at most 8 bytes, so 01 02 gives 258. It checks no bounds: callers must have
// proved that the bytes exist.
uint64_t Be(const unsigned char* p, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i)
    v = (v << 8) | p[i];
  return v;
}

bool Find(const unsigned char* data, size_t limit, const unsigned char* key, size_t& at) {
  if (limit < 16)
    return false;
  for (size_t p = 0; p + 16 <= limit; ++p) {
    if (memcmp(data + p, key, 16) == 0) {
      at = p;
      return true;
    }
  }
  return false;
}

}  // namespace

// A first byte below 0x80 is the length itself; otherwise its low 7 bits count the length bytes
// that follow. For example, 83 00 10 00 gives length 4096 and field 4.
bool MXFParser::ReadBERLength(const unsigned char* data, size_t size, size_t p, uint64_t& length,
                              size_t& field) {
  if (p >= size)
    return false;
  if (data[p] < 0x80) {
    length = data[p];
    field = 1;
    return true;
  }
  const size_t n = data[p] & 0x7F;
  // A count of 0 carries no length, and more than 8 bytes would not fit in 64 bits.
  if (n < 1 || n > 8 || p + 1 + n > size)
    return false;
  length = Be(data + p + 1, static_cast<int>(n));
  field = n + 1;
  return true;
}

MXFHeaderInfo MXFParser::Parse(const unsigned char* data, size_t size) {
  MXFHeaderInfo info;
  if (data == nullptr || size < 100) {
    LogPrintf(kLogDebug, "[MXFParser] not enough data (size=%zu)", size);
    return info;
  }
  size_t p = 0;
  // The cap lets a key start no later than byte 65536.
  if (!Find(data, size < 65552 ? size : 65552, kHeaderPackKey, p)) {
    LogPrintf(kLogDebug, "[MXFParser] Header Partition Pack not found");
    return info;
  }
  uint64_t length = 0;
  size_t field = 0;
  if (p + 77 > size) {
    LogPrintf(kLogDebug, "[MXFParser] Failed to parse Header Partition Pack");
    return info;
  }
  if (!ReadBERLength(data, size, p + 16, length, field)) {
    LogPrintf(kLogDebug, "[MXFParser] Failed to parse BER length");
    LogPrintf(kLogDebug, "[MXFParser] Failed to parse Header Partition Pack");
    return info;
  }
  const unsigned char* v = data + p + 16 + field;  // at most p + 25; the reads end below p + 77
  info.kag_size = static_cast<uint32_t>(Be(v + 4, 4));
  info.footer_partition = Be(v + 24, 8);
  info.header_byte_count = Be(v + 32, 8);
  info.index_byte_count = Be(v + 40, 8);
  info.index_offset = info.header_byte_count & ~uint64_t{0xFFF};
  // Rounding the offset down costs up to 4095 bytes, so the window grows by 4096. A count of 10000
  // gives offset 8192 and an end at 143360, still over 131072 bytes past the count.
  info.index_read_length = (info.header_byte_count % 4096) == 0 ? 131072 : 135168;
  info.valid = true;
  LogPrintf(kLogDebug,
            "[MXFParser] Successfully parsed MXF header - footer_offset=%llu, "
            "header_byte_count=%llu, index_offset=%llu",
            static_cast<unsigned long long>(info.footer_partition),
            static_cast<unsigned long long>(info.header_byte_count),
            static_cast<unsigned long long>(info.index_offset));
  return info;
}

// Every false return leaves info untouched. True with a zero count means the segment held no
// matching tag; buffer_offset serves only the log line.
bool MXFParser::ParseIndexTable(const unsigned char* data, size_t size, uint64_t buffer_offset,
                                MXFHeaderInfo& info) {
  if (data == nullptr || size == 0) {
    LogPrintf(kLogDebug, "[MXFParser] ParseIndexTable: Invalid data buffer");
    return false;
  }
  if (!info.valid) {
    LogPrintf(kLogDebug, "[MXFParser] ParseIndexTable: Metadata not valid - call Parse() first");
    return false;
  }
  if (info.edit_unit_byte_count != 0)
    return true;
  size_t i = 0;
  if (!Find(data, size, kIndexSegmentKey, i)) {
    LogPrintf(kLogDebug, "[MXFParser] ParseIndexTable: Index Table Segment not found in buffer");
    return false;
  }
  LogPrintf(kLogTrace, "[MXFParser] ParseIndexTable: Found Index Table Segment at offset %llu",
            static_cast<unsigned long long>(buffer_offset + i));
  // Key and longest length field take 25 bytes, so size - value below cannot wrap.
  if (i + 37 > size)
    return false;
  uint64_t length = 0;
  size_t field = 0;
  if (!ReadBERLength(data, size, i + 16, length, field))
    return false;
  const size_t value = i + 16 + field;
  // Compared by subtraction because value + length could overflow with a huge declared length.
  if (length > size - value) {
    LogPrintf(kLogDebug, "[MXFParser] Index Table Segment extends beyond buffer");
    return false;
  }
  const size_t end = value + static_cast<size_t>(length);
  uint32_t eubc = 0;
  // Each item is a 2-byte tag, a 2-byte size and its value. The size check keeps at from passing
  // end, so end - at cannot wrap.
  for (size_t at = value; end - at >= 4;) {
    const uint32_t tag = static_cast<uint32_t>(Be(data + at, 2));
    const size_t n = static_cast<size_t>(Be(data + at + 2, 2));
    if (n > end - at - 4) {
      LogPrintf(kLogDebug, "[MXFParser] LocalTag 0x%04X value extends beyond segment", tag);
      return false;
    }
    if (tag == 0x3F05 && n == 4)
      eubc = static_cast<uint32_t>(Be(data + at + 4, 4));
    at += 4 + n;
  }
  info.edit_unit_byte_count = eubc;
  // Stays 0 when the footer offset is smaller than one edit unit, where the subtraction would
  // wrap.
  info.last_edit_unit_offset =
      eubc != 0 && info.footer_partition >= eubc ? info.footer_partition - eubc : 0;
  return true;
}

bool MXFParser::ClipToObject(MXFHeaderInfo& info, uint64_t object_size) {
  if (!info.valid || info.index_offset >= object_size || info.footer_partition > object_size)
    return false;
  // With offset 8192 and an object of 100000 bytes, a 135168-byte window shrinks to 91808.
  if (info.index_read_length > object_size - info.index_offset)
    info.index_read_length = object_size - info.index_offset;
  return true;
}

}  // namespace tovi
