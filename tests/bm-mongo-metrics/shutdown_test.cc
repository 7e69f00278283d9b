#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "afd/afd.h"
#include "bm-mongo-metrics/agent.h"
#include "bm-mongo-metrics/workers.h"
#include "kit/clock.h"
#include "kit/panic.h"
#include "proto/mongo/wireconn.h"
#include "robustly/robustly.h"
#include "support/wait_until.h"

namespace bm::bm_mongo_metrics {
namespace {

using namespace std::chrono_literals;
using testing::kPatience;
using testing::WaitUntil;

// Waits until the hook has reached `stage`.
bool ReachesStage(const signals::Progress& p, const std::string& stage) {
  return WaitUntil([&] { return p.Text() == stage; });
}

// Waits for the hook to return; whether it did, and said everything stopped.
bool Ends(const std::shared_future<bool>& hook) {
  return hook.wait_for(kPatience) == std::future_status::ready && hook.get();
}

class ShutdownTest : public ::testing::Test {
 protected:
  ShutdownTest() {
    agent->one_sec = *Ticker::New(1s, 1s, clock);
    agent->gen_databases.Store(*Ticker::New(5s, 1s, clock));
    agent->gen_tables.Store(*Ticker::New(5s, 1s, clock));
  }
  // Whatever a failed test left waiting is let go, so that it ends as a
  // failure rather than hanging: the hook and every stand-in task.
  ~ShutdownTest() override {
    for (auto& h : hangs) h->Close();
    for (auto& r : link_requests) r->Close();
    agent->one_sec->Stop();
    agent->in_samples->Close();
    agent->out_samples->Close();
    agent->query_samples->Close();
    agent->cancel_connect->Close();
    agent->detect_faults_exited->Close();
    agent->exited_connect->Close();
    if (hook.valid()) hook.wait();
    for (auto& t : tasks) t.join();
  }

  // A ticker-driven worker that puts one sample on each tick until its tick
  // channel closes.
  void StartPoller(const std::string& name) {
    auto sub = std::shared_ptr<core::polytick::Subscriber>(agent->one_sec->Subscribe(name));
    auto& ticks = sub->C();
    tasks.emplace_back([this, sub, &ticks] {
      while (auto t = ticks.Recv()) agent->in_samples->Send(Sample{.Host = 42, .Timestamp = 1, .Points = {}});
    });
  }

  // One run of the real fault stage.
  void StartFaultStage() {
    tasks.emplace_back([this] { RunFaultStage(*agent, {}); });
  }

  // The aggregator sender: counts what it drains, then gives the token back
  // unless told to hang.
  void StartAggregator(kit::ChanPtr<kit::Unit> hang = nullptr) {
    EXPECT_TRUE(agent->send_to_aggr_exited->TryRecv());
    if (hang) hangs.push_back(hang);
    tasks.emplace_back([this, hang] {
      while (agent->out_samples->Recv()) ++sent;
      if (hang) hang->Recv();
      agent->send_to_aggr_exited->Send(1);
    });
  }

  void StartQueryWorkers() {
    EXPECT_TRUE(agent->handle_samples_exited->TryRecv());
    tasks.emplace_back([this] {
      while (agent->query_samples->Recv()) {
      }
      agent->handle_samples_exited->Close();
    });
  }

  void StartLink() {
    auto request = kit::MakeChan<bool>(0);
    auto completed = kit::MakeChan<bool>(0);
    agent->cts_closer.Store(request, completed);
    link_requests.push_back(request);
    tasks.emplace_back([request, completed] {
      request->Recv();
      completed->Close();
    });
  }

  void StartConnectionLoop() {
    tasks.emplace_back([this] {
      agent->cancel_connect->Recv();
      agent->exited_connect->Close();
    });
  }

  std::shared_future<bool> RunHook() {
    hook = std::async(std::launch::async, [this] { return Shutdown(agent, progress); }).share();
    return hook;
  }

  // Samples queued for a fault stage that has not run yet, with the
  // aggregator and the connection loop running, and the hook started.
  std::shared_future<bool> RunHookBeforeTheFaultStage(int samples) {
    StartAggregator();
    StartConnectionLoop();
    for (int i = 0; i < samples; ++i) {
      if (!agent->in_samples->TrySend(Sample{})) ADD_FAILURE() << "the raw queue is full";
    }
    return RunHook();
  }

  kit::FakeClock clock{kit::WallTime(std::chrono::seconds(1700000000))};
  std::shared_ptr<Agent> agent = std::make_shared<Agent>();
  signals::Progress progress;
  std::vector<std::thread> tasks;
  std::vector<kit::ChanPtr<kit::Unit>> hangs;
  std::vector<kit::ChanPtr<bool>> link_requests;
  std::shared_future<bool> hook;
  std::atomic<int> sent{0};
};

TEST_F(ShutdownTest, EveryStageDrainsIntoTheNextBeforeItsInputCloses) {
  StartPoller("getStatus");
  StartPoller("getVariables");
  StartFaultStage();
  StartAggregator();
  StartLink();
  StartQueryWorkers();
  StartConnectionLoop();
  agent->wire_decoder.Store(proto::mongo::WireDecoder::Start());
  // Samples waiting in the raw queue when the shutdown starts still arrive.
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(agent->in_samples->TrySend(Sample{}));

  auto done = RunHook();
  ASSERT_TRUE(Ends(done));
  EXPECT_EQ(sent.load(), 50);
  // The captured-traffic decoder's threshold task ends last.
  EXPECT_EQ(progress.Text(), "watchMetricAgentData");
  EXPECT_TRUE(agent->wire_decoder.Load()->MetricAgentData()->Closed());
  EXPECT_TRUE(agent->stopping.Get());
  EXPECT_TRUE(agent->one_sec->Stopped());
  EXPECT_TRUE(agent->gen_databases.Load()->Stopped());
  EXPECT_TRUE(agent->query_samples->Closed());
}

TEST_F(ShutdownTest, AnAggregatorThatNeverEndsHoldsTheHookAtItsStage) {
  auto hang = kit::MakeChan<kit::Unit>(0);
  StartFaultStage();
  StartAggregator(hang);
  StartQueryWorkers();
  StartConnectionLoop();
  auto done = RunHook();
  ASSERT_TRUE(ReachesStage(progress, "sendToAggrExited"));
  EXPECT_TRUE(agent->out_samples->Closed());
  EXPECT_FALSE(agent->query_samples->Closed());
  EXPECT_EQ(done.wait_for(50ms), std::future_status::timeout);
  hang->Close();
  EXPECT_TRUE(Ends(done));
}

TEST_F(ShutdownTest, AFaultStageThatHasNotEndedHoldsTheHookAtTheTickerStage) {
  StartConnectionLoop();
  auto done = RunHook();
  ASSERT_TRUE(ReachesStage(progress, kTickerStage));
  // Past the tickers: the raw queue is closed, the outgoing one not yet.
  EXPECT_TRUE(WaitUntil([&] { return agent->in_samples->Closed(); }));
  EXPECT_FALSE(agent->out_samples->Closed());
  EXPECT_EQ(done.wait_for(50ms), std::future_status::timeout);
  agent->detect_faults_exited->Close();  // lets the test end
  EXPECT_TRUE(Ends(done));
}

// The signal can come after the main task started the fault stage but before
// the stage's task first ran: the hook waits for that run, which drains what
// was queued and ends it.
TEST_F(ShutdownTest, AFaultStageWhoseFirstRunComesAfterTheSignalStillEndsTheHook) {
  auto done = RunHookBeforeTheFaultStage(5);
  ASSERT_TRUE(WaitUntil([&] { return agent->in_samples->Closed(); }));
  StartFaultStage();
  ASSERT_TRUE(Ends(done)) << "the hook still waits at " << progress.Text();
  EXPECT_EQ(sent.load(), 5);
}

// A run that panics is run again by its supervisor; the samples it left are
// the next run's to drain, and the hook waits for that run.
TEST_F(ShutdownTest, AFaultStageRunThatPanicsLeavesTheHookWaitingForTheNextRun) {
  auto done = RunHookBeforeTheFaultStage(5);
  ASSERT_TRUE(WaitUntil([&] { return agent->in_samples->Closed(); }));

  // The first run panics as it starts; the second waits until the test lets
  // it go.
  auto runs = std::make_shared<std::atomic<int>>(0);
  auto second_may_go = kit::MakeChan<kit::Unit>(0);
  hangs.push_back(second_may_go);
  afd::StageOptions options;
  options.create = [runs, second_may_go](const std::string& key) {
    if (key == "stall" && ++*runs == 1) throw kit::Panic("detector broke");
    if (key == "stall") second_may_go->Recv();
    return afd::CreateDetector(key);
  };
  auto panics = std::make_shared<std::atomic<int64_t>>(-1);
  tasks.emplace_back([this, options, panics] { *panics = robustly::Run([&] { RunFaultStage(*agent, options); }); });

  ASSERT_TRUE(WaitUntil([&] { return runs->load() == 2; }));
  EXPECT_FALSE(agent->detect_faults_exited->Closed());
  EXPECT_EQ(done.wait_for(50ms), std::future_status::timeout);
  EXPECT_EQ(progress.Text(), kTickerStage);
  second_may_go->Close();
  ASSERT_TRUE(Ends(done)) << "the hook still waits at " << progress.Text();
  tasks.back().join();
  tasks.pop_back();
  EXPECT_EQ(panics->load(), 1);
  EXPECT_EQ(sent.load(), 5);
}

TEST_F(ShutdownTest, StagesThatNeverStartedDoNotHoldTheHook) {
  // Only the fault stage ran; the tokens of the aggregator sender and the
  // query-sample workers are still in place, and no link was stored.
  StartFaultStage();
  StartConnectionLoop();
  auto done = RunHook();
  ASSERT_TRUE(Ends(done));
}

TEST_F(ShutdownTest, TheLastWaitIsForTheConnectionLoopToReturn) {
  StartFaultStage();
  auto done = RunHook();
  ASSERT_TRUE(ReachesStage(progress, "exitedConnectToDB"));
  EXPECT_TRUE(agent->cancel_connect->Closed());
  EXPECT_EQ(done.wait_for(50ms), std::future_status::timeout);
  agent->exited_connect->Close();
  EXPECT_TRUE(Ends(done));
}

// A signal can come before the main task reaches the connection loop or while
// the loop is trying. Either way the hook's last wait ends as soon as the main
// task knows that no loop runs any more.
class ConnectionStepTest : public ShutdownTest {
 protected:
  void ShutDownWithTheConnectionStep(bool signal_first) {
    StartFaultStage();
    std::atomic<bool> loop_ran{false};
    // No session once the hook has cancelled it, as the real loop does.
    auto connect = [&] {
      loop_ran = true;
      agent->cancel_connect->Recv();
      return metricagent::Session();
    };
    auto main_task = [&] { return ConnectUnlessStopping(*agent, connect); };
    std::shared_future<bool> done;
    std::future<metricagent::Session> session;
    if (signal_first) {
      done = RunHook();
      ASSERT_TRUE(testing::WaitUntil([&] { return agent->stopping.Get(); }));
      session = std::async(std::launch::async, main_task);
    } else {
      session = std::async(std::launch::async, main_task);
      ASSERT_TRUE(testing::WaitUntil([&] { return loop_ran.load(); }));
      done = RunHook();
    }
    const bool ended = done.wait_for(testing::kPatience) == std::future_status::ready;
    if (!ended) agent->exited_connect->Close();  // lets the test end
    EXPECT_TRUE(ended) << "the hook still waits at " << progress.Text();
    EXPECT_TRUE(done.get());
    EXPECT_EQ(progress.Text(), "watchMetricAgentData");
    EXPECT_EQ(session.get(), nullptr);
    EXPECT_EQ(loop_ran, !signal_first);
  }
};

TEST_F(ConnectionStepTest, ASignalBeforeTheLoopStartsNoLoopAndEndsTheHook) {
  ShutDownWithTheConnectionStep(/*signal_first=*/true);
}

TEST_F(ConnectionStepTest, ASignalWhileTheLoopTriesCancelsItAndEndsTheHook) {
  ShutDownWithTheConnectionStep(/*signal_first=*/false);
}

}  // namespace
}  // namespace bm::bm_mongo_metrics
