// The process-wide HTTP transport and client through which every request to
// the service and the security gateway goes. Requests and replies are whole
// byte strings (no streaming); replies that came gzip-compressed are
// decompressed before the caller sees them.
//
// Threads: a Transport and an HttpClient may be used by any number of threads
// at once; each request keeps its state on the call. Kept-alive connections are
// shared between requests under the transport's locks.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kit/clock.h"
#include "kit/error.h"

namespace bm::xnet {

// Header fields in arrival order; names compare case-insensitively.
class Headers {
 public:
  void Add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }
  // The first value of `name`, empty when absent.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  void Del(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;
  // Sent with a Content-Length when set, also for GET.
  std::optional<std::string> body;
};

struct HttpResponse {
  int status_code = 0;
  // Code and reason as the status line gave them: "404 Not Found".
  std::string status;
  Headers headers;
  std::string body;
  // The declared body length; -1 when undeclared, and after transparent
  // decompression (Content-Length and Content-Encoding are then removed).
  int64_t content_length = -1;
  bool uncompressed = false;
};

// A reply (when one came back) beside the error. A reply can come with an
// error: a refused redirect, a body that did not decompress.
struct [[nodiscard]] HttpResult {
  std::optional<HttpResponse> response;
  kit::Error error;
};

class Transport;

// The cancellation of one request, fired through the channel of its client's
// timeout timer. Used by the request's own thread only.
class CancelContext {
 public:
  explicit CancelContext(kit::Chan<kit::WallTime>* fire = nullptr) : fire_(fire) {}
  // True once the timer fired (checked without blocking).
  bool Done() {
    if (!done_ && fire_ && fire_->TryRecv()) done_ = true;
    return done_;
  }

 private:
  kit::Chan<kit::WallTime>* fire_;
  bool done_ = false;
};

// The default transport: the one NetSetup installed, else a plain one (no
// proxy, system roots). Never null.
std::shared_ptr<Transport> DefaultTransport();
void SetDefaultTransport(std::shared_ptr<Transport> transport);

// An HTTP client: a request timeout that cancels the request through the
// transport, and refusal of every redirect with `redirect_refusal` as the
// error text. With no transport of its own it takes the default transport at
// each request.
struct HttpClient {
  std::chrono::nanoseconds timeout{0};  // 0: none
  std::string redirect_refusal = "stopped after 0 redirects";
  std::shared_ptr<Transport> transport;
  kit::Clock* clock = nullptr;  // the timeout's clock; null: kit::SystemClock()

  // Sends once; never retries. Errors read like Go's url errors:
  // `Post "https://host/api/v2/events": <why>` (user information in the URL masked).
  HttpResult Do(const HttpRequest& request) const;
};

// The process-wide default client (timeout 60 s once NetSetup ran; the
// gateway client starts from a copy of it).
HttpClient DefaultClient();
void SetDefaultClient(const HttpClient& client);

}  // namespace bm::xnet
