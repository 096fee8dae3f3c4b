// The plainest object streamer for the read-file tests: every range is one read of the
// reader it is given (a ranged GET of the object, in the tests).
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <utility>

#include "tovifs/files/CloudReadFile.h"

namespace tovi::testing {

class RangedReadStreamer : public ObjectStreamer {
 public:
  using RangeReader = std::function<int64_t(uint64_t offset, char* buffer, size_t size)>;
  RangedReadStreamer(RangeReader reader, uint64_t size) : reader_(std::move(reader)), size_(size) {}
  int64_t ReadAt(char* buffer, size_t size, uint64_t offset, bool) override {
    if (offset >= size_ || size == 0)
      return 0;
    return reader_(offset, buffer, static_cast<size_t>(std::min<uint64_t>(size, size_ - offset)));
  }

 private:
  RangeReader reader_;
  uint64_t size_;
};

}  // namespace tovi::testing
