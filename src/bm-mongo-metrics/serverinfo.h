// The reporter of the server's slow-operation threshold to the query agent.
#pragma once

#include <cstdint>
#include <functional>

#include "bm-mongo-metrics/agent.h"
#include "checkin/checkin.h"
#include "common/link.h"
#include "kit/clock.h"
#include "mongoclient/mongoclient.h"

namespace bm::bm_mongo_metrics {

// The decoded reply of {profile: -1}.
struct ProfilingStatus {
  int64_t SlowOpThresholdMs = 0;  // "slowms"
  int64_t ProfilingLevel = 0;     // "was"
  int64_t Ok = 0;                 // "ok"
};

// 0 to 60 from the process-wide generator (seeded at start-up).
uint32_t DrawServerInfoPause();

// Reads the profiling settings with {profile: -1} on a copy of its own of
// `session`, on the first tick and then every 30 + draw() ticks, and queues
// the threshold as {1, "slowOpThresholdMs", "<ms>"} on `server_info` without
// waiting (a full queue drops it). Returns when `ticks` is closed, or for
// good when the server does not know the command (codes 59 and 13390, or a
// message starting "no such cmd:"). Each run reports to `state`; a failed one
// is retried at the next scheduled run.
void sendServerInfo(const mongoclient::Session& session, kit::Chan<common::MetricAgentData>& server_info,
                    kit::Chan<kit::WallTime>& ticks, checkin::State& state,
                    const std::function<uint32_t()>& draw = DrawServerInfoPause);

}  // namespace bm::bm_mongo_metrics
