// Small string helpers and the map file: a text file of "key value" lines read from and
// written to an open file.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>

#include "tovifs/foundation/ProcessLogger.h"

namespace tovi {

// Stateless; thread-safe.
class StringUtils {
 public:
  using Map = std::map<std::string, std::string>;

  // The largest map file, exclusive: a file of this many bytes or more is refused.
  static constexpr int64_t kMapFileLimit = 16384;

  // Reads a map file with one read from the file's current position and adds its entries to
  // `map` (a key already present takes the new value). Lines are "key value"; a line without
  // two words is skipped; anything after the second word is ignored; words of any length are
  // kept whole. A null file or a file of kMapFileLimit bytes or more (or a failed read) writes
  // a "WARN:" line to standard error and returns false with the map unchanged.
  // `File` is any open-file type with read(buffer, length) -> signed byte count
  // (ClientFile among them).
  template <class File>
  static bool ParseMapFile(File* file, Map* map) {
    if (file == nullptr) {
      LogPrintf(kLogWarning, "WARN: StringUtils::ParseMapFile - file is NULL\n");
      return false;
    }
    std::string buffer(static_cast<size_t>(kMapFileLimit), '\0');
    int64_t got = file->read(buffer.data(), static_cast<uint64_t>(kMapFileLimit));
    return ParseMapData(buffer.data(), got, map);
  }

  // Rewrites the file from offset 0 with one "key value\n" line per entry, in key order, and
  // cuts the file after the last line so that no part of an older, longer content remains.
  // Returns false (with an "ERROR:" line on standard error) when a write fails, when the old
  // tail cannot be cut, or when the text would reach kMapFileLimit (nothing is written then).
  // `File` needs lseek(offset, whence), write(buffer, length), flush() and truncate(length)
  // -> bool (ClientFile among them).
  template <class File>
  static bool WriteMapToFile(File* file, const Map& map) {
    if (file == nullptr) {
      LogPrintf(kLogError, "ERROR: StringUtils::WriteMapToFile - file is NULL\n");
      return false;
    }
    int64_t text_size = MapTextSize(map);
    if (text_size >= kMapFileLimit) {
      LogPrintf(kLogError, "ERROR: StringUtils::WriteMapToFile - map of %lld bytes is too large\n",
                   static_cast<long long>(text_size));
      return false;
    }
    int64_t old_size = file->lseek(0, SEEK_END);
    file->lseek(0, SEEK_SET);
    for (const auto& [key, value] : map) {
      std::string line = key + " " + value;
      int64_t count = file->write(line.data(), line.size());
      if (count != static_cast<int64_t>(line.size())) {
        LogPrintf(kLogError,
                     "ERROR: StringUtils::WriteMapToFile - failed to write line %s (wrcount = "
                     "%d)\n",
                     line.c_str(), static_cast<int>(count));
        return false;
      }
      if (file->write("\n", 1) != 1) {
        LogPrintf(kLogError, "ERROR: StringUtils::WriteMapToFile - failed to write a new line");
        return false;
      }
    }
    if (old_size > text_size && !file->truncate(static_cast<uint64_t>(text_size))) {
      LogPrintf(kLogError,
                   "ERROR: StringUtils::WriteMapToFile - failed to cut the old tail at %lld\n",
                   static_cast<long long>(text_size));
      return false;
    }
    file->flush();
    return true;
  }

  // The parse step of ParseMapFile on `length` bytes already read (a negative length is a
  // failed read).
  static bool ParseMapData(const char* data, int64_t length, Map* map);
  // Bytes the map's lines take.
  static int64_t MapTextSize(const Map& map);

  static bool EndsWith(const std::string& text, const std::string& suffix);
  static bool StartsWith(const std::string& text, const std::string& prefix);
  // When `text` ends with `suffix`, replaces it by `replacement` and returns true.
  static bool ReplaceSuffix(const std::string& suffix, const std::string& replacement,
                            std::string* text);
  // Splits a "\"-separated path into its first component and the rest ("\" when empty).
  static bool SplitFirstComponent(const std::string& path, std::string* first, std::string* rest);
};

// A backslash inside a name of a Linux caller is a plain character, but the core takes a plain
// backslash for a separator. Inside the core such a backslash is written as the UTF-8 form of
// its private-use stand-in (U+F05C, the code point the FUSE layer hands over for it); the
// places where names leave the core for a service (cloud locations) turn it back, and names a
// service lists come into the core with their backslashes written so.
inline constexpr char kBackslashInName[] = "\xEF\x81\x9C";
// `text` with every plain backslash written as kBackslashInName.
std::string BackslashesToNameForm(const std::string& text);
// `text` with every kBackslashInName turned back into a plain backslash.
std::string NameFormToBackslashes(const std::string& text);

}  // namespace tovi
