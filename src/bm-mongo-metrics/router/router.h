// The router (mongos) side of the agent. So far: the probe that tells a
// router from a data-bearing server.
#pragma once

#include <cstdint>

#include "kit/error.h"
#include "mongoclient/mongoclient.h"

namespace bm::bm_mongo_metrics::router {

struct RouterProbe {
  bool router = false;             // isMaster answered "msg": "isdbgrid"
  int64_t max_wire_version = 0;    // isMaster's "maxWireVersion" (0 when absent)
};

// Runs isMaster on a copy of the session of its own (given back before it
// returns). A failed command gives its error. Blocks for as long as the
// server takes; any thread.
[[nodiscard]] kit::Result<RouterProbe> IsMongoRouter(const mongoclient::Session& session);

}  // namespace bm::bm_mongo_metrics::router
