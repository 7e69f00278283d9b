// The decoder of captured MongoDB traffic, which the agent carries but does
// not run: no capture is opened and no connection decoded. Only its
// slow-query threshold task runs, idle, from start-up to shutdown.
#pragma once

#include "bm-mongo-metrics/agent.h"

namespace bm::bm_mongo_metrics {

// Binds the packet-capture library (a host without it only logs that at
// DEBUG) and starts the wire decoder, publishing it on `a` for the shutdown
// hook. Once, from the main task after ConfigInit.
void StartCapture(Agent& a);

}  // namespace bm::bm_mongo_metrics
