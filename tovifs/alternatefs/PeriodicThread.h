// A worker thread that runs one job periodically until it is stopped.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

namespace tovi {

// Thread-safe: Start and Stop may be called from any thread (not from the job itself). The job
// runs on the worker while holding mutex_, so Stop waits for a running job to finish.
class PeriodicThread {
 public:
  PeriodicThread() = default;
  ~PeriodicThread() { Stop(); }
  PeriodicThread(const PeriodicThread&) = delete;
  PeriodicThread& operator=(const PeriodicThread&) = delete;

  // Stops a running worker, then starts a new one that calls `job` every `period_ms`
  // milliseconds (at once again and again when the period is 0 or less). Throws
  // std::system_error when the thread cannot be created.
  void Start(int64_t period_ms, std::function<void()> job);
  // Sets the stop flag, wakes the worker and joins it; returns at once when none runs.
  void Stop();

 private:
  void Run(int64_t period_ms, std::function<void()> job);

  std::mutex mutex_;  // guards stop_; held by the worker while the job runs
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread worker_;
};

}  // namespace tovi
