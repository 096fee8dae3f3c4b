// Basic forms of the stat, name, rename, truncate, attribute and directory-stream operations:
// each resolves its path and forwards to the serving file system. They are to be completed with
// the full stat, listing, rename and name semantics (synthesized namespace directories, cached
// listings, open-handle consistency on rename, hard-link emulation, the core's own attributes).
#include <cerrno>
#include <cstring>

#include "tovifs/alternatefs/AlternateFS.h"
#include "tovifs/clientfs/AggregateClientFS.h"
#include "tovifs/clientfs/HandleClientFile.h"
#include "tovifs/clientfs/SelectClientFSImpl.h"
#include "tovifs/foundation/OptionSet.h"

namespace tovi {

}  // namespace tovi
