// Outbound proxies as Dialers: the SOCKS5 client (with the username/password
// method), the per-host chooser that sends listed destinations past the proxy,
// and the constructors from a proxy URL and from the environment.
//
// Destination host names are handed to the SOCKS server unresolved. Dialers
// hold no mutable state after construction; Dial may run in any number of
// threads at once.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/error.h"
#include "xnet/proxy/conn.h"
#include "xnet/proxy/url.h"

namespace bm::xnet::proxy {

// One operation: a connected stream to `address` ("host:port").
class Dialer {
 public:
  virtual ~Dialer() = default;
  [[nodiscard]] virtual kit::Result<Conn> Dial(std::string_view network, std::string_view address) = 0;
};

// The dialer used to reach proxies and bypassed destinations. A plain TCP
// dialer until the network set-up installs its own (once, before any dial).
std::shared_ptr<Dialer> Direct();
void SetDirect(std::shared_ptr<Dialer> dialer);

struct Auth {
  std::string user;
  std::string password;
};

class Socks5 : public Dialer {
 public:
  // `handshake_timeout` bounds the whole exchange with the proxy after the
  // TCP connection to it is made.
  Socks5(std::string addr, std::optional<Auth> auth, std::shared_ptr<Dialer> forward,
         std::chrono::nanoseconds handshake_timeout = kDefaultHandshakeTimeout);
  kit::Result<Conn> Dial(std::string_view network, std::string_view address) override;

  const std::string& addr() const { return addr_; }
  const std::optional<Auth>& auth() const { return auth_; }
  const std::shared_ptr<Dialer>& forward() const { return forward_; }

  static constexpr std::chrono::nanoseconds kDefaultHandshakeTimeout = std::chrono::seconds(30);

 private:
  std::string addr_;
  std::optional<Auth> auth_;
  std::shared_ptr<Dialer> forward_;
  std::chrono::nanoseconds handshake_timeout_;
};

class PerHost : public Dialer {
 public:
  PerHost(std::shared_ptr<Dialer> def, std::shared_ptr<Dialer> bypass);
  // Comma-separated items: a CIDR network, an IP address, "*.zone" or a host
  // name. Items that do not parse as what they look like are ignored.
  void AddFromString(std::string_view text);
  void AddZone(std::string_view zone);
  void AddHost(std::string_view host);
  kit::Result<Conn> Dial(std::string_view network, std::string_view address) override;

  // The dialer a destination host goes to (exact, case-sensitive matching).
  const std::shared_ptr<Dialer>& DialerFor(std::string_view host) const;
  const std::shared_ptr<Dialer>& def() const { return def_; }

 private:
  struct Network {
    unsigned char addr[16];
    int bits;  // prefix length over the 16-byte form
  };
  std::shared_ptr<Dialer> def_;
  std::shared_ptr<Dialer> bypass_;
  std::vector<Network> networks_;
  std::vector<std::string> ips_;  // 16-byte forms
  std::vector<std::string> zones_;
  std::vector<std::string> hosts_;
};

// A SOCKS5 dialer for a URL of scheme "socks" or "socks5" reaching the proxy
// through `forward` (port 1080 when the URL names none).
[[nodiscard]] kit::Result<std::shared_ptr<Dialer>> FromURL(const URL& url, std::shared_ptr<Dialer> forward);

// The first usable SOCKS proxy of SOCKS_SERVER, ALL_PROXY, all_proxy (a bare
// "host:port" counts as socks://), behind a PerHost filled from NO_PROXY (or
// no_proxy) when that is set; Direct() itself when none is usable.
std::shared_ptr<Dialer> FromEnvironment();

// The 16-byte form of an IP literal (IPv4 as v4-mapped), or nullopt.
std::optional<std::string> ParseIP16(std::string_view text);

}  // namespace bm::xnet::proxy
