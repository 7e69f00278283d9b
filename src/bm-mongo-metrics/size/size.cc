#include "bm-mongo-metrics/size/size.h"

#include "checkin/checkin.h"
#include "metricagent/metricagent.h"

namespace bm::bm_mongo_metrics::size {

namespace {

void StartPoller(std::shared_ptr<core::polytick::Subscriber> sub) {
  metricagent::GoRobust([sub] {
    auto state = checkin::Start(sub->Name());
    checkin::ExitGuard exit(state);
    auto& ticks = sub->C();
    while (ticks.Recv()) {
    }
    sub->Unsubscribe();
  });
}

}  // namespace

void GetTableData(kit::ChanPtr<core::telemetry::Sample>, mongoclient::SessionPtr, bool,
                  const std::shared_ptr<core::polytick::Ticker>& databases,
                  const std::shared_ptr<core::polytick::Ticker>& tables,
                  const std::shared_ptr<core::polytick::Ticker>& one_sec) {
  std::shared_ptr<core::polytick::Subscriber> list_dbs = databases->Subscribe("genDatabaseList");
  std::shared_ptr<core::polytick::Subscriber> list_tables = tables->Subscribe("genTableList");
  std::shared_ptr<core::polytick::Subscriber> table_data = one_sec->Subscribe("genTableData");
  StartPoller(std::move(list_dbs));
  StartPoller(std::move(list_tables));
  StartPoller(std::move(table_data));
}

}  // namespace bm::bm_mongo_metrics::size
