// The explain router and worker between real queues, against the MongoDB
// stand-in's query-samples scenario.
#include "bm-mongo-metrics/samples.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <map>
#include <thread>

#include "core/stats/sketch/lastseen32p/lastseen32p.h"
#include "features/features.h"
#include "kit/panic.h"
#include "robustly/robustly.h"
#include "support/log_capture.h"
#include "support/mongo_scenario.h"
#include "support/wait_until.h"

namespace bm::bm_mongo_metrics {
namespace {

using namespace std::chrono_literals;
using core::stats::sketch::lastseen::kSeen;

mongoclient::Document Doc(const std::string& text) {
  auto d = mongoclient::Document::FromJson(text);
  EXPECT_TRUE(d.ok()) << text << ": " << d.error().message();
  return d.ok() ? *d : mongoclient::Document();
}

std::string Bson(const std::string& text) {
  auto d = Doc(text);
  return std::string(reinterpret_cast<const char*>(d.bytes().data()), d.bytes().size());
}

// An eligible sample of a find on `db`.`collection` filtering on field a.
QuerySamplePtr Find(uint64_t id, const std::string& db, const std::string& collection = "orders",
                    const std::string& text = "db.orders.find({a: 1})") {
  auto s = std::make_shared<api_client::QuerySample>();
  s->query = id;
  s->database = db;
  s->text = text;
  s->internal["bson"] = Bson(R"({"find": ")" + collection + R"(", "filter": {"a": 1}})");
  s->internal["collection"] = collection;
  return s;
}

class ExplainStageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    feature_ = registry_.Register("Explain Query Samples", "Explain query samples");
    stage_.sessions = kit::MakeChan<metricagent::Session>(1);
    stage_.in = kit::MakeChan<QuerySamplePtr>(256);
    stage_.explained = kit::MakeChan<QuerySamplePtr>(256);
    stage_.out_samples = kit::MakeChan<Sample>(400);
    stage_.stop = stop_.get();
    stage_.feature = feature_;
    stage_.rejected = std::make_shared<RejectedDatabases>(core::stats::sketch::lastseen32p::NewSketch(2000));
    stage_.host = 42;
    stage_.clock = &clock_;
  }
  void TearDown() override { Finish(); }

  // Offers a session of the stand-in, as the agent does once connected.
  void Connect() {
    server_ = testing::StartScenario("query-samples.json");
    ASSERT_TRUE(server_);
    session_ = testing::Dial(*server_);
    ASSERT_TRUE(session_);
    ASSERT_TRUE(stage_.sessions->TrySend(session_));
  }
  void Start() {
    router_ = std::thread([this] { handleSamples(stage_); });
  }
  // Closes the input and waits for the router; gives what came out, by id.
  std::map<uint64_t, QuerySamplePtr> Finish() {
    std::map<uint64_t, QuerySamplePtr> out = std::move(taken_);
    if (router_.joinable()) {
      stage_.in->Close();
      router_.join();
    }
    while (auto s = stage_.explained->TryRecv()) out[(**s).query] = *s;
    return out;
  }
  // Sends a sample and waits (real time, bounded) until it has come out.
  QuerySamplePtr Through(QuerySamplePtr s) {
    uint64_t id = s->query;
    EXPECT_TRUE(stage_.in->Send(std::move(s)));
    for (;;) {
      auto got = stage_.explained->RecvFor(testing::kPatience);
      if (!got) {
        ADD_FAILURE() << "sample " << id << " did not come out";
        return nullptr;
      }
      if ((**got).query == id) return *got;
      taken_[(**got).query] = *got;
    }
  }
  size_t Explains() { return server_ ? server_->Journal("explain").size() : 0; }
  std::string FeatureState() {
    for (const auto& f : registry_.Published()) {
      if (f.name == "Explain Query Samples") return f.state + " " + f.severity + " " + f.state_extra;
    }
    return "";
  }

  kit::FakeClock clock_{kit::WallTime(std::chrono::seconds(1700000000))};
  features::Registry registry_{clock_};
  std::shared_ptr<features::Feature> feature_;
  kit::ChanPtr<kit::Unit> stop_ = kit::MakeChan<kit::Unit>(0);
  ExplainStage stage_;
  std::unique_ptr<testing::mongo_server::Server> server_;
  mongoclient::SessionPtr session_;
  std::thread router_;
  std::map<uint64_t, QuerySamplePtr> taken_;
};

TEST_F(ExplainStageTest, ExplainsEligibleSamplesAndPassesEveryOtherOneOn) {
  Connect();
  Start();
  auto bad = Through(Find(1, "shop"));
  ASSERT_TRUE(bad);
  ASSERT_TRUE(bad->plan);
  auto plan = nlohmann::json::parse(*bad->plan);
  EXPECT_EQ(plan.at("ExplainType"), "mongo/json/1");
  EXPECT_EQ(plan.at("Explain").at("stage"), "COLLSCAN");
  EXPECT_EQ(FeatureState(), "Ok info ");
  // The bad plan's two metrics, stamped with the clock.
  auto metrics = stage_.out_samples->TryRecv();
  ASSERT_TRUE(metrics);
  EXPECT_EQ(metrics->Host, 42u);
  EXPECT_EQ(metrics->Timestamp, 1700000000u);
  EXPECT_EQ(metrics->Find("host.queries.q.0000000000000001.no_index.tput").Value, 1);
  EXPECT_EQ(metrics->Find("host.totals.queries.no_index.tput").Type, core::telemetry::kCount);

  auto good = Through(Find(2, "catalog", "items"));
  ASSERT_TRUE(good && good->plan);
  EXPECT_EQ(nlohmann::json::parse(*good->plan).at("Explain").at("stage"), "FETCH");
  EXPECT_FALSE(stage_.out_samples->TryRecv());
  EXPECT_EQ(Explains(), 2u);

  // Never explained, and passed on as they came.
  std::vector<QuerySamplePtr> never = {Find(3, "shop.v2"), Find(4, "my shop"), Find(5, "sh`op"), Find(0, "shop"),
                                       Find(6, "shop"), Find(7, "shop"), Find(8, "shop")};
  never[4]->truncated = true;
  never[5]->sample_error = "cut";
  never[6]->text = "";
  for (auto& s : never) {
    auto out = Through(s);
    ASSERT_TRUE(out);
    EXPECT_EQ(out, s);
    EXPECT_FALSE(out->plan) << out->query;
  }
  EXPECT_EQ(Explains(), 2u);

  // The same id again is admitted again, its text not read again.
  auto again = Through(Find(2, "catalog", "items", "db.items.find({explainCount: 1})"));
  ASSERT_TRUE(again && again->plan);
  EXPECT_EQ(Explains(), 3u);
}

TEST_F(ExplainStageTest, RefusedQueriesAreRemembered) {
  Connect();
  Start();
  // "explain" in the text of an id neither set knows: blacklisted.
  auto odd = Through(Find(10, "shop", "orders", "db.orders.find({explainCount: 1})"));
  ASSERT_TRUE(odd);
  EXPECT_FALSE(odd->plan);
  auto later = Through(Find(10, "shop"));
  EXPECT_FALSE(later->plan);
  EXPECT_EQ(Explains(), 0u);

  // A find the stand-in cannot explain without conditions: blacklisted by the
  // worker, and refused by the router from then on.
  auto no_filter = Find(11, "shop");
  no_filter->internal["bson"] = Bson(R"({"find": "orders", "limit": 10})");
  EXPECT_FALSE(Through(no_filter)->plan);
  EXPECT_FALSE(Through(Find(11, "shop"))->plan);
  EXPECT_EQ(Explains(), 0u);
}

TEST_F(ExplainStageTest, ARefusingDatabaseIsLeftAloneForAnHour) {
  Connect();
  Start();
  EXPECT_FALSE(Through(Find(20, "locked"))->plan);
  EXPECT_EQ(Explains(), 1u);
  clock_.Advance(3599s);
  EXPECT_FALSE(Through(Find(21, "locked"))->plan);
  EXPECT_EQ(Explains(), 1u);
  // Other databases go on being explained meanwhile.
  EXPECT_TRUE(Through(Find(22, "shop"))->plan);
  clock_.Advance(1s);
  EXPECT_FALSE(Through(Find(23, "locked"))->plan);
  EXPECT_EQ(Explains(), 3u);
}

TEST_F(ExplainStageTest, AServerThatCannotPlanTurnsExplainsOffForGood) {
  testing::LogCapture log;
  Connect();
  Start();
  EXPECT_FALSE(Through(Find(30, "legacy"))->plan);
  const std::string msg =
      "Syntax error trying to EXPLAIN sample, disabling EXPLAINs for future samples: "
      "MongoDB server does not support explain in queryPlanner mode";
  EXPECT_EQ(FeatureState(), "Unsupported info " + msg);
  EXPECT_FALSE(Through(Find(31, "shop"))->plan);
  EXPECT_EQ(Explains(), 1u);
  auto lines = log.Lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "[WARN] " + msg), lines.end()) << log.Text();
}

TEST_F(ExplainStageTest, WithoutJsonABadPlanStillGivesItsMetrics) {
  stage_.no_json = true;
  Connect();
  Start();
  auto s = Through(Find(40, "shop"));
  ASSERT_TRUE(s && s->plan);
  EXPECT_EQ(*s->plan, "");
  EXPECT_TRUE(stage_.out_samples->TryRecv());
}

// Until the session comes, eligible samples wait in the explain queue (five)
// and the sixth goes straight on; a shutdown before the database was ever
// reached ends the worker all the same, and the five go on unexplained.
TEST_F(ExplainStageTest, SixEligibleSamplesWhileTheWorkerWaits) {
  Start();
  for (uint64_t id = 50; id < 55; ++id) ASSERT_TRUE(stage_.in->Send(Find(id, "shop")));
  auto sixth = Through(Find(55, "shop"));
  ASSERT_TRUE(sixth);
  EXPECT_FALSE(sixth->plan);
  EXPECT_EQ(stage_.explained->Len(), 0u);
  auto out = Finish();
  EXPECT_EQ(out.size(), 5u);
  for (uint64_t id = 50; id < 55; ++id) EXPECT_TRUE(out.count(id)) << id;
}

// The explain gate closed the session queue: nothing is explained, and the
// samples that reached the explain queue are not lost.
TEST_F(ExplainStageTest, WithTheSessionQueueClosedEverySampleGoesOnUnexplained) {
  stage_.sessions->Close();
  Start();
  for (uint64_t id = 60; id < 70; ++id) {
    auto s = Through(Find(id, "shop"));
    ASSERT_TRUE(s);
    EXPECT_FALSE(s->plan);
  }
  EXPECT_EQ(Finish().size(), 0u);
}

// A stopping agent whose upload queue takes nothing more: the router and the
// worker drop what they would pass on, and the stage ends once its input
// closes.
TEST_F(ExplainStageTest, AFullUploadQueueDoesNotHoldTheStageOnceStopped) {
  stage_.explained = kit::MakeChan<QuerySamplePtr>(1);
  ASSERT_TRUE(stage_.explained->TrySend(Find(1, "shop")));
  stage_.sessions->Close();  // the worker passes its samples on unexplained
  stop_->Close();
  auto done = kit::MakeChan<kit::Unit>(0);
  router_ = std::thread([this, done] {
    handleSamples(stage_);
    done->Close();
  });
  ASSERT_TRUE(stage_.in->Send(Find(80, "shop")));     // through the worker
  ASSERT_TRUE(stage_.in->Send(Find(81, "shop.v2")));  // passed on by the router itself
  stage_.in->Close();
  kit::RecvStatus status = kit::RecvStatus::kEmpty;
  (void)done->RecvFor(testing::kPatience, &status);
  const bool ended = status == kit::RecvStatus::kClosed;
  // Lets a stage that still waits go on, so that the test ends either way.
  for (int i = 0; i < 2 && !ended; ++i) (void)stage_.explained->RecvFor(testing::kPatience);
  ASSERT_TRUE(ended) << "the stage still waits for room";
  EXPECT_EQ(stage_.explained->Len(), 1u) << "only the sample that was there before";
}

// The stage's clock, which panics once when armed: a panic that only the
// explain worker can meet, since the router never reads the clock.
class PanickingClock : public kit::Clock {
 public:
  explicit PanickingClock(kit::Clock& base) : base_(base) {}
  kit::WallTime Now() override {
    if (armed_.exchange(false)) throw kit::Panic("clock broke");
    return base_.Now();
  }
  kit::MonoTime Mono() override { return base_.Mono(); }
  std::shared_ptr<kit::Timer> NewTimer(kit::Duration d) override { return base_.NewTimer(d); }
  void Arm() { armed_ = true; }

 private:
  kit::Clock& base_;
  std::atomic<bool> armed_{false};
};

// The agent runs the router supervised. A panic of its worker must reach
// that supervisor, which reports it and runs the stage again with a new
// worker, rather than end the process.
TEST_F(ExplainStageTest, APanicOfTheWorkerFailsTheRouterAndItsSupervisorRunsItAgain) {
  PanickingClock clock(clock_);
  stage_.clock = &clock;
  Connect();
  auto reports = kit::MakeChan<std::string>(16);
  std::atomic<int> runs{0};
  robustly::RunOptions supervision;
  supervision.PrintStack = true;
  supervision.Logger = [reports](const log::Lines& report) { reports->TrySend(report.text()); };
  router_ = std::thread([&] {
    (void)robustly::Run(
        [&] {
          runs++;
          (void)stage_.sessions->TrySend(session_);  // as the session feeder offers it again
          handleSamples(stage_);
        },
        supervision, clock_);
  });

  clock.Arm();
  ASSERT_TRUE(stage_.in->Send(Find(1, "shop")));
  auto report = reports->RecvFor(testing::kPatience);
  ASSERT_TRUE(report) << "the worker's panic never reached the supervisor";
  EXPECT_THAT(*report, ::testing::StartsWith("[robustly] clock broke\n"));

  // The stage runs again and explains as before.
  auto explained = Through(Find(2, "catalog", "items"));
  ASSERT_TRUE(explained && explained->plan);
  EXPECT_EQ(nlohmann::json::parse(*explained->plan).at("Explain").at("stage"), "FETCH");
  EXPECT_EQ(runs.load(), 2);
  Finish();
  EXPECT_FALSE(reports->TryRecv()) << "one panic, one report";
}

TEST(ExplainAdmissionTest, TheTwoSetsDecide) {
  ExplainBlacklist blacklist(7500);
  ExplainAdmission admission(7500, blacklist);
  EXPECT_FALSE(admission.canExplain("find", 0));
  EXPECT_TRUE(admission.canExplain("find", 1));
  EXPECT_TRUE(admission.canExplain("explain", 1));  // known: the text is not read again
  EXPECT_FALSE(admission.canExplain("explainCount", 2));
  EXPECT_EQ(blacklist.Lookup(2), kSeen);
  EXPECT_FALSE(admission.canExplain("find", 2));
  blacklist.Update(1);
  EXPECT_FALSE(admission.canExplain("find", 1));
}

}  // namespace
}  // namespace bm::bm_mongo_metrics
