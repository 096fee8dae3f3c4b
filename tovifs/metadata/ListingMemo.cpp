#include "tovifs/metadata/ListingMemo.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <typeinfo>
#include <vector>

namespace tovi {

namespace {

size_t CopiesSetting() {
  const char* text = std::getenv("TOVI_LISTING_COPIES");
  if (text == nullptr || *text == '\0') {
    return 512;
  }
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text, &end, 10);
  return end != nullptr && *end == '\0' ? static_cast<size_t>(value) : 512;
}

// How an entry's name is formed from its directory's and its base name.
enum NameForm : uint8_t {
  kNameUnder = 0,     // the directory's name, then the base name (a file)
  kNameUnderDir = 1,  // the same with "/" behind it (a directory)
  kNameOwn = 2,       // a text of its own
};

NameForm FormOf(const std::string& directory, const std::string& base, const std::string& name) {
  if (name.size() >= directory.size() + base.size() && !base.empty() &&
      name.compare(0, directory.size(), directory) == 0 &&
      name.compare(directory.size(), base.size(), base) == 0) {
    const size_t rest = name.size() - directory.size() - base.size();
    if (rest == 0) {
      return kNameUnder;
    }
    if (rest == 1 && name.back() == '/') {
      return kNameUnderDir;
    }
  }
  return kNameOwn;
}

// How an entry's ETag is kept: most ETags are an MD5 digest in 32 lowercase hex digits, in
// quotes or bare; those keep their 16 bytes. Azure's are "0x" and a 64-bit number in uppercase
// hex digits without leading zeros, in quotes or bare; those keep 9 bytes (whether quoted, and
// the number). Every other one keeps its text.
enum EtagForm : uint8_t {
  kEtagText = 0,
  kEtagDigest = 1,        // 32 lowercase hex digits
  kEtagQuotedDigest = 2,  // the same in double quotes
  kEtagNumber = 3,        // "0x" and 1 to 16 uppercase hex digits, the first not 0
};
constexpr size_t kDigestBytes = 16;
constexpr size_t kNumberEtagBytes = 1 + sizeof(uint64_t);

int HexValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  return -1;
}

int UpperHexValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

bool Quoted(std::string_view text) {
  return text.size() >= 2 && text.front() == '"' && text.back() == '"';
}

// The hex digits of an ETag of the number form, or an empty view when it is not of that form.
std::string_view NumberDigits(std::string_view etag) {
  if (Quoted(etag)) {
    etag = etag.substr(1, etag.size() - 2);
  }
  if (etag.size() < 3 || etag.size() > 2 + 2 * sizeof(uint64_t) || etag[0] != '0' ||
      etag[1] != 'x' || etag[2] == '0') {
    return {};
  }
  const std::string_view digits = etag.substr(2);
  for (const char c : digits) {
    if (UpperHexValue(c) < 0) {
      return {};
    }
  }
  return digits;
}

EtagForm EtagFormOf(const std::string& etag) {
  if (!NumberDigits(etag).empty()) {
    return kEtagNumber;
  }
  std::string_view digits(etag);
  EtagForm form = kEtagDigest;
  if (digits.size() == 2 * kDigestBytes + 2 && digits.front() == '"' && digits.back() == '"') {
    digits = digits.substr(1, 2 * kDigestBytes);
    form = kEtagQuotedDigest;
  }
  if (digits.size() != 2 * kDigestBytes) {
    return kEtagText;
  }
  for (const char c : digits) {
    if (HexValue(c) < 0) {
      return kEtagText;
    }
  }
  return form;
}

// Appends the 16 bytes of an ETag of a digest form to `texts`.
void AppendDigest(const std::string& etag, EtagForm form, std::string* texts) {
  const size_t first = form == kEtagQuotedDigest ? 1 : 0;
  for (size_t i = 0; i < kDigestBytes; ++i) {
    texts->push_back(static_cast<char>(HexValue(etag[first + 2 * i]) << 4 |
                                       HexValue(etag[first + 2 * i + 1])));
  }
}

size_t EtagBytes(const std::string& etag, EtagForm form) {
  switch (form) {
    case kEtagText:
      return etag.size();
    case kEtagNumber:
      return kNumberEtagBytes;
    default:
      return kDigestBytes;
  }
}

void AppendNumberEtag(const std::string& etag, std::string* texts) {
  uint64_t value = 0;
  for (const char c : NumberDigits(etag)) {
    value = value << 4 | static_cast<uint64_t>(UpperHexValue(c));
  }
  texts->push_back(Quoted(etag) ? 1 : 0);
  texts->append(reinterpret_cast<const char*>(&value), sizeof(value));
}

std::string NumberEtagText(const char* bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const bool quoted = bytes[0] != 0;
  uint64_t value = 0;
  std::memcpy(&value, bytes + 1, sizeof(value));
  char digits[2 * sizeof(uint64_t)];
  size_t count = 0;
  do {
    digits[count++] = kHex[value & 0xF];
    value >>= 4;
  } while (value != 0);
  std::string etag;
  etag.reserve(count + 4);
  if (quoted) {
    etag.push_back('"');
  }
  etag += "0x";
  while (count > 0) {
    etag.push_back(digits[--count]);
  }
  if (quoted) {
    etag.push_back('"');
  }
  return etag;
}

std::string DigestText(const char* bytes, EtagForm form) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string etag;
  etag.reserve(2 * kDigestBytes + 2);
  if (form == kEtagQuotedDigest) {
    etag.push_back('"');
  }
  for (size_t i = 0; i < kDigestBytes; ++i) {
    const auto byte = static_cast<unsigned char>(bytes[i]);
    etag.push_back(kHex[byte >> 4]);
    etag.push_back(kHex[byte & 0xF]);
  }
  if (form == kEtagQuotedDigest) {
    etag.push_back('"');
  }
  return etag;
}

// The count of leading bytes `next` shares with `previous`.
size_t SharedLength(const std::string& previous, const std::string& next) {
  const size_t most = std::min(previous.size(), next.size());
  size_t shared = 0;
  while (shared < most && previous[shared] == next[shared]) {
    ++shared;
  }
  return shared;
}

// Numbers of 7 bits a byte, the low bits first, the top bit of a byte set when more follow.
size_t NumberLength(uint64_t value) {
  size_t length = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++length;
  }
  return length;
}

void AppendNumber(uint64_t value, std::string* texts) {
  while (value >= 0x80) {
    texts->push_back(static_cast<char>((value & 0x7F) | 0x80));
    value >>= 7;
  }
  texts->push_back(static_cast<char>(value));
}

uint64_t TakeNumber(const char** at) {
  uint64_t value = 0;
  for (int shift = 0;; shift += 7) {
    const auto byte = static_cast<unsigned char>(*(*at)++);
    value |= static_cast<uint64_t>(byte & 0x7F) << shift;
    if ((byte & 0x80) == 0 || shift >= 63) {
      return value;
    }
  }
}

// A time as its step from the time before, the step's sign in its lowest bit (so that a small
// step back is a small number too).
uint64_t TimeStep(uint64_t previous, uint64_t time) {
  const uint64_t step = time - previous;  // modulo 2^64
  return (step << 1) ^ (step >> 63 != 0 ? ~uint64_t{0} : 0);
}

uint64_t FromTimeStep(uint64_t coded) { return (coded >> 1) ^ (0 - (coded & 1)); }

void AppendLength(size_t length, std::string* texts) {
  const auto value = static_cast<uint32_t>(length);
  texts->append(reinterpret_cast<const char*>(&value), sizeof(value));
}

uint32_t TakeLength(const char** at) {
  uint32_t value = 0;
  std::memcpy(&value, *at, sizeof(value));
  *at += sizeof(value);
  return value;
}

}  // namespace

// One row per entry (8 bytes); the directory's name once; the texts of the entries one after
// another: base name (only the part it does not share with the base name of the entry before:
// a listing comes sorted, so most base names differ from the one before only at their end),
// size and time (as variable-length numbers, the time as its difference from the entry
// before's: a few bytes for most entries, instead of 16), name (only where it is not formed
// from the directory's and the base name), ETag (the 16 bytes of a digest, the 9 of an Azure
// number), link target. The lengths of a name and a target, which few entries have, stand in the
// texts (4 bytes before each) rather than in every row. Most entries of a listing keep only the
// end of their base name, a few bytes of size and time, and their ETag as text.
struct ListingMemo::Packed {
  struct Row {
    uint16_t base_shared = 0;  // the leading bytes it shares with the entry before's
    uint16_t base_rest = 0;    // the length of the rest of it, in `texts`
    uint16_t etag_length = 0;  // of its text in `texts`
    char kind = 0;
    uint8_t form : 2 = kNameUnder;
    uint8_t symlink : 1 = 0;  // a TransportRecordSymlink without an attribute block
    uint8_t etag_form : 2 = kEtagText;
  };
  static_assert(sizeof(Row) == 8);
  std::string directory;
  std::vector<Row> rows;
  std::string texts;
};

std::shared_ptr<const ListingMemo::Packed> ListingMemo::Pack(const std::string& directory,
                                                             const TransportList& entries) {
  size_t text_bytes = 0;
  const std::string none;
  const std::string* previous_base = &none;
  uint64_t previous_time = 0;
  for (const TransportPtr& e : entries) {
    if (e == nullptr || e->flag1() != 0 || e->flag2() != 0) {
      return nullptr;
    }
    const CloudList::TransportRecord& record = *e;
    size_t target = 0;
    if (typeid(record) == typeid(CloudList::TransportRecordSymlink)) {
      const auto& link = static_cast<const CloudList::TransportRecordSymlink&>(record);
      // Without an attribute block the size is the target's length: nothing else is kept.
      if (link.hasAttributes() || link.size() != link.target().size() || link.kind() != 'S') {
        return nullptr;
      }
      target = link.target().size();
    } else if (typeid(record) != typeid(CloudList::TransportRecord)) {
      return nullptr;
    }
    if (e->name().size() > UINT32_MAX || e->baseName().size() > UINT16_MAX ||
        e->etag().size() > UINT16_MAX || target > UINT32_MAX) {
      return nullptr;
    }
    const size_t etag = EtagBytes(e->etag(), EtagFormOf(e->etag()));
    text_bytes += e->baseName().size() - SharedLength(*previous_base, e->baseName()) + etag;
    text_bytes += NumberLength(e->size()) + NumberLength(TimeStep(previous_time, e->time()));
    previous_base = &e->baseName();
    previous_time = e->time();
    if (typeid(record) == typeid(CloudList::TransportRecordSymlink)) {
      text_bytes += sizeof(uint32_t) + target;
    }
    if (FormOf(directory, e->baseName(), e->name()) == kNameOwn) {
      text_bytes += sizeof(uint32_t) + e->name().size();
    }
  }
  auto packed = std::make_shared<Packed>();
  packed->directory = directory;
  packed->rows.reserve(entries.size());
  packed->texts.reserve(text_bytes);
  previous_base = &none;
  previous_time = 0;
  for (const TransportPtr& e : entries) {
    Packed::Row row;
    row.kind = e->kind();
    row.form = FormOf(directory, e->baseName(), e->name());
    const size_t shared = SharedLength(*previous_base, e->baseName());
    previous_base = &e->baseName();
    row.base_shared = static_cast<uint16_t>(shared);
    row.base_rest = static_cast<uint16_t>(e->baseName().size() - shared);
    const EtagForm etag_form = EtagFormOf(e->etag());
    row.etag_form = etag_form;
    row.etag_length = static_cast<uint16_t>(EtagBytes(e->etag(), etag_form));
    packed->texts.append(e->baseName(), shared);
    AppendNumber(e->size(), &packed->texts);
    AppendNumber(TimeStep(previous_time, e->time()), &packed->texts);
    previous_time = e->time();
    if (row.form == kNameOwn) {
      AppendLength(e->name().size(), &packed->texts);
      packed->texts += e->name();
    }
    if (etag_form == kEtagText) {
      packed->texts += e->etag();
    } else if (etag_form == kEtagNumber) {
      AppendNumberEtag(e->etag(), &packed->texts);
    } else {
      AppendDigest(e->etag(), etag_form, &packed->texts);
    }
    if (typeid(*e) == typeid(CloudList::TransportRecordSymlink)) {
      const auto& target = static_cast<const CloudList::TransportRecordSymlink&>(*e).target();
      row.symlink = 1;
      AppendLength(target.size(), &packed->texts);
      packed->texts += target;
    }
    packed->rows.push_back(row);
  }
  return packed;
}

void ListingMemo::Unpack(const Packed& packed, TransportList* out) {
  TransportList entries;
  entries.reserve(packed.rows.size());
  const char* at = packed.texts.data();
  const std::string none;
  const std::string* previous_base = &none;
  uint64_t previous_time = 0;
  for (const Packed::Row& row : packed.rows) {
    std::string base;
    base.reserve(row.base_shared + row.base_rest);
    base.append(*previous_base, 0, row.base_shared).append(at, row.base_rest);
    at += row.base_rest;
    const uint64_t size = TakeNumber(&at);
    const uint64_t time = previous_time + FromTimeStep(TakeNumber(&at));
    previous_time = time;
    std::string name;
    if (row.form == kNameOwn) {
      const uint32_t length = TakeLength(&at);
      name.assign(at, length);
      at += length;
    } else {
      name.reserve(packed.directory.size() + base.size() + 1);
      name.append(packed.directory).append(base);
      if (row.form == kNameUnderDir) {
        name.push_back('/');
      }
    }
    const auto etag_form = static_cast<EtagForm>(row.etag_form);
    std::string etag = etag_form == kEtagText     ? std::string(at, row.etag_length)
                       : etag_form == kEtagNumber ? NumberEtagText(at)
                                                  : DigestText(at, etag_form);
    at += row.etag_length;
    if (row.symlink != 0) {
      const uint32_t length = TakeLength(&at);
      std::string target(at, length);
      at += length;
      entries.push_back(std::make_shared<CloudList::TransportRecordSymlink>(
          std::move(name), std::move(base), std::move(etag), std::move(target), time));
    } else {
      entries.push_back(std::make_shared<CloudList::TransportRecord>(
          row.kind, std::move(name), std::move(base), std::move(etag), size, time));
    }
    previous_base = &entries.back()->baseName();
  }
  *out = std::move(entries);
}

ListingMemo::ListingMemo() : ListingMemo(200000, CopiesSetting()) {}

bool ListingMemo::Find(const std::string& directory, uint64_t snapshot, uint64_t now_ms,
                       TransportList* out) {
  std::shared_ptr<const Packed> packed;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = copies_.find(directory);
    if (it == copies_.end()) {
      return false;
    }
    if (it->second.snapshot != snapshot || now_ms >= it->second.validUntilMs) {
      DropLocked(it);
      return false;
    }
    uses_.splice(uses_.begin(), uses_, it->second.use);
    it->second.lastUseMs = SteadyNowMs();
    ++hits_;
    if (it->second.packed == nullptr) {
      *out = *it->second.entries;
      return true;
    }
    packed = it->second.packed;
  }
  // The records are made outside the lock: other directories' listings need not wait for them.
  Unpack(*packed, out);
  return true;
}

void ListingMemo::Keep(const std::string& directory, uint64_t snapshot, uint64_t valid_until_ms,
                       TransportList entries) {
  if (entries.size() > maxEntries_ || maxDirectories_ == 0) {
    return;
  }
  std::shared_ptr<const Packed> packed = Pack(directory, entries);
  std::lock_guard<std::mutex> lock(mutex_);
  if (auto it = copies_.find(directory); it != copies_.end()) {
    if (it->second.snapshot > snapshot) {
      return;  // a reader of a later snapshot kept its copy first
    }
    DropLocked(it);
  }
  while (!uses_.empty() &&
         (entries_ + entries.size() > maxEntries_ || copies_.size() >= maxDirectories_)) {
    DropLocked(copies_.find(uses_.back()));
  }
  uses_.push_front(directory);
  Copy copy;
  copy.snapshot = snapshot;
  copy.validUntilMs = valid_until_ms;
  copy.count = entries.size();
  copy.lastUseMs = SteadyNowMs();
  entries_ += copy.count;
  if (packed != nullptr) {
    copy.packed = std::move(packed);
  } else {
    copy.entries = std::make_shared<const TransportList>(std::move(entries));
  }
  copy.use = uses_.begin();
  copies_.emplace(directory, std::move(copy));
}

void ListingMemo::Forget(const std::string& directory) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (auto it = copies_.find(directory); it != copies_.end()) {
    DropLocked(it);
  }
}

void ListingMemo::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  copies_.clear();
  uses_.clear();
  entries_ = 0;
}

void ListingMemo::DropUnused(uint64_t idle_ms) {
  std::lock_guard<std::mutex> lock(mutex_);
  DropUnusedEntries(copies_, idle_ms, [this](auto it) { DropLocked(it); });
}

void ListingMemo::DropUnusedEverywhere(uint64_t idle_ms) {
  LiveInstances<ListingMemo>::ForEach([idle_ms](ListingMemo& memo) { memo.DropUnused(idle_ms); });
}

size_t ListingMemo::Directories() {
  std::lock_guard<std::mutex> lock(mutex_);
  return copies_.size();
}

void ListingMemo::DropLocked(std::unordered_map<std::string, Copy>::iterator it) {
  entries_ -= it->second.count;
  uses_.erase(it->second.use);
  copies_.erase(it);
}

}  // namespace tovi
