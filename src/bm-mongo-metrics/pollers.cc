#include "bm-mongo-metrics/pollers.h"

namespace bm::bm_mongo_metrics {

namespace {

void TakeTicks(kit::Chan<Tick>& ticks) {
  while (ticks.Recv()) {
  }
}

}  // namespace

void getStatus(kit::Chan<Sample>&, kit::Chan<Vars>&, kit::Chan<Event>&, kit::Chan<Tick>& ticks,
               const mongoclient::Session&) {
  TakeTicks(ticks);
}

}  // namespace bm::bm_mongo_metrics
