// The client of the security gateway, which takes query texts and plans and
// answers with one hash per sample. Same pipeline as the service client, with
// version path "v1", no traffic counters, no dry-run and no stray-reply log.
//
// Threads: SaveSamples may run in any number of threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api-client/pipeline.h"
#include "kit/clock.h"

namespace bm::security_gateway::client {

using api_client::ApiResponse;
using api_client::ApiResult;
using api_client::ApiResultOf;

inline constexpr std::string_view kDefaultBaseURL = "https://127.0.0.1:1237";
inline constexpr std::string_view kVersionPath = "v1";
inline constexpr std::string_view kUserAgent = "bm-sg-client/v0.1";
inline constexpr std::string_view kRedirectRefusal = "sg-client does not follow HTTP redirects";

// Process-wide; the framework sets it from the option security-gateway.
void SetBaseURL(std::string url);
std::string BaseURL();

// Text that already holds JSON: written into the enclosing JSON unchanged
// (empty: null). A text that is not valid JSON fails the encoding.
struct RawJsonString {
  std::string json = {};
};

struct QuerySample {
  std::string text = {};          // "text"
  RawJsonString plan = {};   // "plan"
  std::string plan_err_msg = {};  // "planErrMsg"
  std::string bmsg_id = {};       // "bmsgId", omitted when empty
};

struct SaveSamplesResponse {
  std::vector<std::string> sample_ids = {};  // "hashes", one per sample sent
  int64_t known = 0;                    // "known"
  int64_t queued = 0;                   // "queued"
  int64_t overload = 0;                 // "overload"
};

class Client;

class QueriesService {
 public:
  explicit QueriesService(Client& c) : client_(c) {}
  // POST /queries/samples; the reply as far as it was decoded, also on error.
  ApiResultOf<SaveSamplesResponse> SaveSamples(const std::vector<QuerySample>& samples);

 private:
  Client& client_;
};

class Client {
 public:
  Client(std::string token, kit::Clock& clock);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  QueriesService Queries{*this};
  api_client::Pipeline& pipeline() { return pipeline_; }

 private:
  api_client::Pipeline pipeline_;
};

// Starts from a copy of the process-wide default HTTP client (made by NetSetup).
std::shared_ptr<Client> NewClient(std::string token, kit::Clock& clock = kit::SystemClock());

}  // namespace bm::security_gateway::client
