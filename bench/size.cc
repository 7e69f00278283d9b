// Cost of one tick of the size statistics task on a large server: 50,000
// collections in 500 databases, all fetched, ranked with the default limits
// (the next collection to fetch, then the top 50 of each statistic among the
// collections and among the databases) and turned into one finished sample.
#include <benchmark/benchmark.h>

#include "bm-mongo-metrics/size/size.h"
#include <string>

namespace {

// A name without digits (digits are digested, which would merge everything).
std::string Letters(const char* stem, int n) {
  std::string out = stem;
  do {
    out += static_cast<char>('a' + n % 26);
    n /= 26;
  } while (n > 0);
  return out;
}

using bm::bm_mongo_metrics::size::Namespace;
using bm::bm_mongo_metrics::size::NamespaceSet;
using bm::bm_mongo_metrics::size::TableSet;

void BM_TableDataTick(benchmark::State& state) {
  const int databases = 500;
  const int per_database = static_cast<int>(state.range(0)) / databases;
  NamespaceSet names;
  for (int d = 0; d < databases; ++d) {
    for (int c = 0; c < per_database; ++c) {
      // One collection in ten has a dated twin that merges with it.
      std::string table = c % 10 == 9 ? Letters("Events", c - 1) + "_2024" : Letters("Events", c);
      if (c % 10 == 8) table += "_2023";
      names.insert(Namespace{Letters("tenant_", d), table});
    }
  }
  TableSet set;
  set.Replace(names);
  int64_t n = 0;
  for (const Namespace& ns : names) {
    auto* w = set.Find(ns);
    n++;
    w->updated = 1 + n % 7;
    w->data = {n * 37 % 100003, n * 4099 % 1000003, 100 + n % 900, n * 8191 % 2000003, 1 + n % 5, n * 131 % 500009};
  }
  size_t points = 0;
  for (auto _ : state) {
    auto next = set.rankLimit(1);
    auto sample = set.BuildSample(1, 1700000000, {});
    points = sample->GetNumMetrics();
    benchmark::DoNotOptimize(next);
    benchmark::DoNotOptimize(sample);
  }
  state.counters["points"] = static_cast<double>(points);
}
BENCHMARK(BM_TableDataTick)->Arg(50000)->Unit(benchmark::kMillisecond);

}  // namespace
