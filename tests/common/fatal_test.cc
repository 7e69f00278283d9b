#include "common/fatal.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>

#include "kit/panic.h"
#include "kit/task.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"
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

// A panic that no task catches (a plain task's, or anything else that reaches
// std::terminate) writes the FATAL line and ends the process with status 2,
// not 125: that is for a panic of the main task. The log is standard error
// here, and the line already holds the value and the stack: they are not
// written a second time.
TEST_F(FatalTest, AnUncaughtPanicLogsItsLineAndEndsWithStatusTwo) {
  struct Case {
    const char* name;
    std::function<void()> run;
    const char* value;
  };
  const Case cases[] = {
      {"a plain task", [] { kit::Go([] { throw kit::Panic("sender broke"); }); }, "sender broke"},
      {"terminate without a panic", [] { std::terminate(); }, "terminate called without an active exception"},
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
        ExitedWithCode(2),
        AllOf(ContainsRegex(std::string("\\[FATAL\\] pid\\[[0-9]+\\] PANIC: ") + c.value + " \t.*\n$"),
              Not(HasSubstr(std::string("panic: ") + c.value))));
  }
}

// How a panic ends the process, seen from outside, with the log in each of
// its places. The panic's value brings a line break (escaped wherever it is
// written); the stack's lines begin with a tab.
TEST(PanicExitTest, EachPanicEndsWithItsStatusAndItsReportWhereTheOperatorLooks) {
  testing::TempDir dir("panic-exit");
  const std::string file = (dir / "agent.log").string();
  // Patterns: the values as escaped (a backslash and "n"); a stack of one or
  // more lines; the FATAL line, which ends with a line of its own after the
  // stack; and an uncaught panic's own report.
  const std::string plain = R"(sender broke\\nforged)";
  const std::string in_main = R"(main broke\\nforged)";
  const std::string stack = "\t[^\n]*\n(\t[^\n]*\n)*";
  auto fatal_line = [&](const std::string& value) {
    return std::string("^") + kStamp + R"(\[FATAL\] pid\[[0-9]+\] PANIC: )" + value + " " + stack + "\n$";
  };
  auto report = [&](const std::string& value) { return "^panic: " + value + "\n\n" + stack + "$"; };
  struct Case {
    std::string where;
    std::string log;
    int status;
    std::string err;       // standard error, whole
    std::string log_file;  // the log file, whole; "" when there is none
  };
  const Case cases[] = {
      // The log file says why; standard error has the uncaught panic's report.
      {"plain-task", file, 2, report(plain), fatal_line(plain)},
      // Standard error is the log: the FATAL line there is the one report.
      {"plain-task", "stderr", 2, fatal_line(plain), ""},
      // No line at all: standard error still has the report.
      {"plain-task", "disabled", 2, report(plain), ""},
      // The main task's panic: the FATAL line and 125, nothing more.
      {"main-task", "stderr", 125, fatal_line(in_main), ""},
      {"main-task", file, 125, "^$", fatal_line(in_main)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where + ", log " + c.log);
    std::filesystem::remove(file);
    auto r = testing::RunProcess(PANIC_PROBE, {c.where, c.log}, {}, testing::kPatience);
    EXPECT_EQ(r.exit_code, c.status) << r.err;
    EXPECT_TRUE(std::regex_search(r.err, std::regex(c.err))) << r.err;
    std::ifstream in(file);
    const std::string logged((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (c.log_file.empty()) {
      EXPECT_FALSE(std::filesystem::exists(file));
    } else {
      EXPECT_TRUE(std::regex_search(logged, std::regex(c.log_file))) << logged;
    }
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
