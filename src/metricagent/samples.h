// The upload worker of query samples.
//
// For now it keeps only its contract with the agent: it takes the samples
// and its ticks, reports to its check-in state and ends when either channel
// closes. Samples are dropped: the text policy and the upload come with the
// query-analysis work, and no sample may leave before its policy applies.
#pragma once

#include <memory>

#include "checkin/checkin.h"
#include "api-client/records.h"
#include "core/polytick/polytick.h"
#include "kit/chan.h"

namespace bm::metricagent {

void SendQuerySamplesToAPI(kit::Chan<std::shared_ptr<api_client::QuerySample>>& samples,
                           kit::Chan<core::polytick::Tick>& ticks, checkin::State& state);

}  // namespace bm::metricagent
