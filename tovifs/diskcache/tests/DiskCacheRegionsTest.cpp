// The region map against a byte-set model, plus the merge and cut cases worth naming.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "tovifs/diskcache/DiskCacheRegions.h"

namespace tovi {
namespace {

using Regions = std::vector<interval_t>;

// The regions a map of joined and cut byte sets must hold: maximal runs of present bytes.
Regions Runs(const std::vector<bool>& bytes) {
  Regions out;
  for (uint64_t i = 0; i < bytes.size(); ++i) {
    if (!bytes[i]) {
      continue;
    }
    // A present byte right after the last run extends it, otherwise it opens a new run: bytes 0, 1
    // and 3 give [0, 1] and [3, 3].
    if (!out.empty() && out.back().end + 1 == i) {
      out.back().end = i;
    } else {
      out.push_back({i, i, false});
    }
  }
  return out;
}

TEST(DiskCacheRegionMap, RandomJoinsAndCutsMatchByteModel) {
  // The fixed seed makes every run use the same sequence, so a failure can be repeated from the
  // round and step it prints.
  std::mt19937_64 rng(20261216);
  constexpr uint64_t kSpace = 600;
  for (int round = 0; round < 40; ++round) {
    DiskCacheRegionMap map;
    std::vector<bool> model(kSpace, false);
    for (int step = 0; step < 300; ++step) {
      const uint64_t a = rng() % kSpace;
      const uint64_t len = 1 + rng() % 60;
      // The range is clipped to the model: a = 590 with len = 60 ends at 599.
      const uint64_t b = std::min(kSpace - 1, a + len - 1);
      // About two steps in three join and the rest cut, so the map keeps both filled stretches and
      // gaps.
      if (rng() % 3 != 0) {
        map.Join(a, b - a + 1);
        for (uint64_t i = a; i <= b; ++i) model[i] = true;
      } else {
        // Taken from the model before its bytes are cleared, since Cut must report whether it
        // found anything to remove.
        bool any = false;
        for (uint64_t i = a; i <= b; ++i) any = any || model[i];
        EXPECT_EQ(map.Cut(a, b), any) << "cut " << a << "-" << b;
        for (uint64_t i = a; i <= b; ++i) model[i] = false;
      }
      // Exact equality also checks the merging: two touching regions left unjoined would differ
      // from the single run in the model.
      ASSERT_EQ(map.Snapshot(), Runs(model)) << "round " << round << " step " << step;
      // Look-ups agree with the model at a random offset and range.
      const uint64_t probe = rng() % kSpace;
      const auto found = map.Find(probe);
      ASSERT_EQ(found.has_value(), static_cast<bool>(model[probe]));
      const uint64_t probe_end = std::min(kSpace - 1, probe + rng() % 20);
      bool all = true;
      for (uint64_t i = probe; i <= probe_end; ++i) all = all && model[i];
      // This holds because joins leave no touching regions, so a range with all its bytes present
      // lies within one region.
      ASSERT_EQ(map.Covering(probe, probe_end).has_value(), all);
    }
    uint64_t bytes = 0;
    for (bool b : model) bytes += b ? 1 : 0;
    EXPECT_EQ(map.CachedBytes(), bytes);
  }
}

TEST(DiskCacheRegionMap, NamedCases) {
  // The start regions go in through Add, then all joins run, then all cuts, and the final map is
  // compared with expected.
  struct Case {
    const char* name;
    Regions start;
    std::vector<std::pair<uint64_t, uint64_t>> joins;  // inclusive ranges
    std::vector<std::pair<uint64_t, uint64_t>> cuts;
    Regions expected;
  };
  const Case kCases[] = {
      {"join fills gap", {{0, 99}, {200, 299}}, {{100, 199}}, {}, {{0, 299}}},
      {"join wraps two", {{10, 19}, {30, 39}}, {{0, 49}}, {}, {{0, 49}}},
      {"join extends", {{0, 99}}, {{50, 149}}, {}, {{0, 149}}},
      {"join touching right", {{100, 199}}, {{0, 99}}, {}, {{0, 199}}},
      {"cut middle", {{0, 299}}, {}, {{50, 149}}, {{0, 49}, {150, 299}}},
      {"cut tail", {{0, 299}}, {}, {{250, 299}}, {{0, 249}}},
      {"cut all", {{0, 299}}, {}, {{0, 299}}, {}},
      {"cut across two", {{0, 99}, {150, 199}}, {}, {{99, 150}}, {{0, 98}, {151, 199}}},
      {"cut nothing", {{0, 9}}, {}, {{20, 30}}, {{0, 9}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    DiskCacheRegionMap map;
    // Add must accept each one, so the start regions of a case may not overlap.
    for (const interval_t& r : c.start) ASSERT_TRUE(map.Add(r));
    // Join takes a length, so the inclusive pair {100, 199} becomes offset 100 and length 100.
    for (auto [a, b] : c.joins) map.Join(a, b - a + 1);
    for (auto [a, b] : c.cuts) map.Cut(a, b);
    EXPECT_EQ(map.Snapshot(), c.expected);
  }
}

TEST(DiskCacheRegionMap, AddRefusesOverlapAndFindIsInclusive) {
  DiskCacheRegionMap map;
  ASSERT_TRUE(map.Add({0, 99, false}));
  // Refused because of the region before it, which reaches 99; the next one is refused because a
  // region already starts at 0.
  EXPECT_FALSE(map.Add({50, 60, false}));
  EXPECT_FALSE(map.Add({0, 5, false}));
  EXPECT_TRUE(map.Add({100, 120, false}));  // add does not merge
  EXPECT_EQ(map.Count(), 2u);
  // Bytes 99 and 100 lie on either side of the border between two touching regions, so each must
  // be found in its own; 121 is the first byte after the last region.
  EXPECT_EQ(map.Find(99)->start, 0u);
  EXPECT_EQ(map.Find(100)->start, 100u);
  EXPECT_FALSE(map.Find(121).has_value());
  // A cut entirely beyond the stored regions reports false.
  EXPECT_FALSE(map.Cut(200, 300));
  EXPECT_EQ(IntervalText({1, 2, false}), "interval_t{1, 2, 0}");
}

}  // namespace
}  // namespace tovi
