// A small least-recently-used map with a soft limit, an elasticity and two hooks: the owner
// learns of every entry that leaves by pruning or eviction (so a hot chunk can move to the cold
// cache and a cold one to the disk cache) and of every new key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace lru11 {

// A lock that does nothing: the owner serialises every call.
struct NullLock {
  void lock() {}
  void unlock() {}
  bool try_lock() { return true; }
};

template <class K, class V>
struct KeyValuePair {
  K key;
  V value;
  KeyValuePair(K k, V v) : key(std::move(k)), value(std::move(v)) {}
};

// Not thread-safe with NullLock: every call is made under the owner's lock. Hooks run on the
// calling thread inside that lock; a hook may change maxSize but must not insert into or remove
// from the same cache.
template <class Key, class Value, class Lock = NullLock,
          class Map =
              std::unordered_map<Key, typename std::list<KeyValuePair<Key, Value>>::iterator>>
class Cache {
 public:
  using node_type = KeyValuePair<Key, Value>;
  using list_type = std::list<node_type>;
  using Guard = std::lock_guard<Lock>;

  explicit Cache(uint64_t max_size = 64, uint64_t elasticity_value = 10)
      : maxSize(max_size), elasticity(elasticity_value) {
    map.max_load_factor(1.0);
  }
  virtual ~Cache() = default;
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  size_t size() const {
    Guard g(lock);
    return map.size();
  }
  bool empty() const { return size() == 0; }
  bool contains(const Key& key) const {
    Guard g(lock);
    return map.find(key) != map.end();
  }

  // On a hit moves the entry to the front and returns a copy of its value; else a default
  // value. No hook runs.
  Value getCopy(const Key& key) {
    Guard g(lock);
    auto it = map.find(key);
    if (it == map.end()) {
      return Value();
    }
    keys.splice(keys.begin(), keys, it->second);
    return it->second->value;
  }

  // A copy of the value without touching the recency order; default when absent.
  Value peek(const Key& key) const {
    Guard g(lock);
    auto it = map.find(key);
    return it == map.end() ? Value() : it->second->value;
  }

  // An existing key gets the new value and moves to the front (no hook, no prune). A new key
  // goes to the front, insertHook runs, then prune(false).
  void insert(const Key& key, Value value) {
    Guard g(lock);
    auto it = map.find(key);
    if (it != map.end()) {
      it->second->value = std::move(value);
      keys.splice(keys.begin(), keys, it->second);
      return;
    }
    keys.emplace_front(key, std::move(value));
    map[key] = keys.begin();
    if (insertHook) {
      insertHook(key);
    }
    prune(false);
  }

  // Removes the entry (no hook). False when absent.
  bool remove(const Key& key) {
    Guard g(lock);
    auto it = map.find(key);
    if (it == map.end()) {
      return false;
    }
    keys.erase(it->second);
    map.erase(it);
    return true;
  }

  // Evicts from the back through evictionHook while above maxSize, once the cache holds at
  // least maxSize + elasticity entries. With force, maxSize 0 still counts as a limit.
  size_t prune(bool force) {
    Guard g(lock);
    if (!force && maxSize == 0) {
      return 0;
    }
    if (map.size() <= maxSize) {
      return 0;
    }
    if (map.size() < maxSize + elasticity) {
      return 0;
    }
    size_t count = 0;
    while (!keys.empty() && map.size() > maxSize) {
      EvictBack();
      ++count;
    }
    return count;
  }

  // Evicts up to n entries from the back through evictionHook, whatever maxSize is.
  size_t evict(size_t n) {
    Guard g(lock);
    size_t count = 0;
    while (count < n && !keys.empty()) {
      EvictBack();
      ++count;
    }
    return count;
  }

  // Empties the cache; evictionHook is not called.
  void clear() {
    Guard g(lock);
    map.clear();
    keys.clear();
  }

  // Appends a copy of every entry in the map's order; nothing reordered, no hook.
  void collectEntries(std::vector<std::pair<Key, Value>>& out) const {
    Guard g(lock);
    out.reserve(out.size() + map.size());
    for (const auto& [key, position] : map) {
      out.emplace_back(key, position->value);
    }
  }

  // Calls f(key, value) front to back (most recent first).
  template <class F>
  void forEach(F&& f) {
    Guard g(lock);
    for (auto& node : keys) {
      f(node.key, node.value);
    }
  }

  mutable Lock lock;
  Map map;
  list_type keys;
  uint64_t maxSize;
  uint64_t elasticity;
  std::function<void(Value&)> evictionHook;
  std::function<void(const Key&)> insertHook;

 private:
  void EvictBack() {
    auto& node = keys.back();
    map.erase(node.key);
    if (evictionHook) {
      evictionHook(node.value);
    }
    keys.pop_back();
  }
};

}  // namespace lru11
