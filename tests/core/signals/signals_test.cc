#include "core/signals/signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "kit/chan.h"
#include "kit/panic.h"
#include "support/wait_until.h"

namespace bm::core::signals {
namespace {

using namespace std::chrono_literals;

// As the agent does first thing in main: before gtest starts any thread.
const bool taken = [] {
  TakeStandardSignals();
  return true;
}();

TEST(SignalsTest, NamesOfTheStandardSignals) {
  EXPECT_EQ(Signal{SIGINT}.String(), "interrupt");
  EXPECT_EQ(Signal{SIGTERM}.String(), "terminated");
  EXPECT_EQ(StandardSignals(), (std::vector<int>{SIGINT, SIGTERM}));
  EXPECT_EQ(GetFatalExitMsg(), "");
}

TEST(SignalsTest, OneLoopTakesBothSignalsInOrderAndASecondLoopPanics) {
  ASSERT_TRUE(taken);
  auto got = kit::MakeChan<int>(10);
  auto panics = kit::MakeChan<std::string>(2);
  // Two loops race; the one that comes second panics, so once a panic is
  // seen the other loop is in place.
  for (int i = 0; i < 2; ++i) {
    std::thread([got, panics] {
      try {
        HandleStandardSignals([got](const Signal& s) { got->Send(s.number); });
      } catch (const kit::Panic& p) {
        panics->Send(p.what());
      }
    }).detach();
  }
  EXPECT_EQ(panics->RecvFor(testing::kPatience), "HandleStandardSignals called twice");

  ASSERT_EQ(kill(getpid(), SIGINT), 0);
  EXPECT_EQ(got->RecvFor(testing::kPatience), SIGINT);
  ASSERT_EQ(kill(getpid(), SIGTERM), 0);
  EXPECT_EQ(got->RecvFor(testing::kPatience), SIGTERM);
}

TEST(SignalsTest, BeforeAnyHandlerASignalEndsTheProcessAsItsDefaultWould) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        kill(getpid(), SIGTERM);
        for (;;) pause();
      },
      ::testing::KilledBySignal(SIGTERM), "");
}

TEST(SignalsTest, BrokenPipeIsAnErrorNotTheEndOfTheProcess) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  EXPECT_EQ(write(fds[1], "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
  close(fds[1]);
}

}  // namespace
}  // namespace bm::core::signals
