// The replica-set side of the agent: the tracker of the member's state.
#pragma once

#include <string>

#include "api-client/records.h"
#include "core/telemetry/telemetry.h"
#include "kit/chan.h"
#include "kit/clock.h"
#include "mongoclient/mongoclient.h"

namespace bm::bm_mongo_metrics::repl {

// Body of the replica-set tracker; returns once `ticks` is closed. For now it
// only takes its ticks: the replica-set samples, events and state changes
// come with the server-metrics work.
void TrackReplSetStatus(kit::Chan<core::telemetry::Sample>& in_samples, kit::Chan<api_client::Event>& events,
                        kit::Chan<kit::WallTime>& ticks, const mongoclient::Session& session,
                        kit::Chan<std::string>& repl_status_changes);

}  // namespace bm::bm_mongo_metrics::repl
