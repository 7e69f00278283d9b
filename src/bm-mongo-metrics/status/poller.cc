#include <optional>

#include "bm-mongo-metrics/status/status.h"
#include "common/errlogger.h"
#include "core/ts/ts.h"
#include "core/uuid/uuid.h"

namespace bm::bm_mongo_metrics::status {

namespace {

constexpr auto kErrorLogInterval = std::chrono::minutes(5);
constexpr std::string_view kUnreachable = "no reachable servers";

// Puts `value` on `queue`, waiting while it is full, unless the ticks stop
// first: a stalled consumer must not keep the poller from its shutdown. A
// tick that comes meanwhile is taken and dropped, as the ticker drops ticks
// nobody takes. True when the value was queued.
template <class T>
bool PutUnlessStopped(kit::Chan<T>& queue, T value, kit::Chan<Tick>& ticks) {
  bool sent = false;
  bool stopped = false;
  kit::Select sel;
  sel.Send(queue, std::move(value), [&] { sent = true; });
  sel.Recv<Tick>(ticks, [&](std::optional<Tick> t) { stopped = !t; });
  while (!sent && !stopped) sel.Wait();
  return sent;
}

Event ConnectionErrorEvent(Tick tick, uint64_t host, const std::string& message) {
  Event ev;
  ev.start = core::ts::FromTime(tick);
  auto id = core::uuid::Rand();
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
      if (err.message().ends_with(kUnreachable) &&
          !PutUnlessStopped(events, ConnectionErrorEvent(*tick, env.host, err.message()), ticks)) {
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
    points = sample.Points.size();
    name_bytes = sample.Points.name_bytes();
    if (!PutUnlessStopped(in_samples, std::move(sample), ticks)) return;
  }
}

}  // namespace bm::bm_mongo_metrics::status
