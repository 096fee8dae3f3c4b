// Test hook of the process-wide services that the file-system core brings up and down (readers
// and caches, uploads, the disk cache, notifications): an observer that is told, by name, each
// time a service is created or destroyed, so that a test can check the order.
#pragma once

namespace tovi {

// Called with the name of the event, e.g. "ReaderStrategySelector::Create". Null: no observer.
using ServiceObserver = void (*)(const char* event);

// Installs the observer (null removes it). Thread-safe.
void SetServiceObserver(ServiceObserver observer);
// Reports one event to the observer, when one is installed. Thread-safe.
void NotifyServiceObserver(const char* event);

}  // namespace tovi
