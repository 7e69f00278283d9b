#include "metricagent/cts.h"

namespace bm::metricagent {

void CtsCloser::Store(kit::ChanPtr<bool> exit_request, kit::ChanPtr<bool> exit_completed) {
  std::lock_guard<std::mutex> g(mu_);
  exit_request_ = std::move(exit_request);
  exit_completed_ = std::move(exit_completed);
}

void CtsCloser::Close() {
  kit::ChanPtr<bool> request, completed;
  {
    std::lock_guard<std::mutex> g(mu_);
    request = exit_request_;
    completed = exit_completed_;
  }
  if (!request) return;
  request->Close();
  while (completed->Recv()) {
  }
}

}  // namespace bm::metricagent
