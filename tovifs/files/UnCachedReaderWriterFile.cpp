// The bases of the cloud files without a read cache.
#include "tovifs/files/UnCachedReaderWriterFile.h"

#include <cerrno>
#include <cstring>

#include "tovifs/foundation/ProcessLogger.h"

namespace tovi {

// Holds the name, size and position that the uncached files share, and refuses the calls they
// cannot serve with ENOTSUP. The base never moves the position or changes the size; subclasses do.
// The writer adds an atomic word whose bits are only ever added, so threads can mark it without a
// lock.
UnCachedReaderWriterFile::UnCachedReaderWriterFile(std::string path, int64_t size,
                                                   const void* client_tag)
    : name_(std::move(path)), size_(size), client_tag_(client_tag) {}

UnCachedReaderWriterFile::~UnCachedReaderWriterFile() = default;

int UnCachedReaderWriterFile::flush() {
  errno = ENOTSUP;
  return -1;
}

int UnCachedReaderWriterFile::queueRead(int64_t, uint64_t) {
  errno = ENOTSUP;
  return -1;
}

int64_t UnCachedReaderWriterFile::collectRead(int, void*) {
  errno = ENOTSUP;
  return -1;
}

int UnCachedReaderWriterFile::canQueueRead() {
  errno = ENOTSUP;
  return -1;
}

// errno is read first and put back last, so asking for the text does not change the error.
std::string UnCachedReaderWriterFile::getErrorText() {
  const int error = errno;
  char buffer[256];
  // GNU strerror_r returns the text, which may or may not live in buffer.
  std::string text = strerror_r(error, buffer, sizeof(buffer));
  errno = error;
  return text;
}

// The cast to 32 bits keeps a negative `flags` from spreading its sign into the sharing and marker
// bits.
UnCachedWriterFile::UnCachedWriterFile(std::string path, int64_t size, const void* client_tag,
                                       int flags)
    : UnCachedReaderWriterFile(std::move(path), size, client_tag),
      word_(static_cast<uint32_t>(flags)) {}

// 0x43 is cut to 0x03 and sets bits 44 and 45. fetch_or returns the old word, so adding the bits
// again gives the new one without a second load.
void UnCachedWriterFile::SetBitsProcessSharing(unsigned bits) {
  const uint64_t added = (static_cast<uint64_t>(bits) & kSharingMask) << kSharingShift;
  const uint64_t now = word_.fetch_or(added) | added;
  if ((now & kTracked) != 0) {
    LogPrintf(kLogDebug,
              "Tracking item %s flagged debug_internal SetBitsProcessSharing 0x%x ==> 0x%x",
              name_.c_str(), bits, static_cast<unsigned>((now >> kSharingShift) & kSharingMask));
  }
}

void MarkTrackedWriteFile(ClientFile* file) {
  if (auto* writer = dynamic_cast<UnCachedWriterFile*>(file))
    writer->MarkTracked();
}

}  // namespace tovi
