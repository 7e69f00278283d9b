// The query-sample workers between the local link and the service.
//
// For now the explain router only passes samples on unexplained; explains,
// the text policy and the upload come with the query-analysis work.
#pragma once

#include "bm-mongo-metrics/agent.h"

namespace bm::bm_mongo_metrics {

// The explain router's body: reads `in` until it is closed and drained and
// puts every sample on `explained`. A put that would wait while `stop` is
// closed drops the sample instead: the upload worker that reads `explained`
// has left by then, and the shutdown must not wait on it.
void HandleSamples(kit::Chan<QuerySamplePtr>& in, kit::Chan<QuerySamplePtr>& explained, kit::Chan<kit::Unit>& stop);

}  // namespace bm::bm_mongo_metrics
