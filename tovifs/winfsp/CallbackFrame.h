// What every callback body shares (internal to the front end).
#pragma once

#include <errno.h>

#include <exception>
#include <mutex>
#include <new>
#include <optional>

#include "tovifs/clientfs/HandleClientFile.h"
#include "tovifs/winfsp/FrontEnd.h"

namespace tovi::frontend {

// Nanosecond markers of the call layer's time entries (wrap_futimens): set the time to now, or
// leave it unchanged.
inline constexpr int64_t kCallLayerTimeNow = UngetcHandleClientFile::kTimeNow;
inline constexpr int64_t kCallLayerTimeKeep = UngetcHandleClientFile::kTimeKeep;

// Holds the single-thread mutex for the callback's duration when the option is on. One per
// callback invocation; not shared between threads.
class CallbackLock {
 public:
  CallbackLock() {
    if (FrontEndOptions().single_thread) {
      lock_.emplace(SingleThreadMutex());
    }
  }

 private:
  std::optional<std::unique_lock<std::mutex>> lock_;
};

// Runs a callback body without the single-thread lock; no exception leaves it (an allocation
// failure becomes STATUS_INSUFFICIENT_RESOURCES, anything else STATUS_UNEXPECTED_IO_ERROR).
template <typename Body>
NTSTATUS GuardedUnlocked(Body&& body) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return STATUS_INSUFFICIENT_RESOURCES;
  } catch (...) {
    return STATUS_UNEXPECTED_IO_ERROR;
  }
}

// Runs a callback body under the single-thread lock (when on); no exception leaves it (an
// allocation failure becomes STATUS_INSUFFICIENT_RESOURCES, anything else
// STATUS_UNEXPECTED_IO_ERROR).
template <typename Body>
NTSTATUS Guarded(Body&& body) {
  try {
    CallbackLock lock;
    return body();
  } catch (const std::bad_alloc&) {
    return STATUS_INSUFFICIENT_RESOURCES;
  } catch (...) {
    return STATUS_UNEXPECTED_IO_ERROR;
  }
}

inline OpenContext* ContextOf(PVOID file_context) {
  return static_cast<OpenContext*>(file_context);
}

// The descriptor of an open context: -1 (errno ENXIO) for a fake handle, no context or a
// handle without a descriptor.
inline int DescriptorOf(const OpenContext* context) {
  if (context == nullptr || context->IsFake || context->Handle == kInvalidHandle) {
    errno = ENXIO;
    return -1;
  }
  int fd = Descriptors().Lookup(context->Handle);
  if (fd < 0) {
    errno = ENXIO;
  }
  return fd;
}

}  // namespace tovi::frontend
