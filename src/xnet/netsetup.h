// The network set-up of the process: proxy choice (none, a fixed HTTP(S)
// proxy, SOCKS5, or the environment), TLS verification and root certificates,
// and the dialer with connect timeout and keep-alive that opens every
// connection of the HTTP transport.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "kit/error.h"
#include "xnet/http.h"
#include "xnet/proxy/proxy.h"

namespace bm::xnet {

using proxy::Conn;
using proxy::Dialer;

// Fixed values of the process; the defaults are the production ones.
struct NetSettings {
  std::chrono::nanoseconds connect_timeout = std::chrono::seconds(30);
  std::chrono::nanoseconds response_header_timeout = std::chrono::seconds(30);
  std::chrono::nanoseconds tls_handshake_timeout = std::chrono::seconds(15);
  std::chrono::nanoseconds idle_conn_timeout = std::chrono::seconds(180);
  std::chrono::nanoseconds client_timeout = std::chrono::seconds(60);
  // The exchange with a SOCKS server after the TCP connection to it.
  std::chrono::nanoseconds socks_handshake_timeout = std::chrono::seconds(30);
  // Root certificates used instead of the system's with use_builtin_roots;
  // empty: the bundle built into the agent.
  std::string builtin_roots_pem;
  // The system's root store; empty: the TLS library's default.
  std::string system_roots_file;

  // TCP keep-alive period: three quarters of the connect timeout.
  std::chrono::nanoseconds keep_alive() const { return connect_timeout * 3 / 4; }
};

// Installs the process-wide transport and default client. proxy_uri: "" (no
// proxy, environment ignored), "auto" (SOCKS from SOCKS_SERVER / ALL_PROXY /
// all_proxy with NO_PROXY bypass, else the HTTPS_PROXY / HTTP_PROXY / NO_PROXY
// rule), or a URL of scheme http, https, socks or socks5. Errors: the URL
// reader's, "unknown scheme <scheme>", or the proxy module's; then nothing is
// installed. Called once at start, before any request (tests call it again
// to reconfigure).
[[nodiscard]] kit::Error NetSetup(std::string_view proxy_uri, bool use_builtin_roots, bool skip_verify,
                                  const NetSettings& settings = {});

// Dials with a connect timeout and keep-alive every three quarters of it.
// `ctx`, when given, cancels the dial once it is done. A failure is logged
// at DEBUG "Dial(%t, %s, %s, %s, %s) failed: %s". The read/write timeout is
// always 0 in this agent (connections are not wrapped).
[[nodiscard]] kit::Result<Conn> Dial(CancelContext* ctx, std::string_view network,
                                     std::string_view address, std::chrono::nanoseconds connect_timeout,
                                     std::chrono::nanoseconds rw_timeout = std::chrono::nanoseconds(0));

class TimeoutCapableDialer : public Dialer {
 public:
  explicit TimeoutCapableDialer(std::chrono::nanoseconds dial_timeout) : dial_timeout_(dial_timeout) {}
  kit::Result<Conn> Dial(std::string_view network, std::string_view address) override;

 private:
  std::chrono::nanoseconds dial_timeout_;
};

// The PEM bundle of public root certificates built into the agent.
std::string_view BuiltinRootsPem();
// Number of certificates in a PEM text (only CERTIFICATE blocks count).
int CountPemCertificates(std::string_view pem);

}  // namespace bm::xnet
