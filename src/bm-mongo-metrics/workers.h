// The workers the main task starts before it connects to the database, in
// their fixed order, each under its check-in name and ticker subscription.
#pragma once

#include <memory>

#include "bm-mongo-metrics/agent.h"
#include "bm-mongo-metrics/faultwatch.h"

namespace bm::bm_mongo_metrics {

// Starts them all (after ConfigInit and the features, with the interval
// tickers published on `agent`). Checks `agent->stopping` before each start:
// once the shutdown has begun nothing more is started.
void StartWorkersBeforeConnect(const std::shared_ptr<Agent>& agent);

}  // namespace bm::bm_mongo_metrics
