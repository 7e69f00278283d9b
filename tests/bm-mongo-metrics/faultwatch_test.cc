#include "bm-mongo-metrics/faultwatch.h"

#include <gtest/gtest.h>

#include <thread>

#include "checkin/checkin.h"
#include "support/log_capture.h"
#include "support/chan_within.h"
#include "support/wait_until.h"

namespace bm::bm_mongo_metrics {
namespace {

using namespace std::chrono_literals;

class FaultWatchTest : public ::testing::Test {
 protected:
  FaultWatchTest() {
    task_ = std::thread([this] { WatchFaults(state, *faults, *ticks, 15s); });
  }
  ~FaultWatchTest() override { Finish(); }

  // Hand-over channels: a send returns once the watch has taken the value,
  // and so has finished with the one before. Repeating a tick therefore
  // reads the state that tick left.
  void Tick(int second) { EXPECT_TRUE(testing::SendWithin(*ticks, t0 + std::chrono::seconds(second))); }
  void Fault() { EXPECT_TRUE(testing::SendWithin(*faults, api_client::Event{})); }
  void Finish() {
    ticks->Close();
    if (task_.joinable()) task_.join();
  }
  int EndedLines() {
    std::string text = log_.Text();
    int n = 0;
    for (size_t at = text.find("fault high-alert period ended"); at != std::string::npos;
         at = text.find("fault high-alert period ended", at + 1)) {
      ++n;
    }
    return n;
  }

  const kit::WallTime t0 = kit::WallTime(std::chrono::seconds(1700000000));
  FaultWatchState state;
  kit::ChanPtr<api_client::Event> faults = kit::MakeChan<api_client::Event>(0);
  kit::ChanPtr<core::polytick::Tick> ticks = kit::MakeChan<core::polytick::Tick>(0);
  testing::LogCapture log_;
  std::thread task_;
};

TEST_F(FaultWatchTest, HighAlertLastsFaultDurationFromTheTickBeforeTheFault) {
  Tick(0);
  Fault();
  Tick(1);
  Tick(1);
  EXPECT_TRUE(state.high_alert.Get());
  Tick(15);  // exactly fault-duration after the fault's tick: still within
  Tick(15);
  EXPECT_TRUE(state.high_alert.Get());
  Tick(16);
  Tick(17);
  Finish();
  EXPECT_FALSE(state.high_alert.Get());
  EXPECT_EQ(EndedLines(), 1);
  EXPECT_EQ(checkin::Default().Get("sendFaults"), "OK");
}

TEST_F(FaultWatchTest, AFaultBeforeTheFirstTickRaisesNoAlert) {
  Fault();
  Tick(0);
  Tick(1);
  Finish();
  EXPECT_FALSE(state.high_alert.Get());
  EXPECT_EQ(EndedLines(), 0);
}

}  // namespace
}  // namespace bm::bm_mongo_metrics
