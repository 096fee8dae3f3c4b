// The process-wide reporter of long-running operations.
#include "tovifs/foundation/SlowOpReport.h"

#include <atomic>
#include <utility>

namespace tovi {
namespace {

// Brackets an operation with a start and an end report to one process-wide reporter, which is held
// here without ownership.
std::atomic<CallbackSlowOpReportIF*> g_reporter{nullptr};

}  // namespace

void SetSlowOpReporter(CallbackSlowOpReportIF* reporter) { g_reporter.store(reporter); }

CallbackSlowOpReportIF* GetSlowOpReporter() { return g_reporter.load(); }

// reporter_ is declared before path_, so the emptiness test reads the argument before it is moved
// from.
ScopedSlowOp::ScopedSlowOp(std::string path, int kind, uint64_t bytes)
    : reporter_(path.empty() ? nullptr : GetSlowOpReporter()), path_(std::move(path)) {
  if (reporter_ != nullptr)
    reporter_->ReportSlowOp(path_, kind, bytes);
}

// Uses the pointer taken at construction, so the end reaches the reporter that got the start even
// if another was set meanwhile.
ScopedSlowOp::~ScopedSlowOp() {
  if (reporter_ != nullptr)
    reporter_->EndSlowOp(path_);
}

}  // namespace tovi
