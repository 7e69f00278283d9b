#include "bm-mongo-metrics/router/router.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "bm-mongo-metrics/sample_points.h"
#include "support/log_capture.h"
#include "support/mongo_scenario.h"

namespace bm::bm_mongo_metrics::router {
namespace {

namespace ms = bm::testing::mongo_server;
using namespace std::chrono_literals;
using core::telemetry::Sample;
using nlohmann::json;
using testing::AnswerFirst;
using testing::Points;
using testing::PointsOf;
using testing::StartScenario;

constexpr uint64_t kHost = 42;

Points Pools(double clients, double ascoped, double inuse, double available, double created, double refreshing) {
  return {{"mongo.connpool.totals.num_client_connections", {clients, 'g'}},
          {"mongo.connpool.totals.num_ascoped_connections", {ascoped, 'g'}},
          {"mongo.connpool.totals.inuse", {inuse, 'g'}},
          {"mongo.connpool.totals.available", {available, 'g'}},
          {"mongo.connpool.totals.created.tput", {created, 'd'}},
          {"mongo.connpool.totals.refreshing", {refreshing, 'g'}}};
}

// The poller on a stand-in scenario, with a check-in state of its own.
class PoolPollerTest : public ::testing::Test {
 protected:
  void Start(std::unique_ptr<ms::Server> server) { worker_.Start(std::move(server), Body()); }
  // The check-in word after the tick at `second`, and its sample if any.
  std::pair<std::string, std::optional<Points>> Tick(int64_t second) {
    EXPECT_TRUE(worker_.Tick(kit::WallTime(std::chrono::seconds(second))));
    worker_.Stop();  // the tick has been dealt with once the poller returns
    auto s = samples_->TryRecv();
    std::optional<Points> points;
    if (s) {
      EXPECT_EQ(s->Host, kHost);
      EXPECT_EQ(s->Timestamp, static_cast<core::ts::Ts>(second));
      points = PointsOf(*s);
    }
    worker_.Run(Body());
    return {state_->Get(), points};
  }
  testing::StandInWorker::Body Body() {
    return [this](const mongoclient::Session& session, kit::Chan<kit::WallTime>& ticks) {
      GetConnPoolStats(session, *state_, ticks, *samples_, kHost);
    };
  }

  checkin::Table table_;
  std::shared_ptr<checkin::State> state_ = table_.Start("getConnPoolStats");
  kit::ChanPtr<Sample> samples_ = kit::MakeChan<Sample>(400);
  testing::StandInWorker worker_;  // last: stopped first
};

TEST_F(PoolPollerTest, RecordedRouterTotalsWithTheirTypes) {
  Start(StartScenario("mongos.json"));
  EXPECT_EQ(Tick(1000), std::make_pair(std::string("OK"), std::optional<Points>(Pools(4, 0, 0, 3, 692, 0))));
}

TEST_F(PoolPollerTest, RecordedMongodSevenReplyAndEditedTotals) {
  Start(StartScenario("mongos.json", [](json& s) {
    AnswerFirst(s, {{"name", "connPoolStats"},
                    {"sequence",
                     {{{"replyFile", "../replies/connPoolStats-mongod-7.x.json"}},
                      {{"replyFile", "../replies/connPoolStats-mongos.json"},
                       {"set", {{"totalInUse", 12}, {"totalCreated", {{"$numberLong", "340"}}}}}}}}});
  }));
  EXPECT_EQ(Tick(1000).second, Pools(1, 0, 0, 4, 34, 0));
  EXPECT_EQ(Tick(1001).second, Pools(4, 0, 12, 3, 340, 0));
}

TEST_F(PoolPollerTest, FailureSetsErrorUntilTheNextSuccess) {
  Start(StartScenario("mongos.json", [](json& s) {
    AnswerFirst(s, {{"name", "connPoolStats"},
                    {"sequence",
                     {{{"error", {{"code", 13}, {"errmsg", "not authorized on admin"}}}},
                      {{"replyFile", "../replies/connPoolStats-mongos.json"}}}}});
  }));
  testing::LogCapture log;
  auto failed = Tick(1000);
  EXPECT_EQ(failed.first, "Error");
  EXPECT_FALSE(failed.second);
  EXPECT_THAT(log.Lines(), ::testing::ElementsAre("[WARN] getConnPoolStats: not authorized on admin"));
  auto ok = Tick(1001);
  EXPECT_EQ(ok.first, "OK");
  EXPECT_TRUE(ok.second);
}

// A consumer that takes nothing more: once its ticks close, the poller ends
// instead of waiting for room for its sample.
TEST_F(PoolPollerTest, AFullSampleQueueDoesNotHoldThePollerOnceItsTicksClose) {
  samples_ = kit::MakeChan<Sample>(1);
  ASSERT_TRUE(samples_->TrySend(Sample()));
  Start(StartScenario("mongos.json"));
  ASSERT_TRUE(worker_.Tick(kit::WallTime(std::chrono::seconds(1000))));  // its sample finds the queue full
  const bool ended = worker_.StopWithin(testing::kPatience);
  // Lets a poller that still waits go on, so that the test ends either way.
  while (samples_->TryRecv()) {
  }
  EXPECT_TRUE(ended) << "the poller still waits for room";
}

}  // namespace
}  // namespace bm::bm_mongo_metrics::router
