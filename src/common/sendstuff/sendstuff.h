// Forwards the monitored server's variables to the service: only values that
// changed, bursts of changes gathered into one request, a failed request
// tried again after a long random pause.
//
// Threads: SendVarsToAPI is one task and owns its maps.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <string_view>

#include "api-client/api-client.h"
#include "checkin/checkin.h"
#include "core/polytick/polytick.h"
#include "kit/chan.h"

namespace bm::common::sendstuff {

using Vars = std::map<std::string, std::string>;

// The one service operation the sender needs.
class VariablesClient {
 public:
  virtual ~VariablesClient() = default;
  virtual api_client::ApiResult ReportVariables(uint64_t host, const Vars& vars) = 0;
};

// VariablesClient through the service client's hosts service.
class ServiceClient final : public VariablesClient {
 public:
  explicit ServiceClient(std::shared_ptr<api_client::Client> client) : client_(std::move(client)) {}
  api_client::ApiResult ReportVariables(uint64_t host, const Vars& vars) override {
    return client_->Hosts.ReportVariables(host, vars);
  }

 private:
  std::shared_ptr<api_client::Client> client_;
};

// The worker "SendVarsToAPI" (its check-in state and its subscription to
// `ticker` bear that name). Batches from `vars` join the pending pairs (with
// `only_changes`, a value equal to the last one seen for its name, "" for a
// name never seen, is skipped); each batch that adds pairs arms the next
// delivery on the fifth tick and every 300-899 s after, at most ten times
// since the last attempt. At the armed tick all pending pairs go out in one
// request; on failure they stay and the state reports "Error". Returns when
// the tick channel closes (pending pairs are dropped with a warning) or when
// `vars` has closed and nothing is pending. `seed` picks the random pauses.
void SendVarsToAPI(kit::Chan<Vars>& vars, VariablesClient& client, uint64_t host, core::polytick::Ticker& ticker,
                   bool only_changes, checkin::Table& table = checkin::Default(),
                   uint64_t seed = std::random_device{}());

}  // namespace bm::common::sendstuff
