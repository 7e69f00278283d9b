// Updates and lookups per second of the seen-before sketches at the sizes the
// agent makes (7,500 keys for the explain sets, 2,000 for the rejected
// databases), beside an unordered_set of the same keys doing the same.
//
// The keys are query ids: a working set of twice the sketch's size, so that
// updates keep overwriting cells as they do in a long-running agent.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <unordered_set>
#include <vector>

#include "core/stats/sketch/lastseen32p/lastseen32p.h"
#include "core/stats/sketch/set/set.h"

namespace {

namespace sketch = bm::core::stats::sketch;

std::vector<uint64_t> Keys(int64_t n) {
  std::mt19937_64 rng(static_cast<uint64_t>(n));
  std::vector<uint64_t> keys(static_cast<size_t>(2 * n));
  for (auto& k : keys) k = rng();
  return keys;
}

// Runs `op` over the keys in turn, one key per iteration.
template <class Op>
void EachKey(benchmark::State& state, const std::vector<uint64_t>& keys, Op op) {
  size_t i = 0;
  for (auto _ : state) {
    op(keys[i]);
    if (++i == keys.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_SetUpdate(benchmark::State& state) {
  auto keys = Keys(state.range(0));
  auto s = sketch::set::NewSketch(static_cast<uint64_t>(state.range(0)));
  EachKey(state, keys, [&](uint64_t k) { benchmark::DoNotOptimize(s.Update(k)); });
}
BENCHMARK(BM_SetUpdate)->Arg(7500)->Arg(2000);

void BM_SetLookup(benchmark::State& state) {
  auto keys = Keys(state.range(0));
  auto s = sketch::set::NewSketch(static_cast<uint64_t>(state.range(0)));
  for (size_t i = 0; i < keys.size(); i += 2) s.Update(keys[i]);
  EachKey(state, keys, [&](uint64_t k) { benchmark::DoNotOptimize(s.Lookup(k)); });
}
BENCHMARK(BM_SetLookup)->Arg(7500)->Arg(2000);

void BM_LastSeenUpdate(benchmark::State& state) {
  auto keys = Keys(state.range(0));
  auto s = sketch::lastseen32p::NewSketch(static_cast<uint64_t>(state.range(0)));
  uint32_t now = 1700000000;
  EachKey(state, keys, [&](uint64_t k) { benchmark::DoNotOptimize(s.Update(k, now++)); });
}
BENCHMARK(BM_LastSeenUpdate)->Arg(7500)->Arg(2000);

void BM_LastSeenLookup(benchmark::State& state) {
  auto keys = Keys(state.range(0));
  auto s = sketch::lastseen32p::NewSketch(static_cast<uint64_t>(state.range(0)));
  for (size_t i = 0; i < keys.size(); i += 2) s.Update(keys[i], 1700000000);
  EachKey(state, keys, [&](uint64_t k) { benchmark::DoNotOptimize(s.Lookup(k)); });
}
BENCHMARK(BM_LastSeenLookup)->Arg(7500)->Arg(2000);

// The exact set it stands in for: insert (kept to n keys, as a sketch
// forgets) and find.
void BM_UnorderedSetUpdate(benchmark::State& state) {
  auto keys = Keys(state.range(0));
  const size_t n = static_cast<size_t>(state.range(0));
  std::unordered_set<uint64_t> s;
  s.reserve(n);
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(s.insert(keys[i]).second);
    // Forget the key inserted n keys ago, so the set stays at n.
    s.erase(keys[(i + keys.size() - n) % keys.size()]);
    if (++i == keys.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UnorderedSetUpdate)->Arg(7500)->Arg(2000);

void BM_UnorderedSetLookup(benchmark::State& state) {
  auto keys = Keys(state.range(0));
  std::unordered_set<uint64_t> s;
  for (size_t i = 0; i < keys.size(); i += 2) s.insert(keys[i]);
  EachKey(state, keys, [&](uint64_t k) { benchmark::DoNotOptimize(s.count(k)); });
}
BENCHMARK(BM_UnorderedSetLookup)->Arg(7500)->Arg(2000);

}  // namespace
