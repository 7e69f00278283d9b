// The decoder of captured MongoDB traffic, which the agent carries but does
// not run: no capture is opened and no connection decoded.
#pragma once

namespace bm::bm_mongo_metrics {

// Binds the packet-capture library (a host without it only logs that at
// DEBUG). Once, from the main task after ConfigInit.
void StartCapture();

}  // namespace bm::bm_mongo_metrics
