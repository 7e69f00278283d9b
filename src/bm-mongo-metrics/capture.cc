/*
 * Starts the wire decoder at start-up, whether or not the capture library can be bound.
 */
#include "bm-mongo-metrics/capture.h"

#include "log/log.h"
#include "proto/mongo/wireconn.h"
#include "proto/pcap/lib.h"

namespace bm::bm_mongo_metrics {

void StartCapture(Agent& a) {
  auto lib = proto::pcap::Bind();
  if (!lib.ok()) log::Debugln("packet capture unavailable:", lib.error().message());
  a.wire_decoder.Store(proto::mongo::WireDecoder::Start());
}

}  // namespace bm::bm_mongo_metrics
