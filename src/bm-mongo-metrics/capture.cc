#include "bm-mongo-metrics/capture.h"

#include "log/log.h"
#include "proto/mongo/wire.h"
#include "proto/pcap/lib.h"

namespace bm::bm_mongo_metrics {

void StartCapture() {
  auto lib = proto::pcap::Bind();
  if (!lib.ok()) log::Debugln("packet capture unavailable:", lib.error().message());
  (void)proto::mongo::opcodeTable();
}

}  // namespace bm::bm_mongo_metrics
