// Small text helpers of tovimgr. Thread-safe (pure functions).
#pragma once

#include <cctype>
#include <string>
#include <string_view>

namespace tovi::mgr {

// Without white space at both ends.
inline std::string Trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos)
    return "";
  const auto last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

inline std::string Lower(std::string text) {
  for (auto& c : text)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace tovi::mgr
