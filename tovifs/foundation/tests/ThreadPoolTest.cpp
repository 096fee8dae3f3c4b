/*
 * Runs ThreadPool with real worker threads and checks start-time order, requeueing, flushing, both
 * kinds of shutdown, exceptions and the lazy start of workers. Tasks report through futures,
 * atomics and containers guarded by a mutex. Gate holds a task inside a worker until the test
 * opens it, and Eventually polls for pool states that no future announces. Together they bring the
 * pool to a known state before its counters are compared, so a test that skips such a wait would
 * depend on thread timing.
 */
#include "tovifs/foundation/ThreadPool.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tovi {
namespace {

using namespace std::chrono_literals;

// Generous limit for anything a test waits for; reaching it means the behaviour is broken.
constexpr auto kPatience = 30s;

// A latch that tasks block on until the test opens it.
class Gate {
 public:
  // The flag changes under the mutex, so a waiter that has just found it false cannot miss the
  // notification before it sleeps. Notifying after the unlock lets the woken thread take the mutex
  // at once.
  void Open() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      open_ = true;
    }
    cv_.notify_all();
  }
  // Returns true once the gate is open, at once if it already was, and false after kPatience. The
  // predicate also absorbs spurious wake-ups.
  bool Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, kPatience, [this] { return open_; });
  }

 private:
  std::mutex mutex_;  // guards open_
  std::condition_variable cv_;
  bool open_ = false;
};

// Polls `condition` until it holds or kPatience passes.
template <class Condition>
bool Eventually(Condition condition) {
  // The steady clock keeps the limit correct when the wall clock is changed.
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  // The condition is tested before the deadline, so one that already holds costs no sleep.
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Asks about the calling thread, so it has to run inside a task to give a worker's name.
std::string CurrentThreadName() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof(name));
  return name;
}

// A pool that counts the tasks its workers put back into the queue (the hook is real; nothing
// is faked).
class CountingPool : public ThreadPool {
 public:
  using ThreadPool::ThreadPool;
  // The workers must end while this class is still whole. Once this destructor is over, a requeue
  // would no longer reach the override, and the counter would be gone.
  ~CountingPool() override { Shutdown(false); }
  void TaskRequeued() override { ++requeued; }
  std::atomic<int> requeued{0};
};

TEST(ThreadPoolTest, DueTaskRunsBeforeAnEarlierQueuedLaterTask) {
  ThreadPool pool("qb_order", 1, 1);
  std::mutex mutex;  // guards order
  std::vector<std::string> order;
  // The later task is queued first, so a pool that went by arrival would give "later", "now". The
  // second between the start times leaves room to queue the other task.
  const ThreadPool::TimePoint later_start = ThreadPool::Now() + 1s;
  auto later = pool.enqueueWithStartTime(later_start, [&] {
    std::lock_guard<std::mutex> lock(mutex);
    order.push_back("later");
    return ThreadPool::Now();
  });
  auto now = pool.enqueueWithStartTime(ThreadPool::Now(), [&] {
    std::lock_guard<std::mutex> lock(mutex);
    order.push_back("now");
  });
  ASSERT_EQ(later.wait_for(kPatience), std::future_status::ready);
  ASSERT_EQ(now.wait_for(kPatience), std::future_status::ready);
  EXPECT_GE(later.get(), later_start);
  // Both futures are ready, so both push_back calls came before this read and it needs no lock.
  EXPECT_EQ(order, (std::vector<std::string>{"now", "later"}));
}

// The wait for an empty queue matters: only when the worker has taken the far task and sleeps on
// it does the due task have to wake it and send the far one back. Queued sooner, the due task
// could simply be picked first.
TEST(ThreadPoolTest, DueTaskWakesTheWorkerSleepingOnALaterOne) {
  CountingPool pool("qb_wake", 1, 1);
  std::atomic<bool> far_ran{false};
  auto far = pool.enqueueWithStartTime(ThreadPool::Now() + 1h, [&] { far_ran = true; });
  ASSERT_TRUE(Eventually([&] { return pool.QueuedCount() == 0; }));  // the worker holds it
  auto due = pool.enqueueWithStartTime(ThreadPool::Now(), [] { return 7; });
  ASSERT_EQ(due.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(due.get(), 7);
  EXPECT_GE(pool.requeued.load(), 1);
  EXPECT_FALSE(far_ran.load());

  // Dropping discards the task the worker went back to sleep on.
  pool.Shutdown(true);
  EXPECT_FALSE(far_ran.load());
  // Dropping destroys the task's promise without a value, so get() throws broken_promise instead
  // of blocking for an hour.
  try {
    far.get();
    ADD_FAILURE() << "a dropped task must break its promise";
  } catch (const std::future_error& error) {
    EXPECT_EQ(error.code(), std::future_errc::broken_promise);
  }
}

// Putting a task back must not raise the outstanding count again. After the due task is done the
// count has to be 1, not 2, and Flush has to bring it to 0 without waiting out the hour.
TEST(ThreadPoolTest, ARequeuedTaskIsCountedOnce) {
  CountingPool pool("qb_requeue", 1, 1);
  std::atomic<bool> far_ran{false};
  auto far = pool.enqueueWithStartTime(ThreadPool::Now() + 1h, [&] { far_ran = true; });
  ASSERT_TRUE(Eventually([&] { return pool.QueuedCount() == 0; }));  // the worker holds it
  auto due = pool.enqueueWithStartTime(ThreadPool::Now(), [] {});
  ASSERT_EQ(due.wait_for(kPatience), std::future_status::ready);
  ASSERT_GE(pool.requeued.load(), 1);
  // The far task, once (the due task is finished just after its future is ready).
  EXPECT_TRUE(Eventually([&] { return pool.Outstanding() == 1; })) << pool.Outstanding();
  pool.Flush();
  EXPECT_TRUE(far_ran.load());
  EXPECT_EQ(pool.Outstanding(), 0);
  EXPECT_EQ(pool.IdleCount(), pool.ThreadCount());  // one worker, free, nothing queued
}

// The second task is queued by the first while Flush is under way and is also an hour ahead, so
// Flush must look again for new work before it returns.
TEST(ThreadPoolTest, FlushRunsFarFutureTasksAndWaitsForTheWorkTheyQueue) {
  ThreadPool pool("qb_flush", 2, 0);
  std::atomic<bool> chained_done{false};
  auto first = pool.enqueueWithStartTime(ThreadPool::Now() + 1h, [&] {
    pool.enqueueWithStartTime(ThreadPool::Now() + 1h, [&] { chained_done = true; });
    return 1;
  });
  pool.Flush();
  // A zero timeout does not wait, so this passes only if Flush had already finished the task.
  EXPECT_EQ(first.wait_for(0s), std::future_status::ready);
  EXPECT_TRUE(chained_done.load());
  EXPECT_EQ(pool.Outstanding(), 0);
  EXPECT_TRUE(pool.WaitUntilIdleFor(0ms));
}

TEST(ThreadPoolTest, FlushDoesNotReturnWhileATaskStillRuns) {
  ThreadPool pool("qb_flush_run", 2, 1);
  Gate gate;
  std::atomic<bool> started{false};
  std::atomic<bool> finished{false};
  pool.enqueueWithStartTime(ThreadPool::Now(), [&] {
    started = true;
    gate.Wait();
    finished = true;
  });
  // From here the task is running and no longer queued, so Flush cannot rely on an empty queue
  // alone.
  ASSERT_TRUE(Eventually([&] { return started.load(); }));
  std::atomic<bool> flushing{false};
  std::atomic<bool> finished_when_flush_returned{false};
  // Flush blocks until the gate opens, so it needs its own thread. The flag is copied right after
  // it returns: an early return would record false, because the task cannot finish before the gate
  // opens.
  std::thread flusher([&] {
    flushing = true;
    pool.Flush();
    finished_when_flush_returned = finished.load();
  });
  ASSERT_TRUE(Eventually([&] { return flushing.load(); }));
  EXPECT_FALSE(pool.WaitUntilIdleFor(0ms));  // busy while the task runs
  std::this_thread::sleep_for(20ms);  // gives an early return a chance to show
  gate.Open();
  flusher.join();
  EXPECT_TRUE(finished_when_flush_returned.load());
  EXPECT_TRUE(pool.WaitUntilIdleFor(0ms));
}

TEST(ThreadPoolTest, WaitUntilIdleOnAFreshPoolReturnsAtOnce) {
  ThreadPool pool("qb_fresh", 4, 0);
  pool.WaitUntilIdle();
  EXPECT_TRUE(pool.WaitUntilIdleFor(0ms));
  EXPECT_EQ(pool.ThreadCount(), 0);
}

// Three tasks share two workers and one start time. Shutdown(false) has to wait out the 300 ms and
// run them all, which the zero timeouts below check, and none may start early.
TEST(ThreadPoolTest, ShutdownWithoutDropRunsDelayedTasksAtTheirStartTimes) {
  ThreadPool pool("qb_drain", 2, 1);
  const ThreadPool::TimePoint start = ThreadPool::Now() + 300ms;
  std::vector<std::future<ThreadPool::TimePoint>> futures;
  for (int i = 0; i < 3; ++i) {
    futures.push_back(pool.enqueueWithStartTime(start, [] { return ThreadPool::Now(); }));
  }
  pool.Shutdown(false);
  for (auto& future : futures) {
    ASSERT_EQ(future.wait_for(0s), std::future_status::ready);
    EXPECT_GE(future.get(), start);
  }
  try {
    pool.enqueueWithStartTime(ThreadPool::Now(), [] {});
    ADD_FAILURE() << "queuing on a stopped pool must throw";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "enqueue on stopped ThreadPool");
  }
}

// The gate keeps the only worker busy, so the three tasks queued after it are certain to be still
// waiting when the drop comes.
TEST(ThreadPoolTest, ShutdownWithDropBreaksThePromisesOfQueuedTasks) {
  ThreadPool pool("qb_drop", 1, 1);
  Gate gate;
  std::atomic<bool> started{false};
  auto running = pool.enqueueWithStartTime(ThreadPool::Now(), [&] {
    started = true;
    gate.Wait();
    return 1;
  });
  ASSERT_TRUE(Eventually([&] { return started.load(); }));
  std::atomic<int> ran{0};
  std::vector<std::future<void>> queued;
  for (int i = 0; i < 3; ++i) {
    queued.push_back(pool.enqueueWithStartTime(ThreadPool::Now(), [&] { ++ran; }));
  }
  // The count goes below zero when work exceeds workers: one worker less four unfinished tasks,
  // one running and three queued, gives -3.
  EXPECT_EQ(pool.IdleCount(), -3);  // at the maximum, queued tasks wait for the one worker
  // Shutdown may have to wait for the running task, which is held by the gate, so it gets its own
  // thread. The queued futures are checked before the gate opens: their promises must break
  // without waiting for that task.
  std::thread stopper([&] { pool.Shutdown(true); });
  for (auto& future : queued) {
    ASSERT_EQ(future.wait_for(kPatience), std::future_status::ready);
    try {
      future.get();
      ADD_FAILURE() << "a dropped task must break its promise";
    } catch (const std::future_error& error) {
      EXPECT_EQ(error.code(), std::future_errc::broken_promise);
    }
  }
  gate.Open();
  stopper.join();
  EXPECT_EQ(running.get(), 1);  // the running task finishes normally
  EXPECT_EQ(ran.load(), 0);
}

TEST(ThreadPoolTest, ExceptionsReachTheFutureAndTheWorkerCarriesOn) {
  ThreadPool pool("qb_throw", 1, 1);
  auto failing = pool.enqueueWithStartTime(ThreadPool::Now(), []() -> int {
    throw std::logic_error("boom");
  });
  // The pool has a single worker, so this result shows that the queue is still served after a
  // throw. The extra arguments are passed on to the callable: 4 and "x" give "x4".
  auto next = pool.enqueueWithStartTime(
      ThreadPool::Now(), [](int a, const std::string& b) { return b + std::to_string(a); }, 4,
      std::string("x"));
  try {
    failing.get();
    ADD_FAILURE() << "the task's exception must reach its future";
  } catch (const std::logic_error& error) {
    EXPECT_STREQ(error.what(), "boom");
  }
  EXPECT_EQ(next.get(), "x4");
}

TEST(ThreadPoolTest, WorkersStartLazilyUpToTheMaximumAndCarryNumberedNames) {
  ThreadPool pool("qb_lazy", 3, 0);
  EXPECT_EQ(pool.ThreadCount(), 0);
  Gate gate;
  std::mutex mutex;  // guards names
  std::set<std::string> names;
  std::vector<std::future<void>> futures;
  for (int i = 0; i < 4; ++i) {
    futures.push_back(pool.enqueueWithStartTime(ThreadPool::Now(), [&] {
      {
        std::lock_guard<std::mutex> lock(mutex);
        names.insert(CurrentThreadName());
      }
      gate.Wait();
    }));
  }
  // Three different names mean that three workers are each blocked in a task. The fourth task is
  // then left queued, which gives an idle count of 3 - 4 = -1.
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return names.size() == 3;
  }));
  EXPECT_EQ(pool.ThreadCount(), 3);
  EXPECT_EQ(pool.IdleCount(), -1);
  gate.Open();
  for (auto& future : futures) {
    ASSERT_EQ(future.wait_for(kPatience), std::future_status::ready);
  }
  pool.WaitUntilIdle();
  // The fourth task ran on one of the same three workers, so it added no new name.
  EXPECT_EQ(names, (std::set<std::string>{"qb_lazy1", "qb_lazy2", "qb_lazy3"}));
  EXPECT_EQ(pool.ThreadCount(), 3);
  EXPECT_EQ(pool.IdleCount(), 3);
}

// The pool starts one worker by itself and may grow to the 200 passed in. The worker's name is the
// pool name plus its number, 12 characters, which fits the 15 that Linux allows for a thread name.
TEST(ThreadPoolWrapperTest, HoldsOneSharedIntervalCachePool) {
  ThreadPoolWrapper wrapper(200);
  const std::shared_ptr<ThreadPool>& pool = wrapper.Pool();
  ASSERT_NE(pool, nullptr);
  EXPECT_EQ(pool->Name(), "gen_int_cch");
  EXPECT_EQ(pool->MaxThreads(), 200);
  EXPECT_EQ(pool->ThreadCount(), 1);
  auto name = pool->enqueueWithStartTime(ThreadPool::Now(), [] { return CurrentThreadName(); });
  EXPECT_EQ(name.get(), "gen_int_cch1");
}

}  // namespace
}  // namespace tovi
