#include "bm-mongo-metrics/repl/repl.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "bm-mongo-metrics/sample_points.h"
#include "kit/panic.h"
#include "support/log_capture.h"
#include "support/mongo_scenario.h"
#include "support/stub_service.h"
#include "support/wait_until.h"

namespace bm::bm_mongo_metrics::repl {
namespace {

namespace ms = bm::testing::mongo_server;
using namespace std::chrono_literals;
using core::telemetry::Sample;
using nlohmann::json;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;
using testing::AnswerFirst;
using testing::Points;
using testing::PointsOf;
using testing::StartScenario;

constexpr uint64_t kHost = 42;

kit::WallTime At(double seconds) {
  return kit::WallTime(std::chrono::duration_cast<kit::WallTime::duration>(std::chrono::duration<double>(seconds)));
}

// A replica-state updater that puts the state in the host's configuration
// at the service stand-in, as the agent's does.
class ReplicaStateTest : public ::testing::Test {
 protected:
  void SetUp() override { service_.stub.OnOther({.body = "{}"}); }

  // The bodies of the configuration updates, in arrival order.
  std::vector<std::string> StatesSent() {
    std::vector<std::string> out;
    for (const auto& r : service_.RequestsTo("PUT", "/api/v2/hosts/42/config")) out.push_back(r.body);
    return out;
  }

  testing::StubService service_;
  std::unique_ptr<ReplicaStateUpdater> updater_ = std::make_unique<ReplicaStateUpdater>(
      [this](const std::string& s) { return service_.client->Hosts.PutConfig(kHost, {{"replica-state", s}}).error; });
};

TEST_F(ReplicaStateTest, StatesReachTheServiceInOrderAndOvertakenOnesAreSkipped) {
  service_.stub.On("PUT", "/api/v2/hosts/42/config", {.body = "{}", .hold = true});
  updater_->Set("STARTUP2");
  ASSERT_TRUE(service_.stub.WaitForRequests(1, testing::kPatience));
  // While the first update is on its way the member flaps.
  updater_->Set("SECONDARY");
  updater_->Set("RECOVERING");
  updater_->Set("PRIMARY");
  service_.stub.On("PUT", "/api/v2/hosts/42/config", {.body = "{}"});
  service_.stub.ReleaseHeld();
  updater_.reset();  // sends what is pending, then stops
  EXPECT_THAT(StatesSent(), ElementsAre(R"({"replica-state":"STARTUP2"})", R"({"replica-state":"PRIMARY"})"));
}

TEST_F(ReplicaStateTest, RefusedUpdateIsLoggedAndForgotten) {
  service_.stub.On("PUT", "/api/v2/hosts/42/config", {.status = 500, .body = "{}"});
  testing::LogCapture log;
  updater_->Set("PRIMARY");
  updater_.reset();
  EXPECT_EQ(StatesSent().size(), 1u);
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_THAT(log.Lines()[0], ::testing::StartsWith("[WARN] TrackReplSetStatus: error updating replica-state: "));
}

// A panic while sending one state loses that state only: the worker is
// supervised, reports the panic, and sends the states that come after it.
TEST_F(ReplicaStateTest, APanicWhileSendingLosesOnlyThatState) {
  auto reports = kit::MakeChan<std::string>(4);
  robustly::RunOptions supervision;
  supervision.PrintStack = true;
  supervision.Logger = [reports](const log::Lines& report) { reports->TrySend(report.text()); };
  updater_ = std::make_unique<ReplicaStateUpdater>(
      [this](const std::string& s) {
        if (s == "ROLLBACK") throw kit::Panic("client broke");
        return service_.client->Hosts.PutConfig(kHost, {{"replica-state", s}}).error;
      },
      supervision);
  updater_->Set("ROLLBACK");
  auto report = reports->RecvFor(testing::kPatience);
  ASSERT_TRUE(report) << "the panic never reached the supervisor";
  EXPECT_THAT(*report, ::testing::StartsWith("[robustly] client broke\n"));
  updater_->Set("SECONDARY");
  updater_.reset();
  EXPECT_THAT(StatesSent(), ElementsAre(R"({"replica-state":"SECONDARY"})"));
}

// The tracker on a stand-in scenario, fed ticks one at a time.
class TrackerTest : public ReplicaStateTest {
 protected:
  void Start(std::unique_ptr<ms::Server> server) {
    env_.host = kHost;
    env_.replica_state = updater_.get();
    worker_.Start(std::move(server), [this](const mongoclient::Session& session, kit::Chan<kit::WallTime>& ticks) {
      RunReplSetTracker(*samples_, *events_, ticks, session, *changes_, env_);
    });
  }
  // The sample of the tick at `seconds`.
  Points Tick(double seconds) {
    EXPECT_TRUE(worker_.Tick(At(seconds)));
    auto s = samples_->RecvFor(testing::kPatience);
    EXPECT_TRUE(s) << "no sample for the tick at " << seconds;
    if (!s) return {};
    EXPECT_EQ(s->Host, kHost);
    EXPECT_EQ(s->Timestamp, static_cast<core::ts::Ts>(seconds));
    return PointsOf(*s);
  }
  // A tick that gives no sample: it has been dealt with once the next tick is taken.
  void TickWithoutSample(double seconds) {
    EXPECT_TRUE(worker_.Tick(At(seconds)));
    EXPECT_TRUE(worker_.Tick(At(seconds + 0.5)));
    EXPECT_FALSE(samples_->TryRecv());
  }
  std::vector<api_client::Event> Events() {
    std::vector<api_client::Event> out;
    while (auto e = events_->TryRecv()) out.push_back(*e);
    return out;
  }
  // Waits until the updater has sent everything.
  std::vector<std::string> FinalStates() {
    worker_.Stop();
    updater_.reset();
    return StatesSent();
  }

  static Points Always(double in_error = 0, double sync_s = 0) {
    return {{"mongo.repl.in_error", {in_error, 'g'}}, {"mongo.repl.sync_s", {sync_s, 'g'}}};
  }

  ms::Server& server() { return worker_.server(); }

  TrackerEnv env_;
  kit::ChanPtr<Sample> samples_ = kit::MakeChan<Sample>(400);
  kit::ChanPtr<api_client::Event> events_ = kit::MakeChan<api_client::Event>(40);
  kit::ChanPtr<std::string> changes_ = kit::MakeChan<std::string>(1);
  testing::StandInWorker worker_;  // last: stopped first
};

TEST_F(TrackerTest, FirstTickOnThePrimary) {
  Start(StartScenario("rs-primary.json"));
  EXPECT_EQ(Tick(1000), Always());
  EXPECT_THAT(Events(), IsEmpty());
  EXPECT_EQ(changes_->TryRecv(), "PRIMARY");
  EXPECT_EQ(Tick(1001), Always());
  EXPECT_FALSE(changes_->TryRecv()) << "no change, nothing published";
  EXPECT_THAT(FinalStates(), ElementsAre(R"({"replica-state":"PRIMARY"})"));
  // A primary reads no oplog.
  EXPECT_THAT(server().Journal("listCollections"), IsEmpty());
}

TEST_F(TrackerTest, SecondaryBehindItsPrimaryReportsDelayWindowAndHeadroom) {
  Start(StartScenario("rs-secondary-behind.json"));
  Points want = Always();
  want["mongo.repl.delay_us"] = {2500000, 'g'};
  want["mongo.repl.oplog_window_s"] = {7200, 'g'};
  want["mongo.repl.headroom_s"] = {7198, 'g'};
  EXPECT_EQ(Tick(1000), want);
  // The oldest and the newest entry, by natural order.
  auto finds = server().Journal("find");
  ASSERT_EQ(finds.size(), 2u);
  EXPECT_EQ(json::parse(finds[0].body).at("sort"), json::parse(R"({"$natural": {"$numberInt": "1"}})"));
  EXPECT_EQ(json::parse(finds[1].body).at("sort"), json::parse(R"({"$natural": {"$numberInt": "-1"}})"));
}

TEST_F(TrackerTest, OplogWindowFromEitherOplogCollectionOrNone) {
  struct Case {
    const char* name;
    std::vector<std::string> collections;  // of local
    std::string oplog;                     // the collection that holds the entries
    int64_t oldest;                        // seconds of the oldest entry
    bool window;
  };
  const Case cases[] = {
      {"both", {"oplog.$main", "oplog.rs", "startup_log"}, "oplog.rs", 1599752384, true},
      {"main", {"startup_log", "oplog.$main"}, "oplog.$main", 1599752384, true},
      {"neither", {"startup_log"}, "oplog.rs", 1599752384, false},
      {"zero", {"oplog.rs"}, "oplog.rs", 0, false},
  };
  for (const Case& c : cases) {
    auto server = StartScenario("rs-secondary-behind.json", [&](json& s) {
      json batch = json::array();
      for (const auto& name : c.collections) batch.push_back({{"name", name}, {"type", "collection"}});
      AnswerFirst(s, {{"name", "listCollections"},
                      {"db", "local"},
                      {"reply", {{"cursor", {{"id", 0}, {"ns", "local.$cmd.listCollections"}, {"firstBatch", batch}}},
                                 {"ok", 1.0}}}});
      json& entries = s["collections"][0];
      entries["ns"] = "local." + c.oplog;
      entries["docs"][0]["ts"]["$timestamp"]["t"] = c.oldest;
    });
    ASSERT_TRUE(server);
    auto session = testing::Dial(*server);
    ASSERT_TRUE(session);
    mongoclient::SessionCopy copy = session->Copy();
    auto window = ReadOplogWindow(copy);
    EXPECT_EQ(window.ok(), c.window) << c.name;
    if (window.ok()) {
      EXPECT_EQ(*window, 7200) << c.name;
    } else {
      EXPECT_EQ(window.error().message(), "oplog window not available") << c.name;
    }
    auto finds = server->Journal("find");
    if (!finds.empty()) {
      EXPECT_EQ(json::parse(finds[0].body).at("find"), c.oplog) << c.name;
    }
  }
}

TEST_F(TrackerTest, SecondaryWithoutPrimaryCountsTheMembersDown) {
  Start(StartScenario("rs-secondary-no-primary.json"));
  testing::LogCapture log(log::DEBUG);
  EXPECT_EQ(Tick(1000), Always(2));
  EXPECT_THAT(log.Lines(), Contains("[DEBUG] TrackReplSetStatus: no primary found among replication members"));
}

TEST_F(TrackerTest, InitialSyncGivesItsEventsAndDurationFromTheTickTimes) {
  Start(StartScenario("rs-startup2.json"));
  EXPECT_EQ(Tick(100.25), Always());
  auto started = Events();
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].type, "Replica Sync Started");
  EXPECT_EQ(started[0].message, "Replica is syncing with the primary");
  EXPECT_EQ(started[0].start, 100u);
  EXPECT_EQ(started[0].host, kHost);
  EXPECT_EQ(started[0].level, "info");
  EXPECT_EQ(started[0].metric, "");
  EXPECT_THAT(started[0].uuid, ::testing::MatchesRegex("[0-9a-f]{32}"));
  // The updater sends the latest state only: let STARTUP2 go out before the
  // tracker moves on.
  ASSERT_TRUE(service_.stub.WaitForRequests(1, testing::kPatience));

  EXPECT_EQ(Tick(101), Always());
  EXPECT_THAT(Events(), IsEmpty());

  Points secondary = Tick(460.75);
  EXPECT_THAT(secondary, Contains(Pair("mongo.repl.sync_s", std::pair<double, char>(360.5, 'g'))));
  EXPECT_THAT(secondary, Contains(Pair("mongo.repl.delay_us", std::pair<double, char>(0, 'g'))));
  auto done = Events();
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[0].type, "Replica Sync Completed");
  EXPECT_EQ(done[0].metric, "mongo.repl.sync_s");
  EXPECT_EQ(done[0].message, "Replica has finished its initial sync in 360 seconds");
  EXPECT_EQ(done[0].start, 460u);
  EXPECT_EQ(done[1].type, "Replica Set State Change");
  EXPECT_EQ(done[1].message, "State changed from STARTUP2 to SECONDARY");
  EXPECT_NE(done[0].uuid, done[1].uuid);

  // Nobody took the states: the queue holds the latest one only.
  EXPECT_EQ(changes_->TryRecv(), "SECONDARY");
  EXPECT_THAT(FinalStates(), ElementsAre(R"({"replica-state":"STARTUP2"})", R"({"replica-state":"SECONDARY"})"));
}

TEST_F(TrackerTest, ArbiterReadsNoOplog) {
  Start(StartScenario("rs-arbiter.json"));
  EXPECT_EQ(Tick(1000), Always());
  EXPECT_EQ(changes_->TryRecv(), "ARBITER");
  EXPECT_THAT(server().Journal("listCollections"), IsEmpty());
}

TEST_F(TrackerTest, RepliesWithoutThisMemberOrRefusedSendNothing) {
  Start(StartScenario("rs-primary.json", [](json& s) {
    json recorded = s["commands"][1];
    recorded.erase("name");
    json without_self = recorded;
    without_self["unset"] = {"members.0.self"};
    AnswerFirst(s, {{"name", "replSetGetStatus"},
                    {"sequence",
                     {{{"error", {{"code", 94}, {"errmsg", "no replset config has been received"}}}},
                      without_self,
                      recorded}}});
  }));
  testing::LogCapture log(log::DEBUG);
  TickWithoutSample(1000);  // and the reply without self at 1000.5
  EXPECT_EQ(Tick(1001), Always());
  EXPECT_THAT(log.Lines(), Contains("[DEBUG] TrackReplSetStatus: no replset config has been received"));
  EXPECT_THAT(Events(), IsEmpty());
}

// Numbers no server sends (the scenario is made by hand): optime dates at
// the two ends of the int64 range and healths far from 0 and 1. The delay is
// held at the longest duration either way, and the count of members down at
// the int64 limits, instead of overflowing.
TEST_F(TrackerTest, OptimeDatesAndHealthsAtTheInt64LimitsAreHeldThere) {
  constexpr int64_t kMax = INT64_MAX, kMin = INT64_MIN;
  auto date = [](int64_t ms) { return json{{"$date", {{"$numberLong", std::to_string(ms)}}}}; };
  auto number = [](int64_t n) { return json{{"$numberLong", std::to_string(n)}}; };
  Start(StartScenario("rs-secondary-extreme-numbers.json", [&](json& s) {
    // The scenario's reply (the primary at the latest date, this member at
    // the earliest, the third member's health the lowest), then the dates
    // the other way round with two members' health the highest.
    json extreme = s["commands"][1];
    ASSERT_EQ(extreme["name"], "replSetGetStatus");
    extreme.erase("name");
    json reversed = extreme;
    reversed["set"]["members.0.optimeDate"] = date(kMin);
    reversed["set"]["members.1.optimeDate"] = date(kMax);
    reversed["set"]["members.0.health"] = number(kMax);
    reversed["set"]["members.2.health"] = number(kMax);
    AnswerFirst(s, {{"name", "replSetGetStatus"}, {"sequence", {extreme, reversed}}});
  }));
  Points ahead = Always(static_cast<double>(kMax));
  ahead["mongo.repl.delay_us"] = {static_cast<double>(kMax) / 1000, 'g'};
  ahead["mongo.repl.oplog_window_s"] = {7200, 'g'};
  ahead["mongo.repl.headroom_s"] = {7200.0 - kMax / 1000000000, 'g'};
  EXPECT_EQ(Tick(1000), ahead);

  Points behind = Always(static_cast<double>(kMin));
  behind["mongo.repl.delay_us"] = {static_cast<double>(kMin) / 1000, 'g'};
  behind["mongo.repl.oplog_window_s"] = {7200, 'g'};
  behind["mongo.repl.headroom_s"] = {7200.0 - kMin / 1000000000, 'g'};
  EXPECT_EQ(Tick(1001), behind);
}

// A consumer that takes nothing more: once its ticks close, the tracker ends
// instead of waiting for room for its sample.
TEST_F(TrackerTest, AFullSampleQueueDoesNotHoldTheTrackerOnceItsTicksClose) {
  samples_ = kit::MakeChan<Sample>(1);
  ASSERT_TRUE(samples_->TrySend(Sample()));
  Start(StartScenario("rs-primary.json"));
  ASSERT_TRUE(worker_.Tick(At(1000)));  // its sample finds the queue full
  const bool ended = worker_.StopWithin(testing::kPatience);
  // Lets a tracker that still waits go on, so that the test ends either way.
  while (samples_->TryRecv()) {
  }
  EXPECT_TRUE(ended) << "the tracker still waits for room";
}

TEST(ReplSetStatusTest, DecodesMembersAndFindsSelfAndPrimary) {
  auto reply = mongoclient::Document::FromJson(R"j({"ok": 1.0, "members": [
      {"self": false, "health": 0.0, "stateStr": "(not reachable/healthy)", "optimeDate": {"$date": 0}},
      {"self": true, "health": 1.0, "stateStr": "SECONDARY", "optimeDate": {"$date": 1500}},
      {"health": 1, "stateStr": "PRIMARY", "optimeDate": {"$date": 4000}},
      "not a member"]})j");
  ASSERT_TRUE(reply.ok());
  ReplSetStatusResponse r = DecodeReplSetStatus(*reply);
  EXPECT_EQ(r.Ok, 1);
  ASSERT_EQ(r.Members.size(), 3u);
  EXPECT_EQ(filter(r.Members, selectSelf), &r.Members[1]);
  EXPECT_EQ(filter(r.Members, selectPrimary), &r.Members[2]);
  EXPECT_EQ(r.Members[2].OptimeDate, 4000);
  EXPECT_EQ(r.Members[0].Health, 0);
  EXPECT_EQ(filter({}, selectSelf), nullptr);
}

}  // namespace
}  // namespace bm::bm_mongo_metrics::repl
