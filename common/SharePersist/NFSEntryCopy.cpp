// Copies of listing entries and their attribute records.
#include "common/SharePersist/NFSEntryCopy.h"

#include "tovifs/foundation/ProcessLogger.h"

namespace tovi {

// Copies listing entries so that each copy gets its own attribute record: the entry copy hands its
// attributes to the attribute copy. Both return a new object even for a null source.
std::unique_ptr<NFSFileAttrib> CopyNFSFileAttrib(const NFSFileAttrib* source) {
  auto out = std::make_unique<NFSFileAttrib>();
  if (source == nullptr) {
    LogPrintf(kLogError, "ERROR: NFSFileAttrib::NFSFileAttrib - initialising with a NULL pointer");
    return out;
  }
  *out = *source;
  return out;
}

std::unique_ptr<NFSEntry> CopyNFSEntry(const NFSEntry* source) {
  auto out = std::make_unique<NFSEntry>();
  if (source == nullptr) {
    LogPrintf(kLogError, "ERROR: NFSEntry::NFSEntry - initialising with a NULL pointer");
    return out;
  }
  out->fileid = source->fileid;
  out->name = source->name;
  out->cookie = source->cookie;
  if (source->attrib != nullptr) {
    out->attrib = CopyNFSFileAttrib(source->attrib.get());
  } else {
    // A copy made from a given source leaves with an attribute record even when the source had
    // none.
    out->attrib = std::make_unique<NFSFileAttrib>();
    out->attrib->SetDefaults();
  }
  return out;
}

}  // namespace tovi
