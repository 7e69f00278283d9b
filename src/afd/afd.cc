#include "afd/afd.h"

namespace bm::afd {

namespace {

struct CloseOnExit {
  const kit::ChanPtr<bool>& ch;
  ~CloseOnExit() { ch->Close(); }
};

}  // namespace

void DetectFaults(kit::Chan<core::telemetry::Sample>& in, kit::Chan<core::telemetry::Sample>& out,
                  kit::Chan<api_client::Event>& /*events*/, kit::Chan<api_client::Event>& /*faults_to_send*/,
                  const kit::ChanPtr<bool>& exited) {
  CloseOnExit close{exited};
  while (auto sample = in.Recv()) out.Send(std::move(*sample));
}

}  // namespace bm::afd
