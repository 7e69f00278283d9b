// The main task's start-up once the connection loop has delivered a session:
// the privileges line, the cluster role, the workers that need the database
// (some only for certain roles), the cluster registration, the role report,
// the explain gate, the session feeder of the explain router and the host
// description, in that order.
#pragma once

#include <memory>

#include "bm-mongo-metrics/agent.h"
#include "bm-mongo-metrics/clusterrole.h"
#include "core/version/version.h"

namespace bm::bm_mongo_metrics {

// Runs in the main task after ConfigInit, the features and the workers that
// need no database; blocks while it registers and reads the server. Checks
// `agent->stopping` before each start: once the shutdown has begun nothing
// more is started. `session` is the connection loop's; it lives as long as
// the process.
void StartWorkersAfterConnect(const std::shared_ptr<Agent>& agent, const metricagent::Session& session);

// The explain gate: with enable-explains "auto", a server older than 3.0.0 or
// below wire version 3 gets the explain feature set to "Unsupported" and the
// explain session channel closed and removed, so that no session ever
// reaches the explain router. Otherwise only the version is logged.
void ApplyExplainGate(Agent& agent, const core::version::Version& version, int64_t max_wire_version);

}  // namespace bm::bm_mongo_metrics
