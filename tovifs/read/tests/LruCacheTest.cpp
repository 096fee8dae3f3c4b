// The LRU with its eviction hook: order of eviction, the soft limit and elasticity, and which
// operations never call the hook.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "tovifs/read/LruCache.h"

namespace tovi {
namespace {

using Cache = lru11::Cache<uint64_t, std::shared_ptr<int>>;

struct Recorder {
  explicit Recorder(Cache& cache) {
    cache.evictionHook = [this](std::shared_ptr<int>& v) {
      evicted.push_back(*v);
    };
    cache.insertHook = [this](const uint64_t& k) {
      inserted.push_back(k);
    };
  }
  std::vector<int> evicted;
  std::vector<uint64_t> inserted;
};

TEST(LruCacheTest, EvictsLeastRecentlyUsedThroughTheHook) {
  Cache cache(3, 0);
  Recorder rec(cache);
  for (int k = 1; k <= 4; ++k) {
    cache.insert(k, std::make_shared<int>(k));
  }
  EXPECT_EQ(rec.evicted, std::vector<int>{1});
  EXPECT_EQ(cache.getCopy(1), nullptr);
  EXPECT_EQ(*cache.getCopy(2), 2);  // 2 becomes the most recent
  cache.insert(5, std::make_shared<int>(5));
  EXPECT_EQ(rec.evicted, (std::vector<int>{1, 3}));
  EXPECT_EQ(rec.inserted, (std::vector<uint64_t>{1, 2, 3, 4, 5}));

  // Replacing a key moves it to the front and neither prunes nor calls a hook, even over the
  // limit.
  cache.maxSize = 1;
  cache.insert(4, std::make_shared<int>(40));
  EXPECT_EQ(cache.size(), 3u);
  EXPECT_EQ(rec.evicted.size(), 2u);
  EXPECT_EQ(rec.inserted.size(), 5u);
  EXPECT_EQ(cache.prune(false), 2u);  // lowering maxSize evicted nothing until now
  EXPECT_EQ(*cache.getCopy(4), 40);

  EXPECT_TRUE(cache.remove(4));
  EXPECT_FALSE(cache.remove(4));
  cache.insert(6, std::make_shared<int>(6));
  cache.clear();
  EXPECT_EQ(rec.evicted, (std::vector<int>{1, 3, 2, 5}));  // remove and clear call no hook
}

TEST(LruCacheTest, ElasticityDelaysPruningThenPrunesToTheLimit) {
  Cache cache(50, 1000);
  Recorder rec(cache);
  for (int k = 0; k < 1049; ++k) {
    cache.insert(k, std::make_shared<int>(k));
  }
  EXPECT_TRUE(rec.evicted.empty());
  cache.insert(1049, std::make_shared<int>(1049));
  ASSERT_EQ(rec.evicted.size(), 1000u);
  EXPECT_EQ(rec.evicted.front(), 0);
  EXPECT_EQ(rec.evicted.back(), 999);
  EXPECT_EQ(cache.size(), 50u);
}

TEST(LruCacheTest, ZeroLimitAndExplicitEviction) {
  Cache cache(0, 0);
  Recorder rec(cache);
  for (int k = 0; k < 5; ++k) {
    cache.insert(k, std::make_shared<int>(k));
  }
  EXPECT_EQ(cache.size(), 5u);
  EXPECT_EQ(cache.prune(false), 0u);
  EXPECT_EQ(cache.evict(2), 2u);
  EXPECT_EQ(cache.evict(10), 3u);
  EXPECT_EQ(cache.evict(0), 0u);
  for (int k = 0; k < 3; ++k) {
    cache.insert(k, std::make_shared<int>(k));
  }
  EXPECT_EQ(cache.prune(true), 3u);
  EXPECT_EQ(rec.evicted, (std::vector<int>{0, 1, 2, 3, 4, 0, 1, 2}));

  // Destroying a cache never runs the eviction hook; the values are released.
  std::weak_ptr<int> weak;
  {
    Cache doomed(4, 0);
    Recorder doomed_rec(doomed);
    auto value = std::make_shared<int>(7);
    weak = value;
    doomed.insert(1, std::move(value));
  }
  EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace tovi
