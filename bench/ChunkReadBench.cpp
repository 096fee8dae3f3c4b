// Read throughput of complete chunks held in memory: blocking chunk reads of 4 KiB and 1 MiB
// from one 64 MiB S3 chunk, by 1 and 8 threads, beside memcpy of the same bytes from a plain
// buffer in the same run. Each thread walks the chunk from its own starting point.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tovifs/read/CloudChunks.h"

namespace {

constexpr uint64_t kChunkBytes = uint64_t{64} << 20;

struct Source {
  Source() : plain(kChunkBytes) {
    for (uint64_t i = 0; i < kChunkBytes; ++i) {
      plain[i] = static_cast<char>((i * 131 + 7) % 251);
    }
    chunk = std::make_shared<tovi::S3Chunk>(1, 0, kChunkBytes,
                                            std::make_shared<tovi::LXStreamErrorHandler>());
    for (uint64_t at = 0; at < kChunkBytes; at += 1 << 20) {
      chunk->Write(plain.data() + at, 1 << 20);
    }
    chunk->MarkComplete(kChunkBytes);
  }
  std::vector<char> plain;
  std::shared_ptr<tovi::S3Chunk> chunk;
};

Source& Shared() {
  static Source source;
  return source;
}

uint64_t StartFor(int thread, uint64_t size) {
  return (static_cast<uint64_t>(thread) * (kChunkBytes / 8)) / size * size;
}

// Reads `size` bytes per iteration with `copy(destination, offset, size)`, walking the 64 MiB
// from the thread's own starting point.
template <class Copy>
void RunReads(benchmark::State& state, Copy copy) {
  const uint64_t size = static_cast<uint64_t>(state.range(0));
  std::vector<char> destination(size);
  uint64_t offset = StartFor(state.thread_index(), size);
  for (auto _ : state) {
    if (!copy(destination.data(), offset, size)) {
      state.SkipWithError("short chunk read");
      break;
    }
    benchmark::DoNotOptimize(destination.data());
    benchmark::ClobberMemory();
    offset = offset + size >= kChunkBytes ? 0 : offset + size;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void BM_ChunkRead(benchmark::State& state) {
  Source& source = Shared();
  RunReads(state, [&](char* to, uint64_t offset, uint64_t size) {
    return source.chunk->blk_read(to, offset, size) == static_cast<int64_t>(size);
  });
}

void BM_Memcpy(benchmark::State& state) {
  Source& source = Shared();
  RunReads(state, [&](char* to, uint64_t offset, uint64_t size) {
    memcpy(to, source.plain.data() + offset, size);
    return true;
  });
}

BENCHMARK(BM_ChunkRead)->Arg(4096)->Arg(1 << 20)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_Memcpy)->Arg(4096)->Arg(1 << 20)->Threads(1)->Threads(8)->UseRealTime();

// Prints the console table, then each chunk result in GiB/s beside memcpy's with the same read
// size and thread count, and their ratio.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred || run.run_type != Run::RT_Iteration) {
        continue;
      }
      auto it = run.counters.find("bytes_per_second");
      if (it != run.counters.end()) {
        rates_[run.benchmark_name()] = it->second.value;
      }
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nchunk reads beside memcpy of the same bytes (GiB/s):\n");
    const std::string chunk_prefix = "BM_ChunkRead";
    for (const auto& [name, rate] : rates_) {
      if (name.rfind(chunk_prefix, 0) != 0) {
        continue;
      }
      const std::string reference = "BM_Memcpy" + name.substr(chunk_prefix.size());
      auto it = rates_.find(reference);
      if (it == rates_.end() || it->second <= 0) {
        std::printf("  %-40s %8.2f  (no memcpy result)\n", name.c_str(), rate / (1 << 30));
        continue;
      }
      std::printf("  %-40s %8.2f   memcpy %8.2f   ratio %.2f\n", name.c_str(), rate / (1 << 30),
                  it->second / (1 << 30), rate / it->second);
    }
  }

 private:
  std::map<std::string, double> rates_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  Shared();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
