// Letter-list parsers.
#include "tovifs/alternatefs/LetterList.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace tovi {
namespace {

// Both parsers walk the text once, cut it at ";" and store each good item in the caller's map
// under its first character, so a repeated letter keeps its last value. Result turns the counts
// into the answer: 3 good and 1 bad give 3, 0 good and 2 bad give -2. Empty items count as
// neither.
int Result(int good, int bad) { return good > 0 ? good : -bad; }

}  // namespace

int ParseLetterNumberList(const char* text, std::map<char, uint64_t>* values) {
  if (text == nullptr) {
    return 0;
  }
  int good = 0;
  int bad = 0;
  const char* p = text;
  while (*p != '\0') {
    if (*p == ';') {
      ++p;
      continue;
    }
    const char* end = strchr(p, ';');
    if (end == nullptr) {
      end = p + strlen(p);
    }
    bool ok = false;
    if (end - p >= 2 && p[1] == ':') {
      std::string digits(p + 2, end);
      char* stop = nullptr;
      // strtoull sets errno when a value overflows; the caller's errno is put back.
      int saved = errno;
      unsigned long long value = strtoull(digits.c_str(), &stop, 0);
      errno = saved;
      // "P:", "P:0" and "P:12x" are all bad.
      if (!digits.empty() && value != 0 && stop == digits.c_str() + digits.size()) {
        (*values)[p[0]] = value;
        ok = true;
      }
    }
    ok ? ++good : ++bad;
    p = end;
  }
  return Result(good, bad);
}

int ParseLetterStringList(const char* text, size_t length, std::map<char, std::string>* values) {
  if (text == nullptr) {
    return 0;
  }
  if (length == 0) {
    length = strlen(text);
  }
  int good = 0;
  int bad = 0;
  size_t i = 0;
  while (i < length && text[i] != '\0') {
    if (text[i] == ';') {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < length && text[end] != '\0' && text[end] != ';') {
      ++end;
    }
    // Here "P:" is good and stores an empty text; "P:a:b" stores "a:b".
    if (end - i >= 2 && text[i + 1] == ':') {
      (*values)[text[i]] = std::string(text + i + 2, end - i - 2);
      ++good;
    } else {
      ++bad;
    }
    i = end;
  }
  return Result(good, bad);
}

}  // namespace tovi
