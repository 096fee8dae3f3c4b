// UTF-8 <-> UTF-16 conversion for names crossing the layer.
#include "platform/winfsp/FuseVolume_internal.h"
#include "platform/winfsp/WinFsp.h"

namespace tovi {
namespace {

// A reserved character is moved here by adding its code: a colon, 0x3A, becomes U+F03A.
constexpr char16_t kPrivateUseBase = 0xF000;

// The slash and NUL are not in the set, so both conversions below leave them alone.
constexpr bool IsReservedInNames(char16_t c) {
  if (c >= 0x01 && c <= 0x1F) {
    return true;
  }
  switch (c) {
    case u'"': case u'*': case u':': case u'<': case u'>': case u'?': case u'\\': case u'|':
      return true;
    default:
      return false;
  }
}

}  // namespace

void ReservedToPrivateUse(std::u16string* text) {
  for (char16_t& c : *text) {
    if (IsReservedInNames(c)) {
      c = static_cast<char16_t>(kPrivateUseBase + c);
    }
  }
}

// Undoes ReservedToPrivateUse. Only codes whose low part is reserved go back: U+F03A becomes a
// colon, while U+F041 stays, since 0x41 is the letter A.
void PrivateUseToReserved(std::u16string* text) {
  for (char16_t& c : *text) {
    if (c > kPrivateUseBase && c < kPrivateUseBase + 0x80 &&
        IsReservedInNames(static_cast<char16_t>(c - kPrivateUseBase))) {
      c = static_cast<char16_t>(c - kPrivateUseBase);
    }
  }
}

// Strict decoder: malformed input gives false and leaves the output untouched. The bytes E2 82 AC
// start as 0x2, grow to 0x82 and end as 0x20AC.
bool Utf8ToUtf16(const std::string& in, std::u16string* out) {
  std::u16string result;
  result.reserve(in.size());
  size_t i = 0;
  while (i < in.size()) {
    const unsigned char c = static_cast<unsigned char>(in[i]);
    uint32_t cp;
    size_t extra;
    if (c < 0x80) {
      cp = c;
      extra = 0;
    } else if ((c & 0xE0) == 0xC0) {
      cp = c & 0x1F;
      extra = 1;
    } else if ((c & 0xF0) == 0xE0) {
      cp = c & 0x0F;
      extra = 2;
    } else if ((c & 0xF8) == 0xF0) {
      cp = c & 0x07;
      extra = 3;
    } else {
      // A continuation byte with no lead byte, or a byte from 0xF8 up, cannot start a character.
      return false;
    }
    // The last continuation byte sits at i + extra, so this must hold before the loop below reads
    // it.
    if (extra != 0 && i + extra >= in.size()) {
      return false;
    }
    for (size_t k = 1; k <= extra; ++k) {
      const unsigned char cc = static_cast<unsigned char>(in[i + k]);
      if ((cc & 0xC0) != 0x80) {
        return false;
      }
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values beyond U+10FFFF are not UTF-8.
    static constexpr uint32_t kMinimum[] = {0, 0x80, 0x800, 0x10000};
    // For example, C0 AF decodes to 0x2F, a slash, but is refused because two-byte forms start at
    // 0x80.
    if (cp < kMinimum[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    // U+1F600 leaves 0xF600, whose upper bits 0x3D and lower ten bits 0x200 give the pair D83D
    // DE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      result.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      result.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      result.push_back(static_cast<char16_t>(cp));
    }
    i += extra + 1;
  }
  *out = std::move(result);
  return true;
}

// A surrogate without its partner gives false, and the output is then left as it was.
bool Utf16ToUtf8(const std::u16string& in, std::string* out) {
  std::string result;
  result.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    uint32_t cp = in[i];
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (i + 1 >= in.size() || in[i + 1] < 0xDC00 || in[i + 1] > 0xDFFF) {
        return false;
      }
      cp = 0x10000 + ((cp - 0xD800) << 10) + (in[i + 1] - 0xDC00);
      // The low surrogate has been used up here; without this step the next round would refuse it
      // as unpaired.
      ++i;
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      return false;
    }
    // The limits match kMinimum in Utf8ToUtf16, so each character gets its shortest form and that
    // function accepts the result.
    if (cp < 0x80) {
      result.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      result.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      result.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      result.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      result.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      result.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      result.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      result.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      result.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      result.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  *out = std::move(result);
  return true;
}

}  // namespace tovi
