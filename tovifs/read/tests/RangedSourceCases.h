// Cases every ranged object source passes alike (the Google and Azure ones over their test
// services): one body each, given the downloader over the source and an object stored there.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tovifs/read/RangedChunkDownloader.h"
#include "tovifs/read/RemoteObjectStreamer.h"

namespace tovi::testing {

// The streamer settings of the cases: four download threads, 1 MiB chunks, no environment.
inline StreamerOptions RangedCaseOptions(uint32_t type) {
  StreamerOptions o;
  o.reader_type = type;
  o.download_threads = 4;
  o.chunk_size = uint64_t{1} << 20;
  o.prefetch_tokens = 4;
  o.from_environment = false;
  return o;
}

// Each reader, over a fresh downloader, reads the object `info` to its end: exactly `data`.
inline void EveryReaderReadsTheObjectsBytes(
    const std::function<std::shared_ptr<RangedChunkDownloader>()>& downloader,
    const RemoteObjectInfo& info, const std::string& data) {
  for (uint32_t type : {kInterleavedReader, kSkipAwareReader, kHybridClstSkip, kDirectReader}) {
    SCOPED_TRACE(ReaderTypeText(type));
    RemoteObjectStreamer streamer(downloader(), info, RangedCaseOptions(type));
    std::string got;
    std::vector<char> buffer(300 * 1024);
    for (;;) {
      const int64_t n = streamer.read(buffer.data(), buffer.size());
      ASSERT_GE(n, 0) << std::strerror(errno);
      if (n == 0) break;
      got.append(buffer.data(), static_cast<size_t>(n));
    }
    EXPECT_TRUE(got == data);
  }
}

}  // namespace tovi::testing
