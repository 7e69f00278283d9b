// Cost of passing a value between two threads through the channels: the
// hand-over (capacity 0) with plain operations and with selects on both
// sides, and a select over a buffered queue.
#include <benchmark/benchmark.h>

#include <thread>

#include "kit/chan.h"

namespace {

using bm::kit::Chan;
using bm::kit::Select;
using bm::kit::Unit;

// One round trip per iteration: the value goes out on a hand-over channel
// and comes back on another, through a thread that echoes it.
void BM_HandOverRoundTrip(benchmark::State& state) {
  Chan<int> out(0), back(0);
  std::thread echo([&] {
    while (auto v = out.Recv()) back.Send(*v);
  });
  int i = 0;
  for (auto _ : state) {
    out.Send(i++);
    benchmark::DoNotOptimize(back.Recv());
  }
  out.Close();
  echo.join();
}
BENCHMARK(BM_HandOverRoundTrip)->UseRealTime();

// The same round trip with every operation a select of two cases, as the
// workers wait on a queue and their stop channel.
void BM_HandOverRoundTripSelect(benchmark::State& state) {
  Chan<int> out(0), back(0);
  Chan<Unit> stop(0);
  std::thread echo([&] {
    for (bool done = false; !done;) {
      std::optional<int> v;
      Select in;
      in.Recv<Unit>(stop, [&](std::optional<Unit>) { done = true; });
      in.Recv<int>(out, [&](std::optional<int> got) { v = got; });
      in.Wait();
      if (!v) continue;
      Select reply;
      reply.Recv<Unit>(stop, [&](std::optional<Unit>) { done = true; });
      reply.Send<int>(back, *v);
      reply.Wait();
    }
  });
  int i = 0;
  for (auto _ : state) {
    Select send;
    send.Recv<Unit>(stop);
    send.Send<int>(out, i++);
    send.Wait();
    Select recv;
    recv.Recv<Unit>(stop);
    recv.Recv<int>(back);
    recv.Wait();
  }
  stop.Close();
  echo.join();
}
BENCHMARK(BM_HandOverRoundTripSelect)->UseRealTime();

// A select that finds its value queued already: the cost without waiting.
void BM_SelectReadyBuffered(benchmark::State& state) {
  Chan<int> queue(1);
  Chan<Unit> stop(0);
  for (auto _ : state) {
    queue.TrySend(1);
    Select sel;
    sel.Recv<Unit>(stop);
    sel.Recv<int>(queue);
    benchmark::DoNotOptimize(sel.Wait());
  }
}
BENCHMARK(BM_SelectReadyBuffered);

}  // namespace
