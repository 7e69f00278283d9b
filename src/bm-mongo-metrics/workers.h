// The workers the main task starts before it connects to the database, in
// their fixed order, each under its check-in name and ticker subscription.
#pragma once

#include <memory>

#include "afd/afd.h"
#include "bm-mongo-metrics/agent.h"
#include "bm-mongo-metrics/faultwatch.h"

namespace bm::bm_mongo_metrics {

// Starts them all (after ConfigInit and the features, with the interval
// tickers published on `agent`). Checks `agent->stopping` before each start:
// once the shutdown has begun nothing more is started, and the fault stage's
// exit channel is closed in its place.
void StartWorkersBeforeConnect(const std::shared_ptr<Agent>& agent);

// One run of the fault stage (the supervised worker's body): drains
// `in_samples` into `out_samples` and closes `detect_faults_exited` when it
// returns. A run that panics closes nothing: the run after it still has the
// stage's samples to drain.
void RunFaultStage(Agent& agent, const afd::StageOptions& options);

}  // namespace bm::bm_mongo_metrics
