// The ordered shutdown with the real fault stage, aggregator sender and
// termination handler: what the pollers had queued when the signal came still
// reaches the aggregator before the exit line.
#include <gtest/gtest.h>
#include <signal.h>

#include <future>
#include <thread>

#include "aggregator/records.h"
#include "bm-mongo-metrics/agent.h"
#include "bm-mongo-metrics/workers.h"
#include "common/aggregator/aggregator.h"
#include "core/ts/ts.h"
#include "kit/clock.h"
#include "signals/signals.h"
#include "support/wait_until.h"

namespace bm::bm_mongo_metrics {
namespace {

using namespace std::chrono_literals;

TEST(DrainTest, SampleQueuedBeforeTheSignalReachesTheAggregatorBeforeTheExitLine) {
  testsupport::UdpListener aggregator;
  // The shutdown limit runs on this clock, which the test never moves: the
  // hook is not cut short however slow the machine.
  kit::FakeClock clock{kit::WallTime(std::chrono::seconds(1700000000))};
  auto agent = std::make_shared<Agent>();
  agent->one_sec = *Ticker::New(1s, 1s, clock);
  std::vector<std::thread> tasks;

  tasks.emplace_back([agent] { RunFaultStage(*agent, {}); });
  agent->send_to_aggr_exited->Recv();
  tasks.emplace_back([agent, &aggregator] {
    common::aggregator::SendToAggregator({aggregator.Address()}, true, "bm-mongo-metrics", agent->out_samples,
                                         agent->send_to_aggr_exited);
  });
  // The sender's probe; from here on records follow.
  ASSERT_TRUE(aggregator.Recv(testing::kPatience).has_value());

  Sample sample{.Host = 42, .Timestamp = core::ts::Now(), .Points = {}};
  sample.Put("mongo.status.uptime", 1234, core::telemetry::kGauge);
  ASSERT_TRUE(agent->in_samples->TrySend(std::move(sample)));

  agent->exited_connect->Close();  // the connection loop has returned
  auto progress = std::make_shared<signals::Progress>();
  signals::Termination t{.program = "bm-mongo-metrics",
                         .version = "1.7.919",
                         .send_event = [](const std::string&) {},
                         .hook = [agent](const signals::Signal&, signals::Progress& p) { return Shutdown(agent, p); },
                         .clock = &clock,
                         .limit = signals::Termination{}.limit,
                         .start_task = {}};
  auto terminated =
      std::async(std::launch::async, [&] { return signals::Terminate(t, signals::Signal{SIGINT}, progress); });
  const bool ended = terminated.wait_for(testing::kPatience) == std::future_status::ready;
  if (!ended) {  // a hook that hangs: end it and the stages, so that the test ends, failing
    clock.Advance(t.limit);
    agent->in_samples->Close();
    agent->out_samples->Close();
  }
  std::string line = terminated.get();
  auto received = aggregator.Drain();
  for (auto& task : tasks) task.join();

  EXPECT_TRUE(ended) << progress->Text();

  EXPECT_EQ(line, "bm-mongo-metrics version 1.7.919 exiting on interrupt [event:sent] [extra:clean]");
  ASSERT_EQ(received.size(), 1u);
  auto record = testsupport::ParseRecord(received[0]);
  ASSERT_TRUE(record.ok()) << record.error().message();
  EXPECT_EQ(record->host, 42u);
  std::map<std::string, double> points;
  for (const auto& o : record->obs) points[o.name] = o.value;
  EXPECT_EQ(points, (std::map<std::string, double>{{"agents.bm_mongo_metrics.metrics_sent.count", 1},
                                                   {"mongo.status.uptime", 1234}}));
}

}  // namespace
}  // namespace bm::bm_mongo_metrics
