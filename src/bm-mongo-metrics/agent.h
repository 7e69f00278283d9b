// The agent's process-wide wiring: the queues between its workers, the three
// tickers, the tokens and holders through which the shutdown hook waits for
// each stage, and the shutdown hook itself.
//
// The main task makes one Agent at start and keeps it for the life of the
// process. The termination handler may run the shutdown hook in another task
// while the main task is still starting workers, so everything the main task
// publishes after start (the interval tickers, the digest queue, the explain
// session channel) sits in a Holder, read and replaced as one unit. What the
// hook waits on exists from the start, and is closed or given back whether
// the worker behind it started before the signal, after it, or never.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "api-client/records.h"
#include "common/atomicbool.h"
#include "core/polytick/polytick.h"
#include "core/telemetry/telemetry.h"
#include "features/features.h"
#include "kit/chan.h"
#include "metricagent/connect.h"
#include "metricagent/connector.h"
#include "metricagent/cts.h"
#include "signals/signals.h"

namespace bm::queries {
class DigestQueue;
}  // namespace bm::queries

namespace bm::proto::mongo {
class WireDecoder;
}  // namespace bm::proto::mongo

namespace bm::bm_mongo_metrics {

// A value published by one task and read by others, replaced whole.
template <class T>
class Holder {
 public:
  Holder() = default;
  explicit Holder(std::shared_ptr<T> v) : v_(std::move(v)) {}
  std::shared_ptr<T> Load() const {
    std::lock_guard<std::mutex> g(mu_);
    return v_;
  }
  void Store(std::shared_ptr<T> v) {
    std::lock_guard<std::mutex> g(mu_);
    v_ = std::move(v);
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<T> v_;
};

using Event = api_client::Event;
using Sample = core::telemetry::Sample;
using metricagent::QuerySamplePtr;
using Vars = std::map<std::string, std::string>;
using core::polytick::Ticker;

// A channel of capacity 1 holding 1: a token that a task takes before it
// starts and gives back (or closes) when it ends.
kit::ChanPtr<int> MakeToken();

struct Agent {
  // Queues between the workers.
  kit::ChanPtr<Event> events = kit::MakeChan<Event>(40);
  kit::ChanPtr<Sample> in_samples = kit::MakeChan<Sample>(400);
  kit::ChanPtr<Sample> out_samples = kit::MakeChan<Sample>(400);
  kit::ChanPtr<Vars> vars = kit::MakeChan<Vars>(10);
  kit::ChanPtr<QuerySamplePtr> query_samples = kit::MakeChan<QuerySamplePtr>(256);
  kit::ChanPtr<common::MetricAgentData> server_info = kit::MakeChan<common::MetricAgentData>(512);
  kit::ChanPtr<Event> faults_to_send = kit::MakeChan<Event>(5);
  kit::ChanPtr<Event> faults_received = kit::MakeChan<Event>(5);
  // Made with the query-sample workers, unless explains are off.
  kit::ChanPtr<QuerySamplePtr> explained_query_samples;
  Holder<kit::Chan<metricagent::Session>> explain_conn;

  // Closed once the fault stage has drained `in_samples` and returned: by the
  // run that returns (a run that panics leaves it to the next run), or by
  // the main task when the shutdown came before it started the stage. So the
  // hook never waits on a run that has already ended, nor on one that never
  // comes.
  kit::ChanPtr<bool> detect_faults_exited = kit::MakeChan<bool>(0);

  // The one-second ticker exists from the start; the interval tickers once
  // the options are parsed.
  std::shared_ptr<Ticker> one_sec;
  Holder<Ticker> gen_databases;
  Holder<Ticker> gen_tables;
  Holder<queries::DigestQueue> digest_queue;
  // The captured-traffic decoder, whose threshold task runs until shutdown.
  Holder<proto::mongo::WireDecoder> wire_decoder;

  // Shutdown tokens of the aggregator sender and the query-sample workers.
  kit::ChanPtr<int> send_to_aggr_exited = MakeToken();
  kit::ChanPtr<int> handle_samples_exited = MakeToken();
  // Closed by the hook to make the connection loop give up, and by the main
  // task once the loop has returned.
  kit::ChanPtr<int> cancel_connect = kit::MakeChan<int>(0);
  kit::ChanPtr<int> exited_connect = kit::MakeChan<int>(0);
  // The check-in after the first working connection; waited for with the loop.
  metricagent::FirstConnectionCheckin first_checkin{metricagent::ProcessCheckin()};
  metricagent::CtsCloser cts_closer;

  // The agent's own features: for the explain gate and worker, and for the
  // current-operations poller.
  std::shared_ptr<features::Feature> explain_feature;
  std::shared_ptr<features::Feature> processlist_feature;

  // Set when the shutdown hook starts; the main task starts nothing more.
  common::AtomicBool stopping;
};

// The progress value of the one-second ticker stage.
inline constexpr const char* kTickerStage = "polytick.Ticker(oneSec)";

// The main task's connection step: runs `connect` (the connection loop),
// unless the shutdown has begun, when no loop is started. Either way it closes
// `exited_connect` before returning, so that the shutdown waits for the loop
// only while one runs. The session, or none.
metricagent::Session ConnectUnlessStopping(Agent& agent, const std::function<metricagent::Session()>& connect);

// The ordered shutdown: stops the tickers and the connection loop, then lets
// every stage drain into the next before closing its input, recording in
// `progress` the stage it waits for. True once everything stopped in order.
// `agent` must outlive the call and the task it starts.
bool Shutdown(const std::shared_ptr<Agent>& agent, signals::Progress& progress);

}  // namespace bm::bm_mongo_metrics
