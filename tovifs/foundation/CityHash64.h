// CityHash64 (version 1.1): the 64-bit hash that inode numbers of cloud paths are made of.
// No installed package exports it, so it lives here; the published v1.1 vectors check it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tovi {

// The CityHash64 v1.1 value of `length` bytes at `data`. Pure function, thread-safe.
uint64_t CityHash64(const char* data, size_t length);
inline uint64_t CityHash64(std::string_view text) { return CityHash64(text.data(), text.size()); }

}  // namespace tovi
