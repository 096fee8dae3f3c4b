// Named worker pools for background work. A task is queued with a start time and runs no
// earlier than that time, so one pool serves immediate and delayed work (retries, debounced
// flushes). Workers are started lazily up to the pool's maximum and are named after the pool
// ("gen_int_cch1", "gen_int_cch2", ...).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace tovi {

// Thread-safe: any thread may queue tasks, flush and wait. Shutdown and the destructor must not
// run on one of the pool's own workers, and the owner calls neither Flush nor WaitUntilIdle
// after Shutdown.
//
// Subclasses may override the virtual hooks to meter work; overrides of AddPending and
// RemovePending should call the base versions. Workers make no virtual call before the first
// task is queued (or Shutdown is called), so hooks are never called on a half-built object; a
// subclass that overrides hooks calls Shutdown from its own destructor, so that no worker
// calls them while it is being destroyed.
//
// Lock order: queue_mutex_ before pending_mutex_ and before sleep_mutex_; sleep_mutex_ is never
// held while queue_mutex_ is taken. workers_mutex_ is taken alone.
class ThreadPool {
 public:
  using Clock = std::chrono::system_clock;
  using TimePoint = std::chrono::time_point<Clock, std::chrono::microseconds>;

  // The current time at the pool's resolution.
  static TimePoint Now() { return std::chrono::floor<std::chrono::microseconds>(Clock::now()); }

  // Starts `initial_threads` workers. Throws std::system_error when a thread cannot start.
  ThreadPool(std::string name, int64_t max_threads, uint64_t initial_threads);
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Stops the pool and joins its workers. Without `drop` every queued task still runs, each no
  // earlier than its start time, before Shutdown returns; with `drop` queued and waiting tasks
  // are discarded and their futures report std::future_errc::broken_promise.
  virtual void Shutdown(bool drop);
  // Shutdown(false).
  virtual ~ThreadPool();
  // True when the queue holds a task or the pool is stopped; idle workers wake on it. Called
  // with the queue lock held.
  virtual bool IsBusy();
  // Called when a worker takes a task out of the queue (queue lock held).
  virtual void AddPending();
  // Called when a worker is done with a task (run, or put back in the queue).
  virtual void RemovePending();
  // Called when a worker puts a not-yet-due task back into the queue (queue lock held; an
  // override must not take it).
  virtual void TaskRequeued();
  // Runs every queued task now, whatever its start time, and returns when nothing is queued or
  // running (tasks queued meanwhile included).
  virtual void Flush();
  // Returns when no task is queued or running. Logs a warning each time a further
  // kIdleWaitReport passes without getting there.
  virtual void WaitUntilIdle();

  // Like WaitUntilIdle, but gives up after `timeout`. Returns true when the pool is idle.
  bool WaitUntilIdleFor(std::chrono::milliseconds timeout);

  // Queues `callable(args...)` to run no earlier than `start`, and returns the future of its
  // result; an exception thrown by the callable reaches the future. Throws std::runtime_error
  // "enqueue on stopped ThreadPool" after Shutdown (the task is not run), or std::system_error
  // when a needed worker cannot start.
  template <class Callable, class... Args>
  auto enqueueWithStartTime(TimePoint start, Callable&& callable, Args&&... args)
      -> std::future<std::invoke_result_t<std::decay_t<Callable>, std::decay_t<Args>...>> {
    using Result = std::invoke_result_t<std::decay_t<Callable>, std::decay_t<Args>...>;
    auto task = std::make_shared<std::packaged_task<Result()>>(
        [function = std::decay_t<Callable>(std::forward<Callable>(callable)),
         arguments = std::make_tuple(std::forward<Args>(args)...)]() mutable -> Result {
          return std::apply(std::move(function), std::move(arguments));
        });
    std::future<Result> future = task->get_future();
    Enqueue(start, [task] { (*task)(); });
    return future;
  }

  // Starts one more worker (ignored once the pool is stopping). Throws std::system_error when
  // the thread cannot start.
  void AddWorker();

  // Read without locks by owners that decide where to queue.
  int64_t ThreadCount() const { return thread_count_.load(); }
  // Free workers minus queued tasks; below zero when tasks wait for a worker.
  int64_t IdleCount() const { return idle_count_.load(); }
  int64_t MaxThreads() const { return max_threads_.load(); }
  // Sets the most workers the pool may start to `max_threads`, or to the number already
  // started when that is larger (workers are never stopped for it); returns the new maximum.
  int64_t SetMaxThreads(int64_t max_threads);
  const std::string& Name() const { return name_; }
  // Tasks queued or running.
  int64_t Outstanding() const;
  // Tasks in the queue (not yet taken by a worker).
  size_t QueuedCount() const;

  static constexpr std::chrono::seconds kIdleWaitReport{60};

 protected:
  // For subclasses whose IsBusy or hooks need the queue's state. The queue mutex is held when
  // IsBusy, AddPending and TaskRequeued are called; a subclass that changes what IsBusy answers
  // takes the mutex and wakes a worker through WorkCondition().
  std::mutex& QueueMutex() { return queue_mutex_; }
  std::condition_variable& WorkCondition() { return work_cv_; }
  bool StoppedLocked() const { return stopped_; }       // requires QueueMutex()
  size_t QueueSizeLocked() const { return queue_.size(); }  // requires QueueMutex()

 private:
  struct Entry {
    TimePoint start;
    std::function<void()> task;
  };

  void Enqueue(TimePoint start, std::function<void()> task);
  void WorkerLoop();
  // One queued task fewer: marks the pool idle when none is left and wakes the waiters.
  void FinishOutstanding(int64_t count);

  std::condition_variable work_cv_;
  mutable std::mutex queue_mutex_;  // guards queue_, stopped_, dropping_, activated_
  std::atomic<int64_t> thread_count_{0};
  std::atomic<int64_t> idle_count_{0};
  std::atomic<int64_t> max_threads_;  // changed under workers_mutex_
  std::mutex workers_mutex_;  // guards threads_; read of stopping_ under it orders AddWorker
  std::vector<std::thread> threads_;
  std::deque<Entry> queue_;
  bool stopped_ = false;
  bool dropping_ = false;
  bool activated_ = false;  // set by the first enqueue or Shutdown; workers wait for it
  std::atomic<bool> stopping_{false};
  std::atomic<int> flushing_{0};  // number of Flush calls in progress
  mutable std::mutex pending_mutex_;  // guards pending_count_, outstanding_, idle_
  std::condition_variable pending_cv_;
  std::mutex sleep_mutex_;  // guards sleep_generation_ changes and the sleeping workers' wait
  std::condition_variable sleep_cv_;
  // Bumped (under sleep_mutex_) by every event that should make a sleeping worker reconsider:
  // a due task at a full pool, a flush, a shutdown. A worker compares it with the value seen
  // when it chose its task, so a wake-up sent before it began to sleep is not lost.
  std::atomic<uint64_t> sleep_generation_{0};
  int64_t pending_count_ = 0;
  int64_t outstanding_ = 0;
  bool idle_ = true;
  std::string name_;
};

// A shared pool named "gen_int_cch" with `max_threads` workers at most and one to start with.
// Thread-safe (the pool is).
class ThreadPoolWrapper {
 public:
  explicit ThreadPoolWrapper(int64_t max_threads);

  const std::shared_ptr<ThreadPool>& Pool() const { return pool_; }

 private:
  std::shared_ptr<ThreadPool> pool_;
};

}  // namespace tovi
