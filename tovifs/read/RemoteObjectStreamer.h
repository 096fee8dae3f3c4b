// The read front end of one open cloud file: picks and makes the reader, loops until a request
// is satisfied, and turns reader failures into errno. A reader that failed is dropped and a new
// one made for the next read, so one broken download does not poison the open file.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "tovifs/read/CloudReader.h"
#include "tovifs/read/DownloadTokenPool.h"
#include "tovifs/read/MXFParser.h"
#include "tovifs/read/ReadAheadBudget.h"
#include "tovifs/read/RangedChunkDownloader.h"
#include "tovifs/read/ReadSettings.h"
#include "tovifs/read/StreamingReaders.h"

namespace tovi {

class ColdCache;
class ThreadPool;

// The reader type from TOVI_PROFILE ("HPC": 257, "DIRECT": 1, any case; these win) and
// TOVI_READER (1..8 map to 3, 2, 4, 258, 257, 260, 259, 1; anything else keeps `current`).
uint32_t ParseReaderProfile(const char* profile, const char* reader, uint32_t current);

struct StreamerOptions {
  uint32_t reader_type = kHybridClstSkip;
  int32_t download_threads = 0;  // 0: TOVI_DL_THREADS, then HEAD_THREADS
  uint64_t chunk_size = 0;       // 0: ReadPathChunkSize()
  uint64_t prefetch_tokens = 0;  // read-ahead budget in chunks; 0: TOVI_DL_TOKENS
  // The first read-ahead window of a streaming reader's stream, in chunks (it widens while the
  // stream waits for its downloads; StreamingReaderOptions); 0: every token spent at once.
  uint64_t read_ahead_window = StreamingReaderOptions{}.window_chunks;
  // The process-wide budget the streaming readers take their share of (null: the shared one,
  // ReadAheadBudget::Shared()). The share caps `prefetch_tokens` and sizes the cold cache a
  // hybrid keeps of its own.
  ReadAheadBudget* budget = nullptr;
  // Reader calls in a row that bring no byte inside the object before the read fails with EIO.
  int32_t max_empty_reads = 3;
  // Parse the header of an ".mxf" object from the first 8 KiB read at offset 0 and prefetch
  // its index region (TOVI_EXPERIMENTAL_MXF_HANDLER).
  bool mxf_enabled = false;
  // The slow-read watch: after each reader call of a request that has taken longer than
  // `slow_threshold_ms`, `diagnostics` opens the logger's diagnostics window for
  // `diag_period_ms` and dumps the reader's state (again after every later call of the same
  // request while it stays slow); `read_patch` restarts the request's clock instead, so one
  // slow call reports once. Neither set: the clock is not even read.
  bool diagnostics = false;           // TOVI_DIAG set
  uint64_t diag_period_ms = 300000;   // TOVI_DIAG's number; a negative one: no end
  int64_t slow_threshold_ms = 2000;   // TOVI_SLOW_THRES: 1000 or more, else 2000
  bool read_patch = false;            // TOVI_READ_PATCH set (any value)
  // Read the environment (TOVI_PROFILE, TOVI_READER, HEAD_THREADS,
  // TOVI_EXPERIMENTAL_MXF_HANDLER, TOVI_DIAG, TOVI_SLOW_THRES, TOVI_READ_PATCH) over the
  // fields above.
  bool from_environment = true;
};

// What the caller of the shared-pool constructor learns of its read-ahead, and tells of the
// access it expects.
struct StreamerGrant {
  uint64_t grantedBytes = 0;   // out: chunks granted x chunk size
  uint64_t grantedChunks = 0;  // out
  int32_t accessHint = 1;      // in: 0 = sequential access
};

// The disk cache's chunk: a streaming reader of an object with a disk cache starts on one.
inline constexpr uint64_t kDiskCacheChunkSize = uint64_t{8} << 20;

// Positional reads (pread) may run concurrently, also beside read; read and lseek are
// serialised by the caller (the open file's mutex), as `position_` has no lock.
class RemoteObjectStreamer {
 public:
  RemoteObjectStreamer(std::shared_ptr<RangedChunkDownloader> downloader, RemoteObjectInfo info,
                       StreamerOptions options = {});
  // The shared-pool form: the streamer makes a hybrid reader at once, its downloads on
  // `shared_pool`, its read-ahead bounded by `byte_budget` (at most the object's size) in whole
  // chunks, at least one; the grant tells what was granted. A sequential hint (accessHint 0)
  // takes the hybrid that starts with the skip-aware reader (259) whatever the configured
  // type; otherwise the configured type is the hybrid's mode. Such a streamer stays out of the
  // process-wide read budget: its caller budgets it.
  RemoteObjectStreamer(const std::string& name, std::shared_ptr<RangedChunkDownloader> downloader,
                       RemoteObjectInfo info, std::shared_ptr<ThreadPool> shared_pool,
                       int64_t byte_budget, StreamerGrant& grant, StreamerOptions options = {});
  ~RemoteObjectStreamer();
  RemoteObjectStreamer(const RemoteObjectStreamer&) = delete;
  RemoteObjectStreamer& operator=(const RemoteObjectStreamer&) = delete;

  // Reads at the position and advances it. The count (0 at or past the end), or -1 with errno
  // set (ESTALE: the object changed since it was opened; EIO: a download failed); bytes placed
  // before a failure are returned instead.
  int64_t read(void* buffer, uint64_t length, bool hint = false);
  // Positional read; the position is neither used nor changed. -1 with errno on failure.
  int64_t pread(void* buffer, uint64_t length, uint64_t offset, bool hint = false);
  // SEEK_SET, SEEK_CUR or SEEK_END (size + offset). A negative result, or another whence, sets
  // EINVAL and returns -1 without moving.
  int64_t lseek(int64_t offset, int whence);
  // Aborts the reader and drops the object's cold cache (its complete chunks go to the disk
  // cache); later reads make a new reader.
  int Close();

  uint64_t position() const { return position_; }
  const StreamerOptions& Options() const { return options_; }
  uint32_t ReaderTypeCode() const { return options_.reader_type; }
  int32_t DownloadThreads() const { return options_.download_threads; }
  // Readers made so far (a failed reader is replaced by the next read).
  uint64_t ReadersMade() const;
  std::shared_ptr<CloudReader> CurrentReader();
  // Reader calls the slow-read watch found past the threshold.
  uint64_t SlowReads() const { return slow_reads_.load(); }
  // Bytes this streamer's reads returned (the process-wide count is in ReadTraffic).
  uint64_t BytesServed() const { return bytes_served_.load(); }
  MXFHeaderInfo MxfHeader();

 private:
  // The reader, made on first use (and after a failed one was dropped); a streaming or hybrid
  // reader made now starts at ReaderStart(offset) of the read that needs it.
  std::shared_ptr<CloudReader> GetReader(uint64_t offset);
  // `offset` rounded down to a disk-cache chunk when the object has a disk cache, else
  // `offset` itself.
  uint64_t ReaderStart(uint64_t offset) const;
  // Takes (or renews) this file's share of the budget for a new streaming reader.
  void GrantTokensLocked();
  // Drops `failed` when it is still the current reader.
  void DropReader(const std::shared_ptr<CloudReader>& failed);
  void MxfHook(const void* buffer, uint64_t done);
  void CountServed(uint64_t bytes);
  // The slow-read check after a reader call of a request started at `start` (read clock).
  void WatchSlowRead(const std::shared_ptr<CloudReader>& reader, int64_t& start);
  // `positional`: a pread, whose every reader call is traced.
  int64_t ReadLoop(void* buffer, uint64_t length, uint64_t offset, bool hint, uint64_t& done,
                   bool positional);

  std::shared_ptr<RangedChunkDownloader> downloader_;
  const RemoteObjectInfo info_;
  StreamerOptions options_;
  // The shared-pool form's pool and its fixed read-ahead in chunks (0: the budget's share).
  std::shared_ptr<ThreadPool> shared_pool_;
  uint64_t fixed_tokens_ = 0;
  // The read-ahead budget of the streaming readers; it outlives every reader made here.
  DownloadTokenPool tokens_;
  // This file's share of the budget while a streaming reader reads (after tokens_: it goes
  // first). Guarded by reader_mutex_.
  std::unique_ptr<ReadAheadBudget::Grant> grant_;
  // The cold cache a hybrid keeps of its own, sized by the grant's cold share. Lock order:
  // reader_mutex_, the budget's mutex, cold_mutex_, the cold cache's mutex.
  std::mutex cold_mutex_;  // guards own_cold_
  std::shared_ptr<ColdCache> own_cold_;
  uint64_t position_ = 0;
  mutable std::mutex reader_mutex_;  // guards reader_, readers_made_
  std::shared_ptr<CloudReader> reader_;
  uint64_t readers_made_ = 0;
  std::atomic<uint64_t> bytes_served_{0};
  std::atomic<uint64_t> slow_reads_{0};
  std::mutex mxf_mutex_;  // guards mxf_
  MXFHeaderInfo mxf_;
};

}  // namespace tovi
