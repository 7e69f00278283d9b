#include "bm-mongo-metrics/samples.h"

namespace bm::bm_mongo_metrics {

void HandleSamples(kit::Chan<QuerySamplePtr>& in, kit::Chan<QuerySamplePtr>& explained, kit::Chan<kit::Unit>& stop) {
  while (auto sample = in.Recv()) {
    kit::Select sel;
    sel.Send(explained, std::move(*sample));
    sel.Recv<kit::Unit>(stop);
    sel.Wait();
  }
}

}  // namespace bm::bm_mongo_metrics
