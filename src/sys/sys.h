// The agent's own metrics: the service client's traffic and the shared
// tickers' dropped ticks, as samples for the aggregator sender.
//
// Threads: each function is one task and owns its state; a full sample
// channel makes it wait. Both return early when the sample channel is closed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "api-client/api-client.h"
#include "checkin/checkin.h"
#include "core/polytick/polytick.h"
#include "core/telemetry/telemetry.h"
#include "kit/chan.h"
#include "kit/clock.h"

namespace bm::sys {

using SampleChan = kit::Chan<core::telemetry::Sample>;
using StatsFunc = std::function<api_client::TrafficStats()>;

// One sample per tick: "agents.<agent>.api.total.req_count" and
// ".total.bytes_sent" (running totals), ".<segment>.bytes_sent" per first
// path segment, and under "agents.all.api.total." the increase of each total
// since the previous tick when it grew. Reports OK to `state` after each.
// `stats` reads the counters (all service clients of the process by default).
// Returns when `ticks` is closed.
void GetApiTraffic(SampleChan& samples, uint64_t host, std::string_view agent,
                   kit::Chan<core::polytick::Tick>& ticks, checkin::State& state,
                   const StatsFunc& stats = api_client::GetStats);

// Once a second (its own timer on `clock`): "agents.<agent>.dropped_ticks",
// the sum of the tickers' drop totals, and, for each ticker whose total moved
// since the last look, "agents.<agent>.<subscriber>.dropped_ticks" for each of
// its subscribers with drops. Returns once every ticker has stopped (without
// a sample for that second).
void GetMissedMultiticks(SampleChan& samples, uint64_t host, std::string_view agent,
                         const std::vector<std::shared_ptr<core::polytick::Ticker>>& tickers,
                         kit::Clock& clock = kit::SystemClock());

}  // namespace bm::sys
