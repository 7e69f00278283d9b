#include "kit/task.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>
#include <string>

#include "kit/panic.h"
#include "support/wait_until.h"

namespace bm::kit {
namespace {

using namespace std::chrono_literals;

// What the body threw, as the owner sees it after Join.
std::string JoinAndDescribe(Task& t) {
  try {
    t.Join();
  } catch (...) {
    return DescribeException(std::current_exception()).value;
  }
  return "(no panic)";
}

TEST(TaskTest, JoinRethrowsTheBodysPanicOnTheOwnerOnce) {
  struct Case {
    const char* name;
    std::function<void()> body;
    const char* seen;
  };
  const Case cases[] = {
      {"panic", [] { throw Panic("worker broke"); }, "worker broke"},
      {"standard exception", [] { throw std::out_of_range("index 9"); }, "index 9"},
      {"anything thrown", [] { throw 7; }, "unknown exception"},
      {"normal return", [] {}, "(no panic)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Task t(c.body);
    EXPECT_TRUE(t.Joinable());
    EXPECT_EQ(JoinAndDescribe(t), c.seen);
    EXPECT_FALSE(t.Joinable());
    EXPECT_EQ(JoinAndDescribe(t), "(no panic)") << "a panic is handed over once";
  }
}

// The owner waits for its own input and for the task at once, as the explain
// router does: a panic of the task wakes it even though no input comes.
TEST(TaskTest, DoneWakesAnOwnerThatWaitsForOtherThingsToo) {
  auto input = MakeChan<int>(0);
  auto go = MakeChan<Unit>(0);
  Task t([go] {
    go->Recv();
    throw Panic("worker broke");
  });
  RecvStatus status = RecvStatus::kValue;
  (void)t.Done().TryRecv(&status);
  EXPECT_EQ(status, RecvStatus::kEmpty) << "done before the body ended";
  go->Close();

  bool task_ended = false;
  Select sel;
  sel.Recv<int>(*input);
  sel.Recv<Unit>(t.Done(), [&](std::optional<Unit>) { task_ended = true; });
  ASSERT_GE(sel.WaitFor(testing::kPatience), 0) << "the task's end never woke the owner";
  EXPECT_TRUE(task_ended);
  EXPECT_EQ(JoinAndDescribe(t), "worker broke");
}

TEST(TaskTest, AnOwnerUnwindingFromItsOwnPanicKeepsIt) {
  try {
    Task t([] { throw Panic("worker broke"); });
    RecvStatus status = RecvStatus::kValue;
    (void)t.Done().RecvFor(testing::kPatience, &status);
    ASSERT_EQ(status, RecvStatus::kClosed) << "the task never ended";
    throw Panic("owner broke");
  } catch (const Panic& p) {
    EXPECT_STREQ(p.what(), "owner broke");
  }
}

TEST(TaskTest, AssigningWaitsForTheTaskItReplaces) {
  Task t;
  EXPECT_FALSE(t.Joinable());
  t.Join();  // nothing started: nothing to wait for
  auto gate = MakeChan<Unit>(0);
  std::atomic<bool> first_ended{false};
  t = Task([&] {
    gate->Recv();
    first_ended = true;
  });
  // The new task lets the old one end; the assignment returns after it has.
  t = Task([&] { gate->Close(); });
  EXPECT_TRUE(first_ended.load());
  t.Join();
}

// Every case runs in a child process, whose terminate handler stands in for
// the program's: it names the panic and exits with 3.
class TaskDeathTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
  static void CatchUncaught() {
    std::set_terminate([] {
      std::string line = "ended by: " + DescribeException(std::current_exception()).value + "\n";
      (void)!write(2, line.data(), line.size());
      _exit(3);
    });
  }
};

TEST_F(TaskDeathTest, APanicThatNoOwnerTakesEndsTheProcess) {
  struct Case {
    const char* name;
    std::function<void()> run;
    const char* seen;
  };
  // The owner waits far longer than any body takes; only the panic ends it.
  auto wait_long = [] { (void)MakeChan<Unit>(0)->RecvFor(testing::kPatience); };
  const Case cases[] = {
      {"a plain task, detached",
       [&] {
         Go([] { throw Panic("ticker broke"); });
         wait_long();
       },
       "ended by: ticker broke"},
      {"a plain task its owner would join later",
       [&] {
         Task t([] { throw Panic("sender broke"); }, Task::Panics::EndProcess);
         wait_long();
       },
       "ended by: sender broke"},
      {"a kept panic the owner never took",
       [] {
         Task t([] { throw Panic("forgotten"); });
         (void)t.Done().RecvFor(testing::kPatience);
       },
       "ended by: forgotten"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(
        {
          CatchUncaught();
          c.run();
          _exit(0);
        },
        ::testing::ExitedWithCode(3), c.seen);
  }
}

}  // namespace
}  // namespace bm::kit
