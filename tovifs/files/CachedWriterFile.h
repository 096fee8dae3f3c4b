// The base of the cloud write files (a file opened for writing on a cloud back end, whose data
// is buffered and uploaded in the background). The core recognises it by type: such a file
// knows its own size, so the core never measures it by seeking.
#pragma once

#include "tovifs/files/UnCachedReaderWriterFile.h"

namespace tovi {

// Abstract; the upload machinery derives the concrete write files from it. Thread safety is
// that of the concrete file.
class CachedWriterFile : public UnCachedWriterFile {
 public:
  // The client tag of every cloud write file.
  static constexpr const char* kNullClient = "null-client";

  CachedWriterFile(std::string path, int64_t size, int flags)
      : UnCachedWriterFile(std::move(path), size, kNullClient, flags) {}
  ~CachedWriterFile() override = default;
};

}  // namespace tovi
