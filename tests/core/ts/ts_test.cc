/*
 * Checks the 32-bit count of seconds taken from a clock, and the pick of a pseudo-random second in
 * a window that starts at a multiple of the interval. The pick depends on the window, the interval
 * and the salt, not on the moment within the window at which it is asked for.
 */
#include "core/ts/ts.h"

#include <gtest/gtest.h>

#include <set>

namespace bm::core::ts {
namespace {

TEST(TsTest, NowIsTheClockInWholeSecondsAndTimeGoesBack) {
  kit::FakeClock clock(kit::WallTime(std::chrono::milliseconds(1600000000999)));
  EXPECT_EQ(Now(clock), 1600000000u);
  EXPECT_EQ(Time(1600000000), kit::WallTime(std::chrono::seconds(1600000000)));
}

TEST(TsTest, NowTruncatesTo32Bits) {
  kit::FakeClock clock(kit::WallTime(std::chrono::seconds((uint64_t{1} << 32) + 5)));
  EXPECT_EQ(Now(clock), 5u);
}

// Expected seconds computed independently: window start + (first 4 bytes of
// MD5 of the big-endian key) mod interval.
TEST(TsTest, RandomlyWithinPicksTheSameSecondForTheWholeWindow) {
  // For 1600000000 and interval 60 the window runs from 1599999960 to 1600000019, and salt 7 gives
  // offset 58. A pick may lie before the time passed in, as 1599999961 does.
  EXPECT_EQ(RandomlyWithin(1599999960, 60, 7), 1600000018u);
  EXPECT_EQ(RandomlyWithin(1600000000, 60, 7), 1600000018u);
  EXPECT_EQ(RandomlyWithin(1600000019, 60, 7), 1600000018u);
  EXPECT_EQ(RandomlyWithin(1600000000, 60), 1599999961u);
  EXPECT_EQ(RandomlyWithin(1600000000, 60, 8), 1599999994u);
  EXPECT_EQ(RandomlyWithin(1600000000, 3600, 123456789), 1600001298u);
  EXPECT_EQ(RandomlyWithinNext(1599999960, 60, 7), 1600000018u);
}

TEST(TsTest, ArithmeticWrapsAt32Bits) {
  // Window start 4294967280 plus salt 5 plus an offset of 39 wraps to 23.
  EXPECT_EQ(RandomlyWithin(0xffffffffu, 60, 5), 23u);
}

TEST(TsTest, SaltsSpreadOverTheWindowAndStayInside) {
  std::set<Ts> seconds;
  for (uint32_t salt = 0; salt < 200; salt++) {
    Ts t = RandomlyWithin(1600000000, 60, salt);
    ASSERT_GE(t, 1599999960u);
    ASSERT_LT(t, 1600000020u);
    seconds.insert(t);
  }
  // 200 evenly spread picks would hit about 58 of the 60 seconds.
  EXPECT_GT(seconds.size(), 40u);
}

TEST(TsTest, ZeroIntervalIsTakenAsOne) {
  // An interval of 0 would mean a division by zero; with 1 the offset can only be 0.
  EXPECT_EQ(RandomlyWithin(1600000000, 0, 3), 1600000000u);
  EXPECT_EQ(RandomlyWithinNext(1600000000, 0), 1600000000u);
}

}  // namespace
}  // namespace bm::core::ts
