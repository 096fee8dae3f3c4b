// Base-91 text for object names: 13 bits become two printable characters from an alphabet
// without ".", "/", ":" and "\", optionally cut into path elements by "/" at a fixed period.
// Free functions without state; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace tovi {

// The 91 characters in index order.
extern const char kBase91Alphabet[92];

// Encodes `length` bytes; `period` is 0 (no separators) or at least 2. Returns the text and
// the pad the decoder needs back (1 or 2 for a non-empty input, 0 for an empty one).
std::pair<std::string, int> Base91Encode(const void* bytes, size_t length, size_t period);
inline std::pair<std::string, int> Base91Encode(std::string_view bytes, size_t period) {
  return Base91Encode(bytes.data(), bytes.size(), period);
}

// Removes every "/" from `text` (in place), then decodes into `out`, never writing at index
// `capacity` or beyond (capacity >= 1). Returns the decoded length given the encoder's pad,
// 0 for an odd text length, and SIZE_MAX (logged) for an ill-formed text/pad pair. A decode
// cut short by the capacity returns capacity, or capacity + 1 - pad when the cut falls in a
// pair that starts in the last byte. Characters outside the alphabet read as index 0.
size_t Base91Decode(std::string& text, uint8_t* out, int pad, size_t capacity);

// Planning size of the text for `length` bytes with separators every `period` characters;
// never below the real length.
size_t Base91EncodedSize(size_t length, size_t period);

}  // namespace tovi
