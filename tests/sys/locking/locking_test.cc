#include "sys/locking/locking.h"
#include "support/temp_dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

namespace bm::sys::locking {
namespace {

namespace fs = std::filesystem;

// Each lock is taken in a forked child, so the test process itself never
// holds one and every case starts clean.
class LockingTest : public ::testing::Test {
 protected:
  // Runs fn in a child process and returns the child's pid; fn's result is its exit status.
  static pid_t Spawn(const std::function<int()>& fn) {
    pid_t pid = fork();
    if (pid == 0) {
      alarm(20);  // a child that blocks instead of failing dies of SIGALRM
      _exit(fn());
    }
    return pid;
  }
  // The child's exit status, or -signal when a signal ended it.
  static int Wait(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1000;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  }

  testing::TempDir tmp_{"lockingtest"};
  // Made by the test or by the code under test.
  const fs::path root_ = tmp_ / "root";
};

// Exit statuses of the lock-taking children.
constexpr int kLocked = 0, kHeld = 5, kOther = 1;

int TryLock(const std::string& dir, const std::string& name) {
  kit::Error err = LockProcess(dir, name);
  if (!err) return kLocked;
  return err.message() == "Cannot lock file" ? kHeld : kOther;
}

TEST_F(LockingTest, SecondProcessFailsAtOnceUntilTheHolderExits) {
  const std::string dir = (root_ / "var" / "lock").string();
  int ready[2], release[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(release), 0);
  pid_t holder = Spawn([&] {
    close(ready[0]);
    close(release[1]);
    char status = static_cast<char>(TryLock(dir, "bm-mongo-metrics_7"));
    if (write(ready[1], &status, 1) != 1) return 3;
    char c;
    (void)!read(release[0], &c, 1);  // holds the lock until the test closes the pipe
    return 0;
  });
  close(ready[1]);
  close(release[0]);
  char status = 9;
  ASSERT_EQ(read(ready[0], &status, 1), 1);
  close(ready[0]);
  ASSERT_EQ(status, kLocked);

  EXPECT_EQ(Wait(Spawn([&] { return TryLock(dir, "bm-mongo-metrics_7"); })), kHeld);
  // Another name in the same directory is another lock.
  EXPECT_EQ(Wait(Spawn([&] { return TryLock(dir, "bm-mongo-metrics_8"); })), kLocked);

  close(release[1]);
  EXPECT_EQ(Wait(holder), 0);
  EXPECT_EQ(Wait(Spawn([&] { return TryLock(dir, "bm-mongo-metrics_7"); })), kLocked);

  struct stat st;
  ASSERT_EQ(stat((fs::path(dir) / "bm-mongo-metrics_7").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0400u);
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST_F(LockingTest, AnExistingLockFileIsReusedAsItIs) {
  fs::create_directories(root_);
  const fs::path file = root_ / "agent_1";
  std::ofstream(file) << "keep";
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_EQ(Wait(Spawn([&] { return TryLock(root_.string(), "agent_1"); })), kLocked);
  std::stringstream content;
  content << std::ifstream(file).rdbuf();
  EXPECT_EQ(content.str(), "keep");
  EXPECT_EQ(fs::status(file).permissions(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

TEST_F(LockingTest, OtherFailuresAreReportedAsWhatTheyAre) {
  fs::create_directories(root_);
  // The open fails (no such directory below the lock directory): its own error.
  kit::Error err = LockProcess(root_.string(), "missing/agent_1");
  EXPECT_EQ(err.message(), "open " + (root_ / "missing/agent_1").string() + ": No such file or directory");
  // A lock call that fails for another reason than a holder.
  err = LockFile_NoBlock(-1);
  ASSERT_TRUE(err);
  EXPECT_NE(err.message(), "Cannot lock file");
}

TEST_F(LockingTest, AnUncreatableDirectoryEndsTheProcess) {
  fs::create_directories(root_);
  std::ofstream(root_ / "plainfile") << "x";
  const std::string dir = (root_ / "plainfile" / "lock").string();
  EXPECT_EXIT((void)LockProcess(dir, "agent_1"), ::testing::ExitedWithCode(1),
              "\\[FATAL\\] pid\\[[0-9]+\\] error creating locking directory \\(" + dir + "\\): mkdir .*: Not a directory");
}

}  // namespace
}  // namespace bm::sys::locking
