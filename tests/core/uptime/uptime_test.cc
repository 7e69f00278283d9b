/*
 * Checks that uptime counts whole seconds and never reads 0: below two seconds, even for a
 * negative span, it is 1.
 */
#include "core/uptime/uptime.h"

#include <gtest/gtest.h>

namespace bm::core::uptime {
namespace {

TEST(UptimeTest, ReadsOneForTheFirstTwoSecondsThenWholeSeconds) {
  kit::MonoTime start{};
  using std::chrono::milliseconds;
  // 61500 ms gives 61, as the fraction is cut off.
  const std::pair<int, uint32_t> cases[] = {{0, 1},    {999, 1},  {1000, 1},   {1999, 1},
                                            {2000, 2}, {2999, 2}, {61500, 61}, {-5, 1}};
  for (auto [ms, want] : cases) EXPECT_EQ(SecondsBetween(start, start + milliseconds(ms)), want) << ms;
}

TEST(UptimeTest, ProcessUptimeStartsAtOne) {
  uint32_t now = UptimeSeconds();
  EXPECT_GE(now, 1u);
  EXPECT_LE(now, 600u);  // the test process is young
}

}  // namespace
}  // namespace bm::core::uptime
