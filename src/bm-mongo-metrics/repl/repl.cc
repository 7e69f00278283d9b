/*
 * Follows one replica set member by polling replSetGetStatus on each tick and turning every usable
 * reply into a sample, plus events when the member's state differs from the last one seen. The
 * reply is decoded into plain structs first, then evaluated by the tracker, which remembers the
 * running state and the start of an initial sync between ticks. A new state also goes to a channel
 * and to a background worker that forwards it to the service, so a slow service call does not hold
 * up the polling. On a secondary the oplog is read as well, over the same session copy.
 */
#include "bm-mongo-metrics/repl/repl.h"

#include "core/polytick/polytick.h"
#include "core/ts/ts.h"
#include "dbagent/dbagent.h"
#include "eventreporter/eventreporter.h"
#include "kit/fmt.h"
#include "kit/saturate.h"
#include "log/log.h"
#include "metricagent/metricagent.h"

namespace bm::bm_mongo_metrics::repl {

namespace {

using core::telemetry::kGauge;
using mongoclient::DocBuilder;
using mongoclient::Document;

constexpr const char* kPrimary = "PRIMARY";
constexpr const char* kSecondary = "SECONDARY";
constexpr const char* kStartup2 = "STARTUP2";

// The seconds of an oplog time stamp: a BSON timestamp, or its 64-bit form
// (seconds in the high half) as an integer.
int64_t TsSeconds(const mongoclient::Value& v) {
  // Zero stands for a stamp of any other type, and ReadOplogWindow relies on that.
  if (auto ts = v.AsTimestamp()) return ts->t;
  // The cast to unsigned keeps the shift from copying the sign bit into the result. A value of 5 *
  // 2^32 + 7 gives 5 seconds; the low half, 7, is dropped.
  if (auto n = v.AsInt64()) return static_cast<int64_t>(static_cast<uint64_t>(*n) >> 32);
  return 0;
}

kit::Error NoWindow() { return kit::Error("oplog window not available"); }

}  // namespace

ReplSetStatusResponse DecodeReplSetStatus(const Document& reply) {
  ReplSetStatusResponse r;
  r.Ok = reply["ok"].Int64Or();
  auto members = reply["members"].AsArray();
  // Without a members array the list stays empty, and processStatus then rejects the reply because
  // it finds no self in it.
  if (!members) return r;
  for (const auto& e : *members) {
    auto m = e.value.AsDoc();
    if (!m) continue;
    ReplSetMemberStatus s;
    s.Self = m->Get("self").BoolOr();
    s.Health = m->Get("health").Int64Or();
    s.StateStr = m->Get("stateStr").StringOr();
    s.OptimeDate = m->Get("optimeDate").AsDateTime().value_or(0);
    r.Members.push_back(std::move(s));
  }
  return r;
}

// The result points into `members`, so it is valid only while that vector lives and is not
// changed.
const ReplSetMemberStatus* filter(const std::vector<ReplSetMemberStatus>& members,
                                  const std::function<bool(const ReplSetMemberStatus&)>& pred) {
  for (const ReplSetMemberStatus& m : members) {
    if (pred(m)) return &m;
  }
  return nullptr;
}

bool selectSelf(const ReplSetMemberStatus& m) { return m.Self; }
bool selectPrimary(const ReplSetMemberStatus& m) { return m.StateStr == kPrimary; }

kit::Result<std::string> getReplSetCollection(mongoclient::SessionCopy& session) {
  auto collections = session.ListCollections("local");
  if (!collections.ok()) {
    log::Debugln("TrackReplSetStatus: error fetching collections for local DB:", collections.error().message());
    return collections.error();
  }
  bool main = false;
  for (const Document& c : *collections) {
    std::string name = c["name"].StringOr();
    // This name wins wherever it stands in the list, so it returns at once. The other name is only
    // remembered, since "oplog.rs" may still follow it.
    if (name == "oplog.rs") return name;
    if (name == "oplog.$main") main = true;
  }
  if (main) return std::string("oplog.$main");
  log::Debugln("TrackReplSetStatus: no replication collection detected");
  return kit::Error("no replication collection");
}

kit::Result<int64_t> ReadOplogWindow(mongoclient::SessionCopy& session) {
  auto collection = getReplSetCollection(session);
  if (!collection.ok()) return NoWindow();
  int64_t seconds[2] = {0, 0};
  for (int i = 0; i < 2; ++i) {
    mongoclient::FindOptions o;
    // Pass 0 reads in natural order and gets the oldest entry, pass 1 reads in reverse and gets
    // the newest.
    o.sort = DocBuilder().Int32("$natural", i == 0 ? 1 : -1).Finish();
    auto entry = session.FindOne("local", *collection, Document(), o);
    if (!entry.ok() || !entry->has_value()) return NoWindow();
    seconds[i] = TsSeconds((**entry)["ts"]);
  }
  // A stamp that could not be read is 0. Subtracting it would give a window reaching back to 1970,
  // so it counts as a failure instead.
  if (seconds[0] == 0 || seconds[1] == 0) return NoWindow();
  // An oldest entry at 1000 s and a newest at 4600 s give a window of 3600 s.
  return seconds[1] - seconds[0];
}

// ---- The replica-state updater

ReplicaStateUpdater::ReplicaStateUpdater(Put put, robustly::RunOptions supervision)
    : put_(std::move(put)), worker_([this, supervision] { (void)robustly::Run([this] { Run(); }, supervision); }) {}

// The flag is set under the mutex so that the worker cannot test it, miss the notification and
// then sleep for good. Join waits for a put still under way, so destruction can take as long as
// that call.
ReplicaStateUpdater::~ReplicaStateUpdater() {
  {
    std::lock_guard<std::mutex> l(mu_);
    closing_ = true;
  }
  cv_.notify_all();
  worker_.Join();
}

void ReplicaStateUpdater::Set(std::string state) {
  {
    std::lock_guard<std::mutex> l(mu_);
    // There is one slot, not a queue: a state the worker has not picked up yet is overwritten
    // here.
    pending_ = std::move(state);
  }
  cv_.notify_all();
}

void ReplicaStateUpdater::Run() {
  std::unique_lock<std::mutex> l(mu_);
  for (;;) {
    cv_.wait(l, [this] { return pending_ || closing_; });
    // Tests the slot and not closing_, so a state set before the destructor ran is still sent
    // before the worker ends.
    if (!pending_) return;
    std::string state = std::move(*pending_);
    // Moving the string out leaves the optional engaged, so without the reset the loop would send
    // again. Clearing it before put_ also means that a restarted Run does not repeat the state
    // whose put panicked.
    pending_.reset();
    // put_ runs without the lock, so Set never waits for a request to the service. States set
    // meanwhile land in the slot and are seen on the next pass.
    l.unlock();
    if (kit::Error err = put_(state)) log::Warnln("TrackReplSetStatus: error updating replica-state:", err.message());
    l.lock();
  }
}

ReplicaStateUpdater& ProcessReplicaState() {
  // Never destroyed: the worker may still be sending when the process ends.
  static auto* updater = new ReplicaStateUpdater(
      [](const std::string& state) {
        return metricagent::ApiClient()->Hosts.PutConfig(dbagent::HostId, {{"replica-state", state}}).error;
      },
      metricagent::RobustOptions());
  return *updater;
}

// ---- The tracker

replSetStatusTracker::replSetStatusTracker(kit::Chan<core::telemetry::Sample>& samples,
                                           kit::Chan<api_client::Event>& events, mongoclient::SessionCopy& dbs,
                                           kit::Chan<std::string>& stateChanged, kit::Chan<kit::WallTime>& ticks,
                                           const TrackerEnv& env)
    : samples_(samples), events_(events), dbs_(dbs), stateChanged_(stateChanged), ticks_(ticks), env_(env) {}

void replSetStatusTracker::PublishState(const std::string& state) {
  if (stateChanged_.TrySend(state)) return;
  // Full: the reader has not taken the previous state yet. Only the latest
  // one tells it whether to query the balancer.
  (void)stateChanged_.TryRecv();
  if (!stateChanged_.TrySend(state)) log::Debugln("Failed to notify replica state changed.");
}

void replSetStatusTracker::SendEvent(kit::WallTime now, std::string type, std::string metric, std::string message) {
  api_client::Event ev;
  ev.start = core::ts::FromTime(now);
  ev.host = env_.host;
  ev.type = std::move(type);
  ev.metric = std::move(metric);
  ev.level = "info";
  ev.message = std::move(message);
  eventreporter::SendWithNewID(&events_, std::move(ev));
}

// Both checks come before anything is changed, so a rejected reply leaves the running state and
// the sync start time untouched, and the next good reply is compared with the last good one.
kit::Error replSetStatusTracker::processStatus(kit::WallTime now, const ReplSetStatusResponse& reply) {
  if (reply.Ok == 0) return kit::Error("processStatus: replSetGetStatus response not Ok");
  const ReplSetMemberStatus* self = filter(reply.Members, selectSelf);
  if (self == nullptr) return kit::Error("processStatus: no self returned among replication members");

  core::telemetry::Sample sample;
  sample.Host = env_.host;
  sample.Timestamp = core::ts::FromTime(now);
  double sync_seconds = 0;

  const std::string& state = self->StateStr;
  // On the first reply runningState_ is empty, so the state found at start is published and
  // forwarded like a change.
  if (state != runningState_) {
    const std::string previous = runningState_;
    PublishState(state);
    if (state == kStartup2) {
      // If the member is already in STARTUP2 at the first reply, the sync time counts from that
      // tick, not from the real start.
      syncStartTime_ = now;
      SendEvent(now, "Replica Sync Started", "", "Replica is syncing with the primary");
    }
    // Only a direct step from STARTUP2 to SECONDARY, with a known start, counts as a completed
    // sync.
    if (previous == kStartup2 && state == kSecondary && syncStartTime_) {
      auto d = std::chrono::duration_cast<std::chrono::nanoseconds>(now - *syncStartTime_);
      int64_t whole = std::chrono::duration_cast<std::chrono::seconds>(d).count();
      // The whole seconds and the rest are added separately: 90,250,000,000 ns gives 90 + 0.25 =
      // 90.25 for the gauge, while the message says 90.
      sync_seconds = static_cast<double>(whole) + static_cast<double>(d.count() % 1'000'000'000) / 1e9;
      SendEvent(now, "Replica Sync Completed", "mongo.repl.sync_s",
                kit::Sprintf("Replica has finished its initial sync in %d seconds", whole));
      syncStartTime_.reset();
    }
    // Skipped for the first state seen, which has no earlier state to name.
    if (!previous.empty()) {
      SendEvent(now, "Replica Set State Change", "", kit::Sprintf("State changed from %s to %s", previous, state));
    }
    if (env_.replica_state != nullptr) env_.replica_state->Set(state);
  }
  runningState_ = state;

  if (state == kSecondary) {
    const ReplSetMemberStatus* primary = filter(reply.Members, selectPrimary);
    if (primary == nullptr) {
      log::Debugln("TrackReplSetStatus: no primary found among replication members");
    } else {
      // A signed duration, positive while this member is behind. The dates
      // are the server's (milliseconds, any int64): one beyond the longest
      // duration is held there.
      const kit::Duration delay(
          kit::SaturatingMul(kit::SaturatingSub(primary->OptimeDate, self->OptimeDate), 1000000));
      // The dates are milliseconds, scaled above to nanoseconds and here to microseconds: 1500 ms
      // behind becomes 1,500,000,000 ns and is sent as 1,500,000.
      sample.Put("mongo.repl.delay_us", static_cast<double>(delay.count()) / 1000, kGauge);
      auto window = env_.oplog_window(dbs_);
      // Without a window both oplog gauges are left out, while the delay above is still sent.
      if (window.ok()) {
        const int64_t delay_s = std::chrono::duration_cast<std::chrono::seconds>(delay).count();
        sample.Put("mongo.repl.oplog_window_s", static_cast<double>(*window), kGauge);
        // A window of 3600 s and a delay of 45 s leave 3555 s. The value turns negative once the
        // delay exceeds the window.
        sample.Put("mongo.repl.headroom_s", static_cast<double>(kit::SaturatingSub(*window, delay_s)), kGauge);
      }
    }
  }

  int64_t down = 0;
  for (const ReplSetMemberStatus& m : reply.Members) {
    // A member with health 1 adds 0 and one with health 0 adds 1, so healths 1, 1, 0 give 1. This
    // member is counted too.
    down = kit::SaturatingAdd(down, kit::SaturatingSub(1, m.Health));
  }
  sample.Put("mongo.repl.in_error", static_cast<double>(down), kGauge);
  // Zero on every tick except the one that saw the sync complete.
  sample.Put("mongo.repl.sync_s", sync_seconds, kGauge);
  sample.Finish();
  // A stalled consumer must not keep the tracker from its shutdown.
  (void)core::polytick::SendOrLeave(samples_, std::move(sample), ticks_);
  return {};
}

void RunReplSetTracker(kit::Chan<core::telemetry::Sample>& in_samples, kit::Chan<api_client::Event>& events,
                       kit::Chan<kit::WallTime>& ticks, const mongoclient::Session& session,
                       kit::Chan<std::string>& repl_status_changes, const TrackerEnv& env) {
  // One copy serves the status command and the oplog reads: a client of the
  // pool is never shared between tasks.
  mongoclient::SessionCopy dbs = session.Copy();
  // The tracker keeps references to the session copy, the channels and `env`, so all of them must
  // outlive it.
  replSetStatusTracker tracker(in_samples, events, dbs, repl_status_changes, ticks, env);
  const Document command = DocBuilder().Int32("replSetGetStatus", 1).Finish();
  while (auto tick = ticks.Recv()) {
    auto reply = dbs.RunAdmin(command);
    if (!reply.ok()) {
      log::Debugln("TrackReplSetStatus:", reply.error().message());
      // A failed tick sends no sample. The session is refreshed before the next tick tries again.
      dbs.Refresh();
      continue;
    }
    ReplSetStatusResponse status = DecodeReplSetStatus(*reply);
    // processStatus makes the same test, but catching it here also refreshes the session.
    if (status.Ok == 0) {
      log::Debugln("TrackReplSetStatus: replSetGetStatus response not Ok");
      dbs.Refresh();
      continue;
    }
    (void)tracker.processStatus(*tick, status);
  }
}

void TrackReplSetStatus(kit::Chan<core::telemetry::Sample>& in_samples, kit::Chan<api_client::Event>& events,
                        kit::Chan<kit::WallTime>& ticks, const mongoclient::Session& session,
                        kit::Chan<std::string>& repl_status_changes) {
  // A local is enough although the tracker refers to it, because RunReplSetTracker returns only
  // when the tracking is over. oplog_window keeps its default, ReadOplogWindow.
  TrackerEnv env;
  env.host = dbagent::HostId;
  env.replica_state = &ProcessReplicaState();
  RunReplSetTracker(in_samples, events, ticks, session, repl_status_changes, env);
}

}  // namespace bm::bm_mongo_metrics::repl
