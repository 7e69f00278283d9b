// Cost of one INFO line written to a log file, and of a suppressed debug line.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>

#include "log/log.h"

namespace {

void BM_InfoLineToFile(benchmark::State& state) {
  // The process id in the name keeps concurrent runs apart, so the remove_all at the end deletes
  // this run's directory alone.
  auto dir = std::filesystem::temp_directory_path() / ("bench-log-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  if (auto err = bm::log::UseLogfile((dir / "bench.log").string(), {50 << 20, 2})) {
    state.SkipWithError(err.message().c_str());
    return;
  }
  bm::log::SetLevel(bm::log::INFO);
  int64_t i = 0;
  for (auto _ : state) bm::log::Printf("checkin %s after %d ticks", "OK", i++);
  // Logging leaves the file before its directory is removed, and later benchmarks in this process
  // do not inherit it.
  bm::log::UseStderr();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_InfoLineToFile);

void BM_SuppressedDebugLine(benchmark::State& state) {
  // Set here too, since a benchmark filter may skip the one above.
  bm::log::SetLevel(bm::log::INFO);
  int64_t i = 0;
  for (auto _ : state) bm::log::Debugf("tick %d", i++);
}
BENCHMARK(BM_SuppressedDebugLine);

}  // namespace
