// Writing and reading link-record names and hard-link side files.
#include "tovifs/attributes/LinkRecords.h"

#include <cerrno>
#include <chrono>
#include <map>

#include "tovifs/attributes/Base91.h"
#include "tovifs/attributes/HiddenObjects.h"
#include "tovifs/attributes/PayloadStream.h"
#include "tovifs/foundation/ProcessLogger.h"

namespace tovi {

namespace {

// Stores symbolic and hard links in the names of empty objects under the hidden "S/" area, and
// turns a listing of such names back into link records. Writing first tries one self-contained
// name; if that does not fit, a marker spells out the leaf and the payload is spread over numbered
// parts filed under the leaf's digest. AssembleListingRecords reverses this: it parses names by
// form letter, learns paths from markers, matches digests to paths, joins parts and keeps the
// newest state per path. Writer and reader share byte offsets and letters, which must change
// together.
uint64_t NowTimeKey() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  const uint64_t sec = static_cast<uint64_t>(ns / 1000000000);
  // 3906250 ns is 1/256 s, so the fraction is 0 to 255 and fills the key's low byte; half a second
  // gives 128.
  const uint64_t frac = static_cast<uint64_t>(ns % 1000000000) / 3906250;
  // The mask keeps the key within the six bytes that the names reserve for it.
  return (sec * 256 + frac) & 0xFFFFFFFFFFFFull;
}

std::string LeafOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The slash stays with the directory, so DirOf and LeafOf joined give the path again.
std::string DirOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// Drops the pad count; the readers below decode with pad 0 and take lengths from the data itself.
std::string E(std::string_view bytes, size_t period) { return Base91Encode(bytes, period).first; }

// The 12-character key of a digest: 8 characters, "/", "b", 2 characters.
std::string DigestKey(const std::string& digest) {
  // Eight digest bytes encode to ten characters, so the two behind "/b" complete the key.
  // ParseSingleLinkRecordName picks them up at offsets 0 to 7 and 10 to 11.
  const std::string t = E(digest, 0);
  return t.substr(0, 8) + "/b" + t.substr(8);
}

std::string Digest8(std::string_view text) { return Blake3Digest(text, 8); }

}  // namespace

// Lays out presence byte, flags, optional 8-byte hash, 2-byte target length, target and packed
// attributes. An empty result means that the attributes could not be packed.
std::string BuildLinkRecordPayload(const std::string& target, const PosixAttributes& record,
                                   uint8_t flags, uint64_t original_hash, bool removal) {
  // Reads back as presence 0, flags 0 and an empty target; the reader's zero-filled buffer
  // supplies the second length byte.
  if (removal)
    return std::string(3, '\0');
  std::string p(1, '\0');
  p.push_back(static_cast<char>(flags));
  if (flags & kLinkHardLinkHash)
    p += WriteBigEndian(original_hash, 8);
  // The length has 14 bits; ReadTarget refuses one whose top two bits are set.
  p += WriteBigEndian(target.size() & 0x3FFF, 2);
  p += target;
  if (record.mask != 0 || !record.origin_object.empty() || record.st_mode != 0) {
    const size_t start = p.size();
    // The attributes get at most 48 bytes. The presence byte reserved at index 0 is filled in
    // afterwards, and unused bytes are cut off.
    p.resize(start + 48, '\0');
    size_t position = start;
    const int presence =
        PackAttributes(record, reinterpret_cast<uint8_t*>(p.data()), p.size(), position);
    if (presence < 0)
      return {};
    p[0] = static_cast<char>(presence);
    p.resize(position);
  }
  return p;
}

// Spreads `text` over names that start with an encoded header. The first carries the full header;
// later ones carry just the bytes before `count_position`, which for both callers here end in the
// part number. Returns false when the room is too small or the count too large.
bool BuildLinkPartNames(std::string header, size_t count_position, int form, int64_t room,
                        const std::string& text, size_t number_position,
                        const std::string& hidden_prefix, std::vector<std::string>& out,
                        size_t period) {
  const int64_t hw = static_cast<int64_t>(Base91EncodedSize(header.size(), 0));
  const int64_t pw = static_cast<int64_t>(Base91EncodedSize(count_position, 0));
  const int64_t length = static_cast<int64_t>(text.size());
  int64_t n = 1;
  if (length + hw > room) {
    if (room - pw <= 0)
      return false;
    // Rounds up, counting the first name's longer header as extra text. With room 60, hw 26, pw 16
    // and 200 characters this is (200 + 26 - 16 + 44 - 1) / 44 = 5 names, the first taking 34
    // characters and the others up to 44.
    n = (length + hw - pw + (room - pw) - 1) / (room - pw);
    if (n > 255)
      return false;
  }
  // Both positions are written to below, so they must lie inside the header.
  if (header.size() < count_position + 1 || header.size() <= number_position)
    return false;
  // Stored as the count minus one: five names store 4, which the reader turns into part number -5.
  header[count_position] = static_cast<char>(n - 1);
  if (text.empty())
    return true;
  size_t offset = 0;
  for (int k = 0; offset < text.size(); ++k) {
    if (k > 255)
      return false;
    header[number_position] = static_cast<char>(k);
    const int64_t take_chars = k == 0 ? room - hw : room - pw;
    if (take_chars <= 0)
      return false;
    std::string part = E(header, 0) + text.substr(offset, static_cast<size_t>(take_chars));
    offset += std::min(text.size() - offset, static_cast<size_t>(take_chars));
    // From the second name on, count and time are gone; the part number survives because it lies
    // before `count_position`.
    if (k == 0)
      header.resize(count_position);
    // The slash makes a folder of the first eight characters, which stem from the leaf's digest.
    // The character behind it tells the reader the kind of name: form 18 gives 'B', form 0 gives
    // '0'.
    part.insert(8, 1, '/');
    part.insert(9, 1, static_cast<char>('0' + form));
    if (period > 0) {
      size_t d = period + 8;
      size_t e = 2 * period / 3 + 8;
      // Adds a slash per period. When no more than half a period would remain behind the regular
      // place, the slash goes to the earlier place `e`, which leaves a longer tail: with period 30
      // and 50 characters it lands at 28 instead of 38.
      while (d < part.size()) {
        part.insert(d + period / 2 < part.size() ? d : e, 1, '/');
        d += period;
        e += period;
      }
    }
    out.push_back(hidden_prefix + std::string(kLinkArea) + part);
  }
  return true;
}

// Returns the object names that together record the link, or an empty list on failure. A short
// link fits one name, which holds no attributes; `record` goes into the split form alone.
std::vector<std::string> BuildLinkRecordNames(const std::string& path,
                                              const std::optional<std::string>& target,
                                              const PosixAttributes& record, size_t period,
                                              int64_t max_name_length, bool removal,
                                              uint8_t flags, uint64_t original_hash) {
  if (period < 2 || (!removal && !target)) {
    errno = EINVAL;
    return {};
  }
  const std::string time_key = WriteBigEndian(NowTimeKey(), 6);
  const std::string leaf = LeafOf(path);
  const std::string hidden = HiddenDirectoryOf(DirOf(path));
  const std::string area = hidden + std::string(kLinkArea);
  const int64_t room = max_name_length - static_cast<int64_t>(hidden.size()) - 3;
  const int64_t l = static_cast<int64_t>(leaf.size());
  if (room < 0) {
    errno = ENAMETOOLONG;
    return {};
  }
  // The conditional yields a temporary string, whose life the const reference extends to the end
  // of the function.
  const std::string& tgt = target ? *target : std::string();
  if (l + 4 < room) {
    if (removal) {
      // Four characters for "/b.D" and eight for the encoded six-byte time key.
      if (l + 4 + 8 < room)
        return {area + leaf + "/b.D" + E(time_key, 0)};
    } else {
      // ParseSingleLinkRecordName reads these fields back in the same order: time key, flags,
      // optional hash, length, target.
      std::string p = time_key;
      p.push_back(static_cast<char>(flags));
      if (flags & kLinkHardLinkHash)
        p += WriteBigEndian(original_hash, 8);
      p += WriteBigEndian(tgt.size() & 0x3FFF, 2);
      p += tgt;
      if (l + static_cast<int64_t>(Base91EncodedSize(p.size(), period)) + 2 < room)
        return {area + leaf + "/b" + E(p, period)};
    }
  }
  // Above 16, a piece of a split leaf below has room for at least four characters, since 13 are
  // set aside in each.
  if (room <= 16) {
    errno = ENAMETOOLONG;
    return {};
  }
  std::vector<std::string> names;
  const std::string f = Digest8(leaf);
  // The leaf does not fit beside "/b.S", so its beginning goes into the marker and the rest into
  // numbered pieces. With room 40 and a leaf of 100 characters, the marker takes 36 and the pieces
  // 27, 27 and 10.
  if (l + 4 - room >= 0) {
    size_t written = static_cast<size_t>(room - 4);
    names.push_back(area + leaf.substr(0, written) + "/b.S");
    for (int k = 1; written < leaf.size(); ++k) {
      // The marker and nine pairs make 19 names, so piece numbers stay within the digits 1 to 9.
      if (names.size() >= 19)
        return {};
      const size_t take = std::min(leaf.size() - written, static_cast<size_t>(room - 13));
      const std::string piece = leaf.substr(written, take);
      // Digest of the leaf as far as it is already written: a reader that knows this much can look
      // up the next piece and append it.
      const std::string g = Digest8(leaf.substr(0, written));
      const char digit = static_cast<char>('0' + k);
      names.push_back(area + DigestKey(f) + digit + "/" + piece);
      names.push_back(area + DigestKey(g) + digit + "/" + piece);
      written += take;
    }
  } else {
    // Spells out the leaf, which the reader needs to match the digest in the part names.
    names.push_back(area + leaf + "/b.S");
  }
  const std::string r = BuildLinkRecordPayload(tgt, record, flags, original_hash, removal);
  if (r.empty()) {
    errno = EOVERFLOW;
    return {};
  }
  const std::string x = E(r, 0);
  // Sets aside a character per period for the slashes that BuildLinkPartNames inserts.
  const int64_t parts_room = room - room / static_cast<int64_t>(period) - 1;
  if (parts_room < static_cast<int64_t>(Base91EncodedSize(20, 0))) {
    errno = ENAMETOOLONG;
    return {};
  }
  // 20 bytes: leaf digest at 0, payload digest at 8, part number at 12, count at 13, time at 14.
  // The payload digest keeps parts of different payloads for one leaf apart.
  std::string header = f + Blake3Digest(r, 4) + std::string(2, '\0') + time_key;
  if (!BuildLinkPartNames(header, 13, 18, parts_room, x, 12, hidden, names, period))
    return {};
  return names;
}

// Eight characters hold 52 bits, fewer than the digest's 64, so the zero bytes behind it do not
// affect the result.
std::string HardLinkSideFileFolder(const std::string& leaf) {
  // The first eight characters of a part name encode the leading bytes of its header, which
  // begins with the leaf's digest; a "/" follows them.
  return E(Digest8(leaf) + std::string(8, '\0'), 0).substr(0, 8);
}

// A removal is one byte and encodes to two characters, while a payload with a name has at least
// three bytes and needs more. AssembleListingRecords tells them apart by that text length.
std::string EncodeSideFilePayload(const std::string& other, bool removed) {
  if (removed)
    return std::string(1, '\x10');
  return std::string(1, '\x08') + WriteBigEndian(other.size() & 0x3FFF, 2) + other;
}

// The digests of the leaf and of `other` together identify the group of parts, so names written
// for different partners of one path do not mix.
std::vector<std::string> BuildHardLinkSideFileNames(const std::string& path,
                                                    const std::string& other, bool removed,
                                                    size_t period, int64_t max_name_length) {
  const std::string base = HiddenDirectoryOf(DirOf(path));
  const int64_t room = max_name_length - static_cast<int64_t>(base.size()) - 3;
  if (room < 0 || period < 2) {
    errno = ENAMETOOLONG;
    return {};
  }
  const std::string text = E(EncodeSideFilePayload(other, removed), 0);
  // 24 bytes: digests at 0 and 8, part number at 16, count at 17, time at 18.
  std::string prefix = Digest8(LeafOf(path)) + Digest8(other) + std::string(2, '\0') +
                       WriteBigEndian(NowTimeKey(), 6);
  const int64_t parts_room = room - room / static_cast<int64_t>(period) - 1;
  // The full header encodes to 30 characters, and at least one more is needed for text.
  if (30 >= parts_room) {
    errno = ENAMETOOLONG;
    return {};
  }
  std::vector<std::string> names;
  if (!BuildLinkPartNames(prefix, 17, 0, parts_room, text, 16, base, names, period)) {
    errno = ENAMETOOLONG;
    return {};
  }
  return names;
}

// Encodes the same 17 bytes as DirectoryMarkerName, but without the pad digit and cut to eight
// characters.
std::string LinkRecordShortKey(const std::string& text) {
  return E(std::string(1, '\x20') + HashBlake3(text, 16), 0).substr(0, 8);
}

// ---------------------------------------------------------------------------------------------
// Reading.

namespace {

// State of a link at one time. For a piece of a split leaf, `text` is the piece and `value` its
// number.
struct LinkEntry {
  uint8_t flags = 0;
  uint64_t value = 0;
  std::string text;
  PosixAttributes attributes;
};

// Parts gathered for one leaf digest and second key. The first part is filed under minus the part
// count, so it sorts ahead of the others, which are filed as 1, 2 and so on. The removal fields
// serve side files.
struct PartGroup {
  uint64_t header_time = 0;
  int form = 0;
  std::map<int16_t, std::string> parts;
  uint64_t newest_removal_time = 0;
  std::string removal_text;
};

using EntryMap = std::map<std::string, std::map<uint64_t, LinkEntry>>;
using PartGroups = std::map<std::string, std::map<std::string, PartGroup>>;

struct ParsedPart {
  std::string digest;      // 8 bytes
  std::string second_key;  // 4 bytes (record parts) or 8 bytes (side files)
  int16_t number = 0;
  uint64_t header_time = 0;
  int form = 0;
  std::string text;
};

// Decodes base-91 text with pad 0; '/' inside it is skipped.
std::string DecodeText(std::string text, size_t capacity) {
  std::string out(capacity + 1, '\0');
  const size_t n = Base91Decode(text, reinterpret_cast<uint8_t*>(out.data()), 0, capacity);
  // A decoding failure looks like an empty text; the callers' length checks catch both.
  if (n == SIZE_MAX)
    return {};
  out.resize(std::min(n, capacity));
  return out;
}

// The text after the link-area pattern, or nullopt; `before` gets the name up to the hidden
// component.
std::optional<std::string> AfterPattern(const std::string& name, std::string* before) {
  static const std::string pattern = std::string(kHiddenComponent) + "/S/";
  const size_t at = name.find(pattern);
  if (at == std::string::npos)
    return std::nullopt;
  if (before)
    *before = name.substr(0, at);
  return name.substr(at + pattern.size());
}

// Form letter and position of the first '/', when at least two characters follow it.
bool FormLetter(const std::string& after, size_t& slash, char& letter) {
  slash = after.find('/');
  // Lets callers read the letter and one character behind it without a further check.
  if (slash == std::string::npos || after.size() < slash + 3)
    return false;
  letter = after[slash + 1];
  return true;
}

// Reads the fixed-width head of a part name. The offsets are encoded header sizes plus the slash
// and the form letter: 26 + 2 and 16 + 2 for record parts, 30 + 2 and 22 + 2 for side files. Part
// number 0 marks the first part, the one with count and time.
bool ParsePart(const std::string& after, bool side_file, ParsedPart& out) {
  size_t slash;
  char letter;
  if (!FormLetter(after, slash, letter))
    return false;
  if (side_file ? letter != '0' : (letter != 'A' && letter != 'B'))
    return false;
  const size_t take = side_file ? 32 : 28;
  const size_t content_min = side_file ? 23 : 17;
  const size_t header_min = side_file ? 31 : 27;
  const size_t number_at = side_file ? 16 : 12;
  std::string head = after.substr(0, take);
  // The form letter is not part of the encoded header; the slash may stay, as the decoder skips
  // it. The minimum sizes above are therefore one less than the text offsets.
  head.erase(slash + 1, 1);
  if (head.size() < content_min)
    return false;
  const bool full = head.size() >= header_min;
  // Too short for a full header, so this can only be a later part; its text characters are cut off
  // before the short header is decoded.
  if (!full)
    head.resize(content_min);
  const std::string bytes = DecodeText(head, 64);
  if (bytes.size() < number_at + 1)
    return false;
  out.digest = bytes.substr(0, 8);
  out.second_key = bytes.substr(8, side_file ? 8 : 4);
  out.form = letter - '0';
  const uint8_t number = static_cast<uint8_t>(bytes[number_at]);
  if (number != 0) {
    out.number = number;
    out.text = after.size() > (side_file ? 24u : 18u) ? after.substr(side_file ? 24 : 18) : "";
    return true;
  }
  if (!full || bytes.size() < number_at + 8)
    return false;
  // The byte holds the count minus one, so 4 gives -5. The negative sign sets a first part apart
  // from the later ones.
  out.number = static_cast<int16_t>(-static_cast<int>(static_cast<uint8_t>(bytes[number_at + 1])) - 1);
  size_t position = number_at + 2;
  if (!ReadBigEndian48(reinterpret_cast<const uint8_t*>(bytes.data()), out.header_time, position,
                       bytes.size()))
    return false;
  out.text = after.size() > (side_file ? 32u : 28u) ? after.substr(side_file ? 32 : 28) : "";
  return true;
}

struct ParsedSingle {
  std::string key;  // object path, or the 8-byte digest of a hashed name
  uint64_t time_key = 0;
  LinkEntry entry;
  bool hashed = false;
};

// Reads a 14-bit length and that many bytes at `position`.
bool ReadTarget(const std::string& bytes, size_t& position, std::string& target) {
  if (bytes.size() < position + 2)
    return false;
  const uint8_t hi = static_cast<uint8_t>(bytes[position]);
  if (hi & 0xC0)
    return false;
  const size_t length = (size_t(hi) << 8) | static_cast<uint8_t>(bytes[position + 1]);
  position += 2;
  // `position` is at most bytes.size() here, so the subtraction cannot wrap.
  if (bytes.size() - position < length)
    return false;
  target = bytes.substr(position, length);
  position += length;
  return true;
}

// A part of a record split over several names (form letters A and B).
bool ParseRecordPartName(const std::string& after, ParsedPart& out) {
  return ParsePart(after, false, out);
}

// A part of a hard-link side file (form letter 0).
bool ParseSideFilePartName(const std::string& after, ParsedPart& out) {
  return ParsePart(after, true, out);
}

// Handles three shapes: a piece of a split leaf, a ".S" marker with time 0, and a complete dated
// link or removal. The last two yield a path at once; a piece yields a digest that has to be
// matched later.
bool ParseSingleLinkRecordName(const std::string& before, const std::string& after,
                               ParsedSingle& out) {
  size_t slash;
  char letter;
  if (!FormLetter(after, slash, letter) || (letter != 'a' && letter != 'b'))
    return false;
  const std::string leaf = after.substr(0, slash);
  const std::string rest = after.substr(slash + 2);
  // The shape of DigestKey plus digit, slash and piece: key characters at 0 to 7 and 10 to 11, the
  // digit at 12, the slash at 13.
  if (leaf.size() == 8 && after.size() > 13 && after[13] == '/') {
    const std::string digest = DecodeText(leaf + after.substr(10, 2), 16);
    if (digest.size() < 8)
      return false;
    out.hashed = true;
    out.key = digest.substr(0, 8);
    const uint64_t pass = static_cast<uint8_t>(after[12]) & 0x0F;
    // Wraps to the top of the 64-bit range, beyond the 48-bit times: piece 1 gets 2^64 - 1. Pieces
    // thus sort last and cannot collide with a dated entry.
    out.time_key = uint64_t{0} - pass;
    out.entry.flags = kLinkHashedName;
    out.entry.value = pass;
    out.entry.text = after.substr(14);
    return true;
  }
  out.key = before + leaf;
  if (rest == ".S") {
    out.time_key = 0;
    return true;
  }
  const bool removal = rest.size() >= 2 && rest[0] == '.' && rest[1] == 'D';
  const std::string bytes = DecodeText(removal ? rest.substr(2) : rest, 4096);
  size_t position = 0;
  if (!ReadBigEndian48(reinterpret_cast<const uint8_t*>(bytes.data()), out.time_key, position,
                       bytes.size()))
    return false;
  if (removal) {
    out.entry.flags = kLinkRemoved;
    return true;
  }
  // Names with letter a carry neither flags nor hash and stand for symbolic links.
  if (letter == 'b') {
    if (bytes.size() <= position)
      return false;
    out.entry.flags = static_cast<uint8_t>(bytes[position++]);
    if (out.entry.flags & kLinkHardLinkHash) {
      if (!ReadBigEndian64(reinterpret_cast<const uint8_t*>(bytes.data()), out.entry.value,
                           position, bytes.size()))
        return false;
    }
  } else {
    out.entry.flags = kLinkSymlink;
  }
  return ReadTarget(bytes, position, out.entry.text);
}

// Joins texts numbered exactly -N, 1, ..., N - 1 and decodes them into a zero-filled buffer
// of twice the joined length.
std::optional<std::string> JoinPartTexts(const std::map<int16_t, std::string>& parts) {
  // The lowest key belongs to the first part; if it is not negative, that part is absent and the
  // count unknown.
  if (parts.empty() || parts.begin()->first >= 0)
    return std::nullopt;
  const int n = -parts.begin()->first;
  // For three parts the keys must be -3, 1 and 2; a gap or a second first part gives nullopt.
  if (static_cast<int>(parts.size()) != n)
    return std::nullopt;
  std::string joined = parts.begin()->second;
  int expected = 1;
  for (auto it = std::next(parts.begin()); it != parts.end(); ++it, ++expected) {
    if (it->first != expected)
      return std::nullopt;
    joined += it->second;
  }
  const size_t capacity = 2 * joined.size() + 2;
  std::string out(capacity, '\0');
  std::string text = joined;
  const size_t got = Base91Decode(text, reinterpret_cast<uint8_t*>(out.data()), 0, capacity);
  if (got == SIZE_MAX)
    return std::nullopt;
  // Returned at full capacity, not cut to `got`, so fields that a short payload leaves out read as
  // zero.
  return out;
}

bool DecodeLinkRecordPayload(const std::string& bytes, int form, LinkEntry& entry) {
  if (bytes.empty())
    return false;
  size_t position = 1;
  // Form 18 is letter B, with flags and perhaps a hash ahead of the target; otherwise the target
  // follows the presence byte directly.
  if (form == 'B' - '0') {
    if (bytes.size() < 2)
      return false;
    entry.flags = static_cast<uint8_t>(bytes[1]);
    position = 2;
    if (entry.flags & kLinkHardLinkHash) {
      if (!ReadBigEndian64(reinterpret_cast<const uint8_t*>(bytes.data()), entry.value, position,
                           bytes.size()))
        return false;
    }
  } else {
    entry.flags = kLinkSymlink;
  }
  if (!ReadTarget(bytes, position, entry.text))
    return false;
  // The zeros of a removal payload have an empty target, so they pass here with flags 0 and no
  // attributes.
  if (!entry.text.empty()) {
    if (!UnpackAttributes(static_cast<uint8_t>(bytes[0]),
                          reinterpret_cast<const uint8_t*>(bytes.data()) + position,
                          bytes.size() - position, entry.attributes))
      return false;
  }
  return true;
}

bool DecodeSideFilePayload(const std::string& bytes, std::string& name) {
  name.clear();
  // The removal bit or an empty payload counts as success with an empty name.
  if (bytes.empty() || (static_cast<uint8_t>(bytes[0]) & 0x10))
    return true;
  size_t position = 1;
  return ReadTarget(bytes, position, name);
}

// Drops the fraction before scaling: key 2688 is 10.5 s and gives 10000.
uint64_t MillisFromKey(uint64_t key) { return key / 256 * 1000; }

}  // namespace

// Rebuilds `output` from the link names in `listed` and returns whether a record was placed. The
// steps build on each other: parse names, fold in earlier records, complete split paths, attach
// parts, then emit the newest state per path. In merge mode, markers and removals can appear too,
// as records with an empty target.
bool AssembleListingRecords(const RecordList& listed, RecordList& output, bool merge_mode,
                            const std::string& directory) {
  EntryMap entries;
  PartGroups groups;
  bool dated_seen = false;
  for (const auto& record : listed) {
    // Link data lives in the names of empty objects, so an object with content is passed over.
    if (!record || record->size() != 0)
      continue;
    std::string before;
    const std::optional<std::string> after = AfterPattern(record->name(), &before);
    if (!after)
      continue;
    ParsedPart part;
    // The form letters are disjoint (A and B, 0, a and b), so a name is accepted by at most one of
    // the three parsers.
    if (ParseRecordPartName(*after, part)) {
      PartGroup& g = groups[part.digest][part.second_key];
      // The time is taken from the first part, as later parts carry none.
      if (part.number < 0) {
        g.header_time = part.header_time;
        g.form = part.form;
      }
      g.parts[part.number] = part.text;
      continue;
    }
    if (ParseSideFilePartName(*after, part)) {
      PartGroup& g = groups[part.digest][part.second_key];
      if (part.number > 0) {
        g.parts[part.number] = part.text;
      } else if (part.number == -1 && part.text.size() <= 2) {
        // A text of two characters or fewer is the one-byte removal payload. Its newest time is
        // kept beside the parts, to be weighed against them once the listing is read.
        if (part.header_time > g.newest_removal_time) {
          g.newest_removal_time = part.header_time;
          g.removal_text = part.text;
        }
      } else if (part.header_time > g.header_time) {
        g.header_time = part.header_time;
        for (const auto& [number, text] : g.parts) {
          if (number < 0 && (number != part.number || text != part.text)) {
            LogPrintf(kLogError,
                      "Symlink [%s] Part building has changed and there are disparate object "
                      "sizes here! 2 first records!",
                      directory.c_str());
            break;
          }
        }
        g.parts[part.number] = part.text;
      }
      continue;
    }
    ParsedSingle single;
    if (!ParseSingleLinkRecordName(before, *after, single))
      continue;
    if (single.hashed) {
      entries[single.key][single.time_key] = single.entry;
    } else if (single.time_key != 0) {
      entries[single.key][single.time_key] = single.entry;
      dated_seen = true;
    } else {
      // A ".S" marker makes the path known without stating a link; key 0 sorts below the dated
      // entries.
      entries[single.key][0] = LinkEntry{};
    }
  }

  // The listing has parts but no complete dated name, so the links of the earlier output join in
  // as entries and compete with the parts by time.
  if (merge_mode && !dated_seen && !groups.empty() && !output.empty()) {
    for (const auto& record : output) {
      auto* link = dynamic_cast<const CloudList::TransportRecordSymlink*>(record.get());
      if (!link)
        continue;
      LinkEntry e;
      switch (link->kind()) {
        case 'H':
          e.flags = 2;
          break;
        case 'h':
          e.flags = 3;
          break;
        case 'f':
          e.flags = 6;
          break;
        case 's':
          e.flags = 7;
          break;
        default:
          // A time below one second gives flags 0 and, further down, key 0, which is how a bare
          // marker looks.
          e.flags = link->time() >= 1000 ? (link->target().empty() ? kLinkRemoved : kLinkSymlink)
                                         : 0;
          break;
      }
      e.value = link->Hash();
      e.text = link->target();
      // Folded records are keyed in the listing's 1/256-second unit, like listed entries.
      entries[link->name()][link->time() / 1000 * 256] = e;
    }
    merge_mode = false;
  }
  // Has to follow the folding above, which still reads the earlier records.
  output.clear();

  std::map<std::string, std::string> path_by_name_hash;
  std::map<std::string, std::vector<std::string>> side_file_names;
  // Parts know their leaf by digest alone, so without entries no path could be found for them.
  if (!entries.empty() && !groups.empty()) {
    for (const auto& [path, by_time] : entries) {
      // Entries filed under a digest hold pieces of split leaves and are not paths, so they are
      // left out.
      if (!by_time.empty() && !(by_time.begin()->second.flags & kLinkHashedName))
        path_by_name_hash[Digest8(LeafOf(path))] = path;
    }
    // Round n appends piece n + 1 to the leaves known so far. A marker for "abc" whose digest
    // leads to piece 1 "def" yields "abcdef", whose digest leads to piece 2. The loop ends with
    // the first round that adds no path, or at the bound on n.
    for (uint64_t n = 0;; ++n) {
      bool productive = false;
      std::vector<std::pair<std::string, std::string>> additions;
      for (const auto& [key, by_time] : entries) {
        auto it = by_time.find(uint64_t{0} - (n + 1));
        if (it == by_time.end() || !(it->second.flags & kLinkHashedName))
          continue;
        auto known = path_by_name_hash.find(key);
        if (known == path_by_name_hash.end())
          continue;
        // Collected first, so that the round walks the entries as they were at its start.
        additions.emplace_back(known->second + it->second.text, "");
      }
      for (const auto& [path, unused] : additions) {
        auto& by_time = entries[path];
        if (by_time.count(0))
          continue;
        by_time[0] = LinkEntry{};
        path_by_name_hash[Digest8(LeafOf(path))] = path;
        productive = true;
      }
      if (!productive || n > 64)
        break;
    }
    for (auto& [digest, by_key] : groups) {
      auto known = path_by_name_hash.find(digest);
      if (known == path_by_name_hash.end())
        continue;
      const std::string& path = known->second;
      auto& by_time = entries[path];
      const uint64_t lowest = by_time.empty() ? 0 : by_time.begin()->first;
      const PartGroup* best = nullptr;
      for (const auto& [key, g] : by_key) {
        // Four-byte keys are record payloads. The newest group is chosen, provided it is newer
        // than the path's lowest entry, which is 0 where a marker exists.
        if (key.size() == 4 && g.header_time > lowest && (!best || g.header_time > best->header_time))
          best = &g;
      }
      if (best) {
        // No older group is tried: if the newest is incomplete or does not decode, the path gets
        // no entry from its parts.
        if (auto bytes = JoinPartTexts(best->parts)) {
          LinkEntry e;
          if (DecodeLinkRecordPayload(*bytes, best->form, e))
            by_time[best->header_time] = e;
        }
      }
      for (const auto& [key, g] : by_key) {
        // Eight-byte keys are side files. A removal at the same time or later cancels the name.
        if (key.size() != 8 || g.header_time <= g.newest_removal_time)
          continue;
        std::optional<std::string> bytes;
        if (g.parts.size() == 1 && g.parts.begin()->second.size() < 2)
          bytes = std::string();
        else
          bytes = JoinPartTexts(g.parts);
        std::string name;
        if (bytes && DecodeSideFilePayload(*bytes, name))
          side_file_names[path].push_back(name);
      }
    }
  }

  bool placed = false;
  for (const auto& [path, by_time] : entries) {
    auto it = by_time.rbegin();
    // Pieces have the highest keys and would otherwise pass for the newest state.
    while (it != by_time.rend() && (it->second.flags & kLinkHashedName))
      ++it;
    if (it == by_time.rend())
      continue;
    const uint64_t key = it->first;
    const LinkEntry& e = it->second;
    // True for a marker with at least one further entry; in merge mode such a path also gets a
    // record with time 0.
    const bool paired = by_time.size() >= 2 && by_time.begin()->first == 0;
    const std::string leaf = LeafOf(path);
    auto symlink = [&](const std::string& target, uint64_t ms) {
      output.push_back(
          std::make_shared<CloudList::TransportRecordSymlink>(path, leaf, "", target, ms));
      placed = true;
    };
    // No live link: a bare marker, or a removal as the newest state, which hides older links of
    // the path. A split removal arrives with flags 0, a single-name one with kLinkRemoved.
    if (key == 0 || e.flags == 0 || e.flags == kLinkRemoved) {
      if (!merge_mode)
        continue;
      if (key == 0) {
        symlink("", 0);
      } else if (paired) {
        symlink("", MillisFromKey(key));
        symlink("", 0);
      }
      continue;
    }
    if (e.flags == kLinkSymlink) {
      symlink(e.text, MillisFromKey(key));
    } else {
      CloudList::TransportStat stat;
      // The size is the target's length when both flag bits are set, otherwise 0.
      stat.size = ((e.flags & kLinkSymlink) && (e.flags & kLinkOriginal)) ? e.text.size() : 0;
      auto sides = side_file_names.count(path) ? side_file_names[path] : std::vector<std::string>{};
      output.push_back(std::make_shared<CloudList::TransportRecordHardLink>(
          path, leaf, "", stat, e.text, MillisFromKey(key), (e.flags & kLinkSymlink) != 0,
          (e.flags & kLinkOriginal) != 0, e.value, std::move(sides)));
      placed = true;
    }
    if (merge_mode && paired)
      symlink("", 0);
  }
  return placed;
}

}  // namespace tovi
