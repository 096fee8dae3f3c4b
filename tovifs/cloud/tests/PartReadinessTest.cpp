// When a full upload part may leave while rewrites of it can still come: the rules in their
// order, on a clock the cases set, and the settings read from the environment.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "tovifs/cloud/CloudUploadFileHandler.h"

namespace tovi {
namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;

UploadPart PartAt(uint64_t offset, uint64_t capacity, uint64_t length, uint64_t written,
                  int64_t last_write_ms) {
  UploadPart part;
  part.offset = offset;
  part.capacity = capacity;
  part.length = length;
  part.written = written;
  part.last_write_ms = last_write_ms;
  return part;
}

TEST(PartReadinessTest, RulesApplyInTheirOrder) {
  // A part of 5 MiB at 5 MiB, last written at 100000 ms on the case's clock.
  constexpr uint64_t kAt = 5 * kMiB;
  constexpr uint64_t kSize = 5 * kMiB;
  constexpr uint64_t kEnd = kAt + kSize;
  struct Case {
    const char* name;
    uint64_t length;
    uint64_t written;
    uint64_t write_position;
    uint64_t data_end;
    int64_t delay_ms;
    uint64_t distance;
    int64_t now_ms;
    PartReadiness expected;
  };
  const PartHoldBack defaults;
  const Case kCases[] = {
      {"not full", kSize - 1, kSize - 1, kEnd + 1, kEnd + 20 * kMiB, 0, 0, 999999,
       PartReadiness::kHeldBack},
      {"writer inside", kSize, kSize, kAt + 10, kEnd + 20 * kMiB, 0, 0, 999999,
       PartReadiness::kHeldBack},
      {"writer at its first byte", kSize, kSize, kAt, kEnd, 0, 0, 999999,
       PartReadiness::kHeldBack},
      {"writer just past it", kSize, kSize, kEnd, kEnd, defaults.delay_ms, defaults.distance,
       100000, PartReadiness::kAllWritten},
      // Rewrites count again: written reaches the size before every byte was written once.
      {"rewrites add up", kSize, kSize + 10, kEnd, kEnd, 3000, 10 * kMiB, 100000,
       PartReadiness::kAllWritten},
      {"gap, file grew the distance", kSize, 10, kEnd, kEnd + 10 * kMiB, 3000, 10 * kMiB, 100000,
       PartReadiness::kDistance},
      {"gap, file one byte short of the distance", kSize, 10, kEnd, kEnd + 10 * kMiB - 1, 3000,
       10 * kMiB, 100000, PartReadiness::kHeldBack},
      {"gap, distance rule off", kSize, 10, kEnd, kEnd + 100 * kMiB, 3000, 0, 100000,
       PartReadiness::kHeldBack},
      {"gap, no delay", kSize, 0, kEnd, kEnd, 0, 10 * kMiB, 100000, PartReadiness::kNoDelay},
      {"gap, delay not yet past", kSize, 10, kEnd, kEnd, 3000, 10 * kMiB, 103000,
       PartReadiness::kHeldBack},
      {"gap, delay past", kSize, 10, kEnd, kEnd, 3000, 10 * kMiB, 103001, PartReadiness::kDelay},
      {"writer before it", kSize, 10, 0, kEnd, 3000, 10 * kMiB, 103001, PartReadiness::kDelay},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    PartHoldBack hold;
    hold.delay_ms = c.delay_ms;
    hold.distance = c.distance;
    const UploadPart part = PartAt(kAt, kSize, c.length, c.written, 100000);
    EXPECT_EQ(ReadinessOf(part, c.write_position, c.data_end, hold, c.now_ms), c.expected);
  }
}

TEST(PartReadinessTest, SettingsComeFromTheEnvironment) {
  struct Case {
    const char* delay;   // null: unset
    const char* offset;  // null: unset
    int64_t delay_ms;
    uint64_t distance;
  };
  const Case kCases[] = {
      {nullptr, nullptr, 3000, 10 * kMiB},
      {"0", "0", 0, 0},
      {"250", "3", 250, 3 * kMiB},
      {"-5", "-1", 3000, 10 * kMiB},  // negative: the default stays
      {"12x", "", 3000, 10 * kMiB},   // unreadable: the default stays
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.delay ? c.delay : "unset") + " / " + (c.offset ? c.offset : "unset"));
    if (c.delay != nullptr) {
      setenv("TOVI_UPLOAD_DELAY_MS", c.delay, 1);
    } else {
      unsetenv("TOVI_UPLOAD_DELAY_MS");
    }
    if (c.offset != nullptr) {
      setenv("TOVI_UPLOAD_OFFSET_MB", c.offset, 1);
    } else {
      unsetenv("TOVI_UPLOAD_OFFSET_MB");
    }
    const PartHoldBack hold = PartHoldBack::FromEnvironment();
    EXPECT_EQ(hold.delay_ms, c.delay_ms);
    EXPECT_EQ(hold.distance, c.distance);
  }
  unsetenv("TOVI_UPLOAD_DELAY_MS");
  unsetenv("TOVI_UPLOAD_OFFSET_MB");
}

}  // namespace
}  // namespace tovi
