/*
 * Runs the status poller with this agent's host id, system clock and restart exit filled in.
 */
#include "bm-mongo-metrics/pollers.h"

#include "bm-mongo-metrics/options.h"
#include "bm-mongo-metrics/status/status.h"
#include "dbagent/dbagent.h"

namespace bm::bm_mongo_metrics {

void getStatus(kit::Chan<Sample>& in_samples, kit::Chan<Vars>&, kit::Chan<Event>& events, kit::Chan<Tick>& ticks,
               const mongoclient::Session& session) {
  // The connection threshold is passed as a function, so the option is read when the poller asks
  // for it.
  const status::StatusEnv env{.host = dbagent::HostId,
                              .conns_threshold = [] { return MaxDbConnsThreshold; },
                              .clock = &kit::SystemClock(),
                              .restart_exit = &status::ProcessRestartExit()};
  status::GetStatus(in_samples, events, ticks, session, env);
}

}  // namespace bm::bm_mongo_metrics
