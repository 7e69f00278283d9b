// The config-server side of the agent: the probe that tells a member of a
// config-server replica set from other servers, and the balancer trackers.
// The balancer-config tracker follows whether the chunk balancer is enabled;
// the balancer-status tracker follows balancer rounds while this member is
// the primary. Both put their samples on the raw-sample queue and send
// events.
//
// Threads: each tracker is one task with its own session copy and state.
#pragma once

#include <cstdint>
#include <string>

#include "api-client/records.h"
#include "core/telemetry/telemetry.h"
#include "core/ts/ts.h"
#include "kit/chan.h"
#include "kit/clock.h"
#include "kit/error.h"
#include "mongoclient/mongoclient.h"

namespace bm::bm_mongo_metrics::config_server {

// Runs {replSetGetStatus: 1} on a copy of the session of its own (given back
// before it returns): true when the reply's "configsvr" is true. A failed
// command (a server that is no replica-set member refuses it) gives its
// error. Any thread.
[[nodiscard]] kit::Result<bool> IsMongoConfigServer(const mongoclient::Session& session);

// 0 unknown, 1 idle (no round running), 2 in a round.
enum balancerState : int { kUnknown = 0, kIdle = 1, kInRound = 2 };

// The round state machine of the balancer-status tracker. Every step sends
// one sample (points only while there is something to say).
class balancerTracker {
 public:
  // `ticks` are the task's own: once they are closed, a sample that waits for
  // room is dropped.
  balancerTracker(kit::Chan<core::telemetry::Sample>& samples, kit::Chan<api_client::Event>& events,
                  kit::Chan<kit::WallTime>& ticks, uint64_t host);

  // One observation at the tick `now`: whether a round runs and the
  // server's round number. False when its sample was dropped because the
  // ticks closed while it waited for room.
  bool advance(kit::WallTime now, bool in_round, int64_t round);
  // A new replica state: nothing known about rounds any more (the start of
  // the last round seen is kept).
  void Reset();

  balancerState state() const { return state_; }
  int64_t round() const { return round_; }
  core::ts::Ts previousDuration() const { return previousDuration_; }

 private:
  void sendFinishedEvent(core::ts::Ts now);

  balancerState state_ = kUnknown;
  int64_t round_ = 0;               // the server's number of the round being timed
  core::ts::Ts started_ = 0;        // when that round was first seen running
  core::ts::Ts previousDuration_ = 0;  // seconds the last finished round took; 0 when none
  kit::Chan<core::telemetry::Sample>& samples_;
  kit::Chan<api_client::Event>& events_;
  kit::Chan<kit::WallTime>& ticks_;
  uint64_t host_;
};

// Seconds from `from` to `to`; 0 when the wall clock stepped back between them.
core::ts::Ts Elapsed(core::ts::Ts from, core::ts::Ts to);

// What the trackers need besides their queues and session.
struct TrackerEnv {
  uint64_t host = 0;
  // Stamps the "Balancer Config Change" events.
  kit::Clock* clock = &kit::SystemClock();
};

// The trackers' bodies; each returns once `ticks` is closed (the status
// tracker also when the server refuses its command for good).
void RunBalancerConfigTracker(kit::Chan<core::telemetry::Sample>& in_samples, kit::Chan<api_client::Event>& events,
                              kit::Chan<kit::WallTime>& ticks, const mongoclient::Session& session,
                              const TrackerEnv& env);
void RunBalancerStatusTracker(kit::Chan<core::telemetry::Sample>& in_samples, kit::Chan<api_client::Event>& events,
                              kit::Chan<kit::WallTime>& ticks, const mongoclient::Session& session,
                              kit::Chan<std::string>& repl_status_changes, const TrackerEnv& env);

// The trackers as the agent runs them, for the agent's host id.
void TrackBalancerConfig(kit::Chan<core::telemetry::Sample>& in_samples, kit::Chan<api_client::Event>& events,
                         kit::Chan<kit::WallTime>& ticks, const mongoclient::Session& session);
void TrackBalancerStatus(kit::Chan<core::telemetry::Sample>& in_samples, kit::Chan<api_client::Event>& events,
                         kit::Chan<kit::WallTime>& ticks, const mongoclient::Session& session,
                         kit::Chan<std::string>& repl_status_changes);

}  // namespace bm::bm_mongo_metrics::config_server
