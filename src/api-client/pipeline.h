// The request pipeline shared by the service client and the security-gateway
// client: URL from base URL, version path, path and sorted query; JSON body
// compressed with gzip (GET included); fixed headers and bearer token; one
// send through the process-wide transport with its timeout; redirects refused;
// never retried; a status above 299 is an error that still comes with the
// reply; the reply decoded into the caller's record; a reply nobody asked for
// drained (and, for the service client, logged).
//
// Threads: MakeRequest may run in any number of threads at once; the traffic
// counters are under their own mutex. Headers, read-only switch and logger are
// set during start-up, before requests are made.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "kit/clock.h"
#include "kit/error.h"
#include "log/log.h"
#include "xnet/http.h"

namespace bm::api_client {

// The reply handed back to callers; its body has been consumed already.
struct ApiResponse {
  int status_code = 0;
  std::string status = {};  // "404 Not Found"
  xnet::Headers headers = {};
  // A made-up "200 OK" of the dry-run mode: nothing was sent.
  bool dry_run = false;
};

// What every operation returns: the reply, when there was one, beside the error.
struct [[nodiscard]] ApiResult {
  std::optional<ApiResponse> response = {};
  kit::Error error;
  bool ok() const { return !error; }
  int status_code() const { return response ? response->status_code : 0; }
};

template <class T>
struct [[nodiscard]] ApiResultOf : ApiResult {
  T value{};
};

using Params = std::map<std::string, std::string>;

// "?k=v&..." sorted by key, query-escaped (a space becomes "+"); "" when empty.
std::string BuildQueryString(const Params& params);

struct TrafficStats {
  uint64_t requests = 0;
  uint64_t bytes = 0;
  std::map<std::string, uint64_t> bytes_per_segment = {};
};

// Decodes a reply body (never empty) into the caller's record.
using Decoder = std::function<kit::Error(std::string_view body)>;

class Pipeline {
 public:
  struct Profile {
    std::string version_path = {};       // "v2" / "v1"
    std::string user_agent = {};         // "name/version"
    std::string redirect_refusal = {};   // the error text of a refused redirect
    bool status_error_with_size = true;  // "... [sending %d bytes]"
    bool counts = true;             // keeps traffic counters, honours dry-run, logs stray replies
  };

  // `base_url` is read at every request (the process-wide value of the client's module).
  Pipeline(Profile profile, std::string token, std::function<std::string()> base_url, xnet::HttpClient http);

  // One exchange. `json_body`: the JSON text to send (nullopt: no body);
  // `decode`: where the reply goes (null: nobody asked for it).
  ApiResult MakeRequest(std::string_view method, std::string_view path, const Params& params,
                        const std::optional<std::string>& json_body, const Decoder& decode);

  TrafficStats GetStats() const;

  xnet::Headers& headers() { return headers_; }
  void SetReadOnly(bool on) { read_only_ = on; }
  bool read_only() const { return read_only_; }
  void SetLog(std::optional<log::Logger> logger) { log_ = logger; }
  bool has_log() const { return log_.has_value(); }
  void SetGzip(bool enabled, int level = -1) {
    gzip_enabled_ = enabled;
    compression_level_ = level;
  }
  const xnet::HttpClient& http() const { return http_; }

 private:
  Profile profile_;
  std::string token_ = {};
  std::function<std::string()> base_url_;
  xnet::HttpClient http_ = {};
  xnet::Headers headers_ = {};
  bool gzip_enabled_ = true;
  int compression_level_ = -1;
  bool read_only_ = false;
  std::optional<log::Logger> log_ = {};
  mutable std::mutex stats_mu_;
  std::map<std::string, uint64_t> bytes_sent_ = {};
  uint64_t request_count_ = 0;
};

// A process-wide text behind a mutex (each client module's base URL).
class SharedText {
 public:
  explicit SharedText(std::string_view initial) : value_(initial) {}
  void Set(std::string v) {
    std::lock_guard lock(mu_);
    value_ = std::move(v);
  }
  std::string Get() const {
    std::lock_guard lock(mu_);
    return value_;
  }

 private:
  mutable std::mutex mu_;
  std::string value_;
};

// Gzip (RFC 1952, one member) at `level` (-1: the compressor's default).
[[nodiscard]] kit::Result<std::string> GzipBytes(std::string_view data, int level);

}  // namespace bm::api_client
