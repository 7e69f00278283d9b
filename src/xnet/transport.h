// The transport behind HttpClient: proxy choice, TLS settings and the dial
// hooks, fixed when it is made (by NetSetup). Libcurl does the HTTP/1.1 and
// TLS work; every connection it uses is opened by our dialers and handed to it
// already connected, so proxies and timeouts are ours. Redirects are never
// followed here; the client decides what a 3xx means.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "kit/clock.h"
#include "xnet/http.h"
#include "xnet/netsetup.h"

namespace bm::xnet {

// The HTTPS_PROXY / HTTP_PROXY / NO_PROXY rule (either case), read once.
// Loopback destinations and "localhost" never go through a proxy.
struct EnvProxy {
  std::string http_proxy;
  std::string https_proxy;
  std::string no_proxy;

  static EnvProxy FromEnvironment();
  // The proxy URL for a request URL, nullopt for a direct connection.
  std::optional<std::string> ProxyFor(const proxy::URL& target) const;
};

struct TransportConfig {
  enum class Proxy { kNone, kFixed, kDialer, kEnvironment };
  Proxy proxy = Proxy::kNone;
  std::string proxy_url;                  // kFixed
  std::shared_ptr<Dialer> dialer;         // kDialer: every connection goes through it
  EnvProxy env;                           // kEnvironment
  bool skip_verify = false;
  bool use_builtin_roots = false;
  std::string roots_pem;                  // with use_builtin_roots
  NetSettings settings;
};

class Transport {
 public:
  explicit Transport(TransportConfig config);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // One exchange. `cancel` (may be null) is polled while the request runs;
  // once it is done the request is cancelled through CancelRequest.
  HttpResult RoundTrip(const HttpRequest& request, kit::Clock& clock, CancelContext* cancel);

  const TransportConfig& config() const;

  struct Impl;  // opaque: keeps the HTTP library out of this header

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace bm::xnet
