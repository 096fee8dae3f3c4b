// Tuning of the readers from the environment. Each getter reads its variable once per process;
// the Parse functions hold the rules (default when unset, a fixed value for text without a
// number and for a number too large, then the clamp) so they can be checked on any text.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "tovifs/foundation/ThreadPool.h"

namespace tovi {

// The download pool of the Azure readers and caches ("az_clst_rder", "az_int_cch",
// "RndRder_AZ"): it counts the downloads its workers have taken and not yet finished, and holds
// an idle worker back while `in_flight_limit` of them run. Every download runs on a worker for
// its whole transfer, so the pool never starts more workers than the limit either: the count
// can never pass it. Shutdown (and the destructor) return only once no counted download is
// left, waiting 20 s at a time and logging each time the downloads outlast a wait. Thread-safe.
class AZDownstreamPool : public ThreadPool {
 public:
  static constexpr int32_t kInFlightLimit = 300;
  static constexpr int kShutdownWaitSeconds = 20;
  static constexpr int kShutdownWaits = 3;

  AZDownstreamPool(std::string name, int64_t max_threads, int32_t in_flight_limit = kInFlightLimit);
  ~AZDownstreamPool() override;
  void Shutdown(bool drop) override;
  bool IsBusy() override;
  void AddPending() override;
  void RemovePending() override;
  void TaskRequeued() override;

  int32_t InFlight() const { return in_flight_.load(); }
  int32_t InFlightLimit() const { return in_flight_limit_; }

 private:
  const int32_t in_flight_limit_;
  // Changed under the queue mutex, so that a worker testing IsBusy never misses the wake-up of
  // a download's end.
  std::atomic<int32_t> in_flight_{0};
};

uint64_t ParsePrefetchTokens(const char* text);          // TOVI_DL_TOKENS: 64, 2..12800
uint64_t ParseMainCacheSize(const char* text);           // TOVI_CLR_CACHE_SZ: 32, 2..12800
double ParseCoverageThreshold(const char* text);         // TOVI_CLR_COV_THR: 0.5, 0.1..1.0
// TOVI_SWITCH: how a hybrid's cluster reader asks for the switch to its streaming reader. A
// number > 0: the access-pattern tracker (true); unset, or anything else (0, a negative number,
// text without a number): the coverage switch, at the end of an evicted chunk read beyond
// TOVI_CLR_COV_THR (false).
bool ParseSwitchEnabled(const char* text);
uint64_t ParseSeqDetectWindow(const char* text);         // TOVI_SEQ_DETECT_WINDOW: 20, 10..100
uint64_t ParseSeqDetectCheckFreq(const char* text);      // TOVI_SEQ_DETECT_CHECK_FREQ: 5, 1..50
double ParseSeqDetectStrongThreshold(const char* text);  // 0.85, 0.5..1.0
double ParseSeqDetectMediumThreshold(const char* text);  // 0.65, 0.3..1.0
double ParseSeqDetectWeakThreshold(const char* text);    // 0.5, 0.1..1.0
// TOVI_DL_THREADS: default = the processor count (8 when unknown) when `use_processors`, else
// `fallback`; 8..512.
uint64_t ParseDownloadThreads(const char* text, uint64_t fallback, bool use_processors);
// HEAD_THREADS: replaces the download thread count when set; clamped to 1..512, text without
// a number keeps `current`.
int32_t ParseHeadThreads(const char* text, int32_t current);
// TOVI_CLR_PREFETCH: stride prefetch of the cluster reader; on only for the number 1 (leading
// white space and a sign allowed, anything after the digits ignored); unset: off.
bool ParseStridePrefetch(const char* text);
// TOVI_RND_TOL_THR: counted direct reads in a row that a streaming reader takes before it
// reads everything directly; 5, 5..1000 (text without a number: 5; too large: 1000).
uint64_t ParseRandomThreshold(const char* text);
// TOVI_SPLIT: how far in bytes a read may land past the furthest read of a stream and still
// continue it; farther on, the interleaved reader starts a new stream there. 512 KiB,
// 256 KiB..64 MiB (text without a number: 512 KiB; too large: 64 MiB).
uint64_t ParseIntervalSplitThreshold(const char* text);
// TOVI_DL_CHUNKS: chunks read ahead as the downstream configuration shows it; 8, 8..12800 (text
// without a number: 8; too large: 12800). Only shown: no reader takes it.
uint64_t ParseReadAheadChunks(const char* text);

uint64_t GetPrefetchTokens();
uint64_t GetMainCacheSize();
double GetCoverageThreshold();
bool GetSwitchEnabled();
uint64_t GetSeqDetectWindow();
uint64_t GetSeqDetectCheckFreq();
double GetSeqDetectStrongThreshold();
double GetSeqDetectMediumThreshold();
double GetSeqDetectWeakThreshold();
// Read at every call (every cluster reader's construction).
bool GetStridePrefetch();
uint64_t GetRandomThreshold();
uint64_t GetIntervalSplitThreshold();
uint64_t GetReadAheadChunks();
// Not kept: the streamer and the direct reader ask with different defaults.
uint64_t GetDownloadThreads(uint64_t fallback, bool use_processors);

// The download tuning in effect, twelve lines "tovi: [TRACE]\t<label>: <value>" joined by line
// feeds (the last without one): read ahead chunks, chunk size, threads (TOVI_DL_THREADS over the
// processor count), main cache size, request tracker size, cluster coverage switch threshold,
// gc threshold, long jump threshold, prefetch tokens, chunk size again, interval split
// threshold and switch to random threshold. The clients write it to the log when they are made.
std::string DescribeDownstreamConfiguration();

}  // namespace tovi
