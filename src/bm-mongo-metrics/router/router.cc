#include "bm-mongo-metrics/router/router.h"

namespace bm::bm_mongo_metrics::router {

kit::Result<RouterProbe> IsMongoRouter(const mongoclient::Session& session) {
  mongoclient::SessionCopy copy = session.Copy();
  auto reply = copy.RunAdmin(mongoclient::DocBuilder().Int32("isMaster", 1).Finish());
  copy.Close();
  if (!reply.ok()) return reply.error();
  RouterProbe probe;
  probe.router = reply->Get("msg").AsString() == std::optional<std::string_view>("isdbgrid");
  probe.max_wire_version = reply->Get("maxWireVersion").Int64Or(0);
  return probe;
}

void GetConnPoolStats(const mongoclient::Session&, checkin::State&, kit::Chan<kit::WallTime>& ticks,
                      kit::Chan<core::telemetry::Sample>&) {
  while (ticks.Recv()) {
  }
}

}  // namespace bm::bm_mongo_metrics::router
