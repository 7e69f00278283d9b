/*
 * Checks when ErrLogger writes a line and what Update returns: true for an error of a new kind,
 * false for a repeat, a success or an empty kind. The kind of an error is its code if it has one,
 * otherwise its message. The fixture points the logger at a temporary file and reads it back
 * without the parts that vary, while a fake clock decides whether the interval has passed.
 * AtomicBool has a short test at the end.
 */
#include "common/errlogger.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/atomicbool.h"
#include "log/log.h"
#include "support/temp_dir.h"

namespace bm::common {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;
using std::chrono::minutes;
using std::chrono::seconds;

// Sends the logger to a file of the test's own and reads the lines back.
class ErrLoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(log::UseLogfile((dir_ / "agent.log").string()));
  }
  void TearDown() override {
    // The logger outlives the test, so its target and level are put back for whatever runs next.
    log::UseStderr();
    log::SetLevel(log::INFO);
  }
  // The lines written so far, without their time stamps and pids.
  std::vector<std::string> Logged() {
    std::ifstream in(dir_ / "agent.log");
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) {
      // The first bracket opens the level label, so the time stamp before it is dropped. A line
      // without one would make substr throw.
      size_t label = line.find('[');
      std::string rest = line.substr(label);
      size_t pid = rest.find(" pid[");
      // In "[WARN] pid[42] x" the pid part starts at 6 and "] " is found at 13, so 13 + 1 - 6 = 8
      // characters go and "[WARN] x" is left.
      if (pid != std::string::npos) rest.erase(pid, rest.find("] ", pid + 1) + 1 - pid);
      out.push_back(rest);
    }
    return out;
  }

  kit::FakeClock clock_{kit::WallTime(seconds(1700000000))};
  testing::TempDir dir_{"errloggertest"};
};



TEST_F(ErrLoggerTest, RepeatsAreLoggedOncePerInterval) {
  ErrLogger el("getStatus:", minutes(5), true, clock_);
  kit::Error e("connection refused");
  EXPECT_TRUE(el.Update(e));
  clock_.Advance(seconds(20));
  EXPECT_FALSE(el.Update(e));
  clock_.Advance(seconds(20));
  EXPECT_FALSE(el.Update(e));
  EXPECT_EQ(Logged(), (Lines{"[WARN] getStatus: connection refused"}));
  // 20 + 20 + 260 seconds make exactly five minutes, which is enough for a second line. Update
  // still returns false, because the kind is not new.
  clock_.Advance(minutes(5) - seconds(40));
  EXPECT_FALSE(el.Update(e));
  EXPECT_EQ(Logged().size(), 2u);
  clock_.Advance(seconds(1));
  EXPECT_FALSE(el.Update(e));  // the interval counts from the second line
  EXPECT_EQ(Logged().size(), 2u);
}

TEST_F(ErrLoggerTest, ASuccessForgetsTheKindUnlessSticky) {
  kit::Error a("A");
  ErrLogger loose("", minutes(5), false, clock_);
  EXPECT_TRUE(loose.Update(a));
  EXPECT_FALSE(loose.Update(kit::Error()));
  // No time has passed, yet the line is written again: after a success the error counts as new.
  EXPECT_TRUE(loose.Update(a));
  EXPECT_EQ(Logged(), (Lines{"[WARN] A", "[WARN] A"}));

  ErrLogger sticky("ConnectToDB:", minutes(10), true, clock_);
  EXPECT_TRUE(sticky.Update(a));
  EXPECT_FALSE(sticky.Update(kit::Error()));
  EXPECT_FALSE(sticky.Update(a));
  // Two lines from the loose logger and one from the sticky one.
  EXPECT_EQ(Logged().size(), 3u);
  // A different kind is new, even for a sticky logger.
  EXPECT_TRUE(sticky.Update(kit::Error("B")));
  EXPECT_EQ(Logged().back(), "[WARN] ConnectToDB: B");
}

TEST_F(ErrLoggerTest, ZeroIntervalLogsEveryRepeatAtDebug) {
  // Repeats go out at DEBUG here and would be dropped at INFO.
  log::SetLevel(log::DEBUG);
  ErrLogger el("x:", kit::Duration::zero(), true, clock_);
  EXPECT_TRUE(el.Update(kit::Error("e")));
  EXPECT_FALSE(el.Update(kit::Error("e")));
  EXPECT_FALSE(el.Update(kit::Error("e")));
  EXPECT_EQ(Logged(), (Lines{"[WARN] x: e", "[DEBUG] x: e", "[DEBUG] x: e"}));
}

TEST_F(ErrLoggerTest, ErrorsWithOneCodeAreOneKind) {
  ErrLogger el("", minutes(5), true, clock_);
  EXPECT_TRUE(el.Update(kit::Error("not authorized on admin", 13)));
  // Another text with the same code is a repeat, while the first text with code 18 is new.
  EXPECT_FALSE(el.Update(kit::Error("not authorized on config", 13)));
  EXPECT_TRUE(el.Update(kit::Error("not authorized on admin", 18)));
  EXPECT_EQ(GetErrorCode(kit::Error("m", 13)), "13");
  EXPECT_EQ(GetErrorCode(kit::Error("m")), "m");
  EXPECT_EQ(GetErrorCode(kit::Error()), "");
}

TEST_F(ErrLoggerTest, AnErrorWithAnEmptyKindIsNeverNewButStillLogged) {
  ErrLogger el("p:", minutes(5), false, clock_);
  EXPECT_FALSE(el.Update(kit::Error("")));
  EXPECT_FALSE(el.Update(kit::Error("")));
  EXPECT_EQ(Logged(), (Lines{"[WARN] p: "}));
}

TEST(AtomicBoolTest, SetGivesThePreviousValue) {
  AtomicBool b(false);
  EXPECT_FALSE(b.Set(true));
  EXPECT_TRUE(b.Set(true));
  EXPECT_TRUE(b.Get());
  EXPECT_TRUE(b.Set(false));
  EXPECT_FALSE(b.Get());
  EXPECT_TRUE(AtomicBool(true).Get());
}

}  // namespace
}  // namespace bm::common
