// Detection of numbered file names opened one after another (frame0001.dpx, frame0002.dpx...).
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <regex>
#include <string>

namespace tovi {

// Thread-safe: mutex_ guards the window.
class SequentialNameDetector {
 public:
  explicit SequentialNameDetector(int window_size = 5);

  // Adds a path, dropping the oldest once the window is full.
  void Push(const std::string& path);
  // True when the window holds at least three paths with one prefix and consecutive numbers.
  bool IsNumberedSequence() const;
  // A whole-name match of prefix, decimal number (signed 32-bit) and ".extension".
  bool SplitNumberedName(const std::string& name, std::string* prefix, int32_t* number) const;
  // The prefix of a numbered name; empty when it does not match.
  std::string NumberPrefix(const std::string& name) const;

 private:
  const size_t window_size_;
  const std::regex pattern_;
  mutable std::mutex mutex_;
  std::deque<std::string> window_;
};

}  // namespace tovi
