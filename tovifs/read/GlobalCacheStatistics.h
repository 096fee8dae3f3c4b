// Cache statistics: for the reads a reader serves, which tier the bytes came from (L1 hot
// cache, L2 cold cache, L3 disk cache, L4 cloud) and how chunks moved into its hot cache. Each
// reader with statistics keeps a ReaderStatistics; every count also goes into the process-wide
// GlobalCacheStatistics, reported at shutdown when TOVI_CACHE_STATS is set.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace tovi {

// The 21 counters. Every counter is an independent atomic addition; thread-safe.
struct CacheCounters {
  std::atomic<uint64_t> reads[4]{};              // reads served from tiers 0..3
  std::atomic<uint64_t> bytes[4]{};              // bytes served from tiers 0..3
  std::atomic<uint64_t> total_bytes{0};          // every read, whatever its tier
  std::atomic<uint64_t> promotions[3]{};         // transfers from origin tiers 1..3
  std::atomic<uint64_t> bytes_transferred[3]{};  // bytes transferred from origin tiers 1..3
  std::atomic<uint64_t> bytes_from_origin[3]{};  // bytes read from chunks of origin 1..3
  std::atomic<uint64_t> prefetched_chunks{0};
  std::atomic<uint64_t> prefetched_bytes{0};
  std::atomic<uint64_t> prefetched_bytes_read{0};

  void RecordRead(uint32_t tier, uint32_t origin, uint64_t count, bool prefetched);
  void RecordTransfer(uint32_t origin, uint64_t count, bool prefetched);
  uint64_t TotalReads() const;
};

// The process-wide block, one between file-system start-up and shutdown.
struct GlobalCacheStatistics : CacheCounters {
  // The process-wide block, or null outside start-up .. shutdown.
  static GlobalCacheStatistics* Instance();
};

// Allocates the zeroed process-wide block (a second call keeps the first one).
void CreateGlobalCacheStatistics();
// The process-wide block, or null before creation and after the report.
GlobalCacheStatistics* GetGlobalCacheStatistics();
// When the block exists: PrintSystemCacheStatistics, then frees it and clears the pointer.
void ReportAndFreeGlobalCacheStatistics();
// Run in a forked child: when the parent had a block, the child counts from zero in a block
// of its own, so that its report never repeats the parent's counts. The inherited block is
// left as it is.
void ReplaceGlobalCacheStatisticsInForkedChild();
// The system-wide report: nothing when TOVI_CACHE_STATS is unset or no read was counted; to
// the log when its value is empty, "true" or "1"; otherwise appended to the file it names,
// which must be an absolute path (opened O_APPEND | O_NOFOLLOW | O_CLOEXEC, created 0600).
void PrintSystemCacheStatistics(const CacheCounters& block);
// "1023 B", "1.00 KiB", "1.50 KiB", ... up to PiB.
std::string FormatByteCount(uint64_t bytes);

namespace LXDOWNSTREAM {

// The counters of one reader or interval cache; each record also reaches the process-wide
// block when there is one. Thread-safe.
class ReaderStatistics {
 public:
  ReaderStatistics(std::string kind, std::string name)
      : kind_(std::move(kind)), name_(std::move(name)) {}

  void RecordRead(uint32_t tier, uint32_t origin, uint64_t bytes, bool prefetched);
  void RecordTransfer(uint32_t origin, uint64_t bytes, bool prefetched);
  // The "**reader-stats**" line at DEBUG; nothing when no read was counted.
  void Report() const;
  // The text of that line (empty when no read was counted).
  std::string ReportLine() const;
  const CacheCounters& Counters() const { return counters_; }

 private:
  std::string kind_;
  std::string name_;
  CacheCounters counters_;
};

}  // namespace LXDOWNSTREAM
}  // namespace tovi
