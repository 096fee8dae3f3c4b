// What the read path costs on the wire against what it hands to readers: bytes fetched from the
// cloud by chunk downloads and bytes returned by the object streamers, process-wide. Their
// ratio is the read amplification (read-ahead that nobody reads, whole chunks for small reads).
#pragma once

#include <cstdint>

namespace tovi {

struct ReadTraffic {
  uint64_t fetched = 0;  // bytes received by chunk downloads
  uint64_t served = 0;   // bytes returned by RemoteObjectStreamer reads

  // Bytes fetched per byte served (0 when nothing was served).
  double Amplification() const {
    return served == 0 ? 0.0 : static_cast<double>(fetched) / static_cast<double>(served);
  }
};

// Thread-safe (relaxed atomic additions).
void CountBytesFetched(uint64_t bytes);
void CountBytesServed(uint64_t bytes);
ReadTraffic GetReadTraffic();

}  // namespace tovi
