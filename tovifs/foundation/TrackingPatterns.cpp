// Parsing and matching of the debug-tracking patterns.
#include "tovifs/foundation/TrackingPatterns.h"

namespace tovi {

std::vector<std::string> ParseTrackingPatterns(const char* debug, const char* value) {
  std::vector<std::string> patterns;
  if (debug == nullptr || *debug == '\0' || value == nullptr) {
    return patterns;
  }
  const std::string_view text = value;
  size_t start = 0;
  // `start` may equal the size after a trailing ':'. The piece is then empty, no further ':' is
  // found and the loop breaks, so "a:" gives only "a".
  while (start <= text.size()) {
    const size_t colon = text.find(':', start);
    const size_t end = colon == std::string_view::npos ? text.size() : colon;
    const std::string_view piece = text.substr(start, end - start);
    if (!piece.empty()) {
      patterns.emplace_back(piece);
      const bool plain =
          piece.find('/') == std::string_view::npos && piece.front() != '*' && piece.back() != '*';
      if (plain && colon != std::string_view::npos && text.substr(colon + 1, 2) == "//") {
        const size_t next = text.find(':', colon + 1);
        const size_t rest_end = next == std::string_view::npos ? text.size() : next;
        patterns.push_back(std::string(piece) + std::string(text.substr(colon, rest_end - colon)));
      }
    }
    if (colon == std::string_view::npos) {
      break;
    }
    start = colon + 1;
  }
  return patterns;
}

bool MatchesTrackingPattern(std::string_view path, std::string_view pattern) {
  // The length check also keeps the subtraction for a leading '*' from wrapping below zero.
  if (pattern.empty() || path.size() < pattern.size()) {
    return false;
  }
  // The leading '*' is tested first, so in "*x*" the last '*' is an ordinary character and the
  // path must end with "x*".
  if (pattern.front() == '*') {
    return path.substr(path.size() - (pattern.size() - 1)) == pattern.substr(1);
  }
  if (pattern.back() == '*') {
    return path.substr(0, pattern.size() - 1) == pattern.substr(0, pattern.size() - 1);
  }
  return path == pattern;
}

bool MatchesAnyTrackingPattern(std::string_view path, const std::vector<std::string>& patterns) {
  for (const std::string& pattern : patterns) {
    if (MatchesTrackingPattern(path, pattern)) {
      return true;
    }
  }
  return false;
}

}  // namespace tovi
