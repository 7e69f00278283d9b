#include "bm-mongo-metrics/workers.h"

#include "afd/afd.h"
#include "afd/tracker/tracker.h"
#include "bm-mongo-metrics/options.h"
#include "bm-mongo-metrics/samples.h"
#include "checkin/checkin.h"
#include "checkin/send.h"
#include "common/sendstuff/sendstuff.h"
#include "config/config.h"
#include "dbagent/dbagent.h"
#include "eventreporter/eventreporter.h"
#include "metricagent/cts.h"
#include "metricagent/metricagent.h"
#include "metricagent/samples.h"
#include "queries/queries.h"
#include "sys/sys.h"

namespace bm::bm_mongo_metrics {

namespace {

// The size of the digest queue.
constexpr size_t kDigestQueueSize = 2000;

FaultWatchState& FaultWatch() {
  static FaultWatchState state;
  return state;
}

void StartCheckinLoop(Agent& a) {
  std::shared_ptr<core::polytick::Subscriber> sub = a.one_sec->Subscribe("SendLoop");
  metricagent::GoRobust([sub] {
    checkin::SendLoop(dbagent::HostId, sub->C());
    sub->Unsubscribe();
  });
}

void StartDroppedTickReporter(const std::shared_ptr<Agent>& agent) {
  metricagent::GoRobust([agent] {
    checkin::NamedGuard checkin("sys.GetMissedMultiticks");
    // Takes no ticks; the subscription only holds the ticker's shutdown barrier.
    auto sub = agent->one_sec->DrySubscribe("GetMissedMultiticks");
    std::vector<std::shared_ptr<Ticker>> tickers = {agent->one_sec};
    for (auto t : {agent->gen_databases.Load(), agent->gen_tables.Load()}) {
      if (t) tickers.push_back(t);
    }
    sys::GetMissedMultiticks(*agent->out_samples, dbagent::HostId, config::Global().Name, tickers);
  });
}

void StartApiTrafficReporter(const std::shared_ptr<Agent>& agent) {
  metricagent::GoRobust([agent] {
    auto state = checkin::Start("GetApiTraffic");
    checkin::ExitGuard exit(state);
    auto sub = agent->one_sec->Subscribe(state->Name());
    sys::GetApiTraffic(*agent->out_samples, dbagent::HostId, config::Global().Name, sub->C(), *state);
  });
}

void StartVariablesSender(const std::shared_ptr<Agent>& agent) {
  metricagent::GoRobust([agent] {
    common::sendstuff::ServiceClient client(metricagent::ApiClient());
    common::sendstuff::SendVarsToAPI(*agent->vars, client, dbagent::HostId, *agent->one_sec, /*only_changes=*/true);
  });
}

// The shutdown tokens are taken without waiting: one that is gone was taken
// by a shutdown that began after the main task last looked, and waiting for it
// would keep the main task from ever ending the connection step the shutdown
// waits for last.
void StartAggregatorSender(Agent& a) {
  if (!a.send_to_aggr_exited->TryRecv()) return;
  metricagent::SendToAggregator(config::Global().Name, a.out_samples, a.send_to_aggr_exited);
}

void StartEventSender(const std::shared_ptr<Agent>& agent) {
  metricagent::GoRobust([agent] {
    checkin::NamedGuard checkin("sendEvents");
    eventreporter::CommonEventTypes().insert("Database Connection Error");
    auto sub = agent->one_sec->Subscribe("sendEvents");
    eventreporter::ServiceClient client(metricagent::ApiClient());
    eventreporter::ReportEvents(client, *agent->events, sub->C(), metricagent::EventResendPeriod);
  });
}

// The sender is not supervised: it ends with its ticks or with the queue.
// The start-up bounded max-query-slots; 0 fails here as a panic.
void StartDigestQueue(Agent& a) {
  std::shared_ptr<core::polytick::Subscriber> sub = a.one_sec->Subscribe("DigestQueue");
  auto q = queries::NewDigestQueue(kDigestQueueSize, static_cast<uint32_t>(metricagent::MaxQuerySlots),
                                   metricagent::QueryObfuscation,
                                   std::make_shared<queries::ServiceClient>(metricagent::ApiClient()), sub->C(),
                                   [sub] { sub->Unsubscribe(); });
  a.digest_queue.Store(std::move(q));
}

void StartFaultWatch(const std::shared_ptr<Agent>& agent) {
  metricagent::GoRobust([agent] {
    checkin::NamedGuard checkin("sendFaults");
    auto sub = agent->one_sec->Subscribe("sendFaults");
    WatchFaults(FaultWatch(), *agent->faults_received, sub->C(), metricagent::FaultDuration);
  });
}

void StartFaultTracker(Agent& a) {
  config::Config& cfg = config::Global();
  auto tracker = std::make_shared<afd::tracker::Tracker>();
  tracker->NotifyDir = metricagent::LogDir;
  tracker->Interlude = metricagent::FaultInterlude;
  tracker->FaultFileName = cfg.Name + "-%s.fault";
  tracker->Host = dbagent::HostId;
  tracker->AgentName = cfg.Name;
  checkin::Update("faultTracker.Start", checkin::kStarted, "");
  auto first = a.one_sec->Subscribe("faultTracker1");
  auto second = a.one_sec->Subscribe("faultTracker2");
  tracker->Start(std::move(first), std::move(second), a.faults_to_send, a.faults_received);
}

void StartFaultStage(const std::shared_ptr<Agent>& agent) {
  metricagent::GoRobust([agent] {
    checkin::NamedGuard checkin("detectFaults");
    afd::StageOptions options;
    options.send_faults = SendFaults;
    options.pileup = !DisablePileupDetector;
    RunFaultStage(*agent, options);
  });
}

// The upload worker on `samples`; with `close_token` it is the last of the
// query-sample workers and gives the token back when it ends.
void StartUploadWorker(const std::shared_ptr<Agent>& agent, kit::ChanPtr<QuerySamplePtr> samples,
                       bool close_token) {
  metricagent::GoRobust([agent, samples, close_token] {
    auto state = checkin::Start("sendQuerySamplesToAPI");
    metricagent::SamplesFeature()->MirrorCheckin(*state);
    checkin::ExitGuard exit(state);
    auto sub = agent->one_sec->Subscribe(state->Name());
    metricagent::UploadClients clients;
    clients.queries = &metricagent::ApiClient()->Queries;
    clients.gateway = metricagent::Policy().gateway.get();
    metricagent::SendQuerySamplesToAPI(*samples, sub->C(), *state, clients);
    sub->Unsubscribe();
    if (close_token) agent->handle_samples_exited->Close();
  });
}

void StartLink(Agent& a) {
  std::vector<common::CommFunc> handlers = {
      common::GetMetricAgentDataSenderFunc(a.server_info),
      [samples = a.query_samples](npipe::PipeConn& conn, kit::Chan<kit::Unit>&) {
        metricagent::CollectQuerySamples(conn, *samples, /*blocking=*/false);
        return common::CommRestart;
      },
  };
  auto link = metricagent::ConnectToSniffer(std::move(handlers));
  a.cts_closer.Store(link.exit_request, link.exit_completed);
}

// Whether explains only decide the bad-plan flag: while sample text is
// withheld, the plan (which holds the query's values) is too.
bool ExplainWithoutJson() {
  return (metricagent::DisableSamplingText && !metricagent::DynamicSampling().Get()) ||
         metricagent::Policy().comment_pattern_set;
}

void StartQuerySampleWorkers(const std::shared_ptr<Agent>& agent) {
  Agent& a = *agent;
  if (!a.handle_samples_exited->TryRecv()) return;
  if (EnableExplains.Is("false")) {
    StartUploadWorker(agent, a.query_samples, /*close_token=*/true);
    return;
  }
  a.explain_conn.Store(kit::MakeChan<metricagent::Session>(0));
  a.explained_query_samples = kit::MakeChan<QuerySamplePtr>(256);
  // Lives for the process: a re-run of the stage keeps what it knows.
  auto rejected = std::make_shared<RejectedDatabases>(
      core::stats::sketch::lastseen32p::NewSketch(kRejectedDatabaseSlots));
  metricagent::GoRobust([agent, rejected] {
    {
      checkin::NamedGuard checkin("handleSamples");
      ExplainStage stage;
      stage.sessions = agent->explain_conn.Load();
      stage.in = agent->query_samples;
      stage.explained = agent->explained_query_samples;
      stage.out_samples = agent->out_samples;
      stage.stop = &agent->one_sec->StopCh();
      stage.feature = agent->explain_feature;
      stage.rejected = rejected;
      stage.slots = static_cast<uint64_t>(dbagent::MaxSampleSlots);
      stage.no_json = ExplainWithoutJson();
      stage.host = dbagent::HostId;
      handleSamples(stage);
    }
    agent->explained_query_samples->Close();
    agent->handle_samples_exited->Close();
  });
  StartUploadWorker(agent, a.explained_query_samples, /*close_token=*/false);
}

}  // namespace

void RunFaultStage(Agent& agent, const afd::StageOptions& options) {
  // The stage's own exit signal is not needed: only a run that returns has
  // drained the queue, and a panic must leave the hook waiting for the next.
  afd::DetectFaults(*agent.in_samples, *agent.out_samples, *agent.events, *agent.faults_to_send, nullptr, options);
  agent.detect_faults_exited->Close();
}

void StartWorkersBeforeConnect(const std::shared_ptr<Agent>& agent) {
  Agent& a = *agent;
  auto step = [&a](auto&& start) {
    if (a.stopping.Get()) return false;
    start();
    return true;
  };
  step([&] { StartCheckinLoop(a); });
  step([&] { StartDroppedTickReporter(agent); });
  step([&] { StartApiTrafficReporter(agent); });
  step([&] { StartAggregatorSender(a); });
  step([&] { StartEventSender(agent); });
  step([&] { StartDigestQueue(a); });
  step([&] { StartFaultWatch(agent); });
  step([&] { StartFaultTracker(a); });
  // No run will close it: the hook must not wait for a stage that never runs.
  if (!step([&] { StartFaultStage(agent); })) a.detect_faults_exited->Close();
  step([&] { StartLink(a); });
  step([&] { StartQuerySampleWorkers(agent); });
  step([&] { StartVariablesSender(agent); });
}

}  // namespace bm::bm_mongo_metrics
