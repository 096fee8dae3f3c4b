// Part sizes, the upload pool's settings and buffers, and the registry of open uploads.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "tovifs/files/ChunkSizePolicy.h"
#include "tovifs/files/UploadLimits.h"
#include "tovifs/files/UpstreamPool.h"
#include "tovifs/files/WriteCache.h"

namespace tovi {
namespace {

constexpr uint64_t kMiB = 1048576;
constexpr uint64_t kGiB = 1024 * kMiB;

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (value != nullptr)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnv() { ::unsetenv(name_); }

 private:
  const char* name_;
};

PartSizeLimits S3Limits() { return PartSizeLimits{5, 2000, {30, 80}, 5, 200, 1000}; }

// The sizes of parts 1..count.
std::vector<uint64_t> Schedule(ChunkSizePolicy policy, int count, uint64_t cache) {
  std::vector<uint64_t> sizes;
  uint64_t size = policy.min_part_size();
  for (int n = 1; n <= count; ++n)
    sizes.push_back(size = policy.NextChunkSize(size, n, cache));
  return sizes;
}

TEST(ChunkSizePolicyTest, DefaultScheduleDoublesAtListedNumbersAndIntervals) {
  const uint64_t cache = 8 * kGiB;
  const auto sizes = Schedule(ChunkSizePolicy({}, S3Limits(), cache), 6000, cache);
  EXPECT_EQ(sizes[0], 5 * kMiB);
  EXPECT_EQ(sizes[28], 5 * kMiB);    // part 29
  EXPECT_EQ(sizes[29], 10 * kMiB);   // part 30
  EXPECT_EQ(sizes[79], 20 * kMiB);   // part 80
  EXPECT_EQ(sizes[998], 20 * kMiB);  // part 999
  EXPECT_EQ(sizes[999], 40 * kMiB);  // part 1000
  EXPECT_EQ(sizes[1999], 80 * kMiB);
  EXPECT_EQ(sizes[2999], 160 * kMiB);
  EXPECT_EQ(sizes[3999], 200 * kMiB);  // the maximum holds interval doubling
  EXPECT_EQ(sizes[5999], 200 * kMiB);
}

TEST(ChunkSizePolicyTest, SettingsAndBounds) {
  struct Case {
    const char* what;
    PartSizeOptions options;
    const char* env_name;
    const char* env_value;
    uint64_t cache;
    uint64_t min_mb, max_mb;
    uint32_t interval;
  };
  const Case kCases[] = {
      {"fixed by the environment", {}, "TOVI_UPLOAD_CHUNK_MB", "64", 8 * kGiB, 64, 64, 0},
      {"fixed text that is no number reads as the lower bound", {}, "TOVI_UPLOAD_CHUNK_MB",
       "abc", 8 * kGiB, 5, 5, 0},
      {"bucket part size below the lower bound", {3, -1, -1, -1}, nullptr, nullptr, 8 * kGiB, 5,
       5, 0},
      {"minimum raises the maximum", {}, "TOVI_UPLOAD_MIN_CHUNK_MB", "300", 8 * kGiB, 300, 300,
       1000},
      {"negative interval", {}, "TOVI_UPLOAD_DOUBLING_INTERVAL", "-4", 8 * kGiB, 5, 200, 0},
      {"interval above its limit", {}, "TOVI_UPLOAD_DOUBLING_INTERVAL", "20000", 8 * kGiB, 5,
       200, 10000},
      {"bucket option before the environment", {-1, 7, -1, -1}, "TOVI_UPLOAD_MIN_CHUNK_MB", "9",
       8 * kGiB, 7, 200, 1000},
      {"small cache caps the sizes", {}, "TOVI_UPLOAD_MIN_CHUNK_MB", "50", 64 * kMiB, 32, 32,
       1000},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    ScopedEnv env(c.env_name != nullptr ? c.env_name : "TOVI_UNUSED_TEST_VARIABLE",
                  c.env_value);
    ChunkSizePolicy policy(c.options, S3Limits(), c.cache);
    EXPECT_EQ(policy.min_part_size(), c.min_mb * kMiB);
    EXPECT_EQ(policy.max_part_size(), c.max_mb * kMiB);
    EXPECT_EQ(policy.interval(), c.interval);
  }
}

TEST(ChunkSizePolicyTest, HalfTheCacheBoundsEveryPart) {
  const uint64_t cache = 64 * kMiB;
  ScopedEnv env("TOVI_UPLOAD_MIN_CHUNK_MB", "32");
  const auto sizes = Schedule(ChunkSizePolicy({}, S3Limits(), cache), 100, cache);
  for (uint64_t s : sizes)
    EXPECT_LE(s, 32 * kMiB);
  EXPECT_EQ(sizes[29], 32 * kMiB);  // the listed doubling to 64 MiB is halved back
}

TEST(ChunkSizePolicyTest, MaxObjectSizeCountsExactlyTheNumberedParts) {
  const uint64_t cache = 8 * kGiB;
  ScopedEnv env("TOVI_UPLOAD_CHUNK_MB", "10");
  ChunkSizePolicy policy({}, S3Limits(), cache);
  // Three parts of 10 MiB: 30 MiB, not a fourth for the starting size.
  EXPECT_EQ(policy.MaxObjectSize(uint64_t{1} << 40, 3, cache), 30 * kMiB);
  // The limit stops before the part that would pass it.
  EXPECT_EQ(policy.MaxObjectSize(25 * kMiB, 9999, cache), 20 * kMiB);
  EXPECT_EQ(policy.MaxObjectSize(30 * kMiB, 9999, cache), 30 * kMiB);
  // The policy is not moved by the count.
  EXPECT_EQ(Schedule(policy, 1, cache)[0], 10 * kMiB);
}

TEST(UpstreamSettingsTest, CacheSizeFromSixtyFourBitMemory) {
  struct Case {
    uint64_t memory;
    uint64_t cache;
  };
  const Case kCases[] = {
      {0, 2 * kGiB},
      {0x60000000, 128 * kMiB},
      {0x80000000, 256 * kMiB},
      {0xFFFFFFFF, 384 * kMiB},
      {512 * kMiB, 128 * kMiB},
      {uint64_t{6} << 30, 768 * kMiB},  // above 4 GiB the figure is not cut to 32 bits
      {uint64_t{64} << 30, 2 * kGiB},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.memory);
    EXPECT_EQ(UpstreamSettings::CacheSizeFor(c.memory), c.cache);
  }
}

TEST(UpstreamSettingsTest, Environment) {
  {
    const UpstreamSettings s = UpstreamSettings::FromEnvironment(0, 8);
    EXPECT_EQ(s.threads, 64u);
    EXPECT_EQ(s.open_limit, 4096u);
    EXPECT_EQ(s.cache_size, 2 * kGiB);
    EXPECT_FALSE(s.blocking_close);
  }
  struct Case {
    const char* name;
    const char* value;
    uint64_t cache;
    uint32_t threads;
    uint32_t files;
    bool blocking;
  };
  const Case kCases[] = {
      {"TOVI_UPLOAD_CACHE_GB", "3", 3 * kGiB, 64, 4096, false},
      {"TOVI_UPLOAD_CACHE_GB", "0", 2 * kGiB, 64, 4096, false},
      {"TOVI_UPLOAD_CACHE_GB", "-2", 2 * kGiB, 64, 4096, false},
      {"TOVI_UPLOAD_CACHE_GB", "x3", 2 * kGiB, 64, 4096, false},
      {"TOVI_UPLOAD_THREADS", "5", 2 * kGiB, 5, 4096, false},
      {"TOVI_UPLOAD_FILES", "2", 2 * kGiB, 64, 2, false},
      {"TOVI_UPLOAD_BLOCKING_CLOSE", "true", 2 * kGiB, 64, 4096, true},
      {"TOVI_UPLOAD_BLOCKING_CLOSE", "TRUE", 2 * kGiB, 64, 4096, false},
      {"TOVI_UPLOAD_BLOCKING_CLOSE", "1", 2 * kGiB, 64, 4096, true},
      {"TOVI_UPLOAD_BLOCKING_CLOSE", "0", 2 * kGiB, 64, 4096, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.name) + "=" + c.value);
    ScopedEnv env(c.name, c.value);
    const UpstreamSettings s = UpstreamSettings::FromEnvironment(0, 8);
    EXPECT_EQ(s.cache_size, c.cache);
    EXPECT_EQ(s.threads, c.threads);
    EXPECT_EQ(s.open_limit, c.files);
    EXPECT_EQ(s.blocking_close, c.blocking);
  }
}

UpstreamSettings SmallPool(uint64_t cache) {
  UpstreamSettings s;
  s.cache_size = cache;
  s.threads = 2;
  s.open_limit = 2;
  return s;
}

TEST(UpstreamPoolTest, RetainedBuffersAreReclaimedReusedOrEvicted) {
  UpstreamPool pool(SmallPool(10 * kMiB));
  auto a = pool.AllocateBuffer(4 * kMiB);
  ASSERT_TRUE(a.has_value());
  std::memcpy(a->data.get(), "part", 4);
  a->offset = 123;
  const uint64_t token = a->token;
  pool.ReleaseBuffer(std::move(*a), true);
  EXPECT_EQ(pool.cache_used(), 4 * kMiB);  // kept, still counted

  auto back = pool.ReclaimBuffer(token);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->offset, 123u);
  EXPECT_EQ(std::memcmp(back->data.get(), "part", 4), 0);
  pool.ReleaseBuffer(std::move(*back), true);

  // An allocation of the same size reuses the retained buffer; the old token is gone.
  auto reuse = pool.AllocateBuffer(4 * kMiB);
  ASSERT_TRUE(reuse.has_value());
  EXPECT_NE(reuse->token, token);
  EXPECT_EQ(pool.cache_used(), 4 * kMiB);
  EXPECT_FALSE(pool.ReclaimBuffer(token, std::chrono::milliseconds(10)).has_value());
  pool.ReleaseBuffer(std::move(*reuse), true);

  // A size that does not fit beside a retained one evicts it.
  auto big = pool.AllocateBuffer(8 * kMiB);
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ(pool.cache_used(), 8 * kMiB);
  pool.ReleaseBuffer(std::move(*big), false);
  EXPECT_EQ(pool.cache_used(), 0u);
}

// Released buffers beyond the pool's small reserve go back at once, also when every part
// asked to keep its buffer: an idle pool holds at most the reserve, never the whole cache.
TEST(UpstreamPoolTest, AnIdlePoolKeepsAtMostItsReserve) {
  UpstreamSettings settings = SmallPool(512 * kMiB);
  settings.reserve = 16 * kMiB;
  UpstreamPool pool(settings);
  std::vector<RetainedBuffer> parts;
  for (int i = 0; i < 32; ++i) {
    auto part = pool.AllocateBuffer(8 * kMiB);
    ASSERT_TRUE(part.has_value());
    parts.push_back(std::move(*part));
  }
  EXPECT_EQ(pool.cache_used(), 256 * kMiB);
  const uint64_t newest = parts.back().token;
  for (auto& part : parts)
    pool.ReleaseBuffer(std::move(part), true);
  EXPECT_LE(pool.cache_used(), settings.reserve);
  EXPECT_EQ(pool.cache_used(), pool.retained_bytes());
  // What stays is still whole: the newest kept buffer comes back with its token.
  auto back = pool.ReclaimBuffer(newest, std::chrono::milliseconds(10));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->size, 8 * kMiB);
  pool.ReleaseBuffer(std::move(*back), false);

  // A buffer larger than the reserve is never kept.
  auto big = pool.AllocateBuffer(32 * kMiB);
  ASSERT_TRUE(big.has_value());
  pool.ReleaseBuffer(std::move(*big), true);
  EXPECT_LE(pool.cache_used(), settings.reserve);
}

TEST(UpstreamPoolTest, FullCacheWithNothingInTransferGivesNoneAndUnknownReleaseIsIgnored) {
  UpstreamPool pool(SmallPool(8 * kMiB));
  auto a = pool.AllocateBuffer(4 * kMiB);
  ASSERT_TRUE(a.has_value());
  // 4 + 4 would fill the cache exactly: it must stay below its size.
  EXPECT_FALSE(pool.AllocateBuffer(4 * kMiB).has_value());

  // A part in transfer releases its buffer: the waiting allocation gets it.
  pool.MarkInTransfer(*a);
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    pool.ReleaseBuffer(std::move(*a), false);
  });
  auto b = pool.AllocateBuffer(4 * kMiB, std::chrono::seconds(10));
  releaser.join();
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(pool.bytes_in_transfer(), 0u);

  RetainedBuffer stranger;
  stranger.token = 999;
  stranger.size = 4 * kMiB;
  pool.ReleaseBuffer(std::move(stranger), true);  // logged and dropped, no throw
  EXPECT_EQ(pool.cache_used(), 4 * kMiB);
  pool.ReleaseBuffer(std::move(*b), false);
  EXPECT_EQ(pool.cache_used(), 0u);
}

// A fake upload that injects the faults and delays of these tests; it stores nothing.
class FakeUpload : public UploadHandle {
 public:
  explicit FakeUpload(int close_rc = 0, int close_ms = 0)
      : close_rc_(close_rc), close_ms_(close_ms) {}
  int64_t Write(const char*, size_t size) override {
    size_ += size;
    return static_cast<int64_t>(size);
  }
  int Close() override {
    std::this_thread::sleep_for(std::chrono::milliseconds(close_ms_));
    closes_++;
    if (close_rc_ != 0)
      errno = EIO;
    return close_rc_;
  }
  void Cancel(int) override {}
  uint64_t Size() const override { return size_; }
  std::atomic<int> closes_{0};

 private:
  int close_rc_;
  int close_ms_;
  uint64_t size_ = 0;
};

TEST(WriteCacheTest, RegisterWaitsForASlotAndThenGoesOnBlocking) {
  ScopedEnv files("TOVI_UPLOAD_FILES", "2");
  WriteCache::DestroyInstance();
  WriteCache* cache = WriteCache::Instance();
  cache->SetRegisterWait(std::chrono::milliseconds(200));
  auto slow = std::make_shared<FakeUpload>(0, 300);
  const int32_t a = cache->Register(slow, "/a", false);
  const int32_t b = cache->Register(std::make_shared<FakeUpload>(), "/b", false);
  EXPECT_FALSE(cache->BlocksInClose(a));

  // Both slots taken and never freed: the third goes on as a blocking upload.
  const int32_t c = cache->Register(std::make_shared<FakeUpload>(), "/c", false);
  EXPECT_TRUE(cache->BlocksInClose(c));
  EXPECT_EQ(cache->Close(c), 0);
  EXPECT_EQ(cache->PendingCount(), 2u);

  // A slot freed by a finishing background upload lets the next one through unblocked.
  EXPECT_EQ(cache->Close(a), 0);  // returns at once, completes in the background
  cache->SetRegisterWait(std::chrono::seconds(10));
  const int32_t d = cache->Register(std::make_shared<FakeUpload>(), "/d", false);
  EXPECT_FALSE(cache->BlocksInClose(d));
  EXPECT_EQ(slow->closes_.load(), 1);
  cache->Close(b);
  cache->Close(d);
  EXPECT_TRUE(cache->WaitForUploads(std::chrono::seconds(10)));
  WriteCache::DestroyInstance();
}

TEST(WriteCacheTest, SynchronizeIsBoundedAndBackgroundFailuresAreKeptForThePath) {
  WriteCache::DestroyInstance();
  WriteCache* cache = WriteCache::Instance();
  EXPECT_TRUE(cache->Synchronize("/none", std::chrono::milliseconds(0)));

  auto never = std::make_shared<FakeUpload>();
  const int32_t open_id = cache->Register(never, "/open", false);
  // Never closed: the wait gives up at its bound.
  EXPECT_FALSE(cache->Synchronize("/open", std::chrono::milliseconds(50)));

  const int32_t failing = cache->Register(std::make_shared<FakeUpload>(-1, 50), "/f", false);
  EXPECT_EQ(cache->Close(failing), 0);
  EXPECT_TRUE(cache->Synchronize("/f", std::chrono::seconds(10)));
  EXPECT_EQ(cache->TakeFailure("/f"), EIO);
  EXPECT_EQ(cache->TakeFailure("/f"), 0);  // reported once

  // Exit closes the upload whose file never closed.
  WriteCache::DestroyInstance();
  EXPECT_EQ(never->closes_.load(), 1);
  (void)open_id;
}

}  // namespace
}  // namespace tovi

namespace tovi {
namespace {

TEST(UploadLimitsTest, MaxObjectSizePerBackEnd) {
  const uint64_t cache = 2 * kGiB;
  // Google flat: 4 MiB doubling at every part up to 512 MiB; the part count ends the sum.
  EXPECT_EQ(MaxObjectSizeFor(UploadBackEnd::kGoogleFlat, {}, cache),
            (4 + 8 + 16 + 32 + 64 + 128 + 256 + uint64_t{512} * 9993) * kMiB);
  // Fixed 600 MiB parts: the 5 TiB limit ends the sum before the part count.
  {
    ScopedEnv env("TOVI_UPLOAD_CHUNK_MB", "600");
    EXPECT_EQ(MaxObjectSizeFor(UploadBackEnd::kS3, {}, cache), uint64_t{8738} * 600 * kMiB);
  }
  // A bucket's fixed part size: exactly 10000 parts of it.
  PartSizeOptions fixed;
  fixed.part_size_mb = 10;
  EXPECT_EQ(MaxObjectSizeFor(UploadBackEnd::kS3, fixed, cache), uint64_t{100000} * kMiB);
  EXPECT_EQ(MaxObjectSizeFor(UploadBackEnd::kAzure, fixed, cache), uint64_t{500000} * kMiB);
  // VARKO hosts count with the ordinary S3 schedule.
  EXPECT_EQ(MaxObjectSizeFor(UploadBackEnd::kS3Varko, {}, cache),
            MaxObjectSizeFor(UploadBackEnd::kS3, {}, cache));
  EXPECT_LE(MaxObjectSizeFor(UploadBackEnd::kS3, {}, cache), uint64_t{5} << 40);
}

}  // namespace
}  // namespace tovi
