/*
 * Starts the workers that need a database session, choosing them by cluster role and option flags.
 * StartWorkersAfterConnect runs in the caller's task and probes the role first, since most later
 * choices depend on it. Two helpers wrap the tick-driven workers in check-in bookkeeping and a
 * one-second tick subscription that lasts as long as the worker's body. Replica states travel from
 * the replica-set tracker to the balancer-status tracker through one shared channel. The explain
 * gate has to run before the session feeder is considered, because it may remove the channel the
 * feeder serves.
 */
#include "bm-mongo-metrics/connected.h"

#include <functional>
#include <string>

#include "bm-mongo-metrics/config-server/config-server.h"
#include "bm-mongo-metrics/driver.h"
#include "bm-mongo-metrics/explaingate.h"
#include "bm-mongo-metrics/options.h"
#include "bm-mongo-metrics/pollers.h"
#include "bm-mongo-metrics/processlist/processlist.h"
#include "bm-mongo-metrics/repl/repl.h"
#include "bm-mongo-metrics/router/router.h"
#include "bm-mongo-metrics/serverinfo.h"
#include "bm-mongo-metrics/size/size.h"
#include "bm-mongo-metrics/variables.h"
#include "checkin/checkin.h"
#include "dbagent/dbagent.h"
#include "features/features.h"
#include "kit/task.h"
#include "log/log.h"
#include "metricagent/metricagent.h"

namespace bm::bm_mongo_metrics {

namespace {

using TickChan = kit::Chan<Tick>;

// A supervised worker on the one-second ticker, recorded in the check-in
// table by name ("Started", then "Exited" on every way out) and subscribed
// under the same name.
void GoByName(const std::shared_ptr<Agent>& agent, std::string name, std::function<void(TickChan&)> body) {
  metricagent::GoRobust([agent, name, body] {
    // The guard is made before the subscription, so the worker is already on record while it
    // subscribes and is marked as exited only after the subscription has been given up.
    checkin::NamedGuard guard(name);
    auto sub = agent->one_sec->Subscribe(name);
    // The body runs the worker's whole loop. It may return by itself while ticks still flow, as
    // the balancer-status tracker does on a refused command, and the subscription is then dropped
    // here.
    body(sub->C());
    sub->Unsubscribe();
  });
}

// A supervised worker on the one-second ticker with a check-in state of
// `name`, subscribed under the state's name; `feature`, when given, mirrors
// the state.
void GoWithState(const std::shared_ptr<Agent>& agent, std::string name, std::shared_ptr<features::Feature> feature,
                 std::function<void(TickChan&, checkin::State&)> body) {
  metricagent::GoRobust([agent, name, feature, body] {
    auto state = checkin::Start(name);
    // Mirroring is set up before the body runs, so the feature can follow the states the body
    // reports through the same object.
    if (feature) feature->MirrorCheckin(*state);
    checkin::ExitGuard exit(state);
    auto sub = agent->one_sec->Subscribe(state->Name());
    body(sub->C(), *state);
    sub->Unsubscribe();
  });
}

// Hands the session to the explain router whenever it asks for one, for the
// life of the process (at shutdown it is left waiting in its send).
void StartSessionFeeder(const std::shared_ptr<Agent>& agent, const metricagent::Session& session) {
  kit::Go([agent, session] {
    for (;;) {
      // The channel is loaded anew for each send, so the loop ends either when the pointer has
      // been cleared or when Send fails on a closed channel.
      auto ch = agent->explain_conn.Load();
      if (!ch || !ch->Send(session)) return;
    }
  });
}

}  // namespace

void ApplyExplainGate(Agent& agent, const core::version::Version& version, int64_t max_wire_version) {
  auto ch = agent.explain_conn.Load();
  // Without an explain channel there is nothing to refuse, so the version is logged and the
  // feature state stays as it is.
  auto refusal = ch ? ExplainRefusal(EnableExplains.String(), version, max_wire_version) : std::nullopt;
  if (!refusal) {
    log::Println("MongoDB version", version);
    return;
  }
  log::Println(*refusal);
  if (agent.explain_feature) {
    agent.explain_feature->SetStateExtra(features::ServiceState::Unsupported, features::ServiceStateSeverity::Info,
                                         *refusal);
  }
  // The pointer is cleared before the channel is closed, so a later Load finds null rather than a
  // closed channel. `ch` still holds the channel for the Close.
  agent.explain_conn.Store(nullptr);
  ch->Close();
}

void StartWorkersAfterConnect(const std::shared_ptr<Agent>& agent, const metricagent::Session& session) {
  Agent& a = *agent;
  // Runs `start` at once in this task unless the shutdown has begun. The start lambdas may
  // therefore capture by reference, but the worker bodies inside them outlive this function and
  // must capture the agent and session by value.
  auto step = [&a](auto&& start) {
    if (!a.stopping.Get()) start();
  };
  const mongoclient::Session& db = *session;
  api_client::Client& api = *metricagent::ApiClient();
  const uint64_t host = dbagent::HostId;

  logPrivileges(db);
  const RoleProbe probe = GetClusterRole(db);
  const ClusterRole role = probe.role;
  // mongos and an unknown role are left out: the workers tied to this flag are for servers that
  // can belong to a replica set.
  const bool replica_member = role == kRoleMongod || role == kRoleConfigServer;

  step([&] {
    GoByName(agent, "getVariables", [agent, session, role](TickChan& ticks) {
      getVariables(*agent->vars, *session, ticks, role);
    });
  });
  // Filled by TrackReplSetStatus and read by TrackBalancerStatus. Both capture the shared handle,
  // so the channel outlives this function. The balancer-status tracker queries nothing until
  // PRIMARY arrives here, so it depends on the replica-set tracker being started below.
  auto repl_status_changes = kit::MakeChan<std::string>(1);

  if (role == kRoleConfigServer) {
    step([&] {
      GoByName(agent, "TrackBalancerConfig", [agent, session](TickChan& ticks) {
        config_server::TrackBalancerConfig(*agent->in_samples, *agent->events, ticks, *session);
      });
    });
    step([&] {
      GoByName(agent, "TrackBalancerStatus", [agent, session, repl_status_changes](TickChan& ticks) {
        config_server::TrackBalancerStatus(*agent->in_samples, *agent->events, ticks, *session, *repl_status_changes);
      });
    });
  } else if (role == kRoleMongos) {
    step([&] {
      GoWithState(agent, "getConnPoolStats", nullptr, [agent, session](TickChan& ticks, checkin::State& state) {
        router::GetConnPoolStats(*session, state, ticks, *agent->in_samples);
      });
    });
  }

  if (!EnableCluster) {
    (void)api.Hosts.SetCluster(host, "");  // the service logs its own failures
  } else if (role != kRoleNone) {
    // Registration needs a known role; with clustering switched off, the branch above runs
    // whatever the role is.
    updateClusterRegistration(session.get(), role, api, host);
  }

  step([&] {
    GoByName(agent, "getStatus", [agent, session](TickChan& ticks) {
      getStatus(*agent->in_samples, *agent->vars, *agent->events, ticks, *session);
    });
  });
  if (EnableProcesslist) {
    step([&] {
      GoWithState(agent, "getProcesslist", a.processlist_feature,
                  [agent, session, host](TickChan& ticks, checkin::State& state) {
                    processlist::ProcesslistOptions options;
                    options.host = host;
                    options.long_running_threshold = LongRunningEventThreshold;
                    // The digest queue is loaded when the worker's body runs, not when the worker
                    // is set up.
                    processlist::getProcesslist(*agent->out_samples, ticks, *session, agent->digest_queue.Load(),
                                                *agent->events, state, options);
                  });
    });
  }
  // The option has three outcomes: "false" starts nothing, "true" starts the collection with force
  // set, and any other value starts it without force.
  if (!EnableTablesize.Is("false")) {
    step([&] {
      size::Settings settings;
      settings.host = host;
      settings.tables_per_int = GetTablesPerInt;
      settings.table_data_per_int = GetTableDataPerInt;
      settings.time_size_abort = TimeSizeAbort;
      settings.limits = {metricagent::TopTableLimit, metricagent::TopSchemaLimit};
      settings.force = EnableTablesize.Is("true");
      // Called directly and not through the helpers above: it receives the ticker and GoRobust as
      // arguments.
      size::GetTableData(a.out_samples, session, settings, a.gen_databases.Load(), a.gen_tables.Load(), a.one_sec,
                         metricagent::GoRobust);
    });
  }

  if (EnableReplset && role != kRoleNone) {
    (void)api.Hosts.PutConfig(host, {{"role", role.String()}});
    if (replica_member) {
      step([&] {
        GoByName(agent, "TrackReplSetStatus", [agent, session, repl_status_changes](TickChan& ticks) {
          repl::TrackReplSetStatus(*agent->in_samples, *agent->events, ticks, *session, *repl_status_changes);
        });
      });
    }
  }

  ApplyExplainGate(a, getMongoVersion(db), probe.max_wire_version);
  // Loaded again because the gate on the line before may have just cleared it; in that case no
  // feeder is started.
  if (a.explain_conn.Load()) step([&] { StartSessionFeeder(agent, session); });
  if (replica_member) {
    step([&] {
      GoWithState(agent, "sendServerInfo", nullptr, [agent, session](TickChan& ticks, checkin::State& state) {
        sendServerInfo(*session, *agent->server_info, ticks, state);
      });
    });
  }

  if (role != kRoleNone) updateHostDescription(db, role, api, host, metricagent::Binding);
}

}  // namespace bm::bm_mongo_metrics
