/*
 * Polls a MongoDB config server for the chunk balancer's switch and its rounds, and turns the
 * answers into gauges and events. Both tracker loops work on their own session copy, wait on a
 * tick channel and leave when it closes. The config loop compares a reading with the last one it
 * got. The status loop also takes replica states from a second channel, queries only while the
 * latest is PRIMARY, and passes good readings to balancerTracker, which does the timing. A failed
 * reading sends no sample and leaves the remembered state alone, so a later tick carries on from
 * it.
 */
#include "bm-mongo-metrics/config-server/config-server.h"

#include <optional>

#include "core/polytick/polytick.h"
#include "dbagent/dbagent.h"
#include "eventreporter/eventreporter.h"
#include "kit/fmt.h"
#include "log/log.h"

namespace bm::bm_mongo_metrics::config_server {

namespace {

using core::polytick::SendOrLeave;
using core::telemetry::kGauge;
using core::telemetry::Sample;
using mongoclient::DocBuilder;

// Server codes that end the balancer-status tracker.
constexpr int kUnauthorized = 13;
constexpr int kCommandNotFound = 59;

Sample NewSample(uint64_t host, core::ts::Ts ts) {
  Sample s;
  s.Host = host;
  s.Timestamp = ts;
  return s;
}

api_client::Event InfoEvent(uint64_t host, core::ts::Ts start, std::string type, std::string metric,
                            std::string message) {
  api_client::Event ev;
  ev.start = start;
  ev.host = host;
  ev.type = std::move(type);
  ev.metric = std::move(metric);
  ev.level = "info";
  ev.message = std::move(message);
  return ev;
}

// The balancer as config.settings says: nullopt when the document could not
// be read (logged).
std::optional<bool> ReadBalancerStopped(mongoclient::SessionCopy& session) {
  auto doc = session.FindOne("config", "settings", DocBuilder().String("_id", "balancer").Finish());
  kit::Error err = doc.error();
  // A lookup that succeeds but finds no document is turned into an error too, so a missing
  // document counts as unreadable and not as an enabled balancer.
  if (!err && !doc->has_value()) err = kit::Error("not found");
  if (err) {
    log::Warnln("TrackBalancerConfig:", err.message());
    session.Refresh();
    return std::nullopt;
  }
  // A document without "stopped" means the balancer is enabled; only an explicit true disables it.
  return (**doc)["stopped"].BoolOr(false);
}

struct BalancerStatusResponse {
  int64_t Ok = 0;                 // "ok"
  bool InBalancerRound = false;   // "inBalancerRound"
  int64_t NumBalancerRounds = 0;  // "numBalancerRounds"
};

kit::Result<BalancerStatusResponse> ReadBalancerStatus(mongoclient::SessionCopy& session) {
  auto reply = session.RunAdmin(DocBuilder().Int32("_configsvrBalancerStatus", 1).Finish());
  if (!reply.ok()) return reply.error();
  BalancerStatusResponse r;
  r.Ok = (*reply)["ok"].Int64Or();
  // A refusal must never read as "no round running".
  if (!(*reply)["ok"].IsOne()) return kit::Error(kit::Sprintf("_configsvrBalancerStatus answered ok=%d", r.Ok));
  // From here the command has succeeded, so an absent field falls back to its default instead of
  // failing the reading.
  r.InBalancerRound = (*reply)["inBalancerRound"].BoolOr();
  r.NumBalancerRounds = (*reply)["numBalancerRounds"].Int64Or();
  return r;
}

}  // namespace

kit::Result<bool> IsMongoConfigServer(const mongoclient::Session& session) {
  mongoclient::SessionCopy copy = session.Copy();
  auto reply = copy.RunAdmin(DocBuilder().Int32("replSetGetStatus", 1).Finish());
  copy.Close();
  if (!reply.ok()) return reply.error();
  // A replica-set member whose reply lacks "configsvr" gives false, not an error.
  return reply->Get("configsvr").BoolOr(false);
}

core::ts::Ts Elapsed(core::ts::Ts from, core::ts::Ts to) { return to >= from ? to - from : 0; }

balancerTracker::balancerTracker(kit::Chan<Sample>& samples, kit::Chan<api_client::Event>& events,
                                 kit::Chan<kit::WallTime>& ticks, uint64_t host)
    : samples_(samples), events_(events), ticks_(ticks), host_(host) {}

// started_ can keep its old value: with state_ at kUnknown, the next advance that sees a round
// sets it before anything reads it.
void balancerTracker::Reset() {
  state_ = kUnknown;
  round_ = 0;
  previousDuration_ = 0;
}

// Compares one observation with the last and times rounds by ticks. Example: round 7 first seen at
// 100 sets started_; at 130 it gives current_round 30; round 8 at 160 sends the event "round 7
// finished after 60 seconds", restarts the timing at 160 and gives previous_round 60. If no round
// runs at 200, round 8 is closed with 40.
bool balancerTracker::advance(kit::WallTime when, bool in_round, int64_t round) {
  const core::ts::Ts now = core::ts::FromTime(when);
  Sample sample = NewSample(host_, now);
  if (in_round) {
    sample.Put("mongo.balancer.running", 1, kGauge);
    // A round that was already running when first seen is timed from this tick, so its reported
    // length leaves out whatever ran before.
    if (state_ != kInRound) {
      round_ = round;
      started_ = now;
    } else if (round == round_) {
      sample.Put("mongo.balancer.current_round.time_s", Elapsed(started_, now), kGauge);
    } else {
      // Round number 0 stands for no known round, so moving on from it restarts the timing without
      // an event.
      if (round_ != 0) {
        // The duration is stored and the event sent before started_ and round_ move on, because
        // the event text is built from the old round_ and previousDuration_.
        previousDuration_ = Elapsed(started_, now);
        sendFinishedEvent(now);
      }
      started_ = now;
      round_ = round;
    }
    state_ = kInRound;
  } else {
    if (state_ == kInRound) {
      previousDuration_ = Elapsed(started_, now);
      sendFinishedEvent(now);
    }
    state_ = kIdle;
    round_ = 0;
  }
  // The last duration is repeated on each later sample, idle ones included, until another round
  // finishes or Reset clears it. A duration of 0 cannot be told from "none" and is left out.
  if (previousDuration_ != 0) sample.Put("mongo.balancer.previous_round.time_s", previousDuration_, kGauge);
  sample.Finish();
  // A stalled consumer must not keep the tracker from its shutdown.
  return SendOrLeave(samples_, std::move(sample), ticks_);
}

void balancerTracker::sendFinishedEvent(core::ts::Ts now) {
  api_client::Event ev =
      InfoEvent(host_, now, "Balancer Round Complete", "mongo.balancer.running",
                kit::Sprintf("Balancer round %d finished after %d seconds", round_, previousDuration_));
  ev.duration = previousDuration_;
  eventreporter::SendWithNewID(&events_, std::move(ev));
}

void RunBalancerConfigTracker(kit::Chan<Sample>& in_samples, kit::Chan<api_client::Event>& events,
                              kit::Chan<kit::WallTime>& ticks, const mongoclient::Session& session,
                              const TrackerEnv& env) {
  enum Seen { kNothing, kDisabled, kEnabled };
  mongoclient::SessionCopy copy = session.Copy();
  Seen seen = kNothing;
  // Logs and sends one change event, stamped from env.clock, whereas the samples below carry the
  // time of their tick.
  auto changed = [&](const std::string& to) {
    log::Printf("Balancer state changed to %s", to);
    api_client::Event ev = InfoEvent(env.host, core::ts::Now(*env.clock), "Balancer Config Change",
                                     "mongo.balancer.enabled", "Balancer config changed to " + to);
    eventreporter::SendWithNewID(&events, std::move(ev));
  };
  while (auto tick = ticks.Recv()) {
    std::optional<bool> stopped = ReadBalancerStopped(copy);
    // An unreadable setting leaves `seen` untouched, so a change that happens during failures is
    // still reported by the next good reading.
    if (!stopped) continue;
    if (*stopped) {
      // The first reading only fills `seen`: an event needs an earlier reading of the opposite
      // kind. While disabled no sample is sent at all, so the gauge is absent rather than 0.
      if (seen == kEnabled) changed("disabled");
      seen = kDisabled;
      continue;
    }
    if (seen == kDisabled) changed("enabled");
    Sample sample = NewSample(env.host, core::ts::FromTime(*tick));
    sample.Put("mongo.balancer.enabled", 1, kGauge);
    sample.Finish();
    if (!SendOrLeave(in_samples, std::move(sample), ticks)) return;
    seen = kEnabled;
  }
}

void RunBalancerStatusTracker(kit::Chan<Sample>& in_samples, kit::Chan<api_client::Event>& events,
                              kit::Chan<kit::WallTime>& ticks, const mongoclient::Session& session,
                              kit::Chan<std::string>& repl_status_changes, const TrackerEnv& env) {
  mongoclient::SessionCopy copy = session.Copy();
  balancerTracker tracker(in_samples, events, ticks, env.host);
  std::string repl_state;
  bool changes_open = true;
  for (;;) {
    std::optional<kit::WallTime> tick;
    bool ticks_closed = false;
    kit::Select sel;
    // A new state is taken before a tick that is ready at the same time.
    if (changes_open) {
      sel.Recv<std::string>(repl_status_changes, [&](std::optional<std::string> s) {
        if (!s) {
          // A closed channel is always ready to receive, so it is left out of later selects;
          // otherwise the loop would spin on it. The last repl_state stays in force.
          changes_open = false;
          return;
        }
        repl_state = std::move(*s);
        // Each message resets the tracker, even one that repeats the same state, so a round under
        // way is then timed afresh from the next tick.
        tracker.Reset();
      });
    }
    sel.Recv<kit::WallTime>(ticks, [&](std::optional<kit::WallTime> t) {
      tick = t;
      ticks_closed = !t;
    });
    sel.Wait();
    if (ticks_closed) return;
    // The tick is empty when a state change was handled in this pass. Ticks that arrive while this
    // member is not PRIMARY are consumed without a query.
    if (!tick || repl_state != "PRIMARY") continue;

    auto status = ReadBalancerStatus(copy);
    if (!status.ok()) {
      const kit::Error& err = status.error();
      // Neither a missing privilege nor an unknown command is retried: both end the tracker, while
      // other errors refresh the session copy and wait for the next tick.
      if (err.code() == kUnauthorized) {
        log::Warnln("TrackBalancerStatus: no privileges for _configsvrBalancerStatus; exiting");
        return;
      }
      if (err.code() == kCommandNotFound) {
        log::Warnln("TrackBalancerStatus: _configsvrBalancerStatus unsupported; exiting");
        return;
      }
      if (err.code() > 0) {
        log::Warnf("TrackBalancerStatus(...) [%d]: %v", err.code(), err.message());
      } else {
        log::Warnln("TrackBalancerStatus(...):", err.message());
      }
      log::Warnln("TrackBalancerStatus:", err.message());
      copy.Refresh();
      continue;
    }
    if (!tracker.advance(*tick, status->InBalancerRound, status->NumBalancerRounds)) return;
  }
}

void TrackBalancerConfig(kit::Chan<Sample>& in_samples, kit::Chan<api_client::Event>& events,
                         kit::Chan<kit::WallTime>& ticks, const mongoclient::Session& session) {
  RunBalancerConfigTracker(in_samples, events, ticks, session, TrackerEnv{dbagent::HostId});
}

void TrackBalancerStatus(kit::Chan<Sample>& in_samples, kit::Chan<api_client::Event>& events,
                         kit::Chan<kit::WallTime>& ticks, const mongoclient::Session& session,
                         kit::Chan<std::string>& repl_status_changes) {
  RunBalancerStatusTracker(in_samples, events, ticks, session, repl_status_changes, TrackerEnv{dbagent::HostId});
}

}  // namespace bm::bm_mongo_metrics::config_server
