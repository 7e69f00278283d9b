// Real ticks land on whole seconds. Runs alone: it measures real time.
#include <gtest/gtest.h>

#include <vector>

#include "core/polytick/polytick.h"

namespace bm::core::polytick {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(TickerRealTimeTest, TicksLandOnWholeSeconds) {
  auto t = Ticker::New(seconds(1), seconds(1));
  ASSERT_TRUE(t.ok());
  auto sub = (*t)->Subscribe("w");
  auto& ch = sub->C();
  std::vector<Tick> ticks;
  for (int i = 0; i < 2; i++) {
    auto tick = ch.RecvFor(seconds(3));
    ASSERT_TRUE(tick);
    auto received = std::chrono::system_clock::now();
    for (kit::WallTime w : {*tick, received}) {
      auto sub_second = w.time_since_epoch() % seconds(1);
      EXPECT_LT(sub_second, milliseconds(50));
    }
    ticks.push_back(*tick);
  }
  EXPECT_EQ(std::chrono::round<seconds>(ticks[1] - ticks[0]), seconds(1));
}

}  // namespace
}  // namespace bm::core::polytick
