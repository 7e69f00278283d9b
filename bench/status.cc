// Cost of one status poll's own work: the recorded 4.2.8 serverStatus reply,
// from its BSON bytes in memory (as the client hands them over), checked,
// decoded and flattened into a finished sample of "mongo.status." metrics.
// Each reports its allocations per reply.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "allocations.h"
#include "bm-mongo-metrics/status/status.h"

namespace {

namespace status = bm::bm_mongo_metrics::status;
using bm::core::telemetry::Sample;
using bm::mongoclient::Document;

const std::vector<uint8_t>& ReplyBytes() {
  static const std::vector<uint8_t> bytes = [] {
    std::ifstream in(BM_SOURCE_DIR "/tests/support/mongo_server/replies/serverStatus-4.2.8-rs-primary.json");
    std::stringstream ss;
    ss << in.rdbuf();
    auto doc = Document::FromJson(ss.str());
    if (!doc.ok()) std::abort();
    return std::vector<uint8_t>(doc->bytes().begin(), doc->bytes().end());
  }();
  return bytes;
}

// What the poller does with a reply, its sample sized after the last one.
Sample Poll(std::span<const uint8_t> bytes, size_t points, size_t name_bytes) {
  auto doc = Document::FromBytes(bytes);
  auto st = status::DecodeServerStatus(std::move(*doc));
  Sample s{.Host = 42, .Timestamp = 1600000000, .Points = {}};
  s.Points.Reserve(points, name_bytes);
  s.Put("mongo.status.uptime", static_cast<double>(st->Uptime), 'g');
  status::AddStatusMetrics(s, *st, "mongo.status.");
  s.Finish();
  return s;
}

void SetPerReply(benchmark::State& state, long allocs, size_t points) {
  state.counters["allocs_per_reply"] = static_cast<double>(allocs) / static_cast<double>(state.iterations());
  state.counters["points"] = static_cast<double>(points);
  state.counters["reply_bytes"] = static_cast<double>(ReplyBytes().size());
}

void BM_DecodeAndFlatten(benchmark::State& state) {
  const auto& bytes = ReplyBytes();
  const Sample first = Poll(bytes, 0, 0);
  const size_t points = first.Points.size();
  const size_t name_bytes = first.Points.name_bytes();
  const long before = allocations.load();
  for (auto _ : state) {
    Sample s = Poll(bytes, points, name_bytes);
    benchmark::DoNotOptimize(s);
  }
  SetPerReply(state, allocations.load() - before, points);
}
BENCHMARK(BM_DecodeAndFlatten);

// The parts: checking and copying the bytes, and decoding alone.
void BM_DecodeOnly(benchmark::State& state) {
  const auto& bytes = ReplyBytes();
  const long before = allocations.load();
  for (auto _ : state) {
    auto st = status::DecodeServerStatus(*Document::FromBytes(bytes));
    benchmark::DoNotOptimize(st);
  }
  SetPerReply(state, allocations.load() - before, 0);
}
BENCHMARK(BM_DecodeOnly);

}  // namespace
