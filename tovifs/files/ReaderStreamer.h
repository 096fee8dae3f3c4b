// The read front end of an open cloud file over the readers: a RemoteObjectStreamer (reader
// choice, read-ahead, failures turned into errno) behind the ObjectStreamer of a CloudReadFile.
// Each cloud's back end gives it the chunk downloads of its ranged object source.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "tovifs/files/CloudReadFile.h"
#include "tovifs/read/RangedChunkDownloader.h"
#include "tovifs/read/RemoteObjectStreamer.h"

namespace tovi {

// Sequential reads keep the streamer's position (so that its read-ahead sees one stream);
// other reads are positional. Thread-safe: positional reads run at once, positioned ones are
// serialised.
class ReaderStreamer : public ObjectStreamer {
 public:
  ReaderStreamer(std::shared_ptr<RangedChunkDownloader> downloader, RemoteObjectInfo info,
                 StreamerOptions options = {})
      : streamer_(std::move(downloader), std::move(info), options) {}
  // The shared-pool form (RemoteObjectStreamer's): its reader starts at once on `pool`, its
  // read-ahead bounded by `byte_budget`; `grant` tells what was granted.
  ReaderStreamer(std::shared_ptr<RangedChunkDownloader> downloader, RemoteObjectInfo info,
                 std::shared_ptr<ThreadPool> pool, int64_t byte_budget, StreamerGrant& grant,
                 StreamerOptions options = {})
      : streamer_(info.path, std::move(downloader), info, std::move(pool), byte_budget, grant,
                  options) {}

  int64_t ReadAt(char* buffer, size_t size, uint64_t offset, bool sequential) override;
  int Close() override { return streamer_.Close(); }

 private:
  RemoteObjectStreamer streamer_;
  std::mutex position_mutex_;  // serialises the positioned reads
};

// A streamer whose every read fails with one errno (an open file whose object cannot be read
// as the version it was opened at).
class RefusedStreamer : public ObjectStreamer {
 public:
  explicit RefusedStreamer(int error) : error_(error) {}
  int64_t ReadAt(char*, size_t, uint64_t, bool) override;

 private:
  const int error_;
};

// The factory of a CloudReadFile that reads through the readers with `downloader`.
CloudReadFile::StreamerFactory ReaderStreamerFactory(
    std::shared_ptr<RangedChunkDownloader> downloader);
// Its read-ahead form (CloudReadFile::readAhead): shared-pool streamers with `downloader`.
CloudReadFile::HintedStreamerFactory ReaderStreamerHintedFactory(
    std::shared_ptr<RangedChunkDownloader> downloader);

}  // namespace tovi
