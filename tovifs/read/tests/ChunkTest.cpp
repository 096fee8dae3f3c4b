// Chunks, their buffers and streams: what a reader reads, when a blocked reader wakes, what the
// stop flag reaches, and how much memory a chunk holds.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <sstream>
#include <string>
#include <thread>

#include "tovifs/read/ChunkBuffer.h"
#include "tovifs/read/CloudChunks.h"
#include "tovifs/read/CompositeChunks.h"
#include "tovifs/read/tests/ReadTestUtil.h"

namespace tovi {
namespace {

using testing::Deliver;
using testing::DeliverAll;
using testing::Pattern;

std::shared_ptr<LXStreamErrorHandler> Handler() {
  return std::make_shared<LXStreamErrorHandler>();
}

TEST(ChunkTest, CoverageMergesTouchingAndOverlappingReads) {
  S3Chunk chunk(1, 1000, 200, Handler());
  ASSERT_TRUE(DeliverAll(chunk));
  char buffer[200];
  EXPECT_EQ(chunk.read(buffer, 1000, 10), 10);
  EXPECT_EQ(chunk.read(buffer, 1010, 10), 10);
  EXPECT_EQ(chunk.GetCoveredBytes(), 20u);
  EXPECT_EQ(chunk.read(buffer, 1050, 100), 100);
  EXPECT_EQ(chunk.read(buffer, 1100, 100), 100);  // overlaps [1050, 1150)
  EXPECT_EQ(chunk.GetCoveredBytes(), 20u + 150u);
  EXPECT_EQ(chunk.DescribeCoveredRanges(), "{[1000,1020] , [1050,1200] , }");
  EXPECT_EQ(chunk.read(buffer, 1200, 10), 0);  // past the end: nothing recorded
  EXPECT_EQ(chunk.read(buffer, 1020, 30), 30);
  EXPECT_DOUBLE_EQ(chunk.GetCoverage(), 1.0);
  EXPECT_EQ(std::vector<char>(buffer, buffer + 30), Pattern(1020, 30));

  S3Chunk empty(2, 0, 0, Handler());
  EXPECT_DOUBLE_EQ(empty.GetCoverage(), 0.0);
  EXPECT_EQ(empty.DescribeCoveredRanges(), "{}");
  EXPECT_TRUE(chunk.Contains(1000));
  EXPECT_FALSE(chunk.Contains(1200));
}

TEST(ChunkTest, AbortStopsEveryChunkOfTheOwnerButCancelsOnlyItself) {
  auto shared = Handler();
  S3Chunk a(1, 0, 10, shared);
  S3Chunk b(2, 10, 10, shared);
  ASSERT_TRUE(DeliverAll(b));
  a.Abort();
  char buffer[10];
  EXPECT_EQ(b.read(buffer, 10, 10), -1);  // stopped although complete and not cancelled
  EXPECT_FALSE(b.IsCancelled());
  EXPECT_TRUE(a.IsCancelled());
  EXPECT_TRUE(a.HasFailed());
  EXPECT_FALSE(b.HasFailed());

  // A fresh handler cuts the chunk loose from its former owner's stop.
  auto owner = Handler();
  S3Chunk c(3, 0, 10, owner);
  ASSERT_TRUE(DeliverAll(c));
  c.ResetErrorHandler();
  owner->SetError();
  EXPECT_EQ(c.read(buffer, 0, 10), 10);
}

TEST(ChunkTest, FailureIsStickyAndCompletionNeedsEveryByte) {
  S3Chunk partial(1, 0, 100, Handler());
  ASSERT_TRUE(Deliver(partial, 0, 60));
  EXPECT_FALSE(partial.MarkComplete(100));  // 40 bytes never arrived
  EXPECT_FALSE(partial.IsComplete());

  S3Chunk aborted(2, 0, 100, Handler());
  ASSERT_TRUE(Deliver(aborted, 0, 100));
  aborted.Abort();
  aborted.Uncancel();
  aborted.ResetErrorHandler();
  EXPECT_FALSE(aborted.MarkComplete(100));
  EXPECT_FALSE(aborted.IsComplete());
  EXPECT_TRUE(aborted.HasFailed());

  // Writes beyond the chunk's length are refused whole.
  GSChunk gs(3, 0, 100, Handler());
  ASSERT_TRUE(Deliver(gs, 0, 90));
  std::vector<char> extra = Pattern(90, 20);
  EXPECT_FALSE(gs.Write(extra.data(), extra.size()));
  EXPECT_TRUE(gs.Write(extra.data(), 10));
  EXPECT_TRUE(gs.MarkComplete(100));
}

// A blocked reader wakes when its bytes arrive (in pieces), when the chunk fails and when it is
// cancelled, for every kind of cloud chunk.
TEST(ChunkTest, BlockingReadsWakeOnArrivalFailureAndCancel) {
  enum class End { kBytes, kAbort, kCancel };
  struct Case {
    const char* name;
    CloudKind kind;
    End end;
    int64_t expected;
  };
  const Case kCases[] = {
      {"s3 bytes", CloudKind::kS3, End::kBytes, 3000},
      {"s3 abort", CloudKind::kS3, End::kAbort, -1},
      {"s3 cancel", CloudKind::kS3, End::kCancel, -1},
      {"gs bytes", CloudKind::kGS, End::kBytes, 3000},
      {"gs abort", CloudKind::kGS, End::kAbort, -1},
      {"az bytes", CloudKind::kAZ, End::kBytes, 3000},
      {"az cancel", CloudKind::kAZ, End::kCancel, -1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<Chunk> chunk;
    const uint64_t kOffset = 1 << 20;
    const uint64_t kLength = 1 << 18;
    switch (c.kind) {
      case CloudKind::kS3:
        chunk = std::make_shared<S3Chunk>(1, kOffset, kLength, Handler());
        break;
      case CloudKind::kGS:
        chunk = std::make_shared<GSChunk>(1, kOffset, kLength, Handler());
        break;
      case CloudKind::kAZ: {
        auto az = std::make_shared<AZChunk>(1, kOffset, kLength, std::make_shared<AZErrorHandler>(),
                                            nullptr);
        az->CreateStream();
        chunk = az;
        break;
      }
    }
    // The reader wants bytes [5000, 8000) of the chunk; the first 4096 bytes arrive before it
    // starts, the rest only after it has blocked.
    ASSERT_TRUE(Deliver(*chunk, 0, 4096));
    std::vector<char> buffer(3000);
    auto reader = std::async(std::launch::async,
                             [&] { return chunk->blk_read(buffer.data(), kOffset + 5000, 3000); });
    EXPECT_EQ(reader.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    switch (c.end) {
      case End::kBytes:
        ASSERT_TRUE(Deliver(*chunk, 4096, kLength - 4096, 1000));
        break;
      case End::kAbort:
        ASSERT_TRUE(Deliver(*chunk, 4096, 500));
        chunk->Abort();
        break;
      case End::kCancel:
        chunk->Cancel();
        break;
    }
    ASSERT_EQ(reader.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(reader.get(), c.expected);
    if (c.expected > 0) {
      EXPECT_EQ(buffer, Pattern(kOffset + 5000, 3000));
    }
  }
}

TEST(ChunkTest, UncancelServesPresentBytesButBlockingReadsStayClosed) {
  S3Chunk chunk(1, 0, 100, Handler());
  ASSERT_TRUE(Deliver(chunk, 0, 50));
  chunk.Cancel();
  chunk.Uncancel();
  char buffer[100];
  EXPECT_EQ(chunk.read(buffer, 0, 100), 50);
  EXPECT_EQ(chunk.blk_read(buffer, 0, 10), -1);
}

// A chunk's memory never exceeds its length plus one block, also when the last write ends on a
// block boundary; the buffer grows only as bytes arrive.
TEST(ChunkTest, BlocksAreAllocatedOnlyForArrivedBytes) {
  struct Case {
    uint64_t length;
    uint64_t delivered;
    uint64_t expected_capacity;
  };
  const uint64_t kBlock = S3Chunk::kBlockSize;
  const Case kCases[] = {
      {kBlock, 0, 0},
      {kBlock, kBlock, kBlock},  // exactly one block: no second one
      {3 * kBlock, kBlock + 1, 2 * kBlock},
      {3 * kBlock, 3 * kBlock, 3 * kBlock},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.length);
    S3Chunk s3(1, 0, c.length, Handler());
    ASSERT_TRUE(Deliver(s3, 0, c.delivered, 4096));
    EXPECT_EQ(s3.BufferCapacity(), c.expected_capacity);
  }
  GSChunk gs(2, 0, 5000, Handler());
  ASSERT_TRUE(Deliver(gs, 0, 5000));
  EXPECT_EQ(gs.BufferCapacity(), 5000u);  // one block of the chunk's length, not two
}

TEST(ChunkTest, StreamsWriteInOrderAndRefuseInput) {
  S3Chunk chunk(1, 0, 64, Handler());
  std::unique_ptr<LXStream> first = chunk.CreateStream();
  *first << "stale";
  first->flush();
  std::unique_ptr<LXStream> stream = chunk.CreateStream();  // a retried request starts over
  stream->put('a');
  stream->write("bcd", 3);
  *stream << 'e' << "fg";
  EXPECT_EQ(static_cast<int64_t>(stream->tellp()), 7);
  EXPECT_EQ(stream->rdbuf()->pubseekoff(0, std::ios_base::cur, std::ios_base::in),
            std::streampos(std::streamoff(-1)));
  EXPECT_EQ(stream->get(), std::char_traits<char>::eof());
  stream->clear();
  EXPECT_EQ(chunk.GetBufferedBytes(), 7u);
  char buffer[8] = {};
  EXPECT_EQ(stream->pread(buffer, 0, 8), 7);
  EXPECT_STREQ(buffer, "abcdefg");
  stream->write(std::string(57, 'x').data(), 57);
  EXPECT_FALSE(stream->fail());
  stream->put('y');  // the 65th byte does not fit
  EXPECT_TRUE(stream->fail());
  EXPECT_TRUE(chunk.MarkComplete(64));

  // A stream whose buffer was replaced frees the replacement, never the chunk's buffer.
  {
    LXStream replaced(nullptr);
    replaced.rdbuf(new std::stringbuf("abc"));
  }
  EXPECT_EQ(chunk.GetBufferedBytes(), 64u);
}

TEST(ChunkTest, AzureHandlerCancelsAllItsChunksButOneChunkCancelsOnlyItself) {
  auto handler = std::make_shared<AZErrorHandler>();
  AZChunk a(1, 0, 10, handler, nullptr);
  AZChunk b(2, 10, 10, handler, nullptr);
  char buffer[10];
  EXPECT_FALSE(a.Write("0123456789", 10));  // no buffer before CreateStream
  EXPECT_EQ(a.read(buffer, 0, 10), 0);
  a.Cancel();
  EXPECT_TRUE(a.GetCancellationToken().IsCancelled());
  EXPECT_FALSE(b.GetCancellationToken().IsCancelled());
  b.Abort();
  EXPECT_TRUE(handler->GetCancellationToken().IsCancelled());
  AZChunk c(3, 20, 10, handler, nullptr);  // made after the stop: cancelled from the start
  EXPECT_TRUE(c.GetCancellationToken().IsCancelled());

  uint64_t completed = 0;
  AZChunk d(4, 0, 4, std::make_shared<AZErrorHandler>(), [&](uint64_t id) { completed = id; });
  d.CreateStream()->write("abcd", 4);
  EXPECT_TRUE(d.MarkComplete(4));
  d.NotifyCompletion();
  EXPECT_EQ(completed, 4u);
}

TEST(ChunkTest, AzureBlockingReadBeforeTheTransferStartsWaitsForItsBytes) {
  // The download makes the buffer when it starts on a pool worker; a reader that comes first
  // waits for the bytes (a 0 would read as an empty answer and fail the read), and a stop
  // ends the wait.
  struct Case {
    const char* what;
    bool deliver;
    int64_t result;
  };
  const Case kCases[] = {{"bytes arrive", true, 4}, {"the reader stops", false, -1}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    auto handler = std::make_shared<AZErrorHandler>();
    AZChunk chunk(1, 0, 4, handler, nullptr);
    char buffer[4] = {};
    auto reading = std::async(std::launch::async, [&] { return chunk.blk_read(buffer, 0, 4); });
    EXPECT_EQ(reading.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    if (c.deliver) {
      chunk.CreateStream()->write("abcd", 4);
      EXPECT_TRUE(chunk.MarkComplete(4));
    } else {
      handler->SetError();
    }
    EXPECT_EQ(reading.get(), c.result);
    if (c.deliver) {
      EXPECT_EQ(std::string(buffer, 4), "abcd");
    }
  }
}

TEST(ChunkTest, ComboServesPiecesFromItsInnerChunks) {
  auto handler = Handler();
  auto first = std::make_shared<S3Chunk>(1, 0, 100, handler);
  auto second = std::make_shared<S3Chunk>(2, 100, 100, handler);
  ASSERT_TRUE(DeliverAll(*first));
  ASSERT_TRUE(DeliverAll(*second));
  second->SetServedTier(kTierColdCache);
  ComboChunk combo(10, first, second);
  EXPECT_EQ(combo.GetServedTier(), kTierColdCache);
  EXPECT_EQ(combo.GetOffset(), 0u);
  EXPECT_EQ(combo.GetLength(), 200u);
  std::vector<char> buffer(150);
  EXPECT_EQ(combo.blk_read(buffer.data(), 50, 150), 150);
  EXPECT_EQ(buffer, Pattern(50, 150));
  EXPECT_EQ(first->GetCoveredBytes(), 50u);
  EXPECT_EQ(second->GetCoveredBytes(), 100u);
  EXPECT_TRUE(combo.IsComplete());
  combo.ResetErrorHandler();
  EXPECT_EQ(first->ErrorHandler(), second->ErrorHandler());
  EXPECT_NE(first->ErrorHandler(), handler);

  // A gap ends the read; a stopped inner chunk gives 0, never -1.
  auto gap = std::make_shared<ComboChunk>(11);
  auto low = std::make_shared<S3Chunk>(3, 0, 100, Handler());
  auto high = std::make_shared<S3Chunk>(4, 150, 100, Handler());
  ASSERT_TRUE(DeliverAll(*low));
  ASSERT_TRUE(DeliverAll(*high));
  gap->AddChunk(high);
  gap->AddChunk(low);
  EXPECT_FALSE(gap->AddChunk(std::make_shared<S3Chunk>(5, 150, 10, Handler())));
  EXPECT_EQ(gap->read(buffer.data(), 80, 100), 20);
  low->Abort();
  EXPECT_EQ(gap->read(buffer.data(), 0, 10), 0);
  EXPECT_TRUE(gap->HasFailed());

  ComboChunk empty(12);
  EXPECT_TRUE(empty.IsComplete());
  EXPECT_FALSE(empty.IsCancelled());
  EXPECT_FALSE(empty.Contains(0));
  EXPECT_DOUBLE_EQ(empty.GetCoverage(), 0.0);
}

TEST(ChunkTest, TrackedChunkForwardsAndCancelsWhenDropped) {
  auto wrapped = std::make_shared<S3Chunk>(1, 0, 100, Handler());
  auto tracked = std::make_shared<TrackedChunk>(wrapped, 100);
  EXPECT_EQ(tracked->id(), 1u);
  EXPECT_EQ(tracked->GetKind(), kTrackedChunkKind);
  tracked->MarkComplete(100);
  EXPECT_FALSE(tracked->IsComplete());  // the wrapped chunk has no bytes yet
  tracked->SetPrefetched(true);
  EXPECT_TRUE(wrapped->IsPrefetched());
  EXPECT_EQ(tracked->Underlying(), wrapped.get());

  std::vector<char> buffer(10);
  auto reader =
      std::async(std::launch::async, [&] { return wrapped->blk_read(buffer.data(), 0, 10); });
  EXPECT_EQ(reader.wait_for(std::chrono::milliseconds(30)), std::future_status::timeout);
  tracked.reset();  // the last reference: the wrapped chunk is cancelled
  ASSERT_EQ(reader.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(reader.get(), -1);
}

}  // namespace
}  // namespace tovi
