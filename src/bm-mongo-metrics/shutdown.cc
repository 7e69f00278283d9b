
#include "bm-mongo-metrics/agent.h"
#include "kit/task.h"
#include "proto/mongo/wireconn.h"
#include "queries/queries.h"

namespace bm::bm_mongo_metrics {

kit::ChanPtr<int> MakeToken() {
  auto token = kit::MakeChan<int>(1);
  token->TrySend(1);
  return token;
}

metricagent::Session ConnectUnlessStopping(Agent& agent, const std::function<metricagent::Session()>& connect) {
  metricagent::Session session;
  if (!agent.stopping.Get()) session = connect();
  agent.exited_connect->Close();
  return session;
}

bool Shutdown(const std::shared_ptr<Agent>& agent, signals::Progress& progress) {
  Agent& a = *agent;
  a.stopping.Set(true);

  // The link may take its time to close; it is waited for further down.
  auto link_closed = kit::MakeChan<kit::Unit>(0);
  kit::Go([agent, link_closed] {
    agent->cts_closer.Close();
    link_closed->Close();
  });

  progress.Set(kTickerStage);
  auto databases = a.gen_databases.Load();
  auto tables = a.gen_tables.Load();
  a.one_sec->Stop();
  if (databases) databases->Stop();
  if (tables) tables->Stop();
  a.cancel_connect->Close();

  // Every ticker-driven worker has left once its ticker finishes.
  if (databases) databases->FinishCh().Recv();
  if (tables) tables->FinishCh().Recv();
  a.one_sec->FinishCh().Recv();

  a.in_samples->Close();
  a.detect_faults_exited->Recv();

  a.out_samples->Close();
  if (auto q = a.digest_queue.Load()) q->Close();

  progress.Set("sendToAggrExited");
  a.send_to_aggr_exited->Recv();

  progress.Set("connectionSevered");
  link_closed->Recv();

  a.query_samples->Close();
  progress.Set("handleSamples");
  a.handle_samples_exited->Recv();

  progress.Set("exitedConnectToDB");
  a.exited_connect->Recv();
  a.first_checkin.Wait();

  // Nothing but its queue's close ends the threshold task, and a thread must
  // be joined: it ends here, last.
  progress.Set("watchMetricAgentData");
  if (auto wire = a.wire_decoder.Load()) wire->Stop();
  return true;
}

}  // namespace bm::bm_mongo_metrics
