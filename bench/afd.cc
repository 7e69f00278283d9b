// Cost of fault detection: one stall-detector observation (a judgement
// against both chosen models, then both grids fed), with the default and the
// disk configuration, on a noisy steady series; and the whole stage passing
// 400-point samples from the raw queue to an outgoing queue that another task
// drains, in samples per second.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "afd/afd.h"
#include "afd/detector/stall.h"
#include "kit/chan.h"
#include "log/log.h"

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

using bm::core::telemetry::Sample;

// A status sample of 400 points, as the status poller makes them.
Sample StatusSample(uint32_t ts, double opcounters) {
  Sample s;
  s.Host = 1;
  s.Timestamp = ts;
  for (int i = 0; i < 398; i++) {
    s.Put("mongo.status.wiredtiger.cache.metric_" + std::to_string(i), i, bm::core::telemetry::kGauge);
  }
  s.Put(bm::afd::kThroughputMetric, opcounters, bm::core::telemetry::kCounter);
  s.Put("mongo.status.inflight_ops.total", 30, bm::core::telemetry::kGauge);
  s.Finish();
  return s;
}

// The stage runs in its own task between a producer (the benchmark loop) and
// a drain task; drained samples go back to the producer, so no sample is
// built inside the timed loop.
void BM_StageForwarding(benchmark::State& state) {
  bm::log::SetLevel(bm::log::WARN);  // the stage's one INFO line per run
  bm::kit::Chan<Sample> in(400), out(400), recycled(1024);
  bm::kit::Chan<bm::api_client::Event> events(40), faults(5);
  auto exited = bm::kit::MakeChan<bool>(0);
  for (uint32_t i = 0; i < 800; i++) recycled.Send(StatusSample(1, 1000));
  bm::afd::StageOptions opts;
  opts.uptime = [] { return uint32_t{1}; };
  std::thread stage([&] { bm::afd::DetectFaults(in, out, events, faults, exited, opts); });
  std::thread drain([&] {
    while (auto s = out.Recv()) recycled.Send(std::move(*s));
    recycled.Close();
  });
  uint32_t ts = 1;
  double ops = 1000;
  for (auto _ : state) {
    auto s = recycled.Recv();
    s->Timestamp = ++ts;
    s->Put(bm::afd::kThroughputMetric, ops += 5000, bm::core::telemetry::kCounter);
    in.Send(std::move(*s));
  }
  in.Close();
  stage.join();
  out.Close();
  drain.join();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StageForwarding)->UseRealTime();

}  // namespace
