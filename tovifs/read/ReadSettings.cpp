// Environment settings of the read path and the disk-cache hook.
#include "tovifs/read/ReadSettings.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <type_traits>

#include "tovifs/read/ReaderStrategySelector.h"

namespace tovi {
namespace {

// The disk cache installs and clears its hook from start-up and shutdown code that may run
// during static destruction, so the hook and its lock are never destroyed.
struct LookupSlot {
  std::shared_mutex mutex;  // guards lookup and release
  ChunkDiskCacheLookup lookup;
  ChunkDiskCacheRelease release;
};
LookupSlot& Slot() {
  static LookupSlot* slot = new LookupSlot();
  return *slot;
}

// Parses like strtoull / strtoll: 0 = no digits, 1 = ok, 2 = out of range.
template <class T>
int ParseNumber(const char* text, T* value) {
  const char* p = text;
  // isspace and isdigit are undefined for negative char values, hence the casts.
  while (isspace(static_cast<unsigned char>(*p))) {
    ++p;
  }
  if (*p == '+' || *p == '-') {
    ++p;
  }
  // Checked by hand because strtoull returns 0 both for "0" and for text without digits. One sign
  // is let through, so an unsigned "-1" becomes 18446744073709551615.
  if (!isdigit(static_cast<unsigned char>(*p))) {
    return 0;
  }
  // The caller's errno is put back at the end, so reading a setting leaves no trace in it.
  const int saved = errno;
  errno = 0;
  char* end = nullptr;
  int result = 1;
  if constexpr (std::is_signed_v<T>) {
    const long long v = strtoll(text, &end, 10);
    // long long is wider than the setting: 3000000000 parses without ERANGE but must still count
    // as out of range, and so does -3000000000.
    if (errno == ERANGE || v < INT_MIN || v > INT_MAX) {
      result = 2;
    } else {
      *value = static_cast<T>(v);
    }
  } else {
    const unsigned long long v = strtoull(text, &end, 10);
    if (errno == ERANGE) {
      result = 2;
    } else {
      *value = static_cast<T>(v);
    }
  }
  errno = saved;
  return result;
}

}  // namespace

namespace {
template <class T>
T ReadSetting(const char* name, T unset, T not_a_number, T too_large) {
  const char* text = getenv(name);
  if (text == nullptr) {
    return unset;
  }
  T value = 0;
  // "12ab" gives 12 and "0" gives 0; `value` is used only when the parse succeeded.
  switch (ParseNumber(text, &value)) {
    case 0:
      return not_a_number;
    case 2:
      return too_large;
    default:
      return value;
  }
}
}  // namespace

uint64_t ReadUnsignedSetting(const char* name, uint64_t unset, uint64_t not_a_number,
                             uint64_t too_large) {
  return ReadSetting<uint64_t>(name, unset, not_a_number, too_large);
}

int32_t ReadSignedSetting(const char* name, int32_t unset, int32_t not_a_number,
                          int32_t too_large) {
  return ReadSetting<int32_t>(name, unset, not_a_number, too_large);
}

std::string NumberToString(uint64_t number) {
  return std::to_string(number);
}

std::string ExtractFunctionName(const std::string& signature, const std::string& name) {
  if (name.empty())
    return name;
  const auto word = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
  };
  for (size_t at = signature.find(name); at != std::string::npos;
       at = signature.find(name, at + 1)) {
    const size_t end = at + name.size();
    // Skips a match inside a longer identifier ("Fill" in "FillAll") and one followed by a colon,
    // which is a qualifier: in "Cache::Cache()" the second "Cache" is taken.
    if ((at > 0 && word(signature[at - 1])) ||
        (end < signature.size() && (word(signature[end]) || signature[end] == ':')))
      continue;
    // Searching backwards from the match ignores blanks among the parameters. In "void
    // A::Fill(int)" the name starts at 8 and the blank is at 4, so the 7 characters from 5 on give
    // "A::Fill".
    const size_t blank = signature.rfind(' ', at);
    if (blank == std::string::npos)
      return name;
    return signature.substr(blank + 1, end - blank - 1);
  }
  return name;
}

uint64_t ReadPathChunkSize() {
  if (ReaderStrategySelector* selector = ReaderStrategySelector::Instance()) {
    const uint64_t size = selector->DownloadChunkSize();
    // A selector that reports 0 is treated like a missing one, so callers that divide by the chunk
    // size never get 0.
    if (size != 0) {
      return size;
    }
  }
  return uint64_t{8} << 20;
}

void SetChunkDiskCacheLookup(ChunkDiskCacheLookup lookup) {
  LookupSlot& slot = Slot();
  // The exclusive lock waits for hook calls in progress, so once this returns the old lookup is no
  // longer running. A hook must not install or remove hooks itself, as it runs under the shared
  // lock.
  std::unique_lock<std::shared_mutex> lock(slot.mutex);
  slot.lookup = std::move(lookup);
}

void SetChunkDiskCacheRelease(ChunkDiskCacheRelease release) {
  LookupSlot& slot = Slot();
  std::unique_lock<std::shared_mutex> lock(slot.mutex);
  slot.release = std::move(release);
}

bool ReleaseChunkDiskCache(const RemoteObjectInfo& info) {
  LookupSlot& slot = Slot();
  std::shared_lock<std::shared_mutex> lock(slot.mutex);
  // Calling an empty std::function throws, so a missing hook is answered here with false.
  return slot.release ? slot.release(info) : false;
}

std::shared_ptr<ChunkDiskCache> LookupChunkDiskCache(const RemoteObjectInfo& info) {
  LookupSlot& slot = Slot();
  std::shared_lock<std::shared_mutex> lock(slot.mutex);
  // The lock is held until the hook returns, while other threads may look up at the same time; the
  // hook must therefore allow concurrent calls.
  return slot.lookup ? slot.lookup(info) : nullptr;
}

}  // namespace tovi
