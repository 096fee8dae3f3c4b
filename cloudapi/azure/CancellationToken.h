// Cancellation for Azure transfers: a source that is cancelled once, and the tokens it hands
// to requests, waits and linked sources. Cancelling aborts the running transfers that carry a
// token (they end with a "cancelled" outcome), ends the waits on it, and cancels every source
// linked to it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace tovi::azure {

struct CancellationState;

// A view of a source's state. A default-made token is never cancelled. Copyable; thread-safe.
class CancellationToken {
 public:
  CancellationToken() = default;

  bool IsCancelled() const;
  // False for the default token, which nothing can cancel.
  bool CanBeCancelled() const { return state_ != nullptr; }
  // Runs `callback` once when the source is cancelled: at once on this thread when it already
  // is. Returns an id for Unregister, 0 when nothing stays registered. Callbacks run outside
  // every lock of the token and must not block for long.
  uint64_t Register(std::function<void()> callback) const;
  // Forgets a registered callback; returns when it is sure not to start any more. A callback
  // that runs on another thread at that moment is waited for (at most 10 s).
  void Unregister(uint64_t id) const;
  // Sleeps up to `timeout` or until cancelled; true when cancelled.
  bool WaitFor(std::chrono::milliseconds timeout) const;

 private:
  friend class CancellationSource;
  explicit CancellationToken(std::shared_ptr<CancellationState> state) : state_(std::move(state)) {}
  std::shared_ptr<CancellationState> state_;
};

// Owns the cancellation of one transfer. Thread-safe: Cancel may be called from any thread,
// any number of times; the first call wins and later calls do nothing.
class CancellationSource {
 public:
  CancellationSource();
  // A source that is cancelled when `parent` is; cancelling this one leaves the parent alone.
  explicit CancellationSource(const CancellationToken& parent);
  ~CancellationSource();
  CancellationSource(const CancellationSource&) = delete;
  CancellationSource& operator=(const CancellationSource&) = delete;

  void Cancel();
  bool IsCancelled() const;
  CancellationToken Token() const { return CancellationToken(state_); }

 private:
  std::shared_ptr<CancellationState> state_;
  CancellationToken parent_;
  uint64_t parent_registration_ = 0;
};

}  // namespace tovi::azure
