// The config-server side of the agent: the probe that tells a member of a
// config-server replica set from other servers, and the balancer trackers.
#pragma once

#include <string>

#include "api-client/records.h"
#include "core/telemetry/telemetry.h"
#include "kit/chan.h"
#include "kit/clock.h"
#include "kit/error.h"
#include "mongoclient/mongoclient.h"

namespace bm::bm_mongo_metrics::config_server {

// Runs {replSetGetStatus: 1} on a copy of the session of its own (given back
// before it returns): true when the reply's "configsvr" is true. A failed
// command (a server that is no replica-set member refuses it) gives its
// error. Any thread.
[[nodiscard]] kit::Result<bool> IsMongoConfigServer(const mongoclient::Session& session);

// Bodies of the balancer-config and balancer-status trackers; each returns
// once `ticks` is closed. For now they only take their ticks: the balancer
// samples and events come with the server-metrics work.
void TrackBalancerConfig(kit::Chan<core::telemetry::Sample>& in_samples, kit::Chan<api_client::Event>& events,
                         kit::Chan<kit::WallTime>& ticks, const mongoclient::Session& session);
void TrackBalancerStatus(kit::Chan<core::telemetry::Sample>& in_samples, kit::Chan<api_client::Event>& events,
                         kit::Chan<kit::WallTime>& ticks, const mongoclient::Session& session,
                         kit::Chan<std::string>& repl_status_changes);

}  // namespace bm::bm_mongo_metrics::config_server
