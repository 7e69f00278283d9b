// The database and collection size pollers.
#pragma once

#include <memory>

#include "core/polytick/polytick.h"
#include "core/telemetry/telemetry.h"
#include "kit/chan.h"
#include "mongoclient/mongoclient.h"

namespace bm::bm_mongo_metrics::size {

// Subscribes, in the calling task, "genDatabaseList" to `databases`,
// "genTableList" to `tables` and "genTableData" to `one_sec`, then starts the
// three pollers as supervised tasks (each with a check-in state of its name)
// and returns. Each poller ends when its tick channel is closed and then
// leaves its subscription. `force` (enable-tablesize "true") polls even where
// the server would make it costly. For now the pollers only take their
// ticks: the size samples for `out_samples` come with the server-metrics work.
void GetTableData(kit::ChanPtr<core::telemetry::Sample> out_samples, mongoclient::SessionPtr session, bool force,
                  const std::shared_ptr<core::polytick::Ticker>& databases,
                  const std::shared_ptr<core::polytick::Ticker>& tables,
                  const std::shared_ptr<core::polytick::Ticker>& one_sec);

}  // namespace bm::bm_mongo_metrics::size
