/*
 * Tests two reporters that turn internal counters into telemetry samples: API traffic, and ticks
 * lost by slow subscribers. Each reporter runs on its own thread and sends samples through a
 * channel. The traffic test drives it with hand-sent ticks, the other with a fake clock, so no
 * result depends on real time. Every step waits for a sample or for armed timers before the next
 * one, which keeps the threads in lockstep.
 */
#include "sys/sys.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "support/chan_within.h"

namespace bm::sys {
namespace {

using core::telemetry::Sample;
using testing::RecvWithin;
using testing::SendWithin;
using std::chrono::milliseconds;
using std::chrono::seconds;

const kit::WallTime kBase{seconds(1700000000)};

// "name=value/type" for every point, in name order.
std::vector<std::string> Points(const Sample& s) {
  // The type is shown as its character, so a count of 3 named "x" prints as "x=3/c".
  std::vector<std::string> out;
  for (const auto p : s.Points) {
    out.push_back(std::string(p.Name) + "=" + kit::FormatFloatShortest(p.Value) + "/" + static_cast<char>(p.Type));
  }
  return out;
}

TEST(ApiTrafficTest, TotalsEveryTickIncreasesOnlyWhenTheyGrew) {
  kit::FakeClock clock(kBase);
  checkin::Table table(clock);
  auto state = table.Start("GetApiTraffic");
  api_client::TrafficStats stats;
  stats.requests = 3;
  stats.bytes = 1500;
  // The mixed case and the "!" show how a segment becomes part of a metric name: "Events!" is
  // reported as "events_".
  stats.bytes_per_segment = {{"hosts", 1000}, {"Events!", 500}};
  SampleChan samples(1);
  kit::Chan<kit::WallTime> ticks(0);
  // The worker reads stats by reference without a lock. The test therefore changes it only after
  // receiving a sample and before sending the next tick.
  std::thread worker([&] { GetApiTraffic(samples, 42, "bm-mongo-metrics", ticks, *state, [&] { return stats; }); });

  ASSERT_TRUE(SendWithin(ticks, kBase + seconds(1)));
  auto got = RecvWithin(samples);
  ASSERT_TRUE(got);
  Sample first = *got;
  EXPECT_EQ(first.Host, 42u);
  EXPECT_EQ(first.Timestamp, 1700000001u);
  EXPECT_THAT(Points(first), ::testing::ElementsAre("agents.all.api.total.bytes_sent=1500/c",
                                                     "agents.all.api.total.req_count=3/c",
                                                     "agents.bm_mongo_metrics.api.events_.bytes_sent=500/d",
                                                     "agents.bm_mongo_metrics.api.hosts.bytes_sent=1000/d",
                                                     "agents.bm_mongo_metrics.api.total.bytes_sent=1500/d",
                                                     "agents.bm_mongo_metrics.api.total.req_count=3/d"));

  ASSERT_TRUE(SendWithin(ticks, kBase + seconds(2)));  // no new traffic
  got = RecvWithin(samples);
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->Has("agents.all.api.total.req_count"));

  stats.requests = 4;
  stats.bytes = 1600;
  ASSERT_TRUE(SendWithin(ticks, kBase + seconds(3)));
  got = RecvWithin(samples);
  ASSERT_TRUE(got);
  Sample third = *got;
  // The shared totals are increases since the last report, 4 - 3 = 1 and 1600 - 1500 = 100, while
  // the agent's own total stays the full 1600.
  EXPECT_EQ(third.Find("agents.all.api.total.req_count").Value, 1);
  EXPECT_EQ(third.Find("agents.all.api.total.bytes_sent").Value, 100);
  EXPECT_EQ(third.Find("agents.bm_mongo_metrics.api.total.bytes_sent").Value, 1600);

  // Closing the channel is what ends the worker; the join would hang without it.
  ticks.Close();
  worker.join();
  EXPECT_EQ(state->Get(), "OK");
}

// Two one-second tickers and the reporter on one fake clock: the tickers tick
// at x.3 s, the reporter reads at x.8 s.
class MissedTicksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 2; i++) {
      auto t = core::polytick::Ticker::New(seconds(1), kit::Duration(-1), clock_);
      ASSERT_TRUE(t.ok());
      tickers_.push_back(*t);
    }
    // Both tickers must have armed their timers before the clock moves, or a tick could be missed.
    ASSERT_TRUE(clock_.WaitForTimers(2));
    slow_ = tickers_[0]->Subscribe("Get Status");
    (void)slow_->C();  // started, never read: loses every tick after the first
    named_ticker_ = tickers_[1]->Subscribe("ticker");
    // Moves to x.8 s before the reporter starts, so its one-second period stays half a second away
    // from the ticks.
    clock_.Advance(milliseconds(500));
    worker_ = std::thread([this] {
      GetMissedMultiticks(samples_, 42, "bm-mongo-metrics", tickers_, clock_);
      ended_.Close();
    });
    // The third timer is the reporter's own.
    ASSERT_TRUE(clock_.WaitForTimers(3));
  }
  void TearDown() override {
    // With all tickers stopped, one more second wakes the reporter, which then returns and can be
    // joined. A test may already have joined it, hence the check.
    for (auto& t : tickers_) t->Stop();
    clock_.Advance(seconds(1));
    if (worker_.joinable()) worker_.join();
  }
  // One second: the tickers' ticks, then the reporter's sample.
  Sample Second(size_t running_tickers) {
    // From x.8 s to x.3 s, where the tickers fire. Waiting until every timer is armed again shows
    // that the ticks were handed out before the reporter reads the counts half a second later.
    clock_.Advance(milliseconds(500));
    EXPECT_TRUE(clock_.WaitForTimers(running_tickers + 1));
    clock_.Advance(milliseconds(500));
    std::optional<Sample> s = RecvWithin(samples_);
    if (!s) {
      ADD_FAILURE() << "the reporter sent no sample";
      return {};
    }
    EXPECT_TRUE(clock_.WaitForTimers(running_tickers + 1));
    return *s;
  }

  kit::FakeClock clock_{kBase + milliseconds(300)};
  std::vector<std::shared_ptr<core::polytick::Ticker>> tickers_;
  std::unique_ptr<core::polytick::Subscriber> slow_;
  std::unique_ptr<core::polytick::Subscriber> named_ticker_;
  SampleChan samples_{4};
  kit::Chan<kit::Unit> ended_{0};  // closed when the reporter returns
  std::thread worker_;
};

TEST_F(MissedTicksTest, ReportsDropsPerSubscriberWhenTheTotalMovesAndTheSumAlways) {
  // The first tick fits in the unread subscriber's channel, so nothing is lost yet; the second and
  // third are dropped, giving 1 and then 2.
  Sample s1 = Second(2);
  EXPECT_EQ(s1.Timestamp, 1700000001u);
  EXPECT_THAT(Points(s1), ::testing::ElementsAre("agents.bm_mongo_metrics.dropped_ticks=0/c"));
  EXPECT_THAT(Points(Second(2)), ::testing::ElementsAre("agents.bm_mongo_metrics.dropped_ticks=1/c",
                                                        "agents.bm_mongo_metrics.get_status.dropped_ticks=1/g"));
  EXPECT_THAT(Points(Second(2)), ::testing::ElementsAre("agents.bm_mongo_metrics.dropped_ticks=2/c",
                                                        "agents.bm_mongo_metrics.get_status.dropped_ticks=2/g"));
  // Taking the waiting tick makes room for the next one. The sum stays at 2 and is still sent, but
  // the per-subscriber point is left out.
  ASSERT_TRUE(slow_->C().TryRecv());  // caught up: no new drops
  EXPECT_THAT(Points(Second(2)), ::testing::ElementsAre("agents.bm_mongo_metrics.dropped_ticks=2/c"));
}

TEST_F(MissedTicksTest, EndsWithoutSampleOnceEveryTickerStopped) {
  (void)Second(2);
  (void)Second(2);  // the slow subscriber has lost one tick
  tickers_[0]->Stop();
  // The helper now waits for two timers, one ticker and the reporter, as the stopped ticker arms
  // none.
  Sample s = Second(1);  // one ticker left: still reporting, stopped one still summed
  EXPECT_EQ(s.Find("agents.bm_mongo_metrics.dropped_ticks").Value, 1);
  tickers_[1]->Stop();
  clock_.Advance(seconds(1));
  kit::RecvStatus ended;
  // Nothing is ever sent on this channel, so the status tells a reporter that returned (closed)
  // from one still running at the timeout.
  ended_.RecvFor(testing::kPatience, &ended);
  ASSERT_EQ(ended, kit::RecvStatus::kClosed) << "the reporter still runs";
  worker_.join();
  kit::RecvStatus st;
  // Checked after the join, when no further sample can arrive: empty means the last wake-up sent
  // nothing.
  samples_.TryRecv(&st);
  EXPECT_EQ(st, kit::RecvStatus::kEmpty);
}

}  // namespace
}  // namespace bm::sys
