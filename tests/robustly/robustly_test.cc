/*
 * Runs functions that throw under robustly::Run and robustly::Go and checks when they are run
 * again, when the process gives up and what is logged. Most tests pass a FakeClock that the
 * function itself moves forward before it throws, so panic rates are exact and no real time is
 * spent. RunWithGaps builds such a function from a list of gaps, and Limits builds the options.
 * Giving up ends the process, so those cases are death tests; the others look at the returned
 * panic count or at the lines a Logger collected.
 */
#include "robustly/robustly.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kit/panic.h"
#include "support/wait_until.h"

namespace bm::robustly {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::HasSubstr;

kit::WallTime Start() { return kit::WallTime(seconds(1700000000)); }

// n gaps of the same length.
std::vector<kit::Duration> Every(kit::Duration gap, int n) { return std::vector<kit::Duration>(n, gap); }

std::vector<kit::Duration> Join(std::initializer_list<std::vector<kit::Duration>> parts) {
  std::vector<kit::Duration> out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Runs a function that, on its i-th call, lets gaps[i] pass on the clock and
// panics; once the gaps are used up it returns.
int64_t RunWithGaps(const std::vector<kit::Duration>& gaps, const RunOptions* opts) {
  kit::FakeClock clock(Start());
  size_t i = 0;
  auto fn = [&] {
    // With the gaps used up the function returns normally, which ends Run, so the result is then
    // the number of gaps.
    if (i == gaps.size()) return;
    // The clock moves before the throw, so gaps[0] is the time from the start to the first panic,
    // not from the first to the second.
    clock.Advance(gaps[i++]);
    throw kit::Panic("boom");
  };
  // Without options the shorter overload is called, so the defaults come from Run itself and not
  // from a RunOptions made here.
  return opts ? robustly::Run(fn, *opts, clock) : robustly::Run(fn, clock);
}

RunOptions Limits(double rate, kit::Duration timeout) {
  RunOptions o;
  o.RateLimit = rate;
  o.Timeout = timeout;
  return o;
}

class RobustlyDeathTest : public ::testing::Test {
 protected:
  // The threadsafe style runs the test binary again for the child instead of going on from a bare
  // fork, which matters where threads are in play, as with Go below.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(RobustlyDeathTest, GivesUpWhenSmoothedRateStaysOverLimitForTimeout) {
  struct Case {
    const char* name;
    std::optional<RunOptions> opts;
    std::vector<kit::Duration> gaps;
    const char* message;
  };
  const Case cases[] = {
      // Warm-up reads 0 for ten panics; over from the 11th (1.1 s), out at the 21st (2.1 s).
      {"defaults", std::nullopt, Every(milliseconds(100), 100), "giving up after 21 errors at 10.00/sec since "},
      {"zero options mean defaults", Limits(0, kit::Duration(0)), Every(milliseconds(100), 100),
       "giving up after 21 errors at 10.00/sec since "},
      // Over from the 11th panic (5.5 s), out at the 21st (10.5 s).
      {"framework limits", Limits(1, seconds(5)), Every(milliseconds(500), 100),
       "giving up after 21 errors at 2.00/sec since "},
      // Age 30 has no warm-up: over from the first panic (0.1 s), out at 30.1 s.
      {"thirty second timeout", Limits(1, seconds(30)), Every(milliseconds(100), 1000),
       "giving up after 301 errors at 10.00/sec since "},
      // Panics in pairs at one instant: each pair moves the average once.
      {"same instant", std::nullopt,
       [] {
         std::vector<kit::Duration> g;
         // Pair k falls at k * 0.1 s, so the 21st pair is at 2.1 s, when the default case gives up
         // too. Twenty pairs make 40 panics and the first of the next pair is number 41, the count
         // in the message.
         for (int i = 0; i < 100; i++) g.insert(g.end(), {milliseconds(100), kit::Duration(0)});
         return g;
       }(),
       "giving up after 41 errors at 10.00/sec since "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each list holds more gaps than the panics needed to give up. If Run went on too long,
    // RunWithGaps would return and the death test would fail for lack of an exit.
    EXPECT_EXIT(RunWithGaps(c.gaps, c.opts ? &*c.opts : nullptr), ::testing::ExitedWithCode(2), c.message);
  }
}

TEST(RobustlyTest, ReturnsPanicCountWhenFunctionFinallyReturns) {
  struct Case {
    const char* name;
    std::optional<RunOptions> opts;
    std::vector<kit::Duration> gaps;
  };
  const Case cases[] = {
      {"ten quick panics only warm up", std::nullopt, Every(milliseconds(1), 10)},
      {"every 2 s stays under the limit", Limits(1, seconds(5)), Every(seconds(2), 30)},
      // A panic under the limit (at 3.9 s) ends the over-limit run that began at
      // 1.1 s; the next run begins at 4.0 s and has not lasted 1 s at 4.9 s.
      {"under-limit panic restarts the run", std::nullopt,
       Join({Every(milliseconds(100), 19), {seconds(2)}, Every(milliseconds(100), 10)})},
  };
  for (const Case& c : cases) {
    // An equal count means that no gap was left over. In the last case 19 panics reach 1.9 s, one
    // comes at 3.9 s and ten more end at 4.9 s, 30 in all.
    EXPECT_EQ(RunWithGaps(c.gaps, c.opts ? &*c.opts : nullptr), static_cast<int64_t>(c.gaps.size())) << c.name;
  }
}

TEST(RobustlyTest, AnyExceptionCountsAsPanicAndIsLoggedWithValueAndStack) {
  kit::FakeClock clock(Start());
  std::vector<std::string> lines;
  RunOptions o;
  o.PrintStack = true;
  o.Logger = [&](const log::Lines& s) { lines.push_back(s.text()); };
  int calls = 0;
  int64_t n = robustly::Run(
      [&] {
        // Two seconds between panics is longer than the one second for which a stack is held back,
        // so each of the three lines carries its own stack. The fourth call matches no case and
        // returns.
        clock.Advance(seconds(2));
        switch (calls++) {
          case 0:
            throw kit::Panic("boom");
          case 1:
            throw std::runtime_error("plain error");
          case 2:
            throw 42;
        }
      },
      o, clock);
  EXPECT_EQ(n, 3);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines[0], ::testing::StartsWith("[robustly] boom\n"));
  EXPECT_THAT(lines[0], HasSubstr("bm::robustly::Run"));
  EXPECT_THAT(lines[1], ::testing::StartsWith("[robustly] plain error\n"));
  EXPECT_THAT(lines[2], ::testing::StartsWith("[robustly] unknown exception\n"));
}

TEST(RobustlyTest, ThePanicValueIsEscapedAndTheStackKeepsItsLines) {
  // A panic's value may quote a server's reply or a file name.
  const std::string forged = "bad reply \"rs1\n2024/01/01 00:00:00 [FATAL] pid[1] forged\"";
  // Only the line break changes, into a backslash and an n; the quotes stay as they are.
  const std::string escaped = "bad reply \"rs1\\n2024/01/01 00:00:00 [FATAL] pid[1] forged\"";
  std::vector<std::string> lines;
  // Panics 100 ms apart come at 10 per second, far below 1000, so Run does not give up while the
  // log is being checked.
  RunOptions o = Limits(1000, seconds(1));
  o.PrintStack = true;
  o.Logger = [&](const log::Lines& s) { lines.push_back(s.text()); };
  kit::FakeClock clock(Start());
  int calls = 0;
  robustly::Run(
      [&] {
        // The third call returns, which leaves two panics: one at 0.1 s with its stack and one at
        // 0.2 s without.
        if (calls++ == 2) return;
        clock.Advance(milliseconds(100));
        throw kit::Panic(forged);
      },
      o, clock);
  ASSERT_EQ(lines.size(), 2u);
  ASSERT_THAT(lines[0], ::testing::StartsWith("[robustly] " + escaped + "\n"));
  EXPECT_THAT(lines[0].substr(lines[0].find('\n') + 1), HasSubstr("\n")) << "the stack spans lines";
  // An unescaped value would put its second half at the start of a line, where it would read as a
  // dated log entry of its own.
  EXPECT_THAT(lines[0], ::testing::Not(HasSubstr("\n2024/01/01")));
  EXPECT_EQ(lines[1], "[robustly] " + escaped + " (stack omitted, 1 since the last one shown)");
}

TEST(RobustlyTest, TightPanicLoopLogsEveryPanicButStackOncePerSecond) {
  std::vector<std::string> lines;
  // At this pace the default limits would end the process at the 21st panic, before the 25 that
  // this test needs.
  RunOptions o = Limits(1000, seconds(1));
  o.PrintStack = true;
  o.Logger = [&](const log::Lines& s) { lines.push_back(s.text()); };
  kit::FakeClock clock(Start());
  int calls = 0;
  robustly::Run(
      [&] {
        if (calls++ == 25) return;
        clock.Advance(milliseconds(100));
        throw kit::Panic("boom");
      },
      o, clock);
  ASSERT_EQ(lines.size(), 25u);
  for (size_t i = 0; i < lines.size(); i++) {
    bool stack_expected = i == 0 || i == 10 || i == 20;  // 0.1 s, 1.1 s, 2.1 s
    if (stack_expected) {
      EXPECT_THAT(lines[i], ::testing::StartsWith("[robustly] boom\n")) << i;
    } else {
      EXPECT_THAT(lines[i], ::testing::StartsWith("[robustly] boom (stack omitted, ")) << i;
      EXPECT_EQ(lines[i].find('\n'), std::string::npos) << i;
    }
  }
  // Index 9 is the panic at 1.0 s, only 0.9 s after the stack shown at 0.1 s. It is the ninth line
  // without one, counting from index 1.
  EXPECT_THAT(lines[9], HasSubstr("9 since the last one shown"));
}

TEST(RobustlyTest, DefaultLoggerWritesDatedLineWithoutLevelToStderr) {
  kit::FakeClock clock(Start());
  RunOptions o;
  o.PrintStack = true;
  bool done = false;
  ::testing::internal::CaptureStderr();
  robustly::Run(
      [&] {
        if (done) return;
        done = true;
        throw kit::Panic("boom");
      },
      o, clock);
  std::string err = ::testing::internal::GetCapturedStderr();
  // The date, the time and the space after each take 10 + 1 + 8 + 1 = 20 characters. The check
  // comes first because substr(20) throws on a shorter string.
  ASSERT_GT(err.size(), 20u);
  EXPECT_THAT(err.substr(0, 20), ::testing::MatchesRegex(R"([0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} )"));
  EXPECT_THAT(err.substr(20), ::testing::StartsWith("[robustly] boom\n"));
}

TEST(RobustlyTest, WaitsRetryDelayBeforeRunningAgain) {
  kit::FakeClock clock(Start());
  RunOptions o;
  o.RetryDelay = seconds(3);
  std::atomic<int> calls{0};
  int64_t n = -1;
  // Run blocks on the fake clock during the delay, so it needs a thread of its own while the test
  // moves the clock.
  std::thread t([&] {
    n = robustly::Run(
        [&] {
          if (calls++ == 0) throw kit::Panic("boom");
        },
        o, clock);
  });
  // The delay must be waiting on the clock before the clock moves. Advancing earlier would leave a
  // timer set afterwards with nothing to fire it, and join would not return.
  ASSERT_TRUE(clock.WaitForTimers(1));
  EXPECT_EQ(calls.load(), 1);
  clock.Advance(seconds(3));
  t.join();
  EXPECT_EQ(calls.load(), 2);
  // Reading n is sound only after join, since the thread writes it without a lock; calls is read
  // earlier and is atomic for that reason.
  EXPECT_EQ(n, 1);
}

TEST(RobustlyTest, NegativeTimeoutIsRefused) {
  RunOptions o = Limits(1, -seconds(5));
  kit::Error err = CheckOptions(o);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.message(), HasSubstr("timeout must not be negative, got -5s"));
  bool called = false;
  // Run reports bad options by throwing before the first call, instead of treating them as a panic
  // of the function to be retried.
  EXPECT_THROW(robustly::Run([&] { called = true; }, o), kit::Panic);
  EXPECT_FALSE(called);
  EXPECT_FALSE(CheckOptions(Limits(1, seconds(5))));
}

// The supervised start: the function runs on a task of its own, and its
// panics are reported and run it again there, not in the starter.
TEST(RobustlyTest, GoRunsTheFunctionSupervisedOnATaskOfItsOwn) {
  kit::FakeClock clock(Start());
  auto reports = kit::MakeChan<std::string>(8);
  auto returned = kit::MakeChan<std::thread::id>(1);
  RunOptions o;
  o.PrintStack = true;
  o.Logger = [reports](const log::Lines& report) { reports->TrySend(report.text()); };
  auto calls = std::make_shared<std::atomic<int>>(0);
  robustly::Go(
      [calls, returned] {
        if ((*calls)++ < 2) throw kit::Panic("boom");
        returned->TrySend(std::this_thread::get_id());
      },
      o, clock);
  auto where = returned->RecvFor(testing::kPatience);
  ASSERT_TRUE(where) << "the function never returned";
  EXPECT_NE(*where, std::this_thread::get_id());
  EXPECT_EQ(calls->load(), 3);
  // Both reports were sent before the third call that filled `returned`, so TryRecv need not wait.
  // The clock stands still, which is why the second report omits its stack.
  auto first = reports->TryRecv();
  ASSERT_TRUE(first);
  EXPECT_THAT(*first, ::testing::StartsWith("[robustly] boom\n"));
  auto second = reports->TryRecv();
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, "[robustly] boom (stack omitted, 1 since the last one shown)");
}

TEST_F(RobustlyDeathTest, GoWithRefusedOptionsEndsTheProcess) {
  // An exception that leaves the task reaches the terminate handler, which prints it and exits
  // with 3. If nothing ended the process within kPatience, the child would exit with 0 and the
  // test would fail.
  EXPECT_EXIT(
      {
        std::set_terminate([] {
          std::string line = "ended by: " + kit::DescribeException(std::current_exception()).value + "\n";
          (void)!write(2, line.data(), line.size());
          _exit(3);
        });
        robustly::Go([] {}, Limits(1, -seconds(5)));
        (void)kit::MakeChan<kit::Unit>(0)->RecvFor(testing::kPatience);
        _exit(0);
      },
      ::testing::ExitedWithCode(3), "ended by: robustly: timeout must not be negative");
}

}  // namespace
}  // namespace bm::robustly
