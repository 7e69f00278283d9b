#include "bm-mongo-metrics/config-server/config-server.h"

namespace bm::bm_mongo_metrics::config_server {

kit::Result<bool> IsMongoConfigServer(const mongoclient::Session& session) {
  mongoclient::SessionCopy copy = session.Copy();
  auto reply = copy.RunAdmin(mongoclient::DocBuilder().Int32("replSetGetStatus", 1).Finish());
  copy.Close();
  if (!reply.ok()) return reply.error();
  return reply->Get("configsvr").BoolOr(false);
}

void TrackBalancerConfig(kit::Chan<core::telemetry::Sample>&, kit::Chan<api_client::Event>&,
                         kit::Chan<kit::WallTime>& ticks, const mongoclient::Session&) {
  while (ticks.Recv()) {
  }
}

void TrackBalancerStatus(kit::Chan<core::telemetry::Sample>&, kit::Chan<api_client::Event>&,
                         kit::Chan<kit::WallTime>& ticks, const mongoclient::Session&, kit::Chan<std::string>&) {
  while (ticks.Recv()) {
  }
}

}  // namespace bm::bm_mongo_metrics::config_server
