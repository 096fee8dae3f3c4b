// The process-wide pin-state callback.
#include "tovifs/diskcache/PinStateCallback.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "tovifs/foundation/ProcessLogger.h"

namespace tovi {
namespace {

std::mutex g_mutex;  // guards g_callback and the reference counts of its copies
std::condition_variable g_released;
std::shared_ptr<const PinStateCallback> g_callback;
// True while this thread runs the callback. SetPinStateCallback must not wait then, because the
// calling thread itself holds a copy that is released only after the callback returns.
thread_local bool t_in_callback = false;

}  // namespace

void SetPinStateCallback(PinStateCallback callback) {
  std::shared_ptr<const PinStateCallback> previous;
  {
    std::unique_lock<std::mutex> lock(g_mutex);
    // The move leaves g_callback empty, so an empty argument clears it and later notifications
    // find nothing to call.
    previous = std::move(g_callback);
    if (callback) {
      g_callback = std::make_shared<const PinStateCallback>(std::move(callback));
    }
    // Calls under way hold copies: wait until they have ended.
    if (previous && !t_in_callback && !g_released.wait_for(lock, std::chrono::seconds(10), [&] {
          // The one remaining reference is previous itself; each call under way holds another.
          return previous.use_count() == 1;
        })) {
      LogPrintf(kLogWarning, "[Pinning] a pin-state callback call did not end in time");
    }
  }
  previous.reset();  // destroyed without the lock
}

void NotifyPinStateChange(const std::string& path, uint32_t state) {
  std::shared_ptr<const PinStateCallback> callback;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    callback = g_callback;
  }
  if (!callback) {
    return;
  }
  // The old value is restored afterwards, so a notification made from inside the callback does not
  // clear the flag for the outer call.
  const bool nested = t_in_callback;
  t_in_callback = true;
  try {
    (*callback)(path, state);
  } catch (...) {
    LogPrintf(kLogWarning, "[Pinning] the pin-state callback failed for %s", path.c_str());
  }
  t_in_callback = nested;
  {
    // The copy is dropped under the lock so that the waiting side cannot miss it between testing
    // the count and going to sleep.
    std::lock_guard<std::mutex> lock(g_mutex);
    callback.reset();
  }
  g_released.notify_all();
}

}  // namespace tovi
