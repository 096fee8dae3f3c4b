// Reading attribute payloads back from a hidden listing: the readers of one part text, the
// groups that collect the parts of one payload and their join with its hash check, the
// sorting of a hidden listing into single, ACL and partial groups, and the check for a newer
// consolidation. Runs on the caller's thread; the joins take the BLAKE3 lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tovifs/attributes/ConsolidatedAttributes.h"

namespace tovi {

inline constexpr uint32_t kFailedPart = 0xFFFFFFFF;

struct PayloadPart {
  std::string hash;  // 3 bytes
  std::string data;
  uint32_t number = kFailedPart;
  uint8_t kind = 0;
};

struct SinglePayloadPart {
  std::string hash;  // 4 bytes
  std::string data;
  uint32_t number = kFailedPart;
  uint32_t time = 0;
  uint8_t kind = 0;
};

// A consolidated-type part text (object name with the prefix removed).
PayloadPart ReadPayloadPart(const std::string& text);
// A single-attribute or ACL part text.
SinglePayloadPart ReadSinglePayloadPart(const std::string& text);

struct PayloadGroup {
  uint64_t time = 0;
  std::map<uint32_t, std::string> parts;
  std::vector<std::string> object_names;
  std::string payload;
  std::string stored_hash;
  bool failed = false;
  bool referenced = false;

  // Joins the parts in order; fails unless numbered 0, 1, 2, ... and, with a stored hash,
  // unless it equals the first 3 bytes of the digest of the payload.
  bool Join();
  // Concatenates the parts without any check.
  void JoinUnchecked();
};

using PayloadGroupMap = std::map<std::string, PayloadGroup>;
using ErrorList = std::vector<std::pair<std::string, std::string>>;

// Sorts the attribute objects of a hidden listing into the three group maps (not cleared
// first), names the consolidation objects, and joins every group. With a deletion set,
// unreadable objects and those of groups that do not join are listed for deletion.
void ComputePayloadFromRecords(const RecordList& hidden, PayloadGroupMap& singles,
                               PayloadGroupMap& acls, PayloadGroupMap& partials,
                               std::set<std::string>* deletion,
                               std::set<std::string>* old_consolidations, int unused,
                               ErrorList* errors);

// The prefix of a directory's consolidation objects: the directory with "/", the hidden
// attribute directory and "M/".
std::string ConsolidationPrefix(const std::string& directory);
// Reads every consolidation part of the directory in the hidden listing, in listing order:
// `on_part` gets the readable ones, `on_unreadable` the names of the others.
void ForEachConsolidationPart(
    const RecordList& hidden, const std::string& directory,
    const std::function<void(const CloudList::TransportRecord&, PayloadPart&)>& on_part,
    const std::function<void(const std::string& name)>& on_unreadable);

// The record of a joined single group: its compact form, dated by the group's time and named
// by its first object. False for a failed or empty group or one that does not decode.
bool DecodeSingleGroup(const PayloadGroup& group, PosixAttributes& record);

// True when a consolidation of the directory that decoded without error has a timestamp at
// or after `t`; garbage consolidation objects never count.
bool CheckForNewerConsolidation(const RecordList& hidden, const std::string& directory,
                                uint64_t t);

}  // namespace tovi
