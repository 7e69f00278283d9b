#include "bm-mongo-metrics/config-server/config-server.h"

namespace bm::bm_mongo_metrics::config_server {

kit::Result<bool> IsMongoConfigServer(const mongoclient::Session& session) {
  mongoclient::SessionCopy copy = session.Copy();
  auto reply = copy.RunAdmin(mongoclient::DocBuilder().Int32("replSetGetStatus", 1).Finish());
  copy.Close();
  if (!reply.ok()) return reply.error();
  return reply->Get("configsvr").BoolOr(false);
}

}  // namespace bm::bm_mongo_metrics::config_server
