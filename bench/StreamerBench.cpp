// The object streamer over loopback against the reference in the same run: a 1 GiB object
// served by nginx, read through the streamer under its default reader in 1 MiB reads beside
// curl's single GET of the same object (paired, alternating order), and 4 KiB random reads
// (p50 latency) beside one ranged 4 KiB GET of the wire client. Also prints the peak resident
// memory the sequential pass adds per open file, the bytes fetched per byte served by the
// random reads, and the peak resident memory and throughput of 1, 8 and 64 files streamed at
// once under the process-wide read budget beside the same run without a budget.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <thread>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/NginxPeer.h"
#include "cloudapi/s3/S3ApiClient.h"
#include "tovifs/foundation/ProcessLogger.h"
#include "tovifs/read/ChunkBufferPool.h"
#include "tovifs/read/ReadAheadBudget.h"
#include "tovifs/read/Readers.h"
#include "tovifs/read/RemoteObjectStreamer.h"
#include "tovifs/read/S3RangedObjectSource.h"

namespace {

using tovi::bench::CurlTransferSeconds;
using tovi::bench::NginxPeer;

constexpr int64_t kObjectSize = int64_t{1} << 30;

// TOVI_LOG (level and file, as for the mount) logs the readers of a run.
const bool kLogging = [] {
  if (getenv("TOVI_LOG") == nullptr)
    return false;
  tovi::CreateProcessLogger();
  tovi::GetProcessLogger()->ApplyEnvironment();
  return true;
}();
constexpr char kBucket[] = "bucket";
constexpr char kKey[] = "object-1g.bin";
constexpr char kPath[] = "/bucket/object-1g.bin";

NginxPeer& Peer() {
  static NginxPeer peer(kBucket, kKey, kObjectSize);
  return peer;
}

std::shared_ptr<tovi::s3api::S3ApiClient> Client() {
  tovi::s3api::S3ClientConfig config;
  config.endpoint = Peer().Endpoint();
  config.virtual_addressing = false;  // anonymous, path-style
  return std::make_shared<tovi::s3api::S3ApiClient>(config);
}

tovi::RemoteObjectInfo Info() {
  tovi::RemoteObjectInfo info;
  info.uri = tovi::CLOUDURI{std::string(), kBucket, std::string(1, '/'), kKey, "s3"};
  info.path = kPath;
  info.size = kObjectSize;
  return info;
}

std::shared_ptr<tovi::RangedChunkDownloader> Downloader() {
  return std::make_shared<tovi::RangedChunkDownloader>(
      std::make_shared<tovi::S3RangedObjectSource>(Client()), tovi::CloudKind::kS3);
}

long PeakRssKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

void BM_StreamerSequentialAgainstCurl(benchmark::State& state) {
  if (!Peer().ok()) {
    state.SkipWithError("nginx did not start");
    return;
  }
  const std::string url = Peer().Endpoint() + "/" + kBucket + "/" + kKey;
  const std::string out_file = Peer().Dir() + "/curl-time.txt";
  std::vector<char> buffer(1 << 20);
  double streamer_seconds = 0, curl_seconds = 0;
  long rss_growth_kib = 0;
  int64_t round = 0;
  for (auto _ : state) {
    for (int leg = 0; leg < 2; ++leg) {
      if ((leg + round) % 2 == 0) {
        const long before = PeakRssKiB();
        tovi::StreamerOptions options;
        options.from_environment = false;
        tovi::RemoteObjectStreamer streamer(Downloader(), Info(), options);
        const auto start = std::chrono::steady_clock::now();
        int64_t total = 0;
        for (;;) {
          const int64_t n = streamer.read(buffer.data(), buffer.size());
          if (n <= 0)
            break;
          total += n;
        }
        streamer_seconds +=
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        rss_growth_kib = std::max(rss_growth_kib, PeakRssKiB() - before);
        if (total != kObjectSize) {
          state.SkipWithError("the streamer read failed");
          return;
        }
      } else {
        const double t = CurlTransferSeconds(url, out_file);
        if (t <= 0) {
          state.SkipWithError("curl failed");
          return;
        }
        curl_seconds += t;
      }
    }
    ++round;
  }
  const double bytes = static_cast<double>(kObjectSize) * static_cast<double>(round);
  state.counters["streamer_MiBps"] = bytes / streamer_seconds / 1048576.0;
  state.counters["curl_MiBps"] = bytes / curl_seconds / 1048576.0;
  state.counters["ratio"] = curl_seconds / streamer_seconds;
  state.counters["peak_rss_growth_MiB"] = static_cast<double>(rss_growth_kib) / 1024.0;
  // Blocks the chunk buffer pool had to make (the rest of the 1 MiB blocks were reused).
  state.counters["pool_blocks_made"] =
      static_cast<double>(tovi::ChunkBufferPool::Shared()->BlocksMade());
}
BENCHMARK(BM_StreamerSequentialAgainstCurl)->Iterations(3)->UseRealTime()->Unit(benchmark::kSecond);

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void BM_Random4KiBAgainstOneRangedGet(benchmark::State& state) {
  if (!Peer().ok()) {
    state.SkipWithError("nginx did not start");
    return;
  }
  auto client = Client();
  std::mt19937_64 random(11);
  std::vector<double> streamer_us, get_us;
  std::vector<char> buffer(4096);
  tovi::StreamerOptions options;
  options.from_environment = false;
  auto downloader = Downloader();
  tovi::RemoteObjectStreamer streamer(downloader, Info(), options);
  for (auto _ : state) {
    const uint64_t offset = random() % (kObjectSize - 4096);
    auto start = std::chrono::steady_clock::now();
    if (streamer.pread(buffer.data(), 4096, offset) != 4096) {
      state.SkipWithError("a streamer read failed");
      return;
    }
    streamer_us.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count());
    tovi::s3api::GetObjectRequest r;
    r.bucket = kBucket;
    r.key = kKey;
    r.range_first = static_cast<int64_t>(random() % (kObjectSize - 4096));
    r.range_last = r.range_first + 4095;
    start = std::chrono::steady_clock::now();
    if (!client->GetObject(r).IsSuccess()) {
      state.SkipWithError("a ranged GET failed");
      return;
    }
    get_us.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count());
  }
  state.counters["streamer_p50_us"] = Median(streamer_us);
  state.counters["ranged_get_p50_us"] = Median(get_us);
  state.counters["ratio"] = Median(streamer_us) / std::max(Median(get_us), 1.0);
  // What the random reads cost on the wire: bytes fetched per byte served (target: 4 at most).
  state.counters["fetched_per_served"] =
      static_cast<double>(downloader->BytesReceived()) /
      std::max<double>(1.0, static_cast<double>(streamer.BytesServed()));
}
BENCHMARK(BM_Random4KiBAgainstOneRangedGet)->Iterations(200)->UseRealTime();

// The cluster reader's two kinds of read-ahead on the same run: the stream-head read-ahead alone
// (TOVI_CLR_PREFETCH unset, the default) against it with the stride detector on
// (TOVI_CLR_PREFETCH=1). Pattern 0: 1 MiB reads front to back; pattern 1: 1 MiB at the start of
// every third 8 MiB chunk (a constant stride, which no stream head follows). Counters:
// throughput of the bytes read, and bytes fetched per byte served.
void BM_ClusterPrefetch(benchmark::State& state) {
  if (!Peer().ok()) {
    state.SkipWithError("nginx did not start");
    return;
  }
  const bool stride = state.range(0) != 0;
  const bool strided = state.range(1) != 0;
  constexpr uint64_t kChunk = 8 << 20;
  const uint64_t step = strided ? 3 * kChunk : (1 << 20);
  double seconds = 0;
  uint64_t served = 0, fetched = 0;
  for (auto _ : state) {
    if (stride)
      setenv("TOVI_CLR_PREFETCH", "1", 1);
    else
      unsetenv("TOVI_CLR_PREFETCH");
    tovi::StreamerOptions options;
    options.from_environment = false;
    options.reader_type = tovi::kClusterReader;
    options.chunk_size = kChunk;
    auto downloader = Downloader();
    tovi::RemoteObjectStreamer streamer(downloader, Info(), options);
    std::vector<char> buffer(1 << 20);
    const auto start = std::chrono::steady_clock::now();
    for (uint64_t at = 0; at + buffer.size() <= kObjectSize; at += step) {
      if (streamer.pread(buffer.data(), buffer.size(), at) !=
          static_cast<int64_t>(buffer.size())) {
        state.SkipWithError("a streamer read failed");
        return;
      }
    }
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    served += streamer.BytesServed();
    fetched += downloader->BytesReceived();
  }
  unsetenv("TOVI_CLR_PREFETCH");
  state.counters["stride_prefetch"] = stride ? 1 : 0;
  state.counters["read_MiBps"] = static_cast<double>(served) / seconds / 1048576.0;
  state.counters["fetched_per_served"] =
      static_cast<double>(fetched) / std::max<double>(1.0, static_cast<double>(served));
}
BENCHMARK(BM_ClusterPrefetch)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->Iterations(2)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

// The hybrid's two switch triggers on one sequential pass in 1 MiB reads (the default hybrid,
// main cache of TOVI_CLR_CACHE_SZ chunks): 1, the access-pattern tracker (TOVI_SWITCH unset,
// the default); 0, the coverage switch at the first evicted chunk read beyond
// TOVI_CLR_COV_THR (TOVI_SWITCH=0). Counters: throughput and where the switch came.
void BM_HybridSwitchTrigger(benchmark::State& state) {
  if (!Peer().ok()) {
    state.SkipWithError("nginx did not start");
    return;
  }
  const bool pattern = state.range(0) != 0;
  double seconds = 0;
  uint64_t switched_at = 0;
  for (auto _ : state) {
    tovi::HybridReader hybrid(Downloader(), Info(), 8, tovi::kHybridClstSkip, nullptr);
    hybrid.SetSwitchTrigger(pattern);
    std::vector<char> buffer(1 << 20);
    const auto start = std::chrono::steady_clock::now();
    for (uint64_t at = 0; at < kObjectSize;) {
      const int64_t n = hybrid.Read(buffer.data(), at, buffer.size(), false);
      if (n <= 0) {
        state.SkipWithError("a hybrid read failed");
        return;
      }
      at += static_cast<uint64_t>(n);
    }
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    switched_at = hybrid.LastTransition();
  }
  state.counters["pattern_trigger"] = pattern ? 1 : 0;
  state.counters["MiBps"] = static_cast<double>(kObjectSize) *
                            static_cast<double>(state.iterations()) / seconds / 1048576.0;
  state.counters["switched_at_MiB"] = static_cast<double>(switched_at >> 20);
}
BENCHMARK(BM_HybridSwitchTrigger)
    ->Arg(1)
    ->Arg(0)
    ->Arg(1)
    ->Arg(0)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

// Resident memory now, from /proc/self/statm, in bytes.
uint64_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  uint64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

// Samples the resident memory every 5 ms while it lives; Peak() is the most seen.
class PeakSampler {
 public:
  PeakSampler() : peak_(ResidentBytes()) {
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        const uint64_t now = ResidentBytes();
        if (now > peak_.load())
          peak_.store(now);
        const uint64_t held = tovi::ChunkBufferPool::Shared()->BlocksOut() +
                              tovi::ChunkBufferPool::Shared()->IdleBlocks();
        if (held > peak_blocks_.load())
          peak_blocks_.store(held);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
  }
  ~PeakSampler() { Stop(); }
  void Stop() {
    stop_.store(true);
    if (thread_.joinable())
      thread_.join();
  }
  uint64_t Peak() const { return peak_.load(); }
  // The most chunk buffer blocks held at once (handed out and idle).
  uint64_t PeakBlocks() const { return peak_blocks_.load(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> peak_;
  std::atomic<uint64_t> peak_blocks_{0};
  std::thread thread_;
};

// N files streamed at once (N streamers of the object, each read front to back by a thread of
// its own in 1 MiB reads; 1 GiB each for one file, 2 GiB in all otherwise). Budgeted 1: under
// the process's read budget (TOVI_READ_BUDGET, 512 MiB by default); 0: the reference in the same
// run, a budget too large to limit anything (each file takes its configured read-ahead, as
// before there was a budget; with 64 files it would want 32 GiB and is not run). Counters: peak resident growth over the run, aggregate and
// per-file throughput.
void BM_ConcurrentStreams(benchmark::State& state) {
  if (!Peer().ok()) {
    state.SkipWithError("nginx did not start");
    return;
  }
  const int files = static_cast<int>(state.range(0));
  const bool budgeted = state.range(1) != 0;
  const uint64_t each =
      files == 1 ? kObjectSize : std::min<uint64_t>(kObjectSize, (uint64_t{2} << 30) / files);
  tovi::ReadAheadBudget unbounded(uint64_t{1} << 50);
  double seconds = 0;
  uint64_t peak_growth = 0, peak_blocks = 0;
  for (auto _ : state) {
    tovi::ChunkBufferPool::Shared()->Trim(true);
    const uint64_t base = ResidentBytes();
    PeakSampler sampler;
    std::vector<std::unique_ptr<tovi::RemoteObjectStreamer>> streamers;
    for (int f = 0; f < files; ++f) {
      tovi::StreamerOptions options;
      options.from_environment = false;
      options.budget = budgeted ? &tovi::ReadAheadBudget::Shared() : &unbounded;
      streamers.push_back(std::make_unique<tovi::RemoteObjectStreamer>(Downloader(), Info(),
                                                                       options));
    }
    std::atomic<int> failed{0};
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int f = 0; f < files; ++f) {
      threads.emplace_back([&, f] {
        std::vector<char> buffer(1 << 20);
        uint64_t total = 0;
        while (total < each) {
          const int64_t n = streamers[f]->read(buffer.data(), buffer.size());
          if (n <= 0) {
            failed.fetch_add(1);
            return;
          }
          total += static_cast<uint64_t>(n);
        }
      });
    }
    for (auto& t : threads)
      t.join();
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    streamers.clear();
    sampler.Stop();
    peak_growth = std::max(peak_growth, sampler.Peak() - std::min(sampler.Peak(), base));
    peak_blocks = std::max(peak_blocks, sampler.PeakBlocks());
    if (failed.load() != 0) {
      state.SkipWithError("a streamer read failed");
      return;
    }
  }
  const double bytes = static_cast<double>(each) * files * static_cast<double>(state.iterations());
  state.counters["files"] = files;
  state.counters["budget_MiB"] =
      budgeted ? static_cast<double>(tovi::ReadAheadBudget::Shared().Bytes() >> 20) : 0;
  state.counters["peak_rss_growth_MiB"] = static_cast<double>(peak_growth) / 1048576.0;
  // Of that, the chunk buffers (1 MiB blocks handed out or idle in the pool).
  state.counters["peak_chunk_MiB"] = static_cast<double>(peak_blocks);
  state.counters["total_MiBps"] = bytes / seconds / 1048576.0;
  state.counters["per_file_MiBps"] = bytes / seconds / 1048576.0 / files;
}
// The reference stops at 8 files: 64 files of unbounded read-ahead would want 32 GiB.
BENCHMARK(BM_ConcurrentStreams)
    ->Args({1, 0})
    ->Args({1, 1})
    ->Args({8, 0})
    ->Args({8, 1})
    ->Args({64, 1})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

// Readers at once against one reader in the same run: 1 GiB read in 1 MiB reads by one thread
// front to back (the reference), then by four threads: each reads a quarter of the one file
// through one streamer (files 1: four streams in one open file, pread), or each reads a file
// of 256 MiB of its own front to back (files 4: four open files). Both legs under the
// process-wide read budget; the order alternates between rounds, after a first pass of each
// leg that makes the chunk buffers present (fresh memory costs its first touch page by page
// here; that pass's throughput is printed apart). Counters: total throughput of each leg and
// their ratio (target: 1 or more).
double ReadQuarters(int readers, int files, std::atomic<int>& failed) {
  std::vector<std::unique_ptr<tovi::RemoteObjectStreamer>> streamers;
  for (int f = 0; f < files; ++f) {
    tovi::StreamerOptions options;
    options.from_environment = false;
    // Four files are four objects of a quarter each (views of the first quarter of the one
    // served), each read whole.
    tovi::RemoteObjectInfo info = Info();
    if (files > 1)
      info.size = info.size / static_cast<uint64_t>(files);
    streamers.push_back(std::make_unique<tovi::RemoteObjectStreamer>(Downloader(), info,
                                                                     options));
  }
  const uint64_t part = static_cast<uint64_t>(kObjectSize) / static_cast<uint64_t>(readers);
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int r = 0; r < readers; ++r) {
    threads.emplace_back([&, r] {
      tovi::RemoteObjectStreamer& s = *streamers[static_cast<size_t>(r % files)];
      std::vector<char> buffer(1 << 20);
      const uint64_t from = files > 1 ? 0 : part * static_cast<uint64_t>(r);
      for (uint64_t at = from; at < from + part;) {
        const int64_t n = s.pread(buffer.data(), buffer.size(), at);
        if (n <= 0) {
          failed.fetch_add(1);
          return;
        }
        at += static_cast<uint64_t>(n);
      }
    });
  }
  for (auto& t : threads)
    t.join();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_ParallelReaders(benchmark::State& state) {
  if (!Peer().ok()) {
    state.SkipWithError("nginx did not start");
    return;
  }
  const int files = static_cast<int>(state.range(0));
  std::atomic<int> failed{0};
  // One unmeasured pass of each leg first: the chunk buffers they need are then in the pool.
  const uint64_t made_before = tovi::ChunkBufferPool::Shared()->BlocksMade();
  ReadQuarters(1, 1, failed);
  const double first_four_seconds = ReadQuarters(4, files, failed);
  const uint64_t first_made = tovi::ChunkBufferPool::Shared()->BlocksMade() - made_before;
  double one_seconds = 0, four_seconds = 0;
  uint64_t one_made = 0, four_made = 0;
  int64_t round = 0;
  const auto& pool = tovi::ChunkBufferPool::Shared();
  for (auto _ : state) {
    for (int leg = 0; leg < 2; ++leg) {
      const uint64_t made = pool->BlocksMade();
      if ((leg + round) % 2 == 0) {
        one_seconds += ReadQuarters(1, 1, failed);
        one_made += pool->BlocksMade() - made;
      } else {
        four_seconds += ReadQuarters(4, files, failed);
        four_made += pool->BlocksMade() - made;
      }
    }
    ++round;
  }
  if (failed.load() != 0) {
    state.SkipWithError("a streamer read failed");
    return;
  }
  const double bytes = static_cast<double>(kObjectSize) * static_cast<double>(round);
  state.counters["files"] = files;
  state.counters["one_reader_MiBps"] = bytes / one_seconds / 1048576.0;
  state.counters["four_readers_MiBps"] = bytes / four_seconds / 1048576.0;
  state.counters["ratio"] = one_seconds / four_seconds;
  // The four readers' first pass, right after the first pass of one reader, and the blocks the
  // two made.
  state.counters["first_four_MiBps"] =
      static_cast<double>(kObjectSize) / first_four_seconds / 1048576.0;
  state.counters["first_passes_blocks_made"] = static_cast<double>(first_made);
  // Chunk buffer blocks (1 MiB) each leg had to make afresh rather than take from the pool.
  state.counters["one_blocks_made"] = static_cast<double>(one_made) / static_cast<double>(round);
  state.counters["four_blocks_made"] =
      static_cast<double>(four_made) / static_cast<double>(round);
}
BENCHMARK(BM_ParallelReaders)->Arg(1)->Arg(4)->Iterations(3)->UseRealTime()->Unit(
    benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
