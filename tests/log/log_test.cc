#include "log/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "kit/panic.h"
#include "support/temp_dir.h"

namespace bm::log {
namespace {

namespace fs = std::filesystem;

// Sends the logger to a fresh file for the test and reads back what was written.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(UseLogfile((dir_ / "agent.log").string())); }
  void TearDown() override {
    UseStderr();
    SetLevel(INFO);
  }
  std::string Read() {
    std::ifstream in(dir_ / "agent.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  testing::TempDir dir_{"logtest"};
};

const std::string kStamp = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";

TEST_F(LogTest, LineLayoutCarriesPidFromInfoUp) {
  SetLevel(INFO);
  Printf("checkin %s", "OK");
  Warnln("a", 1);
  Debugf("hidden");
  std::string pid = std::to_string(getpid());
  std::regex want(kStamp + R"(\[INFO\] pid\[)" + pid + R"(\] checkin OK\n)" + kStamp + R"(\[WARN\] pid\[)" + pid +
                  R"(\] a 1\n)");
  EXPECT_TRUE(std::regex_match(Read(), want)) << Read();
}

TEST_F(LogTest, BelowInfoTheLineHasNoPidAndInfoIsSuppressed) {
  SetLevel(WARN);
  Warnf("disk %d%%", 91);
  Println("suppressed");
  EXPECT_TRUE(std::regex_match(Read(), std::regex(kStamp + R"(\[WARN\] disk 91%\n)"))) << Read();
}

TEST_F(LogTest, GatesPerLevel) {
  struct Case {
    int level;
    bool debug, info, warn, error_write, verbose_write;
  } cases[] = {
      {0, false, false, false, false, false}, {2, false, false, false, true, false},
      {3, false, false, true, true, false},   {5, false, true, true, true, true},
      {6, true, true, true, true, true},
  };
  for (const auto& c : cases) {
    SetLevel(c.level);
    fs::remove(dir_ / "agent.log");
    Debug("d");
    Print("i");
    Warn("w");
    Write(ERROR, "e");
    Write(VERBOSE, "v");
    std::string out = Read();
    EXPECT_EQ(out.find("[DEBUG] ") != std::string::npos, c.debug) << c.level;
    EXPECT_EQ(out.find("[INFO] ") != std::string::npos, c.info) << c.level;
    EXPECT_EQ(out.find("[WARN] ") != std::string::npos, c.warn) << c.level;
    EXPECT_EQ(out.find("[ERROR] ") != std::string::npos, c.error_write) << c.level;
    EXPECT_EQ(out.find("[VERBOSE] ") != std::string::npos, c.verbose_write) << c.level;
  }
}

TEST_F(LogTest, SourceLevelAddsFileAndLineUntilLowered) {
  SetLevel(12);  // clamped to SOURCE
  EXPECT_EQ(Level(), DEBUG);
  const int line = __LINE__ + 1;  // the caller's line, not the logger's
  Debugf("here");
  SetLevel(DEBUG);
  Debugf("there");
  std::string out = Read();
  EXPECT_TRUE(std::regex_search(
      out, std::regex(kStamp + "log_test\\.cc:" + std::to_string(line) + R"(: \[DEBUG\] pid\[\d+\] here)")))
      << out;
  EXPECT_TRUE(std::regex_search(out, std::regex(kStamp + R"(\[DEBUG\] pid\[\d+\] there)"))) << out;
  SetLevel(-3);
  EXPECT_EQ(Level(), DISABLED);
}

TEST_F(LogTest, TheLevelMayChangeWhileOtherThreadsLog) {
  // A data race only a thread sanitizer reports; here it must at least keep
  // every line whole.
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    while (!stop) Warnf("line");
  });
  for (int i = 0; i < 200; i++) SetLevel(i % 2 ? WARN : INFO);
  stop = true;
  writer.join();
  std::istringstream lines(Read());
  for (std::string line; std::getline(lines, line);) ASSERT_TRUE(line.ends_with("] line")) << line;
}

TEST_F(LogTest, PanicRaisesEvenWhenNothingIsWritten) {
  SetLevel(FATAL);
  try {
    Panicf("bad %d", 7);
    FAIL();
  } catch (const kit::Panic& p) {
    EXPECT_STREQ(p.what(), "bad 7");
  }
  EXPECT_EQ(Read(), "");
}

TEST(LogDeathTest, FatalExitsWithOneEvenWhenDisabled) {
  EXPECT_EXIT(
      {
        SetLevel(DISABLED);
        Fatalln("gone");
      },
      ::testing::ExitedWithCode(1), "^$");
  EXPECT_EXIT(Fatalf("host-id flag required."), ::testing::ExitedWithCode(1),
              "FATAL. pid.*host-id flag required");
}

TEST(LogTest2, NamesAndSyslog) {
  EXPECT_EQ(LevelName(4), "INFO");
  EXPECT_EQ(LevelName(7), "SOURCE");
  EXPECT_EQ(LevelName(8), "");
  EXPECT_EQ(UseSyslog("x").message(), "syslog unsupported");
}

}  // namespace
}  // namespace bm::log
