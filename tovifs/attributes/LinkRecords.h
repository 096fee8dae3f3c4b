// Link records: symbolic links, hard links and over-long leaf names kept as zero-size objects
// in the "S/" area of the hidden attribute directory. The name builders write them; the
// listing assembly reads them back into symlink and hard-link transport records. Reentrant;
// the only shared state is the process-wide BLAKE3 lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tovifs/attributes/ConsolidatedAttributes.h"

namespace tovi {

enum LinkEntryFlags : uint8_t {
  kLinkSymlink = 1,
  kLinkHardLinkHash = 2,
  kLinkOriginal = 4,
  kLinkRemoved = 16,
  kLinkHashedName = 128,
};

// Object names for one dated link state of `path`, in writing order. Empty on failure, with
// errno ENAMETOOLONG when the names cannot fit, EOVERFLOW when the payload cannot be built,
// EINVAL for a period below 2; a continuation chain of more than 19 names or more than 255
// parts leaves errno alone. The target may be absent only with the removal flag.
std::vector<std::string> BuildLinkRecordNames(const std::string& path,
                                              const std::optional<std::string>& target,
                                              const PosixAttributes& record, size_t period,
                                              int64_t max_name_length, bool removal,
                                              uint8_t flags, uint64_t original_hash);

// The payload of record parts; empty when the attribute fields cannot be packed.
std::string BuildLinkRecordPayload(const std::string& target, const PosixAttributes& record,
                                   uint8_t flags, uint64_t original_hash, bool removal);

// Cuts base-91 `text` into part names with `header` (part number and part count filled in).
bool BuildLinkPartNames(std::string header, size_t count_position, int form, int64_t room,
                        const std::string& text, size_t number_position,
                        const std::string& hidden_prefix, std::vector<std::string>& out,
                        size_t period);

// Names of the parts of one hard-link side file of `path` recording `other` (or its removal).
// Empty with errno ENAMETOOLONG when they do not fit.
std::vector<std::string> BuildHardLinkSideFileNames(const std::string& path,
                                                    const std::string& other, bool removed,
                                                    size_t period, int64_t max_name_length);

// The folder below the link area ("S/") that holds every side file of the hard-linked file
// whose leaf name is `leaf` (and the record parts written for that leaf): a listing of it
// reads all the side files that name the file's other names.
std::string HardLinkSideFileFolder(const std::string& leaf);

// Side-file payload: 0x10 when removed, else 0x08, a 2-byte length and the name.
std::string EncodeSideFilePayload(const std::string& other, bool removed);

// First 8 base-91 characters of 0x20 and the 16-byte digest of `text`.
std::string LinkRecordShortKey(const std::string& text);

// Reads the link records of `listed` (zero-size entries only) into `output` (emptied first;
// in merge mode its records are read before). True when a record was placed in `output`.
bool AssembleListingRecords(const RecordList& listed, RecordList& output, bool merge_mode,
                            const std::string& directory);

}  // namespace tovi
