// The disk-usage aggregator of the disk cache: with a size limit (DISK_CACHE_SZL, bytes) one
// thread checks the cache every 5 seconds and frees space down to the limit.
#pragma once

#include <cstdint>

namespace tovi {

// Creates the aggregator (a second call keeps the first one); starts its thread only with a
// limit above 0.
void StartDiskUsageAggregator();
// Sets the stop flag, wakes and joins the thread when there is one, frees the aggregator;
// nothing when there is none.
void StopDiskUsageAggregator();
// Whether the aggregator exists (diagnostics and tests).
bool DiskUsageAggregatorRunning();
// DISK_CACHE_SZL read as an unsigned decimal number: leading blanks skipped, digits up to the
// first other character, no unit suffixes; 0 without leading digits.
uint64_t ParseDiskCacheSizeLimit(const char* text);

}  // namespace tovi
