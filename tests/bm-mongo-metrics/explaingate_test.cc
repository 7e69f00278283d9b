/*
 * Runs ApplyExplainGate on an agent whose feature is registered and whose session channel is
 * stored, with explains on auto, forced on and off. On auto, a server too old for explain() has
 * its channel taken from the agent and closed and the feature marked Unsupported; in the other
 * cases only the version is logged and the feature keeps the state it had.
 */
#include "bm-mongo-metrics/explaingate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bm-mongo-metrics/connected.h"
#include "bm-mongo-metrics/options.h"
#include "features/features.h"
#include "support/log_capture.h"

namespace bm::bm_mongo_metrics {
namespace {

using core::version::Version;
using ::testing::ElementsAre;

class ExplainGateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // EnableExplains is shared by the whole process and Set gives a false value on success, so it
    // is put to auto here and again in TearDown; a value left by one test would change the next.
    ASSERT_FALSE(EnableExplains.Set("auto"));
    agent_.explain_feature = registry_.Register("Explain Query Samples", "Explain query samples");
    agent_.explain_feature->SetState(features::ServiceState::Initializing);
    agent_.explain_conn.Store(channel_);
  }
  void TearDown() override { (void)EnableExplains.Set("auto"); }

  api_client::AgentFeature Feature() { return registry_.Published().at(0); }

  features::Registry registry_;
  Agent agent_;
  kit::ChanPtr<metricagent::Session> channel_ = kit::MakeChan<metricagent::Session>(0);
};

TEST_F(ExplainGateTest, OldServerClosesTheSessionChannelAndMarksExplainsUnsupported) {
  testing::LogCapture log;
  ApplyExplainGate(agent_, Version::Must("2.6.12"), 2);
  const std::string message = "explain() not supported: MongoDB version 2.6.12 < 3.0.0 or wire protocol version 2 < 3";
  EXPECT_THAT(log.Lines(), ElementsAre("[INFO] " + message));
  EXPECT_EQ(agent_.explain_conn.Load(), nullptr);
  EXPECT_FALSE(channel_->Send(nullptr));  // closed
  EXPECT_EQ(Feature().state, "Unsupported");
  EXPECT_EQ(Feature().severity, "info");
  EXPECT_EQ(Feature().state_extra, message);
}

TEST_F(ExplainGateTest, CapableServerOrForcedExplainsOnlyLogTheVersion) {
  testing::LogCapture log;
  ApplyExplainGate(agent_, Version::Must("3.0.0"), 3);
  ASSERT_FALSE(EnableExplains.Set("true"));
  // The same server that fails the gate on auto passes here because explains are forced.
  ApplyExplainGate(agent_, Version::Must("2.6.12"), 2);
  EXPECT_THAT(log.Lines(), ElementsAre("[INFO] MongoDB version 3.0.0", "[INFO] MongoDB version 2.6.12"));
  EXPECT_EQ(agent_.explain_conn.Load(), channel_);
  EXPECT_EQ(Feature().state, "Initializing");
}

TEST_F(ExplainGateTest, WithoutExplainsThereIsNothingToGate) {
  ASSERT_FALSE(EnableExplains.Set("false"));
  agent_.explain_conn.Store(nullptr);
  testing::LogCapture log;
  ApplyExplainGate(agent_, Version::Must("2.6.12"), 2);
  EXPECT_THAT(log.Lines(), ElementsAre("[INFO] MongoDB version 2.6.12"));
  EXPECT_EQ(Feature().state, "Initializing");
}

}  // namespace
}  // namespace bm::bm_mongo_metrics
