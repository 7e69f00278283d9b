// Cost of fault detection: one stall-detector observation (a judgement
// against both chosen models, then both grids fed), with the default and the
// disk configuration, on a noisy steady series.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "afd/detector/stall.h"

namespace {

using bm::afd::detector::Config;
using bm::afd::detector::kDefaultConfig;
using bm::afd::detector::kDiskConfig;
using bm::afd::detector::Stall;

// Throughput about 5000/s and concurrency about 30, each with 10% noise.
struct Series {
  std::vector<double> tput, conc;
  explicit Series(size_t n) {
    std::mt19937 gen(7);
    auto noise = [&gen] { return static_cast<double>(gen() % 2001) / 10000.0 - 0.1; };
    for (size_t i = 0; i < n; i++) {
      tput.push_back(5000 * (1 + noise()));
      conc.push_back(30 * (1 + noise()));
    }
  }
};

void StallObservation(benchmark::State& state, const Config& config) {
  static const Series series(4096);
  Stall d(config);
  // Past the warm-up, so that every observation selects and judges.
  for (size_t i = 0; i < 1000; i++) benchmark::DoNotOptimize(d.Update(series.tput[i], series.conc[i]));
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(d.Update(series.tput[i], series.conc[i]));
    i = (i + 1) & 4095;
  }
}

void BM_StallObservationDefault(benchmark::State& state) { StallObservation(state, kDefaultConfig); }
void BM_StallObservationDisk(benchmark::State& state) { StallObservation(state, kDiskConfig); }
BENCHMARK(BM_StallObservationDefault);
BENCHMARK(BM_StallObservationDisk);

}  // namespace
