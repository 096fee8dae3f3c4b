// A stop flag that work done on a thread of its own for a waiting caller can consult: the
// caller's side sets it when it stops waiting (its bound ran out), and the work, which has no
// one left to answer, stops at its next step instead of running on in the background.
//
// The flag is installed for the current thread with ScopedCallerStop; code deeper down reads
// it with CurrentCallerStop() once, on that thread, and may hand the pointer to helper threads.
#pragma once

#include <atomic>
#include <memory>

namespace tovi {

using CallerStopFlag = std::shared_ptr<std::atomic<bool>>;

namespace internal {
inline thread_local CallerStopFlag g_caller_stop;
}  // namespace internal

// The flag of the work this thread does; null when none was installed.
inline CallerStopFlag CurrentCallerStop() { return internal::g_caller_stop; }

// Whether `flag` says the caller has gone.
inline bool CallerGone(const CallerStopFlag& flag) {
  return flag != nullptr && flag->load(std::memory_order_acquire);
}

// Installs `flag` for this thread for the scope's lifetime.
class ScopedCallerStop {
 public:
  explicit ScopedCallerStop(CallerStopFlag flag) : previous_(std::move(internal::g_caller_stop)) {
    internal::g_caller_stop = std::move(flag);
  }
  ~ScopedCallerStop() { internal::g_caller_stop = std::move(previous_); }
  ScopedCallerStop(const ScopedCallerStop&) = delete;
  ScopedCallerStop& operator=(const ScopedCallerStop&) = delete;

 private:
  CallerStopFlag previous_;
};

}  // namespace tovi
