// Parsing and normalising IP addresses, listen addresses ("bind strings") and
// host:port texts. Pure functions (GetOrResolveBindStr asks the system
// resolver); any thread.
//
// An IP text is dotted IPv4 or an IPv6 text form (embedded IPv4 allowed, no
// zone). The normalised text is dotted IPv4, or compressed lower-case IPv6
// (the longest run of two or more zero groups becomes "::").
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bm::xnet {

// An address in its 4-byte (IPv4, also IPv4-mapped IPv6) or 16-byte form.
struct IP {
  std::array<uint8_t, 16> bytes{};
  uint8_t len = 0;  // 4 or 16

  bool Is4() const { return len == 4; }
  // The normalised text.
  std::string String() const;
  friend bool operator==(const IP&, const IP&) = default;
};

struct IPPort {
  IP ip;
  uint16_t port = 0;
};

struct IPPortStr {
  std::string ip;  // empty when the text was not valid
  uint16_t port = 0;
};

struct HostPort {
  std::string host;  // empty when the text was not valid
  uint16_t port = 0;
};

// An IP text, optionally in square brackets. None for texts shorter than 2.
std::optional<IP> GetIP(std::string_view s);
// The normalised text of GetIP(s), or empty.
std::string GetIPStr(std::string_view s);
// "ip:port", "[ipv6]:port" or bare "ipv6:port" (the last ':' starts the
// port). Refuses texts of 3 characters or fewer.
std::optional<IPPort> GetIPandPort(std::string_view s);
// GetIPandPort as the normalised text and port; {"", 0} when invalid.
IPPortStr GetIPandPortStr(std::string_view s);
// A listen address as "a.b.c.d:port" or "[ipv6]:port"; empty when invalid.
// Unlike GetIPandPort it also takes "0:port" as the any-address "[::]:port".
std::string GetBindStr(std::string_view s);
// "host:port" or "[host]:port" with any host name; {"", 0} when the text
// holds a blank, ',', '@' or '!', or has no usable host or port.
HostPort SplitHostAndPort(std::string_view s);
// GetBindStr(s) when that is valid; else every address the host resolves to,
// as bind strings, in the resolver's order. Empty when invalid or unresolvable.
std::vector<std::string> GetOrResolveBindStr(std::string_view s);

}  // namespace bm::xnet
