// The choice of read file for a cloud object opened read-only: by default the cloud read file
// alone (its readers read ahead on their own); with TOVI_READ_BUFFER=ring the reads go through
// a CachedFile (the last 4 MiB read stay in memory), with TOVI_READ_BUFFER=prefetch through a
// PrefetchCachedFile (the next stretch is read on a task of its own while the program works).
// Stateless; thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "tovifs/clientfs/ClientFile.h"

namespace tovi {

enum class ReadBuffer {
  kNone,      // the read file alone
  kRing,      // through a CachedFile
  kPrefetch,  // through a PrefetchCachedFile
};

// TOVI_READ_BUFFER: "ring", "prefetch", "none"; unset or any other value: kNone. Read once.
ReadBuffer ReadBufferFromEnvironment();

// `file` (the open object of `path`, `size` bytes, opened with `flags`) inside the wrapper
// `buffer` asks for. Only a read-only open of the object's bytes is wrapped: an O_PATH open,
// or one that may write, is returned as it is.
std::unique_ptr<ClientFile> WithReadBuffer(std::unique_ptr<ClientFile> file,
                                           const std::string& path, uint64_t size, int flags,
                                           ReadBuffer buffer = ReadBufferFromEnvironment());

}  // namespace tovi
