#include "bm-mongo-metrics/capture.h"

#include "log/log.h"
#include "proto/pcap/lib.h"

namespace bm::bm_mongo_metrics {

void StartCapture() {
  auto lib = proto::pcap::Bind();
  if (!lib.ok()) log::Debugln("packet capture unavailable:", lib.error().message());
}

}  // namespace bm::bm_mongo_metrics
