// The reference through which a cloud file system reaches its process-wide metadata cache:
// created on first use and installed with one compare-and-swap from empty; a thread that loses
// the race deletes its own object and takes the installed one. Never replaced afterwards.
#pragma once

#include <atomic>
#include <functional>
#include <memory>

namespace tovi {

template <class Cache>
class CachedMetadataRef {
 public:
  // The installed cache, made with `make` on first use. Thread-safe.
  static Cache* Get(const std::function<std::unique_ptr<Cache>()>& make) {
    Cache* current = instance_.load(std::memory_order_acquire);
    if (current != nullptr || !make) {
      return current;
    }
    std::unique_ptr<Cache> made = make();
    Cache* expected = nullptr;
    if (instance_.compare_exchange_strong(expected, made.get(), std::memory_order_acq_rel)) {
      return made.release();  // lives for the rest of the process
    }
    return expected;  // another thread won; `made` is deleted here
  }
  static Cache* Peek() { return instance_.load(std::memory_order_acquire); }

 private:
  static inline std::atomic<Cache*> instance_{nullptr};
};

}  // namespace tovi
