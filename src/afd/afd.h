// The fault-detection stage between the pollers and the aggregator sender.
//
// For now the stage only passes samples through: it takes what the pollers
// put on the raw-sample queue and forwards it to the outgoing queue, with the
// stage's exit contract in place so that start-up and shutdown are real.
// The stall and pile-up detectors come with their own module work.
#pragma once

#include "api-client/records.h"
#include "core/telemetry/telemetry.h"
#include "kit/chan.h"

namespace bm::afd {

// The stage's body. Reads `in` until it is closed and drained, forwarding
// every sample to `out` (waiting while it is full); `events` and
// `faults_to_send` receive what the detectors find. Closes `exited` on every
// way out. Runs in one task; the queues are shared with their other ends.
void DetectFaults(kit::Chan<core::telemetry::Sample>& in, kit::Chan<core::telemetry::Sample>& out,
                  kit::Chan<api_client::Event>& events, kit::Chan<api_client::Event>& faults_to_send,
                  const kit::ChanPtr<bool>& exited);

}  // namespace bm::afd
