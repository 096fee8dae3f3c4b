// Part readers, payload groups and their joins.
#include "tovifs/attributes/PayloadGroups.h"

#include "tovifs/attributes/Attributes_internal.h"
#include "tovifs/attributes/Base91.h"
#include "tovifs/attributes/HiddenObjects.h"
#include "tovifs/attributes/PayloadStream.h"
#include "tovifs/foundation/ProcessLogger.h"

namespace tovi {

namespace {

// Single-attribute parts are tails of object names; 2,048 bytes hold any of them.
constexpr size_t kSinglePartLimit = 2048;

}  // namespace

// The first character is the kind digit and the second the pad digit for the decoder. The decoded
// rest is a 3-byte hash, an ITF8 part number and then the data. An unreadable text yields a
// default part, which callers recognise by the number kFailedPart.
PayloadPart ReadPayloadPart(const std::string& text) {
  if (text.size() < 2) {
    LogPrintf(kLogDebug, "Nothing to read in the payload");
    return {};
  }
  const int pad = text[1] - '0';
  DecodeReader reader(text.substr(2), pad);
  PayloadPart part;
  char hash[3];
  const int64_t got = reader.failed() ? -1 : reader.Read(hash, 3);
  if (reader.failed() || got != 3) {
    LogPrintf(kLogDebug, "Not enough bytes to read part hash %s",
              reader.failed() ? "(read failed)" : "");
    return {};
  }
  uint32_t number = 0;
  if (reader.Itf8Read(number) < 0 || reader.failed()) {
    LogPrintf(kLogDebug, "Reading part id failed");
    return {};
  }
  part.hash.assign(hash, 3);
  part.number = number;
  part.kind = static_cast<uint8_t>(text[0] - '0');
  part.data = reader.ReadRemaining();
  return part;
}

// Unlike consolidation parts, the decoded bytes have fixed places: 4 of hash, 2 of big-endian part
// number, and in part 0 also 4 of big-endian time. Failure is again reported through kFailedPart.
SinglePayloadPart ReadSinglePayloadPart(const std::string& text) {
  if (text.size() < 2) {
    LogPrintf(kLogDebug, "Nothing to read in the payload");
    return {};
  }
  const int pad = text[1] - '0';
  std::string rest = text.substr(2);
  uint8_t buffer[kSinglePartLimit];
  const size_t n = Base91Decode(rest, buffer, pad, kSinglePartLimit);
  // A completely filled buffer is refused as well, since it can't be told apart from a payload
  // that was cut off at the limit.
  if (n == SIZE_MAX || n >= kSinglePartLimit) {
    LogPrintf(kLogDebug, "Ignoring ill-formed attribute payload to avoid buffer overflow");
    return {};
  }
  if (n < 7) {
    LogPrintf(kLogDebug, "Not enough in the payload to even read hash");
    return {};
  }
  SinglePayloadPart part;
  part.hash.assign(reinterpret_cast<char*>(buffer), 4);
  part.number = (uint32_t(buffer[4]) << 8) | buffer[5];
  size_t start = 6;
  // Only part 0 carries the time, so its data starts at byte 10. Number bytes 0x00 0x01 mean part
  // 1, whose data starts at byte 6. A part 0 of 7 to 9 bytes has no room for a time and keeps
  // everything from byte 6 on as data.
  if (part.number == 0 && n >= 10) {
    part.time = (uint32_t(buffer[6]) << 24) | (uint32_t(buffer[7]) << 16) |
                (uint32_t(buffer[8]) << 8) | buffer[9];
    start = 10;
  }
  part.data.assign(reinterpret_cast<char*>(buffer) + start, n - start);
  part.kind = static_cast<uint8_t>(text[0] - '0');
  return part;
}

// Relies on `parts` being walked in ascending number. Parts 0, 1 and 3 fail at 3, where 2 was
// expected, and leave the bytes of 0 and 1 in `payload`; users must therefore look at `failed`
// before using it.
bool PayloadGroup::Join() {
  payload.clear();
  uint32_t expected = 0;
  for (const auto& [number, data] : parts) {
    if (number != expected) {
      LogPrintf(kLogDebug, "Failed to join a payload because the %lu parts are not consecutive from 0",
                static_cast<unsigned long>(parts.size()));
      failed = true;
      return false;
    }
    payload += data;
    ++expected;
  }
  // ComputePayloadFromRecords sets stored_hash only for consolidation parts, so single-attribute
  // and ACL groups pass on their numbering alone.
  if (stored_hash.empty())
    return true;
  if (stored_hash.size() == 3 && stored_hash == Blake3Digest(payload, 3))
    return true;
  LogPrintf(kLogDebug,
            "Failed to join a payload (%lu sized in %lu parts) the stored hash doesn't match the "
            "one computed",
            static_cast<unsigned long>(payload.size()), static_cast<unsigned long>(parts.size()));
  failed = true;
  return false;
}

// Appends without clearing, so `payload` must be empty beforehand. Gaps and wrong hashes go
// unnoticed here and are left for the payload decoder to reject.
void PayloadGroup::JoinUnchecked() {
  for (const auto& [number, data] : parts)
    payload += data;
}

// Works in two passes: each name is sorted into a family and its part stored under the group's
// key, then the groups are joined. Joining has to wait because the parts of a group may be listed
// in any order. The three pointer sinks may be null, and `deletion` only collects names; nothing
// is removed here. Groups that fail to join stay in their maps with `failed` set.
void ComputePayloadFromRecords(const RecordList& hidden, PayloadGroupMap& singles,
                               PayloadGroupMap& acls, PayloadGroupMap& partials,
                               std::set<std::string>* deletion,
                               std::set<std::string>* old_consolidations, int /*unused*/,
                               ErrorList* errors) {
  const char* suffix = deletion ? " (will be removed)" : "";
  const std::string hidden_dir(kHiddenDir);
  const std::string link_area = std::string(kHiddenComponent) + "/S/";
  for (const auto& record : hidden) {
    if (!record)
      continue;
    const std::string& name = record->name();
    // Link records and the other areas skipped below also contain the hidden directory's name, so
    // they must be ruled out before the single-attribute test, which would accept them.
    if (name.find(link_area) != std::string::npos)
      continue;
    if (name.find(hidden_dir + "D/d") != std::string::npos ||
        name.find(hidden_dir + "d/") != std::string::npos)
      continue;
    if (name.find(hidden_dir + "M/") != std::string::npos) {
      if (old_consolidations)
        old_consolidations->insert(name);
      continue;
    }
    enum { kAcl, kPartial, kSingle } kind;
    size_t p = name.find(hidden_dir + "A/");
    if (p != std::string::npos) {
      kind = kAcl;
    } else if ((p = name.find(hidden_dir + "P/")) != std::string::npos) {
      // The bare hidden directory is tested last because it is a part of the "A/" and "P/"
      // patterns and would match those names too.
      kind = kPartial;
    } else if ((p = name.find(hidden_dir)) != std::string::npos) {
      kind = kSingle;
    } else {
      continue;
    }
    const size_t i = p + hidden_dir.size();
    if (name.size() < i)
      continue;
    // `i` is just past the hidden directory, so this finds the slash that ends the next component.
    // In "A/xyz" that is the slash after the A, which leaves "xyz" as the encoded text.
    const size_t slash = name.find('/', i);
    if (slash == std::string::npos)
      continue;
    const std::string text = name.substr(slash + 1);
    if (kind == kPartial) {
      PayloadPart part = ReadPayloadPart(text);
      if (part.number == kFailedPart) {
        if (errors)
          errors->emplace_back(name, "Failed to parse partial consolidation file");
        if (deletion)
          deletion->insert(name);
        LogPrintf(kLogDebug,
                  "Failed to understand existing partial consolidation file in "
                  "ComputePayloadFromRecords. Corresponding record is %s %s",
                  name.c_str(), suffix);
        continue;
      }
      PayloadGroup& g = partials[part.hash];
      // A repeated part number replaces the earlier data, yet both object names are kept, so a
      // failed group lists both for deletion.
      g.parts[part.number] = std::move(part.data);
      g.object_names.push_back(name);
      // Setting the hash makes Join compare the digest of the joined payload with it.
      g.stored_hash = part.hash;
      continue;
    }
    SinglePayloadPart part = ReadSinglePayloadPart(text);
    if (part.number == kFailedPart) {
      if (errors)
        errors->emplace_back(name, "Failed to parse single file");
      if (deletion)
        deletion->insert(name);
      LogPrintf(kLogDebug,
                "Failed to understand existing single attr file in ComputePayloadFromRecords. "
                "Corresponding record is %s %s",
                name.c_str(), suffix);
      continue;
    }
    if (kind == kAcl) {
      PayloadGroup& g = acls[part.hash];
      g.parts[part.number] = std::move(part.data);
      g.object_names.push_back(name);
      continue;
    }
    // The key joins the component below the hidden directory, slash included, with the hash. Equal
    // hashes under different components thus form separate groups.
    const std::string key = name.substr(i, slash + 1 - i) + part.hash;
    auto [it, created] = singles.try_emplace(key);
    PayloadGroup& g = it->second;
    if (created)
      g.time = part.time;
    g.parts[part.number] = std::move(part.data);
    // Record times are divided by 1000 to compare them in seconds, and the group's time can only
    // go down. With g.time at 1700000005, a record time of 1700000003999 lowers it to 1700000003.
    if (record->time() / 1000 < g.time)
      g.time = record->time() / 1000;
    g.object_names.push_back(name);
  }

  // The families differ only in their map and texts. The strings serve as printf formats, so a
  // changed `warning` must still take an unsigned long and a string, and `trace` a single string.
  const struct {
    PayloadGroupMap* map;
    const char* warning;
    const char* reason;
    const char* trace;
  } families[] = {
      {&singles, "Failed to join parts of single attribute payload with %lu parts %s",
       "Failed to join parts of single attribute payload", "Failed to join parts : deleting %s"},
      {&acls, "Failed to join parts of acl payload  with %lu parts %s",
       "Failed to join parts of acl payload", "Failed to join parts :  deleting %s"},
      {&partials, "Failed to join parts consolidation %lu parts %s",
       "Failed to join consolidation parts", "Failed to join parts :  deleting %s"},
  };
  for (const auto& f : families) {
    for (auto& [key, g] : *f.map) {
      if (g.Join())
        continue;
      LogPrintf(kLogWarning, f.warning, static_cast<unsigned long>(g.parts.size()), suffix);
      // Without a deletion set a failed join is only logged. Unlike the parse failures above, it
      // then adds nothing to `errors`.
      if (!deletion)
        continue;
      // Every object of the group is listed, even parts that were readable, because they are
      // useless without the rest.
      for (const std::string& name : g.object_names) {
        if (errors)
          errors->emplace_back(name, f.reason);
        deletion->insert(name);
        LogPrintf(kLogTrace, f.trace, name.c_str());
      }
    }
  }
}

// ForEachConsolidationPart takes whatever follows this text in an object name as the encoded part.
std::string ConsolidationPrefix(const std::string& directory) {
  return attributes_internal::WithSlash(directory) + std::string(kHiddenDir) +
         std::string(kConsolidationArea);
}

// Null records, names without the prefix and names that end right at it are passed over without a
// callback. Each other name reaches exactly one of the two callbacks, so both must be set. The
// part is handed over as mutable so that `on_part` may move its data out.
void ForEachConsolidationPart(
    const RecordList& hidden, const std::string& directory,
    const std::function<void(const CloudList::TransportRecord&, PayloadPart&)>& on_part,
    const std::function<void(const std::string& name)>& on_unreadable) {
  const std::string prefix = ConsolidationPrefix(directory);
  for (const auto& record : hidden) {
    if (!record)
      continue;
    const std::string& name = record->name();
    const size_t at = name.find(prefix);
    if (at == std::string::npos || at + prefix.size() >= name.size())
      continue;
    PayloadPart part = ReadPayloadPart(name.substr(at + prefix.size()));
    if (part.number == kFailedPart)
      on_unreadable(name);
    else
      on_part(*record, part);
  }
}

// Expects a group that has been through Join, which fills `payload` and `failed`. The first
// payload byte goes to UnpackAttributes as a separate argument and the remainder as the packed
// fields.
bool DecodeSingleGroup(const PayloadGroup& group, PosixAttributes& record) {
  if (group.failed || group.payload.empty() || group.object_names.empty())
    return false;
  if (!UnpackAttributes(static_cast<uint8_t>(group.payload[0]),
                        reinterpret_cast<const uint8_t*>(group.payload.data()) + 1,
                        group.payload.size() - 1, record))
    return false;
  // Seconds become nanoseconds; the cast comes before the multiplication so that the product is
  // formed in 64 bits. Time and origin come from the group and are set only once unpacking has
  // succeeded.
  record.timestamp_nsec = static_cast<int64_t>(group.time) * 1000000000;
  record.origin_object = group.object_names.front();
  return true;
}

// A consolidation stamped exactly `t` counts as newer too. Parts are first gathered by hash, since
// one consolidation may be spread over several objects, and the search ends at the first match.
bool CheckForNewerConsolidation(const RecordList& hidden, const std::string& directory,
                                uint64_t t) {
  const std::string dir = attributes_internal::WithSlash(directory);
  std::map<std::string, PayloadGroup> groups;
  ForEachConsolidationPart(
      hidden, dir,
      [&groups](const CloudList::TransportRecord&, PayloadPart& part) {
        PayloadGroup& g = groups[part.hash];
        g.parts[part.number] = std::move(part.data);
        g.stored_hash = part.hash;
      },
      [&dir](const std::string&) {
        LogPrintf(kLogDebug,
                  "Failed to understand existing file in %s when checking for newer "
                  "consolidations",
                  dir.c_str());
      });
  for (auto& [hash, g] : groups) {
    // The unchecked join is enough here because an incomplete payload that doesn't decode is
    // skipped below.
    g.JoinUnchecked();
    ConsolidationPtr c = ReadConsolidatedPayload(g.payload, 0);
    if (c->error != 0) {
      // A garbage object must not hold consolidation back for ever: only payloads that
      // decoded count.
      LogPrintf(kLogDebug,
                "Failed to decode consolidation in directory %s when checking for newer "
                "consolidations",
                dir.c_str());
      continue;
    }
    if (static_cast<uint64_t>(c->timestamp) >= t)
      return true;
  }
  return false;
}

}  // namespace tovi
