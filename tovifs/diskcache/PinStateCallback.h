// The process-wide pin-state callback: the front end is told the path (location text) and the
// new cached state of every object or directory whose pin state changes.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace tovi {

using PinStateCallback = std::function<void(const std::string& path, uint32_t state)>;

// Installs the callback (an empty one clears it), replacing the previous one. When it returns,
// no call of the previous callback runs any more (a bounded wait; from inside a callback it
// does not wait), so what the previous one refers to may go.
void SetPinStateCallback(PinStateCallback callback);
// Calls the installed callback, when there is one, on the calling thread.
void NotifyPinStateChange(const std::string& path, uint32_t state);

}  // namespace tovi
