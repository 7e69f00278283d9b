// The one adapter between this module and libcurl: a blocking HTTP(S)
// exchange for the parameter-store client and the instance metadata service.
// Safe to call from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "kit/error.h"

namespace bm::config::http {

struct Request {
  std::string method = "GET";  // "GET", "POST" or "PUT"
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds connect_timeout{10000};
  std::chrono::milliseconds timeout{30000};
  size_t max_reply_bytes = 8 << 20;  // a longer reply is an error, never buffered whole
};

struct Reply {
  long status = 0;
  std::string body;
};

// Redirects are not followed. Certificates are verified against the system roots.
[[nodiscard]] kit::Result<Reply> Do(const Request& req);

}  // namespace bm::config::http
