// String helpers and map-file parsing.
#include "tovifs/foundation/StringUtils.h"
#include "tovifs/foundation/ProcessLogger.h"

#include <cctype>

namespace tovi {

namespace {

// Parses and measures "key value" map text, tests and replaces string ends, splits backslash
// paths, and converts backslashes to and from their name form. ParseMapData bounds each line
// first, then NextWord moves one shared position along it for key and value. The functions keep no
// state between calls.
bool IsBlank(char c) {
  return std::isspace(static_cast<unsigned char>(c)) != 0;
}

// The next white-space separated word of [*pos, end); empty at the end.
std::string NextWord(const char* data, size_t end, size_t* pos) {
  while (*pos < end && IsBlank(data[*pos])) {
    ++*pos;
  }
  size_t begin = *pos;
  while (*pos < end && !IsBlank(data[*pos])) {
    ++*pos;
  }
  return std::string(data + begin, *pos - begin);
}

}  // namespace

bool StringUtils::ParseMapData(const char* data, int64_t length, Map* map) {
  // The unsigned cast turns a negative length into a huge one, so this one test refuses both
  // failed reads and oversized files; 16383 is the largest length accepted.
  if (static_cast<uint64_t>(length) >= static_cast<uint64_t>(kMapFileLimit)) {
    LogPrintf(kLogWarning, "WARN: StringUtils::ParseMapFile - dataRead = %d\n",
                 static_cast<int>(length));
    return false;
  }
  const size_t size = static_cast<size_t>(length);
  size_t line_begin = 0;
  while (line_begin < size) {
    size_t line_end = line_begin;
    while (line_end < size && data[line_end] != '\n' && data[line_end] != '\0') {
      ++line_end;
    }
    size_t pos = line_begin;
    std::string key = NextWord(data, line_end, &pos);
    std::string value = NextWord(data, line_end, &pos);
    // With one word on the line the second NextWord call returns empty, so the line adds nothing.
    if (!key.empty() && !value.empty()) {
      (*map)[key] = value;
    }
    // A NUL ends the line's text; the line itself runs to the next line feed.
    while (line_end < size && data[line_end] != '\n') {
      ++line_end;
    }
    // Steps over the line feed; a last line without one gives size + 1, which also ends the loop.
    line_begin = line_end + 1;
  }
  return true;
}

int64_t StringUtils::MapTextSize(const Map& map) {
  int64_t size = 0;
  for (const auto& [key, value] : map) {
    // The 2 counts the space and the line feed: "ab" with "c" takes 5 bytes. WriteMapToFile cuts
    // the file at this sum, so it must match what is written there.
    size += static_cast<int64_t>(key.size() + value.size() + 2);
  }
  return size;
}

bool StringUtils::EndsWith(const std::string& text, const std::string& suffix) {
  // The size test comes first because the subtraction would wrap for a suffix longer than the
  // text.
  return suffix.size() <= text.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool StringUtils::StartsWith(const std::string& text, const std::string& prefix) {
  if (prefix.empty()) {
    return true;
  }
  return prefix.size() <= text.size() && text.compare(0, prefix.size(), prefix) == 0;
}

bool StringUtils::ReplaceSuffix(const std::string& suffix, const std::string& replacement,
                                std::string* text) {
  if (!EndsWith(*text, suffix)) {
    return false;
  }
  text->resize(text->size() - suffix.size());
  text->append(replacement);
  return true;
}

bool StringUtils::SplitFirstComponent(const std::string& path, std::string* first,
                                      std::string* rest) {
  size_t split = path.size();
  if (!path.empty() && path[0] == '\\') {
    // Searching from 1 skips the leading backslash: "\a\b" splits into "\a" and "\b", while "\a"
    // alone leaves "\" as the rest. A path without a leading backslash is not split at all.
    size_t next = path.find('\\', 1);
    if (next != std::string::npos) {
      split = next;
    }
  }
  std::string head(path, 0, split);
  std::string tail(path, split);
  if (tail.empty()) {
    tail.assign(1, '\\');
  }
  // Both parts were built in locals, so `first` or `rest` may be the same string as `path`.
  first->swap(head);
  rest->swap(tail);
  return true;
}

std::string BackslashesToNameForm(const std::string& text) {
  if (text.find('\\') == std::string::npos) {
    return text;
  }
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    if (c == '\\') {
      out += kBackslashInName;
    } else {
      out += c;
    }
  }
  return out;
}

std::string NameFormToBackslashes(const std::string& text) {
  const std::string form(kBackslashInName);
  size_t at = text.find(form);
  if (at == std::string::npos) {
    return text;
  }
  std::string out;
  size_t from = 0;
  for (; at != std::string::npos; at = text.find(form, from)) {
    out.append(text, from, at - from);
    out += '\\';
    // Resumes behind the whole three-byte form, so none of its bytes are copied or matched again.
    from = at + form.size();
  }
  out.append(text, from, std::string::npos);
  return out;
}

}  // namespace tovi
