// libFuzzer target for what the variables poller, the replica-set tracker,
// the router's pool poller, the size pollers and the status poller make of a
// server's reply: the input is taken as one BSON reply and read as each of
// their commands' replies (and as a replica-set configuration itself). Every
// JSON text the records give must be valid JSON; a flattened status holds
// each of its names once, in order, under its prefix.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <span>
#include <string_view>
#include <vector>

#include "bm-mongo-metrics/repl/repl.h"
#include "bm-mongo-metrics/router/router.h"
#include "bm-mongo-metrics/size/size.h"
#include "bm-mongo-metrics/status/status.h"
#include "bm-mongo-metrics/variables.h"
#include "log/log.h"

namespace {

namespace mm = bm::bm_mongo_metrics;

// No lookups: a fuzz run stays off the network.
const mm::NameResolver& Offline() {
  static const mm::NameResolver r{
      [](const std::string& a) -> bm::kit::Result<std::vector<std::string>> { return std::vector<std::string>{a}; },
      [](const std::string& h) -> bm::kit::Result<std::string> { return h + "."; }};
  return r;
}

void CheckJson(const bm::kit::Result<std::string>& text) {
  if (text.ok() && !nlohmann::json::accept(*text)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    bm::log::SetLevel(bm::log::DISABLED);
    return true;
  }();
  (void)quiet;
  std::vector<uint8_t> bytes(data, data + size);
  auto reply = bm::mongoclient::Document::FromBytes(std::span<const uint8_t>(bytes));
  if (!reply.ok()) return 0;

  mm::Vars vars;
  mm::BuildInfoFrom(*reply).LoadToMap(vars);
  mm::CmdLineOptsFrom(*reply).LoadToMap(vars);
  mm::ReplSetStatus status = mm::ReplSetStatusFrom(*reply);
  CheckJson(status.ToJson());
  status.LoadToMap(vars);
  for (auto config : {reply->view(), reply->Get("config").AsDoc().value_or(bm::mongoclient::DocView())}) {
    mm::ReplSetConfig c = mm::ReplSetConfigFrom(config);
    CheckJson(c.ToJson());
    mm::LoadConfigToMap(c, vars, Offline());
  }

  auto members = mm::repl::DecodeReplSetStatus(*reply);
  (void)mm::repl::filter(members.Members, mm::repl::selectSelf);
  (void)mm::router::PoolSample(mm::router::DecodeConnPoolStats(*reply), 1, 2);
  (void)mm::size::DatabaseNamesFrom(*reply);
  (void)mm::size::CollectionStatsFrom(*reply);

  auto server = mm::status::DecodeServerStatus(*reply);
  if (server.ok()) {
    bm::core::telemetry::Sample sample;
    mm::status::AddStatusMetrics(sample, *server, "mongo.status.");
    sample.Finish();
    std::string_view last;
    for (const bm::core::telemetry::Specimen p : sample.Points) {
      if (!p.Name.starts_with("mongo.status.") || p.Name <= last) std::abort();
      last = p.Name;
    }
  }
  return 0;
}
