#include "common/fatal.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>

#include "kit/panic.h"
#include "kit/task.h"
#include "support/wait_until.h"

namespace bm::common {
namespace {

using ::testing::AllOf;
using ::testing::ContainsRegex;
using ::testing::ExitedWithCode;
using ::testing::HasSubstr;
using ::testing::Not;

// Every case runs in a child process: the fatal exits end the process.
class FatalTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

const char kStamp[] = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";

TEST_F(FatalTest, FatallnWritesOneLineWithPidAndExitsWithItsCode) {
  EXPECT_EXIT(Fatalln(2, "a", 3), ExitedWithCode(2),
              std::string("^") + kStamp + "\\[FATAL\\] pid\\[[0-9]+\\] a 3\n$");
}

TEST_F(FatalTest, FatalfFormatsItsMessage) {
  EXPECT_EXIT(Fatalf(7, "cannot read remote config: %s (%d)", "timeout", 3), ExitedWithCode(7),
              "\\[FATAL\\] pid\\[[0-9]+\\] cannot read remote config: timeout \\(3\\)\n$");
}

TEST_F(FatalTest, LineKeepsThePidBelowInfo) {
  EXPECT_EXIT(
      {
        log::SetLevel(log::FATAL);
        Fatalln(4, "bad proxy:", "x");
      },
      ExitedWithCode(4), std::string("^") + kStamp + "\\[FATAL\\] pid\\[[0-9]+\\] bad proxy: x\n$");
}

TEST_F(FatalTest, DisabledLogExitsWithoutALine) {
  EXPECT_EXIT(
      {
        log::SetLevel(log::DISABLED);
        Fatalf(3, "no token");
      },
      ExitedWithCode(3), Not(HasSubstr("no token")));
}

TEST_F(FatalTest, SourceLevelNamesTheCaller) {
  EXPECT_EXIT(
      {
        log::SetLevel(log::SOURCE);
        Fatalln(2, "x");
      },
      ExitedWithCode(2), "fatal_test\\.cc:[0-9]+: \\[FATAL\\] pid\\[[0-9]+\\] x\n$");
}

TEST_F(FatalTest, CatchPanicLogsValueAndStackAndExitsWith125) {
  EXPECT_EXIT(
      {
        try {
          throw kit::Panic("boom");
        } catch (...) {
          CatchPanic(std::current_exception());
        }
      },
      ExitedWithCode(125), "\\[FATAL\\] pid\\[[0-9]+\\] PANIC: boom .*\n$");
  EXPECT_EXIT(
      {
        try {
          throw std::out_of_range("index 9");
        } catch (...) {
          CatchPanic(std::current_exception());
        }
      },
      ExitedWithCode(125), "PANIC: index 9 ");
}

TEST_F(FatalTest, UntrustedTextCannotForgeALine) {
  // A reply or a file name that brings its own line break and a NUL.
  const std::string forged = "x\n2024/01/01 00:00:00 [FATAL] pid[1] forged" + std::string(1, '\0');
  EXPECT_EXIT(Fatalf(4, "bad proxy: %s", forged), ExitedWithCode(4),
              std::string("^") + kStamp +
                  "\\[FATAL\\] pid\\[[0-9]+\\] bad proxy: x\\\\n2024/01/01 00:00:00 \\[FATAL\\] pid\\[1\\] forged"
                  "\\\\x00\n$");
  // The panic's value (a C text: it ends at the NUL) is escaped; its stack keeps its lines.
  EXPECT_EXIT(
      {
        try {
          throw kit::Panic(forged);
        } catch (...) {
          CatchPanic(std::current_exception());
        }
      },
      ExitedWithCode(125),
      AllOf(ContainsRegex("\\[FATAL\\] pid\\[[0-9]+\\] PANIC: x\\\\n2024/01/01 00:00:00 \\[FATAL\\] pid\\[1\\] "
                          "forged "),
            Not(HasSubstr("\n2024/01/01 00:00:00 [FATAL]"))));
}

// A panic that no task catches (a plain task's) ends the process as one of
// the main task does.
TEST_F(FatalTest, AnUncaughtPanicEndsTheProcessAsAPanicOfTheMainTask) {
  struct Case {
    const char* name;
    std::function<void()> run;
    const char* line;
  };
  const Case cases[] = {
      {"a plain task", [] { kit::Go([] { throw kit::Panic("sender broke"); }); },
       "\\[FATAL\\] pid\\[[0-9]+\\] PANIC: sender broke .*\n$"},
      {"terminate without a panic", [] { std::terminate(); },
       "\\[FATAL\\] pid\\[[0-9]+\\] PANIC: terminate called without an active exception .*\n$"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(
        {
          InstallPanicExit();
          c.run();
          // Only the panic ends the process.
          (void)kit::MakeChan<kit::Unit>(0)->RecvFor(testing::kPatience);
          _exit(0);
        },
        ExitedWithCode(125), c.line);
  }
}

TEST_F(FatalTest, CatchPanicWithoutAPanicReturns) {
  CatchPanic(nullptr);
  SUCCEED();
}

TEST_F(FatalTest, WatchdogEndsTheProcessWhenTheLineCannotBeWritten) {
  // Standard error becomes a full pipe nobody reads, so writing the line
  // blocks; the watchdog still ends the process with the code (after 5 s).
  EXPECT_EXIT(
      {
        int p[2];
        if (pipe(p) != 0) _exit(90);
        fcntl(p[1], F_SETFL, O_NONBLOCK);
        char block[4096] = {};
        while (write(p[1], block, sizeof block) > 0) {
        }
        fcntl(p[1], F_SETFL, 0);
        dup2(p[1], 2);
        Fatalln(6, "stuck");
      },
      ExitedWithCode(6), "");
}

}  // namespace
}  // namespace bm::common
