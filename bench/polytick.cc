// Cost of one tick's fan-out to the subscribers of a shared ticker.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "core/polytick/polytick.h"

namespace {

using bm::core::polytick::Subscriber;
using bm::core::polytick::Ticker;
using std::chrono::seconds;

struct Fixture {
  explicit Fixture(int subscribers, bm::kit::Duration period = std::chrono::hours(1))
      : clock(bm::kit::WallTime(seconds(1700000000))), ticker(*Ticker::New(period, bm::kit::Duration(-1), clock)) {
    for (int i = 0; i < subscribers; i++) {
      subs.push_back(ticker->Subscribe("worker" + std::to_string(i)));
      subs.back()->C();
    }
  }
  bm::kit::FakeClock clock;
  std::shared_ptr<Ticker> ticker;
  std::vector<std::unique_ptr<Subscriber>> subs;
};

// The fan-out step alone. With stale slots (no subscriber reads) every
// delivery takes the old tick back and counts a drop: the dearest case.
void BM_FanOutStale(benchmark::State& state) {
  Fixture f(static_cast<int>(state.range(0)));
  bm::core::polytick::Tick tick = f.clock.Now();
  for (auto _ : state) bm::core::polytick::detail::FanOut(*f.ticker, tick);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_FanOutStale)->Arg(50);

// Fan-out into empty slots, plus every subscriber taking its tick.
void BM_FanOutAndTake(benchmark::State& state) {
  Fixture f(static_cast<int>(state.range(0)));
  bm::core::polytick::Tick tick = f.clock.Now();
  for (auto _ : state) {
    bm::core::polytick::detail::FanOut(*f.ticker, tick);
    for (auto& s : f.subs) benchmark::DoNotOptimize(s->C().TryRecv());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_FanOutAndTake)->Arg(50);

// A whole tick through the ticker's own task: the timer fires, the task fans
// out and arms its next timer (includes the hand-over between threads).
void BM_TickThroughTask(benchmark::State& state) {
  Fixture f(static_cast<int>(state.range(0)), seconds(1));
  f.clock.WaitForTimers(1);
  for (auto _ : state) {
    f.clock.Advance(seconds(1));
    f.clock.WaitForTimers(1);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_TickThroughTask)->Arg(50);

// How late after its whole second a real tick reaches a subscriber, on the
// real clocks (the timer thread's wake-up plus the hand-over): the figure a
// test cannot assert on a busy machine. One iteration is one tick (a second).
void BM_RealTickLateness(benchmark::State& state) {
  auto ticker = *Ticker::New(seconds(1), seconds(1));
  auto sub = ticker->Subscribe("w");
  auto& ch = sub->C();
  double tick_ms = 0, received_ms = 0, worst_ms = 0;
  for (auto _ : state) {
    auto tick = ch.RecvFor(seconds(10));
    const auto received = std::chrono::system_clock::now();
    if (!tick) {
      state.SkipWithError("no tick");
      break;
    }
    auto late = [](bm::kit::WallTime t) {
      return std::chrono::duration<double, std::milli>(t.time_since_epoch() % seconds(1)).count();
    };
    tick_ms += late(*tick);
    received_ms += late(received);
    worst_ms = std::max(worst_ms, late(received));
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["tick_late_ms"] = tick_ms / n;
  state.counters["received_late_ms"] = received_ms / n;
  state.counters["worst_received_late_ms"] = worst_ms;
}
BENCHMARK(BM_RealTickLateness)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
