// The bodies of the agent's own pollers, as far as start-up and shutdown need
// them: each takes the ticks of its subscription and returns once the tick
// channel is closed. What they read from the server and put on their queues
// comes with the server-metrics work; their arguments are already the ones
// they will use.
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
