// Base-91 encoding of attribute bytes into object-name text.
#include "tovifs/attributes/Base91.h"

#include <array>
#include <cstdint>

#include "tovifs/foundation/ProcessLogger.h"

namespace tovi {

// Packs bytes, high bit first, into groups of 13 bits, writes each group as two characters, and
// reverses this on decoding. Two characters suffice because 91 * 91 = 8281 covers the 8192 values
// of a group. The encoder also returns a pad, which the decoder needs because the number of pairs
// alone does not fix the byte length. Both directions use the same alphabet.
const char kBase91Alphabet[92] =
    " !\"#$%&'()*+,-0123456789;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[]^_`abcdefghijklmnopqrstuvwxyz{|}~";

namespace {

// Inverse over every byte value; bytes outside the alphabet decode as 0.
const std::array<uint8_t, 256>& InverseTable() {
  static const std::array<uint8_t, 256> table = [] {
    std::array<uint8_t, 256> t{};
    for (int i = 0; i < 91; ++i)
      t[static_cast<uint8_t>(kBase91Alphabet[i])] = static_cast<uint8_t>(i);
    return t;
  }();
  return table;
}

}  // namespace

std::pair<std::string, int> Base91Encode(const void* bytes, size_t length, size_t period) {
  std::string text;
  if (length == 0)
    return {text, 0};
  const uint8_t* in = static_cast<const uint8_t*>(bytes);
  const size_t groups = (8 * length + 12) / 13;
  const size_t chars = 2 * groups;
  text.reserve(chars + (period >= 2 ? chars / (period - 1) + 1 : 0));
  size_t written = 0;
  auto append = [&](char c) {
    text.push_back(c);
    ++written;
    // Counts separators too, so with period 4 the first element has four characters and full later
    // ones three. The test on written keeps a "/" off the end.
    if (period >= 2 && written < chars && text.size() % period == 0)
      text.push_back('/');
  };
  const size_t total_bits = 8 * length;
  for (size_t g = 0; g < groups; ++g) {
    uint32_t v = 0;
    for (size_t b = 0; b < 13; ++b) {
      const size_t bit = g * 13 + b;
      uint32_t value = 0;
      if (bit < total_bits)
        value = (in[bit / 8] >> (7 - bit % 8)) & 1u;
      v = (v << 1) | value;
    }
    append(kBase91Alphabet[v / 91]);
    append(kBase91Alphabet[v % 91]);
  }
  // The pad is what the decoder's touched count exceeds the length by: 2 bytes make 4 characters,
  // 4 * 13 / 16 + 1 = 4, so the pad is 2.
  const int pad = static_cast<int>(written * 13 / 16 + 1 - length);
  return {text, pad};
}

size_t Base91Decode(std::string& text, uint8_t* out, int pad, size_t capacity) {
  std::erase(text, '/');
  if (text.size() % 2 != 0)
    return 0;
  const auto& inverse = InverseTable();
  const size_t pairs = text.size() / 2;
  out[0] = 0;
  uint64_t bit = 0;
  for (size_t p = 0; p < pairs; ++p) {
    const size_t start_byte = bit / 8;
    if (start_byte >= capacity)
      return capacity;
    // The mask matters for foreign text: two characters can reach 8280, but a group holds 13 bits.
    const uint32_t v = (inverse[static_cast<uint8_t>(text[2 * p])] * 91u +
                        inverse[static_cast<uint8_t>(text[2 * p + 1])]) &
                       0x1FFFu;
    for (int b = 12; b >= 0; --b) {
      const size_t byte = bit / 8;
      if (byte >= capacity) {
        if (start_byte + 1 == capacity)
          return capacity + 1 - static_cast<size_t>(pad);
        return capacity;
      }
      if (bit % 8 == 0)
        out[byte] = 0;
      out[byte] = static_cast<uint8_t>(out[byte] | (((v >> b) & 1u) << (7 - bit % 8)));
      ++bit;
    }
  }
  // The byte that would take the next bit counts as touched; clear it when it got no bit yet.
  if (bit % 8 == 0 && bit / 8 < capacity)
    out[bit / 8] = 0;
  const size_t touched = 13 * pairs / 8 + 1;
  if (pad < 0 || touched < static_cast<size_t>(pad)) {
    // The text is a hidden object's name part, never a secret; long ones are cut.
    LogPrintf(kLogWarning,
              "Ignoring ill-formed encoding to avoid more serious crashes: '%.64s%s' (%zu "
              "characters, padding %d) is no name part this system wrote; the object is "
              "skipped and left in the bucket as it is, so nothing needs doing",
              text.c_str(), text.size() > 64 ? "..." : "", text.size(), pad);
    return SIZE_MAX;
  }
  return touched - static_cast<size_t>(pad);
}

size_t Base91EncodedSize(size_t length, size_t period) {
  // Rounds 16 / 13 characters per byte up, then to a whole pair: 9 bytes give c = 95, base 11 and
  // finally 12, the real length.
  const size_t c = 128 * length / 13 + 7;
  size_t base = c / 8;
  if (base % 2 != 0)
    ++base;
  if (period >= 2)
    base += base / (period - 1);
  return base;
}

}  // namespace tovi
