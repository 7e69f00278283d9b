#include "bm-mongo-metrics/repl/repl.h"

namespace bm::bm_mongo_metrics::repl {

void TrackReplSetStatus(kit::Chan<core::telemetry::Sample>&, kit::Chan<api_client::Event>&,
                        kit::Chan<kit::WallTime>& ticks, const mongoclient::Session&, kit::Chan<std::string>&) {
  while (ticks.Recv()) {
  }
}

}  // namespace bm::bm_mongo_metrics::repl
