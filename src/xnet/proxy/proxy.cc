/*
 * Opens connections directly, through a SOCKS5 proxy, or through one of two dialers chosen by
 * destination. Dialers nest: Socks5 reaches its proxy through a forward dialer, and PerHost passes
 * the dial on to its default or its bypass dialer. FromEnvironment builds such a chain on the
 * dialer that Direct() returns at that moment, so a later SetDirect does not change it. A Conn
 * from a SOCKS5 dial stands just behind the handshake, ready for the destination's own bytes.
 */
#include "xnet/proxy/proxy.h"

#include <arpa/inet.h>

#include <cctype>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "kit/fmt.h"

namespace bm::xnet::proxy {
namespace {

class PlainTcp : public Dialer {
 public:
  kit::Result<Conn> Dial(std::string_view network, std::string_view address) override {
    return DialTCP(network, address);
  }
};

std::mutex g_direct_mu;
// The caller must hold g_direct_mu for as long as it uses the returned reference. As a
// function-local static the slot is built on first use, even when that happens while other static
// objects are being set up.
std::shared_ptr<Dialer>& DirectSlot() {
  static std::shared_ptr<Dialer> slot = std::make_shared<PlainTcp>();
  return slot;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

bool IsDecimal(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// The port as a number when it is decimal and in 1..65535.
std::optional<int> PortNumber(std::string_view s) {
  // The length limit keeps atoi in range. "00080" gives 80; "0", "65536" and an empty text give
  // nullopt.
  if (!IsDecimal(s) || s.size() > 5) return std::nullopt;
  int v = std::atoi(std::string(s).c_str());
  if (v < 1 || v > 65535) return std::nullopt;
  return v;
}

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// Indexed by the code in the second byte of the connect reply, so the order is fixed by the
// protocol: code 5 is "connection refused".
const char* kReplyTexts[] = {
    "",
    "general failure",
    "connection forbidden",
    "network unreachable",
    "host unreachable",
    "connection refused",
    "TTL expired",
    "command not supported",
    "address type not supported",
};

}  // namespace

std::shared_ptr<Dialer> Direct() {
  std::lock_guard lock(g_direct_mu);
  return DirectSlot();
}

void SetDirect(std::shared_ptr<Dialer> dialer) {
  std::lock_guard lock(g_direct_mu);
  DirectSlot() = std::move(dialer);
}

std::optional<std::string> ParseIP16(std::string_view text) {
  std::string s(text);
  unsigned char buf[16];
  in_addr v4{};
  if (::inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    std::memset(buf, 0, 10);
    buf[10] = buf[11] = 0xff;
    std::memcpy(buf + 12, &v4, 4);
    return std::string(reinterpret_cast<char*>(buf), 16);
  }
  if (::inet_pton(AF_INET6, s.c_str(), buf) == 1) return std::string(reinterpret_cast<char*>(buf), 16);
  return std::nullopt;
}

// ---- SOCKS5 ----

Socks5::Socks5(std::string addr, std::optional<Auth> auth, std::shared_ptr<Dialer> forward,
               std::chrono::nanoseconds handshake_timeout)
    : addr_(std::move(addr)),
      auth_(std::move(auth)),
      forward_(std::move(forward)),
      handshake_timeout_(handshake_timeout) {}

kit::Result<Conn> Socks5::Dial(std::string_view network, std::string_view address) {
  if (network != "tcp" && network != "tcp4" && network != "tcp6") {
    return kit::Error(kit::Sprintf("proxy: no support for SOCKS5 proxy connections of type %s", network));
  }
  auto dialed = forward_->Dial("tcp", addr_);
  if (!dialed) return dialed.error();
  Conn conn = std::move(*dialed);  // closed on every failure below

  auto hp = SplitHostPort(address);
  if (!hp) return hp.error();
  // Wider than a port needs, so that "70000" is read whole and reported as out of range. The check
  // of ptr against pend refuses trailing text such as "80x".
  long long port = 0;
  const char* pend = hp->port.data() + hp->port.size();
  auto [ptr, ec] = std::from_chars(hp->port.data(), pend, port);
  if (hp->port.empty() || ec != std::errc() || ptr != pend) {
    return kit::Error("proxy: failed to parse port number: " + hp->port);
  }
  if (port < 1 || port > 65535) return kit::Error("proxy: port number out of range: " + hp->port);

  const std::string at = " SOCKS5 proxy at " + addr_;
  auto io_fail = [&](const char* what, const kit::Error& e) {
    return kit::Error(kit::Sprintf("proxy: failed to %s%s: %s", what, at, e.message()));
  };
  // The time starts once the proxy is connected and covers all messages of the handshake together;
  // a timeout of zero or less sets no limit.
  Deadline deadline;
  if (handshake_timeout_ > std::chrono::nanoseconds(0)) {
    deadline = std::chrono::steady_clock::now() +
               std::chrono::duration_cast<std::chrono::steady_clock::duration>(handshake_timeout_);
  }

  bool offer_auth = auth_ && !auth_->user.empty() && auth_->user.size() <= 255 && auth_->password.size() <= 255;
  // The second byte counts the methods offered: 0 is no authentication, 2 is username and
  // password. The string lengths are given explicitly because the text holds NUL bytes.
  std::string greeting = offer_auth ? std::string("\x05\x02\x00\x02", 4) : std::string("\x05\x01\x00", 3);
  if (auto e = conn.WriteAll(greeting, deadline)) return io_fail("write greeting to", e);
  unsigned char reply[4];
  if (auto e = conn.ReadFull(reply, 2, deadline)) return io_fail("read greeting from", e);
  if (reply[0] != 5) {
    return kit::Error(kit::Sprintf("proxy: SOCKS5 proxy at %s has unexpected version %d", addr_, int(reply[0])));
  }
  if (reply[1] == 0xff) return kit::Error("proxy: SOCKS5 proxy at " + addr_ + " requires authentication");

  if (reply[1] == 2) {
    // Only offered when both fit their one-byte lengths; a proxy choosing it
    // anyway gets no truncated credentials.
    if (!offer_auth) {
      return kit::Error("proxy: SOCKS5 proxy at " + addr_ + " chose username/password authentication, which was not offered");
    }
    std::string req;
    // User "bob" with password "pw" goes out as 1, 3, "bob", 2, "pw". The leading 1 is the version
    // of this sub-exchange, not that of SOCKS.
    req += '\x01';
    req += static_cast<char>(auth_->user.size());
    req += auth_->user;
    req += static_cast<char>(auth_->password.size());
    req += auth_->password;
    if (auto e = conn.WriteAll(req, deadline)) return io_fail("write authentication request to", e);
    if (auto e = conn.ReadFull(reply, 2, deadline)) return io_fail("read authentication reply from", e);
    if (reply[1] != 0) return kit::Error("proxy: SOCKS5 proxy at " + addr_ + " rejected username/password");
  }

  std::string req("\x05\x01\x00", 3);
  in_addr v4{};
  unsigned char v6[16];
  // An address is sent as raw bytes, a name as text, so that the proxy resolves it and no local
  // lookup is made.
  if (::inet_pton(AF_INET, hp->host.c_str(), &v4) == 1) {
    req += '\x01';
    req.append(reinterpret_cast<const char*>(&v4), 4);
  } else if (::inet_pton(AF_INET6, hp->host.c_str(), v6) == 1) {
    req += '\x04';
    req.append(reinterpret_cast<const char*>(v6), 16);
  } else {
    if (hp->host.size() > 255) return kit::Error("proxy: destination hostname too long: " + hp->host);
    req += '\x03';
    req += static_cast<char>(hp->host.size());
    req += hp->host;
  }
  // High byte first: port 443 goes out as 1 and 187.
  req += static_cast<char>(port >> 8);
  req += static_cast<char>(port & 0xff);
  if (auto e = conn.WriteAll(req, deadline)) return io_fail("write connect request to", e);

  if (auto e = conn.ReadFull(reply, 4, deadline)) return io_fail("read connect reply from", e);
  // A code past the end of the table, such as 9, must not index it and reads "unknown error".
  std::string failure = reply[1] < std::size(kReplyTexts) ? kReplyTexts[reply[1]] : "unknown error";
  if (!failure.empty()) {
    return kit::Error("proxy: SOCKS5 proxy at " + addr_ + " failed to connect: " + failure);
  }
  // The reply ends with an address of varying length and a port. Neither is used, but both have to
  // be read off, or the caller would take them for the destination's first bytes.
  size_t skip = 0;
  switch (reply[3]) {
    case 1:
      skip = 4;
      break;
    case 4:
      skip = 16;
      break;
    case 3: {
      unsigned char len;
      if (auto e = conn.ReadFull(&len, 1, deadline)) return io_fail("read domain length from", e);
      skip = len;
      break;
    }
    default:
      return kit::Error(kit::Sprintf("proxy: got unknown address type %d from SOCKS5 proxy at %s", int(reply[3]), addr_));
  }
  // Large enough for the longest address, a name of 255 bytes, since its length comes in one byte.
  unsigned char bound[256];
  if (skip > 0) {
    if (auto e = conn.ReadFull(bound, skip, deadline)) return io_fail("read address from", e);
  }
  if (auto e = conn.ReadFull(bound, 2, deadline)) return io_fail("read port from", e);
  return conn;
}

// ---- PerHost ----

PerHost::PerHost(std::shared_ptr<Dialer> def, std::shared_ptr<Dialer> bypass)
    : def_(std::move(def)), bypass_(std::move(bypass)) {}

// Zones are stored with a leading dot and without a trailing one: "example.com." becomes
// ".example.com". DialerFor relies on this when it drops the first character to match the bare
// name.
void PerHost::AddZone(std::string_view zone) {
  if (zone.ends_with('.')) zone.remove_suffix(1);
  std::string z = zone.starts_with('.') ? std::string() : std::string(".");
  z += zone;
  zones_.push_back(std::move(z));
}

void PerHost::AddHost(std::string_view host) {
  if (host.ends_with('.')) host.remove_suffix(1);
  hosts_.emplace_back(host);
}

void PerHost::AddFromString(std::string_view text) {
  for (;;) {
    size_t comma = text.find(',');
    std::string_view item = Trim(text.substr(0, comma));
    if (!item.empty()) {
      // Tested first because ParseIP16 refuses text with a slash, and the entry would otherwise
      // end up as a host name. A network with a bad address or prefix length is dropped, and the
      // entries after it still count.
      if (item.find('/') != std::string_view::npos) {
        size_t slash = item.find('/');
        auto ip = ParseIP16(item.substr(0, slash));
        std::string_view bits_text = item.substr(slash + 1);
        if (ip && IsDecimal(bits_text) && bits_text.size() <= 3) {
          in_addr probe{};
          bool v4 = ::inet_pton(AF_INET, std::string(item.substr(0, slash)).c_str(), &probe) == 1;
          int bits = std::atoi(std::string(bits_text).c_str());
          if (bits <= (v4 ? 32 : 128)) {
            Network n{};
            std::memcpy(n.addr, ip->data(), 16);
            n.bits = v4 ? bits + 96 : bits;
            networks_.push_back(n);
          }
        }
      } else if (auto ip = ParseIP16(item)) {
        ips_.push_back(*ip);
      } else if (item.starts_with("*.")) {
        AddZone(item.substr(1));
      } else {
        AddHost(item);
      }
    }
    if (comma == std::string_view::npos) break;
    text = text.substr(comma + 1);
  }
}

const std::shared_ptr<Dialer>& PerHost::DialerFor(std::string_view host) const {
  // An address is tested against networks and single addresses, not against zones or names. The
  // returned reference is to a member, so it is valid no longer than this PerHost.
  if (auto ip = ParseIP16(host)) {
    for (const Network& n : networks_) {
      int full = n.bits / 8, rest = n.bits % 8;
      if (std::memcmp(ip->data(), n.addr, full) != 0) continue;
      if (rest != 0) {
        unsigned char mask = static_cast<unsigned char>(0xff << (8 - rest));
        if ((static_cast<unsigned char>((*ip)[full]) & mask) != (n.addr[full] & mask)) continue;
      }
      return bypass_;
    }
    for (const std::string& other : ips_) {
      if (other == *ip) return bypass_;
    }
    return def_;
  }
  for (const std::string& zone : zones_) {
    if (host.ends_with(zone) || host == std::string_view(zone).substr(1)) return bypass_;
  }
  for (const std::string& h : hosts_) {
    if (host == h) return bypass_;
  }
  return def_;
}

kit::Result<Conn> PerHost::Dial(std::string_view network, std::string_view address) {
  auto hp = SplitHostPort(address);
  if (!hp) return hp.error();
  return DialerFor(hp->host)->Dial(network, address);
}

// ---- constructors ----

kit::Result<std::shared_ptr<Dialer>> FromURL(const URL& url, std::shared_ptr<Dialer> forward) {
  if (url.host.empty() || url.scheme.empty()) return kit::Error("proxy: invalid URL");
  std::optional<Auth> auth;
  if (url.user) auth = Auth{url.user->username, url.user->has_password ? url.user->password : std::string()};
  std::string host = url.host;
  auto hp = SplitHostPort(host);
  // "proxy.local" gets the default port and becomes "proxy.local:1080". The second split refuses a
  // host that an added port does not mend, such as "::1" without brackets.
  if (!hp) {
    host += ":1080";
    if (!SplitHostPort(host)) return kit::Error("proxy: invalid Host " + host);
  } else if (!PortNumber(hp->port)) {
    return kit::Error("proxy: invalid port in " + host);
  }
  if (url.scheme != "socks" && url.scheme != "socks5") return kit::Error("proxy: unknown scheme: " + url.scheme);
  return std::shared_ptr<Dialer>(std::make_shared<Socks5>(host, std::move(auth), std::move(forward)));
}

std::shared_ptr<Dialer> FromEnvironment() {
  std::shared_ptr<Dialer> direct = Direct();
  std::shared_ptr<Dialer> found;
  // The first variable that yields a SOCKS dialer wins. One that does not parse, or that names
  // another scheme such as http, is passed over without an error.
  for (const char* name : {"SOCKS_SERVER", "ALL_PROXY", "all_proxy"}) {
    std::string value = Getenv(name);
    if (value.empty()) continue;
    if (value.find("://") == std::string::npos) value = "socks://" + value;
    auto url = ParseURL(value);
    if (!url) continue;
    auto dialer = FromURL(*url, direct);
    if (!dialer) continue;
    found = std::move(*dialer);
    break;
  }
  // The same object must come back here, not a wrapper around it, because NetSetup compares the
  // pointer with Direct().
  if (!found) return direct;
  std::string no_proxy = Getenv("NO_PROXY");
  if (no_proxy.empty()) no_proxy = Getenv("no_proxy");
  if (no_proxy.empty()) return found;
  auto per_host = std::make_shared<PerHost>(found, direct);
  per_host->AddFromString(no_proxy);
  return per_host;
}

}  // namespace bm::xnet::proxy
