/*
 * Drives a ticker on a fake clock and checks which ticks reach its subscribers, when its channels
 * close and how a waiting send gives up. The ticker works in a task of its own, so a test moves
 * the clock and then waits for the task's next timer before it looks at a channel. Delivery starts
 * with a subscriber's first call of C, so the tests call it before the ticks they count.
 */
#include "core/polytick/polytick.h"
#include "support/wait_until.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace bm::core::polytick {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A multiple of 5 s (and of 1 s) in Unix time.
const kit::WallTime kBase{seconds(1700000000)};

bool IsClosed(kit::Chan<kit::Unit>& ch) {
  kit::RecvStatus st;
  ch.TryRecv(&st);
  return st == kit::RecvStatus::kClosed;
}

// Waits (real time, bounded) for the channel to be closed, passing over a
// tick that may still sit in it.
bool ClosesSoon(kit::Chan<Tick>& ch) {
  kit::RecvStatus st;
  do {
    // Each receive has its own time limit, and running out of it gives a status other than kValue,
    // so a channel that stays open ends the loop with false.
    ch.RecvFor(testing::kPatience, &st);
  } while (st == kit::RecvStatus::kValue);
  return st == kit::RecvStatus::kClosed;
}

// Start must come first, as TickOnce and Pass use the clock and period it sets. A test that calls
// it again lets go of ticker_ beforehand, because the new clock destroys the one the old ticker
// runs on.
class TickerTest : public ::testing::Test {
 protected:
  void Start(kit::Duration period, kit::Duration offset, kit::WallTime at = kBase + milliseconds(300)) {
    period_ = period;
    clock_ = std::make_unique<kit::FakeClock>(at);
    auto t = Ticker::New(period, offset, *clock_);
    ASSERT_TRUE(t.ok()) << t.error().message();
    ticker_ = *t;
    // Without this wait the clock could move before the task has set its timer, and the timer
    // would then count from the later time.
    ASSERT_TRUE(clock_->WaitForTimers(1));  // the task is in its first wait
  }

  // Moves the clock on and returns once the task has handled what fell due
  // (it then waits on its next timer).
  void Pass(kit::Duration d) {
    clock_->Advance(d);
    ASSERT_TRUE(clock_->WaitForTimers(1));
  }

  // Starts with an aligned ticker of period 1 s, at its first tick's period.
  void StartTicking() {
    // A negative offset skips the wait for alignment, so with the start at 300 ms past kBase the
    // ticks fall at 1300, 2300 and 3300 ms.
    Start(seconds(1), kit::Duration(-1));
  }
  void TickOnce() { Pass(period_); }

  kit::Duration period_{};
  // Declared before ticker_, so that it is destroyed after it.
  std::unique_ptr<kit::FakeClock> clock_;
  std::shared_ptr<Ticker> ticker_;
};

// The first tick comes one full period after the aligned start. With period 5 s, offset 1 s and a
// start at 3.2 s, the aligned start is 6 s, so the ticks are at 11 and 16 s.
TEST_F(TickerTest, AlignsTicksToPeriodAndOffset) {
  struct Case {
    const char* name;
    kit::Duration period, offset;
    kit::WallTime start;
    kit::WallTime first, second;
  };
  const Case cases[] = {
      {"mid-second", seconds(1), seconds(1), kBase + milliseconds(300), kBase + seconds(2), kBase + seconds(3)},
      {"on a whole second waits a full period", seconds(1), seconds(1), kBase, kBase + seconds(2),
       kBase + seconds(3)},
      {"5 s period, 1 s offset", seconds(5), seconds(1), kBase + milliseconds(3200), kBase + seconds(11),
       kBase + seconds(16)},
      {"already at the offset", seconds(5), seconds(2), kBase + seconds(2), kBase + seconds(7), kBase + seconds(12)},
      {"negative offset starts at once", seconds(1), kit::Duration(-1), kBase + milliseconds(300),
       kBase + milliseconds(1300), kBase + milliseconds(2300)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Start(c.period, c.offset, c.start);
    auto sub = ticker_->Subscribe("w");
    auto& ch = sub->C();
    std::vector<Tick> got;
    while (got.size() < 2 && clock_->Now() < c.start + 4 * c.period) {
      Pass(milliseconds(100));
      if (auto t = ch.TryRecv()) got.push_back(*t);
    }
    EXPECT_THAT(got, ::testing::ElementsAre(c.first, c.second));
    sub.reset();
    ticker_.reset();
  }
}

TEST_F(TickerTest, NonPositivePeriodIsRefused) {
  kit::FakeClock clock(kBase);
  for (kit::Duration p : {kit::Duration(0), kit::Duration(-seconds(1))}) {
    auto t = Ticker::New(p, seconds(1), clock);
    ASSERT_FALSE(t.ok());
    EXPECT_THAT(t.error().message(), ::testing::HasSubstr("period must be positive"));
  }
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

TEST_F(TickerTest, StaleTickIsReplacedAndCounted) {
  StartTicking();
  auto slow = ticker_->Subscribe("slow");
  auto idle = ticker_->Subscribe("idle");  // never calls C
  auto& ch = slow->C();
  // The channel holds one tick: 2300 replaces 1300 and 3300 replaces 2300, which makes two drops.
  for (int i = 0; i < 3; i++) TickOnce();
  EXPECT_EQ(ch.TryRecv(), kBase + milliseconds(3300));
  EXPECT_FALSE(ch.TryRecv());
  EXPECT_EQ(ticker_->Dropped(), 2);
  auto details = ticker_->DroppedDetails();
  EXPECT_EQ(details["slow"], 2);
  EXPECT_EQ(details["idle"], 0);
  EXPECT_EQ(idle->C().TryRecv(), std::nullopt);
}

// The subscriber called ticker has 2 drops of its own, but that key is overwritten with the total,
// 2 + 2 = 4. The total keeps the drops of gone after its entry has disappeared.
TEST_F(TickerTest, DroppedDetailsWritesTickerTotalLastAndKeepsDropsOfLeavers) {
  StartTicking();
  auto named_ticker = ticker_->Subscribe("ticker");
  auto gone = ticker_->Subscribe("gone");
  named_ticker->C();
  gone->C();
  for (int i = 0; i < 3; i++) TickOnce();  // 2 drops each
  gone.reset();
  EXPECT_EQ(ticker_->DroppedDetails(), (std::map<std::string, int64_t>{{"ticker", 4}}));
}

TEST_F(TickerTest, SetPeriodDeliversEveryNthTickWithItsPhase) {
  struct Case {
    const char* name;
    int64_t period, offset;
    std::vector<int> ticks;  // 1-based ticks delivered among the next 12
  };
  // With an offset from 0 to 4 the first delivery is tick period minus offset: 5 - 4 = 1 and 5 - 0
  // = 5. The offsets outside that range, 7 and -1, give tick 1 as well.
  const Case cases[] = {
      {"offset one short of period", 5, 4, {1, 6, 11}},
      {"offset 0 skips the rest of the period", 5, 0, {5, 10}},
      {"offset past the period", 5, 7, {1, 6, 11}},
      {"negative offset", 5, -1, {1, 6, 11}},
      {"period 0 pauses", 0, 3, {}},
  };
  StartTicking();
  std::vector<std::unique_ptr<Subscriber>> subs;
  std::vector<std::vector<int>> got(std::size(cases));
  for (const Case& c : cases) {
    subs.push_back(ticker_->Subscribe(c.name));
    subs.back()->C();
    subs.back()->SetPeriod(c.period, c.offset);
  }
  for (int tick = 1; tick <= 12; tick++) {
    TickOnce();
    for (size_t i = 0; i < subs.size(); i++) {
      if (subs[i]->C().TryRecv()) got[i].push_back(tick);
    }
  }
  for (size_t i = 0; i < subs.size(); i++) EXPECT_EQ(got[i], cases[i].ticks) << cases[i].name;

  // The paused one comes back with the next SetPeriod of 1 or more.
  subs.back()->SetPeriod(1, 0);
  TickOnce();
  EXPECT_TRUE(subs.back()->C().TryRecv());
  // Ticks that a period skips, or that pass during a pause, are not drops.
  EXPECT_EQ(ticker_->Dropped(), 0);
}

TEST_F(TickerTest, SetPeriodWithdrawsWaitingTickWithoutCountingIt) {
  StartTicking();
  auto sub = ticker_->Subscribe("vars");
  auto& ch = sub->C();
  TickOnce();  // left untaken
  sub->SetPeriod(3, 0);
  EXPECT_FALSE(ch.TryRecv());
  TickOnce();
  EXPECT_FALSE(ch.TryRecv()) << "the withdrawn tick counts as one of the two to skip";
  // Alone, period 3 with offset 0 would deliver the third tick; the withdrawn one counts, so this
  // second tick after the change arrives.
  TickOnce();
  EXPECT_TRUE(ch.TryRecv());
  EXPECT_EQ(ticker_->Dropped(), 0);
}

TEST_F(TickerTest, SubscribingAgainUnderANameReplacesTheOldHandle) {
  for (bool nuke_first : {false, true}) {
    SCOPED_TRACE(nuke_first ? "old handle nuked" : "old handle open");
    StartTicking();
    auto first = ticker_->Subscribe("w");
    auto& old_ch = first->C();
    TickOnce();
    TickOnce();  // one drop
    if (nuke_first) {
      first->Nuke();
      EXPECT_TRUE(ticker_->IsSubscribed("w")) << "nuked stays registered";
    }
    auto second = ticker_->Subscribe("w");
    EXPECT_TRUE(ClosesSoon(old_ch));
    EXPECT_EQ(ticker_->DroppedDetails()["w"], 1);

    // The old handle no longer owns the name, so its leaving must not remove the second one's
    // entry.
    first->Unsubscribe();
    EXPECT_TRUE(ticker_->IsSubscribed("w"));
    auto& ch = second->C();
    TickOnce();
    EXPECT_TRUE(ch.TryRecv());

    ticker_->Stop();
    EXPECT_TRUE(ClosesSoon(ch));
    EXPECT_FALSE(IsClosed(ticker_->FinishCh())) << "the old handle must not have counted towards the barrier";
    second.reset();
    EXPECT_TRUE(IsClosed(ticker_->FinishCh()));
    first.reset();
    ticker_.reset();
  }
}

TEST_F(TickerTest, StopWithoutSubscribersFinishesAtOnce) {
  StartTicking();
  EXPECT_FALSE(IsClosed(ticker_->StopCh()));
  ticker_->Stop();
  ticker_->Stop();
  EXPECT_TRUE(ticker_->Stopped());
  EXPECT_TRUE(IsClosed(ticker_->StopCh()));
  EXPECT_TRUE(IsClosed(ticker_->FinishCh()));
}

TEST_F(TickerTest, FinishOpensOnlyAfterLastSubscriberLeaves) {
  StartTicking();
  auto a = ticker_->Subscribe("a");
  auto nuked = ticker_->Subscribe("nuked");
  auto dry = ticker_->DrySubscribe("GetMissedMultiticks");
  auto& ch = a->C();
  nuked->Nuke();
  EXPECT_TRUE(ClosesSoon(dry->C()));
  TickOnce();
  ch.TryRecv();

  ticker_->Stop();
  EXPECT_TRUE(ClosesSoon(ch));
  auto late = ticker_->Subscribe("late");
  EXPECT_TRUE(ClosesSoon(late->C())) << "a subscription made after Stop is closed from birth";
  EXPECT_TRUE(ticker_->IsSubscribed("late"));

  // Four handles hold the finish back, counting late. If a repeated Unsubscribe counted, the first
  // two would release it and the check for dry would fail.
  for (auto* s : {&a, &nuked, &dry}) {
    EXPECT_FALSE(IsClosed(ticker_->FinishCh()));
    (*s)->Unsubscribe();
    (*s)->Unsubscribe();
  }
  EXPECT_FALSE(IsClosed(ticker_->FinishCh()));
  late.reset();  // leaving by destruction counts too
  EXPECT_TRUE(IsClosed(ticker_->FinishCh()));
}

TEST_F(TickerTest, StopDuringAlignmentWaitEndsItAtOnce) {
  Start(seconds(60), seconds(60));  // would wait 59.7 s
  auto sub = ticker_->Subscribe("w");
  auto& ch = sub->C();
  ticker_->Stop();
  EXPECT_TRUE(ClosesSoon(ch)) << "closed without the clock moving";
  EXPECT_EQ(clock_->PendingTimers(), 0u);
  // Pass would fail here, as a stopped ticker sets no next timer.
  clock_->Advance(seconds(300));
  EXPECT_EQ(ch.TryRecv(), std::nullopt);
}

TEST_F(TickerTest, DropRateRuleJudgesTheLast32Outcomes) {
  struct Case {
    const char* name;
    int64_t pct;
    std::string outcomes;  // S: previous tick taken in time, L: not
    int closes_at;         // 1-based outcome that closes the channel; 0: never
  };
  auto alternate = [](int pairs) {
    std::string s;
    for (int i = 0; i < pairs; i++) s += "SL";
    return s;
  };
  // Nothing is judged before 32 outcomes are in. At 40 percent, 16 taken of 32 is under the 60
  // percent needed and closes at the 32nd; at 50 percent it is just enough. The run of ten losses
  // counts once, so 31 of 32 stays above 90 percent, where four single losses would leave 28, or
  // 87.5 percent.
  const Case cases[] = {
      {"half lost, 60% required", 40, alternate(20), 32},
      {"half lost, 50% required", 50, alternate(20), 0},
      // Each loss of a run counted alone would close it at the 4th.
      {"a run of losses is one outcome", 10, std::string(32, 'S') + std::string(10, 'L'), 0},
      {"rule off", 0, alternate(20), 0},
      {"out of range is off", 100, alternate(20), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartTicking();
    auto sub = ticker_->Subscribe("w");
    auto& ch = sub->C();
    sub->NukeOnDroppedRate(c.pct);
    int closed_at = 0;
    for (size_t i = 0; i < c.outcomes.size() && closed_at == 0; i++) {
      // The slot is empty before a delivery that succeeds, full before a loss.
      if (c.outcomes[i] == 'S') ch.TryRecv();
      TickOnce();
      if (sub->NukedByDroppedRate()) closed_at = static_cast<int>(i) + 1;
    }
    EXPECT_EQ(closed_at, c.closes_at);
    if (c.closes_at) {
      kit::RecvStatus st;
      ch.TryRecv(&st);
      EXPECT_EQ(st, kit::RecvStatus::kClosed) << "the closing tick is not delivered";
    }
    sub.reset();
    ticker_.reset();
  }
}

// A worker's waiting send: it waits for room, but not once its ticks or the
// shared stop are closed.
TEST(SendOrLeaveTest, WaitsForRoomUnlessTheWorkerIsToldToLeave) {
  kit::Chan<int> out(1);
  kit::Chan<Tick> ticks(0);
  kit::Chan<kit::Unit> stop(0);
  EXPECT_TRUE(SendOrLeave(out, 1, ticks, &stop));  // room
  std::thread reader([&] {
    // ticks has no buffer, so this Send returns only once the waiting SendOrLeave has taken the
    // tick; only then is room made in out.
    EXPECT_TRUE(ticks.Send(Tick{}));  // taken while the send waits, and ignored
    EXPECT_EQ(out.Recv(), 1);
  });
  EXPECT_TRUE(SendOrLeave(out, 2, ticks, &stop));
  reader.join();
  EXPECT_EQ(out.Recv(), 2);

  // With the slot full again, only a close can end the next two sends, and the empty channel
  // afterwards shows that neither 4 got in.
  ASSERT_TRUE(out.TrySend(3));
  std::thread closer([&] { stop.Close(); });
  EXPECT_FALSE(SendOrLeave(out, 4, ticks, &stop));
  closer.join();
  kit::Chan<kit::Unit> open_stop(0);
  std::thread ender([&] { ticks.Close(); });
  EXPECT_FALSE(SendOrLeave(out, 4, ticks, &open_stop));
  ender.join();
  EXPECT_EQ(out.Recv(), 3);
  EXPECT_EQ(out.Len(), 0u);

  out.Close();
  kit::Chan<Tick> live_ticks(0);
  // Nothing else can end this send: the ticks are open and no stop is given, so false comes from
  // the closed out.
  EXPECT_FALSE(SendOrLeave(out, 5, live_ticks));

  // A stage without ticks has only its stop.
  kit::Chan<int> queue(1);
  kit::Chan<kit::Unit> stage_stop(0);
  EXPECT_TRUE(SendOrLeave(queue, 6, stage_stop));
  std::thread stopper([&] { stage_stop.Close(); });
  // The slot holds 6, so 7 has to wait until the stop closes.
  EXPECT_FALSE(SendOrLeave(queue, 7, stage_stop));
  stopper.join();
  EXPECT_EQ(queue.Recv(), 6);
  EXPECT_EQ(queue.Len(), 0u);
}

}  // namespace
}  // namespace bm::core::polytick
