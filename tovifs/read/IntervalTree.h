// An interval tree over an unsigned axis (byte offsets of one object): a red-black tree ordered
// by interval start, one node per distinct start holding that start's intervals sorted by end,
// each node recording the largest end in its subtree so that queries skip whole subtrees.
//
// Two uses: the ranges already read out of a chunk (value always 0, end one past the last
// byte) and the read-ahead segments of a streaming reader (value a shared segment reference).
#pragma once

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

namespace tovi::Intervals {

// A closed range [start, end] carrying a value. Built from two bounds in either order.
template <class K, class V>
struct Interval {
  K start{};
  K end{};
  V value{};

  Interval() = default;
  Interval(K a, K b, V v) : start(std::min(a, b)), end(std::max(a, b)), value(std::move(v)) {}

  friend bool operator==(const Interval& x, const Interval& y) {
    return x.start == y.start && x.end == y.end && x.value == y.value;
  }
};

// Not thread-safe: the owner serialises every call.
template <class K, class V>
class IntervalTree {
 public:
  using IntervalType = Interval<K, V>;

  IntervalTree() : sentinel_(new Node()), root_(sentinel_) {
    sentinel_->parent = sentinel_->left = sentinel_->right = sentinel_;
  }
  IntervalTree(const IntervalTree&) = delete;
  IntervalTree& operator=(const IntervalTree&) = delete;
  virtual ~IntervalTree() {
    DestroySubtree(root_);
    delete sentinel_;
  }

  // Number of intervals stored (not nodes).
  uint64_t count() const { return count_; }
  bool empty() const { return count_ == 0; }

  // Stores the interval. False (and nothing changes) when an equal one is already there.
  bool Insert(IntervalType interval) {
    if (root_ == sentinel_) {
      Node* node = MakeNode(std::move(interval), kBlack);
      root_ = node;
      count_ = 1;
      return true;
    }
    Node* n = root_;
    while (true) {
      if (interval.start < n->key()) {
        if (n->left == sentinel_) {
          InsertNode(n, true, std::move(interval));
          return true;
        }
        n = n->left;
      } else if (n->key() < interval.start) {
        if (n->right == sentinel_) {
          InsertNode(n, false, std::move(interval));
          return true;
        }
        n = n->right;
      } else {
        for (const IntervalType& existing : n->intervals) {
          if (existing == interval) {
            return false;
          }
        }
        const K end = interval.end;
        auto at = std::find_if(n->intervals.begin(), n->intervals.end(),
                               [&](const IntervalType& i) { return !(i.end < end); });
        n->intervals.insert(at, std::move(interval));
        n->own_max = std::max(n->own_max, end);
        RaiseUp(n, end);
        ++count_;
        return true;
      }
    }
  }

  // Removes the one stored interval equal to the argument; false when there is none.
  bool Remove(const IntervalType& interval) {
    Node* n = root_;
    while (n != sentinel_ && !(n->key() == interval.start)) {
      n = interval.start < n->key() ? n->left : n->right;
    }
    if (n == sentinel_) {
      return false;
    }
    auto it = std::find(n->intervals.begin(), n->intervals.end(), interval);
    if (it == n->intervals.end()) {
      return false;
    }
    n->intervals.erase(it);
    --count_;
    if (!n->intervals.empty()) {
      n->own_max = n->intervals.back().end;
      RecomputeUp(n);
      return true;
    }
    DeleteNode(n);
    return true;
  }

  // Appends every interval with start <= qe and end >= qs, by start ascending and within one
  // start by end descending.
  void FindOverlapping(K qs, K qe, std::vector<IntervalType>& out) const {
    Walk(root_, qs, qe, out);
  }
  void FindOverlapping(K point, std::vector<IntervalType>& out) const {
    Walk(root_, point, point, out);
  }

  // Appends every interval enclosing [qs, qe] (start <= qs and end >= qe), in the order of
  // FindOverlapping.
  void FindContaining(K qs, K qe, std::vector<IntervalType>& out) const {
    out.reserve(out.size() + count_ / 4);
    Walk(root_, qe, qs, out);
    out.shrink_to_fit();
  }

  // Whether any interval encloses [qs, qe]; stops at the first one found.
  bool HasContaining(K qs, K qe) const { return AnyContaining(root_, qs, qe); }

  // Appends every interval by start ascending and within one start by end ascending.
  void CollectIntervals(std::vector<IntervalType>& out) const {
    out.reserve(out.size() + count_);
    Collect(root_, out);
  }

  void Clear() {
    DestroySubtree(root_);
    root_ = sentinel_;
    count_ = 0;
  }

  // Checks the red-black, ordering and max-end invariants (for tests). Returns false on the
  // first violation.
  bool CheckInvariants() const {
    if (root_ != sentinel_ && root_->colour != kBlack) {
      return false;
    }
    uint64_t counted = 0;
    int black_height = 0;
    return Check(root_, nullptr, nullptr, &black_height, &counted) && counted == count_;
  }

 private:
  static constexpr unsigned char kBlack = 0;
  static constexpr unsigned char kRed = 1;

  struct Node {
    unsigned char colour = kBlack;
    Node* parent = nullptr;
    Node* left = nullptr;
    Node* right = nullptr;
    K own_max{};
    K subtree_max{};
    std::vector<IntervalType> intervals;  // never empty in a live node; sorted by end
    K key() const { return intervals.front().start; }
  };

  Node* MakeNode(IntervalType interval, unsigned char colour) {
    Node* node = new Node();
    node->colour = colour;
    node->parent = node->left = node->right = sentinel_;
    node->own_max = node->subtree_max = interval.end;
    node->intervals.push_back(std::move(interval));
    return node;
  }

  K SubMax(const Node* n) const { return n == sentinel_ ? K{} : n->subtree_max; }

  void Recompute(Node* n) {
    n->subtree_max = std::max({n->own_max, SubMax(n->left), SubMax(n->right)});
  }

  void RaiseUp(Node* n, K end) {
    while (n != sentinel_ && n->subtree_max < end) {
      n->subtree_max = end;
      n = n->parent;
    }
  }

  void RecomputeUp(Node* n) {
    while (n != sentinel_) {
      const K before = n->subtree_max;
      Recompute(n);
      if (before == n->subtree_max) {
        break;  // unchanged here, so every ancestor is right already
      }
      n = n->parent;
    }
  }

  void RecomputeToRoot(Node* n) {
    while (n != sentinel_) {
      Recompute(n);
      n = n->parent;
    }
  }

  void InsertNode(Node* parent, bool left, IntervalType interval) {
    Node* node = MakeNode(std::move(interval), kRed);
    node->parent = parent;
    (left ? parent->left : parent->right) = node;
    RaiseUp(parent, node->subtree_max);
    InsertFixup(node);
    ++count_;
  }

  static Node*& Child(Node* n, bool right) { return right ? n->right : n->left; }

  // Rotate(x, true) moves x's right child into x's place (a left rotation); Rotate(x, false)
  // is the mirror.
  void Rotate(Node* x, bool to_left) {
    Node* y = Child(x, to_left);
    Child(x, to_left) = Child(y, !to_left);
    if (Child(y, !to_left) != sentinel_) {
      Child(y, !to_left)->parent = x;
    }
    y->parent = x->parent;
    if (x->parent == sentinel_) {
      root_ = y;
    } else if (x == x->parent->left) {
      x->parent->left = y;
    } else {
      x->parent->right = y;
    }
    Child(y, !to_left) = x;
    x->parent = y;
    Recompute(x);
    Recompute(y);
  }

  void InsertFixup(Node* z) {
    while (z->parent->colour == kRed) {
      Node* g = z->parent->parent;
      const bool parent_is_left = z->parent == g->left;
      Node* uncle = Child(g, parent_is_left);
      if (uncle->colour == kRed) {
        z->parent->colour = kBlack;
        uncle->colour = kBlack;
        g->colour = kRed;
        z = g;
        continue;
      }
      if (z == Child(z->parent, parent_is_left)) {  // an inner child: bring it into line
        z = z->parent;
        Rotate(z, parent_is_left);
      }
      z->parent->colour = kBlack;
      z->parent->parent->colour = kRed;
      Rotate(z->parent->parent, !parent_is_left);
    }
    root_->colour = kBlack;
  }

  void Transplant(Node* u, Node* v) {
    if (u->parent == sentinel_) {
      root_ = v;
    } else if (u == u->parent->left) {
      u->parent->left = v;
    } else {
      u->parent->right = v;
    }
    v->parent = u->parent;  // also on the sentinel: RemoveFixup starts from there
  }

  void DeleteNode(Node* z) {
    Node* y = z;
    unsigned char y_colour = y->colour;
    Node* x;
    Node* recompute_from;
    if (z->left == sentinel_) {
      x = z->right;
      recompute_from = z->parent;
      Transplant(z, z->right);
    } else if (z->right == sentinel_) {
      x = z->left;
      recompute_from = z->parent;
      Transplant(z, z->left);
    } else {
      y = z->right;
      while (y->left != sentinel_) {
        y = y->left;
      }
      y_colour = y->colour;
      x = y->right;
      if (y->parent == z) {
        x->parent = y;
        recompute_from = y;
      } else {
        recompute_from = y->parent;
        Transplant(y, y->right);
        y->right = z->right;
        y->right->parent = y;
      }
      Transplant(z, y);
      y->left = z->left;
      y->left->parent = y;
      y->colour = z->colour;
    }
    RecomputeToRoot(recompute_from);
    if (y_colour == kBlack) {
      RemoveFixup(x);
    }
    sentinel_->parent = sentinel_->left = sentinel_->right = sentinel_;
    sentinel_->colour = kBlack;
    delete z;
  }

  void RemoveFixup(Node* x) {
    while (x != root_ && x->colour == kBlack) {
      Node* parent = x->parent;
      const bool x_is_left = x == parent->left;
      Node* w = Child(parent, x_is_left);
      if (w->colour == kRed) {
        w->colour = kBlack;
        parent->colour = kRed;
        Rotate(parent, x_is_left);
        w = Child(parent, x_is_left);
      }
      if (Child(w, !x_is_left)->colour == kBlack && Child(w, x_is_left)->colour == kBlack) {
        w->colour = kRed;
        x = parent;
        continue;
      }
      if (Child(w, x_is_left)->colour == kBlack) {  // only the near child is red
        Child(w, !x_is_left)->colour = kBlack;
        w->colour = kRed;
        Rotate(w, !x_is_left);
        w = Child(parent, x_is_left);
      }
      w->colour = parent->colour;
      parent->colour = kBlack;
      Child(w, x_is_left)->colour = kBlack;
      Rotate(parent, x_is_left);
      x = root_;
    }
    x->colour = kBlack;
  }

  // Appends every interval with start <= last_start and end >= reach: the overlapping ones of
  // [qs, qe] with (reach, last_start) = (qs, qe), the enclosing ones with (qe, qs).
  void Walk(const Node* n, K reach, K last_start, std::vector<IntervalType>& out) const {
    for (; n != sentinel_; n = n->right) {
      if (n->left != sentinel_ && !(n->left->subtree_max < reach)) {
        Walk(n->left, reach, last_start, out);
      }
      if (last_start < n->key() || n->subtree_max < reach) {
        return;  // n and everything after it start too late, or end too early
      }
      for (auto it = n->intervals.rbegin(); it != n->intervals.rend() && !(it->end < reach); ++it) {
        out.push_back(*it);
      }
    }
  }

  bool AnyContaining(const Node* n, K qs, K qe) const {
    for (; n != sentinel_; n = n->right) {
      if (n->left != sentinel_ && !(n->left->subtree_max < qe) && AnyContaining(n->left, qs, qe)) {
        return true;
      }
      if (qs < n->key() || n->subtree_max < qe) {
        return false;
      }
      if (!(n->own_max < qe)) {
        return true;  // the node's largest end reaches qe, and its start is at or before qs
      }
    }
    return false;
  }

  void Collect(const Node* n, std::vector<IntervalType>& out) const {
    if (n == sentinel_) {
      return;
    }
    Collect(n->left, out);
    out.insert(out.end(), n->intervals.begin(), n->intervals.end());
    Collect(n->right, out);
  }

  void DestroySubtree(Node* n) {
    if (n == sentinel_) {
      return;
    }
    DestroySubtree(n->left);
    DestroySubtree(n->right);
    while (!n->intervals.empty()) {
      n->intervals.pop_back();
    }
    delete n;
  }

  bool Check(const Node* n, const K* low, const K* high, int* black_height,
             uint64_t* counted) const {
    if (n == sentinel_) {
      *black_height = 1;
      return true;
    }
    if (n->intervals.empty()) {
      return false;
    }
    const K key = n->key();
    if ((low != nullptr && !(*low < key)) || (high != nullptr && !(key < *high))) {
      return false;
    }
    for (size_t i = 0; i < n->intervals.size(); ++i) {
      if (!(n->intervals[i].start == key)) {
        return false;
      }
      if (i > 0 && n->intervals[i].end < n->intervals[i - 1].end) {
        return false;
      }
    }
    if (!(n->own_max == n->intervals.back().end)) {
      return false;
    }
    if (!(n->subtree_max == std::max({n->own_max, SubMax(n->left), SubMax(n->right)}))) {
      return false;
    }
    if (n->colour == kRed && (n->left->colour == kRed || n->right->colour == kRed)) {
      return false;
    }
    if ((n->left != sentinel_ && n->left->parent != n) ||
        (n->right != sentinel_ && n->right->parent != n)) {
      return false;
    }
    int left_height = 0;
    int right_height = 0;
    if (!Check(n->left, low, &key, &left_height, counted) ||
        !Check(n->right, &key, high, &right_height, counted)) {
      return false;
    }
    if (left_height != right_height) {
      return false;
    }
    *black_height = left_height + (n->colour == kBlack ? 1 : 0);
    *counted += n->intervals.size();
    return true;
  }

  Node* sentinel_;
  Node* root_;
  uint64_t count_ = 0;
};

}  // namespace tovi::Intervals
