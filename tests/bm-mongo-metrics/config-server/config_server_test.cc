/*
 * Checks the code that watches a MongoDB balancer on a config server. The round tracker is first
 * driven directly, one observation at a time, and then both tracker loops run in a worker against
 * a scripted server. A test starts a scenario, hands in ticks and, for the status loop, replica
 * states, and compares the samples, events and log lines that come out. Checks that nothing more
 * was sent come after the worker has been stopped, since only then is the output complete. The
 * last test covers the probe that tells a config server from other servers.
 */
#include "bm-mongo-metrics/config-server/config-server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "bm-mongo-metrics/sample_points.h"
#include "support/log_capture.h"
#include "support/mongo_scenario.h"
#include "support/chan_within.h"
#include "support/wait_until.h"

namespace bm::bm_mongo_metrics::config_server {
namespace {

namespace ms = bm::testing::mongo_server;
using namespace std::chrono_literals;
using core::telemetry::Sample;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::AnswerFirst;
using testing::Points;
using testing::PointsOf;
using testing::StartScenario;

constexpr uint64_t kHost = 42;

// Small second counts serve as wall-clock times, so a sample's Timestamp can be compared with the
// number the test sent.
kit::WallTime At(int64_t second) { return kit::WallTime(std::chrono::seconds(second)); }

// Takes only what is queued now and does not wait, so the sender must be known to have sent its
// events before this is called.
std::vector<api_client::Event> Drain(kit::Chan<api_client::Event>& events) {
  std::vector<api_client::Event> out;
  while (auto e = events.TryRecv()) out.push_back(*e);
  return out;
}

TEST(ElapsedTest, WallClockSteppingBackCountsAsNoTime) {
  EXPECT_EQ(Elapsed(100, 103), 3u);
  EXPECT_EQ(Elapsed(100, 100), 0u);
  // A plain unsigned 100 - 103 would wrap to 4294967293; a negative span has to come out as 0.
  EXPECT_EQ(Elapsed(103, 100), 0u);
  EXPECT_EQ(Elapsed(0, 4294967295u), 4294967295u);
}

// The round machine, one observation per row.
TEST(BalancerTrackerTest, RoundsAreTimedAndFinishedRoundsReported) {
  // The first three fields go into advance(); the last two are what that one call must put out.
  // All rows run on one tracker, so each depends on the rows above it.
  struct Step {
    int64_t now;
    bool in_round;
    int64_t round;
    Points want;
    const char* finished;  // the message of a round-complete event, if one is due
  };
  // Builds the points of a running balancer: the running gauge at 1, with the given gauges added
  // to it.
  auto running = [](std::initializer_list<std::pair<const char*, double>> extra = {}) {
    Points p{{"mongo.balancer.running", {1, 'g'}}};
    for (const auto& [k, v] : extra) p[k] = {v, 'g'};
    return p;
  };
  const Points idle;
  // A round is timed from its first observation: round 5 is seen at 100 and gone at 103, so it
  // took 3 seconds. Round 7 starts at 114 and keeps that start through the reading at 90, hence
  // 120 - 114 = 6. The first observation of a round carries no current_round point, while the
  // reading at 90 carries one of 0.
  const Step steps[] = {
      {100, true, 5, running(), nullptr},
      {101, true, 5, running({{"mongo.balancer.current_round.time_s", 1}}), nullptr},
      {102, true, 5, running({{"mongo.balancer.current_round.time_s", 2}}), nullptr},
      {103, false, 5, {{"mongo.balancer.previous_round.time_s", {3, 'g'}}}, "Balancer round 5 finished after 3 seconds"},
      {104, false, 5, {{"mongo.balancer.previous_round.time_s", {3, 'g'}}}, nullptr},
      // Another round number while running: the timed round finished.
      {110, true, 6, running({{"mongo.balancer.previous_round.time_s", 3}}), nullptr},
      {114, true, 7, running({{"mongo.balancer.previous_round.time_s", 4}}), "Balancer round 6 finished after 4 seconds"},
      {116, true, 7, running({{"mongo.balancer.current_round.time_s", 2}, {"mongo.balancer.previous_round.time_s", 4}}),
       nullptr},
      // The wall clock stepped back: the round has run no time, not 136 years.
      {90, true, 7, running({{"mongo.balancer.current_round.time_s", 0}, {"mongo.balancer.previous_round.time_s", 4}}),
       nullptr},
      {120, false, 7, {{"mongo.balancer.previous_round.time_s", {6, 'g'}}}, "Balancer round 7 finished after 6 seconds"},
      // Round 0 running, then round 1: no event for a round numbered 0.
      {130, true, 0, running({{"mongo.balancer.previous_round.time_s", 6}}), nullptr},
      {131, true, 1, running({{"mongo.balancer.previous_round.time_s", 6}}), nullptr},
      {133, false, 1, {{"mongo.balancer.previous_round.time_s", {2, 'g'}}}, "Balancer round 1 finished after 2 seconds"},
  };
  // advance() runs on this thread, so nothing else could empty a full queue; each row's output is
  // taken before the next row. No tick is ever sent, as the time is passed to advance() directly.
  kit::Chan<Sample> samples(400);
  kit::Chan<api_client::Event> events(40);
  kit::Chan<kit::WallTime> ticks(0);
  balancerTracker t(samples, events, ticks, kHost);
  EXPECT_EQ(t.state(), kUnknown);
  for (const Step& s : steps) {
    // Stops the test at the first failure, because later rows build on the state this one leaves.
    ASSERT_TRUE(t.advance(At(s.now), s.in_round, s.round));
    auto sample = samples.TryRecv();
    ASSERT_TRUE(sample) << s.now;
    EXPECT_EQ(sample->Host, kHost);
    EXPECT_EQ(sample->Timestamp, static_cast<core::ts::Ts>(s.now));
    EXPECT_EQ(PointsOf(*sample), s.want) << s.now;
    auto ev = Drain(events);
    if (s.finished == nullptr) {
      EXPECT_THAT(ev, IsEmpty()) << s.now;
      continue;
    }
    // Exactly one event, asserted before ev[0] is used.
    ASSERT_EQ(ev.size(), 1u) << s.now;
    EXPECT_EQ(ev[0].type, "Balancer Round Complete");
    EXPECT_EQ(ev[0].metric, "mongo.balancer.running");
    EXPECT_EQ(ev[0].level, "info");
    EXPECT_EQ(ev[0].host, kHost);
    EXPECT_EQ(ev[0].start, static_cast<uint32_t>(s.now));
    EXPECT_EQ(ev[0].message, s.finished);
    // Read after advance(), when the finished round's length is already stored: in the row at 114
    // this is round 6's 4 seconds, although round 7 is running by then.
    EXPECT_EQ(ev[0].duration, t.previousDuration());
    EXPECT_THAT(ev[0].uuid, ::testing::MatchesRegex("[0-9a-f]{32}"));
  }
  EXPECT_EQ(t.state(), kIdle);
  t.Reset();
  EXPECT_EQ(t.state(), kUnknown);
  EXPECT_EQ(t.previousDuration(), 0u);
  ASSERT_TRUE(t.advance(At(140), false, 1));
  // Without the reset this idle sample would still carry round 1's previous_round time of 2
  // seconds.
  EXPECT_EQ(PointsOf(*samples.TryRecv()), idle);
}

// A tracker on a stand-in scenario, fed ticks one at a time.
class TrackerTest : public ::testing::Test {
 protected:
  void Start(std::unique_ptr<ms::Server> server, bool status) {
    env_.host = kHost;
    env_.clock = &clock_;
    // Some tests call Start() in a loop. The earlier tracker has to be gone before the next one
    // takes over the same queues.
    worker_.Stop();
    done_ = kit::MakeChan<kit::Unit>(0);
    // done is captured by value, so the body closes the channel of its own run. The queues are
    // reached through this when the body runs, so a test may replace them only while no tracker is
    // running.
    auto body = [this, status, done = done_](const mongoclient::Session& session, kit::Chan<kit::WallTime>& ticks) {
      if (status) {
        RunBalancerStatusTracker(*samples_, *events_, ticks, session, *changes_, env_);
      } else {
        RunBalancerConfigTracker(*samples_, *events_, ticks, session, env_);
      }
      // Reached only when the tracker function returns, which lets a test see that it ended
      // without being stopped.
      done->Close();
    };
    worker_.Start(std::move(server), body);
  }
  // Ends the tracker once it has dealt with every tick sent.
  void Finish() { worker_.Stop(); }
  void Send(int64_t second) { EXPECT_TRUE(worker_.Tick(At(second))); }
  // The next sample; samples come in the order of their ticks.
  Points Next(int64_t second) {
    auto s = samples_->RecvFor(testing::kPatience);
    EXPECT_TRUE(s) << "no sample for the tick at " << second;
    // Empty points also match a sample from an idle balancer; the failed EXPECT above is what
    // tells a missing sample from an empty one.
    if (!s) return {};
    EXPECT_EQ(s->Host, kHost);
    EXPECT_EQ(s->Timestamp, static_cast<core::ts::Ts>(second));
    return PointsOf(*s);
  }

  ms::Server& server() { return worker_.server(); }

  // Far from the tick times, which are near 100, so that a timestamp shows whether it came from
  // the clock or from a tick.
  kit::FakeClock clock_{At(5000)};
  TrackerEnv env_;
  kit::ChanPtr<Sample> samples_ = kit::MakeChan<Sample>(400);
  kit::ChanPtr<api_client::Event> events_ = kit::MakeChan<api_client::Event>(40);
  kit::ChanPtr<std::string> changes_ = kit::MakeChan<std::string>(1);
  kit::ChanPtr<kit::Unit> done_;  // closed when the tracker returns
  testing::StandInWorker worker_;  // last: stopped first
};

using BalancerConfigTest = TrackerTest;

TEST_F(BalancerConfigTest, EnabledTicksGiveSamplesAndChangesGiveEvents) {
  // The balancer document reads enabled, enabled, disabled, enabled.
  Start(StartScenario("configsvr-balancing.json"), /*status=*/false);
  testing::LogCapture log;
  const Points enabled{{"mongo.balancer.enabled", {1, 'g'}}};
  Send(100);
  EXPECT_EQ(Next(100), enabled);
  Send(101);
  EXPECT_EQ(Next(101), enabled);
  Send(102);
  Send(103);
  // The disabled reading at 102 gives no sample, so the next one in the queue belongs to 103. A
  // sample for 102 would fail the timestamp check in Next().
  EXPECT_EQ(Next(103), enabled);
  Finish();
  EXPECT_FALSE(samples_->TryRecv());
  auto events = Drain(*events_);
  // The first reading, at 100, is not a change. Only the switch to disabled at 102 and the switch
  // back at 103 are reported.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].message, "Balancer config changed to disabled");
  EXPECT_EQ(events[1].message, "Balancer config changed to enabled");
  for (const auto& e : events) {
    EXPECT_EQ(e.type, "Balancer Config Change");
    EXPECT_EQ(e.metric, "mongo.balancer.enabled");
    EXPECT_EQ(e.start, 5000u) << "stamped with the clock, not the tick";
    EXPECT_EQ(e.host, kHost);
    EXPECT_EQ(e.duration, 0);
    EXPECT_EQ(e.level, "info");
  }
  EXPECT_THAT(log.Lines(),
              ElementsAre("[INFO] Balancer state changed to disabled", "[INFO] Balancer state changed to enabled"));
}

TEST_F(BalancerConfigTest, NoBalancerDocumentIsAWarningEveryTick) {
  Start(StartScenario("configsvr.json", [](json& s) { s["collections"][1]["docs"] = json::array(); }),
        /*status=*/false);
  testing::LogCapture log;
  Send(100);
  Send(101);
  Finish();
  EXPECT_FALSE(samples_->TryRecv());
  EXPECT_THAT(log.Lines(), ElementsAre("[WARN] TrackBalancerConfig: not found", "[WARN] TrackBalancerConfig: not found"));
  // A missing document is not taken as a disabled balancer, so no change event goes out.
  EXPECT_THAT(Drain(*events_), IsEmpty());
}

using BalancerStatusTest = TrackerTest;

TEST_F(BalancerStatusTest, QueriesOnlyWhileTheLastStateIsPrimary) {
  Start(StartScenario("configsvr.json"), /*status=*/true);
  Send(100);
  ASSERT_TRUE(testing::SendWithin(*changes_, std::string("SECONDARY")));
  Send(101);
  ASSERT_TRUE(testing::SendWithin(*changes_, std::string("PRIMARY")));
  Send(102);
  EXPECT_EQ(Next(102), Points{}) << "not in a round: a sample without points";
  ASSERT_TRUE(testing::SendWithin(*changes_, std::string("RECOVERING")));
  Send(103);
  Finish();
  EXPECT_FALSE(samples_->TryRecv());
  // Of the four ticks, 100 comes before any state, 101 follows SECONDARY and 103 follows
  // RECOVERING. The journal shows that those three sent no query at all, rather than dropping the
  // reply.
  EXPECT_EQ(server().Journal("_configsvrBalancerStatus").size(), 1u);
}

TEST_F(BalancerStatusTest, RoundsInSequenceAndANewStateClearsThePreviousRound) {
  // Round 5 running three times, no round, round 6, round 7, no round.
  Start(StartScenario("configsvr-balancing.json"), /*status=*/true);
  ASSERT_TRUE(testing::SendWithin(*changes_, std::string("PRIMARY")));
  const Points three{{"mongo.balancer.previous_round.time_s", {3, 'g'}}};
  // All seven ticks go in before a sample is read; this works because the sample queue has room
  // for them.
  for (int64_t s = 100; s <= 106; ++s) Send(s);
  EXPECT_EQ(Next(100), (Points{{"mongo.balancer.running", {1, 'g'}}}));
  EXPECT_EQ(Next(101), (Points{{"mongo.balancer.running", {1, 'g'}}, {"mongo.balancer.current_round.time_s", {1, 'g'}}}));
  EXPECT_EQ(Next(102), (Points{{"mongo.balancer.running", {1, 'g'}}, {"mongo.balancer.current_round.time_s", {2, 'g'}}}));
  EXPECT_EQ(Next(103), three);
  EXPECT_EQ(Next(104), (Points{{"mongo.balancer.running", {1, 'g'}}, {"mongo.balancer.previous_round.time_s", {3, 'g'}}}));
  EXPECT_EQ(Next(105), (Points{{"mongo.balancer.running", {1, 'g'}}, {"mongo.balancer.previous_round.time_s", {1, 'g'}}}));
  EXPECT_EQ(Next(106), (Points{{"mongo.balancer.previous_round.time_s", {1, 'g'}}}));
  // The tracker is still running here, so this relies on a round's event being queued by the time
  // the sample of the same tick is out.
  auto events = Drain(*events_);
  std::vector<std::string> messages;
  for (const auto& e : events) messages.push_back(e.message);
  EXPECT_THAT(messages, ElementsAre("Balancer round 5 finished after 3 seconds",
                                    "Balancer round 6 finished after 1 seconds",
                                    "Balancer round 7 finished after 1 seconds"));
  EXPECT_EQ(events[0].start, 103u);
  EXPECT_EQ(events[0].duration, 3);
  // A new state: the previous round's duration is forgotten.
  ASSERT_TRUE(testing::SendWithin(*changes_, std::string("PRIMARY")));
  Send(107);
  // The state sent was PRIMARY again, so a repeated name counts as new too. Otherwise round 7's
  // time of 1 second would still be in this sample.
  EXPECT_EQ(Next(107), Points{});
}

TEST_F(BalancerStatusTest, RefusalsForGoodEndTheTrackerOthersAreRetried) {
  // `lines` is the whole log expected for one refusal, and `ends` says whether the tracker must
  // return by itself.
  struct Case {
    int code;
    const char* errmsg;
    std::vector<std::string> lines;
    bool ends;
  };
  const Case cases[] = {
      {13, "not authorized on admin", {"[WARN] TrackBalancerStatus: no privileges for _configsvrBalancerStatus; exiting"},
       true},
      {59, "no such command: '_configsvrBalancerStatus'",
       {"[WARN] TrackBalancerStatus: _configsvrBalancerStatus unsupported; exiting"}, true},
      {11600, "interrupted at shutdown",
       {"[WARN] TrackBalancerStatus(...) [11600]: interrupted at shutdown",
        "[WARN] TrackBalancerStatus: interrupted at shutdown"},
       false},
  };
  for (const Case& c : cases) {
    Start(StartScenario("configsvr.json",
                        [&](json& s) {
                          AnswerFirst(s, {{"name", "_configsvrBalancerStatus"},
                                          {"error", {{"code", c.code}, {"errmsg", c.errmsg}}}});
                        }),
          /*status=*/true);
    testing::LogCapture log;
    ASSERT_TRUE(testing::SendWithin(*changes_, std::string("PRIMARY")));
    Send(100);
    if (c.ends) {
      kit::RecvStatus status;
      // RecvFor gives no value both on a timeout and on a closed channel, so the status has to
      // tell them apart. This must come before Finish(), which would end the tracker anyway.
      EXPECT_FALSE(done_->RecvFor(testing::kPatience, &status));
      EXPECT_EQ(status, kit::RecvStatus::kClosed) << c.code << ": the tracker ended by itself";
    }
    Finish();
    EXPECT_FALSE(samples_->TryRecv());
    EXPECT_EQ(log.Lines(), c.lines) << c.code;
  }
}

TEST_F(BalancerStatusTest, RefusedReplyIsAnErrorNotAnIdleBalancer) {
  // ok: 0 with the fields of an idle balancer, and no code.
  Start(StartScenario("configsvr.json",
                      [](json& s) {
                        // Apart from ok, the reply reads like a balancer at rest. A tracker that
                        // ignored ok would send an empty sample, which the check after Finish()
                        // would catch.
                        AnswerFirst(s, {{"name", "_configsvrBalancerStatus"},
                                        {"reply", {{"inBalancerRound", false}, {"numBalancerRounds", 3}, {"ok", 0.0}}}});
                      }),
        /*status=*/true);
  testing::LogCapture log;
  ASSERT_TRUE(testing::SendWithin(*changes_, std::string("PRIMARY")));
  Send(100);
  Finish();
  EXPECT_FALSE(samples_->TryRecv());
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], ::testing::StartsWith("[WARN] TrackBalancerStatus(...)"));
  EXPECT_THAT(lines[1], ::testing::StartsWith("[WARN] TrackBalancerStatus: "));
}

// A consumer that takes nothing more: once its ticks close, each tracker ends
// instead of waiting for room for its sample.
TEST_F(TrackerTest, AFullSampleQueueDoesNotHoldEitherTrackerOnceItsTicksClose) {
  for (bool status : {false, true}) {
    SCOPED_TRACE(status ? "balancer status" : "balancer config");
    samples_ = kit::MakeChan<Sample>(1);
    // A blank sample fills the only slot, so the tracker's own sample finds no room.
    ASSERT_TRUE(samples_->TrySend(Sample()));
    Start(StartScenario("configsvr-balancing.json"), status);
    if (status) {
      // Without this state the status tracker would not query, and so would have no sample to wait
      // with.
      ASSERT_TRUE(testing::SendWithin(*changes_, std::string("PRIMARY")));
    }
    Send(100);  // its sample finds the queue full
    // The result is kept and checked later, because the queue must be emptied first for a stuck
    // tracker to end.
    const bool ended = worker_.StopWithin(testing::kPatience);
    // Lets a tracker that still waits go on, so that the test ends either way.
    while (samples_->TryRecv()) {
    }
    EXPECT_TRUE(ended) << "the tracker still waits for room";
    worker_.Stop();
  }
}

TEST(ConfigServerProbeTest, ConfigServerOrNotOrError) {
  for (const char* name : {"configsvr.json", "rs-primary.json", "mongod-standalone.json"}) {
    auto server = StartScenario(name);
    ASSERT_TRUE(server);
    auto session = testing::Dial(*server);
    ASSERT_TRUE(session);
    auto is = IsMongoConfigServer(*session);
    if (std::string(name) == "mongod-standalone.json") {
      // A standalone server gives an error with a code, not a plain false, so a caller has to
      // handle three outcomes.
      ASSERT_FALSE(is.ok());
      EXPECT_EQ(is.error().code(), 76);
    } else {
      ASSERT_TRUE(is.ok()) << name;
      EXPECT_EQ(*is, std::string(name) == "configsvr.json") << name;
    }
  }
}

}  // namespace
}  // namespace bm::bm_mongo_metrics::config_server
