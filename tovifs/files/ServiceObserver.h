// Test hook of the open-file library's process-wide services: an observer that is told, by
// name, each time a service is created or destroyed, so that a test can check the order in
// which the file system core brings the services up and down.
#pragma once

namespace tovi::files {

// Called with the name of the event, e.g. "WriteCache::DestroyInstance". Null: no observer.
using ServiceObserver = void (*)(const char* event);

// Installs the observer (null removes it). Thread-safe.
void SetServiceObserver(ServiceObserver observer);
// Reports one event to the observer, when one is installed. Thread-safe.
void NotifyServiceObserver(const char* event);

}  // namespace tovi::files
