// An event client that keeps what it is given, for tests of code that sends
// events straight to the service. Any thread. Header-only test support.
#pragma once

#include <mutex>
#include <vector>

#include "eventreporter/eventreporter.h"

namespace bm::testing {

class RecordingEvents final : public eventreporter::EventClient {
 public:
  api_client::ApiResult Create(const eventreporter::Event& e) override {
    std::lock_guard<std::mutex> g(mu_);
    events_.push_back(e);
    return {};
  }
  std::vector<eventreporter::Event> Events() {
    std::lock_guard<std::mutex> g(mu_);
    return events_;
  }

 private:
  std::mutex mu_;
  std::vector<eventreporter::Event> events_;
};

}  // namespace bm::testing
