// The live objects of a class, for a pass over all of them (a periodic trim of caches): each
// object enters itself while it lives (LiveInstance as a member or base does that).
//
// Thread-safe: one mutex per class, held across a pass, never taken by the objects themselves
// (a pass may call into an object, which takes its own locks below this one).
#pragma once

#include <algorithm>
#include <mutex>
#include <vector>

namespace tovi {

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
