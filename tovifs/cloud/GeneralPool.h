// The general background pool ("gen_pool") on which the client managers persist POSIX modes
// and the deleted-objects queues run their jobs. The upload layer may install its own pool
// (SetGeneralPool) so that one pool serves both; otherwise one is made on first use.
#pragma once

#include <functional>
#include <mutex>

#include "tovifs/foundation/ThreadPool.h"

namespace tovi {

// Queues `task` to start no earlier than `start` under the pool holder's mutex. Returns false
// (and logs) when the pool is stopped or no worker can start; never throws.
bool RunOnGeneralPool(ThreadPool::TimePoint start, std::function<void()> task);
// Installs `pool` (not owned; null restores the built-in one). The caller keeps it alive
// until it installs another.
void SetGeneralPool(ThreadPool* pool);
// The current pool (made on first use).
ThreadPool& GeneralPool();

}  // namespace tovi
