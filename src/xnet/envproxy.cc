/*
 * Decides from environment variables whether a request goes through an HTTP proxy, and through
 * which one. FromEnvironment takes a snapshot of the variables and ProxyFor works from that copy,
 * so a variable changed later has no effect on it. ProxyFor picks the proxy by the target's
 * scheme, then asks UseProxy, which tests the host for loopback and against the comma-separated
 * bypass list; nullopt means a direct connection. Addresses are compared in the 16-byte form of
 * ParseIP16, names in lower case.
 */
#include <arpa/inet.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "xnet/transport.h"

namespace bm::xnet {
namespace {

std::string GetenvAny(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* v = std::getenv(name);
    // An empty variable counts as unset, so the lower-case name is still tried when the upper-case
    // one is set to nothing.
    if (v && *v) return v;
  }
  return "";
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

bool IsLoopback(const std::string& ip16) {
  static const unsigned char v6_loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  bool v4 = ip16.compare(0, 12, std::string("\0\0\0\0\0\0\0\0\0\0\xff\xff", 12)) == 0;
  if (v4) return static_cast<unsigned char>(ip16[12]) == 127;
  return std::memcmp(ip16.data(), v6_loopback, 16) == 0;
}

bool InNetwork(const std::string& ip16, std::string_view cidr) {
  size_t slash = cidr.find('/');
  auto net = proxy::ParseIP16(cidr.substr(0, slash));
  if (!net) return false;
  in_addr probe{};
  bool v4 = ::inet_pton(AF_INET, std::string(cidr.substr(0, slash)).c_str(), &probe) == 1;
  int bits = std::atoi(std::string(cidr.substr(slash + 1)).c_str());
  if (bits < 0 || bits > (v4 ? 32 : 128)) return false;
  if (v4) bits += 96;
  for (int i = 0; i < bits; ++i) {
    int byte = i / 8, bit = 7 - i % 8;
    if (((ip16[byte] >> bit) & 1) != (((*net)[byte] >> bit) & 1)) return false;
  }
  return true;
}

// Whether a request to host (lower case) and port goes through the proxy.
bool UseProxy(const std::string& no_proxy, const std::string& host, const std::string& port) {
  if (host == "localhost") return false;
  auto ip = proxy::ParseIP16(host);
  if (ip && IsLoopback(*ip)) return false;
  std::string_view list = no_proxy;
  for (;;) {
    size_t comma = list.find(',');
    std::string entry = Lower(Trim(list.substr(0, comma)));
    if (entry == "*") return false;
    if (!entry.empty()) {
      if (entry.find('/') != std::string::npos) {
        if (ip && InNetwork(*ip, entry)) return false;
      } else {
        std::string ehost = entry, eport;
        // "example.com:8080" limits the entry to that port. Text without a port fails the split,
        // as does a bare "::1"; it then stays whole and covers all ports.
        if (auto hp = proxy::SplitHostPort(entry)) {
          ehost = hp->host;
          eport = hp->port;
        }
        if (auto eip = proxy::ParseIP16(ehost)) {
          if (ip && *ip == *eip && (eport.empty() || eport == port)) return false;
        } else if (!ehost.empty()) {
          // "example.com" covers the name and its sub-domains, ".example.com"
          // and "*.example.com" only the sub-domains.
          if (ehost.starts_with("*.")) ehost.erase(0, 1);
          bool match_host = ehost[0] != '.';
          // The leading dot keeps the match on a label boundary: ".example.com" ends
          // "api.example.com" but not "badexample.com". The bare name is compared without the dot.
          if (match_host) ehost.insert(0, ".");
          bool hit = host.ends_with(ehost) || (match_host && host == ehost.substr(1));
          if (hit && (eport.empty() || eport == port)) return false;
        }
      }
    }
    if (comma == std::string_view::npos) break;
    list = list.substr(comma + 1);
  }
  return true;
}

}  // namespace

EnvProxy EnvProxy::FromEnvironment() {
  EnvProxy env;
  env.http_proxy = GetenvAny("HTTP_PROXY", "http_proxy");
  env.https_proxy = GetenvAny("HTTPS_PROXY", "https_proxy");
  env.no_proxy = GetenvAny("NO_PROXY", "no_proxy");
  return env;
}

std::optional<std::string> EnvProxy::ProxyFor(const proxy::URL& target) const {
  const std::string& chosen = target.scheme == "https" ? https_proxy : http_proxy;
  if (chosen.empty()) return std::nullopt;
  std::string port = target.Port();
  if (port.empty()) port = target.scheme == "https" ? "443" : "80";
  if (!UseProxy(no_proxy, Lower(target.Hostname()), port)) return std::nullopt;
  // A bare "host:port" means an HTTP proxy.
  auto parsed = proxy::ParseURL(chosen);
  if (!parsed || parsed->host.empty() ||
      (parsed->scheme != "http" && parsed->scheme != "https" && parsed->scheme != "socks5" && parsed->scheme != "socks5h")) {
    return "http://" + chosen;
  }
  return chosen;
}

}  // namespace bm::xnet
