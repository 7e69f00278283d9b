// The framework's two features and their publisher.
#include "config/config.h"
#include "dbagent/dbagent.h"
#include "metricagent/metricagent.h"

namespace bm::metricagent {

namespace {

// Both stay null until InitFeatures fills them; the accessors hand out references to these
// variables, not copies.
std::shared_ptr<features::Feature> db_feature;
std::shared_ptr<features::Feature> samples_feature;

// The first match wins, from the strongest restriction down: with sampling disabled, a comment
// pattern changes nothing and the result is "disabled".
std::string DefaultSampling() {
  if (DisableSampling) return "disabled";
  if (DisableSamplingText) return "metadata";
  if (Policy().comment_pattern_set) return "comments";
  return "enabled";
}

}  // namespace

const std::shared_ptr<features::Feature>& DbFeature() { return db_feature; }
const std::shared_ptr<features::Feature>& SamplesFeature() { return samples_feature; }

void InitFeatures(const std::shared_ptr<core::polytick::Ticker>& ticker) {
  using features::ServiceState;
  db_feature = features::Register("DB Connection", "DB Connection");
  db_feature->SetState(ServiceState::Initializing);
  samples_feature = features::Register("Query Samples", "Query samples");
  samples_feature->SetState(DisableSampling ? ServiceState::Disabled : ServiceState::Initializing);
  samples_feature->SetAttribute("default", DefaultSampling());
  samples_feature->SetAttribute("dyn", "forbidden");
  samples_feature->SetAttribute("sdv", Policy().gateway ? "on" : "off");
  // Without a ticker the features are still registered and keep their states; only the publisher
  // is left out.
  if (!ticker) return;

  std::shared_ptr<core::polytick::Subscriber> sub = ticker->Subscribe("FeatureSendLoop");
  // Captures the subscription by value, so it outlives this function. Its channel paces the send
  // loop, and the subscription is given up only after that loop returns.
  GoRobust([sub] {
    features::ServiceClient client(ApiClient());
    features::SendLoop(config::Global().Name, dbagent::HostId, &client, sub->C());
    sub->Unsubscribe();
  });
}

}  // namespace bm::metricagent
