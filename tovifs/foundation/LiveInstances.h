// The live objects of a class, for a pass over all of them (a periodic trim of caches): each
// object enters itself while it lives (LiveInstance as a member or base does that); and the
// trim's drop of a cache's entries unused for a while.
//
// Thread-safe: one mutex per class, held across a pass, never taken by the objects themselves
// (a pass may call into an object, which takes its own locks below this one).
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <iterator>
#include <mutex>
#include <vector>

namespace tovi {

// The steady clock in milliseconds: the time of a cache entry's last use.
inline uint64_t SteadyNowMs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

// Drops, through `drop` (which erases the entry it is given), every entry of `map` whose value's
// lastUseMs lies `idle_ms` or more before now. Called under the lock that guards `map` and every
// lastUseMs: no use is later than the now read here.
template <class Map, class Drop>
void DropUnusedEntries(Map& map, uint64_t idle_ms, Drop drop) {
  const uint64_t now = SteadyNowMs();
  for (auto it = map.begin(); it != map.end();) {
    auto next = std::next(it);
    if (now - it->second.lastUseMs >= idle_ms)
      drop(it);
    it = next;
  }
}

template <class T>
class LiveInstances {
 public:
  static void Add(T* object) {
    std::lock_guard<std::mutex> lock(Mutex());
    List().push_back(object);
  }
  static void Remove(T* object) {
    std::lock_guard<std::mutex> lock(Mutex());
    auto& list = List();
    list.erase(std::remove(list.begin(), list.end(), object), list.end());
  }
  template <class Visit>
  static void ForEach(Visit visit) {
    std::lock_guard<std::mutex> lock(Mutex());
    for (T* object : List())
      visit(*object);
  }

 private:
  // Never destroyed: an object that ends during the process's exit still finds them.
  static std::mutex& Mutex() {
    static auto* mutex = new std::mutex;
    return *mutex;
  }
  static std::vector<T*>& List() {
    static auto* list = new std::vector<T*>;
    return *list;
  }
};

// Enters `owner` in LiveInstances<T> for as long as it lives (a member of T, built with `this`).
template <class T>
class LiveInstance {
 public:
  explicit LiveInstance(T* owner) : owner_(owner) { LiveInstances<T>::Add(owner_); }
  ~LiveInstance() { LiveInstances<T>::Remove(owner_); }
  LiveInstance(const LiveInstance&) = delete;
  LiveInstance& operator=(const LiveInstance&) = delete;

 private:
  T* owner_;
};

}  // namespace tovi
