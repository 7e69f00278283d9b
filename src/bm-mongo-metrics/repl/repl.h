// The replica-set side of the agent: the tracker of the member's state. Once a
// second it reads replSetGetStatus and turns it into "mongo.repl." gauges for
// the raw-sample queue (replication delay, oplog window and headroom on a
// secondary, members down, initial-sync time), events on state changes and
// initial syncs, the member's state in the host's configuration at the
// service, and each new state for the balancer-status tracker.
//
// Threads: the tracker is one task with its own session copy. The state sent
// to the service goes through one ordered worker of its own.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api-client/records.h"
#include "core/telemetry/telemetry.h"
#include "kit/chan.h"
#include "kit/clock.h"
#include "kit/error.h"
#include "kit/task.h"
#include "mongoclient/mongoclient.h"
#include "robustly/robustly.h"

namespace bm::bm_mongo_metrics::repl {

struct ReplSetMemberStatus {
  bool Self = false;       // "self"
  int64_t Health = 0;      // "health": 1 up, 0 down
  std::string StateStr;    // "stateStr"
  int64_t OptimeDate = 0;  // "optimeDate", ms since the epoch
};

// The reply of replSetGetStatus, as far as the tracker reads it.
struct ReplSetStatusResponse {
  int64_t Ok = 0;  // "ok"
  std::vector<ReplSetMemberStatus> Members;  // "members"
};

ReplSetStatusResponse DecodeReplSetStatus(const mongoclient::Document& reply);

// The first member for which `pred` holds; nullptr when none does.
const ReplSetMemberStatus* filter(const std::vector<ReplSetMemberStatus>& members,
                                  const std::function<bool(const ReplSetMemberStatus&)>& pred);
bool selectSelf(const ReplSetMemberStatus& m);
bool selectPrimary(const ReplSetMemberStatus& m);

// The oplog collection of "local": "oplog.rs", else "oplog.$main".
kit::Result<std::string> getReplSetCollection(mongoclient::SessionCopy& session);
// Seconds between the oldest and the newest oplog entry (both by natural
// order). Any failure gives "oplog window not available".
kit::Result<int64_t> ReadOplogWindow(mongoclient::SessionCopy& session);

// Sends the member's state to the service, in the order the states came,
// from one worker thread of its own: a state overtaken by a newer one before
// it went out is not sent at all, so a flapping member cannot pile up
// requests and the service always ends with the latest state. `put` runs on
// the worker; a failure is logged and forgotten. The worker runs supervised
// with `supervision`: a panic of `put` loses that one state, and the worker
// goes on with the next. Set from any thread.
class ReplicaStateUpdater {
 public:
  using Put = std::function<kit::Error(const std::string& state)>;
  explicit ReplicaStateUpdater(Put put, robustly::RunOptions supervision = {});
  // Sends what is still pending, then stops the worker.
  ~ReplicaStateUpdater();
  ReplicaStateUpdater(const ReplicaStateUpdater&) = delete;
  ReplicaStateUpdater& operator=(const ReplicaStateUpdater&) = delete;

  void Set(std::string state);

 private:
  void Run();

  Put put_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::string> pending_;
  bool closing_ = false;
  kit::Task worker_;
};

// The process's updater: {"replica-state": state} to the host's
// configuration through the process's service client. Never destroyed.
ReplicaStateUpdater& ProcessReplicaState();

// What the tracker needs besides its queues and session.
struct TrackerEnv {
  uint64_t host = 0;
  ReplicaStateUpdater* replica_state = nullptr;
  std::function<kit::Result<int64_t>(mongoclient::SessionCopy&)> oplog_window = ReadOplogWindow;
};

// The state of one tracker run.
class replSetStatusTracker {
 public:
  // `ticks` are the task's own: once they are closed, a sample that waits for
  // room is dropped.
  replSetStatusTracker(kit::Chan<core::telemetry::Sample>& samples, kit::Chan<api_client::Event>& events,
                       mongoclient::SessionCopy& dbs, kit::Chan<std::string>& stateChanged,
                       kit::Chan<kit::WallTime>& ticks, const TrackerEnv& env);

  // Evaluates one reply of the tick at `now` and queues its sample (waiting
  // for room unless the ticks end first). A reply without this member sends
  // nothing and gives "processStatus: no self returned among replication
  // members"; one whose "ok" is 0 gives "processStatus: replSetGetStatus
  // response not Ok". The server's numbers may be anything: sums and
  // differences are held at the int64 limits.
  kit::Error processStatus(kit::WallTime now, const ReplSetStatusResponse& reply);

 private:
  // Offers the state to the balancer-status tracker without waiting; an
  // older state it has not taken yet is replaced.
  void PublishState(const std::string& state);
  void SendEvent(kit::WallTime now, std::string type, std::string metric, std::string message);

  kit::Chan<core::telemetry::Sample>& samples_;
  kit::Chan<api_client::Event>& events_;
  mongoclient::SessionCopy& dbs_;
  kit::Chan<std::string>& stateChanged_;
  kit::Chan<kit::WallTime>& ticks_;
  const TrackerEnv& env_;
  std::string runningState_;
  std::optional<kit::WallTime> syncStartTime_;
};

// The tracker on explicit surroundings; returns once `ticks` is closed.
void RunReplSetTracker(kit::Chan<core::telemetry::Sample>& in_samples, kit::Chan<api_client::Event>& events,
                       kit::Chan<kit::WallTime>& ticks, const mongoclient::Session& session,
                       kit::Chan<std::string>& repl_status_changes, const TrackerEnv& env);

// The tracker as the agent runs it: the agent's host id and the process's
// replica-state updater.
void TrackReplSetStatus(kit::Chan<core::telemetry::Sample>& in_samples, kit::Chan<api_client::Event>& events,
                        kit::Chan<kit::WallTime>& ticks, const mongoclient::Session& session,
                        kit::Chan<std::string>& repl_status_changes);

}  // namespace bm::bm_mongo_metrics::repl
