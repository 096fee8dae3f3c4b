// The interface through which the cloud back ends report long-running operations.
#pragma once

#include <cstdint>
#include <string>

namespace tovi::frontend {

// Implementations are thread-safe.
class CallbackSlowOpReportIF {
 public:
  virtual ~CallbackSlowOpReportIF() = default;
  virtual int64_t ReportSlowOp(const std::string& path, int kind, uint64_t bytes) = 0;
  virtual int64_t EndSlowOp(const std::string& path) = 0;
};

}  // namespace tovi::frontend
