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

// `text` safe to print on a terminal, on one line: printable ASCII as it is, a backslash
// doubled, every other byte (control characters, newlines, bytes of non-ASCII letters) as
// \xHH.
inline std::string EscapedForDisplay(std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\\') {
      out += "\\\\";
    } else if (c >= 0x20 && c < 0x7f) {
      out.push_back(ch);
    } else {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// Whether `name` is a bucket (or container) name the provider allows, as a listing must
// return it: "s3" (3 to 255 letters, digits, dots, hyphens and underscores, starting and ending
// with a letter or digit: the older us-east-1 rules, which S3-compatible services keep), "gs"
// (3 to 222 lower-case letters, digits, dots, hyphens and underscores, starting and ending with
// a letter or digit, dot-separated parts up to 63) or "az" (3 to 63 lower-case letters, digits
// and single hyphens, starting and ending with a letter or digit, or one of the service's own
// "$root", "$logs" and "$web"). No name holds "..".
inline bool IsValidBucketName(const std::string& provider, const std::string& name) {
  auto alnum = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  auto lower_alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (name.size() < 3 || name.find("..") != std::string::npos)
    return false;
  if (provider == "az") {
    if (name == "$root" || name == "$logs" || name == "$web")
      return true;
    if (name.size() > 63 || !lower_alnum(name.front()) || !lower_alnum(name.back()) ||
        name.find("--") != std::string::npos)
      return false;
    for (const char c : name)
      if (!lower_alnum(c) && c != '-')
        return false;
    return true;
  }
  const bool gs = provider == "gs";
  if (!gs && provider != "s3")
    return false;
  if (name.size() > (gs ? 222u : 255u) || !alnum(name.front()) || !alnum(name.back()))
    return false;
  size_t part = 0;
  for (const char c : name) {
    const bool upper = c >= 'A' && c <= 'Z';
    if (gs && upper)
      return false;
    if (!alnum(c) && c != '.' && c != '-' && c != '_')
      return false;
    part = c == '.' ? 0 : part + 1;
    if (gs && part > 63)
      return false;
  }
  return true;
}

}  // namespace tovi::mgr
