// The streamer's read loops, reader choice and seeks.
#include "tovifs/read/RemoteObjectStreamer.h"

#include <errno.h>
#include <stdio.h>
#include <strings.h>

#include <cstdlib>

#include "tovifs/foundation/ProcessLogger.h"
#include "tovifs/read/ColdCacheManager.h"
#include "tovifs/read/ReadClock.h"
#include "tovifs/read/ReadTraffic.h"
#include "tovifs/read/ReaderStrategySelector.h"
#include "tovifs/read/ReaderTuning.h"
#include "tovifs/read/Readers.h"
#include "tovifs/read/StreamingReaders.h"

namespace tovi {

// Serves file-style reads of one remote object through a reader that is built when first needed
// and chosen from the options, the environment or the presence of a shared thread pool. read and
// pread clip the request and run ReadLoop, which gets the current reader from GetReader and drops
// it on failure, so that the next call builds a fresh one. reader_mutex_ guards the reader and its
// token grant, cold_mutex_ the hybrid's own cold cache; where both are needed, reader_mutex_ comes
// first. Close and the destructor take the reader out under the lock and end it before they let go
// of the caches behind it.
uint32_t ParseReaderProfile(const char* profile, const char* reader, uint32_t current) {
  if (profile != nullptr) {
    if (strcasecmp(profile, "HPC") == 0)
      return kHybridIlvdClst;
    if (strcasecmp(profile, "DIRECT") == 0)
      return kDirectReader;
  }
  // A profile that is neither of the two names falls through to here, so the reader number still
  // counts.
  if (reader == nullptr)
    return current;
  // atoi gives 0 for text without a leading number, which lands in the default and keeps the
  // current type.
  switch (atoi(reader)) {
    case 1:
      return kClusterReader;
    case 2:
      return kInterleavedReader;
    case 3:
      return kSkipAwareReader;
    case 4:
      return kHybridClstIlvd;
    case 5:
      return kHybridIlvdClst;
    case 6:
      return kHybridClstSkip;
    case 7:
      return kHybridSkipClst;
    case 8:
      return kDirectReader;
    default:
      return current;
  }
}

RemoteObjectStreamer::RemoteObjectStreamer(std::shared_ptr<RangedChunkDownloader> downloader,
                                           RemoteObjectInfo info, StreamerOptions options)
    : downloader_(std::move(downloader)), info_(std::move(info)), options_(options) {
  if (options_.from_environment) {
    const char* profile = getenv("TOVI_PROFILE");
    // The type from the options goes in as the fallback, so unset or unknown variables leave it
    // alone.
    options_.reader_type = ParseReaderProfile(profile, getenv("TOVI_READER"), options_.reader_type);
    if (profile != nullptr && strcasecmp(profile, "HPC") == 0)
      LogPrintf(kLogDebug, "[%s] HPC profile set", info_.path.c_str());
    else if (profile != nullptr && strcasecmp(profile, "DIRECT") == 0)
      LogPrintf(kLogDebug, "[%s] DIRECT profile set", info_.path.c_str());
    if (options_.download_threads <= 0)
      options_.download_threads = static_cast<int32_t>(GetDownloadThreads(8, true));
    options_.download_threads = ParseHeadThreads(getenv("HEAD_THREADS"), options_.download_threads);
    if (getenv("TOVI_EXPERIMENTAL_MXF_HANDLER") != nullptr) {
      LogPrintf(kLogDebug, "[%s] Enabling experimental MXF handler", info_.path.c_str());
      options_.mxf_enabled = true;
    }
    if (const char* slow = getenv("TOVI_SLOW_THRES")) {
      const long long ms = strtoll(slow, nullptr, 10);
      // Values below 1000 ms, and text that parses as 0, give 2000: "1500" stays 1500, "500"
      // becomes 2000.
      options_.slow_threshold_ms = ms >= 1000 ? ms : 2000;
    }
    if (getenv("TOVI_READ_PATCH") != nullptr)
      options_.read_patch = true;
    if (const char* diag = getenv("TOVI_DIAG")) {
      options_.diagnostics = true;
      const long long ms = strtoll(diag, nullptr, 10);
      // A negative period turns into the largest unsigned value; text without a number gives 0.
      options_.diag_period_ms = ms < 0 ? ~0ull : static_cast<uint64_t>(ms);
    }
  }
  // The limits are applied outside the environment block, so that they also hold for options set
  // in code: 0 threads become 8, and 700 become 512.
  if (options_.download_threads <= 0)
    options_.download_threads = 8;
  if (options_.download_threads > 512)
    options_.download_threads = 512;
  if (options_.chunk_size == 0)
    options_.chunk_size = ReadPathChunkSize();
  // With 1, the first empty answer already ends a read in ReadLoop.
  if (options_.max_empty_reads < 1)
    options_.max_empty_reads = 1;
  if (options_.prefetch_tokens == 0)
    options_.prefetch_tokens = GetPrefetchTokens();
  // Comes last because it needs the settled token count. The variable counts as set even when its
  // value is empty.
  tokens_.Init(options_.prefetch_tokens, getenv("TOVI_GW_PRE") != nullptr);
}

RemoteObjectStreamer::RemoteObjectStreamer(const std::string& name,
                                           std::shared_ptr<RangedChunkDownloader> downloader,
                                           RemoteObjectInfo info,
                                           std::shared_ptr<ThreadPool> shared_pool,
                                           int64_t byte_budget, StreamerGrant& grant,
                                           StreamerOptions options)
    : RemoteObjectStreamer(std::move(downloader), std::move(info), options) {
  // The delegated constructor has finished by now, so chunk_size is settled. The pool must be
  // stored before GetReader below, which picks the reader by it.
  shared_pool_ = std::move(shared_pool);
  LogPrintf(kLogTrace, "RemoteObjectStreamer (shared pool) created for %s", name.c_str());
  // Capped before the cast so that a huge size cannot turn negative; the comparison is signed
  // because the budget is.
  const int64_t size = static_cast<int64_t>(std::min<uint64_t>(info_.size, INT64_MAX));
  const int64_t limit = std::min(size, byte_budget);
  const uint64_t chunk = options_.chunk_size;
  // Rounds down to whole chunks but grants at least one: with 8-byte chunks a limit of 20 gives 2
  // chunks and 16 bytes, while a limit of 5, 0 or less gives 1 chunk and 8 bytes, more than the
  // budget asked for.
  const uint64_t chunks =
      limit > 0 && chunk <= static_cast<uint64_t>(limit) ? static_cast<uint64_t>(limit) / chunk : 1;
  grant.grantedBytes = chunks * chunk;
  grant.grantedChunks = chunks;
  // The grant bounds the read-ahead: the tokens beyond it are not handed out as spare.
  fixed_tokens_ = chunks;
  // Has to be settled before GetReader, since the hybrid is handed options_.reader_type when it is
  // built.
  if (grant.accessHint == 0) {
    LogPrintf(kLogDebug, "[ROS %s (%p)] Sequential access hint detected, using reader type %d",
              info_.path.c_str(), static_cast<void*>(this), static_cast<int>(kHybridSkipClst));
    options_.reader_type = kHybridSkipClst;
  }
  // This form always reads through a hybrid; a type that is no hybrid mode keeps the hybrid
  // on a cluster reader.
  GetReader(0);
}

RemoteObjectStreamer::~RemoteObjectStreamer() {
  std::shared_ptr<CloudReader> r;
  {
    std::lock_guard<std::mutex> lock(reader_mutex_);
    // Moved out under the lock but aborted outside it, so that ending the reader does not hold
    // reader_mutex_.
    r = std::move(reader_);
    // Before the members its callback uses go.
    grant_.reset();
  }
  if (r) {
    r->Abort();
    // Ends here unless a read still holds it; what it hands to the caches goes first.
    r.reset();
  }
  // The object's disk-cache instance ends once no reader holds it.
  if (ReleaseChunkDiskCache(info_)) {
    LogPrintf(kLogTrace,
              "[Pinning] ~RemoteObjectStreamer: locked disk cache instance, calling DeInit()");
  } else {
    LogPrintf(kLogTrace, "[Pinning] ~RemoteObjectStreamer: couldn't lock disk cache instance");
  }
}

uint64_t RemoteObjectStreamer::ReaderStart(uint64_t offset) const {
  // With a disk cache the streaming reader starts on one of its chunks, so that what it
  // downloads fills whole disk-cache chunks.
  if (LookupChunkDiskCache(info_) != nullptr)
    return offset / kDiskCacheChunkSize * kDiskCacheChunkSize;
  return offset;
}

// The lock is held while the reader is built, so that simultaneous first reads share one reader.
// The offset matters only to the call that builds it; later calls get the existing reader wherever
// they read.
std::shared_ptr<CloudReader> RemoteObjectStreamer::GetReader(uint64_t offset) {
  std::lock_guard<std::mutex> lock(reader_mutex_);
  if (reader_)
    return reader_;
  const uint64_t threads = static_cast<uint64_t>(options_.download_threads);
  // With a shared pool this value only steers the switch to its default branch; the hybrid itself
  // still receives options_.reader_type.
  const uint32_t type = shared_pool_ != nullptr ? kHybridClstSkip : options_.reader_type;
  const uint64_t start = type == kClusterReader ? 0 : ReaderStart(offset);
  if (type != kClusterReader) {
    LogPrintf(kLogDebug, "[ROS %s (%p)] created hybrid reader", info_.path.c_str(),
              static_cast<void*>(this));
  }
  switch (type) {
    case kDirectReader:
      reader_ = std::make_shared<DirectReader>(downloader_, info_);
      break;
    case kClusterReader: {
      ClusterReaderOptions o = StreamingOptions(options_.reader_type, options_.chunk_size);
      o.threads = threads;
      reader_ = std::make_shared<ClusterReader>(downloader_, info_, o);
      break;
    }
    case kInterleavedReader:
    case kSkipAwareReader: {
      // A reader made after a failed one starts with the whole share again.
      GrantTokensLocked();
      StreamingReaderOptions o;
      o.threads = threads;
      o.chunk_size = options_.chunk_size;
      o.window_chunks = options_.read_ahead_window;
      // Reads the granted count, so GrantTokensLocked must have run before.
      o.gc_threshold = BudgetedGcDistance(tokens_.granted.load(), options_.chunk_size,
                                          GetGcThreshold());
      if (options_.reader_type == kSkipAwareReader) {
        o.follow_chunks = 4;
        reader_ = std::make_shared<SkipAwareReader>(downloader_, info_, start, info_.size,
                                                    &tokens_, nullptr, o);
      } else {
        reader_ = std::make_shared<InterleavedReader>(downloader_, info_, start, info_.size,
                                                      &tokens_, nullptr, o);
      }
      break;
    }
    default:
      GrantTokensLocked();
      {
        // Without a grant, as when the token count is fixed, the hybrid gets its default number of
        // cold chunks.
        auto hybrid = std::make_shared<HybridReader>(
            downloader_, info_, threads, options_.reader_type, shared_pool_, options_.chunk_size,
            &tokens_, options_.prefetch_tokens,
            grant_ != nullptr ? grant_->ColdChunks() : HybridReader::kMainCacheColdChunks,
            start);
        // own_cold_ is set only for a cache the hybrid owns, so the budget's callback leaves any
        // other cache at its size. It must be read before the move below empties `hybrid`.
        std::lock_guard<std::mutex> lock(cold_mutex_);
        own_cold_ = hybrid->OwnsColdCache() ? hybrid->GetColdCache() : nullptr;
        reader_ = std::move(hybrid);
      }
      break;
  }
  // Started while the lock is still held, so no other caller can be given a reader that has not
  // been started.
  reader_->Start();
  ++readers_made_;
  return reader_;
}

// Runs with reader_mutex_ held, before a token-using reader is built. A fixed count bypasses the
// shared budget and leaves grant_ null. Otherwise the first reader joins the budget, and a reader
// built after a failure resets the pool of the same grant instead of joining a second time.
void RemoteObjectStreamer::GrantTokensLocked() {
  if (fixed_tokens_ != 0) {
    tokens_.granted.store(fixed_tokens_);
    tokens_.Reset(fixed_tokens_, false, fixed_tokens_);
    return;
  }
  if (grant_ == nullptr) {
    ReadAheadBudget* budget =
        options_.budget != nullptr ? options_.budget : &ReadAheadBudget::Shared();
    grant_ = budget->Join(&tokens_, options_.prefetch_tokens, options_.chunk_size);
    // As more files stream, the hybrid's own cold cache gives up its extra chunks (to the
    // disk cache, complete ones) and holds fewer.
    grant_->SetOnColdShare([this](uint64_t chunks) {
      std::lock_guard<std::mutex> lock(cold_mutex_);
      if (own_cold_ != nullptr)
        own_cold_->SetCapacity(chunks, true);
    });
  } else {
    grant_->ResetPool();
  }
}

void RemoteObjectStreamer::DropReader(const std::shared_ptr<CloudReader>& failed) {
  std::lock_guard<std::mutex> lock(reader_mutex_);
  // Two reads can fail on the same reader. The second finds reader_ empty or already replaced, and
  // this comparison keeps it from aborting the replacement.
  if (reader_ == failed) {
    reader_->Abort();
    reader_.reset();
  }
}

uint64_t RemoteObjectStreamer::ReadersMade() const {
  std::lock_guard<std::mutex> lock(reader_mutex_);
  return readers_made_;
}

std::shared_ptr<CloudReader> RemoteObjectStreamer::CurrentReader() {
  std::lock_guard<std::mutex> lock(reader_mutex_);
  return reader_;
}

// Reads [offset, offset + length) (already clipped to the object) into buffer; `done` counts
// what was placed. 0 on success, else the errno.
int64_t RemoteObjectStreamer::ReadLoop(void* buffer, uint64_t length, uint64_t offset, bool hint,
                                       uint64_t& done, bool positional) {
  // This reference keeps the reader alive for the whole loop, even if another thread drops it
  // meanwhile.
  std::shared_ptr<CloudReader> r = GetReader(offset);
  int32_t empty = 0;
  const bool watch = options_.diagnostics || options_.read_patch;
  int64_t start = watch ? ReadClockNanos() : 0;
  while (done < length) {
    const int64_t n =
        r->Read(static_cast<char*>(buffer) + done, offset + done, length - done, hint);
    if (n < 0) {
      // ESTALE is kept apart from other failures, which all become EIO. `done` still holds the
      // bytes placed before the failure, and read() makes use of that.
      const int why = downloader_->FailureErrno() == ESTALE ? ESTALE : EIO;
      LogPrintf(kLogTrace, "[ROS %s (%p)] read of %llu @ %llu failed (%s); the reader is rebuilt",
                info_.path.c_str(), static_cast<void*>(this),
                static_cast<unsigned long long>(length - done),
                static_cast<unsigned long long>(offset + done), why == ESTALE ? "ESTALE" : "EIO");
      DropReader(r);
      return why;
    }
    if (n == 0) {
      // Inside the object a reader must bring bytes; a few empty answers in a row end the read.
      if (++empty >= options_.max_empty_reads) {
        DropReader(r);
        return EIO;
      }
      continue;
    }
    // Progress clears the count, so scattered empty answers do not add up.
    empty = 0;
    if (positional && LogLevelEnabled(kLogTrace)) {
      LogPrintf(kLogTrace,
                "[%p] (%s) RemoteObjectStreamer (loop) pread read %lld/%lld (+%lld this loop) "
                "bytes @ %llu (requested %llu bytes)",
                static_cast<void*>(this), info_.path.c_str(),
                static_cast<long long>(done + static_cast<uint64_t>(n)),
                static_cast<long long>(length), static_cast<long long>(n),
                static_cast<unsigned long long>(offset),
                static_cast<unsigned long long>(length - done));
    }
    done += static_cast<uint64_t>(n);
    if (watch)
      WatchSlowRead(r, start);
  }
  return 0;
}

// Measures from the start of the request, not of the single piece. With a threshold of 2000 ms,
// pieces that finish at 2100 and 2200 ms count as two slow reads; with read_patch the first
// restarts the clock, and the second is then only 100 ms old.
void RemoteObjectStreamer::WatchSlowRead(const std::shared_ptr<CloudReader>& reader,
                                         int64_t& start) {
  const int64_t elapsed_ms = (ReadClockNanos() - start) / 1000000;
  if (elapsed_ms <= options_.slow_threshold_ms)
    return;
  slow_reads_.fetch_add(1);
  LogPrintf(kLogDebug, "[ROS %s (%p)] slow read: %lld ms so far", info_.path.c_str(),
            static_cast<const void*>(this), static_cast<long long>(elapsed_ms));
  if (options_.diagnostics) {
    if (ProcessLogger* logger = GetProcessLogger())
      logger->EnableDiagnostics(options_.diag_period_ms);
    reader->DumpState();
  }
  // The reader is never replaced for slowness: the patch only restarts the clock, so that a
  // request reports one slow call rather than every call after it.
  if (options_.read_patch)
    start = ReadClockNanos();
}

int64_t RemoteObjectStreamer::read(void* buffer, uint64_t length, bool hint) {
  // lseek may have put the position past the end; testing that first keeps the subtraction below
  // from wrapping around.
  if (position_ >= info_.size || length == 0)
    return 0;
  length = std::min(length, info_.size - position_);
  uint64_t done = 0;
  const int64_t started = ReadClockNanos();
  const int64_t error = ReadLoop(buffer, length, position_, hint, done, false);
  // The position moves by what was placed, even when the loop ended in an error.
  position_ += done;
  CountServed(done);
  LogPrintf(kLogTrace,
            "[%p] (%s) RemoteObjectStreamer pread finished. Read %llu @ %llu after %lld ns",
            static_cast<void*>(this), info_.path.c_str(), static_cast<unsigned long long>(done),
            static_cast<unsigned long long>(position_),
            static_cast<long long>(ReadClockNanos() - started));
  // An error after some bytes gives a short count, as those bytes are in the buffer and the
  // position has passed them. Only an error with nothing read returns -1.
  if (error != 0 && done == 0) {
    errno = static_cast<int>(error);
    return -1;
  }
  return static_cast<int64_t>(done);
}

int64_t RemoteObjectStreamer::pread(void* buffer, uint64_t length, uint64_t offset, bool hint) {
  if (offset >= info_.size || length == 0)
    return 0;
  length = std::min(length, info_.size - offset);
  if (LogLevelEnabled(kLogTrace)) {
    LogPrintf(kLogTrace, "[%p] (%s) RemoteObjectStreamer pread starting. Reading %llu @ %llu",
              static_cast<void*>(this), info_.path.c_str(), static_cast<unsigned long long>(length),
              static_cast<unsigned long long>(offset));
  }
  uint64_t done = 0;
  const int64_t started = ReadClockNanos();
  const int64_t error = ReadLoop(buffer, length, offset, hint, done, true);
  // Unlike read, a positional read fails as a whole: bytes placed before the error are neither
  // reported nor counted as served.
  if (error != 0) {
    errno = static_cast<int>(error);
    return -1;
  }
  CountServed(done);
  LogPrintf(kLogTrace,
            "[%p] (%s) RemoteObjectStreamer pread finished. Read %llu @ %llu after %.3f ms",
            static_cast<void*>(this), info_.path.c_str(), static_cast<unsigned long long>(done),
            static_cast<unsigned long long>(offset),
            static_cast<double>((ReadClockNanos() - started) / 1000) / 1000.0);
  // The header is parsed only from a read that begins at offset 0 and brought at least 8192 bytes.
  if (offset == 0 && done >= 8192 && options_.mxf_enabled)
    MxfHook(buffer, done);
  return static_cast<int64_t>(done);
}

void RemoteObjectStreamer::CountServed(uint64_t bytes) {
  // Relaxed order is enough for a plain sum that no other data depends on.
  bytes_served_.fetch_add(bytes, std::memory_order_relaxed);
  CountBytesServed(bytes);
}

void RemoteObjectStreamer::MxfHook(const void* buffer, uint64_t done) {
  if (GetLowercaseExtension(info_.path) != ".mxf")
    return;
  MXFHeaderInfo header;
  {
    // Held while parsing, so that two simultaneous reads of the start do not both parse. A failed
    // parse is not stored, so a later read from offset 0 tries again.
    std::lock_guard<std::mutex> lock(mxf_mutex_);
    if (mxf_.valid)
      return;
    LogPrintf(kLogDebug, "[%s] MXF: Parsing header from first %llu bytes", info_.path.c_str(),
              static_cast<unsigned long long>(done));
    header = MXFParser::Parse(static_cast<const unsigned char*>(buffer), done);
    if (!header.valid) {
      LogPrintf(kLogDebug, "[%s] MXF: Failed to parse header", info_.path.c_str());
      return;
    }
    // Stored before the region check, so a header that points outside the object is not parsed
    // again. The check works on the local copy.
    mxf_ = header;
  }
  // The header is the object's own bytes: its region is checked against the object first.
  if (!MXFParser::ClipToObject(header, info_.size)) {
    LogPrintf(kLogDebug, "[%s] MXF: index region outside the object; nothing prefetched",
              info_.path.c_str());
    return;
  }
  LogPrintf(kLogDebug,
            "[%s] MXF: Header parsed successfully - footer_offset=%llu, index_offset=%llu",
            info_.path.c_str(), static_cast<unsigned long long>(header.footer_partition),
            static_cast<unsigned long long>(header.index_offset));
  // CurrentReader, not GetReader: a prefetch alone must not build a reader. With no reader, or one
  // that is no hybrid, the cast gives null and nothing is fetched.
  std::shared_ptr<CloudReader> r = CurrentReader();
  if (auto* hybrid = dynamic_cast<HybridReader*>(r.get()))
    hybrid->PrefetchRegion(header.index_offset, header.index_read_length);
}

MXFHeaderInfo RemoteObjectStreamer::MxfHeader() {
  // Returns a copy, which the caller can use without the lock.
  std::lock_guard<std::mutex> lock(mxf_mutex_);
  return mxf_;
}

// Only moves position_; no reader is touched. With a size of 100, SEEK_END and -10 give 90. A
// target beyond the end is accepted, and read then returns 0 there.
int64_t RemoteObjectStreamer::lseek(int64_t offset, int whence) {
  int64_t base = 0;
  switch (whence) {
    case SEEK_SET:
      base = 0;
      break;
    case SEEK_CUR:
      base = static_cast<int64_t>(position_);
      break;
    case SEEK_END:
      base = static_cast<int64_t>(info_.size);
      break;
    default:
      errno = EINVAL;
      return -1;
  }
  int64_t target = 0;
  // The builtin checks the sum because signed overflow is undefined. On either failure position_
  // keeps its old value.
  if (__builtin_add_overflow(base, offset, &target) || target < 0) {
    errno = EINVAL;
    return -1;
  }
  position_ = static_cast<uint64_t>(target);
  return target;
}

int RemoteObjectStreamer::Close() {
  std::shared_ptr<CloudReader> r;
  {
    std::lock_guard<std::mutex> lock(reader_mutex_);
    r = std::move(reader_);
    // A closed file streams no more: its share goes to the others.
    grant_.reset();
    // Taken after the grant is gone, whose callback locks this same mutex. Dropping own_cold_ ends
    // the streamer's own hold on the cold cache.
    std::lock_guard<std::mutex> cold_lock(cold_mutex_);
    own_cold_.reset();
  }
  if (r) {
    r->Abort();
    // A reader nobody else holds ends here, handing its complete chunks to the cold cache,
    // which passes them on to the disk cache below.
    r.reset();
  }
  // The chunks of the object's cold cache go to the disk cache now: the next open may find
  // another version under the path, and must not read this one's bytes from memory.
  if (ColdCacheManager* manager = ColdCacheManager::Instance())
    manager->RemoveColdCache(info_.path);
  return 0;
}

}  // namespace tovi
