// The interface through which the cloud back ends report long-running operations, as the front
// end names it; it lives in the foundation, below the upload handlers that report.
#pragma once

#include "tovifs/foundation/SlowOpReport.h"

namespace tovi::frontend {

using ::tovi::CallbackSlowOpReportIF;

}  // namespace tovi::frontend
