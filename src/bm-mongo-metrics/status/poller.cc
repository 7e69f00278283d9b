/*
 * Turns each tick into one serverStatus run and then either one telemetry sample or a logged
 * error. The loop owns all its state: the session copy, the error logger, the detector and the
 * sizes of the last sample. A failed run never reaches the detector, so its state carries over to
 * the next good status. Closing the tick channel ends the loop, even during a blocked put.
 */
#include <optional>

#include "bm-mongo-metrics/status/status.h"
#include "common/errlogger.h"
#include "core/polytick/polytick.h"
#include "core/ts/ts.h"
#include "core/uuid/uuid.h"

namespace bm::bm_mongo_metrics::status {

namespace {

using core::polytick::SendOrLeave;

constexpr auto kErrorLogInterval = std::chrono::minutes(5);
constexpr std::string_view kUnreachable = "no reachable servers";

Event ConnectionErrorEvent(Tick tick, uint64_t host, const std::string& message) {
  Event ev;
  ev.start = core::ts::FromTime(tick);
  auto id = core::uuid::Rand();
  // Without an id the event still goes out, with its default uuid.
  if (id.ok()) ev.uuid = *id;
  ev.host = host;
  ev.type = "Database Connection Error";
  ev.level = "warn";
  ev.message = message;
  return ev;
}

}  // namespace

void GetStatus(kit::Chan<Sample>& in_samples, kit::Chan<Event>& events, kit::Chan<Tick>& ticks,
               const mongoclient::Session& session, const StatusEnv& env) {
  mongoclient::SessionCopy copy = session.Copy();
  common::ErrLogger errors("getStatus:", kErrorLogInterval, true, *env.clock);
  StatusEventDetector detector(&events, env);
  // A sample is about as large as the one before: sized up front, it is
  // built without regrowing.
  size_t points = 0;
  size_t name_bytes = 0;
  while (std::optional<Tick> tick = ticks.Recv()) {
    auto status = RunServerStatus(copy);
    if (!status.ok()) {
      const kit::Error& err = status.error();
      (void)errors.Update(err);
      // Only this ending raises an event; a refused command or a bad version is just logged.
      if (err.message().ends_with(kUnreachable) &&
          !SendOrLeave(events, ConnectionErrorEvent(*tick, env.host, err.message()), ticks)) {
        return;
      }
      copy.Refresh();
      continue;
    }
    (void)errors.Update(kit::Error());
    Sample sample{.Host = env.host, .Timestamp = core::ts::FromTime(*tick), .Points = {}};
    sample.Points.Reserve(points, name_bytes);
    sample.Put("mongo.status.uptime", static_cast<double>(status->Uptime), core::telemetry::kGauge);
    detector.DetectEvents(*tick, *status);
    AddStatusMetrics(sample, *status, "mongo.status.");
    sample.Finish();
    // Taken before the sample is moved away below.
    points = sample.Points.size();
    name_bytes = sample.Points.name_bytes();
    // A stalled consumer must not keep the poller from its shutdown.
    if (!SendOrLeave(in_samples, std::move(sample), ticks)) return;
  }
}

}  // namespace bm::bm_mongo_metrics::status
