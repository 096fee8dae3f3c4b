// Detection of numbered file names.
#include "tovifs/metadata/SequentialNameDetector.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace tovi {

// Holds the latest pushed paths and tells whether they count up one by one under one prefix. Push
// and IsNumberedSequence lock the window; the splitting methods read only the constant pattern, so
// they can run while that lock is held.
SequentialNameDetector::SequentialNameDetector(int window_size)
    : window_size_(window_size > 0 ? static_cast<size_t>(window_size) : 1),
      pattern_("(.*?)(\\d+)(\\.\\w+)", std::regex::ECMAScript) {}

void SequentialNameDetector::Push(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (window_.size() >= window_size_) {
    window_.pop_front();
  }
  window_.push_back(path);
}

// The lazy prefix leaves the whole digit run to the number: frame0012.dpx gives "frame" and 12.
bool SequentialNameDetector::SplitNumberedName(const std::string& name, std::string* prefix,
                                               int32_t* number) const {
  std::smatch match;
  if (!std::regex_match(name, match, pattern_)) {
    return false;
  }
  const std::string digits = match[2].str();
  // Clearing errno keeps an old ERANGE from passing for an overflow here; the caller's value is
  // put back afterwards.
  const int saved = errno;
  errno = 0;
  char* end = nullptr;
  const long long value = std::strtoll(digits.c_str(), &end, 10);
  const bool overflow = errno == ERANGE || value > INT32_MAX;
  errno = saved;
  if (overflow || end == digits.c_str()) {
    return false;
  }
  if (prefix != nullptr) {
    *prefix = match[1].str();
  }
  if (number != nullptr) {
    *number = static_cast<int32_t>(value);
  }
  return true;
}

std::string SequentialNameDetector::NumberPrefix(const std::string& name) const {
  std::smatch match;
  return std::regex_match(name, match, pattern_) ? match[1].str() : std::string();
}

bool SequentialNameDetector::IsNumberedSequence() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (window_.size() < 3) {
    return false;
  }
  std::string prefix;
  int32_t number = 0;
  // One path without a number spoils the run until later pushes move it out of the window.
  if (!SplitNumberedName(window_.front(), &prefix, &number)) {
    return false;
  }
  for (size_t i = 1; i < window_.size(); ++i) {
    std::string next_prefix;
    int32_t next_number = 0;
    // The INT32_MAX test must precede the addition, which would overflow a signed int.
    if (!SplitNumberedName(window_[i], &next_prefix, &next_number) || next_prefix != prefix ||
        number == INT32_MAX || next_number != number + 1) {
      return false;
    }
    number = next_number;
  }
  return true;
}

}  // namespace tovi
