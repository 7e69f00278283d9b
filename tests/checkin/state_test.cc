/*
 * Checks how check-in words become the stored status of a task. The tests drive a Table on a fake
 * clock, either by task name through Update and Get or through the handle that Start returns. A
 * report on a handle changes the table entry first and then calls the subscriber. An exit closes
 * the handle for good: later reports return an error and leave the entry alone. ExitGuard makes
 * that exit at the end of a scope, also while an exception unwinds.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "checkin/checkin.h"

namespace bm::checkin {
namespace {

using std::chrono::seconds;

class StateTest : public ::testing::Test {
 protected:
  kit::FakeClock clock_{kit::WallTime(seconds(1700000000))};
  Table table_{clock_};
};

TEST_F(StateTest, ExitIsStoredByWhatCameBefore) {
  struct Case {
    std::vector<std::string_view> before;
    std::string_view stored;
  };
  // The last word before the exit decides: after Warn and then OK the exit is stored as ExitedOK.
  // A word the table doesn't know counts as a failure.
  const Case cases[] = {
      {{}, kExitedOK},
      {{kStarted}, kExitedOK},
      {{kOK}, kExitedOK},
      {{kExitedOK}, kExitedOK},
      {{kWarn}, kExitedWarn},
      {{kExitedWarn}, kExitedWarn},
      {{kError}, kExited},
      {{kUnfinished}, kExited},
      {{kTimeout}, kExited},
      {{kError, kExited}, kExited},
      {{"Something"}, kExited},
      {{kWarn, kOK}, kExitedOK},
  };
  int i = 0;
  for (const Case& c : cases) {
    // The cases share one table, so each gets a name of its own and starts without an entry.
    std::string name = "task" + std::to_string(i++);
    for (auto w : c.before) table_.Update(name, w, "");
    EXPECT_EQ(table_.Update(name, kExited, ""), c.stored) << name;
    EXPECT_EQ(table_.Get(name), c.stored) << name;
  }
  EXPECT_EQ(table_.Get("never"), "");
}

TEST_F(StateTest, ReportsReachTableAndSubscriber) {
  auto st = table_.Start("getStatus");
  EXPECT_EQ(st->Get(), "Started");
  EXPECT_EQ(st->Name(), "getStatus");
  std::vector<std::string> seen;
  // Reading the entry inside the callback shows that the table already holds the new event when
  // the subscriber runs.
  st->Subscribe([&](const std::string& w) { seen.push_back(w + ":" + table_.Tasks()[0].event); });

  clock_.Advance(seconds(5));
  EXPECT_FALSE(st->Warn("slow"));
  EXPECT_FALSE(st->Error("boom"));
  EXPECT_FALSE(st->Unfinished("no creds"));
  // A false condition is reported as Error with an empty event, a true one as OK.
  EXPECT_FALSE(st->CondOk(false));
  EXPECT_FALSE(st->CondOk(true));
  EXPECT_FALSE(st->Ok());
  EXPECT_FALSE(st->Exit());
  EXPECT_THAT(seen, ::testing::ElementsAre("Warn:slow", "Error:boom", "Unfinished:no creds", "Error:", "OK:", "OK:",
                                         "ExitedOK:"));
  auto tasks = table_.Tasks();
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].status, "ExitedOK");
  // The stamp is that of the last report, 1700000000 + 5, not that of the start.
  EXPECT_EQ(tasks[0].ts, 1700000005u);
}

TEST_F(StateTest, ReportAfterExitIsAnErrorAndChangesNothing) {
  auto st = table_.Start("sendEvents");
  int calls = 0;
  st->Subscribe([&](const std::string&) { calls++; });
  EXPECT_FALSE(st->Warn("x"));
  EXPECT_FALSE(st->Exit());
  kit::Error err = st->Ok();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "checkin OK for exited sendEvents");
  EXPECT_EQ(st->Exit().message(), "checkin Exited for exited sendEvents");
  EXPECT_EQ(st->Get(), "ExitedWarn");
  // Two calls, for Warn and the first Exit: refused reports don't reach the subscriber.
  EXPECT_EQ(calls, 2);
}

TEST_F(StateTest, GuardDuringUnwindingRecordsErrorThenExited) {
  auto st = table_.Start("getVariables");
  std::vector<std::string> seen;
  st->Subscribe([&](const std::string& w) { seen.push_back(w); });
  try {
    ExitGuard guard(st);
    EXPECT_FALSE(st->Ok());
    throw std::runtime_error("worker failed");
  } catch (const std::runtime_error&) {
  }
  // The guard reports Error before it exits. With OK still the last word, the exit would be stored
  // as ExitedOK.
  EXPECT_THAT(seen, ::testing::ElementsAre("OK", "Error", "Exited"));
  EXPECT_EQ(st->Get(), "Exited");
}

TEST_F(StateTest, GuardAfterExitDuringUnwindingNeitherThrowsNorChangesEntry) {
  auto st = table_.Start("link");
  EXPECT_FALSE(st->Exit());
  // A second exception leaving the guard during unwinding would end the process through
  // std::terminate.
  EXPECT_THROW(
      {
        ExitGuard guard(st);
        throw std::runtime_error("late failure");
      },
      std::runtime_error);
  EXPECT_EQ(st->Get(), "ExitedOK");
}

TEST_F(StateTest, GuardSwallowsSubscriberFailure) {
  auto st = table_.Start("features");
  st->Subscribe([](const std::string& w) {
    if (w == "ExitedOK") throw std::runtime_error("subscriber broke");
  });
  { ExitGuard guard(st); }
  EXPECT_EQ(st->Get(), "ExitedOK");
}

TEST_F(StateTest, NewStartResetsEntryAndGivesFreshHandle) {
  auto first = table_.Start("getStatus");
  ASSERT_FALSE(first->Error("x"));
  ASSERT_FALSE(first->Exit());
  auto second = table_.Start("getStatus");
  EXPECT_EQ(second->Get(), "Started");
  EXPECT_FALSE(second->Ok());
  EXPECT_EQ(table_.Tasks().size(), 1u);
  EXPECT_TRUE(first->Ok());  // the old handle stays exited
  EXPECT_EQ(second->Get(), "OK");
}

}  // namespace
}  // namespace bm::checkin
