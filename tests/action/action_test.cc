/*
 * Drives action timers on a fake clock and checks which events and log lines they produce. A test
 * makes a timer with NewTimer or a context's Start, moves the clock by hand and calls Done, which
 * fixes the run time and settles whether the limit was exceeded. The fixture's recording client
 * keeps the events, so times and messages can be compared exactly. Events are read after Done,
 * because Done also waits for the report of a stale alarm that has fired.
 */
#include "action/action.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "kit/fmt.h"
#include "log/log.h"
#include "support/log_capture.h"
#include "support/recording_events.h"

namespace bm::action {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

const kit::WallTime kStart{seconds(1700000000)};

using RecordingClient = testing::RecordingEvents;

class ActionTest : public ::testing::Test {
 protected:
  kit::FakeClock clock_{kStart};
  std::shared_ptr<RecordingClient> client_ = std::make_shared<RecordingClient>();
};

// "error" has no log level of its own here: like the empty text it ends at DEBUG. Two later tests
// depend on that.
TEST(LogLevelTest, LevelTextsMapToLogLevels) {
  EXPECT_EQ(LogLevel("crit"), log::ERROR);
  EXPECT_EQ(LogLevel("warn"), log::WARN);
  EXPECT_EQ(LogLevel("info"), log::INFO);
  EXPECT_EQ(LogLevel("error"), log::DEBUG);
  EXPECT_EQ(LogLevel(""), log::DEBUG);
}

TEST_F(ActionTest, SlowCompletionIsReportedOnceWithDefaults) {
  TimerOptions opts;
  opts.MaxExpected = seconds(60);
  auto t = NewTimer(client_, 42, "fetching database names", &opts, clock_);
  EXPECT_EQ(t->StartTs(), kStart);
  clock_.Advance(milliseconds(90500));
  EXPECT_EQ(t->Done(), milliseconds(90500));
  EXPECT_TRUE(t->Exceeded());
  EXPECT_EQ(t->FinishTs(), kStart + milliseconds(90500));
  // The second Done comes 5 s later, yet it returns the first run time and adds no event.
  clock_.Advance(seconds(5));
  EXPECT_EQ(t->Done(), milliseconds(90500));
  auto evs = client_->Events();
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].type, "Stale Action");
  EXPECT_EQ(evs[0].level, "warn");
  EXPECT_EQ(evs[0].message, "Action \"fetching database names\" completed after 1m30.5s");
  EXPECT_EQ(evs[0].host, 42u);
  // The event's start is the completion time in whole seconds: 1700000000 + 90.5 s, with the half
  // second dropped.
  EXPECT_EQ(evs[0].start, 1700000090u);
  EXPECT_EQ(evs[0].uuid.size(), 32u);
  EXPECT_TRUE(evs[0].group.empty());
}

TEST_F(ActionTest, WithoutLimitOrAlarmNothingIsReportedButCompletionMayBeLogged) {
  testing::LogCapture logs(log::DEBUG);
  TimerOptions opts;
  // Neither MaxExpected nor Stale is set, so the log line is the only trace of the completion.
  opts.LogCompletion = true;
  opts.EvtTypeDone = "Size Metrics Aborted";
  opts.LevelDone = "error";
  auto t = NewTimer(client_, 42, "fetching collection names", &opts, clock_);
  clock_.Advance(milliseconds(250));
  (void)t->Done();
  EXPECT_FALSE(t->Exceeded());
  EXPECT_TRUE(client_->Events().empty());
  EXPECT_THAT(logs.Lines(),
              ::testing::Contains(::testing::HasSubstr(
                  "[DEBUG] Size Metrics Aborted: Action \"fetching collection names\" completed after 250ms")));
}

TEST_F(ActionTest, LevelOutsideTheMapLogsAtDebugButTheEventKeepsIt) {
  // "error" maps to DEBUG, which lies below the INFO level captured here, while the event carries
  // the text unchanged.
  testing::LogCapture logs(log::INFO);
  TimerOptions opts;
  opts.MaxExpected = seconds(1);
  opts.LevelDone = "error";
  auto t = NewTimer(client_, 1, "x", &opts, clock_);
  clock_.Advance(seconds(2));
  (void)t->Done();
  ASSERT_EQ(client_->Events().size(), 1u);
  EXPECT_EQ(client_->Events()[0].level, "error");
  EXPECT_THAT(logs.Lines(), ::testing::Each(::testing::Not(::testing::HasSubstr("completed after"))));
}

TEST_F(ActionTest, StaleAlarmReportsAndMakesCompletionExceeded) {
  testing::LogCapture logs;
  TimerOptions opts;
  opts.Stale = seconds(10);
  opts.LevelStale = "crit";
  opts.EvtTypeDone = "Size Metrics Aborted";
  auto t = NewTimer(client_, 7, "fetching database names", &opts, clock_);
  // The alarm has to be pending before the clock moves, or the jump to 12 s might pass without
  // firing it.
  ASSERT_TRUE(clock_.WaitForTimers(1));
  clock_.Advance(seconds(12));
  (void)t->Done();  // waits for the alarm's report
  // MaxExpected is unset, so it is the fired alarm alone that makes the completion count as
  // exceeded.
  EXPECT_TRUE(t->Exceeded());
  auto evs = client_->Events();
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_EQ(evs[0].type, "Size Metrics Aborted");
  EXPECT_EQ(evs[0].level, "crit");
  // The alarm's message gives its 10 s limit, although the clock jumped straight to 12 s.
  EXPECT_EQ(evs[0].message, "Action \"fetching database names\" stale after 10s");
  EXPECT_EQ(evs[1].level, "warn");
  EXPECT_EQ(evs[1].message, "Action \"fetching database names\" completed after 12s");
  EXPECT_THAT(logs.Lines(),
              ::testing::Contains(::testing::HasSubstr(
                  "[ERROR] fetching database names: Action \"fetching database names\" stale after 10s")));
}

TEST_F(ActionTest, DoneBeforeTheAlarmCancelsIt) {
  TimerOptions opts;
  opts.Stale = seconds(10);
  auto t = NewTimer(client_, 7, "quick", &opts, clock_);
  clock_.Advance(seconds(3));
  (void)t->Done();
  EXPECT_FALSE(t->Exceeded());
  // Done at 3 s removes the alarm from the clock, so passing the 10 s mark later reports nothing.
  EXPECT_EQ(clock_.PendingTimers(), 0u);
  clock_.Advance(seconds(20));
  EXPECT_TRUE(client_->Events().empty());
}

TEST_F(ActionTest, AlarmDoesNotOutliveItsTimer) {
  TimerOptions opts;
  opts.Stale = seconds(10);
  {
    // Done is not called in this scope: destroying the timer has to cancel the alarm by itself.
    auto t = NewTimer(client_, 7, "abandoned", &opts, clock_);
    ASSERT_EQ(clock_.PendingTimers(), 1u);
  }
  EXPECT_EQ(clock_.PendingTimers(), 0u);
  clock_.Advance(seconds(20));
  EXPECT_TRUE(client_->Events().empty());
}

TEST_F(ActionTest, AverageIsJudgedAndReportedInPlaceOfTheRunTime) {
  // Setup changes process-wide state that the context's timers use for client and host, so the end
  // of the test resets it.
  action::Setup(client_, 99);
  auto ctx = NewDefaultEWMAContext(clock_);
  ctx->Opts.MaxExpected = seconds(10);
  ctx->Opts.EvtTypeDone = "Size Metrics Aborted";
  ctx->Opts.MsgDone = [](kit::Duration d) { return "took " + kit::FormatDuration(d); };
  ewma::SimpleEWMA expected;
  auto run = [&](kit::Duration d) {
    auto t = ctx->Start("fetching collection names");
    clock_.Advance(d);
    EXPECT_EQ(t->Done(), d);
    // Feeds the same run times to a second average, giving the exact value the reported message
    // must show.
    expected.Add(static_cast<double>(kit::Duration(d).count()));
    return t->Exceeded();
  };
  for (int i = 0; i < 3; i++) EXPECT_FALSE(run(seconds(1)));
  EXPECT_FALSE(run(seconds(100)));  // lifts the average to about 7.4 s only
  EXPECT_TRUE(client_->Events().empty());
  // An average of 7.4 s after the 100 s run means a new run weighs about 0.065, so 200 s lifts it
  // to roughly 19.8 s, over the 10 s limit.
  EXPECT_TRUE(run(seconds(200)));
  auto evs = client_->Events();
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].host, 99u);
  EXPECT_EQ(evs[0].message, "took " + kit::FormatDuration(kit::Duration(static_cast<int64_t>(expected.Value()))));
  EXPECT_NE(evs[0].message, "took 3m20s");
  action::Setup(nullptr, 0);
}

TEST_F(ActionTest, EventsGoToTheGivenClientElseTheOptionsClient) {
  auto other = std::make_shared<RecordingClient>();
  TimerOptions opts;
  opts.MaxExpected = milliseconds(1);
  opts.Client = other;
  // The lambda holds opts by reference, so clearing opts.Client below affects the third run.
  auto run = [&](std::shared_ptr<eventreporter::EventClient> given) {
    auto t = NewTimer(given, 1, "x", &opts, clock_);
    clock_.Advance(seconds(1));
    (void)t->Done();
  };
  run(client_);
  run(nullptr);
  opts.Client = nullptr;
  run(nullptr);  // nowhere
  EXPECT_EQ(client_->Events().size(), 1u);
  EXPECT_EQ(other->Events().size(), 1u);
}

}  // namespace
}  // namespace bm::action
