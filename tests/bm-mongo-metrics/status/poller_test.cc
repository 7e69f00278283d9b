// The status poller against the MongoDB stand-in through the real client
// layer: the decoder's refusals, the committed servers of each layout, the
// poll loop, an outage and a restart.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "bm-mongo-metrics/status/listing.h"
#include "bm-mongo-metrics/status/status.h"
#include "eventreporter/eventreporter.h"
#include "support/chan_within.h"
#include "support/log_capture.h"
#include "support/mongo_scenario.h"
#include "support/mongo_server/mongo_server.h"
#include "support/stub_service.h"
#include "support/wait_until.h"

namespace bm::bm_mongo_metrics::status {
namespace {

namespace ms = bm::testing::mongo_server;
using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

const kit::WallTime kTick{std::chrono::seconds(1700000000)};

// A standalone server whose serverStatus answers with `step` (a scenario
// step: "reply", "error", ...).
json StatusScenario(json step) {
  step["name"] = "serverStatus";
  return {{"profile", {{"role", "standalone"}, {"maxWireVersion", 8}}},
          {"users", {{{"user", "admin"}, {"pwd", "stand-in-admin"}, {"roles", json::array()}}}},
          {"commands", {step}}};
}

std::unique_ptr<ms::Server> Serve(const json& scenario) {
  auto s = ms::Server::StartFromJson(scenario.dump(), ms::ScenarioDir());
  EXPECT_TRUE(s.ok()) << s.error().message();
  return s.ok() ? std::move(s).value() : nullptr;
}

// A session of a server that answers: however slow the machine, its replies
// come in time.
mongoclient::SessionPtr Dial(const ms::Server& server) { return testing::Dial(server); }
// A session for a server about to go down: it gives up quickly once the
// server is unreachable. A slow machine may make the dial, with the server
// still up, run into that short timeout too: the dial is then made again.
mongoclient::SessionPtr DialForOutage(const ms::Server& server) {
  mongoclient::SessionPtr session;
  EXPECT_TRUE(testing::WaitUntil([&] {
    auto s = mongoclient::Session::Dial(testing::AdminDialOptions(server, 500ms));
    if (s.ok()) session = *s;
    return session != nullptr;
  })) << "no session of the server while it was up";
  return session;
}

kit::Result<ServerStatus> RunOnce(const ms::Server& server) {
  auto session = Dial(server);
  if (!session) return kit::Error("no session");
  auto copy = session->Copy();
  return RunServerStatus(copy);
}

TEST(RunServerStatusTest, RefusalsReadFromTheServersOwnReply) {
  struct Case {
    json step;
    const char* error;
  };
  const Case cases[] = {
      {{{"error", {{"code", 13}, {"errmsg", "not authorized on admin to execute command { serverStatus: 1 }"}}}},
       "error running serverStatus: unauthorized"},
      {{{"error", {{"code", 13390}, {"errmsg", "serverStatus was interrupted"}}}}, "error running serverStatus"},
      {{{"error", {{"code", 17}, {"errmsg", "no such field"}}}}, "error running serverStatus"},
      {{{"reply", {{"ok", 0.0}}}}, "error running serverStatus"},
      {{{"reply", {{"version", "4.2.8"}, {"uptime", 5.0}}}}, "error running serverStatus"},  // no "ok"
      {{{"reply", {{"version", "3.0"}, {"ok", 1.0}}}}, "bad version: 3.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step.dump());
    auto server = Serve(StatusScenario(c.step));
    ASSERT_TRUE(server);
    auto st = RunOnce(*server);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), c.error);
  }
}

TEST(RunServerStatusTest, TheClientKeepsTheServersCodesThatTheDriverRewrites) {
  for (int code : {13390, 17}) {
    auto server = Serve(StatusScenario({{"error", {{"code", code}, {"errmsg", "refused"}}}}));
    ASSERT_TRUE(server);
    auto session = Dial(*server);
    ASSERT_TRUE(session);
    auto copy = session->Copy();
    const auto cmd = mongoclient::DocBuilder().Int32("serverStatus", 1).Finish();
    auto reply = copy.RunForReply("admin", cmd);
    ASSERT_TRUE(reply.ok()) << reply.error().message();
    EXPECT_EQ(reply->Get("code").Int64Or(), code);
    EXPECT_EQ(reply->Get("ok").DoubleOr(-1), 0);
    auto refused = copy.Run("admin", cmd);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().code(), code);
    EXPECT_EQ(refused.error().message(), "refused");
  }
}

// The names a committed scenario's status gives, under a prefix.
std::vector<std::string> NamesUnder(const std::string& scenario, const std::string& prefix, LockMode* locks) {
  auto server = testing::StartScenario(scenario);
  if (!server) return {};
  auto st = RunOnce(*server);
  EXPECT_TRUE(st.ok()) << st.error().message();
  if (!st.ok()) return {};
  *locks = st->LocksVersion;
  Sample s;
  AddStatusMetrics(s, *st, "mongo.status.");
  s.Finish();
  std::vector<std::string> out;
  for (const core::telemetry::Specimen p : s.Points) {
    if (p.Name.starts_with(prefix)) out.emplace_back(p.Name.substr(prefix.size()));
  }
  return out;
}

TEST(RunServerStatusTest, EachLayoutOfTheCommittedServers) {
  LockMode locks = LockMode::kNone;
  // 2.6.7: the 2.4 lock layout; "." and three databases.
  auto v26 = NamesUnder("mongod-2.6.json", "mongo.status.locks.", &locks);
  EXPECT_EQ(locks, LockMode::kV24);
  EXPECT_EQ(v26.size(), 32u);
  EXPECT_THAT(v26, Contains("database.local.time_locked_us.db_w"));
  // 3.0.0-rc8, cut to 3.0.0: the 3.0 layout, six lock types.
  auto v30 = NamesUnder("mongod-3.0-mmapv1.json", "mongo.status.locks.", &locks);
  EXPECT_EQ(locks, LockMode::kV30);
  EXPECT_EQ(v30.size(), 6u * 16);
  EXPECT_THAT(v30, Contains("mmapv1journal.time_acquiring_us.intent_exclusive"));
  // A newer engine: fewer WiredTiger blocks, more lock types.
  auto v70 = NamesUnder("mongod-7.0.json", "mongo.status.wired_tiger.", &locks);
  EXPECT_THAT(v70, Not(Contains(HasSubstr("async."))));
  EXPECT_THAT(v70, Not(Contains(HasSubstr("thread_state."))));
  EXPECT_THAT(v70, Contains("log.sync_operations"));
  EXPECT_EQ(NamesUnder("mongod-7.0.json", "mongo.status.locks.", &locks).size(), 9u * 16);
  // A mongos: no engine, no locks.
  EXPECT_THAT(NamesUnder("mongos.json", "mongo.status.wired_tiger.", &locks), IsEmpty());
  EXPECT_EQ(locks, LockMode::kNone);
  EXPECT_THAT(NamesUnder("mongos.json", "mongo.status.locks.", &locks), IsEmpty());
}

// The poller in a thread of its own, fed ticks by the test.
class PollerTest : public ::testing::Test {
 protected:
  PollerTest() {
    env_.host = 42;
    env_.conns_threshold = [] { return int64_t{95}; };
    env_.clock = &clock_;
    env_.restart_exit = &exit_;
  }
  ~PollerTest() override { Stop(); }

  void Start(const ms::Server& server, bool outage = false) {
    session_ = outage ? DialForOutage(server) : Dial(server);
    ASSERT_TRUE(session_);
    poller_ = std::thread([this] { GetStatus(samples_, events_, ticks_, *session_, env_); });
  }
  void Stop() {
    ticks_.Close();
    if (poller_.joinable()) poller_.join();
  }

  kit::FakeClock clock_{kTick};
  int exits_ = 0;
  RestartExit exit_{[this](int, const std::string&) { exits_++; }, clock_};
  StatusEnv env_;
  kit::Chan<Sample> samples_{400};
  kit::Chan<Event> events_{40};
  kit::Chan<Tick> ticks_{1};
  mongoclient::SessionPtr session_;
  std::thread poller_;
};

TEST_F(PollerTest, EachTickGivesOneSampleOfTheReply) {
  auto server = testing::StartScenario("rs-primary.json");
  ASSERT_TRUE(server);
  Start(*server);
  for (int i = 0; i < 2; i++) {
    ASSERT_TRUE(testing::SendWithin(ticks_, kTick + std::chrono::seconds(i)));
    auto s = samples_.RecvFor(testing::kPatience);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->Host, 42u);
    EXPECT_EQ(s->Timestamp, 1700000000u + i);
    EXPECT_TRUE(s->Points.finished());
    EXPECT_EQ(Listing(*s), ReadFile(GoldenPath("serverStatus-4.2.8.txt")));
  }
  Stop();
  EXPECT_FALSE(samples_.TryRecv());
  EXPECT_FALSE(events_.TryRecv());
}

TEST_F(PollerTest, AnOutageGivesAnEventEachTickAtTheServiceAndOneWarning) {
  testing::LogCapture log;
  testing::StubService service;
  eventreporter::ServiceClient client(service.client);
  kit::Chan<Event> to_service(40);
  kit::Chan<core::polytick::Tick> reporter_ticks(1);
  std::thread reporter([&] { eventreporter::ReportEvents(client, to_service, reporter_ticks, 1h); });

  auto server = testing::StartScenario("rs-primary.json");
  ASSERT_TRUE(server);
  Start(*server, /*outage=*/true);
  ASSERT_FALSE(server->SetFault({ms::FaultMode::kRefuse, ""}));
  for (int i = 0; i < 3; i++) {
    ASSERT_TRUE(testing::SendWithin(ticks_, kTick + std::chrono::seconds(i)));
    auto ev = events_.RecvFor(testing::kPatience);
    ASSERT_TRUE(ev) << "tick " << i;
    EXPECT_EQ(ev->type, "Database Connection Error");
    EXPECT_EQ(ev->level, "warn");
    EXPECT_EQ(ev->host, 42u);
    EXPECT_EQ(ev->start, 1700000000u + i);
    EXPECT_THAT(ev->message, ::testing::EndsWith("no reachable servers"));
    EXPECT_EQ(ev->uuid.size(), 32u);
    ASSERT_TRUE(to_service.Send(*ev));
  }
  Stop();
  EXPECT_FALSE(samples_.TryRecv());
  ASSERT_TRUE(service.stub.WaitForRequests(3, testing::kPatience));
  to_service.Close();
  reporter_ticks.Close();
  reporter.join();
  const auto posts = service.RequestsTo("POST", "/api/v2/events");
  ASSERT_EQ(posts.size(), 3u);
  for (const auto& p : posts) EXPECT_EQ(json::parse(p.body)["type"], "Database Connection Error");

  std::vector<std::string> warnings;
  for (const auto& line : log.Lines()) {
    if (line.starts_with("[WARN]")) warnings.push_back(line);
  }
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_THAT(warnings[0], ::testing::StartsWith("[WARN] getStatus: "));
  EXPECT_THAT(warnings[0], ::testing::EndsWith("no reachable servers"));
}

TEST_F(PollerTest, FullQueuesDoNotHoldUpTheEndOfItsTicks) {
  auto server = testing::StartScenario("rs-primary.json");
  ASSERT_TRUE(server);
  kit::Chan<Sample> full_samples(1);
  ASSERT_TRUE(full_samples.TrySend(Sample{}));
  session_ = Dial(*server);
  ASSERT_TRUE(session_);
  std::thread poller([&] { GetStatus(full_samples, events_, ticks_, *session_, env_); });
  ASSERT_TRUE(testing::SendWithin(ticks_, kTick));
  // While its sample waits for room the poller takes further ticks and
  // drops them: the second Send returns only once the first was taken, and
  // no second serverStatus was run.
  ASSERT_TRUE(testing::SendWithin(ticks_, kTick + 1s));
  ASSERT_TRUE(testing::SendWithin(ticks_, kTick + 2s));
  EXPECT_EQ(server->Journal("serverStatus").size(), 1u);
  ticks_.Close();
  poller.join();  // returns although its sample never found room
  EXPECT_EQ(full_samples.Len(), 1u);

  // The same for the connection-error event, on a session that never
  // reached the server.
  testing::LogCapture log;
  auto down = testing::StartScenario("rs-primary.json");
  ASSERT_TRUE(down);
  auto session = DialForOutage(*down);
  ASSERT_TRUE(session);
  ASSERT_FALSE(down->SetFault({ms::FaultMode::kRefuse, ""}));
  kit::Chan<Event> full_events(1);
  ASSERT_TRUE(full_events.TrySend(Event{}));
  kit::Chan<Tick> ticks(1);
  std::thread refused([&] { GetStatus(samples_, full_events, ticks, *session, env_); });
  ASSERT_TRUE(testing::SendWithin(ticks, kTick));
  testing::WaitUntil([&] { return !log.Lines().empty(); });
  EXPECT_THAT(log.Lines(), ElementsAre(::testing::EndsWith("no reachable servers")));
  ticks.Close();
  refused.join();
  EXPECT_EQ(full_events.Len(), 1u);
}

TEST_F(PollerTest, ARestartOfTheServerSchedulesTheExit) {
  auto server = testing::StartScenario("mongod-restart.json");  // uptime 1000, 1001, 1002, then 2
  ASSERT_TRUE(server);
  Start(*server);
  for (int i = 0; i < 4; i++) {
    ASSERT_TRUE(testing::SendWithin(ticks_, kTick + std::chrono::seconds(i)));
    ASSERT_TRUE(samples_.RecvFor(testing::kPatience));
  }
  auto ev = events_.TryRecv();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->type, "Database Server Restart");
  EXPECT_EQ(ev->message, "uptime 1002 -> 2");
  EXPECT_FALSE(events_.TryRecv());
  EXPECT_EQ(clock_.PendingTimers(), 1u);  // the exit's wait
  Stop();
}

}  // namespace
}  // namespace bm::bm_mongo_metrics::status
