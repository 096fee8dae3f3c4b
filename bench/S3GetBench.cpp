// GET throughput of the S3 client over loopback: one 256 MiB object fetched whole as 1, 4 or 16
// parallel ranged requests, beside the curl program fetching the same object in the same run.
// The server is nginx serving a directory (it answers path-style GETs and serves ranges
// without reading the whole file); it runs as a child process on a free port.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/NginxPeer.h"
#include "cloudapi/s3/S3ApiClient.h"

namespace {

using tovi::bench::NginxPeer;
using tovi::bench::CurlTransferSeconds;
using tovi::bench::Spawn;

constexpr int64_t kObjectSize = int64_t{256} << 20;
constexpr char kBucket[] = "bucket";
constexpr char kKey[] = "object-256m.bin";

NginxPeer& Peer() {
  static NginxPeer peer(kBucket, kKey, kObjectSize);
  return peer;
}

// The whole object as `parallel` ranged GETs through one client. With `copy`, each sink copies
// its bytes to their place in one buffer of the object's size, as a reader filling its cache
// does; otherwise the bytes are only counted.
// `buffer_kib` is the client's receive buffer (0: the client's default).
void RunRangedGets(benchmark::State& state, int parallel, bool copy, int64_t buffer_kib) {
  if (!Peer().ok()) {
    state.SkipWithError("nginx did not start");
    return;
  }
  tovi::s3api::S3ClientConfig config;
  config.endpoint = Peer().Endpoint();
  config.virtual_addressing = false;  // anonymous, path-style: /bucket/key
  config.http.max_connections = static_cast<uint32_t>(parallel);
  if (buffer_kib > 0)
    config.http.receive_buffer_bytes = static_cast<uint32_t>(buffer_kib * 1024);
  tovi::s3api::S3ApiClient client(config);
  const int64_t span = kObjectSize / parallel;
  std::unique_ptr<char[]> target;
  if (copy) {
    target.reset(new char[kObjectSize]);
    std::memset(target.get(), 0, kObjectSize);  // fault the pages in before timing
  }
  for (auto _ : state) {
    std::atomic<int64_t> received{0};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < parallel; ++i) {
      threads.emplace_back([&, i] {
        tovi::s3api::GetObjectRequest r;
        r.bucket = kBucket;
        r.key = kKey;
        r.range_first = i * span;
        r.range_last = (i == parallel - 1) ? kObjectSize - 1 : (i + 1) * span - 1;
        int64_t local = 0;
        char* at = copy ? target.get() + r.range_first : nullptr;
        const int64_t room = r.range_last - r.range_first + 1;
        r.sink = [&local, at, room](const char* data, size_t n) {
          if (at != nullptr) {
            if (local + static_cast<int64_t>(n) > room)
              return false;
            std::memcpy(at + local, data, n);
          }
          local += static_cast<int64_t>(n);
          return true;
        };
        if (!client.GetObject(r).IsSuccess())
          ++failures;
        received += local;
      });
    }
    for (auto& t : threads)
      t.join();
    if (failures.load() != 0 || received.load() != kObjectSize) {
      state.SkipWithError("a ranged GET failed");
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * kObjectSize);
}

// Arguments: parallel requests, receive buffer in KiB (0: the client's default; 16 is libcurl's
// own default, kept as the comparison that shows what the buffer size is worth).
void BM_S3ClientRangedGet(benchmark::State& state) {
  RunRangedGets(state, static_cast<int>(state.range(0)), false, state.range(1));
}
BENCHMARK(BM_S3ClientRangedGet)
    ->Args({1, 0})
    ->Args({1, 16})
    ->Args({4, 0})
    ->Args({16, 0})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_S3ClientRangedGetCopied(benchmark::State& state) {
  RunRangedGets(state, static_cast<int>(state.range(0)), true, state.range(1));
}
BENCHMARK(BM_S3ClientRangedGetCopied)
    ->Args({1, 0})
    ->Args({1, 16})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The whole object without a sink: the client collects the body in its result.
void BM_S3ClientGetCollected(benchmark::State& state) {
  if (!Peer().ok()) {
    state.SkipWithError("nginx did not start");
    return;
  }
  tovi::s3api::S3ClientConfig config;
  config.endpoint = Peer().Endpoint();
  config.virtual_addressing = false;
  tovi::s3api::S3ApiClient client(config);
  for (auto _ : state) {
    tovi::s3api::GetObjectRequest r;
    r.bucket = kBucket;
    r.key = kKey;
    auto o = client.GetObject(r);
    if (!o.IsSuccess() || static_cast<int64_t>(o.result.body.size()) != kObjectSize) {
      state.SkipWithError("the GET failed");
      return;
    }
    benchmark::DoNotOptimize(o.result.body.data());
  }
  state.SetBytesProcessed(state.iterations() * kObjectSize);
}
BENCHMARK(BM_S3ClientGetCollected)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_CurlProgramGet(benchmark::State& state) {
  if (!Peer().ok()) {
    state.SkipWithError("nginx did not start");
    return;
  }
  const std::string url = Peer().Endpoint() + "/" + kBucket + "/" + kKey;
  for (auto _ : state) {
    const pid_t pid = Spawn({"curl", "-s", "-f", "-o", "/dev/null", url}, true);
    int status = 0;
    if (pid <= 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
      state.SkipWithError("curl failed");
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * kObjectSize);
}
BENCHMARK(BM_CurlProgramGet)->UseRealTime()->Unit(benchmark::kMillisecond);

// One stream against curl, paired: every iteration fetches the whole object once through the
// client and once with the curl program, in alternating order, so that load from elsewhere on
// the machine falls on both alike. curl's time is its own transfer time ("%{time_total}": from
// the connect to the last byte, without the program's start-up); the client's is measured the
// same way on a fresh client. Counters: both rates and their ratio.

void BM_SingleStreamAgainstCurl(benchmark::State& state) {
  if (!Peer().ok()) {
    state.SkipWithError("nginx did not start");
    return;
  }
  const std::string url = Peer().Endpoint() + "/" + kBucket + "/" + kKey;
  const std::string out_file = Peer().Dir() + "/curl-time.txt";
  double client_seconds = 0, curl_seconds = 0;
  int64_t round = 0;
  for (auto _ : state) {
    for (int leg = 0; leg < 2; ++leg) {
      if ((leg + round) % 2 == 0) {
        tovi::s3api::S3ClientConfig config;
        config.endpoint = Peer().Endpoint();
        config.virtual_addressing = false;
        if (state.range(0) > 0)
          config.http.receive_buffer_bytes = static_cast<uint32_t>(state.range(0) * 1024);
        tovi::s3api::S3ApiClient client(config);
        tovi::s3api::GetObjectRequest r;
        r.bucket = kBucket;
        r.key = kKey;
        r.range_first = 0;
        r.range_last = kObjectSize - 1;
        int64_t received = 0;
        r.sink = [&received](const char*, size_t n) {
          received += static_cast<int64_t>(n);
          return true;
        };
        const auto start = std::chrono::steady_clock::now();
        const bool ok = client.GetObject(r).IsSuccess();
        client_seconds +=
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!ok || received != kObjectSize) {
          state.SkipWithError("the ranged GET failed");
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
  state.counters["client_MiBps"] = bytes / client_seconds / 1048576.0;
  state.counters["curl_MiBps"] = bytes / curl_seconds / 1048576.0;
  state.counters["ratio"] = curl_seconds / client_seconds;
}
// Argument: the client's receive buffer in KiB (0: its default; 16: libcurl's own default).
BENCHMARK(BM_SingleStreamAgainstCurl)
    ->Arg(0)
    ->Arg(16)
    ->Iterations(20)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Prints the console table, then each client result as a ratio to curl's throughput.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    // Single runs, or the median of repetitions when they are reported as aggregates.
    for (const Run& run : runs) {
      if (run.error_occurred)
        continue;
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median")
        continue;
      if (auto r = run.counters.find("ratio"); r != run.counters.end())
        paired_ratios_[run.run_name.function_name + "/" + run.run_name.args] = r->second.value;
      auto it = run.counters.find("bytes_per_second");
      if (it == run.counters.end())
        continue;
      std::string name = run.run_name.function_name;
      if (!run.run_name.args.empty())
        name += "/" + run.run_name.args;
      rates_[name] = it->second.value;
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const auto& [name, ratio] : paired_ratios_) {
      std::printf("\n%s: one stream paired with curl in the same iterations: ratio %.2f", name.c_str(),
                  ratio);
    }
    if (!paired_ratios_.empty())
      std::printf("\n");
    double curl = 0;
    for (const auto& [name, rate] : rates_) {
      if (name.rfind("BM_CurlProgramGet", 0) == 0)
        curl = rate;
    }
    if (curl <= 0) {
      if (!rates_.empty())
        std::printf("no curl result; ratios not available\n");
      return;
    }
    std::printf("\nthroughput relative to the curl program (%.1f MiB/s):\n", curl / 1048576.0);
    for (const auto& [name, rate] : rates_) {
      std::printf("  %-40s %8.1f MiB/s  ratio %.2f\n", name.c_str(), rate / 1048576.0, rate / curl);
    }
  }

 private:
  std::map<std::string, double> rates_;
  std::map<std::string, double> paired_ratios_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
