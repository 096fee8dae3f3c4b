/*
 * Picks the pool that runs background tasks and queues them on it. An installed pool goes before
 * the built-in one, which is made on first need and then kept, so installing null later returns to
 * the same one.
 */
#include "tovifs/cloud/GeneralPool.h"

#include <exception>
#include <memory>

#include "tovifs/foundation/ProcessLogger.h"

namespace tovi {
namespace {

struct Holder {
  std::mutex mutex;  // guards pool and installed, and is held around every enqueue
  std::unique_ptr<ThreadPool> own;
  ThreadPool* installed = nullptr;
};

Holder& GetHolder() {
  static Holder* holder = new Holder();  // lives to process exit; workers may still run
  return *holder;
}

ThreadPool& PoolLocked(Holder& holder) {
  if (holder.installed != nullptr) {
    return *holder.installed;
  }
  if (!holder.own) {
    holder.own = std::make_unique<ThreadPool>("gen_pool", 64, 1);
  }
  return *holder.own;
}

}  // namespace

bool RunOnGeneralPool(ThreadPool::TimePoint start, std::function<void()> task) {
  Holder& holder = GetHolder();
  // Held across both the choice and the enqueue, so SetGeneralPool cannot swap the pool between
  // them.
  std::lock_guard<std::mutex> lock(holder.mutex);
  try {
    // Pool creation is inside the try too, so its failure also ends in false.
    PoolLocked(holder).enqueueWithStartTime(start, std::move(task));
    return true;
  } catch (const std::exception& error) {
    LogPrintf(kLogError, "Background task not queued: %s", error.what());
    return false;
  }
}

void SetGeneralPool(ThreadPool* pool) {
  Holder& holder = GetHolder();
  std::lock_guard<std::mutex> lock(holder.mutex);
  holder.installed = pool;
}

ThreadPool& GeneralPool() {
  Holder& holder = GetHolder();
  std::lock_guard<std::mutex> lock(holder.mutex);
  return PoolLocked(holder);
}

}  // namespace tovi
