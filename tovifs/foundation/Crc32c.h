// CRC-32C (Castagnoli, reflected polynomial 0x82F63B78), as iSCSI uses it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tovi {

// Extends `crc` (0 to start) over `data`. Thread-safe.
uint32_t Crc32cExtend(uint32_t crc, const void* data, size_t size);
// The same without the processor's instruction (a table a byte at a time).
uint32_t Crc32cExtendPortable(uint32_t crc, const void* data, size_t size);
inline uint32_t Crc32c(std::string_view data) { return Crc32cExtend(0, data.data(), data.size()); }

}  // namespace tovi
