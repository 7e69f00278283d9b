// The client of the monitoring service's JSON API: one per process, shared by
// every task that reports to the service. Each operation calls the pipeline
// once (see pipeline.h) and returns its results beside an ApiResult (the reply,
// when there was one, and the error). Operations never retry and never log;
// callers decide. In dry-run (SetReadOnly) every write answers a made-up
// "200 OK" without sending.
//
// Threads: operations may run in any number of threads at once. SetReadOnly,
// SetLog and headers() are for start-up, before the client is shared.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api-client/pipeline.h"
#include "api-client/records.h"
#include "kit/clock.h"

namespace bm::api_client {

// Used when api-uri is not given: the service's HTTPS endpoint.
inline constexpr std::string_view kDefaultBaseURL = "https://api.brackenmoor.com/api";
inline constexpr std::string_view kVersionPath = "v2";
inline constexpr std::string_view kUserAgent = "bm-api-client/v0.2.4";
inline constexpr std::string_view kRedirectRefusal = "api-client does not follow HTTP redirects";

// The process-wide base URL (the framework sets it from api-uri before making the client).
void SetBaseURL(std::string url);
std::string BaseURL();

class Client;
using StringMap = std::map<std::string, std::string>;

class AgentsService {
 public:
  explicit AgentsService(Client& c) : client_(c) {}
  ApiResult CheckIn(uint64_t host, std::string_view agent, const AgentStatus& status);
  ApiResult PublishFeatures(uint64_t host, std::string_view agent, const std::vector<AgentFeature>& features);
  // The options the service holds for this agent (empty when the reply had none).
  ApiResultOf<StringMap> GetConfig(uint64_t host, std::string_view agent);
  // Sensitive values (flagged, or named "secret-...") go out as "secret"; user
  // information inside a URL value goes out masked the same way.
  ApiResult ReportConfig(uint64_t host, std::string_view agent, const std::map<std::string, ConfigElem>& config);
  ApiResult SendProfile(uint64_t host, std::string_view agent, std::string_view profile_type, std::string_view bytes);

 private:
  Client& client_;
};

class AssertsService {
 public:
  explicit AssertsService(Client& c) : client_(c) {}
  ApiResult Create(const std::vector<Assert>& asserts);

 private:
  Client& client_;
};

class EventsService {
 public:
  explicit EventsService(Client& c) : client_(c) {}
  // An empty group is set to "system" in the caller's record before sending.
  ApiResult Create(Event& event);

 private:
  Client& client_;
};

class HostsService {
 public:
  explicit HostsService(Client& c) : client_(c) {}
  // Filters are merged in order (a later key wins); values are given in
  // their text form. Returns the hosts decoded so far, also on error.
  ApiResultOf<std::vector<Host>> List(const std::vector<StringMap>& filters);
  ApiResult PutConfig(uint64_t host, const StringMap& config);
  // "empty host type" (and no reply) for an empty type.
  ApiResultOf<StringMap> GetCredentials(uint64_t host, std::string_view host_type);
  // In dry-run nothing is stored: the call logs a WARN saying the credentials
  // were not stored and answers the made-up reply (dry_run set).
  ApiResult SetCredentials(uint64_t host, std::string_view host_type, const StringMap& credentials);
  ApiResult ModifyProperties(uint64_t host, const HostProperties& properties);
  ApiResult ReportVariables(uint64_t host, const StringMap& variables);
  // The cluster id; errors "no payload", "unexpected http status",
  // "cluster field invalid or not present" beside the pipeline's.
  ApiResultOf<int64_t> SetCluster(uint64_t host, std::string_view name);

 private:
  Client& client_;
};

class QueriesService {
 public:
  explicit QueriesService(Client& c) : client_(c) {}
  ApiResult BulkCreate(const std::vector<Query>& queries);
  ApiResult AddSamples(const std::vector<QuerySample>& samples);

 private:
  Client& client_;
};

// Services without operations in this agent.
struct MetricsService {};
struct PingService {};
struct InstallTokensService {};

class Client {
 public:
  // Made through NewClient, which lists the client for the process-wide stats.
  Client(std::string token, kit::Clock& clock);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  AgentsService Agents{*this};
  AssertsService Asserts{*this};
  EventsService Events{*this};
  HostsService Hosts{*this};
  MetricsService Metrics;
  PingService Ping;
  QueriesService Queries{*this};
  InstallTokensService Tokens;

  void SetReadOnly(bool on) { pipeline_.SetReadOnly(on); }
  bool read_only() const { return pipeline_.read_only(); }
  void SetLog(std::optional<log::Logger> logger) { pipeline_.SetLog(logger); }
  xnet::Headers& headers() { return pipeline_.headers(); }
  TrafficStats GetStats() const { return pipeline_.GetStats(); }
  Pipeline& pipeline() { return pipeline_; }

 private:
  Pipeline pipeline_;
};

// A client with the token; its timeout (60 s) runs on `clock`.
std::shared_ptr<Client> NewClient(std::string token, kit::Clock& clock = kit::SystemClock());

// Sum over every client made by NewClient.
TrafficStats GetStats();

inline constexpr std::string_view kErrEmptyHostType = "empty host type";

}  // namespace bm::api_client
