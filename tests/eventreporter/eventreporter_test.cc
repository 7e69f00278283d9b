/*
 * Runs the event reporter in a thread of its own and plays the part of its event source, its clock
 * and its client. Tests put events in with Put and times with TickAt, so a period of an hour
 * passes without waiting. Both end in Sync, after which the client's record can be compared at
 * once. The recording client is used by the test thread and the reporter thread, so it locks on
 * each access. The last test puts a ServiceClient and a stub service in its place and looks at the
 * request that arrives.
 */
#include "eventreporter/eventreporter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <mutex>
#include <thread>
#include <vector>

#include "support/chan_within.h"
#include "support/stub_service.h"

namespace bm::eventreporter {
namespace {

using nlohmann::json;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

constexpr std::string_view kDbError = "Database Connection Error";
constexpr std::string_view kProbe = "probe";
const kit::WallTime kStart{seconds(1700000000)};

Event Ev(std::string_view type, std::string message) {
  Event e;
  e.type = std::string(type);
  e.message = std::move(message);
  // Built from e.message because the parameter was moved from on the line before. Events with the
  // same text share a uuid.
  e.uuid = "u-" + e.message;
  return e;
}

// Records the events it is given (probes aside); fails while told to.
class RecordingClient final : public EventClient {
 public:
  api_client::ApiResult Create(const Event& e) override {
    std::lock_guard<std::mutex> g(mu_);
    // Probes leave before failing_ is looked at, so Sync works the same while sends fail and adds
    // nothing to either list.
    if (e.type == kProbe) return {};
    // Noted before the failure check: Attempts also shows the sends that failed, Sent only those
    // that succeeded.
    attempts_.push_back(e.message);
    if (failing_) return {std::nullopt, kit::Error("service down")};
    sent_.push_back(e.message);
    return {};
  }
  std::vector<std::string> Sent() {
    std::lock_guard<std::mutex> g(mu_);
    return sent_;
  }
  std::vector<std::string> Attempts() {
    std::lock_guard<std::mutex> g(mu_);
    return attempts_;
  }
  void SetFailing(bool f) {
    std::lock_guard<std::mutex> g(mu_);
    failing_ = f;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> sent_;
  std::vector<std::string> attempts_;
  bool failing_ = false;
};

TEST(SendEventTest, QueuesWithoutWaitingAndDropsWhenFullOrAbsent) {
  EventChan events(2);
  EXPECT_FALSE(SendEvent(nullptr, Ev("t", "a")));
  EXPECT_TRUE(SendEvent(&events, Ev("t", "a")));
  EXPECT_TRUE(SendEvent(&events, Ev("t", "b")));
  // Nobody receives here, so a SendEvent that waited for room would hang the test on this third
  // event.
  EXPECT_FALSE(SendEvent(&events, Ev("t", "c")));
  EXPECT_EQ(events.Recv()->message, "a");
  EXPECT_EQ(events.Recv()->message, "b");
}

// Runs the reporter over hand-over channels, so each step returns once the
// reporter has handled it.
class ReporterTest : public ::testing::Test {
 protected:
  void SetUp() override { CommonEventTypes().insert(std::string(kDbError)); }
  // The thread keeps a reference to the client. A client local to a test is destroyed before
  // TearDown runs, so such a test has to call Stop itself.
  void Run(EventClient& client, kit::Duration period = hours(1)) {
    loop_ = std::thread([this, &client, period] { ReportEvents(client, events_, ticks_, period, &exited_); });
  }
  // Hands the event over and returns once everything before it was handled.
  void Put(const Event& e) {
    ASSERT_TRUE(testing::SendWithin(events_, e));
    Sync();
  }
  void TickAt(kit::WallTime t) {
    ASSERT_TRUE(testing::SendWithin(ticks_, t));
    Sync();
  }
  // Two probes: the second is taken only after the first was sent.
  void Sync() {
    // With capacity 0 a send returns when the value is taken, not when it is handled, so the event
    // or tick sent before tells nothing yet about its outcome.
    ASSERT_TRUE(testing::SendWithin(events_, Ev(kProbe, "1")));
    ASSERT_TRUE(testing::SendWithin(events_, Ev(kProbe, "2")));
  }
  void Stop() {
    ticks_.Close();
    // The join waits until the reporter has sent what it still held. A test may stop the loop
    // before TearDown does, hence the joinable check.
    if (loop_.joinable()) loop_.join();
  }
  void TearDown() override { Stop(); }

  RecordingClient c_;  // outlives the reporter
  EventChan events_{0};
  kit::Chan<kit::WallTime> ticks_{0};
  kit::Chan<kit::Unit> exited_{0};
  std::thread loop_;
};

TEST_F(ReporterTest, CommonEventsWaitForTheTickAndOnlyTheNewestGoes) {
  Run(c_);
  Put(Ev(kDbError, "first"));
  Put(Ev(kDbError, "second"));
  Put(Ev("Server Restart", "direct"));  // not common: sent on receipt
  EXPECT_THAT(c_.Sent(), ::testing::ElementsAre("direct"));
  TickAt(kStart);
  EXPECT_THAT(c_.Sent(), ::testing::ElementsAre("direct", "second"));
  // "second" left the pending set with the first tick, so this one finds nothing to send.
  TickAt(kStart + seconds(1));
  EXPECT_EQ(c_.Sent().size(), 2u);
}

TEST_F(ReporterTest, EventWithinThePeriodIsHeldUntilThePeriodHasPassed) {
  Run(c_);
  Put(Ev(kDbError, "at 0"));
  TickAt(kStart);
  Put(Ev(kDbError, "at 10m"));
  TickAt(kStart + minutes(10) + seconds(1));
  // The period runs from the send at kStart and must be exceeded: 3600 s later the event is held,
  // 3601 s later it goes.
  TickAt(kStart + hours(1));  // exactly one period: still held
  EXPECT_THAT(c_.Sent(), ::testing::ElementsAre("at 0"));
  Put(Ev(kDbError, "at 1h"));  // replaces the held one
  TickAt(kStart + hours(1) + seconds(1));
  EXPECT_THAT(c_.Sent(), ::testing::ElementsAre("at 0", "at 1h"));
}

TEST_F(ReporterTest, FailedSendIsNotCountedAndIsRetriedAfterTheRetryPeriod) {
  Run(c_);
  c_.SetFailing(true);
  Put(Ev(kDbError, "lost?"));
  TickAt(kStart);
  EXPECT_THAT(c_.Attempts(), ::testing::ElementsAre("lost?"));
  c_.SetFailing(false);
  // The client works again by now, so an empty Sent shows the reporter waiting and not another
  // failure.
  TickAt(kStart + seconds(59));
  EXPECT_TRUE(c_.Sent().empty());
  TickAt(kStart + kRetryPeriod);
  EXPECT_THAT(c_.Sent(), ::testing::ElementsAre("lost?"));
  // The successful send, not the failed one, starts the period.
  Put(Ev(kDbError, "next"));
  // Had the failed attempt at kStart started the period, more than an hour would have passed here
  // and "next" would already be sent.
  TickAt(kStart + kRetryPeriod + hours(1));
  EXPECT_EQ(c_.Sent().size(), 1u);
  TickAt(kStart + kRetryPeriod + hours(1) + seconds(1));
  EXPECT_THAT(c_.Sent(), ::testing::ElementsAre("lost?", "next"));
}

TEST_F(ReporterTest, ShutdownSendsPendingEventsWhateverThePeriodAndSignalsExit) {
  Run(c_);
  Put(Ev(kDbError, "sent"));
  TickAt(kStart);
  Put(Ev(kDbError, "pending"));
  Stop();
  EXPECT_THAT(c_.Sent(), ::testing::ElementsAre("sent", "pending"));
  kit::RecvStatus st;
  // The reporter closes this channel and sends no value on it. Stop has joined the thread, so the
  // close has surely happened by now.
  exited_.TryRecv(&st);
  EXPECT_EQ(st, kit::RecvStatus::kClosed);
}

TEST_F(ReporterTest, ClosedEventChannelLeavesTheTicksRunning) {
  Run(c_);
  Put(Ev(kDbError, "last"));
  events_.Close();
  // TickAt cannot be used here: its probes travel over the event channel, which is closed.
  ASSERT_TRUE(testing::SendWithin(ticks_, kStart));
  ticks_.Close();
  loop_.join();
  EXPECT_THAT(c_.Sent(), ::testing::ElementsAre("last"));
}

// End to end: two connection errors between two ticks give one request.
TEST_F(ReporterTest, TwoConnectionErrorsBetweenTicksGiveOneRequestAtTheNextTick) {
  testing::StubService svc;
  ServiceClient client(svc.client);
  Run(client);
  // Nothing is pending at this tick, so it starts no period, and the errors that follow can go out
  // 2 s later.
  TickAt(kStart);
  Event a = Ev(kDbError, "connection refused");
  a.start = 1700000000;
  Put(a);
  Event b = Ev(kDbError, "connection reset");
  b.start = 1700000001;
  Put(b);
  auto db_errors = [&] {
    std::vector<json> out;
    for (auto& r : svc.RequestsTo("POST", "/api/v2/events")) {
      json j = json::parse(r.body);
      // Filtering by type keeps the probes of Sync out of the count.
      if (j["type"] == kDbError) out.push_back(j);
    }
    return out;
  };
  EXPECT_TRUE(db_errors().empty());
  TickAt(kStart + seconds(2));
  auto sent = db_errors();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["message"], "connection reset");
  EXPECT_EQ(sent[0]["group"], "system");
  TickAt(kStart + seconds(3));
  EXPECT_EQ(db_errors().size(), 1u);
  Stop();  // before the client goes
}

}  // namespace
}  // namespace bm::eventreporter
