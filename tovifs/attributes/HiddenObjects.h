// The hidden attribute directory of every directory (the component "." U+FBF80) with its
// areas, and the writers of the names of single attribute objects, ACL payload objects,
// partial consolidations and directory markers. The writers only build names; callers create
// and delete the objects. Reentrant; the only shared state is the process-wide BLAKE3 lock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tovifs/attributes/PosixAttributes.h"
#include "tovifs/foundation/CLOUDURI.h"

namespace tovi {

// "." followed by U+FBF80.
inline constexpr std::string_view kHiddenComponent = ".\xF3\xBB\xBE\x80";
// The hidden component followed by "/".
inline constexpr std::string_view kHiddenDir = ".\xF3\xBB\xBE\x80/";
inline constexpr std::string_view kLinkArea = "S/";
inline constexpr std::string_view kMarkerArea = "d/";
inline constexpr std::string_view kAclArea = "A/";
inline constexpr std::string_view kPartialArea = "P/";
inline constexpr std::string_view kConsolidationArea = "M/";

// `out_length` bytes of the BLAKE3 digest of all of `bytes` (zero bytes included), under the
// process-wide BLAKE3 lock.
std::string Blake3Digest(std::string_view bytes, size_t out_length);

// The hidden attribute directory of directory prefix `dir` ("" or ending in "/").
inline std::string HiddenDirectoryOf(std::string_view dir) {
  return std::string(dir) + std::string(kHiddenDir);
}

// Part texts of one payload cut into single-attribute parts: kind digit, pad digit, base-91 of
// (4-byte hash, 2-byte part number, 4-byte time on part 0, data). An empty `hash` is replaced
// by the first 4 bytes of the BLAKE3 digest of the payload (and, with time mixing, of the
// current time in milliseconds after it); the caller sees the hash used. `time_seconds` 0
// means now. Sets `no_room` and gives nothing when fewer than 15 characters remain.
std::vector<std::string> WriteSinglePayloadParts(const std::string& payload,
                                                 int64_t planning_length, bool& no_room,
                                                 int kind, size_t period,
                                                 int64_t max_name_length, bool time_mixing,
                                                 std::string& hash, uint32_t time_seconds);

// Single attribute object of `record`: pairs (record key text + "/", part text); the caller
// puts the hidden attribute directory in front. Empty on failure (no 16-byte record hash, or
// fields that do not fit).
std::vector<std::pair<std::string, std::string>> EncodeAttributeMarker(
    const PosixAttributes& record, int64_t prefix_length, size_t period,
    int64_t max_name_length, bool removal);

// Part texts of an ACL payload (its length as 4 bytes little-endian, then the text) under the
// given 4-byte ACL hash.
std::vector<std::string> BuildSingleAttributePayload(const std::string& payload,
                                                     int64_t planning_length,
                                                     const std::string& acl_hash,
                                                     size_t period, int64_t max_name_length);
// The payload of one access-list text as ACL payload objects carry it.
std::string AclPayload(std::string_view acl_text);

// Part names of a partial consolidation of `records` under `prefix` + "P/"; empty on failure.
std::vector<std::string> EncodeAttributePayloadParts(const std::vector<PosixAttributes>& records,
                                                     const std::string& prefix, size_t period,
                                                     int64_t max_name_length);

// Returns the directory's leaf name and leaves in `location` its marker area.
std::string MarkerAreaOfDirectory(CLOUDURI& location, bool split);
// The pad digit and base-91 of 0x20 followed by the 16-byte digest of `leaf`.
std::string DirectoryMarkerName(std::string_view leaf, size_t period);

}  // namespace tovi
