// Rewrites that an S3 upload takes in place (against moto_server): a full part is kept back
// while rewrites of it may still come (the cases drive the upload's clock), a rewrite of a
// part not yet sent goes into it, and a rewrite of a part already sent sends that part number
// again. Whatever the path, the stored object is exactly the bytes last written.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "tovifs/cloud/s3/S3UploadFileHandler.h"
#include "tovifs/cloud/s3/tests/S3TestSupport.h"

namespace tovi {
namespace {

using testing::Pattern;
using testing::S3BucketTest;

constexpr uint64_t kPart = uint64_t{5} << 20;

class S3PartHoldBackTest : public S3BucketTest {
 protected:
  // The parts of `upload` the service holds.
  size_t StoredParts(const std::string& key, const std::string& upload_id) {
    s3api::ListPartsRequest l;
    l.bucket = bucket_;
    l.key = key;
    l.upload_id = upload_id;
    auto o = client_->GetS3Client()->ListParts(l);
    return o.IsSuccess() ? o.result.parts.size() : 0;
  }
  // Waits (at most a minute: the machine may be loaded) until `done` holds.
  template <typename Done>
  static bool Eventually(Done done) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!done()) {
      if (std::chrono::steady_clock::now() > limit)
        return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }
  std::string Stored(const std::string& key) {
    auto got = Get(key);
    return got.IsSuccess() ? got.result.body : "<missing>";
  }
};

// The zeros of a gap do not count as written: their part stays back while the upload clock
// stands still, the rewrite that fills the gap goes into it, and then it leaves.
TEST_F(S3PartHoldBackTest, ARewriteFillsTheGapOfAPartKeptBack) {
  std::atomic<int64_t> now{1000000};
  std::string model = Pattern(1000, 1);
  {
    S3UploadFileHandler upload(client_, At("hb/", "gap"), kPart);
    PartHoldBack hold;
    hold.delay_ms = 3000;
    hold.distance = 0;
    upload.SetHoldBack(hold);
    upload.SetClock([&] { return now.load(); });
    ASSERT_EQ(upload.Start(), 0);
    ASSERT_EQ(upload.Write(model.data(), model.size()), 1000);
    ASSERT_EQ(upload.WriteZeros(kPart + 1000), static_cast<int64_t>(kPart + 1000));
    const std::string tail = Pattern(3000, 2);
    ASSERT_EQ(upload.Write(tail.data(), tail.size()), 3000);
    model += std::string(kPart + 1000, '\0') + tail;
    // Part 1 is full but kept back: the clock stands, so nothing opened the multipart upload.
    EXPECT_FALSE(upload.multipart());
    const std::string fill = Pattern(kPart + 500, 3);
    ASSERT_TRUE(upload.Rewrite(1000, fill.data(), fill.size()));
    model.replace(1000, fill.size(), fill);
    // Written to its last byte now, part 1 leaves without the clock.
    EXPECT_TRUE(Eventually([&] { return upload.multipart(); }));
    ASSERT_EQ(upload.Close(), 0);
  }
  EXPECT_TRUE(Stored("hb/gap") == model) << "the object differs from the bytes last written";
}

// A part kept back leaves once the delay has passed on the upload's clock; a rewrite of it
// then sends its number again.
TEST_F(S3PartHoldBackTest, APartKeptBackLeavesAfterTheDelayAndIsSentAgainForARewrite) {
  std::atomic<int64_t> now{1000000};
  std::string model = Pattern(100, 4) + std::string(kPart + 100, '\0');
  {
    S3UploadFileHandler upload(client_, At("hb/", "delay"), kPart);
    PartHoldBack hold;
    hold.delay_ms = 3000;
    hold.distance = 0;
    upload.SetHoldBack(hold);
    upload.SetClock([&] { return now.load(); });
    ASSERT_EQ(upload.Start(), 0);
    ASSERT_EQ(upload.Write(model.data(), 100), 100);
    ASSERT_EQ(upload.WriteZeros(kPart + 100), static_cast<int64_t>(kPart + 100));
    EXPECT_FALSE(upload.multipart());
    now += 3000;  // not yet past the delay
    EXPECT_FALSE(upload.multipart());
    now += 1;
    ASSERT_TRUE(Eventually([&] { return upload.multipart(); }));
    ASSERT_TRUE(Eventually([&] { return StoredParts("hb/delay", upload.upload_id()) == 1; }));
    // Over the end of part 1 into the zeros of the part being filled.
    const std::string patch = Pattern(2048 + 150, 5);
    ASSERT_TRUE(upload.Rewrite(kPart - 2048, patch.data(), patch.size()));
    model.replace(kPart - 2048, patch.size(), patch);
    ASSERT_EQ(upload.Close(), 0);
  }
  EXPECT_TRUE(Stored("hb/delay") == model) << "the object differs from the bytes last written";
}

// With nothing kept back, rewrites of parts already stored send them again (also a part sent
// again, and one rewrite over two parts and the part being filled); what the upload cannot
// place it refuses, and the caller keeps those bytes aside.
TEST_F(S3PartHoldBackTest, RewritesOfSentPartsSendThemAgain) {
  std::string model = Pattern(2 * kPart + 100, 6);
  {
    S3UploadFileHandler upload(client_, At("hb/", "again"), kPart);
    PartHoldBack hold;
    hold.delay_ms = 0;
    hold.distance = 0;
    upload.SetHoldBack(hold);
    ASSERT_EQ(upload.Start(), 0);
    ASSERT_EQ(upload.Write(model.data(), model.size()), static_cast<int64_t>(model.size()));
    ASSERT_TRUE(Eventually([&] { return StoredParts("hb/again", upload.upload_id()) == 2; }));
    struct Case {
      const char* name;
      uint64_t offset;
      size_t size;
    };
    const Case kCases[] = {
        {"inside part 1", 10, 1000},
        {"part 1 again", 500, 100},
        {"over parts 1 and 2", kPart - 300, 600},
        {"part 2 up into the part being filled", 2 * kPart - 50, 120},
    };
    uint32_t seed = 10;
    for (const Case& c : kCases) {
      SCOPED_TRACE(c.name);
      const std::string patch = Pattern(c.size, ++seed);
      ASSERT_TRUE(upload.Rewrite(c.offset, patch.data(), patch.size()));
      model.replace(c.offset, patch.size(), patch);
    }
    const std::string past(10, 'p');
    EXPECT_FALSE(upload.Rewrite(model.size() - 5, past.data(), past.size()))
        << "a rewrite reaching past the end";
    ASSERT_EQ(upload.Close(), 0);
    EXPECT_FALSE(upload.Rewrite(0, past.data(), past.size())) << "a rewrite after the close";
  }
  EXPECT_TRUE(Stored("hb/again") == model) << "the object differs from the bytes last written";
}

}  // namespace
}  // namespace tovi
