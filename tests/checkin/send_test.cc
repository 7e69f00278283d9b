/*
 * Tests the periodic check-in of an agent: the choice of the due second, the loop that sends on
 * ticks, the body built from the task table, and the events sent at startup and shutdown. SendTest
 * runs with a fake clock and a client that only records, and drives the loop through a channel
 * when a test needs it. SendServiceTest puts the real service client in front of a stub HTTP
 * service to check the requests themselves. A table must be given its identity and client with
 * Setup before it sends.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <mutex>
#include <thread>
#include <vector>

#include "checkin/checkin.h"
#include "checkin/send.h"
#include "support/chan_within.h"
#include "support/log_capture.h"
#include "support/stub_service.h"

namespace bm::checkin {
namespace {

using nlohmann::json;
using std::chrono::seconds;

constexpr uint64_t kHost = 12345;
// Contains the value of kHost written out, so the two must be changed together.
constexpr std::string_view kCheckinPath = "/api/v2/hosts/12345/agents/bm-mongo-metrics/checkin";

kit::WallTime At(core::ts::Ts t) { return kit::WallTime(seconds(t)); }

// Records every check-in body it is given.
class RecordingClient final : public Client {
 public:
  api_client::ApiResult CheckIn(uint64_t host, std::string_view agent, const api_client::AgentStatus& status) override {
    // The loop's thread appends here while the test's thread calls Count.
    std::lock_guard<std::mutex> g(mu);
    hosts.push_back(host);
    agents.emplace_back(agent);
    bodies.push_back(status);
    return {};
  }
  size_t Count() {
    std::lock_guard<std::mutex> g(mu);
    return bodies.size();
  }
  // Guards the vectors below. Tests read them directly without it only after joining the loop, or
  // when Send ran on the test's own thread.
  std::mutex mu;
  std::vector<uint64_t> hosts;
  std::vector<std::string> agents;
  std::vector<api_client::AgentStatus> bodies;
};

// The due time is the next whole minute plus an offset hashed from that minute and the host, which
// spreads hosts over the minute: 1700000040 + 19 = 1700000059.
TEST(NextDueTest, PicksTheHostsSecondOfTheComingMinute) {
  struct Case {
    core::ts::Ts now;
    uint64_t host;
    core::ts::Ts due;
  };
  const Case cases[] = {
      // The worked example: boundary 1700000040, MD5 of 1700012385 gives 827169259, mod 60 = 19.
      {1700000030, 12345, 1700000059},
      // Any second of the minute before that boundary gives the same due time.
      {1700000001, 12345, 1700000059},
      {1700000039, 12345, 1700000059},
      // Only the low 32 bits of the host id count.
      {1700000030, (uint64_t{7} << 32) | 12345, 1700000059},
  };
  for (const Case& c : cases) EXPECT_EQ(NextDue(c.now, c.host), c.due) << c.now;
  // On a whole minute the next check-in falls in that same minute.
  core::ts::Ts due = NextDue(1700000040, 12345);
  // A time that is already a whole minute is its own boundary and is not rounded up to the next.
  EXPECT_EQ(due, 1700000059u);
  // The offset changes with the boundary, so only the minute is compared here.
  EXPECT_EQ(NextDue(1700000100, 12345) / 60, 1700000100u / 60);
}

class SendTest : public ::testing::Test {
 protected:
  void SetUpTable(std::string_view build = "bm-mongo-metrics 1.2.3 abc123") {
    table_.Setup("bm-mongo-metrics", "1.2.3", build, client_);
  }
  // Runs the loop in a thread over a hand-over tick channel.
  void StartLoop() {
    loop_ = std::thread([this] { table_.SendLoop(kHost, ticks_); });
  }
  // Delivers a tick at second `t` and returns once the loop has handled it
  // (a tick at second 0 is never due once a first check-in was made).
  void TickAt(core::ts::Ts t) {
    // The clock moves before the tick goes out, so the loop sees time `t` whether it reads the
    // clock or the tick.
    clock_.AdvanceTo(At(t));
    ASSERT_TRUE(testing::SendWithin(ticks_, At(t)));
    ASSERT_TRUE(testing::SendWithin(ticks_, At(0)));
  }
  // Closing the channel ends the loop, and the join has to follow because destroying a running
  // std::thread terminates the program. A test may have closed and joined already, so Close must
  // accept a second call.
  void TearDown() override {
    ticks_.Close();
    if (loop_.joinable()) loop_.join();
  }

  kit::FakeClock clock_{At(1700000000)};
  // Keeps using clock_, which therefore has to be declared first.
  Table table_{clock_};
  std::shared_ptr<RecordingClient> client_ = std::make_shared<RecordingClient>();
  // With no buffer, a send succeeds only when the loop is there to receive; TickAt relies on this.
  kit::Chan<kit::WallTime> ticks_{0};
  std::thread loop_;
};

TEST_F(SendTest, FirstTickSendsThenOnlyFromTheDueSecond) {
  SetUpTable();
  StartLoop();
  TickAt(1700000030);  // first tick: sends; next due 1700000059
  EXPECT_EQ(client_->Count(), 1u);
  TickAt(1700000058);
  EXPECT_EQ(client_->Count(), 1u);
  TickAt(1700000059);
  EXPECT_EQ(client_->Count(), 2u);
  // The check-in at 1700000059 moved the due time into the minute that starts at 1700000100, so
  // one second later nothing is sent.
  TickAt(1700000060);
  EXPECT_EQ(client_->Count(), 2u);
  ticks_.Close();
  loop_.join();
  EXPECT_EQ(client_->Count(), 2u);  // no final check-in when the ticks end
  EXPECT_EQ(client_->hosts[0], kHost);
  EXPECT_EQ(client_->agents[0], "bm-mongo-metrics");
}

// Each check-in of the schedule is followed by a DEBUG line that starts with
// a tab and names the next due second in UTC.
TEST_F(SendTest, EachScheduledCheckInLogsItsNextDueTimeAfterATab) {
  // The line is logged at DEBUG, so the capture is opened at that level.
  testing::LogCapture logs(log::DEBUG);
  ASSERT_TRUE(logs.ok());
  SetUpTable();
  StartLoop();
  TickAt(1700000030);  // next due 1700000059
  EXPECT_THAT(logs.Lines(),
              ::testing::Contains("[DEBUG] \tCheckin done! Go again at 2023-11-14 22:14:19 +0000 UTC"));
}

// The clock reads 0, 10 and 15 seconds after the start when the table is set up, the tasks are
// reported and the check-in is sent. The three kinds of timestamp in the body can thus be told
// apart.
TEST_F(SendTest, BodyCarriesIdentityAndEveryTask) {
  SetUpTable();
  clock_.Advance(seconds(10));
  auto st = table_.Start("getStatus");
  ASSERT_FALSE(st->Warn("slow reply"));
  table_.Update("link", "Started", "");
  clock_.Advance(seconds(5));
  table_.Send(kHost);
  ASSERT_EQ(client_->Count(), 1u);
  const api_client::AgentStatus& s = client_->bodies[0];
  EXPECT_EQ(s.pid, getpid());
  EXPECT_EQ(s.version, "1.2.3");
  EXPECT_EQ(s.started, 1700000000u);
  EXPECT_EQ(s.ts, 1700000015u);
  EXPECT_EQ(s.sha, "abc123");
  ASSERT_EQ(s.tasks.size(), 2u);
  EXPECT_EQ(s.tasks[0].name, "getStatus");
  EXPECT_EQ(s.tasks[0].status, "Warn");
  EXPECT_EQ(s.tasks[0].event, "slow reply");
  // A task keeps the time of its own report, 10 seconds in, and not that of the check-in at 15.
  EXPECT_EQ(s.tasks[0].ts, 1700000010u);
  EXPECT_EQ(s.tasks[1].name, "link");
}

TEST_F(SendTest, ShaIsTheLastWordAfterAnInnerBlank) {
  struct Case {
    std::string_view build, sha;
  };
  // A blank counts only when text stands before it, so "deadbeef" and " deadbeef" both give no
  // sha. "v1 " has such a blank but nothing after it.
  const Case cases[] = {
      {"v1 deadbeef", "deadbeef"}, {"a b c", "c"}, {"deadbeef", ""}, {" deadbeef", ""}, {"", ""}, {"v1 ", ""},
  };
  for (const Case& c : cases) {
    SetUpTable(c.build);
    table_.Send(kHost);
    // The table is set up anew for each case and the client collects the bodies, so the newest one
    // belongs to this case.
    EXPECT_EQ(client_->bodies.back().sha, c.sha) << "build '" << c.build << "'";
  }
}

// End to end: the service stand-in receives the check-ins.
class SendServiceTest : public ::testing::Test {
 protected:
  testing::StubService svc_;
  kit::FakeClock clock_{At(1700000000)};
  Table table_{clock_};
};

TEST_F(SendServiceTest, ServiceReceivesEmptyTaskListThenExitedWorker) {
  testing::LogCapture logs;
  table_.Setup("bm-mongo-metrics", "1.2.3", "build 1 sha9", std::make_shared<ServiceClient>(svc_.client));
  table_.Send(kHost);
  {
    auto st = table_.Start("getStatus");
    // Declared after st and so destroyed before it. Leaving the block marks the task as exited,
    // which must happen before the second Send.
    ExitGuard exit(st);
    ASSERT_FALSE(st->Ok());
  }
  table_.Send(kHost);

  auto reqs = svc_.RequestsTo("POST", kCheckinPath);
  ASSERT_EQ(reqs.size(), 2u);
  // Checked on the raw text: the empty list has to go out as [] and not as null.
  EXPECT_NE(reqs[0].body.find(R"("tasks":[])"), std::string::npos) << reqs[0].body;
  json first = json::parse(reqs[0].body);
  EXPECT_TRUE(first["tasks"].is_array());
  EXPECT_EQ(first["sha"], "sha9");
  json second = json::parse(reqs[1].body);
  ASSERT_EQ(second["tasks"].size(), 1u);
  EXPECT_EQ(second["tasks"][0]["name"], "getStatus");
  EXPECT_EQ(second["tasks"][0]["status"], "ExitedOK");
  EXPECT_THAT(logs.Lines(), ::testing::Contains(::testing::HasSubstr("checkin OK")));
}

// A refusal is logged and the call returns normally. Two requests for two calls also show that
// Send does not retry by itself.
TEST_F(SendServiceTest, RefusedCheckinIsLoggedAndNextOneStillGoes) {
  testing::LogCapture logs;
  table_.Setup("bm-mongo-metrics", "1.2.3", "", std::make_shared<ServiceClient>(svc_.client));
  svc_.stub.On("POST", std::string(kCheckinPath), {.status = 503, .body = "{}"});
  table_.Send(kHost);
  svc_.stub.On("POST", std::string(kCheckinPath), {.status = 200, .body = "{}"});
  table_.Send(kHost);
  EXPECT_EQ(svc_.RequestsTo("POST", kCheckinPath).size(), 2u);
  EXPECT_THAT(logs.Lines(), ::testing::Contains(::testing::HasSubstr("[WARN]")));
  EXPECT_THAT(logs.Lines(), ::testing::Contains(::testing::HasSubstr("checkin failed:")));
  EXPECT_THAT(logs.Lines(), ::testing::Contains(::testing::HasSubstr("checkin OK")));
}

TEST_F(SendServiceTest, LifeCycleEventsReachTheService) {
  testing::LogCapture logs;
  eventreporter::ServiceClient events(svc_.client);
  SendStartupEvent(events, kHost, "bm-mongo-metrics", "1.2.3", clock_);
  SendShutdownEvent(events, kHost, "interrupt", clock_);
  auto reqs = svc_.RequestsTo("POST", "/api/v2/events");
  ASSERT_EQ(reqs.size(), 2u);
  json start = json::parse(reqs[0].body);
  EXPECT_EQ(start["type"], "Agent Startup");
  EXPECT_EQ(start["level"], "info");
  EXPECT_EQ(start["message"], "bm-mongo-metrics starting version 1.2.3");
  EXPECT_EQ(start["group"], "system");
  EXPECT_EQ(start["host"], kHost);
  EXPECT_EQ(start["start"], 1700000000u);
  // 32 characters are the length of a UUID's hex digits without dashes.
  EXPECT_EQ(start["uuid"].get<std::string>().size(), 32u);
  json stop = json::parse(reqs[1].body);
  EXPECT_EQ(stop["type"], "Agent Shutdown");
  EXPECT_EQ(stop["message"], "interrupt");
  // Each event gets an ID of its own, even with the clock standing still between the two.
  EXPECT_NE(start["uuid"], stop["uuid"]);
  auto text = logs.Lines();
  EXPECT_THAT(text, ::testing::Contains(::testing::HasSubstr("sent agent startup event to API")));
  EXPECT_THAT(text, ::testing::Contains(::testing::HasSubstr("sending shutdown event")));
}

}  // namespace
}  // namespace bm::checkin
