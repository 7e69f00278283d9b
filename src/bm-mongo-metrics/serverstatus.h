// The decoded reply of serverStatus as the agent core reads it (the server's
// version, its host name, the name of its replica set); the record and its
// decoding rules belong to the status poller.
#pragma once

#include "bm-mongo-metrics/status/status.h"

namespace bm::bm_mongo_metrics {

using status::DecodeServerStatus;
using status::RunServerStatus;
using status::ServerStatus;

}  // namespace bm::bm_mongo_metrics
