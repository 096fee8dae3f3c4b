// The read buffer of a read-only open.
#include "tovifs/files/ReadBuffering.h"

#include <fcntl.h>

#include <cstdlib>
#include <cstring>

#include "tovifs/files/CachedFile.h"
#include "tovifs/files/PrefetchCachedFile.h"
#include "tovifs/foundation/ProcessLogger.h"

namespace tovi {

// Chooses the buffering for a read-only cloud file and builds it: the environment gives the mode,
// and WithReadBuffer then moves the open file into a wrapper that owns it, or returns it
// untouched.
ReadBuffer ReadBufferFromEnvironment() {
  // Initialised once, even when several threads arrive together; a change of the variable after
  // the first call has no effect.
  static const ReadBuffer kChosen = [] {
    const char* text = std::getenv("TOVI_READ_BUFFER");
    if (text == nullptr)
      return ReadBuffer::kNone;
    if (std::strcmp(text, "ring") == 0)
      return ReadBuffer::kRing;
    if (std::strcmp(text, "prefetch") == 0)
      return ReadBuffer::kPrefetch;
    return ReadBuffer::kNone;
  }();
  return kChosen;
}

std::unique_ptr<ClientFile> WithReadBuffer(std::unique_ptr<ClientFile> file,
                                           const std::string& path, uint64_t size, int flags,
                                           ReadBuffer buffer) {
  // O_PATH needs its own test: such an open usually has the access mode O_RDONLY and would pass
  // the last condition.
  if (file == nullptr || buffer == ReadBuffer::kNone || (flags & O_PATH) == O_PATH ||
      (flags & O_ACCMODE) != O_RDONLY) {
    return file;
  }
  if (buffer == ReadBuffer::kRing) {
    auto ring = std::make_unique<CachedFile>(path, size, flags);
    ring->OpenRemote(std::move(file));
    LogPrintf(kLogDebug, "%s: read through a 4 MiB ring", path.c_str());
    return ring;
  }
  auto prefetch = std::make_unique<PrefetchCachedFile>(path, size, flags);
  prefetch->OpenRemote(std::move(file));
  LogPrintf(kLogDebug, "%s: read through a read-ahead buffer", path.c_str());
  return prefetch;
}

}  // namespace tovi
