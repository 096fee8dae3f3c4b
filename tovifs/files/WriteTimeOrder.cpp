/*
 * Tells, for the tracked files of a path, whether a write or a time set on the name came last.
 * Both draw rising numbers from one counter, and the larger number is the later event. A registry
 * of plain pointers lets callers that know only a path reach its orders; its mutex covers lookup
 * and removal, while a write touches only its own order's atomics.
 */
#include "tovifs/files/WriteTimeOrder.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>

namespace tovi {

namespace {

// One sequence for writes and time changes alike: their order, not their clock, decides.
std::atomic<uint64_t> g_sequence{0};

uint64_t NextInSequence() {
  return g_sequence.fetch_add(1, std::memory_order_relaxed) + 1;
}

// The live orders by path. An order removes itself when it ends.
struct Registry {
  std::mutex mutex;  // guards orders
  std::multimap<std::string, WriteTimeOrder*> orders;
};

Registry& TheRegistry() {
  static Registry* registry = new Registry();  // outlives the orders of every thread
  return *registry;
}

}  // namespace

std::shared_ptr<WriteTimeOrder> WriteTimeOrder::Track(const std::string& path) {
  std::shared_ptr<WriteTimeOrder> order(new WriteTimeOrder(path));
  // The open takes a number too: with open 1, time set 2 and write 3, the set counts as last until
  // the write.
  order->last_write_.store(NextInSequence());
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.orders.emplace(path, order.get());
  return order;
}

void WriteTimeOrder::NoteTimeSet(const std::string& path) {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.mutex);
  const auto [first, last] = r.orders.equal_range(path);
  if (first == last)
    return;
  const uint64_t now = NextInSequence();
  for (auto it = first; it != last; ++it)
    it->second->last_set_.store(now);
}

// Removal waits for the mutex, so a pointer found under it stays valid until unlock. Dropping the
// last reference while holding it would deadlock.
WriteTimeOrder::~WriteTimeOrder() {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.mutex);
  const auto [first, last] = r.orders.equal_range(path_);
  for (auto it = first; it != last; ++it) {
    if (it->second == this) {
      r.orders.erase(it);
      break;
    }
  }
}

int64_t WriteTimeOrder::LastWriteTimeNs(const std::string& path) {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.mutex);
  int64_t latest = 0;
  const auto [first, last] = r.orders.equal_range(path);
  for (auto it = first; it != last; ++it) {
    const WriteTimeOrder& order = *it->second;
    if (!order.TimeSetAfterLastWrite()) latest = std::max(latest, order.write_time_ns_.load());
  }
  return latest;
}

bool WriteTimeOrder::StorePending(const std::string& path) {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.mutex);
  const auto [first, last] = r.orders.equal_range(path);
  for (auto it = first; it != last; ++it) {
    // Unlike LastWriteTimeNs, this counts a written file even if a time was set afterwards.
    if (it->second->write_time_ns_.load() > 0)
      return true;
  }
  return false;
}

void WriteTimeOrder::NoteWrite() {
  // The clock goes in before the number, so a reader that sees this write as the latest also finds
  // its time.
  write_time_ns_.store(std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count());
  last_write_.store(NextInSequence());
}

bool WriteTimeOrder::TimeSetAfterLastWrite() const {
  return last_set_.load() > last_write_.load();
}

}  // namespace tovi
