#include "metricagent/samples.h"

#include "log/log.h"

namespace bm::metricagent {

void SendQuerySamplesToAPI(kit::Chan<std::shared_ptr<api_client::QuerySample>>& samples,
                           kit::Chan<core::polytick::Tick>& ticks, checkin::State& state) {
  for (;;) {
    bool samples_closed = false;
    bool ticks_closed = false;
    kit::Select sel;
    sel.Recv<std::shared_ptr<api_client::QuerySample>>(
        samples, [&](std::optional<std::shared_ptr<api_client::QuerySample>> s) { samples_closed = !s; });
    sel.Recv<core::polytick::Tick>(ticks, [&](std::optional<core::polytick::Tick> t) {
      ticks_closed = !t;
      if (t) (void)state.Ok();
    });
    sel.Wait();
    if (samples_closed) {
      log::Println("Samples channel closed, exiting SendQuerySamplesToAPI");
      return;
    }
    if (ticks_closed) return;
  }
}

}  // namespace bm::metricagent
