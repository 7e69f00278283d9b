// The status event detector and the restart exit, on a fake clock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "bm-mongo-metrics/status/status.h"
#include "support/log_capture.h"
#include "support/wait_until.h"

namespace bm::bm_mongo_metrics::status {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Feeds hand-made server statuses to a StatusEventDetector and checks the events it queues, the
// warnings it logs and the exit it schedules. The detector compares each status with what it kept
// from earlier ones, so the order of DetectEvents calls within a test matters, and draining the
// queue between steps separates new events from old. The last tests call ConnsThreshold and
// RestartExit directly.
const kit::WallTime kStart{std::chrono::seconds(1700000000)};

// The exits a RestartExit asked for.
struct Exits {
  // Lets the exit function record a call on one thread while a test polls Count on another.
  std::mutex mu;
  std::vector<std::pair<int, std::string>> calls;
  // The returned function holds this, so an Exits must outlive the RestartExit that was given it.
  RestartExit::ExitFunc Func() {
    return [this](int code, const std::string& text) {
      std::lock_guard<std::mutex> g(mu);
      calls.emplace_back(code, text);
    };
  }
  size_t Count() {
    std::lock_guard<std::mutex> g(mu);
    return calls.size();
  }
};

// The defaults make 1 connection of 100, far below a 95 percent limit, so a status given by uptime
// alone raises no connection event.
ServerStatus Status(int64_t uptime, int64_t current = 1, int64_t available = 99) {
  ServerStatus s;
  s.Uptime = uptime;
  s.Connections.Current = current;
  s.Connections.Available = available;
  return s;
}

// Member order matters: exit_ is built from clock_ and exits_, and detector_ from events_ and
// env_, so each is declared after what it uses and destroyed before it. The constructor body fills
// env_ only after detector_ has been built with it, so these values reach detector_ only through a
// reference to env_, not a copy.
class DetectorTest : public ::testing::Test {
 protected:
  DetectorTest() {
    env_.host = 42;
    // Reads percent_ at each call, so a test can change the option after the detector exists.
    env_.conns_threshold = [this] { return percent_; };
    env_.clock = &clock_;
    env_.restart_exit = &exit_;
  }

  // Takes events until TryRecv finds none, without blocking. It empties the queue, as does
  // Messages, so a second call returns only what was sent in between.
  std::vector<Event> Drain() {
    std::vector<Event> out;
    while (auto e = events_.TryRecv()) out.push_back(*e);
    return out;
  }
  std::vector<std::string> Messages() {
    std::vector<std::string> out;
    for (const Event& e : Drain()) out.push_back(e.message);
    return out;
  }

  kit::FakeClock clock_{kStart};
  Exits exits_;
  RestartExit exit_{exits_.Func(), clock_};
  int64_t percent_ = 95;
  StatusEnv env_;
  kit::Chan<Event> events_{40};
  StatusEventDetector detector_{&events_, env_};
};

TEST_F(DetectorTest, ARestartSendsItsEventAndExitsWith31FiveSecondsLaterOnce) {
  detector_.DetectEvents(kStart, Status(100));
  clock_.Advance(1s);
  detector_.DetectEvents(kStart + 1s, Status(5));
  std::vector<Event> events = Drain();
  ASSERT_EQ(events.size(), 1u);
  const Event& ev = events[0];
  EXPECT_EQ(ev.type, "Database Server Restart");
  EXPECT_EQ(ev.metric, "mongo.status.uptime");
  EXPECT_EQ(ev.level, "warn");
  EXPECT_EQ(ev.message, "uptime 100 -> 5");
  EXPECT_EQ(ev.host, 42u);
  EXPECT_EQ(ev.start, 1700000001u);  // when the restart was handled
  EXPECT_EQ(ev.uuid.size(), 32u);
  EXPECT_TRUE(ev.category.empty() && ev.group.empty() && ev.duration == 0 && ev.score == 0);

  // The process goes on meanwhile; a second drop sends its event but
  // schedules no second exit.
  detector_.DetectEvents(kStart + 2s, Status(3));
  EXPECT_THAT(Messages(), ElementsAre("uptime 5 -> 3"));
  // The exit is due 5 s after the clock's kStart + 1s, and the clock has not moved since; the
  // later tick passed to DetectEvents does not shift it. This step ends at kStart + 5.999s.
  clock_.Advance(4999ms);  // 5 s after the first drop, less a millisecond
  EXPECT_EQ(clock_.PendingTimers(), 1u) << "the exit's wait has not fired";
  EXPECT_EQ(exits_.Count(), 0u);
  clock_.Advance(1ms);
  // The exit function may run after Advance returns, so poll for its call.
  testing::WaitUntil([&] { return exits_.Count() > 0; });
  ASSERT_EQ(exits_.Count(), 1u);
  EXPECT_EQ(exits_.calls[0].first, 31);
  EXPECT_EQ(exits_.calls[0].second, "database server restart/failover detected; exiting");
  // Long enough for a second exit to show, had the second drop scheduled one.
  clock_.Advance(60s);
  EXPECT_EQ(exits_.Count(), 1u);
}

TEST_F(DetectorTest, TheFirstStatusOnlyPrimes) {
  detector_.DetectEvents(kStart, Status(5, 99, 1));  // a fresh server already at its limit
  EXPECT_THAT(Drain(), IsEmpty());
  detector_.DetectEvents(kStart, Status(100));
  detector_.DetectEvents(kStart, Status(150));  // larger or equal uptimes are no restart
  detector_.DetectEvents(kStart, Status(150));
  EXPECT_THAT(Drain(), IsEmpty());
  EXPECT_EQ(clock_.PendingTimers(), 0u);
}

TEST_F(DetectorTest, ConnectionEventOncePerCrossingFromBelow) {
  detector_.DetectEvents(kStart, Status(1, 94, 6));
  detector_.DetectEvents(kStart + 1s, Status(2, 95, 5));  // trunc(100 * 95 / 100) = 95: reached
  auto events = Drain();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, "Approaching Max MongoDB Connections");
  EXPECT_EQ(events[0].metric, "mongo.status.connections.current");
  EXPECT_EQ(events[0].message, "Current connections of 95 crossed threshold limit of 95");
  // The clock still stands at kStart here, so the extra second can only come from the tick
  // argument.
  EXPECT_EQ(events[0].start, 1700000001u);  // the poll's tick
  EXPECT_EQ(events[0].level, "warn");
  detector_.DetectEvents(kStart, Status(3, 96, 4));  // still there: latched
  EXPECT_THAT(Drain(), IsEmpty());
  detector_.DetectEvents(kStart, Status(4, 94, 6));  // below: unlatched
  EXPECT_THAT(Drain(), IsEmpty());
  detector_.DetectEvents(kStart, Status(5, 95, 5));
  EXPECT_THAT(Messages(), ElementsAre("Current connections of 95 crossed threshold limit of 95"));
}

TEST_F(DetectorTest, ThresholdTruncatesAndFollowsTheOption) {
  detector_.DetectEvents(kStart, Status(1));
  // Rounding up would make the limit 10, and 9 connections would send nothing.
  detector_.DetectEvents(kStart, Status(2, 9, 1));  // trunc(9.5) = 9
  EXPECT_THAT(Messages(), ElementsAre("Current connections of 9 crossed threshold limit of 9"));

  // With 0 every status is at the threshold: one event, never unlatched.
  StatusEventDetector zero(&events_, env_);
  percent_ = 0;
  zero.DetectEvents(kStart, Status(1, 0, 10));
  // The call above primes, the first pass sends the event and latches, and the other two stay
  // silent because 0 is never below 0.
  for (int i = 0; i < 3; i++) zero.DetectEvents(kStart, Status(2, 0, 10));
  EXPECT_THAT(Messages(), ElementsAre("Current connections of 0 crossed threshold limit of 0"));
}

// The latch closes only when the event is actually queued, so a failed send is tried again at the
// next poll. Three polls give two warnings, as the first only primes.
TEST_F(DetectorTest, AFullQueueLeavesTheLatchOpenAndWarnsEachPoll) {
  testing::LogCapture log;
  kit::Chan<Event> full(1);
  ASSERT_TRUE(full.TrySend(Event{}));
  StatusEventDetector d(&full, env_);
  d.DetectEvents(kStart, Status(1, 99, 1));
  d.DetectEvents(kStart, Status(2, 99, 1));
  d.DetectEvents(kStart, Status(3, 99, 1));
  EXPECT_THAT(log.Lines(), ElementsAre("[WARN] Unable to queue event for max db connections threshold",
                                       "[WARN] Unable to queue event for max db connections threshold"));
  (void)full.TryRecv();
  d.DetectEvents(kStart, Status(4, 99, 1));
  d.DetectEvents(kStart, Status(5, 99, 1));
  ASSERT_EQ(full.Len(), 1u);
  EXPECT_EQ(full.TryRecv()->message, "Current connections of 99 crossed threshold limit of 95");
  // Len cannot exceed 1 here, so this is what proves the latch: another attempt at uptime 5 would
  // have met a full queue and logged a third warning.
  EXPECT_EQ(log.Lines().size(), 2u);

  // A restart is dropped with a full queue, but the exit is still scheduled.
  ASSERT_TRUE(full.TrySend(Event{}));
  d.DetectEvents(kStart, Status(1, 1, 99));
  EXPECT_EQ(full.Len(), 1u);
  EXPECT_EQ(clock_.PendingTimers(), 1u);
}

// A null queue, unlike a full one, also turns off the restart exit. A null exit leaves the event
// in place.
TEST_F(DetectorTest, WithoutAQueueOrAnExitNothingIsScheduled) {
  StatusEventDetector no_queue(nullptr, env_);
  no_queue.DetectEvents(kStart, Status(100, 99, 1));
  no_queue.DetectEvents(kStart, Status(5, 99, 1));
  EXPECT_EQ(clock_.PendingTimers(), 0u);

  StatusEnv no_exit = env_;
  no_exit.restart_exit = nullptr;
  StatusEventDetector d(&events_, no_exit);
  d.DetectEvents(kStart, Status(100));
  d.DetectEvents(kStart, Status(5));
  EXPECT_THAT(Messages(), ElementsAre("uptime 100 -> 5"));
  EXPECT_EQ(clock_.PendingTimers(), 0u);
}

TEST(ConnsThresholdTest, NoOutOfRangeConversionWhateverTheOption) {
  EXPECT_EQ(ConnsThreshold(95, 5, 95), 95);
  EXPECT_EQ(ConnsThreshold(9, 1, 95), 9);
  // 100 * INT64_MAX / 100 as a double rounds to 2^63, one past the largest int64_t. Casting that
  // is undefined behaviour, so the result is clamped.
  EXPECT_EQ(ConnsThreshold(1, 99, INT64_MAX), INT64_MAX);
  EXPECT_EQ(ConnsThreshold(1, 99, INT64_MIN), INT64_MIN);
  EXPECT_EQ(ConnsThreshold(INT64_MAX, INT64_MAX, 100), INT64_MAX);  // the sum itself is taken as a double
  EXPECT_EQ(ConnsThreshold(0, 0, INT64_MAX), 0);
  // 20 * -50 / 100 = -10: a negative option is computed as it stands, not raised to 0.
  EXPECT_EQ(ConnsThreshold(10, 10, -50), -10);
}

TEST(RestartExitTest, ManySchedulersOneExit) {
  kit::FakeClock clock(kStart);
  Exits exits;
  RestartExit exit(exits.Func(), clock);
  std::atomic<int> started{0};
  std::vector<std::thread> threads;
  // Schedule returns true only to the caller that starts the wait, so started counts the winners.
  for (int i = 0; i < 8; i++) threads.emplace_back([&] { started += exit.Schedule(5s) ? 1 : 0; });
  for (auto& t : threads) t.join();
  EXPECT_EQ(started.load(), 1);
  clock.Advance(5s);
  testing::WaitUntil([&] { return exits.Count() > 0; });
  EXPECT_EQ(exits.Count(), 1u);
  // The exit stays used up after it has fired.
  EXPECT_FALSE(exit.Schedule(0s));
}

TEST(RestartExitTest, NoFunctionSchedulesNothingAndDestructionStopsTheWait) {
  kit::FakeClock clock(kStart);
  RestartExit none(nullptr, clock);
  EXPECT_FALSE(none.Schedule(5s));
  // Declared outside the block so that it outlives the exit and can still be checked.
  Exits exits;
  {
    RestartExit exit(exits.Func(), clock);
    EXPECT_TRUE(exit.Schedule(5s));
  }
  clock.Advance(10s);
  EXPECT_EQ(exits.Count(), 0u);
}

}  // namespace
}  // namespace bm::bm_mongo_metrics::status
