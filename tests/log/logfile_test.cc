/*
 * Drives a size-limited log writer in a private temporary directory and judges it by the names and
 * sizes of the files it leaves. Time comes from a fake clock that moves only when a test advances
 * it, so the minute stamp in a backup's name is exact. The two numbers in Options are the size
 * limit in bytes and the number of backups to keep; 0 lifts the limit.
 */
#include "log/logfile.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

namespace bm::log::logfile {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class LogfileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = (dir_ / "bm.log").string();
  }
  std::set<std::string> Files() {
    std::set<std::string> out;
    for (auto& e : fs::directory_iterator(dir_.path())) out.insert(e.path().filename().string());
    return out;
  }
  void Touch(const std::string& name) { std::ofstream(dir_ / name) << "x"; }

  testing::TempDir dir_{"logfile"};
  std::string path_;
  // 2024-01-31 23:59:10 UTC
  kit::FakeClock clock_{kit::WallTime(std::chrono::seconds(1706745550))};
};

TEST_F(LogfileTest, RotationsInOneMinuteGetIndexesThenANewStamp) {
  auto w = New(path_, Options{10, 0}, clock_);
  ASSERT_TRUE(w.ok()) << w.error().message();
  // The first write fills the empty file to its 10 bytes; each of the next three finds it full and
  // rotates it first, which gives the bare stamp, then .1, then .2.
  for (int i = 0; i < 4; i++) ASSERT_FALSE((*w)->Write("0123456789"));  // each write fills the file
  EXPECT_EQ(Files(), (std::set<std::string>{"bm.log", "bm.log.20240131.2359", "bm.log.20240131.2359.1",
                                            "bm.log.20240131.2359.2"}));
  clock_.Advance(1min);
  ASSERT_FALSE((*w)->Write("0123456789"));
  EXPECT_TRUE(Files().count("bm.log.20240201.0000"));
  EXPECT_EQ(fs::file_size(path_), 10u);
}

TEST_F(LogfileTest, RestartInSameMinuteContinuesTheIndex) {
  Touch("bm.log.20240131.2359");
  Touch("bm.log.20240131.2359.1");
  Touch("bm.log");
  auto w = New(path_, Options{1, 0}, clock_);
  ASSERT_TRUE(w.ok());
  // Touch left one byte in bm.log, which already meets the limit of 1, so this write has to
  // rotate.
  ASSERT_FALSE((*w)->Write("ab"));
  EXPECT_TRUE(Files().count("bm.log.20240131.2359.2"));
}

TEST_F(LogfileTest, PrunesToMaxBackups) {
  for (int i = 0; i < 7; i++) Touch("bm.log.2023010" + std::to_string(i + 1) + ".1200");
  Touch("bm.log.notabackup");
  auto w = New(path_, Options{5, 5}, clock_);
  ASSERT_TRUE(w.ok());
  // Six bytes exceed the limit of 5, so even a new log is rotated, making an eighth dated backup.
  // The newest five stay: 2024, then 7 to 4 January 2023.
  ASSERT_FALSE((*w)->Write("123456"));
  auto backups = (*w)->ListBackups();
  ASSERT_EQ(backups.size(), 5u);
  EXPECT_EQ(backups[0].stamp, "20240131.2359");
  EXPECT_EQ(backups[4].stamp, "20230104.1200");
  EXPECT_TRUE(Files().count("bm.log.notabackup"));

  auto one = New((dir_ / "one.log").string(), Options{1, 1}, clock_);
  ASSERT_FALSE((*one)->Write("ab"));
  clock_.Advance(2min);
  ASSERT_FALSE((*one)->Write("cd"));
  EXPECT_EQ((*one)->ListBackups().size(), 1u);
}

TEST_F(LogfileTest, ZeroMaxSizeNeverRotatesAndRemovedFileIsRecreated) {
  auto w = New(path_, Options{0, 0}, clock_);
  ASSERT_TRUE(w.ok());
  for (int i = 0; i < 100; i++) ASSERT_FALSE((*w)->Write("0123456789"));
  EXPECT_EQ(Files().size(), 1u);
  fs::remove(path_);
  ASSERT_FALSE((*w)->Write("new"));
  EXPECT_EQ(fs::file_size(path_), 3u);
  // Mode 0640: others get no access.
  EXPECT_EQ(fs::status(path_).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

TEST_F(LogfileTest, UnopenablePathIsAnError) {
  auto w = New((dir_ / "missing" / "x.log").string(), Options{}, clock_);
  ASSERT_FALSE(w.ok());
  EXPECT_NE(w.error().message().find("x.log"), std::string::npos);
}

}  // namespace
}  // namespace bm::log::logfile
