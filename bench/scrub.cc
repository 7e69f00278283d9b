// Cost of turning outside names into metric-name text: the full-name scrub,
// the one-component scrub, and the database-name rule with digit runs folded.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "core/telemetry/telemetry.h"

namespace {

using bm::core::telemetry::DigestNumbers;
using bm::core::telemetry::ScrubMetricName;
using bm::core::telemetry::ScrubMetricNameComponent;

// Names of the kinds the pollers scrub: collection names, client hosts,
// lock modes, subscription names.
const std::vector<std::string>& Names() {
  static const std::vector<std::string> names = {
      "mongo.status.WiredTiger.cache.bytes currently in the cache",
      "Orders_2024-07.Archive",
      "10.0.0.5:51234",
      "intent_shared",
      "getStatus",
      "customer\xc3\xa9s.Invoices (old)",
  };
  return names;
}

// Runs `scrub` over the names in turn, one name per iteration.
template <class F>
void ScrubEach(benchmark::State& state, F scrub) {
  const auto& names = Names();
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(scrub(names[i]));
    if (++i == names.size()) i = 0;
  }
}

void BM_ScrubMetricName(benchmark::State& state) {
  ScrubEach(state, [](const std::string& n) { return ScrubMetricName(n); });
}
BENCHMARK(BM_ScrubMetricName);

void BM_ScrubMetricNameComponent(benchmark::State& state) {
  ScrubEach(state, [](const std::string& n) { return ScrubMetricNameComponent(n); });
}
BENCHMARK(BM_ScrubMetricNameComponent);

void BM_ScrubAndDigestObjectName(benchmark::State& state) {
  ScrubEach(state, [](const std::string& n) { return DigestNumbers(ScrubMetricNameComponent(n)); });
}
BENCHMARK(BM_ScrubAndDigestObjectName);

}  // namespace
