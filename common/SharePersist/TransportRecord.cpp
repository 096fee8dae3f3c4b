// Listing transport records and the packing of string lists.
#include "common/SharePersist/TransportRecord.h"

#include <farmhash.h>
#include <sys/stat.h>

#include <cstring>

namespace tovi {
namespace CloudList {
namespace {

// Builds the records that carry listing entries, and packs string lists into blocks of NUL-ended
// texts. The constructors of the stat, symlink and hard-link types pass the kind letter, names and
// tag down to TransportRecord, where the kind later selects a default mode if the stat gives none.
// A hash is made from name and time, but a hard link given a nonzero original hash reports that
// instead. The packing functions work apart from the records and must agree among themselves on
// one layout.
std::string WithoutTrailingSlash(std::string text) {
  if (!text.empty() && text.back() == '/') {
    text.pop_back();
  }
  return text;
}

// Only mode and uid count: a stat with both zero has no attributes, even if its size is set.
bool HasAttributes(const TransportStat& s) {
  return s.mode != 0 || s.uid != 0;
}

}  // namespace

TransportRecord::TransportRecord(char kind, std::string name, std::string base_name,
                                 std::string etag, uint64_t size, uint64_t time_ms)
    : kind_(kind),
      name_(std::move(name)),
      base_name_(WithoutTrailingSlash(std::move(base_name))),
      etag_(std::move(etag)),
      size_(size),
      time_ms_(time_ms) {}

// The top two bytes are the first two characters of the last path element; the low 48 bits mix the
// whole name's fingerprint with the time. "a/bc" gives p = 2 and top bytes 0x62 and 0x63.
uint64_t TransportRecord::ComputedHash() const {
  const std::string& n = name_;
  const size_t len = n.size();
  // A stable fingerprint: these hashes are stored in directory records.
  const uint64_t x = util::Fingerprint64(n.data(), len);
  size_t p = 0;
  if (len >= 2) {
    // The scan skips the last character, so a final slash is not taken as the separator. "a/b/"
    // gives p = 2, and c1 becomes 0 because a slash follows the "b".
    for (size_t i = len - 1; i-- > 0;) {
      if (n[i] == '/') {
        p = i + 1;
        break;
      }
    }
  }
  const uint64_t c0 = p < len ? static_cast<unsigned char>(n[p]) : 0;
  const uint64_t c1 = (p + 1 < len && n[p + 1] != '/') ? static_cast<unsigned char>(n[p + 1]) : 0;
  return (c0 << 56) | (c1 << 48) | ((x ^ time_ms_) & 0xFFFFFFFFFFFFULL);
}

uint64_t TransportRecord::Hash() const {
  return ComputedHash();
}

uint64_t TransportRecord::InodeNumber() const {
  // Hard links leave here, because the path below would give each name a number of its own.
  if (dynamic_cast<const TransportRecordHardLink*>(this) != nullptr) {
    return Hash();
  }
  std::string bare = name_;
  // Stripping the slashes makes "a/b" and "a/b/" yield the same number; the size test keeps a lone
  // "/" from becoming empty.
  while (bare.size() > 1 && bare.back() == '/') {
    bare.pop_back();
  }
  // The temporary has time 0, so the number depends on the name alone and stays the same when the
  // object's time changes.
  return TransportRecord(kind_, std::move(bare), std::string(), std::string(), 0, 0).Hash();
}

uint32_t TransportRecord::DefaultMode() const {
  const TransportStat* s = StatInfo();
  // A mode of 0 or 0xFFFF counts as unset, and the kind decides instead. Kinds without a case of
  // their own, such as 'H' and 'f', become regular files.
  if (s != nullptr && s->mode != 0 && s->mode != 0xFFFF) {
    return s->mode;
  }
  switch (kind_) {
    case 'S':
    case 's':
    case 'h':
      return S_IFLNK | 0777;
    case 'D':
      return S_IFDIR | 0777;
    default:
      return S_IFREG | 0777;
  }
}

TransportRecordStat::TransportRecordStat(char kind, std::string name, std::string base_name,
                                         std::string etag, uint64_t time_ms,
                                         const TransportStat& stat)
    : TransportRecordStat(kind, std::move(name), std::move(base_name), std::move(etag), stat.size,
                          time_ms, stat, HasAttributes(stat)) {}

TransportRecordStat::TransportRecordStat(char kind, std::string name, std::string base_name,
                                         std::string etag, uint64_t size, uint64_t time_ms,
                                         const TransportStat& stat, bool has)
    : TransportRecord(kind, std::move(name), std::move(base_name), std::move(etag), size, time_ms),
      has_attributes_(has),
      stat_(stat) {}

// The size is held twice, in the record and in its stat; both must change together or they would
// disagree.
void TransportRecordStat::SetSize(uint64_t size) {
  size_ = size;
  stat_.size = size;
}

TransportRecordSymlink::TransportRecordSymlink(std::string name, std::string base_name,
                                               std::string etag, const TransportStat& stat,
                                               std::string target, uint64_t time_ms)
    : TransportRecordSymlink('S', std::move(name), std::move(base_name), std::move(etag), stat,
                             std::move(target), time_ms) {}

// With no stat given, the size is the length of the target. The base is initialized before
// target_, so that length is read before the text is moved away.
TransportRecordSymlink::TransportRecordSymlink(std::string name, std::string base_name,
                                               std::string etag, std::string target,
                                               uint64_t time_ms)
    : TransportRecordStat('S', std::move(name), std::move(base_name), std::move(etag),
                          target.size(), time_ms, TransportStat{}, false),
      target_(std::move(target)) {}

TransportRecordSymlink::TransportRecordSymlink(char kind, std::string name, std::string base_name,
                                               std::string etag, const TransportStat& stat,
                                               std::string target, uint64_t time_ms)
    : TransportRecordStat(kind, std::move(name), std::move(base_name), std::move(etag), time_ms,
                          stat),
      target_(std::move(target)) {}

namespace {
// The letters must match the cases in DefaultMode: 's' and 'h' get a symlink mode there, while 'f'
// and 'H' fall to its default.
char HardLinkKind(bool is_symlink, bool is_original) {
  if (is_original) {
    return is_symlink ? 's' : 'f';
  }
  return is_symlink ? 'h' : 'H';
}
}  // namespace

TransportRecordHardLink::TransportRecordHardLink(std::string name, std::string base_name,
                                                 std::string etag, const TransportStat& stat,
                                                 std::string target, uint64_t time_ms,
                                                 bool is_symlink, bool is_original,
                                                 uint64_t original_hash,
                                                 std::vector<std::string> back_links)
    : TransportRecordSymlink(HardLinkKind(is_symlink, is_original), std::move(name),
                             std::move(base_name), std::move(etag), stat, std::move(target),
                             time_ms),
      original_hash_(original_hash),
      back_links_(std::move(back_links)) {}

uint64_t TransportRecordHardLink::Hash() const {
  return original_hash_ != 0 ? original_hash_ : ComputedHash();
}

}  // namespace CloudList

// {"ab", "c"} becomes ab NUL c NUL NUL, 6 bytes. Strings must be non-empty and free of NUL, since
// an empty one reads as the end of the list.
std::string PackStringList(const std::vector<std::string>& list) {
  std::string out;
  for (const std::string& s : list) {
    out += s;
    out.push_back('\0');
  }
  out.push_back('\0');
  return out;
}

uint64_t PackedStringListSize(const std::vector<std::string>& list) {
  // Starts at 1 for the closing NUL; the sum must stay equal to the length PackStringList
  // produces.
  uint64_t size = 1;
  for (const std::string& s : list) {
    size += s.size() + 1;
  }
  return size;
}

std::vector<std::string> UnpackStringList(const char* packed, uint64_t limit) {
  std::vector<std::string> out;
  if (packed == nullptr) {
    return out;
  }
  uint64_t pos = 0;
  while (pos < limit) {
    size_t len = strnlen(packed + pos, static_cast<size_t>(limit - pos));
    // Stops at the closing NUL, or at a text whose own NUL is not within the limit. With limit 5,
    // ab NUL cd yields only "ab": the second text ends at 3 + 2 = 5 and is dropped, not returned
    // cut short.
    if (len == 0 || pos + len >= limit) {
      break;
    }
    out.emplace_back(packed + pos, len);
    pos += len + 1;
  }
  return out;
}

}  // namespace tovi
