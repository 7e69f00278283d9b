// A service client pointed at a fresh loopback stand-in of the service, for
// tests that check what reaches the service end to end. Header only; link
// service_stub and api_client.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api-client/api-client.h"
#include "service_stub/service_stub.h"
#include "xnet/netsetup.h"

namespace bm::testing {

class StubService {
 public:
  StubService() {
    xnet::NetSettings s;
    s.builtin_roots_pem = stub.ca_pem();
    EXPECT_FALSE(xnet::NetSetup("", true, false, s));
    api_client::SetBaseURL(stub.BaseURL() + "/api");
    client = api_client::NewClient("test-token");
  }

  // The requests of `method` to `path` (without query), in arrival order.
  std::vector<RecordedRequest> RequestsTo(std::string_view method, std::string_view path) const {
    std::vector<RecordedRequest> out;
    for (auto& r : stub.Requests()) {
      if (r.method == method && r.path == path) out.push_back(r);
    }
    return out;
  }

  ServiceStub stub;
  std::shared_ptr<api_client::Client> client;
};

}  // namespace bm::testing
