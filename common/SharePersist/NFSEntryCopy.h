// Copies of the directory-entry records of a listing (NFSFileAttrib, NFSEntry; the records
// themselves are plain data of the foundation, shared with the client file-system interface).
// Thread-safe.
#pragma once

#include <memory>

#include "tovifs/foundation/FileRecords.h"

namespace tovi {

// A copy of `source`; a missing source is logged as an error and gives a record
// whose times are zero.
std::unique_ptr<NFSFileAttrib> CopyNFSFileAttrib(const NFSFileAttrib* source);
// A copy of `source` (fileid, name, cookie); its attributes are a copy of the source's, or the
// default record when it has none. A missing source is reported and gives an empty entry.
std::unique_ptr<NFSEntry> CopyNFSEntry(const NFSEntry* source);

}  // namespace tovi
