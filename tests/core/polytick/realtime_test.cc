// Real ticks, on the real clocks, come on whole seconds. How late after its
// second a tick comes depends on how busy the machine is: that is measured by
// the polytick benchmark, not asserted here.
#include <gtest/gtest.h>

#include <vector>

#include "core/polytick/polytick.h"
#include "support/wait_until.h"

namespace bm::core::polytick {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(TickerRealTimeTest, TicksComeNoEarlierThanTheWholeSecondsTheyAreDueAt) {
  const kit::WallTime before = std::chrono::system_clock::now();
  auto t = Ticker::New(seconds(1), seconds(1));
  ASSERT_TRUE(t.ok());
  auto sub = (*t)->Subscribe("w");
  auto& ch = sub->C();
  // The ticker aligns on the first whole second after it started and ticks a
  // period later, and a second after that: at the earliest, the second after
  // next of `before`, then the one after. A ticker that ignored the alignment
  // would tick a whole number of seconds after its start, before those
  // seconds (unless it started on a whole second). The wall clock may be
  // slewed against the monotonic one that times the wait, by far less than
  // the allowance.
  const milliseconds slew(10);
  kit::WallTime due = std::chrono::floor<seconds>(before) + seconds(2);
  std::vector<Tick> ticks;
  for (int i = 0; i < 2; i++) {
    auto tick = ch.RecvFor(testing::kPatience);
    ASSERT_TRUE(tick) << "no tick " << i;
    EXPECT_GE(*tick + slew, due) << "tick " << i << " came early";
    EXPECT_LE(*tick, std::chrono::system_clock::now());
    ticks.push_back(*tick);
    due += seconds(1);
  }
  EXPECT_GT(ticks[1], ticks[0]);
}

}  // namespace
}  // namespace bm::core::polytick
