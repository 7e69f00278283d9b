// The slow-operation reporter against the MongoDB stand-in's profile replies.
#include "bm-mongo-metrics/serverinfo.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "support/log_capture.h"
#include "support/mongo_scenario.h"
#include "support/chan_within.h"
#include "support/wait_until.h"

namespace bm::bm_mongo_metrics {
namespace {

using nlohmann::json;
namespace ms = bm::testing::mongo_server;

struct ReporterRun {
  std::vector<common::MetricAgentData> facts;
  // Counts the profile commands in the server's journal, failed ones included, so it can exceed
  // the number of facts.
  size_t commands = 0;
  std::string state;
  bool returned_early = false;  // before the ticks ran out
};

// Runs the reporter on the rs-primary scenario, its profile rule replaced by
// `rule`, for `ticks` ticks, each pause drawn as `draw`.
ReporterRun Report(const json& rule, int ticks, uint32_t draw = 0) {
  auto server = testing::StartScenario("rs-primary.json", [&](json& s) {
    if (!rule.is_null()) testing::AnswerFirst(s, rule);
  });
  auto session = testing::Dial(*server);
  auto facts = kit::MakeChan<common::MetricAgentData>(512);
  // With no buffer, a tick goes through only when the reporter takes it, so the number of sends
  // equals the number of ticks it saw.
  auto tick_ch = kit::MakeChan<kit::WallTime>(0);
  auto state = checkin::Start("sendServerInfo");
  std::thread reporter([&] {
    sendServerInfo(*session, *facts, *tick_ch, *state, [draw] { return draw; });
    // Closing the channel once the reporter has returned makes the next send fail, which is how
    // the loop below notices an early return.
    tick_ch->Close();
  });
  ReporterRun r;
  for (int i = 0; i < ticks; ++i) {
    if (!testing::SendWithin(*tick_ch, kit::WallTime())) {
      r.returned_early = true;
      break;
    }
  }
  // Ends a reporter that is still waiting for ticks; without it the join would hang. The facts and
  // the state are read only after the join, when they can no longer change.
  tick_ch->Close();
  reporter.join();
  while (auto f = facts->TryRecv()) r.facts.push_back(*f);
  auto sent = server->Journal("profile");
  for (const auto& e : sent) {
    EXPECT_EQ(e.db, "admin");
    // Level -1 asks for the current profiling settings without changing them.
    EXPECT_EQ(json::parse(e.body).at("profile"), json::parse(R"({"$numberLong": "-1"})")) << e.body;
  }
  r.commands = sent.size();
  r.state = state->Get();
  return r;
}

TEST(ServerInfoTest, ReportsTheThresholdOnTheFirstTickAndThenEveryThirtyToNinetyTicks) {
  const common::MetricAgentData fact{1, "slowOpThresholdMs", "100"};
  // The pause is 30 + draw. With draw 0 the runs fall on ticks 1, 31 and 61, so 30 ticks give one
  // run and 31 give two. With draw 60 the second run waits for tick 91.
  const struct {
    int ticks;
    uint32_t draw;
    size_t runs;
  } cases[] = {{1, 0, 1}, {30, 0, 1}, {31, 0, 2}, {61, 0, 3}, {90, 60, 1}, {91, 60, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.ticks << " ticks, pause " << 30 + c.draw);
    // The scenario's own reply: {was: 0, slowms: 100, sampleRate: 1.0, ok: 1.0}.
    ReporterRun r = Report(nullptr, c.ticks, c.draw);
    EXPECT_EQ(r.commands, c.runs);
    EXPECT_EQ(r.facts, std::vector<common::MetricAgentData>(c.runs, fact));
    EXPECT_EQ(r.state, "OK");
  }
}

TEST(ServerInfoTest, AnUnusableReplyIsAFailureRetriedAtTheNextRun) {
  // In turn: a zero threshold in a successful reply, a threshold whose ok is not 1, and an error
  // that does not mean the command is missing.
  const json replies[] = {
      {{"name", "profile"}, {"db", "*"}, {"reply", {{"was", 0}, {"slowms", 0}, {"ok", 1.0}}}},
      {{"name", "profile"}, {"db", "*"}, {"reply", {{"was", 0}, {"slowms", 100}, {"ok", 0.5}}}},
      {{"name", "profile"}, {"db", "*"}, {"error", {{"code", 13}, {"errmsg", "not authorized on admin"}}}},
  };
  for (const auto& rule : replies) {
    SCOPED_TRACE(rule.dump());
    testing::LogCapture log;
    // With draw 0 the runs fall on ticks 1 and 31, so exactly two commands also shows that a
    // failure is not retried on the ticks between.
    ReporterRun r = Report(rule, 31);
    EXPECT_FALSE(r.returned_early);
    EXPECT_EQ(r.commands, 2u);
    EXPECT_TRUE(r.facts.empty());
    EXPECT_EQ(r.state, "Error");
    auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 2u) << log.Text();
    EXPECT_TRUE(lines[0].starts_with("[WARN] sendServerInfo: profile failed: ")) << lines[0];
  }
}

TEST(ServerInfoTest, AServerWithoutTheCommandStopsTheReporterForGood) {
  const json rules[] = {
      {{"name", "profile"}, {"db", "*"}, {"error", {{"code", 59}, {"errmsg", "no such command: 'profile'"}}}},
      {{"name", "profile"}, {"db", "*"}, {"error", {{"code", 13390}, {"errmsg", "unrecognized command: profile"}}}},
      // As servers of old answered, without a code.
      {{"name", "profile"}, {"db", "*"}, {"reply", {{"errmsg", "no such cmd: profile"}, {"ok", 0.0}}}},
  };
  for (const auto& rule : rules) {
    SCOPED_TRACE(rule.dump());
    testing::LogCapture log;
    // Five ticks end well before a second run at tick 31, so one command alone would prove little;
    // the refused tick shows that the reporter has really returned.
    ReporterRun r = Report(rule, 5);
    EXPECT_TRUE(r.returned_early);
    EXPECT_EQ(r.commands, 1u);
    // A missing command is not counted as a failure, unlike the unusable replies above.
    EXPECT_EQ(r.state, "OK");
    EXPECT_EQ(log.Lines(), std::vector<std::string>{"[INFO] sendServerInfo: profile unsupported; exiting"});
  }
}

}  // namespace
}  // namespace bm::bm_mongo_metrics
