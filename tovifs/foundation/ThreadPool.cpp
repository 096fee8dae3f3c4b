// The worker pool: queueing with start times, lazy workers, flush, idle waits and shutdown.
#include "tovifs/foundation/ThreadPool.h"

#include <pthread.h>

#include <algorithm>

#include <stdexcept>

#include "tovifs/foundation/ProcessLogger.h"

namespace tovi {
namespace {

// Linux keeps at most 15 bytes of a thread's name.
constexpr size_t kThreadNameMax = 15;
// Idle workers re-check their wake-up condition at least this often.
constexpr std::chrono::seconds kIdleRecheck{5};

void NameThisThread(const std::string& name) {
  pthread_setname_np(pthread_self(), name.substr(0, kThreadNameMax).c_str());
}

}  // namespace

ThreadPool::ThreadPool(std::string name, int64_t max_threads, uint64_t initial_threads)
    : max_threads_(max_threads), name_(std::move(name)) {
  if (max_threads > 0) {
    threads_.reserve(static_cast<size_t>(max_threads));
  }
  for (uint64_t i = 0; i < initial_threads; ++i) {
    AddWorker();
  }
}

ThreadPool::~ThreadPool() { ThreadPool::Shutdown(false); }

bool ThreadPool::IsBusy() { return !queue_.empty() || stopped_; }

void ThreadPool::AddPending() {
  std::lock_guard<std::mutex> lock(pending_mutex_);
  ++pending_count_;
}

void ThreadPool::RemovePending() {
  {
    std::lock_guard<std::mutex> lock(pending_mutex_);
    --pending_count_;
  }
  pending_cv_.notify_all();
}

void ThreadPool::TaskRequeued() {}

void ThreadPool::FinishOutstanding(int64_t count) {
  {
    std::lock_guard<std::mutex> lock(pending_mutex_);
    outstanding_ -= count;
    if (outstanding_ == 0) {
      idle_ = true;
    }
  }
  pending_cv_.notify_all();
}

int64_t ThreadPool::Outstanding() const {
  std::lock_guard<std::mutex> lock(pending_mutex_);
  return outstanding_;
}

size_t ThreadPool::QueuedCount() const {
  std::lock_guard<std::mutex> lock(queue_mutex_);
  return queue_.size();
}

void ThreadPool::AddWorker() {
  std::lock_guard<std::mutex> lock(workers_mutex_);
  if (stopping_.load()) {
    return;  // Shutdown is joining or has joined the workers; a new one would never be joined
  }
  const int64_t number = ++thread_count_;
  ++idle_count_;
  std::string worker_name = name_ + std::to_string(number);
  try {
    threads_.emplace_back([this, worker_name] {
      NameThisThread(worker_name);
      WorkerLoop();
    });
  } catch (...) {
    --thread_count_;
    --idle_count_;
    throw;
  }
}

int64_t ThreadPool::SetMaxThreads(int64_t max_threads) {
  std::lock_guard<std::mutex> lock(workers_mutex_);
  const int64_t value = std::max<int64_t>(max_threads, thread_count_.load());
  max_threads_.store(value);
  return value;
}

void ThreadPool::Enqueue(TimePoint start, std::function<void()> task) {
  // Counting the task as outstanding before it is visible in the queue means that a worker
  // finishing the previous task cannot see "nothing outstanding" while this one is on its way
  // in, so the pool never reports idle with work queued.
  {
    std::lock_guard<std::mutex> lock(pending_mutex_);
    idle_ = false;
    ++outstanding_;
  }
  auto undo = [this] {
    ++idle_count_;
    FinishOutstanding(1);
  };
  if (--idle_count_ < 0 && thread_count_.load() < max_threads_.load()) {
    try {
      AddWorker();
    } catch (...) {
      undo();
      throw;
    }
  }
  std::unique_lock<std::mutex> lock(queue_mutex_);
  if (stopped_) {
    lock.unlock();
    undo();
    throw std::runtime_error("enqueue on stopped ThreadPool");
  }
  if (!activated_) {
    activated_ = true;
    work_cv_.notify_all();  // releases the workers the constructor started
  }
  queue_.push_back(Entry{start, std::move(task)});
  if (idle_count_.load() <= 0 && thread_count_.load() >= max_threads_.load()) {
    // No free worker will come: make a worker that waits for a later task reconsider.
    std::lock_guard<std::mutex> sleep_lock(sleep_mutex_);
    ++sleep_generation_;
    sleep_cv_.notify_one();
  }
  work_cv_.notify_one();
}

void ThreadPool::WorkerLoop() {
  {
    // Until the first task arrives the object may still be under construction (a subclass's
    // constructor has not run yet), so the wait must not call the virtual IsBusy.
    std::unique_lock<std::mutex> lock(queue_mutex_);
    while (!activated_ && !stopped_) {
      work_cv_.wait_for(lock, kIdleRecheck);
    }
  }
  for (;;) {
    std::unique_lock<std::mutex> lock(queue_mutex_);
    if (queue_.empty()) {
      if (stopped_) {
        return;
      }
      work_cv_.wait_for(lock, kIdleRecheck, [this] { return IsBusy(); });
      if (queue_.empty()) {
        if (stopped_) {
          return;
        }
        continue;
      }
    }

    size_t chosen = 0;
    if (flushing_.load() == 0) {
      const TimePoint now = Now();
      size_t earliest = 0;
      bool found_due = false;
      for (size_t i = 0; i < queue_.size(); ++i) {
        if (queue_[i].start <= now) {
          chosen = i;
          found_due = true;
          break;
        }
        if (queue_[i].start < queue_[earliest].start) {
          earliest = i;
        }
      }
      if (!found_due) {
        chosen = earliest;
      }
    }
    Entry entry = std::move(queue_[chosen]);
    queue_.erase(queue_.begin() + static_cast<std::ptrdiff_t>(chosen));
    AddPending();
    const uint64_t generation = sleep_generation_.load();
    lock.unlock();

    bool run = true;
    bool discarded = false;
    if (flushing_.load() == 0 && Now() < entry.start) {
      std::unique_lock<std::mutex> sleep_lock(sleep_mutex_);
      auto interrupted = [&] {
        return sleep_generation_.load() != generation || flushing_.load() != 0;
      };
      if (!interrupted()) {
        sleep_cv_.wait_until(sleep_lock, entry.start, interrupted);
      }
      const bool early = Now() < entry.start;
      sleep_lock.unlock();
      if (early) {
        LogPrintf(kLogTrace, "Task sleep interrupted");
        run = false;
        lock.lock();
        if (stopped_ && dropping_) {
          discarded = true;
        } else {
          queue_.push_back(std::move(entry));
          TaskRequeued();
        }
        lock.unlock();
      }
    }
    if (run) {
      entry.task();  // a packaged task: the callable's exception goes to its future
    }
    entry.task = nullptr;  // a discarded task breaks its promise here
    RemovePending();
    // A task put back is still queued and still outstanding: the free worker and the queued
    // task cancel out in the idle count, and the task is finished only once, when it runs or
    // is discarded.
    if (run || discarded) {
      ++idle_count_;
      FinishOutstanding(1);
    }
  }
}

void ThreadPool::Shutdown(bool drop) {
  std::deque<Entry> dropped;
  {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    stopped_ = true;
    activated_ = true;
    stopping_.store(true);
    if (drop) {
      dropping_ = true;
      dropped.swap(queue_);
    }
    std::lock_guard<std::mutex> sleep_lock(sleep_mutex_);
    ++sleep_generation_;
    sleep_cv_.notify_all();
  }
  work_cv_.notify_all();
  if (!dropped.empty()) {
    const auto count = static_cast<int64_t>(dropped.size());
    dropped.clear();  // their futures now report a broken promise
    FinishOutstanding(count);
  }
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(workers_mutex_);
    threads.swap(threads_);
  }
  for (std::thread& thread : threads) {
    if (!thread.joinable()) {
      continue;
    }
    if (thread.get_id() == std::this_thread::get_id()) {
      // Misuse (shutdown from one of the pool's own tasks): a thread cannot join itself.
      LogPrintf(kLogError, "ThreadPool %s: Shutdown called on its own worker", name_.c_str());
      thread.detach();
      continue;
    }
    thread.join();
  }
}

void ThreadPool::Flush() {
  {
    std::lock_guard<std::mutex> lock(sleep_mutex_);
    ++flushing_;
    ++sleep_generation_;
    sleep_cv_.notify_all();
  }
  WaitUntilIdle();
  --flushing_;
}

void ThreadPool::WaitUntilIdle() {
  std::unique_lock<std::mutex> lock(pending_mutex_);
  while (!pending_cv_.wait_for(lock, kIdleWaitReport, [this] { return idle_; })) {
    LogPrintf(kLogWarning, "ThreadPool %s: still waiting for %lld tasks to finish",
              name_.c_str(), static_cast<long long>(outstanding_));
  }
}

bool ThreadPool::WaitUntilIdleFor(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(pending_mutex_);
  return pending_cv_.wait_for(lock, timeout, [this] { return idle_; });
}

ThreadPoolWrapper::ThreadPoolWrapper(int64_t max_threads)
    : pool_(std::make_shared<ThreadPool>("gen_int_cch", max_threads, 1)) {}

}  // namespace tovi
