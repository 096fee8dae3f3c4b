// Base answers of the object-storage back ends.
#include "tovifs/clientfs/RemoteClientFS.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tovifs/foundation/CityHash64.h"
#include "tovifs/foundation/ProcessLogger.h"
#include "tovifs/foundation/StringUtils.h"

namespace tovi {

// Gives object-storage back ends their default answers: operations without a general
// implementation fail with ENOTSUP or a log entry, while the rest is derived from a few basic
// calls. Type tests and attribute objects go through stat, so they succeed only where a back end
// supplies its own. FsTypeName feeds both the packed type code and the scheme of the locations
// built here. Limit checks join a split location into a path to ask getPathLimits, then measure
// prefix and name against the answer. The object's own state here is the consolidation root set,
// guarded by a mutex, and an ETAG period read once from the environment.
uint32_t PackShortName(const char* text, size_t length) {
  const auto byte = [text](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(text[i])); };
  if (text == nullptr || length == 0) {
    return 0;
  }
  // Packs the leading bytes big-endian, the first character in the highest used byte, so "ab"
  // gives 0x6162.
  const auto pack = [&](size_t count) {
    uint32_t value = 0;
    for (size_t i = 0; i < count; ++i) {
      value = (value << 8) | byte(i);
    }
    return value;
  };
  if (length <= 4) {
    return pack(length);
  }
  uint32_t code = 0;
  size_t taken = 0;
  size_t anchor = 0;
  bool anchored = false;
  const auto take = [&](size_t position, uint32_t value) {
    if (!anchored) {
      anchor = position;
      anchored = true;
    }
    code = (code << 8) | value;
    ++taken;
  };
  // Collects up to three marker characters after the first byte: digits, capitals, and whatever
  // follows a '_' or '-'. Stopping at three leaves room for at least one leading byte in the
  // 32-bit result.
  for (size_t i = 1; i < length && taken < 3; ++i) {
    const char c = text[i];
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z')) {
      take(i, byte(i));
    } else if (c == '_' || c == '-') {
      // A separator in last position has nothing after it to take, so it neither adds a byte nor
      // sets the anchor: "abcd_" packs as "abcd".
      if (i == length - 1) {
        break;
      }
      if (!anchored) {
        anchor = i;
        anchored = true;
      }
      ++i;
      code = (code << 8) | byte(i);
      ++taken;
    } else if (c == '\0') {
      // An embedded NUL ends the name; anchoring here keeps the prefix from reaching past it.
      if (!anchored) {
        anchor = i;
        anchored = true;
      }
      break;
    }
  }
  size_t prefix_length = 4;
  if (anchored) {
    // The prefix stops before the first marker, so no byte is packed twice, and shrinks to what
    // the markers leave free. "TestFS" has anchor 4 and two markers, giving "Te" + "FS"; "ab_cdef"
    // has anchor 2 and one marker, giving just three bytes, "abc".
    prefix_length = std::min(anchor, static_cast<size_t>(4 - taken));
  }
  const uint64_t prefix = pack(prefix_length);
  return static_cast<uint32_t>((prefix << (8 * taken)) + code);
}

// Without a prefix the number is the hash of the path exactly as given. With one, a single
// trailing '/' is dropped first, so "a/bc" and "a/bc/" get the same number. In both cases kMarks
// forces bits 63 and 31 on, so the result is never 0.
uint64_t MakePathInodeNumber(const char* prefix, const char* path) {
  constexpr uint64_t kMarks = 0x8000000080000000ull;
  std::string text = path != nullptr ? path : "";
  if (prefix == nullptr) {
    return CityHash64(text) | kMarks;
  }
  if (!text.empty() && text.back() == '/') {
    text.pop_back();
  }
  const uint64_t hash = CityHash64(std::string(prefix) + text);
  const size_t slash = text.rfind('/');
  const std::string element = slash == std::string::npos ? text : text.substr(slash + 1);
  const uint64_t c0 = element.size() > 0 ? static_cast<uint8_t>(element[0]) : 0;
  const uint64_t c1 = element.size() > 1 ? static_cast<uint8_t>(element[1]) : 0;
  // The top 16 bits carry the first two bytes of the last element and the low 48 bits the hash.
  // For "a/bc" the top is 0x6263, which the mark in bit 63 turns into 0xE263. A missing byte
  // counts as 0.
  return (c0 << 56) | (c1 << 48) | (hash & 0x0000FFFFFFFFFFFFull) | kMarks;
}

std::mutex& GetClientManagerLock() {
  static std::mutex mutex;  // guards first creation of the cloud client managers
  return mutex;
}

// Returns null when stat fails, leaving the reason in errno as stat set it; otherwise the caller
// owns the new object.
std::unique_ptr<NFSFileAttrib> RemoteClientFS::newStat(const char* path) {
  PosixStat st;
  if (stat(path, st, false, nullptr) != 0) {
    return nullptr;
  }
  auto attrib = std::make_unique<NFSFileAttrib>();
  attrib->SetFromStat(st);
  return attrib;
}

// Clears st even though it fails, so a caller that reads it finds no stale fields. The bool
// pointer is left untouched.
int RemoteClientFS::stat(const char*, PosixStat& st, bool, bool*) {
  st = PosixStat{};
  errno = ENOTSUP;
  return -1;
}

// A failed stat yields false for either question, so false does not prove that the path has the
// other type. Links count as non-directories; types other than regular file, link and directory
// match neither.
bool RemoteClientFS::isOfType(const char* path, bool non_directory) {
  PosixStat st;
  if (stat(path, st, false, nullptr) != 0) {
    return false;
  }
  const uint32_t type = st.st_mode & S_IFMT;
  return non_directory ? (type == S_IFREG || type == S_IFLNK) : type == S_IFDIR;
}

bool RemoteClientFS::getPathLimits(const char*, uint64_t& max_path, uint64_t& max_name) {
  max_path = 1024;
  max_name = 1024;
  return true;
}

bool RemoteClientFS::setXattr(const char*, const char*, const void*, uint64_t, int) {
  errno = ENOTSUP;
  return false;
}

bool RemoteClientFS::getXattr(const char*, const char*, void*, uint64_t&) {
  errno = ENOTSUP;
  return false;
}

bool RemoteClientFS::listXattr(const char*, std::vector<std::string>&) {
  errno = ENOTSUP;
  return false;
}

bool RemoteClientFS::removeXattr(const char*, const char*) {
  errno = ENOTSUP;
  return false;
}

bool RemoteClientFS::pathQuery(const char*, int64_t) {
  errno = ENOTSUP;
  return false;
}

// The view's length is passed along, so the name needs no terminating NUL.
uint32_t RemoteClientFS::FsTypeCode() const {
  const std::string_view name = FsTypeName();
  return PackShortName(name.data(), name.size());
}

std::string RemoteClientFS::ToCloudUri(const char* remainder) const {
  const std::string name(FsTypeName());
  if (remainder == nullptr || remainder[0] == '\0' || std::strcmp(remainder, "/") == 0) {
    return name + "://";
  }
  // The core writes a backslash of a name in its name form; the service's key has the
  // backslash itself.
  const std::string text = NameFormToBackslashes(remainder);
  // Already a location when the first '/' follows a ':' and is followed by a second '/'.
  const size_t slash = text.find('/');
  if (slash != std::string::npos && slash > 0 && text[slash - 1] == ':' &&
      slash + 1 < text.size() && text[slash + 1] == '/') {
    return text;
  }
  return name + "://" + text;
}

// Adds a '/' only between bucket and prefix; prefix and name are joined directly, so a directory
// prefix must bring its own trailing '/'. Bucket "b", prefix "p/" and name "k" give "b/p/k".
std::string RemoteClientFS::CloudUriToPath(const CLOUDURI& location) const {
  const bool prefix_has_slash = !location.prefix.empty() && location.prefix[0] == '/';
  const std::string text =
      location.bucket + (prefix_has_slash ? "" : "/") + location.prefix + location.name;
  return ToCloudUri(text.c_str());
}

namespace {

bool IsBucketRoot(const CLOUDURI& location) {
  const bool root_prefix = location.prefix.empty() || location.prefix == "/";
  return root_prefix && location.name.empty();
}

// Whether every '/'-separated element of text is at most max_element bytes long.
bool ElementsFit(std::string_view text, uint64_t max_element) {
  size_t start = 0;
  // The bound includes text.size(), so empty text and the part after a final '/' are checked as
  // empty elements. After the last element, start becomes size + 1 and the loop ends.
  while (start <= text.size()) {
    size_t end = text.find('/', start);
    if (end == std::string_view::npos) {
      end = text.size();
    }
    if (end - start > max_element) {
      return false;
    }
    start = end + 1;
  }
  return true;
}

}  // namespace

bool RemoteClientFS::IsWithinPathLimits(const CLOUDURI& location) {
  // A bucket root has no object path to measure, so only the bucket's length counts and
  // getPathLimits is not asked.
  if (IsBucketRoot(location)) {
    return location.bucket.size() <= 1024;
  }
  PathLimits limits;
  getPathLimits(CloudUriToPath(location).c_str(), limits.max_path, limits.max_element);
  return FitsPathLimits(location, limits);
}

bool RemoteClientFS::FitsPathLimits(const CLOUDURI& location, const PathLimits& limits) {
  if (IsBucketRoot(location)) {
    return location.bucket.size() <= 1024;
  }
  // The object path is prefix and name together; "/" as the prefix counts as none. The two
  // parts are checked in place: only an element that spans them (a prefix without its
  // trailing '/') is joined.
  const std::string_view prefix =
      location.prefix == "/" ? std::string_view() : std::string_view(location.prefix);
  const std::string_view name = location.name;
  // The total counts trailing slashes but not the bucket.
  if (prefix.size() + name.size() > limits.max_path) {
    return false;
  }
  // Checked apart, prefix "ab" and name "cd/e" would show elements of two bytes, yet the real
  // first element is "abcd", which breaks a limit of 3.
  if (!prefix.empty() && prefix.back() != '/' && !name.empty()) {
    std::string object(prefix);
    object += name;
    std::string_view whole = object;
    if (whole.back() == '/') whole.remove_suffix(1);
    return ElementsFit(whole, limits.max_element);
  }
  if (name.empty()) {
    std::string_view whole = prefix;
    if (!whole.empty() && whole.back() == '/') whole.remove_suffix(1);
    return ElementsFit(whole, limits.max_element);
  }
  // prefix is empty or ends in '/': its own elements (without that last '/'), then the name's.
  if (!prefix.empty() && !ElementsFit(prefix.substr(0, prefix.size() - 1), limits.max_element)) {
    return false;
  }
  std::string_view tail = name;
  // The name cannot be empty here, since that case returned above, so back() is valid.
  if (tail.back() == '/') tail.remove_suffix(1);
  return ElementsFit(tail, limits.max_element);
}

std::unique_ptr<ClientFile> RemoteClientFS::physicalOpen(const char*, int, uint64_t) {
  LogPrintf(kLogError, "physicalOpen not implemented");
  return nullptr;
}

// The result is 0 rather than a negative value; the missing support shows in errno and the log.
int RemoteClientFS::UpdateAttributeSubdir(const std::set<std::string>&,
                                          const std::vector<std::string>&, int) {
  LogPrintf(kLogError, "UpdateAttributeSubdir not implemented");
  errno = ENOTSUP;
  return 0;
}

bool RemoteClientFS::AttributeConsolidationCleanupFromRecords(
    const std::string&, const std::vector<std::shared_ptr<CloudList::TransportRecord>>&,
    const std::vector<std::shared_ptr<CloudList::TransportRecord>>&, uint64_t, uint64_t) {
  LogPrintf(kLogError, "AttributeConsolidationCleanupFromRecords not implemented");
  errno = ENOTSUP;
  return false;
}

int64_t RemoteClientFS::FillConsolidationListing(const std::string&, ConsolidationQueue&,
                                                 const StopTest&) {
  LogPrintf(kLogError, "FillConsolidationListing not implemented");
  errno = ENOTSUP;
  return 0;
}

bool RemoteClientFS::RunConsolidation(const std::string& root, uint64_t period, uint64_t offset,
                                      const StopTest& stop) {
  {
    // The new root replaces earlier ones. The lock ends with this block, before the run starts,
    // because std::mutex is not recursive and holding it would block any step of the run that
    // locks it again.
    std::lock_guard<std::mutex> lock(consolidation_mutex_);
    consolidation_roots_.clear();
    consolidation_roots_.insert(root);
  }
  return DoRunPosixConsolidation(period, offset, stop);
}

int32_t RemoteClientFS::EtagValidSeconds() const {
  // The variable is read once per object, even with concurrent callers; later changes to the
  // environment have no effect.
  std::call_once(etag_once_, [this] {
    const char* value = std::getenv("TOVI_ETAG_VALID_SECONDS");
    if (value == nullptr) {
      return;
    }
    char* end = nullptr;
    // Base 0 accepts prefixed forms, so "0x3c" means 60 and "010" means 8, and text after the
    // number is ignored. Zero or text without a number keeps the preset period.
    const long seconds = std::strtol(value, &end, 0);
    if (end != value && seconds != 0) {
      etag_valid_seconds_ = static_cast<int32_t>(seconds);
      LogPrintf(kLogTrace, "ETAG validity period is set to %ds", etag_valid_seconds_);
    }
  });
  return etag_valid_seconds_;
}

}  // namespace tovi
