// Metric samples as pollers build them and the aggregator sender encodes them,
// and the rules that make outside names safe inside metric names.
//
// A Sample belongs to one task at a time: the producer builds a fresh one per
// poll and moves it onto a sample channel; the receiver owns it from then on.
// The name functions are pure and may run on any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/ts/ts.h"

namespace bm::core::telemetry {

// The type byte of a point.
inline constexpr uint8_t kGauge = 'g';    // the value as observed
inline constexpr uint8_t kCounter = 'd';  // a running total; the aggregator derives the rate
inline constexpr uint8_t kCount = 'c';    // events within the interval
inline constexpr uint8_t kTiming = 't';   // a timing (no poller here makes one)

struct Specimen {
  std::string Name;  // the full dotted name, e.g. "mongo.status.connections.current"
  double Value = 0;
  uint8_t Type = kGauge;
};

// The flat form of one point as the aggregator sender encodes it.
struct Observation {
  uint64_t Host = 0;
  std::string Name;
  double Value = 0;
  uint8_t Type = kGauge;
  ts::Ts Timestamp = 0;
  double Rate = 0;  // never filled: counters leave the agent as running totals
};

// Points keyed by their specimen's Name (heterogeneous lookup by string_view).
using PointMap = std::map<std::string, Specimen, std::less<>>;

// One poll's result.
struct Sample {
  uint64_t Host = 0;
  ts::Ts Timestamp = 0;
  PointMap Points;

  size_t GetNumMetrics() const { return Points.size(); }
  bool Has(std::string_view name) const { return Points.find(name) != Points.end(); }
  // Stores the point under its own name, replacing an earlier one.
  void Put(std::string name, double value, uint8_t type);
  // One observation per point (in name order), each with the sample's host
  // and time stamp and Rate 0.
  std::vector<Observation> GetObservations() const;
};

// Makes a text safe as a dotted metric name, byte by byte: a-z, 0-9, '.' and
// '?' stay, A-Z are lowered, every other byte (each byte of a multi-byte
// character too) becomes '_', except at the start or right after a '_'. The
// result may end with '_'. "Foo Bar-1" -> "foo_bar_1".
std::string ScrubMetricName(std::string_view text);
// The same for one component of a name: '.' is replaced like any other byte.
std::string ScrubMetricNameComponent(std::string_view text);
// Each maximal run of ASCII digits becomes one '?'. "db2024_07x12" -> "db?_?x?".
std::string DigestNumbers(std::string_view text);

}  // namespace bm::core::telemetry
