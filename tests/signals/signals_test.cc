/*
 * Runs Terminate with a fake clock and checks the exit line it returns and the event message it
 * sends. Terminate starts the event and the hook as two tasks through start_task and waits for
 * them up to a limit of 5.5 s. Make wires both to channels and Start runs Terminate on another
 * thread, so a test can hold either task, wait until the other has ended and then move the clock
 * to the limit. Where a task is held, those channel waits fix the order of events without
 * sleeping.
 */
#include "signals/signals.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <future>
#include <thread>

#include "kit/chan.h"
#include "kit/panic.h"
#include "support/wait_until.h"

namespace bm::signals {
namespace {

using namespace std::chrono_literals;

const Signal kInterrupt{SIGINT};

class TerminateTest : public ::testing::Test {
 protected:
  kit::FakeClock clock{kit::WallTime(std::chrono::seconds(1700000000))};
  kit::ChanPtr<std::string> messages = kit::MakeChan<std::string>(4);
  // Closed by the test to let a held event or hook finish.
  kit::ChanPtr<kit::Unit> release = kit::MakeChan<kit::Unit>(0);
  // One value for each task of Terminate that has ended.
  kit::ChanPtr<kit::Unit> ended = kit::MakeChan<kit::Unit>(2);

  // Lets detached tasks that still wait on the channel finish. They hold their own references to
  // it, so they may do so after the fixture is gone.
  ~TerminateTest() override { release->Close(); }

  Termination Make(ShutdownHook hook, bool event_hangs = false) {
    Termination t;
    t.program = "bm-mongo-metrics";
    t.version = "1.7.919";
    // Tasks left running at the limit outlive the test: they share the channels.
    t.send_event = [msgs = messages, rel = release, event_hangs](const std::string& m) {
      // The message goes out before the wait, so a test can see it even when the event itself is
      // held.
      msgs->Send(m);
      if (event_hangs) rel->Recv();
    };
    t.hook = std::move(hook);
    t.clock = &clock;
    t.start_task = [ended = ended](std::function<void()> task) {
      // The thread is detached because a held task could not be joined. The value goes into
      // `ended` only once the task has returned.
      std::thread([task = std::move(task), ended] {
        task();
        ended->Send({});
      }).detach();
    };
    return t;
  }

  std::future<std::string> Start(const Termination& t, const Signal& sig = kInterrupt) {
    // The pointer is copied so that the lambda does not capture the fixture; Terminate shares
    // ownership of the progress with it.
    auto progress = progress_;
    return std::async(std::launch::async, [t, sig, progress] { return Terminate(t, sig, progress); });
  }

  // Once one of the two tasks has ended (and so closed its done channel),
  // reaches the limit on the fake clock.
  void ExpireLimit() {
    // Without this wait the limit could pass before the quick task had finished, and its outcome
    // could show as a timeout too.
    ASSERT_TRUE(ended->RecvFor(testing::kPatience));
    // The limit's timer must exist before the clock moves, or the advance would not count towards
    // it. The two steps add up to 5500 ms.
    ASSERT_TRUE(clock.WaitForTimers(1));
    clock.Advance(5499ms);
    clock.Advance(1ms);
  }

  std::shared_ptr<Progress> progress_ = std::make_shared<Progress>();
};

TEST_F(TerminateTest, EventAndHookFinishingGiveSentAndTheHooksOutcome) {
  struct Case {
    ShutdownHook hook;
    std::string extra;
  };
  const Case cases[] = {
      {[](const Signal&, Progress&) { return true; }, "[extra:clean]"},
      {[](const Signal&, Progress&) { return false; }, "[extra:dirty]"},
      {[](const Signal&, Progress&) -> bool { throw kit::Panic("boom"); }, "[extra:panic]"},
  };
  for (const auto& c : cases) {
    auto line = Start(Make(c.hook)).get();
    EXPECT_EQ(line, "bm-mongo-metrics version 1.7.919 exiting on interrupt [event:sent] " + c.extra);
    // TryRecv is enough: the line already says the event was sent, so the message is in the
    // channel.
    EXPECT_EQ(messages->TryRecv(), "bm-mongo-metrics 1.7.919 stopped: signal received (interrupt)");
  }
}

TEST_F(TerminateTest, TerminateSignalIsNamedInTheEventAndTheLine) {
  auto line = Start(Make([](const Signal&, Progress&) { return true; }), Signal{SIGTERM}).get();
  EXPECT_EQ(line, "bm-mongo-metrics version 1.7.919 exiting on terminated [event:sent] [extra:clean]");
  EXPECT_EQ(messages->TryRecv(), "bm-mongo-metrics 1.7.919 stopped: signal received (terminated)");
}

TEST_F(TerminateTest, WithoutAHookTheExtraTagIsEmpty) {
  auto line = Start(Make(nullptr)).get();
  // The space before the tag stays even though the tag is empty.
  EXPECT_EQ(line, "bm-mongo-metrics version 1.7.919 exiting on interrupt [event:sent] ");
}

TEST_F(TerminateTest, AnEventStillPendingAtTheLimitIsReportedAsTimeout) {
  auto hook_returned = kit::MakeChan<kit::Unit>(1);
  auto line = Start(Make(
      [hook_returned](const Signal&, Progress&) {
        hook_returned->Send({});
        return true;
      },
      /*event_hangs=*/true));
  // The event is held, so the hook is the one task that can end, and the value ExpireLimit takes
  // from `ended` must be the hook's.
  ASSERT_TRUE(hook_returned->RecvFor(testing::kPatience));
  ExpireLimit();
  EXPECT_EQ(line.get(), "bm-mongo-metrics version 1.7.919 exiting on interrupt [event:timeout] [extra:clean]");
}

TEST_F(TerminateTest, AHookStillRunningAtTheLimitNamesTheStageItReached) {
  auto staged = kit::MakeChan<kit::Unit>(1);
  auto line = Start(Make([rel = release, staged](const Signal&, Progress& p) {
    // The stage is set before `staged` is signalled, so it is in place by the time the test moves
    // the clock.
    p.Set("sendToAggrExited");
    staged->Send({});
    rel->Recv();
    return true;
  }));
  ASSERT_TRUE(messages->RecvFor(testing::kPatience));
  ASSERT_TRUE(staged->RecvFor(testing::kPatience));
  ExpireLimit();
  EXPECT_EQ(line.get(),
            "bm-mongo-metrics version 1.7.919 exiting on interrupt [event:sent] [extra:timeout:sendToAggrExited]");
}

TEST_F(TerminateTest, NothingEndsBeforeTheLimitAndAProgressThatCannotRenderShowsPanic) {
  auto staged = kit::MakeChan<kit::Unit>(1);
  auto line = Start(Make([rel = release, staged](const Signal&, Progress& p) {
    // Progress also takes a function, called when the text is needed. This one throws then, and
    // the tag shows "panic" in place of a stage.
    p.Set(std::function<std::string()>([]() -> std::string { throw kit::Panic("no text"); }));
    staged->Send({});
    rel->Recv();
    return true;
  }));
  ASSERT_TRUE(messages->RecvFor(testing::kPatience));
  ASSERT_TRUE(staged->RecvFor(testing::kPatience));
  // ExpireLimit would go straight to the limit; here the clock stops 1 ms short, to see that no
  // line has come yet.
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(5499ms);
  // This waits 100 ms of real time, which gives a line that came too early the chance to show up.
  EXPECT_EQ(line.wait_for(100ms), std::future_status::timeout);
  clock.Advance(1ms);
  EXPECT_EQ(line.get(), "bm-mongo-metrics version 1.7.919 exiting on interrupt [event:sent] [extra:timeout:panic]");
}

TEST(ProgressTest, HoldsTheLatestValue) {
  Progress p;
  EXPECT_EQ(p.Text(), "");
  p.Set("connectionSevered");
  p.Set(std::function<std::string()>([] { return std::string("ticker"); }));
  // The later value replaces the earlier one, and a function is shown by what it returns.
  EXPECT_EQ(p.Text(), "ticker");
}

}  // namespace
}  // namespace bm::signals
