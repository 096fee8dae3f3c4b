// The disk-usage aggregator of the disk cache: sums the space the cache files use. Its thread
// runs only when a usage limit is configured; no limit exists yet, so it never starts a thread.
#pragma once

namespace tovi {

// Creates the aggregator (a second call keeps the first one).
void StartDiskUsageAggregator();
// Sets the stop flag, wakes and joins the thread when there is one, frees the aggregator;
// nothing when there is none.
void StopDiskUsageAggregator();
// Whether the aggregator exists (diagnostics and tests).
bool DiskUsageAggregatorRunning();

}  // namespace tovi
