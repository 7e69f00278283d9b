// The router (mongos) side of the agent: the probe that tells a router from a
// data-bearing server, and the connection-pool poller.
#pragma once

#include <cstdint>

#include "checkin/checkin.h"
#include "core/telemetry/telemetry.h"
#include "kit/chan.h"
#include "kit/clock.h"
#include "kit/error.h"
#include "mongoclient/mongoclient.h"

namespace bm::bm_mongo_metrics::router {

struct RouterProbe {
  bool router = false;             // isMaster answered "msg": "isdbgrid"
  int64_t max_wire_version = 0;    // isMaster's "maxWireVersion" (0 when absent)
};

// Runs isMaster on a copy of the session of its own (given back before it
// returns). A failed command gives its error. Blocks for as long as the
// server takes; any thread.
[[nodiscard]] kit::Result<RouterProbe> IsMongoRouter(const mongoclient::Session& session);

// Body of the connection-pool poller; returns once `ticks` is closed. For now
// it only takes its ticks: the connPoolStats samples for `in_samples` come
// with the server-metrics work.
void GetConnPoolStats(const mongoclient::Session& session, checkin::State& state, kit::Chan<kit::WallTime>& ticks,
                      kit::Chan<core::telemetry::Sample>& in_samples);

}  // namespace bm::bm_mongo_metrics::router
