// The interval tree against a brute-force model, and the query rules callers rely on.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "tovifs/read/IntervalTree.h"

namespace tovi {
namespace {

using Tree = Intervals::IntervalTree<uint64_t, uint64_t>;
using Iv = Intervals::Interval<uint64_t, uint64_t>;

// Order of query results: start ascending, then end descending.
bool QueryOrder(const Iv& a, const Iv& b) {
  return a.start != b.start ? a.start < b.start : a.end > b.end;
}

// Insert, remove and both queries checked against a plain vector on 100,000 random operations
// over a small axis (so starts collide and nodes hold several intervals), with the red-black
// and max-end invariants checked along the way.
TEST(IntervalTreeTest, MatchesBruteForceModelOnRandomOperations) {
  std::mt19937_64 random(20261216);
  Tree tree;
  std::vector<Iv> model;
  auto bound = [&] {
    return random() % 2000;
  };
  for (int step = 0; step < 100000; ++step) {
    int op = static_cast<int>(random() % 10);
    if (op < 4 && model.size() >= 600) {
      op = 4;  // keep the population near a few hundred so the model stays cheap
    }
    if (op < 4) {
      Iv iv(bound(), bound(), random() % 3);
      const bool present = std::find(model.begin(), model.end(), iv) != model.end();
      ASSERT_EQ(tree.Insert(iv), !present) << "step " << step;
      if (!present) {
        model.push_back(iv);
      }
    } else if (op < 7) {
      Iv iv;
      if (!model.empty() && random() % 4 != 0) {
        iv = model[random() % model.size()];
      } else {
        iv = Iv(bound(), bound(), random() % 3);
      }
      auto it = std::find(model.begin(), model.end(), iv);
      ASSERT_EQ(tree.Remove(iv), it != model.end()) << "step " << step;
      if (it != model.end()) {
        model.erase(it);
      }
    } else {
      uint64_t qs = bound();
      uint64_t qe = op == 7 ? qs : bound();
      if (qe < qs) {
        std::swap(qs, qe);
      }
      std::vector<Iv> got;
      std::vector<Iv> want;
      if (op == 9) {
        tree.FindContaining(qs, qe, got);
        for (const Iv& iv : model) {
          if (iv.start <= qs && iv.end >= qe) {
            want.push_back(iv);
          }
        }
        ASSERT_EQ(tree.HasContaining(qs, qe), !want.empty()) << "step " << step;
      } else {
        tree.FindOverlapping(qs, qe, got);
        for (const Iv& iv : model) {
          if (iv.start <= qe && iv.end >= qs) {
            want.push_back(iv);
          }
        }
      }
      // Results come sorted; equal (start, end) pairs of different values in any order.
      ASSERT_TRUE(std::is_sorted(got.begin(), got.end(), QueryOrder)) << "step " << step;
      auto full = [](const Iv& a, const Iv& b) {
        return QueryOrder(a, b) || (!QueryOrder(b, a) && a.value < b.value);
      };
      std::sort(got.begin(), got.end(), full);
      std::sort(want.begin(), want.end(), full);
      ASSERT_EQ(got, want) << "step " << step;
    }
    ASSERT_EQ(tree.count(), model.size());
    if (step % 997 == 0) {
      ASSERT_TRUE(tree.CheckInvariants()) << "step " << step;
    }
  }
  std::vector<Iv> all;
  tree.CollectIntervals(all);
  std::sort(model.begin(), model.end(), [](const Iv& a, const Iv& b) {
    return a.start != b.start ? a.start < b.start : a.end < b.end;
  });
  ASSERT_EQ(all.size(), model.size());
  for (size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i].start, model[i].start);
    EXPECT_EQ(all[i].end, model[i].end);
  }
  ASSERT_TRUE(tree.CheckInvariants());
}

TEST(IntervalTreeTest, QueriesAreClosedAndOrdered) {
  Tree tree;
  EXPECT_TRUE(tree.Insert(Iv(7, 3, 0)));  // stored as [3, 7]
  EXPECT_FALSE(tree.Insert(Iv(3, 7, 0)));
  EXPECT_TRUE(tree.Insert(Iv(3, 7, 1)));  // another value is another interval
  EXPECT_EQ(tree.count(), 2u);
  EXPECT_FALSE(tree.Remove(Iv(3, 7, 2)));

  Tree touching;
  touching.Insert(Iv(0, 10, 0));
  std::vector<Iv> out;
  touching.FindOverlapping(10, 20, out);
  ASSERT_EQ(out.size(), 1u);  // [0, 10] meets [10, 20]
  out.clear();
  touching.FindOverlapping(11, 20, out);
  EXPECT_TRUE(out.empty());

  Tree enclosing;
  enclosing.Insert(Iv(0, 5, 0));
  enclosing.Insert(Iv(1, 9, 0));
  enclosing.Insert(Iv(2, 4, 0));
  out.clear();
  enclosing.FindContaining(2, 5, out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], Iv(0, 5, 0));
  EXPECT_EQ(out[1], Iv(1, 9, 0));

  Tree one;
  one.Insert(Iv(4, 8, 0));
  EXPECT_TRUE(one.Remove(Iv(4, 8, 0)));
  EXPECT_EQ(one.count(), 0u);
  out.clear();
  one.FindOverlapping(0, 100, out);
  one.CollectIntervals(out);
  EXPECT_TRUE(out.empty());
  EXPECT_FALSE(one.Remove(Iv(4, 8, 0)));
}

}  // namespace
}  // namespace tovi
