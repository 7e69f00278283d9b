#include "core/signals/signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "kit/chan.h"
#include "kit/panic.h"

namespace bm::core::signals {
namespace {

// As the agent does first thing in main: before gtest starts any thread.
const bool blocked = [] {
  BlockStandardSignals();
  return true;
}();

TEST(SignalsTest, NamesOfTheStandardSignals) {
  EXPECT_EQ(Signal{SIGINT}.String(), "interrupt");
  EXPECT_EQ(Signal{SIGTERM}.String(), "terminated");
  EXPECT_EQ(StandardSignals(), (std::vector<int>{SIGINT, SIGTERM}));
  EXPECT_EQ(GetFatalExitMsg(), "");
}

TEST(SignalsTest, BothStandardSignalsReachTheHandlerInOrderAndASecondLoopPanics) {
  ASSERT_TRUE(blocked);
  auto got = kit::MakeChan<int>(10);
  std::thread([got] { HandleStandardSignals([got](const Signal& s) { got->Send(s.number); }); }).detach();

  // The process-directed signal stays pending until the loop waits for it.
  ASSERT_EQ(kill(getpid(), SIGINT), 0);
  auto first = got->RecvFor(std::chrono::seconds(5));
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, SIGINT);
  ASSERT_EQ(kill(getpid(), SIGTERM), 0);
  auto second = got->RecvFor(std::chrono::seconds(5));
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, SIGTERM);

  try {
    HandleStandardSignals([](const Signal&) {});
    FAIL() << "a second loop started";
  } catch (const kit::Panic& p) {
    EXPECT_STREQ(p.what(), "HandleStandardSignals called twice");
  }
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
