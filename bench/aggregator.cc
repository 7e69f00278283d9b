// Cost of packing one 1,400-point sample into 508-byte records, beside the
// floor of copying the same record bytes with memcpy. The names are those of
// real server replies (serverStatus, replica-set status, oplog statistics),
// flattened and scrubbed.
#include <benchmark/benchmark.h>

#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/aggregator/encode.h"
#include "core/telemetry/telemetry.h"
#include "support/aggregator/reply_points.h"

namespace {

using bm::core::aggregator::EncodeObservationsBinbuf;
using bm::core::aggregator::kPacketRecordMax;
using bm::core::aggregator::Packed;
using bm::core::telemetry::Sample;

constexpr size_t kPoints = 1400;

Sample MakeSample() {
  std::map<std::string, double> points;
  bm::testsupport::AddReplyPoints("serverStatus-4.2.8-rs-primary.json", "mongo.status", points);
  bm::testsupport::AddReplyPoints("replSetGetStatus-4.2.8-rs-primary.json", "mongo.repl", points);
  bm::testsupport::AddReplyPoints("collStats-oplog-4.2.8.json", "host.tables.local.oplog_rs", points);
  bm::testsupport::AddReplyPoints("serverStatus-3.6.20-rs-primary.json", "mongo.status_other", points, kPoints);
  if (points.size() != kPoints) throw std::runtime_error("the recorded replies hold too few points");
  Sample s{12345, 1600000000, {}};
  for (const auto& [name, value] : points) s.Put(name, value, 'g');
  s.Finish();
  return s;
}

// Packs the whole sample, handing each record to `sink`.
template <class Sink>
void Encode(const Sample& s, std::vector<uint8_t>& buf, Sink sink) {
  auto next = s.Points.cbegin();
  while (next != s.Points.cend()) {
    Packed p = EncodeObservationsBinbuf(s.Host, s.Timestamp, next, s.Points.cend(), buf);
    if (p.count == 0) break;
    sink(p.size);
  }
}

void SetPerPoint(benchmark::State& state, size_t record_bytes) {
  state.counters["ns_per_point"] = benchmark::Counter(static_cast<double>(state.iterations() * kPoints),
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["record_bytes"] = static_cast<double>(record_bytes);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * record_bytes));
}

// The sample's records as the encoder makes them.
std::vector<std::vector<uint8_t>> Records(const Sample& s) {
  std::vector<uint8_t> buf(kPacketRecordMax);
  std::vector<std::vector<uint8_t>> out;
  Encode(s, buf, [&](size_t n) { out.emplace_back(buf.begin(), buf.begin() + static_cast<long>(n)); });
  return out;
}

size_t TotalBytes(const std::vector<std::vector<uint8_t>>& records) {
  size_t n = 0;
  for (const auto& r : records) n += r.size();
  return n;
}

void BM_EncodeSample(benchmark::State& state) {
  const Sample s = MakeSample();
  std::vector<uint8_t> buf(kPacketRecordMax);
  for (auto _ : state) {
    Encode(s, buf, [&](size_t) {
      benchmark::DoNotOptimize(buf.data());
      benchmark::ClobberMemory();
    });
  }
  SetPerPoint(state, TotalBytes(Records(s)));
}
BENCHMARK(BM_EncodeSample);

// The floor: the same records, already made, copied one by one into the
// record buffer as the encoder fills it.
void BM_MemcpyRecords(benchmark::State& state) {
  const auto records = Records(MakeSample());
  std::vector<uint8_t> buf(kPacketRecordMax);
  for (auto _ : state) {
    for (const auto& r : records) {
      std::memcpy(buf.data(), r.data(), r.size());
      benchmark::DoNotOptimize(buf.data());
      benchmark::ClobberMemory();
    }
  }
  SetPerPoint(state, TotalBytes(records));
}
BENCHMARK(BM_MemcpyRecords);

// The same bytes as one block.
void BM_MemcpyOneBlock(benchmark::State& state) {
  std::vector<uint8_t> all;
  for (const auto& r : Records(MakeSample())) all.insert(all.end(), r.begin(), r.end());
  std::vector<uint8_t> dst(all.size());
  for (auto _ : state) {
    std::memcpy(dst.data(), all.data(), all.size());
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  SetPerPoint(state, all.size());
}
BENCHMARK(BM_MemcpyOneBlock);

// For reference: only walking the sample's points in order, the part of the
// encoder's cost that the sample's container sets.
void BM_WalkPointsOnly(benchmark::State& state) {
  const Sample s = MakeSample();
  for (auto _ : state) {
    size_t sum = 0;
    for (const auto point : s.Points) sum += point.Name.size();
    benchmark::DoNotOptimize(sum);
  }
  SetPerPoint(state, 0);
}
BENCHMARK(BM_WalkPointsOnly);

}  // namespace
