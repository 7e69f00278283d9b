// The router (mongos) side of the agent: the probe that tells a router from a
// data-bearing server, and the poller of the router's outgoing connection
// pools, whose samples go to the raw-sample queue (the fault stage watches
// "mongo.connpool.totals.inuse" as a router's concurrency).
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

// The totals of connPoolStats; any numeric type is read, doubles truncated.
struct ConnPoolStats {
  int64_t NumClientConnections = 0;   // "numClientConnections"
  int64_t NumAScopedConnections = 0;  // "numAScopedConnections"
  int64_t TotalInUse = 0;             // "totalInUse"
  int64_t TotalAvailable = 0;         // "totalAvailable"
  int64_t TotalCreated = 0;           // "totalCreated"
  int64_t TotalRefreshing = 0;        // "totalRefreshing"
};

ConnPoolStats DecodeConnPoolStats(const mongoclient::Document& reply);

// The six "mongo.connpool.totals." points of one reply, for `host` at `ts`,
// finished.
core::telemetry::Sample PoolSample(const ConnPoolStats& stats, uint64_t host, core::ts::Ts ts);

// Body of the connection-pool poller: connPoolStats on each tick, its sample
// to `in_samples`; `state` is OK after each success and Error after each
// failure. Returns once `ticks` is closed. `host` is the agent's host id.
void GetConnPoolStats(const mongoclient::Session& session, checkin::State& state, kit::Chan<kit::WallTime>& ticks,
                      kit::Chan<core::telemetry::Sample>& in_samples, uint64_t host);
// The same for the agent's own host id.
void GetConnPoolStats(const mongoclient::Session& session, checkin::State& state, kit::Chan<kit::WallTime>& ticks,
                      kit::Chan<core::telemetry::Sample>& in_samples);

}  // namespace bm::bm_mongo_metrics::router
