/*
 * Asks a server whether it is a mongos, and polls connPoolStats for its connection pool totals.
 * Each tick's reply passes through a plain struct into a finished sample and on to the sample
 * channel, and the outcome is noted in the check-in state. The poller holds one session copy for
 * its whole run, while the probe takes a copy for a single command.
 */
#include "bm-mongo-metrics/router/router.h"

#include "core/polytick/polytick.h"
#include "dbagent/dbagent.h"
#include "log/log.h"

namespace bm::bm_mongo_metrics::router {

namespace {

using core::telemetry::kCounter;
using core::telemetry::kGauge;

}  // namespace

kit::Result<RouterProbe> IsMongoRouter(const mongoclient::Session& session) {
  mongoclient::SessionCopy copy = session.Copy();
  auto reply = copy.RunAdmin(mongoclient::DocBuilder().Int32("isMaster", 1).Finish());
  // Closed before the reply is looked at, so the copy is given back on the error path as well.
  copy.Close();
  if (!reply.ok()) return reply.error();
  RouterProbe probe;
  // Compares optionals, so a "msg" that is missing or not a string simply means "not a router" and
  // is no error.
  probe.router = reply->Get("msg").AsString() == std::optional<std::string_view>("isdbgrid");
  probe.max_wire_version = reply->Get("maxWireVersion").Int64Or(0);
  return probe;
}

ConnPoolStats DecodeConnPoolStats(const mongoclient::Document& reply) {
  ConnPoolStats s;
  s.NumClientConnections = reply["numClientConnections"].Int64Or();
  s.NumAScopedConnections = reply["numAScopedConnections"].Int64Or();
  s.TotalInUse = reply["totalInUse"].Int64Or();
  s.TotalAvailable = reply["totalAvailable"].Int64Or();
  s.TotalCreated = reply["totalCreated"].Int64Or();
  s.TotalRefreshing = reply["totalRefreshing"].Int64Or();
  return s;
}

core::telemetry::Sample PoolSample(const ConnPoolStats& stats, uint64_t host, core::ts::Ts ts) {
  core::telemetry::Sample s;
  s.Host = host;
  s.Timestamp = ts;
  auto put = [&s](const char* suffix, int64_t v, uint8_t type) {
    s.Put(std::string("mongo.connpool.") + suffix, static_cast<double>(v), type);
  };
  put("totals.num_client_connections", stats.NumClientConnections, kGauge);
  put("totals.num_ascoped_connections", stats.NumAScopedConnections, kGauge);
  put("totals.inuse", stats.TotalInUse, kGauge);
  put("totals.available", stats.TotalAvailable, kGauge);
  // The one running total among these values, so it is sent as a counter; the others are current
  // levels and go out as gauges.
  put("totals.created.tput", stats.TotalCreated, kCounter);
  put("totals.refreshing", stats.TotalRefreshing, kGauge);
  s.Finish();
  return s;
}

void GetConnPoolStats(const mongoclient::Session& session, checkin::State& state, kit::Chan<kit::WallTime>& ticks,
                      kit::Chan<core::telemetry::Sample>& in_samples, uint64_t host) {
  mongoclient::SessionCopy copy = session.Copy();
  const mongoclient::Document command = mongoclient::DocBuilder().Int32("connPoolStats", 1).Finish();
  // The receive yields nothing once the channel is closed, which ends the loop. A failed command
  // only skips its tick: it is logged, marked as an error, and the session is refreshed for the
  // next one.
  while (auto tick = ticks.Recv()) {
    auto reply = copy.RunAdmin(command);
    if (!reply.ok()) {
      log::Warnln("getConnPoolStats:", reply.error().message());
      (void)state.Error("");
      copy.Refresh();
      continue;
    }
    // Stamped with the tick's time, not the time the reply arrived, so a slow server does not
    // shift the sample.
    core::telemetry::Sample sample = PoolSample(DecodeConnPoolStats(*reply), host, core::ts::FromTime(*tick));
    // A stalled consumer must not keep the poller from its shutdown.
    if (!core::polytick::SendOrLeave(in_samples, std::move(sample), ticks)) return;
    (void)state.Ok();
  }
}

void GetConnPoolStats(const mongoclient::Session& session, checkin::State& state, kit::Chan<kit::WallTime>& ticks,
                      kit::Chan<core::telemetry::Sample>& in_samples) {
  GetConnPoolStats(session, state, ticks, in_samples, dbagent::HostId);
}

}  // namespace bm::bm_mongo_metrics::router
