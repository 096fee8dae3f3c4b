// A small least-recently-used map: a look-up moves the key to the most-recently-used end; an
// insertion that brings the map to maxSize + elasticity entries evicts the least recently used
// until maxSize remain. Not thread-safe: the owner locks.
#pragma once

#include <cstddef>
#include <list>
#include <unordered_map>
#include <utility>

namespace tovi {

template <class Key, class Value>
class SmallLru {
 public:
  SmallLru(size_t max_size, size_t elasticity) : max_(max_size), elasticity_(elasticity) {}

  // The value of `key` (moved to the most-recently-used end), or null.
  Value* Find(const Key& key) {
    auto it = index_.find(key);
    if (it == index_.end()) {
      return nullptr;
    }
    order_.splice(order_.begin(), order_, it->second);
    return &it->second->second;
  }
  bool Contains(const Key& key) const { return index_.count(key) != 0; }
  // Inserts or replaces; the entry becomes the most recently used.
  void Insert(const Key& key, Value value) {
    auto it = index_.find(key);
    if (it != index_.end()) {
      it->second->second = std::move(value);
      order_.splice(order_.begin(), order_, it->second);
      return;
    }
    order_.emplace_front(key, std::move(value));
    index_[key] = order_.begin();
    if (index_.size() >= max_ + elasticity_) {
      while (index_.size() > max_) {
        index_.erase(order_.back().first);
        order_.pop_back();
      }
    }
  }
  size_t Size() const { return index_.size(); }
  template <class F>
  void ForEach(F&& f) {
    for (auto& [key, value] : order_) {
      f(key, value);
    }
  }

 private:
  using Order = std::list<std::pair<Key, Value>>;
  size_t max_;
  size_t elasticity_;
  Order order_;
  std::unordered_map<Key, typename Order::iterator> index_;
};

}  // namespace tovi
