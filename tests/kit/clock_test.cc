/*
 * Drives a fake clock by hand, runs short real timers, and looks at what a caught exception and an
 * exiting process leave behind. Fake time moves only through Advance, so its timer results are
 * exact, while the real clock is checked just for firing within kPatience and for stopping.
 */
#include "kit/clock.h"

#include <gtest/gtest.h>

#include <thread>

#include "kit/exit.h"
#include "kit/panic.h"
#include "support/wait_until.h"

namespace bm::kit {
// Outside the anonymous namespace so that its symbol is visible to backtraces.
[[noreturn]] __attribute__((noinline)) void ThrowDeep() { throw Panic("deep trouble"); }
namespace {

using namespace std::chrono_literals;

TEST(FakeClockTest, TimersFireInOrderAsTimeAdvances) {
  FakeClock clock(WallTime(std::chrono::seconds(1000)));
  // The timers are made in reverse order of their due times, late at 1003 s and early at 1001 s,
  // so creation order cannot explain which one fires first.
  auto late = clock.NewTimer(3s);
  auto early = clock.NewTimer(1s);
  clock.Advance(999ms);
  EXPECT_FALSE(early->C().TryRecv());
  clock.Advance(1ms);
  auto t = early->C().TryRecv();
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, WallTime(std::chrono::seconds(1001)));
  EXPECT_TRUE(late->Stop());
  clock.Advance(10s);
  EXPECT_FALSE(late->C().TryRecv());
  EXPECT_EQ(clock.Now(), WallTime(std::chrono::seconds(1011)));
}

TEST(FakeClockTest, SleepingTaskWakesWhenAdvanced) {
  FakeClock clock(WallTime(std::chrono::seconds(0)));
  std::atomic<bool> woke{false};
  std::thread t([&] {
    clock.Sleep(5s);
    woke = true;
  });
  // The sleeper must have registered its timer before time moves. If Advance ran first, Sleep
  // would count its 5 s from the new time and join would hang.
  ASSERT_TRUE(clock.WaitForTimers(1));
  EXPECT_FALSE(woke);
  clock.Advance(5s);
  t.join();
  EXPECT_TRUE(woke);
}

TEST(SystemClockTest, RealTimerFiresAndStops) {
  auto t = SystemClock().NewTimer(5ms);
  EXPECT_TRUE(t->C().RecvFor(testing::kPatience));
  auto s = SystemClock().NewTimer(1h);
  EXPECT_TRUE(s->Stop());
  // The first Stop already took the timer out, so a second one reports that there was nothing left
  // to stop.
  EXPECT_FALSE(s->Stop());
}

TEST(PanicTest, CarriesThrowersStack) {
  try {
    ThrowDeep();
  } catch (...) {
    PanicInfo info = DescribeException(std::current_exception());
    EXPECT_EQ(info.value, "deep trouble");
    EXPECT_NE(info.stack.find("ThrowDeep"), std::string::npos) << info.stack;
  }
  try {
    throw std::out_of_range("range");
  } catch (...) {
    EXPECT_EQ(DescribeException(std::current_exception()).value, "range");
  }
}

TEST(ExitTest, ExitRunsTheFlushAndUsesTheCode) {
  EXPECT_EXIT(
      {
        SetExitFlush([] { std::fputs("flushed\n", stderr); });
        Exit(7);
      },
      ::testing::ExitedWithCode(7), "flushed");
}

}  // namespace
}  // namespace bm::kit
