// Warm stat and warm listing through the metadata cache, answered from a real record store
// in a temporary directory, beside the store's own reads of the same records in the same run:
// - BM_WarmStat: SmartGetStatInfo of one file of a 10,000-entry directory; reference
//   BM_StoreGetReference, one read session and one record read of the same key;
// - BM_WarmListing/N: GetCachedListing of an N-entry directory (N = 1,000 to 100,000); reference
//   BM_ListingReference/N, one read session reading the directory record and every child.
// After the table it prints each result's ratio to its reference and the cost per entry of the
// listing as the directory grows.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "platform/win32/EnvStore.h"
#include "tovifs/metadata/CloudCachedMetadata.h"

namespace {

using namespace tovi;

// One store with one listed directory of `entries` files; removed at exit.
struct Fixture {
  std::string dir;
  std::unique_ptr<SharePersist> store;
  std::unique_ptr<S3CachedMetadata> cache;
  std::string directory;

  explicit Fixture(int entries) {
    std::string pattern = (std::filesystem::temp_directory_path() / "mcbench.XXXXXX").string();
    dir = mkdtemp(pattern.data());
    setenv("TOVI_DB_GEOMETRY", "1M,64M,2G,16M,0,16K", 1);
    win32::EnvStore::Instance().SetEnv("TOVI_DB_GEOMETRY", "1M,64M,2G,16M,0,16K", 0);
    store = std::make_unique<SharePersist>(dir, nullptr);
    CloudCacheSlots slots;
    slots.store = store.get();
    cache = std::make_unique<S3CachedMetadata>(nullptr, slots);
    directory = "s3://b/d" + std::to_string(entries) + "/";
    TransportList listing;
    listing.reserve(static_cast<size_t>(entries));
    for (int i = 0; i < entries; ++i) {
      std::string name = std::to_string(100000 + i);
      name.insert(name.begin(), 'f');
      listing.push_back(std::make_shared<CloudList::TransportRecord>('F', directory + name, name,
                                                                     "etag", 100, 5000));
    }
    auto self = std::make_shared<CloudList::TransportRecord>('D', directory, "", "", 0, 5000);
    const AttributeMap none;
    cache->AddFileAndOrDirEntry(cache->NewTransID(), directory, nullptr, self, &listing, &none, 8);
  }
  ~Fixture() {
    cache.reset();
    store.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

Fixture& FixtureOf(int entries) {
  static std::map<int, std::unique_ptr<Fixture>> fixtures;
  auto& f = fixtures[entries];
  if (f == nullptr) {
    f = std::make_unique<Fixture>(entries);
  }
  return *f;
}

void BM_WarmStat(benchmark::State& state) {
  Fixture& f = FixtureOf(10000);
  const std::string path = f.directory + "f105000";
  for (auto _ : state) {
    StatInfoResult r = f.cache->SmartGetStatInfo(path, false, nullptr, 0x2020);
    if (r.record == nullptr) {
      state.SkipWithError("stat missed");
      break;
    }
    benchmark::DoNotOptimize(r.record->size());
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_StoreGetReference(benchmark::State& state) {
  Fixture& f = FixtureOf(10000);
  const SpKey128 key = SpKey128::FromPath(kSpClassDirRecord, f.directory + "f105000");
  for (auto _ : state) {
    SpReadSession s = f.store->StartReadSession();
    const SpRecordBase* r = s.Get(key);
    if (r == nullptr) {
      state.SkipWithError("record missing");
      break;
    }
    benchmark::DoNotOptimize(reinterpret_cast<const SpDirRecord*>(r)->stat.size);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_WarmListing(benchmark::State& state) {
  Fixture& f = FixtureOf(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    CachedListing l = f.cache->GetCachedListing(f.directory, nullptr, 0x20);
    if (l.entries.size() != static_cast<size_t>(state.range(0))) {
      state.SkipWithError("listing not cached");
      break;
    }
    benchmark::DoNotOptimize(l.entries.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_ListingReference(benchmark::State& state) {
  Fixture& f = FixtureOf(static_cast<int>(state.range(0)));
  const SpKey128 key = SpKey128::FromPath(kSpClassDirRecord, f.directory);
  for (auto _ : state) {
    SpReadSession s = f.store->StartReadSession();
    const auto* d = reinterpret_cast<const SpDirRecord*>(s.Get(key));
    uint64_t total = 0;
    for (uint32_t i = 0; d != nullptr && i < d->dirEntriesCount(); ++i) {
      const auto* c = reinterpret_cast<const SpDirRecord*>(s.Get(d->Entry(i)));
      total += c != nullptr ? c->stat.size : 0;
    }
    benchmark::DoNotOptimize(total);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_WarmStat);
BENCHMARK(BM_StoreGetReference);
BENCHMARK(BM_WarmListing)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ListingReference)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

// Prints the table, then each result against its reference and the listing's cost per entry.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred || run.run_type != Run::RT_Iteration) {
        continue;
      }
      auto it = run.counters.find("items_per_second");
      if (it != run.counters.end()) {
        rates_[run.benchmark_name()] = it->second.value;
      }
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    auto rate = [&](const std::string& name) {
      auto it = rates_.find(name);
      return it == rates_.end() ? 0.0 : it->second;
    };
    std::printf("\nagainst the store's own reads (ratio = cache rate / reference rate):\n");
    if (rate("BM_StoreGetReference") > 0) {
      std::printf("  warm stat        %12.0f stats/s  ratio %.2f\n", rate("BM_WarmStat"),
                  rate("BM_WarmStat") / rate("BM_StoreGetReference"));
    }
    double first_cost = 0;
    double first_ref = 0;
    for (int n : {1000, 10000, 100000}) {
      const double cache = rate("BM_WarmListing/" + std::to_string(n));
      const double ref = rate("BM_ListingReference/" + std::to_string(n));
      if (cache <= 0 || ref <= 0) {
        continue;
      }
      const double ns_per_entry = 1e9 / cache;
      if (first_cost == 0) {
        first_cost = ns_per_entry;
        first_ref = 1e9 / ref;
      }
      std::printf(
          "  listing %6d   %8.1f ns/entry  ratio %.2f  cost per entry vs 1,000: %.2f "
          "(reference %.2f)\n",
          n, ns_per_entry, cache / ref, ns_per_entry / first_cost, (1e9 / ref) / first_ref);
    }
  }

 private:
  std::map<std::string, double> rates_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
