// The config-server side of the agent. So far: the probe that tells a member
// of a config-server replica set from other servers.
#pragma once

#include "kit/error.h"
#include "mongoclient/mongoclient.h"

namespace bm::bm_mongo_metrics::config_server {

// Runs {replSetGetStatus: 1} on a copy of the session of its own (given back
// before it returns): true when the reply's "configsvr" is true. A failed
// command (a server that is no replica-set member refuses it) gives its
// error. Any thread.
[[nodiscard]] kit::Result<bool> IsMongoConfigServer(const mongoclient::Session& session);

}  // namespace bm::bm_mongo_metrics::config_server
