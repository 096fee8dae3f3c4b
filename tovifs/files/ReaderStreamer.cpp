// Reads of an open cloud file through the readers.
#include "tovifs/files/ReaderStreamer.h"

#include <errno.h>
#include <stdio.h>

namespace tovi {

// Connects a CloudReadFile to the readers: the factories make one streamer per object over a
// shared downloader, and ReadAt sends each read either to the positional path or to the streamer's
// own position.
int64_t ReaderStreamer::ReadAt(char* buffer, size_t size, uint64_t offset, bool sequential) {
  if (!sequential)
    return streamer_.pread(buffer, size, offset);
  // Held over the compare, the seek and the read together; otherwise another sequential read could
  // move the position in between and this one would return bytes of the wrong offset.
  std::lock_guard<std::mutex> lock(position_mutex_);
  if (streamer_.position() != offset &&
      streamer_.lseek(static_cast<int64_t>(offset), SEEK_SET) < 0) {
    return -1;
  }
  return streamer_.read(buffer, size);
}

int64_t RefusedStreamer::ReadAt(char*, size_t, uint64_t, bool) {
  errno = error_;
  return -1;
}

CloudReadFile::StreamerFactory ReaderStreamerFactory(
    std::shared_ptr<RangedChunkDownloader> downloader) {
  return [downloader = std::move(downloader)](
             const RemoteObjectInfo& info) -> std::unique_ptr<ObjectStreamer> {
    return std::make_unique<ReaderStreamer>(downloader, info);
  };
}

CloudReadFile::HintedStreamerFactory ReaderStreamerHintedFactory(
    std::shared_ptr<RangedChunkDownloader> downloader) {
  return [downloader = std::move(downloader)](
             const RemoteObjectInfo& info, const std::shared_ptr<ThreadPool>& pool,
             int64_t byte_budget, int32_t access_hint, uint64_t* granted_bytes,
             uint64_t* granted_chunks) -> std::unique_ptr<ObjectStreamer> {
    // The grant carries the hint in and the granted amounts out, so it is read only after the
    // constructor has filled it.
    StreamerGrant grant;
    grant.accessHint = access_hint;
    auto made = std::make_unique<ReaderStreamer>(downloader, info, pool, byte_budget, grant);
    if (granted_bytes != nullptr)
      *granted_bytes = grant.grantedBytes;
    if (granted_chunks != nullptr)
      *granted_chunks = grant.grantedChunks;
    return made;
  };
}

}  // namespace tovi
