// Small helpers shared by the .cpp files of the attribute library.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace tovi::attributes_internal {

inline uint64_t NowSeconds() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

// The path with one "/" at its end ("/" for an empty path).
inline std::string WithSlash(std::string path) {
  if (path.empty() || path.back() != '/')
    path.push_back('/');
  return path;
}

}  // namespace tovi::attributes_internal
