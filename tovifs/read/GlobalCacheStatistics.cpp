// Cache statistics counters, the per-reader line and the system-wide report.
#include "tovifs/read/GlobalCacheStatistics.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <vector>

#include "tovifs/foundation/ProcessLogger.h"
#include "tovifs/foundation/ServiceObserver.h"

namespace tovi {
namespace {

// Counts reads and chunk transfers by cache tier and turns the counts into a log line per reader
// and one system-wide report. ReaderStatistics adds each record to its own counters and then to
// the block this pointer holds, if there is one. CreateGlobalCacheStatistics installs the block
// and ReportAndFreeGlobalCacheStatistics detaches, prints and deletes it. The pointer is atomic
// but does not keep the block alive, so recording must have stopped before the report frees it.
std::atomic<GlobalCacheStatistics*> g_stats{nullptr};

// A zero whole gives 0.0 instead of a division by zero, so callers can pass empty counters; 1 of 4
// gives 25.0.
double Percent(uint64_t part, uint64_t whole) {
  return whole == 0 ? 0.0 : static_cast<double>(part) / static_cast<double>(whole) * 100.0;
}

// Writes all of `text` to `fd`; false on a write error.
bool WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    // write may accept fewer bytes than asked, so each round continues after the bytes already
    // written.
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      // A signal interrupted the call before anything was written, so the same piece is tried
      // again.
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// Indexed by tier, so index 0 is L1. The labels are padded to one width to line up the numbers
// that follow.
const char* const kTierLabels[4] = {
    "L1 (HotCache):  ", "L2 (ColdCache): ", "L3 (DiskCache): ", "L4 (Cloud):     "};

}  // namespace

// A tier of 4 or more still adds to total_bytes but to no read count, so TotalReads leaves that
// read out. Origins 1 to 3 map to indexes 0 to 2, and any other origin is skipped. Relaxed order
// is enough because no counter is used to publish other data.
void CacheCounters::RecordRead(uint32_t tier, uint32_t origin, uint64_t count, bool prefetched) {
  if (tier < 4) {
    reads[tier].fetch_add(1, std::memory_order_relaxed);
    bytes[tier].fetch_add(count, std::memory_order_relaxed);
  }
  total_bytes.fetch_add(count, std::memory_order_relaxed);
  if (origin >= 1 && origin <= 3) {
    bytes_from_origin[origin - 1].fetch_add(count, std::memory_order_relaxed);
  }
  if (prefetched) {
    prefetched_bytes_read.fetch_add(count, std::memory_order_relaxed);
  }
}

// Origin 1 counts in slot 0, which the report prints as L2. The prefetch counters grow even when
// the origin is outside 1 to 3.
void CacheCounters::RecordTransfer(uint32_t origin, uint64_t count, bool prefetched) {
  if (origin >= 1 && origin <= 3) {
    promotions[origin - 1].fetch_add(1, std::memory_order_relaxed);
    bytes_transferred[origin - 1].fetch_add(count, std::memory_order_relaxed);
  }
  if (prefetched) {
    prefetched_chunks.fetch_add(1, std::memory_order_relaxed);
    prefetched_bytes.fetch_add(count, std::memory_order_relaxed);
  }
}

// Four separate loads, so the sum is not a single snapshot while other threads are recording.
uint64_t CacheCounters::TotalReads() const {
  return reads[0].load() + reads[1].load() + reads[2].load() + reads[3].load();
}

GlobalCacheStatistics* GlobalCacheStatistics::Instance() {
  return g_stats.load();
}

void CreateGlobalCacheStatistics() {
  NotifyServiceObserver("CreateGlobalCacheStatistics");
  if (g_stats.load() == nullptr) {
    auto* block = new GlobalCacheStatistics();
    GlobalCacheStatistics* expected = nullptr;
    // If two threads get past the check together, only one exchange succeeds and the other thread
    // deletes its unused block.
    if (!g_stats.compare_exchange_strong(expected, block)) {
      delete block;
    }
  }
}

void ReplaceGlobalCacheStatisticsInForkedChild() {
  if (g_stats.load() != nullptr) {
    // A forked child starts with only the thread that called fork, so a plain store is enough as
    // long as this runs before the child starts threads.
    g_stats.store(new GlobalCacheStatistics());
  }
}

GlobalCacheStatistics* GetGlobalCacheStatistics() {
  return g_stats.load();
}

void ReportAndFreeGlobalCacheStatistics() {
  NotifyServiceObserver("ReportAndFreeGlobalCacheStatistics");
  // The exchange hands the block to a single caller, so a second or concurrent call gets null and
  // the block is printed and freed once.
  GlobalCacheStatistics* stats = g_stats.exchange(nullptr);
  if (stats == nullptr) {
    return;
  }
  PrintSystemCacheStatistics(*stats);
  delete stats;
}

std::string FormatByteCount(uint64_t bytes) {
  char text[64];
  if (bytes < 1024) {
    snprintf(text, sizeof(text), "%llu B", static_cast<unsigned long long>(bytes));
    return text;
  }
  static const char* const kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB"};
  double value = static_cast<double>(bytes) / 1024.0;
  size_t unit = 0;
  while (value >= 1024.0 && unit + 1 < sizeof(kUnits) / sizeof(kUnits[0])) {
    value /= 1024.0;
    ++unit;
  }
  snprintf(text, sizeof(text), "%.2f %s", value, kUnits[unit]);
  return text;
}

void PrintSystemCacheStatistics(const CacheCounters& block) {
  const char* setting = getenv("TOVI_CACHE_STATS");
  if (setting == nullptr) {
    return;
  }
  const uint64_t reads = block.TotalReads();
  if (reads == 0) {
    return;
  }
  // The counters are copied into locals first, so the rates and the printed numbers come from the
  // same values even if recording goes on.
  uint64_t tier_reads[4];
  uint64_t tier_bytes[4];
  for (int t = 0; t < 4; ++t) {
    tier_reads[t] = block.reads[t].load();
    tier_bytes[t] = block.bytes[t].load();
  }
  const uint64_t total_bytes = block.total_bytes.load();
  // A hit is a read served by L1 to L3; L4 reads count as misses. With 70, 20 and 5 hits in 100
  // reads the hit rate is 95%.
  const uint64_t hits = tier_reads[0] + tier_reads[1] + tier_reads[2];
  const uint64_t hit_bytes = tier_bytes[0] + tier_bytes[1] + tier_bytes[2];
  const double hit_rate = Percent(hits, reads);
  const double hit_share = Percent(hit_bytes, total_bytes);
  uint64_t promotions[3];
  uint64_t transferred[3];
  uint64_t from_origin[3];
  bool any_promotion = false;
  for (int o = 0; o < 3; ++o) {
    promotions[o] = block.promotions[o].load();
    transferred[o] = block.bytes_transferred[o].load();
    from_origin[o] = block.bytes_from_origin[o].load();
    any_promotion = any_promotion || promotions[o] != 0;
  }
  const uint64_t prefetched_chunks = block.prefetched_chunks.load();
  const uint64_t prefetched_bytes = block.prefetched_bytes.load();
  const uint64_t prefetched_read = block.prefetched_bytes_read.load();

  const std::string value = setting;
  // The empty value is handled here, which also guarantees that front() below has a character to
  // look at.
  if (value.empty() || value == "true" || value == "1") {
    LogPrintf(kLogDebug, "**cache-stats** ===== SYSTEM-WIDE CACHE STATISTICS =====");
    LogPrintf(kLogDebug, "**cache-stats** Total reads: %llu",
              static_cast<unsigned long long>(reads));
    for (int t = 0; t < 4; ++t) {
      LogPrintf(kLogDebug, "**cache-stats** %s%llu (%.1f%%) - %s", kTierLabels[t],
                static_cast<unsigned long long>(tier_reads[t]), Percent(tier_reads[t], reads),
                FormatByteCount(tier_bytes[t]).c_str());
    }
    if (any_promotion) {
      LogPrintf(kLogDebug, "**cache-stats** ");
      LogPrintf(kLogDebug,
                "**cache-stats** Promotion Efficiency (bytes read / bytes transferred):");
      for (int o = 0; o < 3; ++o) {
        // Origins without a promotion get no line. Slot o holds origin tier o + 1, whose label is
        // L(o + 2), so slot 0 prints as L2. Efficiency can pass 100%, since bytes read again count
        // again: 1 MiB transferred and read twice gives 200%.
        if (promotions[o] != 0) {
          LogPrintf(kLogDebug,
                    "**cache-stats**   L%d: %llu promotions, %s transferred, %s read (%.1f%% "
                    "efficiency)",
                    o + 2, static_cast<unsigned long long>(promotions[o]),
                    FormatByteCount(transferred[o]).c_str(),
                    FormatByteCount(from_origin[o]).c_str(),
                    Percent(from_origin[o], transferred[o]));
        }
      }
    }
    // Guards the whole section, so a run without prefetching prints no heading with zeros under
    // it.
    if (prefetched_chunks != 0) {
      LogPrintf(kLogDebug, "**cache-stats** ");
      LogPrintf(kLogDebug, "**cache-stats** Prefetch Efficiency (bytes used / bytes transferred):");
      LogPrintf(kLogDebug,
                "**cache-stats**   Prefetched: %llu chunks, %s transferred, %s used (%.1f%% "
                "efficiency)",
                static_cast<unsigned long long>(prefetched_chunks),
                FormatByteCount(prefetched_bytes).c_str(), FormatByteCount(prefetched_read).c_str(),
                Percent(prefetched_read, prefetched_bytes));
    }
    LogPrintf(kLogDebug, "**cache-stats** ");
    LogPrintf(kLogDebug, "**cache-stats** Overall hit rate: %.2f%%", hit_rate);
    LogPrintf(kLogDebug, "**cache-stats** Total bytes: %s | Hit bytes: %s (%.1f%%)",
              FormatByteCount(total_bytes).c_str(), FormatByteCount(hit_bytes).c_str(), hit_share);
    LogPrintf(kLogDebug, "**cache-stats** ==========================================");
    return;
  }

  // Any other value names the report file. Only an absolute path is taken, and a final link is
  // never followed, so the variable cannot make the process append to an unexpected file.
  if (value.front() != '/') {
    LogPrintf(kLogError, "Failed to open cache stats file: %s (not an absolute path)",
              value.c_str());
    return;
  }
  // O_APPEND puts each write at the file's current end, so reports from earlier runs stay in
  // place. The mode applies only when the file is created.
  const int fd =
      ::open(value.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    LogPrintf(kLogError, "Failed to open cache stats file: %s", value.c_str());
    return;
  }
  // The whole report is built in memory first, so formatting is finished before anything reaches
  // the file.
  std::ostringstream out;
  out << "===== SYSTEM-WIDE CACHE STATISTICS =====\n";
  out << "Total reads: " << reads << "\n";
  for (int t = 0; t < 4; ++t) {
    out << kTierLabels[t] << tier_reads[t] << " (" << Percent(tier_reads[t], reads) << "%) - "
        << FormatByteCount(tier_bytes[t]) << "\n";
  }
  if (any_promotion) {
    out << "\nPromotion Efficiency (bytes read / bytes transferred):\n";
    for (int o = 0; o < 3; ++o) {
      if (promotions[o] != 0) {
        out.setf(std::ios::fixed, std::ios::floatfield);
        out.precision(1);
        out << "  L" << (o + 2) << ": " << promotions[o] << " promotions, "
            << FormatByteCount(transferred[o]) << " transferred, "
            << FormatByteCount(from_origin[o]) << " read ("
            << Percent(from_origin[o], transferred[o]) << "% efficiency)\n";
      }
    }
  }
  if (prefetched_chunks != 0) {
    // Set again here because the promotion section, which also sets them, may have been skipped.
    // Both settings stay on the stream for later numbers.
    out.setf(std::ios::fixed, std::ios::floatfield);
    out.precision(1);
    out << "\nPrefetch Efficiency (bytes used / bytes transferred):\n";
    out << "  Prefetched: " << prefetched_chunks << " chunks, " << FormatByteCount(prefetched_bytes)
        << " transferred, " << FormatByteCount(prefetched_read) << " used ("
        << Percent(prefetched_read, prefetched_bytes) << "% efficiency)\n";
  }
  out << "\nOverall hit rate: " << hit_rate << "%\n";
  out << "Total bytes: " << FormatByteCount(total_bytes)
      << " | Hit bytes: " << FormatByteCount(hit_bytes) << " (" << hit_share << "%)\n";
  out << "==========================================\n";
  // A failed write is only logged; control still goes on to close the descriptor.
  if (!WriteAll(fd, out.str())) {
    LogPrintf(kLogError, "Failed to write cache stats file: %s", value.c_str());
  }
  ::fsync(fd);
  ::close(fd);
}

namespace LXDOWNSTREAM {

void ReaderStatistics::RecordRead(uint32_t tier, uint32_t origin, uint64_t bytes, bool prefetched) {
  counters_.RecordRead(tier, origin, bytes, prefetched);
  // The pointer is loaded once and tested, so a reader used before start-up or after the report
  // still keeps its own counts.
  if (GlobalCacheStatistics* global = GlobalCacheStatistics::Instance()) {
    global->RecordRead(tier, origin, bytes, prefetched);
  }
}

void ReaderStatistics::RecordTransfer(uint32_t origin, uint64_t bytes, bool prefetched) {
  counters_.RecordTransfer(origin, bytes, prefetched);
  if (GlobalCacheStatistics* global = GlobalCacheStatistics::Instance()) {
    global->RecordTransfer(origin, bytes, prefetched);
  }
}

std::string ReaderStatistics::ReportLine() const {
  const uint64_t reads = counters_.TotalReads();
  // The empty string tells Report that there is nothing to log.
  if (reads == 0) {
    return std::string();
  }
  uint64_t r[4];
  for (int t = 0; t < 4; ++t) {
    r[t] = counters_.reads[t].load();
  }
  const uint64_t total = counters_.total_bytes.load();
  const uint64_t hit_bytes =
      counters_.bytes[0].load() + counters_.bytes[1].load() + counters_.bytes[2].load();
  // snprintf never writes past this size and always ends the text with a null, so very long kind
  // or name strings cut off the tail of the line.
  std::vector<char> line(1024);
  snprintf(line.data(), line.size(),
           "**reader-stats** [%s|%s] Total reads: %llu (L1: %llu/%.1f%%, L2: %llu/%.1f%%, L3: "
           "%llu/%.1f%%, L4: %llu/%.1f%%) Hit rate: %.2f%% | Total: %s, Hits: %s (%.1f%%)",
           kind_.c_str(), name_.c_str(), static_cast<unsigned long long>(reads),
           static_cast<unsigned long long>(r[0]), Percent(r[0], reads),
           static_cast<unsigned long long>(r[1]), Percent(r[1], reads),
           static_cast<unsigned long long>(r[2]), Percent(r[2], reads),
           static_cast<unsigned long long>(r[3]), Percent(r[3], reads),
           Percent(r[0] + r[1] + r[2], reads), FormatByteCount(total).c_str(),
           FormatByteCount(hit_bytes).c_str(), Percent(hit_bytes, total));
  return line.data();
}

void ReaderStatistics::Report() const {
  const std::string line = ReportLine();
  if (!line.empty()) {
    // The line contains percent signs, so it is passed as an argument and not as the format
    // string.
    LogPrintf(kLogDebug, "%s", line.c_str());
  }
}

}  // namespace LXDOWNSTREAM
}  // namespace tovi
