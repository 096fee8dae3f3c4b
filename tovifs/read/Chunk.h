// One byte range [offset, offset + length) of one remote object held in memory: filled by one
// download, read by any number of file-system threads. The base class keeps the identity, the
// state flags, the cache-tier bookkeeping, the stop flag shared with the chunk's owner and the
// record of the ranges already read out of it. Also the shared stop flag itself.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <shared_mutex>
#include <streambuf>
#include <string>

#include "tovifs/read/IntervalTree.h"

namespace tovi {

// Kinds of chunk (fixed at construction).
enum ChunkKind : int32_t {
  kS3ChunkKind = 0,
  kAZChunkKind = 1,
  kGSChunkKind = 2,
  kComboChunkKind = 3,
  kTrackedChunkKind = 4,
};

// Cache tiers: where a chunk's bytes were served from and where they came from. Reported as
// L1 to L4 by the statistics.
inline constexpr int32_t kTierHotCache = 0;
inline constexpr int32_t kTierColdCache = 1;
inline constexpr int32_t kTierDiskCache = 2;
inline constexpr int32_t kTierCloud = 3;

// The stop flag that a reader or cache shares with all its chunks: once set, every read through
// any of them fails. Thread-safe.
class LXStreamErrorHandler {
 public:
  virtual ~LXStreamErrorHandler() = default;
  virtual void SetError();
  bool HasError() const { return error_.load(); }

 private:
  std::atomic<bool> error_{false};
};

// An output stream that drops everything written to it and never fails.
class LoggerProxy : public std::ostream {
 public:
  explicit LoggerProxy(unsigned char level);
  ~LoggerProxy() override;
  unsigned char level() const { return level_; }

 private:
  class NullBuffer : public std::streambuf {
   protected:
    int_type overflow(int_type c) override { return traits_type::not_eof(c); }
  };
  NullBuffer buffer_;
  unsigned char level_;
};

using CoverageTree = Intervals::IntervalTree<uint64_t, uint64_t>;

// Thread-safe: one download task writes, any thread reads, cancels or aborts. The flags, tiers
// and times are atomics; the coverage lock (recursive) guards the coverage record; the handler
// lock guards the error-handler reference. The two locks are never held together.
//
// Failure is sticky: once Abort has run, MarkComplete is refused and HasFailed stays true, so
// an aborted chunk never passes for a complete one.
class Chunk {
 public:
  Chunk(uint64_t id, uint64_t offset, uint64_t length,
        std::shared_ptr<LXStreamErrorHandler> handler, std::string name, int32_t kind);
  Chunk(const Chunk&) = delete;
  Chunk& operator=(const Chunk&) = delete;
  virtual ~Chunk();

  // Copies up to `length` bytes at object offset `offset` that are already there. -1 when the
  // chunk is stopped (its handler's error set, or cancelled); else the count, recorded as read.
  virtual int64_t read(void* buffer, uint64_t offset, uint64_t length);
  // Like read, but waits for the bytes: the full count, or -1 when the chunk stops first.
  virtual int64_t blk_read(void* buffer, uint64_t offset, uint64_t length);

  int32_t GetKind() const { return kind_; }
  virtual uint64_t GetLength() const { return length_; }
  virtual uint64_t GetOffset() const { return offset_; }
  // Covered bytes / length; 0.0 for a zero-length chunk.
  virtual double GetCoverage();
  // Stops the chunk: later reads fail; kinds that buffer wake blocked readers.
  virtual bool Cancel();
  virtual void Uncancel();
  // The download failed: sets the error on the shared handler (stopping every chunk of the
  // owner), marks this chunk failed for good, and cancels it.
  virtual void Abort();
  virtual bool IsCancelled() const { return cancelled_.load(); }
  // Records completion. Refused (returns false) when the chunk failed or does not hold all its
  // bytes. `transferred` is the size of the range the download fetched.
  virtual bool MarkComplete(uint64_t transferred);
  virtual bool IsComplete() const { return complete_.load(); }
  // True once the chunk was aborted (its download failed); never cleared.
  virtual bool HasFailed() const { return failed_.load(); }
  virtual void ClearCoveredRanges();
  virtual uint64_t GetBufferedBytes() const { return 0; }
  // offset <= x < offset + length.
  virtual bool Contains(uint64_t x) const;
  virtual uint64_t GetNestedCoveredBytes() { return 0; }
  // Appends downloaded bytes in arrival order. False when refused (past the chunk's length, or
  // no buffer).
  virtual bool Write(const void* data, uint64_t length);
  // Appends `length` bytes that `fill(destination, at, count)` produces, `at` counted from the
  // first of them. Kinds with a buffer have them written straight into it (no copy in between);
  // others go through Write in pieces. False when refused, as Write, or when `fill` fails.
  using FillFunction = std::function<bool(char* destination, uint64_t at, uint64_t count)>;
  virtual bool WriteFrom(uint64_t length, const FillFunction& fill);
  virtual int32_t GetServedTier() const { return served_tier_.load(); }
  virtual void SetServedTier(int32_t tier) { served_tier_.store(tier); }
  virtual int32_t GetOriginTier() const { return origin_tier_.load(); }
  virtual void SetOriginTier(int32_t tier) { origin_tier_.store(tier); }
  virtual bool IsPrefetched() const { return prefetched_.load(); }
  virtual void SetPrefetched(bool value) { prefetched_.store(value); }
  virtual bool IsTransferCounted() const { return transfer_counted_.load(); }
  virtual void SetTransferCounted(bool value) { transfer_counted_.store(value); }
  virtual void SetErrorHandler(std::shared_ptr<LXStreamErrorHandler> handler);
  // Installs a fresh handler, so that a stop of the former owner no longer reaches the chunk.
  virtual void ResetErrorHandler();
  // The chunk that holds the bytes: this one, or the one a wrapper forwards to.
  virtual const Chunk* Underlying() const { return this; }

  // True when the handler's error is clear and the chunk is not cancelled.
  bool ShouldContinue() const;
  // The merged total of the ranges read out (cached until the next change).
  uint64_t GetCoveredBytes();
  // Records [offset, offset + length] as read.
  void AddCoveredRange(uint64_t offset, uint64_t length);
  // Records every range of `other` (the caller guards `other`).
  void MergeCoveredRanges(const CoverageTree& other);
  // "{[s,e] , [s,e] , }" of the merged coverage.
  std::string DescribeCoveredRanges();
  // The handler the chunk carries now (a copy of the reference, taken under the handler lock).
  std::shared_ptr<LXStreamErrorHandler> ErrorHandler() const;

  uint64_t id() const { return id_; }
  const std::string& name() const { return name_; }
  int64_t CreationTime() const { return creation_time_.load(); }
  int64_t CompletionTime() const { return completion_time_.load(); }
  // The download restarts the age clock when its transfer begins.
  void ResetCreationTime();

  // Set by the download task when the transfer begins.
  std::atomic<bool> started{false};

 protected:
  // Bytes-level operations of the kinds that hold bytes; offsets are chunk-relative.
  virtual int64_t pread(void* buffer, uint64_t offset, uint64_t length);
  virtual int64_t blk_pread(void* buffer, uint64_t offset, uint64_t length);
  // Whether every byte of the chunk has arrived (kinds with a buffer check it).
  virtual bool HoldsAllBytes() const { return true; }
  // Sets the sticky failure flag and the handler's error, without cancelling.
  void MarkFailed();
  void SetCancelledFlag(bool value) { cancelled_.store(value); }
  void SetCompleteFlag() { complete_.store(true); }

 private:
  // The stop test of read and blk_read.
  bool PassesStopTest() const;
  // read and blk_read: stop test, copy, record what was copied.
  int64_t ReadAndRecord(void* buffer, uint64_t offset, uint64_t length, bool blocking);

  std::string name_;
  const uint64_t id_;
  const uint64_t length_;
  const uint64_t offset_;
  std::atomic<int64_t> creation_time_;
  std::atomic<int64_t> completion_time_;
  mutable std::shared_mutex handler_lock_;  // guards handler_
  std::shared_ptr<LXStreamErrorHandler> handler_;
  std::atomic<bool> cancelled_{false};
  std::atomic<bool> complete_{false};
  std::atomic<bool> failed_{false};
  std::atomic<int32_t> served_tier_{kTierCloud};
  const int32_t kind_;
  std::atomic<int32_t> origin_tier_{kTierCloud};
  std::atomic<bool> prefetched_{false};
  std::atomic<bool> transfer_counted_{false};
  std::recursive_mutex coverage_lock_;  // guards coverage_, covered_bytes_, dirty_
  CoverageTree coverage_;
  uint64_t covered_bytes_ = 0;
  bool dirty_ = true;
};

}  // namespace tovi
