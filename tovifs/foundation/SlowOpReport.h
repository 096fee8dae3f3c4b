// The interface through which the cloud back ends report long-running operations (part
// uploads), and the process-wide reporter they use: the front end registers its slow-operation
// tracker here at start, so that a client of the volume can ask what is still being uploaded.
#pragma once

#include <cstdint>
#include <string>

namespace tovi {

// Implementations are thread-safe.
class CallbackSlowOpReportIF {
 public:
  virtual ~CallbackSlowOpReportIF() = default;
  virtual int64_t ReportSlowOp(const std::string& path, int kind, uint64_t bytes) = 0;
  virtual int64_t EndSlowOp(const std::string& path) = 0;
};

// The kind of an upload.
constexpr int kSlowOpUploading = 1;

// Sets the process-wide reporter (null: none); the reporter must live until it is replaced.
void SetSlowOpReporter(CallbackSlowOpReportIF* reporter);
// The process-wide reporter, or null. Thread-safe.
CallbackSlowOpReportIF* GetSlowOpReporter();

// One operation on the process-wide reporter, from construction to destruction (nothing when
// no reporter is set or `path` is empty). Not thread-safe; one per operation.
class ScopedSlowOp {
 public:
  ScopedSlowOp(std::string path, int kind, uint64_t bytes);
  ~ScopedSlowOp();
  ScopedSlowOp(const ScopedSlowOp&) = delete;
  ScopedSlowOp& operator=(const ScopedSlowOp&) = delete;

 private:
  CallbackSlowOpReportIF* reporter_;
  std::string path_;
};

}  // namespace tovi
