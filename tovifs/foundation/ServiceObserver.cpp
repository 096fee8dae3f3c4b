// The process-wide services' observer.
#include "tovifs/foundation/ServiceObserver.h"

#include <atomic>

namespace tovi {
namespace {
// Forwards named events to one replaceable process-wide callback; an event that comes while none
// is set is dropped.
std::atomic<ServiceObserver> g_observer{nullptr};
}  // namespace

void SetServiceObserver(ServiceObserver observer) { g_observer.store(observer); }

void NotifyServiceObserver(const char* event) {
  // Loaded once, so a concurrent reset to null cannot fall between the test and the call.
  ServiceObserver observer = g_observer.load();
  if (observer != nullptr) {
    observer(event);
  }
}

}  // namespace tovi
