// The object streamer over loopback against the reference in the same run: a 1 GiB object
// served by nginx, read through the streamer under its default reader in 1 MiB reads beside
// curl's single GET of the same object (paired, alternating order), and 4 KiB random reads
// (p50 latency) beside one ranged 4 KiB GET of the wire client. Also prints the peak resident
// memory the sequential pass adds per open file.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/NginxPeer.h"
#include "cloudapi/s3/S3ApiClient.h"
#include "tovifs/read/ChunkBufferPool.h"
#include "tovifs/read/RemoteObjectStreamer.h"
#include "tovifs/read/S3RangedObjectSource.h"

namespace {

using tovi::bench::CurlTransferSeconds;
using tovi::bench::NginxPeer;

constexpr int64_t kObjectSize = int64_t{1} << 30;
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
  tovi::RemoteObjectStreamer streamer(Downloader(), Info(), options);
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
}
BENCHMARK(BM_Random4KiBAgainstOneRangedGet)->Iterations(200)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
