// The status poller as the agent starts it, with the agent's own settings.
#pragma once

#include "bm-mongo-metrics/agent.h"
#include "bm-mongo-metrics/clusterrole.h"
#include "checkin/checkin.h"
#include "kit/clock.h"
#include "mongoclient/mongoclient.h"

namespace bm::bm_mongo_metrics {

using Tick = kit::WallTime;

// The status poller (status::GetStatus with the agent's host id, options and
// restart exit); it holds `vars` but writes nothing to it.
void getStatus(kit::Chan<Sample>& in_samples, kit::Chan<Vars>& vars, kit::Chan<Event>& events,
               kit::Chan<Tick>& ticks, const mongoclient::Session& session);

}  // namespace bm::bm_mongo_metrics
