// Names of single attribute objects, ACL payload objects, partial consolidations and
// directory markers.
#include "tovifs/attributes/HiddenObjects.h"

#include <blake3.h>

#include <chrono>

#include "common/blake3/RecordHash.h"
#include "tovifs/attributes/Base91.h"
#include "tovifs/attributes/ConsolidatedAttributes.h"
#include "tovifs/attributes/PayloadStream.h"

namespace tovi {

// Builds the texts that carry attributes, access lists and directory markers inside object names.
// A payload is hashed, cut into pieces according to the name length, given a small binary header
// and turned into base-91 text. WriteSinglePayloadParts does this for attribute records and access
// lists; partial consolidations go through WriteConsolidatedPayload, and a marker name is just an
// encoded digest of the leaf. Blake3Digest holds the process-wide lock while it hashes. The
// writers of parts report failure by an empty result.
std::string Blake3Digest(std::string_view bytes, size_t out_length) {
  std::string out(out_length, '\0');
  Blake3Lock lock;
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, bytes.data(), bytes.size());
  blake3_hasher_finalize(&hasher, reinterpret_cast<uint8_t*>(out.data()), out_length);
  return out;
}

// Gives the parts a common 4-byte hash and a number of their own. An empty payload gives no parts
// but leaves `no_room` false, so the two empty results can be told apart. `hash` is filled in even
// when there turns out to be no room.
std::vector<std::string> WriteSinglePayloadParts(const std::string& payload,
                                                 int64_t planning_length, bool& no_room,
                                                 int kind, size_t period,
                                                 int64_t max_name_length, bool time_mixing,
                                                 std::string& hash, uint32_t time_seconds) {
  std::vector<std::string> parts;
  if (hash.empty()) {
    std::string input = payload;
    if (time_mixing) {
      const uint64_t ms = static_cast<uint64_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(
              std::chrono::system_clock::now().time_since_epoch())
              .count());
      // Low byte first; the milliseconds make equal payloads written at different times hash
      // differently.
      for (int i = 0; i < 8; ++i)
        input.push_back(static_cast<char>((ms >> (8 * i)) & 0xff));
    }
    // The digest covers every byte: a payload starts with its presence byte and holds zeros.
    hash = Blake3Digest(input, 4);
  }
  // At a room of 15, the smallest accepted, the limits below come to 2 and 7 bytes, so the loop
  // makes progress in each round.
  const int64_t room = max_name_length - planning_length + 1;
  if (room <= 14) {
    no_room = true;
    return parts;
  }
  no_room = false;
  if (payload.empty())
    return parts;
  // The limits count payload bytes, at 91 bytes per 128 characters after 4 are set aside. The
  // first is five lower, as part 0 also carries four time bytes. With room 100, v is 8736 and the
  // limits are 63 and 68; a 200-byte payload becomes parts of 63, 68, 68 and 1.
  const int64_t v = 91 * (room - 4);
  int64_t first_limit = v < 768 ? 0 : v / 128 - 5;
  int64_t later_limit = v / 128;
  first_limit -= first_limit / 256;
  later_limit -= later_limit / 256;
  if (time_seconds == 0)
    time_seconds = static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::seconds>(
            std::chrono::system_clock::now().time_since_epoch())
            .count());
  size_t offset = 0;
  // The part number takes two bytes in the header, so numbering stops at 65535.
  for (uint32_t part = 0; offset < payload.size() && part <= 0xFFFF; ++part) {
    const int64_t limit = part == 0 ? first_limit : later_limit;
    const size_t take = std::min<size_t>(payload.size() - offset, static_cast<size_t>(limit));
    // A longer hash from the caller is cut to the four bytes the header has for it.
    std::string bytes = hash.substr(0, 4);
    bytes += WriteBigEndian(part, 2);
    if (part == 0)
      bytes += WriteBigEndian(time_seconds, 4);
    bytes += payload.substr(offset, take);
    auto [text, pad] = Base91Encode(bytes, period);
    std::string out;
    out.push_back(static_cast<char>('0' + kind));
    out.push_back(static_cast<char>('0' + pad));
    out += text;
    parts.push_back(std::move(out));
    offset += take;
  }
  if (offset < payload.size()) {
    // More parts than a 16-bit part number can count: nothing is written.
    no_room = true;
    parts.clear();
  }
  return parts;
}

// Turns a record into (key, part) pairs that share one key, the base-91 text of the record hash. A
// hash that is not 16 bytes long, fields that do not pack, or too little room leave the result
// empty.
std::vector<std::pair<std::string, std::string>> EncodeAttributeMarker(
    const PosixAttributes& record, int64_t prefix_length, size_t period,
    int64_t max_name_length, bool removal) {
  std::vector<std::pair<std::string, std::string>> result;
  if (record.record_hash.size() != 16 || max_name_length < 1)
    return result;
  std::string payload;
  if (removal) {
    // A removal is just the presence byte, set to zero.
    payload.assign(1, '\0');
  } else {
    // Packing starts at index 1 because the presence byte at index 0 is known only once
    // PackAttributes returns. The buffer is then cut to the bytes written.
    std::string buffer(static_cast<size_t>(max_name_length), '\0');
    size_t position = 1;
    const int presence = PackAttributes(record, reinterpret_cast<uint8_t*>(buffer.data()),
                                        buffer.size(), position);
    if (presence < 0)
      return result;
    buffer[0] = static_cast<char>(presence);
    buffer.resize(position);
    payload = std::move(buffer);
  }
  // The quotient truncates to 6, so six characters are reserved beyond the prefix.
  const int64_t planning = prefix_length + static_cast<int64_t>(90.0f / 13.0f);
  bool no_room = false;
  std::string hash;
  // Time mixing is on, so writing the same attributes again later gets another hash. A record time
  // below one second comes out as 0, which the callee replaces by the current time.
  const std::vector<std::string> parts = WriteSinglePayloadParts(
      payload, planning, no_room, 0, period, max_name_length, true, hash,
      static_cast<uint32_t>(record.timestamp_nsec / 1000000000));
  const std::string key = Base91Encode(record.record_hash, period).first + "/";
  for (const std::string& part : parts)
    result.emplace_back(key, part);
  return result;
}

std::vector<std::string> BuildSingleAttributePayload(const std::string& payload,
                                                     int64_t planning_length,
                                                     const std::string& acl_hash,
                                                     size_t period, int64_t max_name_length) {
  bool no_room = false;
  // A copy, because the callee takes the hash by reference and fills it when empty. Mixing is off,
  // so equal payloads without a given hash get equal ones.
  std::string hash = acl_hash;
  return WriteSinglePayloadParts(payload, planning_length, no_room, 0, period, max_name_length,
                                 false, hash, 0);
}

std::string AclPayload(std::string_view acl_text) {
  std::string payload;
  const uint32_t n = static_cast<uint32_t>(acl_text.size());
  // Low byte first: a text of 300 bytes starts with 2C 01 00 00.
  for (int i = 0; i < 4; ++i)
    payload.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
  payload.append(acl_text);
  return payload;
}

std::vector<std::string> EncodeAttributePayloadParts(const std::vector<PosixAttributes>& records,
                                                     const std::string& prefix, size_t period,
                                                     int64_t max_name_length) {
  ConsolidationPtr c = BuildConsolidatedAttributes(records, false);
  // The truncated hashes are rebuilt from the full ones in the same order, each with all 128 bits,
  // so the records are identified without shortening.
  c->truncated_hashes.clear();
  for (const Hash128& h : c->hashes)
    c->truncated_hashes.push_back(TruncatedHash{h, 128});
  c->form = 1;
  std::vector<std::string> names;
  if (!WriteConsolidatedPayload(prefix + std::string(kPartialArea), c, names, period,
                                max_name_length))
    return {};
  return names;
}

// With `split`, `location` is the directory itself, and its leaf is cut off to reach the parent's
// area: prefix "a/b/" returns "b" and leaves "a/" plus the hidden directory and "d/". Without it,
// the area goes under the given prefix, and `location.name` is both returned and kept.
std::string MarkerAreaOfDirectory(CLOUDURI& location, bool split) {
  std::string result = location.name;
  if (split) {
    if (!location.name.empty()) {
      location.name.clear();
    } else {
      std::string p = location.prefix;
      if (!p.empty() && p.back() == '/')
        p.pop_back();
      const size_t slash = p.rfind('/');
      if (slash == std::string::npos) {
        result = p;
        location.prefix.clear();
      } else {
        result = p.substr(slash + 1);
        location.prefix = p.substr(0, slash + 1);
      }
      if (location.prefix == "/")
        location.prefix.clear();
      else if (!location.prefix.empty() && location.prefix.back() != '/')
        location.prefix.push_back('/');
    }
  }
  // Needed without `split` as well: a bare "/" would give the area a leading slash that an empty
  // prefix does not.
  if (location.prefix == "/")
    location.prefix.clear();
  location.prefix += std::string(kHiddenDir) + std::string(kMarkerArea);
  return result;
}

// The digest makes the length independent of the leaf; 17 bytes go into the text. Reconciliation
// finds markers by comparing this name, so changing the leading byte, the digest length or the
// period would leave existing markers unmatched.
std::string DirectoryMarkerName(std::string_view leaf, size_t period) {
  std::string bytes(1, '\x20');
  bytes += HashBlake3(leaf, 16);
  auto [text, pad] = Base91Encode(bytes, period);
  return std::string(1, static_cast<char>('0' + pad)) + text;
}

}  // namespace tovi
