// The readers end to end: an S3 object served by the tests' own range server (RangeServer,
// which answers ranged GETs without reading the whole object as moto does), read through the
// streamer and the readers over the S3 wire client; every byte is compared with the object.
// The fault cases use the same server as a FAULT INJECTOR (ignored Range, wrong Content-Range,
// bodies cut short, stalls, an overwrite between open and read).
#include <errno.h>
#include <gtest/gtest.h>

#include <atomic>
#include <stdio.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <future>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cloudapi/s3/S3ApiClient.h"
#include "tovifs/read/CloudChunks.h"
#include "tovifs/read/ColdCacheManager.h"
#include "tovifs/read/ReadClock.h"
#include "tovifs/read/ReaderStrategySelector.h"
#include "tovifs/read/ReaderTuning.h"
#include "tovifs/read/Readers.h"
#include "tovifs/read/RemoteObjectStreamer.h"
#include "tovifs/read/S3RangedObjectSource.h"
#include "tovifs/read/StreamingReaders.h"
#include "tovifs/read/tests/RangeServer.h"
#include "tovifs/read/tests/RangeServerSource.h"
#include "tovifs/read/tests/ReadTestUtil.h"

namespace tovi {
namespace {

using tovi::testing::PatternByte;
using tovi::testing::RangeServer;

constexpr uint64_t kMiB = 1ull << 20;
constexpr uint64_t kObjectSize = 64 * kMiB;
constexpr uint64_t kChunk = 4 * kMiB;

std::string MakeObject(uint64_t size, uint64_t salt = 0) {
  std::string s(size, '\0');
  for (uint64_t i = 0; i < size; ++i)
    s[i] = PatternByte(i + salt);
  return s;
}

// Counts the bytes of `data` at object `offset` that differ from the object.
uint64_t Mismatches(const char* data, uint64_t offset, uint64_t length) {
  uint64_t bad = 0;
  for (uint64_t i = 0; i < length; ++i)
    bad += data[i] != PatternByte(offset + i);
  return bad;
}

// Streamers (and the token pools they hold) are made on the heap. A std::mutex ends without
// telling ThreadSanitizer, so two cases' streamers at one stack address would look like one
// object whose reader mutex and pool mutex were taken around the read budget's in both orders
// (a lock-order inversion no process can meet); freed heap memory starts afresh.
class ReadersTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new RangeServer(MakeObject(kObjectSize)); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override { server_->SetFaults({}); }

  std::shared_ptr<RangedChunkDownloader> Downloader(int32_t attempts = 32,
                                                    int64_t stall_timeout_ms = 500) {
    return std::make_shared<RangedChunkDownloader>(S3SourceOf(*server_, stall_timeout_ms),
                                                   CloudKind::kS3, attempts, 1, 5);
  }
  RemoteObjectInfo Info(uint64_t size = kObjectSize) {
    return ObjectInfoOf(*server_, size);
  }
  // An interleaved reader over the whole object with 64 tokens, started.
  struct Interleaved {
    std::shared_ptr<RangedChunkDownloader> downloader;
    DownloadTokenPool tokens;
    std::unique_ptr<InterleavedReader> reader;
  };
  std::unique_ptr<Interleaved> MakeInterleaved(uint64_t split_threshold = 0) {
    auto made = std::make_unique<Interleaved>();
    made->downloader = Downloader();
    made->tokens.Init(64, false);
    StreamingReaderOptions o;
    o.chunk_size = kChunk;
    o.split_threshold = split_threshold;
    made->reader = std::make_unique<InterleavedReader>(made->downloader, Info(), 0, kObjectSize,
                                                       &made->tokens, nullptr, o);
    made->reader->Start();
    return made;
  }
  StreamerOptions Options(uint32_t type) {
    StreamerOptions o;
    o.reader_type = type;
    o.download_threads = 8;
    o.chunk_size = kChunk;
    o.from_environment = false;
    return o;
  }

  static RangeServer* server_;
};

RangeServer* ReadersTest::server_ = nullptr;

TEST_F(ReadersTest, EveryReaderReadsTheObjectSequentially) {
  const uint32_t kTypes[] = {kClusterReader,  kInterleavedReader, kSkipAwareReader,
                             kHybridClstSkip, kHybridClstIlvd,    kDirectReader};
  std::vector<char> buffer(kMiB);
  for (uint32_t type : kTypes) {
    SCOPED_TRACE(ReaderTypeText(type));
    auto streamer = std::make_unique<RemoteObjectStreamer>(Downloader(), Info(), Options(type));
    uint64_t offset = 0;
    uint64_t bad = 0;
    for (;;) {
      const int64_t n = streamer->read(buffer.data(), buffer.size());
      ASSERT_GE(n, 0) << strerror(errno);
      if (n == 0)
        break;
      bad += Mismatches(buffer.data(), offset, static_cast<uint64_t>(n));
      offset += static_cast<uint64_t>(n);
    }
    EXPECT_EQ(offset, kObjectSize);
    EXPECT_EQ(bad, 0u);
  }
}

TEST_F(ReadersTest, RandomReadsReturnTheObjectsBytes) {
  std::mt19937_64 random(7);
  for (uint32_t type : {kHybridClstSkip, kDirectReader}) {
    SCOPED_TRACE(ReaderTypeText(type));
    auto streamer = std::make_unique<RemoteObjectStreamer>(Downloader(), Info(), Options(type));
    for (int i = 0; i < 150; ++i) {
      const uint64_t offset = random() % kObjectSize;
      const uint64_t length = 1 + random() % (300 * 1024);
      std::vector<char> buffer(length);
      const int64_t n = streamer->pread(buffer.data(), length, offset);
      ASSERT_EQ(n, static_cast<int64_t>(std::min(length, kObjectSize - offset)));
      ASSERT_EQ(Mismatches(buffer.data(), offset, static_cast<uint64_t>(n)), 0u) << offset;
    }
  }
  // The random reader: one download per request, exactly the range; a range the disk cache
  // (the tests' file-backed stand-in) holds is read from there, on a pool or not.
  testing::DiskCacheInstalled disk;
  for (uint64_t threads : {4, 0}) {
    SCOPED_TRACE(threads);
    RandomReader random_reader(Downloader(), Info(), threads);
    std::vector<char> buffer(4096);
    for (int i = 0; i < 50; ++i) {
      const uint64_t offset = random() % (kObjectSize - 4096);
      ASSERT_EQ(random_reader.Read(buffer.data(), offset, 4096, false), 4096);
      ASSERT_EQ(Mismatches(buffer.data(), offset, 4096), 0u);
      const int before = server_->Requests();
      ASSERT_EQ(random_reader.Read(buffer.data(), offset, 4096, false), 4096);
      ASSERT_EQ(Mismatches(buffer.data(), offset, 4096), 0u);
      ASSERT_EQ(server_->Requests(), before) << "read again at " << offset;
    }
  }
}

TEST_F(ReadersTest, FourInterleavedStreamsAndSkippingStreamsReadEveryByteOnce) {
  struct Case {
    uint32_t type;
    uint64_t step;  // bytes read, then skipped up to the next step
    uint64_t piece;
  };
  const Case kCases[] = {
      {kInterleavedReader, 256 * 1024, 256 * 1024},
      {kHybridClstIlvd, 256 * 1024, 256 * 1024},
      {kSkipAwareReader, 3 * kMiB, 512 * 1024},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(ReaderTypeText(c.type));
    auto downloader = Downloader();
    auto streamer = std::make_unique<RemoteObjectStreamer>(downloader, Info(), Options(c.type));
    std::vector<std::thread> streams;
    std::atomic<uint64_t> bad{0}, failed{0};
    const uint64_t quarter = kObjectSize / 4;
    for (int s = 0; s < 4; ++s) {
      streams.emplace_back([&, s] {
        std::vector<char> buffer(c.piece);
        for (uint64_t at = s * quarter; at < (s + 1) * quarter; at += c.step) {
          const int64_t n = streamer->pread(buffer.data(), c.piece, at);
          if (n != static_cast<int64_t>(c.piece)) {
            failed.fetch_add(1);
            return;
          }
          bad += Mismatches(buffer.data(), at, c.piece);
        }
      });
    }
    for (auto& t : streams)
      t.join();
    EXPECT_EQ(failed.load(), 0u);
    EXPECT_EQ(bad.load(), 0u);
    // Read-ahead follows each stream: no chunk is fetched many times over. Counted in bytes:
    // a chunk may come twice (the hybrid's cluster phase fetches it, and the streaming reader
    // again when the switch finds it unusable), and the cluster phase also fetches small
    // ranges round the streams' first reads, as many as their timing makes: less than a chunk
    // a stream. (On a loaded machine the hybrid took from 1.1 to just over 2 times the object.)
    EXPECT_LE(downloader->BytesReceived(), 2 * kObjectSize + 4 * kChunk);
  }
}

TEST_F(ReadersTest, SkipAwareReaderDropsChunksBehindTheGcDistance) {
  ClusterReaderOptions o = StreamingOptions(kSkipAwareReader, kChunk);
  o.gc_distance = 8 * kMiB;
  o.cache_chunks = 64;
  ClusterReader reader(Downloader(), Info(), o);
  std::vector<char> buffer(64 * 1024);
  for (uint64_t at = 0; at < kObjectSize; at += 2 * kMiB) {
    ASSERT_EQ(reader.Read(buffer.data(), at, buffer.size(), false), 65536);
    ASSERT_EQ(Mismatches(buffer.data(), at, buffer.size()), 0u);
  }
  EXPECT_GT(reader.DroppedBehind(), 0u);
  EXPECT_LE(reader.CachedChunks(), 8 / 4 + 1 + o.prefetch_chunks + 1);
}

TEST_F(ReadersTest, ClusterReaderKeepsWithinTheFilesShareAsItShrinks) {
  // A hybrid's cluster reader is made with the file's share of the read budget; when more
  // files stream later the share shrinks, and the reader's read-ahead and main cache follow
  // (the chunk it reads counts too).
  std::atomic<uint64_t> share{16};
  ClusterReaderOptions o = StreamingOptions(kClusterReader, kChunk);
  o.cache_chunks = 16;
  o.prefetch_chunks = 8;
  o.share = &share;
  ClusterReader reader(Downloader(), Info(), o);
  std::vector<char> buffer(kMiB);
  uint64_t at = 0;
  for (; at < kObjectSize / 2; at += kMiB) {
    ASSERT_EQ(reader.Read(buffer.data(), at, kMiB, false), static_cast<int64_t>(kMiB));
    ASSERT_EQ(Mismatches(buffer.data(), at, kMiB), 0u);
  }
  EXPECT_GT(reader.CachedChunks(), 2u);
  share.store(2);
  EXPECT_EQ(reader.CacheLimit(), 2u);
  for (; at < kObjectSize; at += kMiB) {
    ASSERT_EQ(reader.Read(buffer.data(), at, kMiB, false), static_cast<int64_t>(kMiB));
    ASSERT_EQ(Mismatches(buffer.data(), at, kMiB), 0u);
    if (at >= kObjectSize / 2 + 2 * kChunk) {
      EXPECT_LE(reader.CachedChunks(), 2u) << at;
    }
  }
}

// Reads [at, at + length) through a reader, every byte compared; false on a failed read.
bool ReadCompared(CloudReader& reader, uint64_t at, uint64_t length, uint64_t& bad) {
  std::vector<char> buffer(length);
  uint64_t done = 0;
  while (done < length) {
    const int64_t n = reader.Read(buffer.data() + done, at + done, length - done, false);
    if (n <= 0)
      return false;
    done += static_cast<uint64_t>(n);
  }
  bad += Mismatches(buffer.data(), at, length);
  return true;
}

TEST_F(ReadersTest, InterleavedReaderFollowsEachStreamWithASegmentOfItsOwn) {
  // Four streams, one per quarter, read in turns on one thread: each jump into another quarter
  // starts a segment there, and every chunk is downloaded once.
  auto made = MakeInterleaved();
  InterleavedReader& reader = *made->reader;
  const uint64_t quarter = kObjectSize / 4;
  const uint64_t piece = 192 * 1024;
  uint64_t bad = 0;
  for (uint64_t step = 0; step * piece < quarter; ++step) {
    for (uint64_t s = 0; s < 4; ++s) {
      const uint64_t at = s * quarter + step * piece;
      ASSERT_TRUE(ReadCompared(reader, at, std::min(piece, (s + 1) * quarter - at), bad)) << at;
    }
    if (step == 0) {
      EXPECT_EQ(reader.Segments(), 4u);
    }
  }
  EXPECT_EQ(bad, 0u);
  EXPECT_EQ(reader.DirectReads(), 0u);
  EXPECT_LE(made->downloader->Requests(), kObjectSize / kChunk + 2);
}

TEST_F(ReadersTest, FarJumpsStartStreamsAndReadsOffTheStreamsUsualLengthAreRandom) {
  auto made = MakeInterleaved(512 * 1024);
  InterleavedReader& reader = *made->reader;
  uint64_t bad = 0;
  auto read = [&](uint64_t at, uint64_t length) {
    EXPECT_TRUE(ReadCompared(reader, at, length, bad)) << at;
  };
  // 512 KiB past the furthest read continues the stream; one byte further starts another.
  read(0, 4096);
  read(4096 + 512 * 1024, 4096);
  EXPECT_EQ(reader.Segments(), 1u);
  const uint64_t furthest = 4096 + 512 * 1024 + 4096;
  read(furthest + 512 * 1024 + 1, 4096);
  EXPECT_EQ(reader.Segments(), 2u);
  // Streams of 1 MiB at 16, 17 and 18 MiB: two cut segments read to their end set the grid.
  read(16 * kMiB, 4096);
  read(17 * kMiB, 4096);
  EXPECT_EQ(reader.Segments(), 4u);
  read(16 * kMiB + 4096, kMiB - 4096);
  EXPECT_EQ(reader.Segments(), 3u);
  EXPECT_EQ(reader.EstimatedSegmentSize(), 0u);  // a length counts from its second time
  read(18 * kMiB, 4096);
  read(17 * kMiB + 4096, kMiB - 4096);
  EXPECT_EQ(reader.Segments(), 3u);
  EXPECT_EQ(reader.EstimatedSegmentSize(), kMiB);
  // A far jump off the grid is read directly; one onto it starts a stream.
  read(30 * kMiB + 4096, 4096);
  EXPECT_EQ(reader.DirectReads(), 1u);
  EXPECT_EQ(reader.Segments(), 3u);
  read(40 * kMiB, 4096);
  EXPECT_EQ(reader.Segments(), 4u);
  EXPECT_EQ(reader.DirectReads(), 1u);
  EXPECT_EQ(bad, 0u);
  // The diagnostic tree text has a line per live segment, in offset order.
  const std::string tree = reader.TreeText();
  EXPECT_EQ(std::count(tree.begin(), tree.end(), '\n'), 5);
  EXPECT_NE(tree.find("\n18874368 (18MiB) - 41943039(40MiB)  size: 22MiB   :  [18874368,41943039]"),
            std::string::npos)
      << tree;
}

TEST_F(ReadersTest, SkipAwareReaderCountsSkipsAsReadAndDropsChunksBehindTheGcDistance) {
  auto downloader = Downloader();
  DownloadTokenPool tokens;
  tokens.Init(8, false);
  StreamingReaderOptions o;
  o.chunk_size = kChunk;
  o.gc_threshold = 8 * kMiB;
  o.follow_chunks = 4;
  SkipAwareReader reader(downloader, Info(), 0, kObjectSize, &tokens, nullptr, o);
  reader.Start();
  uint64_t bad = 0;
  // 64 KiB read every 2 MiB: a skip inside the stream; at 12 MiB a jump of 24 MiB leaves
  // prefetched chunks behind, which the reader drops once it is far enough ahead.
  for (uint64_t at = 0; at < kObjectSize; at += at == 12 * kMiB ? 24 * kMiB : 2 * kMiB)
    ASSERT_TRUE(ReadCompared(reader, at, 64 * 1024, bad)) << at;
  EXPECT_EQ(bad, 0u);
  EXPECT_GT(reader.DroppedBehind(), 0u);
  // What is left lies within the GC distance and the window of the last requests, plus the
  // read-ahead of the tokens.
  EXPECT_LE(reader.Cache().Size(), (8 + 20) * kMiB / kChunk + 8);
  EXPECT_EQ(reader.DirectReads(), 0u);
  // Skipped chunks were released, never downloaded twice.
  EXPECT_LE(downloader->Requests(), kObjectSize / kChunk);
}

TEST_F(ReadersTest, SkipAwareReaderReadsJumpsPastTheRandomLimitFromTheColdCacheOrDirectly) {
  // The forward jumps of the last requests past the limit (20 MiB here, 256 MiB by default)
  // make reads random: the cold cache serves the chunks it holds, in place, and the rest are
  // read directly, never waiting for read-ahead.
  auto downloader = Downloader();
  ColdCacheSettings settings;
  settings.chunk_size = kChunk;
  auto cold = std::make_shared<ColdCache>(8, nullptr, Info(), settings);
  std::shared_ptr<Chunk> held = MakeCloudChunk(CloudKind::kS3, 1, 10 * kChunk, kChunk,
                                               std::make_shared<LXStreamErrorHandler>());
  downloader->FetchChunk(held, Info());
  ASSERT_TRUE(held->IsComplete());
  cold->Insert(10, held);
  DownloadTokenPool tokens;
  tokens.Init(8, false);
  StreamingReaderOptions o;
  o.chunk_size = kChunk;
  o.random_jump_limit = 20 * kMiB;
  SkipAwareReader reader(downloader, Info(), 0, kObjectSize, &tokens, cold, o);
  reader.Start();
  uint64_t bad = 0;
  ASSERT_TRUE(ReadCompared(reader, 0, 64 * 1024, bad));
  ASSERT_TRUE(ReadCompared(reader, 12 * kMiB, 64 * 1024, bad));
  EXPECT_EQ(reader.DirectReads(), 0u);
  // 24 MiB of jumps: random; the cold cache does not hold the chunk.
  ASSERT_TRUE(ReadCompared(reader, 24 * kMiB, 64 * 1024, bad));
  EXPECT_EQ(reader.DirectReads(), 1u);
  EXPECT_EQ(reader.ColdCacheReads(), 0u);
  // It holds this one.
  ASSERT_TRUE(ReadCompared(reader, 10 * kChunk + 100, 64 * 1024, bad));
  EXPECT_EQ(reader.ColdCacheReads(), 1u);
  EXPECT_EQ(reader.DirectReads(), 1u);
  EXPECT_TRUE(cold->ContainsOffset(10 * kChunk));  // read in place, not taken out
  EXPECT_EQ(bad, 0u);
}

TEST_F(ReadersTest, AzureChunksAreFilledFromTheColdAndTheDiskCacheBeforeTheCloud) {
  // An Azure chunk (of a streaming reader's cache) that the cold cache or the disk cache (the
  // tests' file-backed stand-in) holds is filled from there, with no request to the server.
  struct Case {
    const char* name;
    bool cold;
  };
  const Case kCases[] = {{"cold cache", true}, {"disk cache", false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    testing::DiskCacheInstalled disk;
    auto downloader = Downloader();
    ColdCacheSettings settings;
    settings.chunk_size = kChunk;
    auto cold = std::make_shared<ColdCache>(8, nullptr, Info(), settings);
    std::shared_ptr<Chunk> held = MakeCloudChunk(CloudKind::kS3, 1, 2 * kChunk, kChunk,
                                                 std::make_shared<LXStreamErrorHandler>());
    downloader->FetchChunk(held, Info());
    ASSERT_TRUE(held->IsComplete());
    if (c.cold) {
      cold->Insert(2, held);
    } else {
      std::vector<char> bytes(kChunk);
      ASSERT_EQ(held->read(bytes.data(), 2 * kChunk, kChunk), static_cast<int64_t>(kChunk));
      ASSERT_TRUE(disk.disk().Insert(bytes.data(), 2 * kChunk, kChunk, false));
    }
    const int before = server_->Requests();
    auto chunk = std::make_shared<AZChunk>(7, 2 * kChunk, kChunk,
                                           std::make_shared<AZErrorHandler>(), nullptr);
    downloader->FetchChunkViaCaches(chunk, Info(), c.cold ? cold : nullptr);
    ASSERT_TRUE(chunk->IsComplete());
    EXPECT_EQ(server_->Requests(), before);
    std::vector<char> buffer(kChunk);
    ASSERT_EQ(chunk->read(buffer.data(), 2 * kChunk, kChunk), static_cast<int64_t>(kChunk));
    EXPECT_EQ(Mismatches(buffer.data(), 2 * kChunk, kChunk), 0u);
  }
}

TEST_F(ReadersTest, AStreamStartedInsideAChunkBelowTheReadersStartKeepsReadingAhead) {
  // A hybrid's streaming reader starts where the cluster reader's read-ahead ended, and the
  // reads may come from further back: the stream there starts inside a chunk with one borrowed
  // token (the first segment holds the rest). The bytes of that chunk before it count as read,
  // so the chunk gives its token back once read and the stream goes on by itself; before, it
  // waited for a chunk never scheduled and fell into random mode.
  struct Case {
    const char* name;
    bool skip_aware;
  };
  const Case kCases[] = {{"skip-aware", true}, {"interleaved", false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto downloader = Downloader();
    DownloadTokenPool tokens;
    tokens.Init(2, false);
    StreamingReaderOptions o;
    o.chunk_size = kChunk;
    o.follow_chunks = 4;
    const uint64_t start = 12 * kChunk;
    std::unique_ptr<InterleavedReader> reader;
    if (c.skip_aware) {
      reader = std::make_unique<SkipAwareReader>(downloader, Info(), start, kObjectSize, &tokens,
                                                 nullptr, o);
    } else {
      reader = std::make_unique<InterleavedReader>(downloader, Info(), start, kObjectSize,
                                                   &tokens, nullptr, o);
    }
    reader->Start();
    uint64_t bad = 0;
    const uint64_t from = 8 * kChunk + kChunk / 2;
    for (uint64_t at = from; at < start + 2 * kChunk; at += kMiB)
      ASSERT_TRUE(ReadCompared(*reader, at, kMiB, bad)) << at;
    EXPECT_EQ(bad, 0u);
    EXPECT_FALSE(reader->RandomMode());
    EXPECT_EQ(reader->DirectReads(), 0u);
  }
}

// An interleaved reader over a 12 MiB view of the object (three chunks), every chunk scheduled
// at the start. Reads are compared byte for byte.
class InterleavedRandomModeTest : public ReadersTest {
 protected:
  static constexpr uint64_t kViewSize = 3 * kChunk;

  // `split_threshold` 0: the process's TOVI_SPLIT.
  void Make(uint64_t tokens, uint64_t split_threshold = 0) {
    downloader_ = Downloader();
    tokens_.Init(tokens, false);
    reader_ = std::make_unique<InterleavedReader>(downloader_, Info(kViewSize), 0, kViewSize,
                                                  &tokens_, nullptr, Options(split_threshold));
    reader_->Start();
  }
  static StreamingReaderOptions Options(uint64_t split_threshold) {
    StreamingReaderOptions o;
    o.chunk_size = kChunk;
    o.threads = 4;
    o.split_threshold = split_threshold;
    return o;
  }
  // Reads and compares; returns the downloads the read started.
  uint64_t ReadCounting(uint64_t at, uint64_t length) {
    const uint64_t before = downloader_->Requests();
    uint64_t bad = 0;
    EXPECT_TRUE(ReadCompared(*reader_, at, length, bad)) << at;
    EXPECT_EQ(bad, 0u) << at;
    return downloader_->Requests() - before;
  }

  std::shared_ptr<RangedChunkDownloader> downloader_;
  DownloadTokenPool tokens_;
  std::unique_ptr<InterleavedReader> reader_;
};

TEST_F(InterleavedRandomModeTest, SixCountedDirectReadsInARowSwitchToRandomReads) {
  Make(64);
  // Chunks 0 and 1 read out (released); one byte at the end of chunk 2 waits for the last
  // download, so from here on every download is one that a read below started.
  for (uint64_t at = 0; at < 2 * kChunk; at += kMiB)
    ReadCounting(at, kMiB);
  ReadCounting(kViewSize - 1, 1);
  EXPECT_EQ(downloader_->Requests(), 3u);
  // Reads behind the stream, in released chunks: each is one download.
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(ReadCounting(i * 300000, 4096), 1u);
  EXPECT_EQ(reader_->CountedDirectReads(), 5u);
  EXPECT_FALSE(reader_->RandomMode());
  // A read the segment serves from chunk 2 (no download) starts the count again.
  EXPECT_EQ(ReadCounting(2 * kChunk, 4096), 0u);
  EXPECT_EQ(reader_->CountedDirectReads(), 0u);
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(ReadCounting(kChunk + i * 300000, 4096), 1u);
  EXPECT_FALSE(reader_->RandomMode());
  EXPECT_EQ(reader_->GetTransitionOffset(0), 0u);
  EXPECT_EQ(ReadCounting(kChunk + 5 * 300000, 4096), 1u);
  EXPECT_TRUE(reader_->RandomMode());
  EXPECT_EQ(reader_->GetTransitionOffset(0), 1u);
  // Random mode: the bytes chunk 2 still holds are downloaded again, one download per read,
  // the whole read in one (not cut at the chunk's end).
  const uint64_t bytes = downloader_->BytesReceived();
  EXPECT_EQ(ReadCounting(2 * kChunk + 8192, 4096), 1u);
  EXPECT_EQ(ReadCounting(2 * kChunk - 1000, 5000), 1u);
  EXPECT_EQ(downloader_->BytesReceived() - bytes, 9096u);
  EXPECT_EQ(reader_->Cache().Size(), 1u);
}

TEST_F(InterleavedRandomModeTest, AFailedChunkFailsTheReadAndSwitchesToRandomReads) {
  // FAULT: every answer is cut after 100 body bytes, so chunk 0 cannot be had.
  RangeServer::Faults faults;
  faults.cut_after = 100;
  faults.cut_requests = 1 << 20;
  server_->SetFaults(faults);
  Make(64);
  std::vector<char> buffer(4096);
  EXPECT_EQ(reader_->Read(buffer.data(), 0, buffer.size(), false), -1);
  EXPECT_TRUE(reader_->RandomMode());
  EXPECT_EQ(reader_->GetTransitionOffset(0), 1u);
  // The reader stays failed: its owner makes a new one.
  EXPECT_EQ(reader_->Read(buffer.data(), kChunk, buffer.size(), false), -1);
  reader_.reset();
  server_->SetFaults({});
}

// The read path's clock, stepped by hand.
std::atomic<int64_t> g_test_now{1000000000};
int64_t TestNow() {
  return g_test_now.load();
}
struct ManualReadClock {
  ManualReadClock() { SetReadClockForTesting(&TestNow); }
  ~ManualReadClock() { SetReadClockForTesting(nullptr); }
  void Advance(int64_t ns) { g_test_now.fetch_add(ns); }
};

TEST_F(InterleavedRandomModeTest, AReadThatReadAheadDoesNotReachInTwoSecondsReadsRandomly) {
  // One token: chunk 0 alone is scheduled. A read in chunk 1 still continues the stream (the
  // split threshold spans the view), so it waits for read-ahead, which only the end of chunk 0
  // would move on; after 2 s it reads directly and the reader reads randomly from then on.
  Make(1, kViewSize);
  ReadCounting(0, 4096);
  EXPECT_EQ(ReadCounting(kChunk, 4096), 1u);
  EXPECT_TRUE(reader_->RandomMode());
  EXPECT_EQ(reader_->GetTransitionOffset(0), 1u);
  // Chunk 0 is in the cache, but random mode downloads it again.
  EXPECT_EQ(ReadCounting(65536, 4096), 1u);
}

TEST_F(InterleavedRandomModeTest, AReadWaitingForReadAheadIsServedWhenItArrives) {
  Make(1, kViewSize);
  ReadCounting(0, kChunk - 4096);
  std::thread waiter([&] { ReadCounting(kChunk, 4096); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // The end of chunk 0 gives its token back, and read-ahead schedules chunk 1.
  ReadCounting(kChunk - 4096, 4096);
  waiter.join();
  EXPECT_FALSE(reader_->RandomMode());
  EXPECT_EQ(reader_->DirectReads(), 0u);
  EXPECT_EQ(downloader_->Requests(), 2u);
}

// The starvation rule: an offset asked again and again, where nothing held the bytes, is
// starved once 501 ms have passed with no byte served by the segments meanwhile.
struct StarvationProbe : InterleavedReader {
  using InterleavedReader::InterleavedReader;
  using InterleavedReader::IsStarved;
};

TEST_F(InterleavedRandomModeTest, AnOffsetAskedAgainForHalfASecondWithNothingServedIsStarved) {
  constexpr int64_t kMs = 1000000;
  struct Case {
    const char* name;
    int64_t wait_ns;      // between the two questions
    bool served_between;  // a read the segment serves comes in between
    bool starved;
  };
  const Case kCases[] = {
      {"asked again 501 ms later", 501 * kMs, false, true},
      {"asked again 500 ms later", 500 * kMs, false, false},
      {"bytes served meanwhile", 600 * kMs, true, false},
  };
  ManualReadClock clock;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    tokens_.Init(64, false);
    StarvationProbe probe(Downloader(), Info(kViewSize), 0, kViewSize, &tokens_, nullptr,
                          Options(0));
    probe.Start();
    EXPECT_FALSE(probe.IsStarved(kChunk));
    clock.Advance(c.wait_ns);
    if (c.served_between) {
      uint64_t bad = 0;
      EXPECT_TRUE(ReadCompared(probe, 8192, 4096, bad));
    }
    EXPECT_EQ(probe.IsStarved(kChunk), c.starved);
  }
}

TEST(StreamingReaderSettingsTest, StarvationDetectionAndDiagnosticsFollowTheEnvironment) {
  struct Case {
    const char* starved;  // null: unset
    bool detection;
  };
  const Case kCases[] = {{"off", false}, {"OFF0", false}, {"10", false}, {"0", false},
                         {"Off", true},  {"no", true},    {nullptr, true}};
  auto downloader = std::make_shared<RangedChunkDownloader>(nullptr, CloudKind::kS3);
  RemoteObjectInfo info;
  info.size = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.starved ? c.starved : "(unset)");
    if (c.starved != nullptr)
      setenv("TOVI_STARVED", c.starved, 1);
    else
      unsetenv("TOVI_STARVED");
    setenv("TOVI_DIAG", "", 1);
    InterleavedReader reader(downloader, info, 0, 0, nullptr, nullptr, {});
    reader.Start();
    EXPECT_EQ(reader.StarvationDetection(), c.detection);
    EXPECT_TRUE(reader.Diagnostics());
  }
  unsetenv("TOVI_STARVED");
  unsetenv("TOVI_DIAG");
}

// The main cache of a cluster reader: chunk i of the object at i * kChunk, read whole.
class MainCacheTest : public ReadersTest {
 protected:
  ClusterReaderOptions Small(uint64_t cache, uint64_t prefetch) {
    ClusterReaderOptions o;
    o.chunk_size = kChunk;
    o.cache_chunks = cache;
    o.prefetch_chunks = prefetch;
    o.streams = 1;
    o.threads = 4;
    return o;
  }
  void ReadChunk(ClusterReader& reader, uint64_t index) {
    std::vector<char> buffer(kChunk);
    ASSERT_EQ(reader.Read(buffer.data(), index * kChunk, kChunk, false),
              static_cast<int64_t>(kChunk));
    ASSERT_EQ(Mismatches(buffer.data(), index * kChunk, kChunk), 0u) << "chunk " << index;
  }
};

TEST_F(MainCacheTest, EvictsToItsLimitButNeverAChunkInUse) {
  // Chunk 9's answer is held back (a FAULT of the server's): a read waits in it while others
  // come and go.
  ClusterReader reader(Downloader(32, 60000), Info(), Small(2, 0));
  server_->Hold(9 * kChunk);
  std::thread waiting([&] { ReadChunk(reader, 9); });
  for (int i = 0; i < 5000 && reader.CachedChunks() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  for (uint64_t i = 0; i < 4; ++i)
    ReadChunk(reader, i);
  // A chunk's download task lets go of it a moment after its bytes are in, and a chunk still
  // held is never evicted; each read trims again, so reads of chunk 3 (hits) bring the cache
  // down to chunk 9 and the last one read.
  char byte = 0;
  for (int i = 0; i < 5000 && reader.CachedChunks() != 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(reader.Read(&byte, 3 * kChunk, 1, false), 1);
  }
  EXPECT_EQ(reader.CachedChunks(), 2u);
  server_->Release();
  waiting.join();
  const int before = server_->Requests();
  ReadChunk(reader, 9);  // never dropped, so not fetched again
  EXPECT_EQ(server_->Requests(), before);
  ReadChunk(reader, 5);
  for (int i = 0; i < 5000 && reader.CachedChunks() != 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(reader.Read(&byte, 5 * kChunk, 1, false), 1);
  }
  EXPECT_EQ(reader.CachedChunks(), 2u);
}

TEST_F(MainCacheTest, AChunkStillDownloadingGoesToTheColdCacheAndIsServedFromThere) {
  // Chunk 9's answer is held back (a FAULT of the server's) while a read waits in it; reads of
  // other chunks push it out of a main cache of one chunk. With a cold cache it goes there,
  // its download going on: the waiting read gets its bytes, and a later read takes the chunk
  // back without fetching it again.
  ColdCacheSettings settings;
  settings.chunk_size = kChunk;
  auto cold = std::make_shared<ColdCache>(8, nullptr, Info(), settings);
  ClusterReader reader(Downloader(32, 60000), Info(), Small(1, 0), nullptr, cold);
  server_->Hold(9 * kChunk);
  std::thread waiting([&] { ReadChunk(reader, 9); });
  for (int i = 0; i < 60000 && reader.CachedChunks() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(reader.CachedChunks(), 1u) << "the read of chunk 9 never began";
  ReadChunk(reader, 3);
  EXPECT_TRUE(cold->ContainsOffset(9 * kChunk)) << "the downloading chunk stayed in the reader";
  server_->Release();
  waiting.join();
  // Its download ends in the cold cache (a moment after the waiting read had its bytes).
  for (int i = 0; i < 60000; ++i) {
    std::shared_ptr<Chunk> kept = cold->Lookup(9);
    if (kept == nullptr || kept->IsComplete())
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const int before = server_->Requests();
  ReadChunk(reader, 9);
  EXPECT_EQ(server_->Requests(), before);
  EXPECT_FALSE(cold->ContainsOffset(9 * kChunk)) << "not taken back from the cold cache";
}

TEST_F(MainCacheTest, ChunksHandedToTheColdCacheAreStillFilledAfterTheirReaderWent) {
  // A Google reader downloads on a pool of its own, one worker here, which the held answer for
  // chunk 9 (a FAULT of the server's) keeps busy while chunk 5's download waits in the queue.
  // Both go to the cold cache at the switch, and the reader goes: the queued download still
  // runs, so the next reader finds chunk 5 whole instead of waiting in it for good.
  ColdCacheSettings settings;
  settings.chunk_size = kChunk;
  auto cold = std::make_shared<ColdCache>(8, nullptr, Info(), settings);
  ClusterReaderOptions o = Small(8, 0);
  o.threads = 1;
  auto downloader =
      std::make_shared<RangedChunkDownloader>(S3SourceOf(*server_, 60000), CloudKind::kGS, 32, 1, 5);
  auto reader = std::make_shared<ClusterReader>(downloader, Info(), o, nullptr, cold);
  server_->Hold(9 * kChunk);
  EXPECT_TRUE(reader->PrefetchRegion(9 * kChunk, kChunk));
  EXPECT_TRUE(reader->PrefetchRegion(5 * kChunk, kChunk));
  reader->SwitchToSequential(0);
  EXPECT_EQ(reader->HandedOver(), 2u);
  // The reader's end waits for its worker, which waits for the held answer.
  std::thread going([r = std::move(reader)]() mutable { r.reset(); });
  server_->Release();
  going.join();
  bool complete = false;
  for (int i = 0; i < 60000 && !complete; ++i) {
    std::shared_ptr<Chunk> kept = cold->Lookup(5);
    complete = kept != nullptr && kept->IsComplete();
    if (!complete)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(complete) << "chunk 5 was left incomplete in the cold cache";
  ClusterReader next(downloader, Info(), Small(8, 0), nullptr, cold);
  ReadChunk(next, 5);
}

// The process-wide cold cache manager for one test, with a budget of `chunks`.
class ColdCacheManagerScope {
 public:
  explicit ColdCacheManagerScope(const char* chunks) {
    setenv("TOVI_COLD_CACHE", chunks, 1);
    ColdCacheManager::Create();
  }
  ~ColdCacheManagerScope() {
    ColdCacheManager::Destroy();
    unsetenv("TOVI_COLD_CACHE");
  }
};

TEST_F(MainCacheTest, AReaderOfItsOwnLeavesItsChunksInTheFilesColdCache) {
  ColdCacheManagerScope scope("16");
  ASSERT_NE(ColdCacheManager::Instance(), nullptr);
  const uint64_t b = ReadPathChunkSize();
  ClusterReaderOptions o = Small(8, 0);
  o.chunk_size = b;
  auto downloader = Downloader();
  auto read_whole = [&](ClusterReader& reader, uint64_t index) {
    std::vector<char> buffer(b);
    uint64_t got = 0;
    while (got < b) {
      const int64_t n = reader.Read(buffer.data() + got, index * b + got, b - got, false);
      ASSERT_GT(n, 0) << "chunk " << index;
      got += static_cast<uint64_t>(n);
    }
    EXPECT_EQ(Mismatches(buffer.data(), index * b, b), 0u) << "chunk " << index;
  };
  auto first = std::make_shared<ClusterReader>(downloader, Info(), o);
  for (uint64_t i = 0; i < 3; ++i)
    read_whole(*first, i);
  first.reset();
  std::shared_ptr<ColdCache> cold = ColdCacheManager::Instance()->GetColdCache(Info());
  ASSERT_NE(cold, nullptr);
  EXPECT_EQ(cold->Size(), 3u);

  // The next reader of the same version takes them back without asking the server again.
  const int before = server_->Requests();
  ClusterReader next(downloader, Info(), o);
  for (uint64_t i = 0; i < 3; ++i)
    read_whole(next, i);
  EXPECT_EQ(server_->Requests(), before);

  // Another version of the object under the same path finds none of them.
  RemoteObjectInfo other = Info();
  other.etag = "\"v2\"";
  EXPECT_EQ(ColdCacheManager::Instance()->GetColdCache(other)->Size(), 0u);
}

TEST_F(MainCacheTest, EachCloudsReaderMakesTheChunksOfItsCloud) {
  // Every case reads through the test's range server; the kind only decides the reader's make.
  struct Case {
    CloudKind kind;
    int32_t chunk_kind;
  };
  const Case kCases[] = {
      {CloudKind::kS3, kS3ChunkKind},
      {CloudKind::kGS, kGSChunkKind},
      {CloudKind::kAZ, kAZChunkKind},
  };
  constexpr uint64_t b = 8 * kMiB;  // an Azure reader's chunk whatever it is asked for
  for (const Case& c : kCases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    ColdCacheSettings settings;
    settings.chunk_size = b;
    auto cold = std::make_shared<ColdCache>(8, nullptr, Info(), settings);
    ClusterReaderOptions o = Small(8, 0);
    o.chunk_size = b;
    auto downloader =
        std::make_shared<RangedChunkDownloader>(S3SourceOf(*server_, 60000), c.kind, 32, 1, 5);
    auto reader = std::make_shared<ClusterReader>(downloader, Info(), o, nullptr, cold);
    std::vector<char> buffer(b);
    uint64_t got = 0;
    while (got < b) {
      const int64_t n = reader->Read(buffer.data() + got, b + got, b - got, false);
      ASSERT_GT(n, 0);
      got += static_cast<uint64_t>(n);
    }
    EXPECT_EQ(Mismatches(buffer.data(), b, b), 0u);
    // The reader's end leaves its chunk in the cold cache, where its make shows.
    reader.reset();
    std::shared_ptr<Chunk> kept = cold->Lookup(1);
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(kept->Underlying()->GetKind(), c.chunk_kind);
    EXPECT_TRUE(kept->IsComplete());
  }
}

TEST_F(MainCacheTest, TheNextReaderStartsOnAChunkOfTheColdCacheOrAtTheReadItself) {
  struct Case {
    const char* name;
    uint64_t size;      // of the object as the reader knows it
    uint64_t chunks;    // read from the start before the switch
    uint64_t expected;  // what a read at kAsking learns after the switch
  };
  constexpr uint64_t kAsking = 12345;
  const Case kCases[] = {
      // The handed-over run ends on a chunk: the next reader starts there.
      {"run ending on a chunk", kObjectSize, 2, 2 * kChunk},
      // It ends at the object's end, inside a chunk: the next reader starts at the read.
      {"run ending inside the object's last chunk", 2 * kChunk + 100, 3, kAsking},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ColdCacheSettings settings;
    settings.chunk_size = kChunk;
    auto cold = std::make_shared<ColdCache>(8, nullptr, Info(c.size), settings);
    ClusterReader reader(Downloader(), Info(c.size), Small(8, 0), nullptr, cold);
    std::vector<char> buffer(kChunk);
    for (uint64_t i = 0; i < c.chunks; ++i) {
      const uint64_t want = std::min(kChunk, c.size - i * kChunk);
      uint64_t got = 0;
      while (got < want) {
        const int64_t n = reader.Read(buffer.data(), i * kChunk + got, want - got, false);
        ASSERT_GT(n, 0);
        got += static_cast<uint64_t>(n);
      }
    }
    EXPECT_EQ(reader.GetTransitionOffset(kAsking), 0u);
    reader.SwitchToSequential(0);
    EXPECT_EQ(reader.GetTransitionOffset(kAsking), c.expected);
  }
}

TEST_F(MainCacheTest, PrefetchedRegionsAreOneDownloadEachAndShareTheEntryOfTheirChunk) {
  ClusterReader reader(Downloader(), Info(), Small(8, 0));
  const int before = server_->Requests();
  // Across the end of chunk 0, then a second region starting in chunk 0.
  ASSERT_TRUE(reader.PrefetchRegion(kChunk - 100 * 1024, 300 * 1024));
  ASSERT_TRUE(reader.PrefetchRegion(kMiB, 64 * 1024));
  EXPECT_FALSE(reader.PrefetchRegion(kMiB + 10, 10)) << "a region the cache holds";
  EXPECT_EQ(reader.CachedChunks(), 1u);
  uint64_t bad = 0;
  ASSERT_TRUE(ReadCompared(reader, kChunk - 100 * 1024, 300 * 1024, bad));
  ASSERT_TRUE(ReadCompared(reader, kMiB, 64 * 1024, bad));
  EXPECT_EQ(bad, 0u);
  EXPECT_EQ(server_->Requests(), before + 2);
}

TEST_F(MainCacheTest, ReturningEvictionsGrowTheLimitUpToTwiceTheConfiguredSize) {
  ClusterReader reader(Downloader(), Info(), Small(4, 0));
  for (int round = 0; round < 3; ++round) {
    for (uint64_t i = 0; i < 6; ++i)
      ReadChunk(reader, i);
  }
  EXPECT_EQ(reader.CacheLimit(), 6u);  // room for the working set
  const int before = server_->Requests();
  for (uint64_t i = 0; i < 6; ++i)
    ReadChunk(reader, i);
  EXPECT_EQ(server_->Requests(), before);
  for (int round = 0; round < 4; ++round) {
    for (uint64_t i = 0; i < 16; ++i)
      ReadChunk(reader, i);
  }
  EXPECT_LE(reader.CacheLimit(), 8u);
  EXPECT_GE(reader.CacheLimit(), 7u);
  EXPECT_LE(reader.CachedChunks(), reader.CacheLimit());
}

// The reader's own counters (TOVI_CACHE_STATS); a chunk of the cold cache taken back as it is
// (moved, not copied, and counted in the cold cache's hit rate); and a read that continues a
// stream inside a chunk no entry holds, kept as one entry of the chunk's head and the rest.
TEST_F(MainCacheTest, CountsReadsTakesColdChunksBackAndKeepsAStreamsChunkAsOneEntry) {
  setenv("TOVI_CACHE_STATS", "1", 1);
  ColdCacheSettings settings;
  settings.chunk_size = kChunk;
  auto cold = std::make_shared<ColdCache>(8, nullptr, Info(), settings);
  {
    ClusterReader first(Downloader(), Info(), Small(1, 0), nullptr, cold);
    ReadChunk(first, 5);
    ReadChunk(first, 6);
    // Chunk 5 leaves for the cold cache at a trim once its download task has let go of it.
    char byte = 0;
    for (int i = 0; i < 5000 && !cold->ContainsOffset(5 * kChunk); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      ASSERT_EQ(first.Read(&byte, 6 * kChunk, 1, false), 1);
    }
    ASSERT_TRUE(cold->ContainsOffset(5 * kChunk));
  }
  ClusterReader second(Downloader(), Info(), Small(4, 0), nullptr, cold);
  ASSERT_NE(second.Statistics(), nullptr);
  const int before = server_->Requests();
  ReadChunk(second, 5);
  EXPECT_EQ(server_->Requests(), before);
  EXPECT_FALSE(cold->ContainsOffset(5 * kChunk)) << "the chunk was copied, not moved";
  EXPECT_GT(cold->WindowEntries(), 0u) << "the cold cache heard of no access";
  ReadChunk(second, 5);
  const CacheCounters& counts = second.Statistics()->Counters();
  EXPECT_EQ(counts.reads[kTierColdCache].load(), 1u);
  EXPECT_EQ(counts.reads[kTierHotCache].load(), 1u);
  EXPECT_EQ(counts.promotions[kTierColdCache - 1].load(), 1u);
  EXPECT_NE(second.Statistics()->ReportLine(), "");

  ClusterReader third(Downloader(), Info(), Small(8, 0));
  std::vector<char> buffer(kMiB);
  const uint64_t before_chunk = 10 * kChunk - kMiB / 2;  // a random read: the chunk's tail
  ASSERT_EQ(third.Read(buffer.data(), before_chunk, kMiB / 2, false),
            static_cast<int64_t>(kMiB / 2));
  EXPECT_EQ(Mismatches(buffer.data(), before_chunk, kMiB / 2), 0u);
  const uint64_t inside = 10 * kChunk + 64 * 1024;  // continues it, 64 KiB into chunk 10
  ASSERT_EQ(third.Read(buffer.data(), inside, 600 * 1024, false), 600 * 1024);
  EXPECT_EQ(Mismatches(buffer.data(), inside, 600 * 1024), 0u);
  EXPECT_TRUE(third.HoldsWholeChunk(10)) << "head and rest are separate entries";
  EXPECT_EQ(third.CachedChunks(), 2u);
  ReadChunk(third, 10);  // the head's bytes too, from the same entry
  EXPECT_EQ(third.CachedChunks(), 2u);
  const int after_stream = server_->Requests();
  ReadChunk(third, 10);
  EXPECT_EQ(server_->Requests(), after_stream);
  EXPECT_EQ(third.Statistics()->Counters().reads[kTierCloud].load(), 2u);
  unsetenv("TOVI_CACHE_STATS");
}

TEST_F(MainCacheTest, PrefetchedChunksStayUntilReadOrEvicted) {
  ClusterReader reader(Downloader(), Info(), Small(4, 2));
  const int start = server_->Requests();
  ReadChunk(reader, 0);
  ReadChunk(reader, 1);  // a stream: chunks 2 and 3 are fetched ahead
  for (int i = 0; i < 2000 && server_->Requests() < start + 4; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // their downloads end
  // Other reads push the cache past its limit: what was read goes, the prefetched chunks stay.
  for (uint64_t i : {10, 12, 14})
    ReadChunk(reader, i);
  const int before = server_->Requests();
  ReadChunk(reader, 3);
  ReadChunk(reader, 2);
  EXPECT_EQ(server_->Requests(), before);
  // Once read they are ordinary chunks again, evicted in their turn.
  for (uint64_t i : {5, 7, 9, 11})
    ReadChunk(reader, i);
  EXPECT_EQ(reader.CachedChunks(), 4u);
}

TEST_F(MainCacheTest, StrideDetectorPrefetchesTheChunksThatComeNext) {
  // 1 MiB reads at the start of the chunks listed (a quarter chunk each: three repeats start a
  // prefetch). `next` is the chunk the detector should have queued after the last read: the
  // main cache holds it whole, and it reads as the object.
  struct Case {
    const char* name;
    int stride_prefetch;
    std::vector<uint64_t> chunks;
    uint64_t prefetched;  // chunks the prefetchers queued
    uint64_t next;
  };
  const Case kCases[] = {
      {"off", 0, {0, 1, 2, 3, 4}, 0, 0},
      {"off, strided", 0, {0, 3, 6, 9, 12}, 0, 0},
      // The third stride of 1 (read in chunk 3) queues chunk 4.
      {"sequential run", 1, {0, 1, 2, 3}, 1, 4},
      // Stride 3 repeated three times queues chunk 12; the fourth stride finds the cycle test's
      // start-up zeros and continues with the newest strides (chunk 15).
      {"constant stride", 1, {0, 3, 6, 9}, 1, 12},
      {"constant stride, then the cycle", 1, {0, 3, 6, 9, 12}, 2, 15},
      // Strides 1, 2, 1, 2: the cycle of two; after chunk 6 comes chunk 7.
      {"repeating strides", 1, {0, 1, 3, 4, 6}, 1, 7},
      // The same chunk again, or a jump past 10 chunks, resets the detector.
      {"reset by a repeat", 1, {0, 1, 2, 2, 3}, 0, 0},
      {"reset by a far jump", 1, {0, 1, 2, 14, 15}, 0, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ClusterReaderOptions o = Small(16, 0);
    o.stride_prefetch = c.stride_prefetch;
    ClusterReader reader(Downloader(), Info(), o);
    EXPECT_EQ(reader.StridePrefetchEnabled(), c.stride_prefetch == 1);
    std::vector<char> buffer(kMiB);
    for (uint64_t index : c.chunks) {
      ASSERT_EQ(reader.Read(buffer.data(), index * kChunk, kMiB, false),
                static_cast<int64_t>(kMiB));
      ASSERT_EQ(Mismatches(buffer.data(), index * kChunk, kMiB), 0u) << index;
    }
    EXPECT_EQ(reader.StridePrefetched(), c.prefetched);
    if (c.prefetched == 0)
      continue;
    EXPECT_TRUE(reader.HoldsWholeChunk(c.next)) << "chunk " << c.next << " was not prefetched";
    ASSERT_EQ(reader.Read(buffer.data(), c.next * kChunk + kMiB, kMiB, false),
              static_cast<int64_t>(kMiB));
    EXPECT_EQ(Mismatches(buffer.data(), c.next * kChunk + kMiB, kMiB), 0u);
  }
}

TEST_F(ReadersTest, HybridReaderSwitchesToTheStreamingReaderOnceReadsTurnSequential) {
  struct Case {
    uint32_t mode;
    uint32_t after;
  };
  const Case kCases[] = {{kHybridClstSkip, kSkipAwareReader},
                         {kHybridClstIlvd, kInterleavedReader},
                         {999, kClusterReader}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.mode);
    HybridReader hybrid(Downloader(), Info(), 8, c.mode, nullptr, kChunk);
    hybrid.SetSwitchTrigger(true);  // the access-pattern tracker (TOVI_SWITCH=1)
    std::vector<char> buffer(kMiB);
    uint64_t bad = 0;
    for (uint64_t at = 0; at < kObjectSize; at += kMiB) {
      uint64_t done = 0;
      while (done < kMiB) {
        const int64_t n = hybrid.Read(buffer.data() + done, at + done, kMiB - done, false);
        ASSERT_GT(n, 0);
        done += static_cast<uint64_t>(n);
      }
      bad += Mismatches(buffer.data(), at, kMiB);
    }
    EXPECT_EQ(bad, 0u);
    EXPECT_EQ(hybrid.Switches(), 1u);
    EXPECT_EQ(hybrid.CurrentType(), c.after);
  }
}

TEST_F(ReadersTest, OnlyS3ClusterReadersShareThePoolAndAbortShutsAReadersOwnPool) {
  // The kind of a download decides the pool (here every kind reads through the range server's
  // S3 answers): a hybrid's S3 cluster reader downloads on the shared pool, which its Abort
  // leaves running; a Google or Azure one on a pool of its own, which its Abort shuts.
  struct Case {
    CloudKind kind;
    const char* pool;
  };
  const Case kCases[] = {{CloudKind::kS3, "shared"},
                         {CloudKind::kGS, "gs_clst_rder"},
                         {CloudKind::kAZ, "az_clst_rder"}};
  auto shared = std::make_shared<ThreadPool>("shared", 8, 1);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.pool);
    auto downloader =
        std::make_shared<RangedChunkDownloader>(S3SourceOf(*server_, 500), c.kind, 32, 1, 5);
    HybridReader hybrid(downloader, Info(), 8, kHybridClstSkip, shared, kChunk);
    uint64_t bad = 0;
    ASSERT_TRUE(ReadCompared(hybrid, 3 * kMiB, kMiB, bad));
    EXPECT_EQ(bad, 0u);
    std::shared_ptr<CloudReader> inner = hybrid.GetCurrentReader(0);
    ASSERT_EQ(inner->GetType(), kClusterReader);
    std::shared_ptr<ThreadPool> pool = static_cast<ClusterReader*>(inner.get())->Pool();
    EXPECT_EQ(pool->Name(), c.pool);
    hybrid.Abort();
    std::promise<void> ran;
    shared->enqueueWithStartTime(ThreadPool::Now(), [&ran] { ran.set_value(); });
    EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    if (pool != shared) {
      EXPECT_THROW(pool->enqueueWithStartTime(ThreadPool::Now(), [] {}), std::runtime_error);
    }
  }
}

TEST_F(ReadersTest, HybridSwitchTriggersFollowTheSetting) {
  // Sequential 1 MiB reads through a hybrid whose cluster reader keeps 4 chunks. The pattern
  // tracker switches within the first chunks; the coverage switch waits for the first evicted
  // chunk read beyond the threshold (chunks read ahead fill the cache and evict the first
  // ones read), and the streaming reader starts behind the chunks handed over.
  struct Case {
    const char* name;
    bool pattern;
    uint64_t switched_after;  // the switch comes after this offset
    uint64_t switched_by;     // and at most this far into the object
  };
  const Case kCases[] = {{"pattern tracker", true, 0, 16 * kMiB},
                         {"coverage of an evicted chunk", false, 2 * kChunk, 40 * kMiB}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto downloader = Downloader();
    HybridReader hybrid(downloader, Info(), 8, kHybridClstSkip, nullptr, kChunk);
    hybrid.SetSwitchTrigger(c.pattern, 4);
    uint64_t bad = 0;
    uint64_t switched_at = 0;
    for (uint64_t at = 0; at < kObjectSize; at += kMiB) {
      ASSERT_TRUE(ReadCompared(hybrid, at, kMiB, bad)) << at;
      if (switched_at == 0 && hybrid.Switches() != 0)
        switched_at = at;
    }
    EXPECT_EQ(bad, 0u);
    EXPECT_EQ(hybrid.Switches(), 1u);
    EXPECT_EQ(hybrid.CurrentType(), kSkipAwareReader);
    EXPECT_GT(switched_at, c.switched_after);
    EXPECT_LE(switched_at, c.switched_by);
    EXPECT_EQ(hybrid.LastTransition() % kChunk, 0u);
  }
  EXPECT_FALSE(ParseSwitchEnabled(nullptr));
  EXPECT_FALSE(ParseSwitchEnabled("0"));
}

TEST_F(ReadersTest, HybridSwitchHandsTheClusterReadersChunksToTheStreamingReader) {
  // The chunks the cluster reader fetched (prefetched ones included) move to the next reader
  // through the cold cache: read front to back, no chunk is downloaded twice. Also when the
  // cold cache holds fewer chunks than the cluster reader has fetched, as a file's share of the
  // read budget has it (three of twelve): the coverage switch comes at the eviction of the
  // first chunk read, well behind the stream, and the chunks the cold cache takes must be those
  // at and ahead of the stream, still downloading, not those behind it already read. Only the
  // chunks ahead that it has no room for (of the one read and the read-ahead past it) are
  // fetched again.
  struct Case {
    const char* name;
    bool pattern;
    uint64_t cluster_cache_chunks;
    uint64_t prefetch_tokens;
    uint64_t cold_chunks;
  };
  const Case kCases[] = {
      {"pattern tracker", true, 0, 16, HybridReader::kMainCacheColdChunks},
      {"coverage of an evicted chunk, three chunks of cold cache", false, 9, 9, 3},
  };
  for (const Case& c : kCases) {
    for (uint32_t mode : {kHybridClstSkip, kHybridClstIlvd}) {
      SCOPED_TRACE(std::string(c.name) + " mode " + std::to_string(mode));
      auto downloader = Downloader();
      HybridReader hybrid(downloader, Info(), 8, mode, nullptr, kChunk, nullptr, c.prefetch_tokens,
                          c.cold_chunks);
      hybrid.SetSwitchTrigger(c.pattern, c.cluster_cache_chunks);
      uint64_t bad = 0;
      for (uint64_t at = 0; at < kObjectSize; at += kMiB)
        ASSERT_TRUE(ReadCompared(hybrid, at, kMiB, bad)) << at;
      EXPECT_EQ(bad, 0u);
      ASSERT_EQ(hybrid.Switches(), 1u);
      const uint64_t at_and_ahead = ClusterReaderOptions{}.prefetch_chunks + 1;
      const uint64_t no_room =
          c.cold_chunks < at_and_ahead ? at_and_ahead - c.cold_chunks : 0;
      EXPECT_LE(downloader->Requests(), kObjectSize / kChunk + no_room);
      // The budget went whole to the streaming reader at the switch.
      EXPECT_EQ(hybrid.Tokens().Debt(), 0u);
    }
  }
}

// A read waiting in a chunk that the switch handed to the streaming reader gets its bytes when
// that reader gives the chunk up (downloading for more than a second: it downloads the range
// afresh). The read is asked again of the streaming reader, never failed: a failure would also
// drop the streamer's reader, and with it every other read of the file under way. The range
// server HOLDS the chunk's answers (a fault of its own) and the read clock is a manual one, so
// the chunk is old when the streaming reader looks at it.
TEST_F(ReadersTest, AReadWaitingInAChunkTheStreamingReaderGivesUpGetsItsBytes) {
  for (uint32_t mode : {kHybridClstSkip, kHybridClstIlvd}) {
    SCOPED_TRACE(mode);
    testing::ManualClock clock;
    auto streamer =
        std::make_unique<RemoteObjectStreamer>(Downloader(32, 60000), Info(), Options(mode));
    std::vector<char> first(kMiB, 'x');
    std::vector<char> second(kMiB, 'x');
    std::future<int64_t> waiting;
    std::future<int64_t> next;
    std::shared_ptr<HybridReader> hybrid;
    server_->Hold(0);
    // Both reads wait for the server at most as long as it holds an answer; the hold ends
    // before the results are looked at, however the steps went.
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    [&] {
      waiting =
          std::async(std::launch::async, [&] { return streamer->pread(first.data(), kMiB, 0); });
      while (server_->Held() == 0 && std::chrono::steady_clock::now() < bound)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      ASSERT_EQ(server_->Held(), 1) << "the first chunk's download never reached the server";
      hybrid = std::dynamic_pointer_cast<HybridReader>(streamer->CurrentReader());
      ASSERT_NE(hybrid, nullptr);
      auto cluster = std::dynamic_pointer_cast<ClusterReader>(hybrid->GetCurrentReader(0));
      ASSERT_NE(cluster, nullptr);
      // The switch the pattern tracker makes, here while the read waits in chunk 0.
      cluster->SwitchToSequential(kChunk);
      clock.AdvanceMs(1001);
      next = std::async(std::launch::async,
                        [&] { return streamer->pread(second.data(), kMiB, kMiB); });
      // The streaming reader's own download of chunk 0 reaches the hold too (unless a failure
      // ended the reads first).
      while (server_->Held() < 2 && std::chrono::steady_clock::now() < bound &&
             waiting.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
      }
    }();
    server_->Release();
    ASSERT_TRUE(waiting.valid() && next.valid());
    ASSERT_EQ(waiting.get(), static_cast<int64_t>(kMiB));
    EXPECT_EQ(Mismatches(first.data(), 0, kMiB), 0u);
    ASSERT_EQ(next.get(), static_cast<int64_t>(kMiB));
    EXPECT_EQ(Mismatches(second.data(), kMiB, kMiB), 0u);
    EXPECT_EQ(hybrid->Switches(), 1u);
    EXPECT_EQ(streamer->ReadersMade(), 1u) << "a read failed and the reader was made again";
  }
}

TEST_F(ReadersTest, BrokenAnswersFailTheReadWithEioAndTheNextReadGetsANewReader) {
  struct Case {
    const char* name;
    RangeServer::Faults faults;
    bool succeeds;  // the download recovers by itself
    int32_t attempts;
  };
  RangeServer::Faults ignore, wrong, cut_twice, cut_always, stall;
  ignore.ignore_range = true;
  wrong.wrong_content_range = true;
  cut_twice.cut_after = 100000;
  cut_twice.cut_requests = 2;
  cut_always.cut_after = 100000;
  cut_always.cut_requests = 1 << 30;
  stall.stall = true;
  const Case kCases[] = {
      {"ignored range", ignore, false, 3},
      {"wrong content range", wrong, false, 3},
      {"cut twice, resumed", cut_twice, true, 3},
      {"cut every time", cut_always, false, 3},
      // Each stall costs the transport's stall time-out (a second): one attempt only.
      {"stalled", stall, false, 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    server_->SetFaults(c.faults);
    auto streamer = std::make_unique<RemoteObjectStreamer>(Downloader(c.attempts), Info(),
                                                           Options(kClusterReader));
    std::vector<char> buffer(kMiB, 'x');
    const uint64_t offset = 5 * kMiB + 17;
    const int64_t n = streamer->pread(buffer.data(), kMiB, offset);
    if (c.succeeds) {
      ASSERT_EQ(n, static_cast<int64_t>(kMiB));
      EXPECT_EQ(Mismatches(buffer.data(), offset, kMiB), 0u);
      continue;
    }
    EXPECT_EQ(n, -1);
    EXPECT_EQ(errno, EIO);
    // No byte of a wrong range reached the caller's buffer.
    uint64_t wrong = 0;
    for (uint64_t i = 0; i < kMiB; ++i)
      wrong += buffer[i] != 'x' && buffer[i] != PatternByte(offset + i);
    EXPECT_EQ(wrong, 0u);
    server_->SetFaults({});
    ASSERT_EQ(streamer->pread(buffer.data(), kMiB, offset), static_cast<int64_t>(kMiB));
    EXPECT_EQ(Mismatches(buffer.data(), offset, kMiB), 0u);
    EXPECT_EQ(streamer->ReadersMade(), 2u);
  }
}

// A server that never finishes an answer (a FAULT of the range server): half the range and
// then silence on the held connection, so that each try resumes after the stall limit and gets
// half of the rest; or one byte at a time, so slowly that the stall limit never trips. The
// download's deadline ends the read with EIO however many tries the count would still allow;
// once the server answers again the next read gets the bytes.
TEST_F(ReadersTest, ADownloadThatNeverEndsFailsWithEioAtItsDeadline) {
  struct Case {
    const char* name;
    RangeServer::Faults faults;
  };
  RangeServer::Faults half, trickle;
  half.stall_half = true;
  trickle.trickle_ms = 50;
  const Case kCases[] = {{"half the rest, then silent", half}, {"a byte every 50 ms", trickle}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    server_->SetFaults(c.faults);
    auto downloader = std::make_shared<RangedChunkDownloader>(
        S3SourceOf(*server_, 300), CloudKind::kS3, 100000, 1, 5, /*deadline_ms=*/2000);
    auto streamer =
        std::make_unique<RemoteObjectStreamer>(downloader, Info(), Options(kClusterReader));
    std::vector<char> buffer(kMiB, 'x');
    const uint64_t offset = 5 * kMiB + 17;
    std::future<std::pair<int64_t, int>> read = std::async(std::launch::async, [&] {
      const int64_t n = streamer->pread(buffer.data(), kMiB, offset);
      return std::make_pair(n, errno);
    });
    if (read.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
      ADD_FAILURE() << "the read did not end";
      server_->SetFaults({});
      streamer->Close();
    }
    const auto [n, error] = read.get();
    EXPECT_EQ(n, -1);
    EXPECT_EQ(error, EIO) << strerror(error);
    server_->SetFaults({});
    ASSERT_EQ(streamer->pread(buffer.data(), kMiB, offset), static_cast<int64_t>(kMiB));
    EXPECT_EQ(Mismatches(buffer.data(), offset, kMiB), 0u);
  }
}

// A download that is slow but steady outlasts its deadline and brings every byte: the range
// server (a FAULT of its own) sends 64 KiB every 100 ms, as a service does that many streams
// share on a busy machine, so the 4 MiB chunk takes more than twice the deadline of 3 s. The
// deadline ends a download that no longer moves, not one that is slow: the program sees a slow
// read, not EIO.
TEST_F(ReadersTest, ASlowButSteadyDownloadOutlastsItsDeadline) {
  RangeServer::Faults steady;
  steady.trickle_ms = 100;
  steady.trickle_bytes = 64 * 1024;
  server_->SetFaults(steady);
  auto downloader = std::make_shared<RangedChunkDownloader>(
      S3SourceOf(*server_, 30000), CloudKind::kS3, 3, 1, 5, /*deadline_ms=*/3000);
  auto streamer =
      std::make_unique<RemoteObjectStreamer>(downloader, Info(), Options(kClusterReader));
  std::vector<char> buffer(kChunk, 'x');
  const int64_t n = streamer->pread(buffer.data(), kChunk, 0);
  const int error = errno;
  server_->SetFaults({});
  ASSERT_EQ(n, static_cast<int64_t>(kChunk)) << strerror(error);
  EXPECT_EQ(Mismatches(buffer.data(), 0, kChunk), 0u);
  EXPECT_EQ(streamer->ReadersMade(), 1u) << "a read failed and the reader was made again";
}

// An overwrite after the open ends the read with ESTALE, whether the server refuses the pinned
// If-Match (412) or ignores it (a FAULT of the range server) and answers with the new version:
// the answer's ETag is not the pinned one, so none of its bytes reach the reader.
TEST_F(ReadersTest, OverwriteAfterOpenEndsTheReadWithEstaleNeverWithTheNewBytes) {
  struct Case {
    const char* name;
    bool ignore_if_match;
  };
  const Case kCases[] = {{"If-Match honoured", false}, {"If-Match ignored", true}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    RangeServer server(MakeObject(8 * kMiB), "\"old\"");
    RangeServer::Faults faults;
    faults.ignore_if_match = c.ignore_if_match;
    server.SetFaults(faults);
    auto downloader =
        std::make_shared<RangedChunkDownloader>(S3SourceOf(server), CloudKind::kS3, 3, 1, 5);
    RemoteObjectInfo info = Info(8 * kMiB);
    info.etag = "\"old\"";
    StreamerOptions o = Options(kDirectReader);
    auto streamer = std::make_unique<RemoteObjectStreamer>(downloader, info, o);
    std::vector<char> buffer(4096);
    ASSERT_EQ(streamer->pread(buffer.data(), 4096, 0), 4096);
    EXPECT_EQ(server.LastIfMatch(), "\"old\"");
    server.Overwrite(MakeObject(8 * kMiB, 1), "\"new\"");
    std::fill(buffer.begin(), buffer.end(), 'x');
    EXPECT_EQ(streamer->pread(buffer.data(), 4096, kMiB), -1);
    EXPECT_EQ(errno, ESTALE);
    EXPECT_EQ(std::count(buffer.begin(), buffer.end(), 'x'), 4096) << "bytes of the new version";
  }
}

// A server that ignores If-Match and names no version (a FAULT of the range server) still
// gives another version away: no ETag where the open pinned one, a Last-Modified other than the
// first answer's, a Content-Range total other than the size opened. The read ends with ESTALE
// and none of those bytes reach the reader (they did: 8 MiB of one version, 12 of the next).
TEST_F(ReadersTest, AnswersOfAnotherVersionWithoutItsTagEndTheReadWithEstale) {
  struct Case {
    const char* name;
    bool pinned;          // the open pinned the ETag
    bool dated;           // the server sends the version's Last-Modified
    uint64_t new_size;    // of the version that replaces the object
    bool first_refused;   // no answer can be trusted, not even the first
  };
  const Case kCases[] = {
      {"no ETag in the answers of a pinned read", true, false, 8 * kMiB, true},
      {"Last-Modified of another version", false, true, 8 * kMiB, false},
      {"Content-Range total of another size", false, false, 9 * kMiB, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    RangeServer server(MakeObject(8 * kMiB), "\"old\"");
    RangeServer::Faults faults;
    faults.ignore_if_match = true;
    faults.no_etag = true;
    faults.dated = c.dated;
    server.SetFaults(faults);
    auto downloader =
        std::make_shared<RangedChunkDownloader>(S3SourceOf(server), CloudKind::kS3, 3, 1, 5);
    RemoteObjectInfo info = ObjectInfoOf(server, 8 * kMiB);
    info.seen = std::make_shared<RangeVersionSeen>();  // as every open file's record has
    info.etag = c.pinned ? "\"old\"" : "";
    auto streamer = std::make_unique<RemoteObjectStreamer>(downloader, info, Options(kDirectReader));
    std::vector<char> buffer(4096);
    if (c.first_refused) {
      EXPECT_EQ(streamer->pread(buffer.data(), 4096, 0), -1);
      EXPECT_EQ(errno, ESTALE);
      continue;
    }
    ASSERT_EQ(streamer->pread(buffer.data(), 4096, 0), 4096);
    server.Overwrite(MakeObject(c.new_size, 1), "\"new\"");
    std::fill(buffer.begin(), buffer.end(), 'x');
    EXPECT_EQ(streamer->pread(buffer.data(), 4096, 2 * kMiB), -1);
    EXPECT_EQ(errno, ESTALE);
    EXPECT_EQ(std::count(buffer.begin(), buffer.end(), 'x'), 4096) << "bytes of the new version";
  }
}

// A 206 whose chunked body goes on past the range (a FAULT of the range server): no byte past
// the range reaches the reader, the read fails, and the transfer is dropped instead of read on.
TEST_F(ReadersTest, ABodyLongerThanTheRangeIsRefusedAndDropped) {
  RangeServer server(MakeObject(2 * kMiB));
  RangeServer::Faults faults;
  faults.endless = true;
  server.SetFaults(faults);
  auto downloader =
      std::make_shared<RangedChunkDownloader>(S3SourceOf(server), CloudKind::kS3, 1, 1, 5);
  RemoteObjectInfo info = ObjectInfoOf(server, 2 * kMiB);
  auto streamer = std::make_unique<RemoteObjectStreamer>(downloader, info, Options(kDirectReader));
  std::vector<char> buffer(2 * kMiB, 'x');
  const int64_t got = streamer->pread(buffer.data(), buffer.size(), 0);
  if (got > 0) {
    EXPECT_EQ(Mismatches(buffer.data(), 0, static_cast<uint64_t>(got)), 0u);
  }
  int64_t more = 0;
  while (got >= 0 && (more = streamer->pread(buffer.data(), buffer.size(), 2 * kMiB)) > 0) {
    ADD_FAILURE() << "read past the object's end";
    break;
  }
  EXPECT_TRUE(got == -1 || more == -1) << "the answer was taken as good";
  EXPECT_EQ(errno, EIO);
  streamer.reset();
  downloader.reset();
  // Each refused answer stops at its first piece past the range (curl's buffers aside).
  EXPECT_LT(server.EndlessSent(), uint64_t{64} * kMiB);
}

TEST_F(ReadersTest, MxfHeaderPrefetchesOnlyAnIndexRegionInsideTheObject) {
  struct Case {
    const char* name;
    uint64_t header_bytes;
    bool prefetched;
  };
  const Case kCases[] = {{"index inside", 0x200000, true},
                         {"index past the end", 1ull << 40, false}};
  const uint64_t size = 4 * kMiB;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string object = MakeObject(size);
    const unsigned char key[16] = {0x06, 0x0E, 0x2B, 0x34, 0x02, 0x05, 0x01, 0x01,
                                   0x0D, 0x01, 0x02, 0x01, 0x01, 0x02, 0x04, 0x00};
    memcpy(object.data(), key, 16);
    object[16] = 0x58;
    for (int i = 0; i < 8; ++i) {
      object[17 + 24 + i] = static_cast<char>((size >> (56 - 8 * i)) & 0xFF);
      object[17 + 32 + i] = static_cast<char>((c.header_bytes >> (56 - 8 * i)) & 0xFF);
    }
    RangeServer server(object);
    auto downloader = std::make_shared<RangedChunkDownloader>(
        S3SourceOf(server),
        CloudKind::kS3);
    RemoteObjectInfo info = Info(size);
    info.path = "/bucket/clip.MXF";
    info.etag = server.etag();
    StreamerOptions o = Options(kHybridClstSkip);
    o.chunk_size = kMiB;
    o.mxf_enabled = true;
    auto streamer = std::make_unique<RemoteObjectStreamer>(downloader, info, o);
    std::vector<char> buffer(8192);
    ASSERT_EQ(streamer->pread(buffer.data(), 8192, 0), 8192);
    EXPECT_EQ(memcmp(buffer.data(), object.data(), 8192), 0);
    EXPECT_TRUE(streamer->MxfHeader().valid);
    // One request for the first chunk, and one more for the index region when it lies inside
    // the object; none for a region outside it.
    for (int i = 0; i < (c.prefetched ? 200 : 10) && server.Requests() < 2; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(server.Requests(), c.prefetched ? 2 : 1);
    ASSERT_EQ(streamer->pread(buffer.data(), 4096, 0x200000), 4096);
    EXPECT_EQ(memcmp(buffer.data(), object.data() + 0x200000, 4096), 0);
    EXPECT_EQ(server.Requests(), 2);
  }
}

TEST_F(ReadersTest, SlowReadWatchReportsOnceWithThePatchAndEveryCallWithout) {
  // A read of two chunks whose first answer the server holds back (a FAULT of the server's)
  // while the test moves the read clock on by 3 s: both reader calls of the request come after
  // the threshold.
  struct Case {
    const char* name;
    bool diagnostics;
    bool read_patch;
    uint64_t slow;  // reader calls found slow
  };
  const Case kCases[] = {
      {"no watch", false, false, 0},
      {"diagnostics", true, false, 2},
      {"patch", false, true, 1},
      {"diagnostics and patch", true, true, 1},
  };
  testing::ManualClock clock;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    StreamerOptions o = Options(kClusterReader);
    o.diagnostics = c.diagnostics;
    o.diag_period_ms = 1;
    o.read_patch = c.read_patch;
    auto streamer = std::make_unique<RemoteObjectStreamer>(Downloader(32, 60000), Info(), o);
    const int before = server_->Requests();
    server_->Hold(0);
    std::thread mover([&] {
      for (int i = 0; i < 5000 && server_->Requests() == before; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      clock.AdvanceMs(3000);
      server_->Release();
    });
    std::vector<char> buffer(2 * kChunk);
    EXPECT_EQ(streamer->pread(buffer.data(), buffer.size(), 0),
              static_cast<int64_t>(buffer.size()));
    mover.join();
    EXPECT_EQ(Mismatches(buffer.data(), 0, buffer.size()), 0u);
    EXPECT_EQ(streamer->SlowReads(), c.slow);
  }
}

TEST(StreamerSettingsTest, SlowReadSettingsFollowTheEnvironment) {
  struct Case {
    const char* slow;
    const char* diag;
    const char* patch;
    int64_t threshold_ms;
    bool diagnostics;
    uint64_t period_ms;
    bool read_patch;
  };
  const Case kCases[] = {
      {nullptr, nullptr, nullptr, 2000, false, 300000, false},
      {"999", nullptr, nullptr, 2000, false, 300000, false},
      {"1000", "60000", "0", 1000, true, 60000, true},
      {"abc", "-5", nullptr, 2000, true, ~0ull, false},
      {"5000", "x", "", 5000, true, 0, true},
  };
  auto set = [](const char* name, const char* value) {
    if (value == nullptr)
      unsetenv(name);
    else
      setenv(name, value, 1);
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.slow ? c.slow : "-") + "/" + (c.diag ? c.diag : "-"));
    set("TOVI_SLOW_THRES", c.slow);
    set("TOVI_DIAG", c.diag);
    set("TOVI_READ_PATCH", c.patch);
    auto streamer =
        std::make_unique<RemoteObjectStreamer>(nullptr, RemoteObjectInfo{}, StreamerOptions{});
    EXPECT_EQ(streamer->Options().slow_threshold_ms, c.threshold_ms);
    EXPECT_EQ(streamer->Options().diagnostics, c.diagnostics);
    EXPECT_EQ(streamer->Options().diag_period_ms, c.period_ms);
    EXPECT_EQ(streamer->Options().read_patch, c.read_patch);
  }
  unsetenv("TOVI_SLOW_THRES");
  unsetenv("TOVI_DIAG");
  unsetenv("TOVI_READ_PATCH");
}

TEST_F(ReadersTest, SharedPoolStreamerGrantsWholeChunksOfItsBudgetAndLeavesThePoolRunning) {
  struct Case {
    const char* name;
    uint64_t size;
    int64_t budget;
    int32_t hint;
    uint32_t configured;
    uint64_t chunks;
    uint32_t mode;
  };
  const Case kCases[] = {
      {"budget below a chunk", kObjectSize, static_cast<int64_t>(kChunk / 2), 1, kHybridClstSkip,
       1, kHybridClstSkip},
      {"empty object", 0, static_cast<int64_t>(10 * kChunk), 1, kHybridClstSkip, 1,
       kHybridClstSkip},
      {"budget of ten and a half chunks", kObjectSize, static_cast<int64_t>(10 * kChunk + 5), 1,
       kHybridClstIlvd, 10, kHybridClstIlvd},
      {"budget past the object", kObjectSize, static_cast<int64_t>(100 * kChunk), 1,
       kHybridClstSkip, kObjectSize / kChunk, kHybridClstSkip},
      {"sequential hint wins over the type", kObjectSize, static_cast<int64_t>(4 * kChunk), 0,
       kHybridClstIlvd, 4, kHybridSkipClst},
  };
  auto pool = std::make_shared<ThreadPool>("gen_int_cch", 16, 1);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    StreamerGrant grant;
    grant.accessHint = c.hint;
    {
      auto streamer = std::make_unique<RemoteObjectStreamer>(
          "bench", Downloader(), Info(c.size), pool, c.budget, grant, Options(c.configured));
      EXPECT_EQ(grant.grantedChunks, c.chunks);
      EXPECT_EQ(grant.grantedBytes, c.chunks * kChunk);
      ASSERT_NE(streamer->CurrentReader(), nullptr);  // made at once
      EXPECT_EQ(streamer->CurrentReader()->GetType(), c.mode);
      EXPECT_EQ(streamer->ReadersMade(), 1u);
      if (c.size > 0) {
        std::vector<char> buffer(kMiB);
        uint64_t bad = 0;
        for (uint64_t at = 0; at < 8 * kMiB; at += kMiB) {
          ASSERT_EQ(streamer->read(buffer.data(), kMiB), static_cast<int64_t>(kMiB));
          bad += Mismatches(buffer.data(), at, kMiB);
        }
        EXPECT_EQ(bad, 0u);
      }
    }
    // The caller's pool still runs tasks after the streamer is gone.
    std::promise<void> ran;
    pool->enqueueWithStartTime(ThreadPool::Now(), [&ran] { ran.set_value(); });
    EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  }
}

TEST_F(ReadersTest, StreamingReadersStartAtTheFirstReadAlignedToTheDiskCachesChunk) {
  // The first read of an open file makes its reader: a streaming reader (also the first inner
  // reader of hybrids 257 and 259) starts at that read's offset, rounded down to a disk-cache
  // chunk when the object has a disk cache (the tests' file-backed stand-in).
  constexpr uint64_t kFirst = 20000000;
  struct Case {
    uint32_t type;
    bool disk_cache;
    uint32_t streaming;  // the reader that serves the first read
    uint64_t start;
  };
  const Case kCases[] = {
      {kHybridIlvdClst, false, kInterleavedReader, kFirst},
      {kHybridSkipClst, false, kSkipAwareReader, kFirst},
      {kHybridSkipClst, true, kSkipAwareReader, 2 * kDiskCacheChunkSize},
      {kInterleavedReader, true, kInterleavedReader, 2 * kDiskCacheChunkSize},
      {kSkipAwareReader, false, kSkipAwareReader, kFirst},
  };
  std::vector<char> buffer(kMiB);
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(ReaderTypeText(c.type)) + (c.disk_cache ? " disk cache" : ""));
    std::unique_ptr<testing::DiskCacheInstalled> disk;
    if (c.disk_cache)
      disk = std::make_unique<testing::DiskCacheInstalled>();
    auto streamer = std::make_unique<RemoteObjectStreamer>(Downloader(), Info(), Options(c.type));
    uint64_t bad = 0;
    for (uint64_t at = kFirst; at < kFirst + 8 * kMiB; at += kMiB) {
      ASSERT_EQ(streamer->pread(buffer.data(), kMiB, at), static_cast<int64_t>(kMiB));
      bad += Mismatches(buffer.data(), at, kMiB);
      if (at > kFirst)
        continue;
      // The reader the first read made.
      std::shared_ptr<CloudReader> reader = streamer->CurrentReader();
      ASSERT_NE(reader, nullptr);
      if (auto* hybrid = dynamic_cast<HybridReader*>(reader.get())) {
        ASSERT_EQ(hybrid->Switches(), 0u);
        reader = hybrid->GetCurrentReader(kFirst);
      }
      ASSERT_EQ(reader->GetType(), c.streaming);
      EXPECT_EQ(static_cast<InterleavedReader*>(reader.get())->StartOffset(), c.start);
    }
    EXPECT_EQ(bad, 0u);
    streamer->Close();
  }
  // The shared-pool form makes its hybrid at once: a sequential hint streams from the start.
  auto pool = std::make_shared<ThreadPool>("gen_int_cch", 16, 1);
  StreamerGrant grant;
  grant.accessHint = 0;
  auto streamer = std::make_unique<RemoteObjectStreamer>(
      "hint", Downloader(), Info(), pool, static_cast<int64_t>(8 * kChunk), grant,
      Options(kHybridClstSkip));
  auto* hybrid = dynamic_cast<HybridReader*>(streamer->CurrentReader().get());
  ASSERT_NE(hybrid, nullptr);
  EXPECT_EQ(hybrid->CurrentType(), kSkipAwareReader);
}

TEST_F(ReadersTest, SeekSetsCurrentAndEndPositionsAndRefusesNegativeResults) {
  auto streamer =
      std::make_unique<RemoteObjectStreamer>(Downloader(), Info(1000), Options(kClusterReader));
  struct Case {
    int64_t start;
    int64_t offset;
    int whence;
    int64_t result;  // -1: EINVAL, position kept
  };
  const Case kCases[] = {
      {0, 3, SEEK_SET, 3},     {3, 5, SEEK_CUR, 8},     {3, -10, SEEK_CUR, -1},
      {3, -10, SEEK_END, 990}, {3, 24, SEEK_END, 1024}, {3, -1001, SEEK_END, -1},
      {3, -1, SEEK_SET, -1},   {3, 0, 77, -1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.offset);
    ASSERT_EQ(streamer->lseek(c.start, SEEK_SET), c.start);
    errno = 0;
    EXPECT_EQ(streamer->lseek(c.offset, c.whence), c.result);
    if (c.result < 0) {
      EXPECT_EQ(errno, EINVAL);
      EXPECT_EQ(streamer->position(), static_cast<uint64_t>(c.start));
    }
  }
  // Reads at or past the end return 0 and make no reader.
  char byte;
  streamer->lseek(2000, SEEK_SET);
  EXPECT_EQ(streamer->read(&byte, 1), 0);
  EXPECT_EQ(streamer->pread(&byte, 1, 1000), 0);
  EXPECT_EQ(streamer->ReadersMade(), 0u);
}

// The downstream configuration the clients log: twelve labelled lines with the values in
// effect, the last without a line feed.
TEST(ReaderSettingsTest, DownstreamConfigurationShowsTheTuningInEffect) {
  const std::string text = DescribeDownstreamConfiguration();
  ASSERT_FALSE(text.empty());
  EXPECT_NE(text.back(), '\n');
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  const std::string kLabels[] = {"read ahead chunks", "chunk size", "threads", "main cache size",
                                 "request tracker size", "cluster coverage switch thresh",
                                 "gc thres", "long jump thres", "prefetch tokens", "chunk size",
                                 "interval split threshold", "switch to random threshold"};
  ASSERT_EQ(lines.size(), std::size(kLabels)) << text;
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    EXPECT_EQ(lines[i].rfind("tovi: [TRACE]\t" + kLabels[i] + ": ", 0), 0u);
  }
  EXPECT_EQ(lines[0], "tovi: [TRACE]\tread ahead chunks: " + std::to_string(GetReadAheadChunks()));
  EXPECT_EQ(lines[7], "tovi: [TRACE]\tlong jump thres: 268435456");
  EXPECT_EQ(lines[8], "tovi: [TRACE]\tprefetch tokens: " + std::to_string(GetPrefetchTokens()));
}

TEST(AZDownstreamPoolTest, DownloadsInFlightStayWithinTheLimitAndAllEnd) {
  // Tasks that wait for the test stand in for downloads in flight.
  AZDownstreamPool pool("az_clst_rder", 8, 2);
  EXPECT_EQ(pool.InFlightLimit(), 2);
  std::mutex mutex;
  std::condition_variable cv;
  bool release = false;
  int running = 0, most = 0;
  std::vector<std::future<void>> done;
  for (int i = 0; i < 6; ++i) {
    done.push_back(pool.enqueueWithStartTime(ThreadPool::Now(), [&] {
      std::unique_lock<std::mutex> lock(mutex);
      most = std::max(most, ++running);
      cv.notify_all();
      cv.wait_for(lock, std::chrono::seconds(60), [&] { return release; });
      --running;
    }));
  }
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return running == 2; }));
  }
  EXPECT_EQ(pool.InFlight(), 2);
  {
    std::lock_guard<std::mutex> lock(mutex);
    release = true;
  }
  cv.notify_all();
  for (auto& f : done)
    ASSERT_EQ(f.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(most, 2);
  pool.Shutdown(false);
  EXPECT_EQ(pool.InFlight(), 0);
}

TEST(ReaderSettingsTest, StridePrefetchIsOnOnlyForTheNumberOne) {
  struct Case {
    const char* text;
    bool on;
  };
  const Case kCases[] = {{nullptr, false}, {"1", true},   {"2", false},  {"0", false},
                         {" +1x", true},   {"01", true},  {"-1", false}, {"abc", false},
                         {"", false},      {"1.9", true}, {"10", false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text == nullptr ? "(unset)" : c.text);
    EXPECT_EQ(ParseStridePrefetch(c.text), c.on);
  }
  // Read at every construction.
  setenv("TOVI_CLR_PREFETCH", "1", 1);
  EXPECT_TRUE(GetStridePrefetch());
  setenv("TOVI_CLR_PREFETCH", "2", 1);
  EXPECT_FALSE(GetStridePrefetch());
  unsetenv("TOVI_CLR_PREFETCH");
}

TEST(ReaderSettingsTest, ValuesAreClampedAndBadTextGivesFixedValues) {
  struct Case {
    const char* text;
    uint64_t tokens, cache, window, freq;
    double coverage, strong;
    int32_t head_threads;  // from a current count of 16
    uint64_t dl_threads;   // fallback 128, no processor count
    uint64_t random_threshold;
    uint64_t split;
    uint64_t read_ahead;
  };
  const Case kCases[] = {
      {nullptr, 64, 32, 20, 5, 0.5, 0.85, 16, 128, 5, 0x80000, 8},
      {"0", 2, 2, 10, 1, 0.1, 0.5, 1, 8, 5, 0x40000, 8},
      {"1", 2, 2, 10, 1, 1.0, 1.0, 1, 8, 5, 0x40000, 8},
      {"99999", 12800, 12800, 100, 50, 1.0, 1.0, 512, 512, 1000, 0x40000, 12800},
      {"abc", 64, 32, 20, 5, 0.5, 0.85, 16, 128, 5, 0x80000, 8},
      {"-1", 12800, 12800, 100, 50, 0.1, 0.5, 1, 512, 1000, 0x4000000, 12800},
      {"16 chunks", 16, 16, 16, 16, 1.0, 1.0, 16, 16, 16, 0x40000, 16},
      {"123456789012345678901234", 12800, 12800, 100, 50, 1.0, 1.0, 512, 512, 1000, 0x4000000,
        12800},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text == nullptr ? "unset" : c.text);
    EXPECT_EQ(ParsePrefetchTokens(c.text), c.tokens);
    EXPECT_EQ(ParseMainCacheSize(c.text), c.cache);
    EXPECT_EQ(ParseSeqDetectWindow(c.text), c.window);
    EXPECT_EQ(ParseSeqDetectCheckFreq(c.text), c.freq);
    EXPECT_DOUBLE_EQ(ParseCoverageThreshold(c.text), c.coverage);
    EXPECT_DOUBLE_EQ(ParseSeqDetectStrongThreshold(c.text), c.strong);
    EXPECT_EQ(ParseHeadThreads(c.text, 16), c.head_threads);
    EXPECT_EQ(ParseDownloadThreads(c.text, 128, false), c.dl_threads);
    EXPECT_EQ(ParseRandomThreshold(c.text), c.random_threshold);
    EXPECT_EQ(ParseIntervalSplitThreshold(c.text), c.split);
    EXPECT_EQ(ParseReadAheadChunks(c.text), c.read_ahead);
  }
  EXPECT_EQ(ParseIntervalSplitThreshold("999999999999"), 0x4000000u);
  EXPECT_EQ(ParseIntervalSplitThreshold("1048576"), 0x100000u);
  EXPECT_DOUBLE_EQ(ParseCoverageThreshold("1e999"), 1.0);
  EXPECT_TRUE(ParseSwitchEnabled("7"));
  EXPECT_TRUE(ParseSwitchEnabled("99999999999"));
  EXPECT_FALSE(ParseSwitchEnabled("-3"));
  EXPECT_FALSE(ParseSwitchEnabled("on"));
  // Profiles win over the reader number; unknown numbers keep the current type.
  EXPECT_EQ(ParseReaderProfile("hPc", "8", 260), static_cast<uint32_t>(kHybridIlvdClst));
  EXPECT_EQ(ParseReaderProfile("direct", nullptr, 260), static_cast<uint32_t>(kDirectReader));
  EXPECT_EQ(ParseReaderProfile("other", "1", 260), static_cast<uint32_t>(kClusterReader));
  EXPECT_EQ(ParseReaderProfile(nullptr, "9", 260), 260u);
}

TEST(ReaderStrategyTest, PlansFollowTheFileTypeAndTheRequestHistory) {
  ReaderStrategySelector selector(true);
  const uint64_t b = 8 * kMiB;
  selector.SetDownloadChunkSize(b);
  struct Request {
    uint64_t offset, length;
    const char* strategy;
    uint64_t start, plan_length, head_start, head_length;
  };
  struct Case {
    const char* name;
    uint64_t size;
    std::vector<Request> requests;
  };
  const uint64_t video = 50 * kMiB;
  const Case kCases[] = {
      {"clip.MP4",
       video,
       {{0, 4096, "video_preview", 0, kMiB, 0, 0},
        {video - 524288, 4096, "video_preview", video - 524288, kMiB, 0, 0},
        {kMiB, 4096, "video_preview", kMiB, kMiB, 0, 0},
        {2 * kMiB, 16, "video_preview", 2 * kMiB, kMiB, 0, 0},
        {9 * kMiB, 17, "default", 9 * kMiB, 7 * kMiB, 8 * kMiB, kMiB}}},
      {"late.mkv", video, {{66536, 10, "default", 66536, b - 66536, 0, 66536}}},
      {"edge.mkv", video, {{66535, 10, "video_preview", 66535, kMiB, 0, 0}}},
      {"small.mp4", kMiB - 1, {{0, 10, "default", 0, b, 0, 0}}},
      {"a.mxf", 100 * kMiB, {{0, 8192, "mxf_prefetch", 0x6d000, 0x193000, 0, 0x6d000}}},
      {".mxf", 100 * kMiB, {{8 * kMiB, 10, "default", 8 * kMiB, b, 8 * kMiB, 0}}},
  };
  int reader_tag = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const void* reader = &kCases[reader_tag++];
    selector.RegisterReader(reader, c.name, c.size);
    for (const Request& r : c.requests) {
      SCOPED_TRACE(r.offset);
      selector.RecordRequest(reader, r.offset, r.length);
      const ReadPlan plan = selector.GetPlan(reader, r.offset, r.length);
      EXPECT_EQ(selector.CurrentStrategy(reader), r.strategy);
      EXPECT_EQ(plan.start, r.start);
      EXPECT_EQ(plan.length, r.plan_length);
      EXPECT_EQ(plan.head_start, r.head_start);
      EXPECT_EQ(plan.head_length, r.head_length);
    }
    selector.DeregisterReader(reader);
  }
  // The MXF plan also asks for the last page.
  const int tag = 0;
  selector.RegisterReader(&tag, "b.mxf", 100 * kMiB + 100);
  selector.RecordRequest(&tag, 0, 8192);
  const ReadPlan plan = selector.GetPlan(&tag, 0, 8192);
  ASSERT_EQ(plan.extra.size(), 1u);
  EXPECT_EQ(plan.extra[0].first, 100 * kMiB + 100 - 4196);
  EXPECT_EQ(plan.extra[0].second, 4196u);
  // Unregistered readers get the default plan.
  EXPECT_EQ(selector.GetPlan(&plan, 9 * kMiB, 1).head_length, kMiB);
}

TEST(AccessPatternTrackerTest, ScoresBandsAndTheirRequestMinimums) {
  struct Case {
    const char* name;
    std::vector<uint64_t> indexes;  // recorded in this order
    double read_ratio;              // of every chunk
    double weak;                    // the weak threshold
    double score;
    std::vector<uint64_t> reported;  // request counts (multiples of 5) that report a pattern
    std::vector<uint64_t> quiet;     // request counts that do not
  };
  const Case kCases[] = {
      {"five whole chunks in a row", {0, 1, 2, 3, 4}, 1.0, 0.5, 1.0, {5, 10}, {}},
      {"five chunks read to one half", {0, 1, 2, 3, 4}, 0.5, 0.5, 0.8, {15, 20}, {5, 10}},
      {"every other chunk", {0, 2, 4, 6}, 1.0, 0.5, 0.4, {}, {5, 15, 30, 60}},
      {"every other chunk, weak threshold 0.3", {0, 2, 4, 6}, 1.0, 0.3, 0.4, {30, 35}, {5, 25}},
      {"twenty requests in one chunk",
       std::vector<uint64_t>(20, 7),
       1.0,
       0.5,
       0.4,
       {},
       {5, 15, 30}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    AccessPatternTracker tracker(20, 5, 0.85, 0.65, c.weak);
    for (uint64_t i : c.indexes)
      tracker.Record(i);
    const double score = tracker.Score([&](uint64_t) { return c.read_ratio; });
    EXPECT_NEAR(score, c.score, 1e-9);
    for (uint64_t n : c.reported)
      EXPECT_TRUE(tracker.Check(n, score)) << n;
    for (uint64_t n : c.quiet)
      EXPECT_FALSE(tracker.Check(n, score)) << n;
    // Only every fifth request is judged.
    EXPECT_FALSE(tracker.Check(31, 1.0));
  }
  // The window keeps the last 20 requests; the transition lies past the highest chunk in it.
  AccessPatternTracker tracker(20, 5, 0.85, 0.65, 0.5);
  EXPECT_EQ(tracker.TransitionOffset(8 * kMiB), 0u);
  tracker.Record(40);
  for (uint64_t i = 0; i < 20; ++i)
    tracker.Record(i % 10);
  EXPECT_EQ(tracker.Distinct().count(40), 0u);
  EXPECT_EQ(tracker.TransitionOffset(8 * kMiB), 83886080u);
}

TEST(ReadPathHelpersTest, FunctionNamesAndNumbers) {
  struct Case {
    const char* signature;
    const char* name;
    const char* expected;
  };
  const Case kCases[] = {
      {"void LXDOWNSTREAM::fetchChunk(std::shared_ptr<Chunk>, const RemoteObjectInfo &, "
       "const std::shared_ptr<S3Client> &)",
       "fetchChunk", "LXDOWNSTREAM::fetchChunk"},
      {"uint64_t IntervalCache<S3Client>::Fill(const uint64_t, uint64_t &, bool) [T = S3Client]",
       "Fill", "IntervalCache<S3Client>::Fill"},
      // Only the whole identifier counts: not a longer name that holds it, nor a qualifier.
      {"void Refill::FillMore(int) Fill", "Fill", "Fill"},
      {"int a::Fill::b(int)", "Fill", "Fill"},
      {"void tovi::Reader::Read(int)", "Read", "tovi::Reader::Read"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.signature);
    EXPECT_EQ(ExtractFunctionName(c.signature, c.name), c.expected);
  }
  EXPECT_EQ(NumberToString(0), "0");
  EXPECT_EQ(NumberToString(8388607), "8388607");
  EXPECT_EQ(NumberToString(UINT64_MAX), "18446744073709551615");
}

TEST(CloudReaderTest, NamesAreFifteenHexDigitsAndRandIsNotReseeded) {
  srand(1234);
  const int expected = rand();
  srand(1234);
  for (int i = 0; i < 3; ++i) {
    const std::string name = MakeReaderName();
    ASSERT_EQ(name.size(), 15u);
    EXPECT_EQ(name.find_first_not_of("0123456789ABCDEF"), std::string::npos);
  }
  EXPECT_EQ(rand(), expected);
  EXPECT_NE(MakeReaderName(), MakeReaderName());
}

TEST(CustomerKeyTest, KeysAreCheckedOnceAndTheirTextNeverAppearsInErrors) {
  const std::string good = "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=";  // 32 bytes
  CustomerKeyHolder holder("AES256", good);
  EXPECT_TRUE(holder.Valid());
  EXPECT_FALSE(holder.KeyMd5Base64().empty());
  const std::string short_key = "c2hvcnRrZXk=";
  CustomerKeyHolder bad("AES256", short_key);
  EXPECT_FALSE(bad.Valid());
  EXPECT_EQ(bad.Error().find(short_key), std::string::npos);
  EXPECT_FALSE(CustomerKeyHolder("AES128", good).Valid());
}

}  // namespace
}  // namespace tovi
