/*
 * Parses address texts into a binary IP and port and writes them back in one normalised form, so
 * different spellings of an address give the same string. ParseIP is the base for all literal
 * addresses; ParseIPandPort finds where the port begins and serves both GetIPandPort and
 * GetBindStr. GetOrResolveBindStr tries the literal form first and asks the system resolver only
 * when that fails. Invalid input gives an empty result, not an exception.
 */
#include "xnet/addr.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace bm::xnet {

namespace {

// The parts are views into s and live only as long as its text. There is always at least one part,
// and a separator at either end gives an empty one.
std::vector<std::string_view> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t i = s.find(sep, start);
    if (i == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, i - start));
    start = i + sep.size();
  }
}

// A decimal port 0..65535, digits only.
std::optional<uint16_t> ParsePort(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint32_t>(c - '0');
    // Checked after each digit, so v cannot overflow on a long text. Leading zeros pass: "0080" is
    // 80.
    if (v > 65535) return std::nullopt;
  }
  return static_cast<uint16_t>(v);
}

std::optional<IP> ParseIP(std::string_view s) {
  // inet_pton wants a terminated string; anything longer than the longest
  // IPv6 text cannot be an address.
  char buf[INET6_ADDRSTRLEN + 1];
  if (s.empty() || s.size() >= sizeof buf) return std::nullopt;
  std::memcpy(buf, s.data(), s.size());
  buf[s.size()] = '\0';
  IP ip;
  if (s.find(':') == std::string_view::npos) {
    if (inet_pton(AF_INET, buf, ip.bytes.data()) != 1) return std::nullopt;
    ip.len = 4;
    return ip;
  }
  if (inet_pton(AF_INET6, buf, ip.bytes.data()) != 1) return std::nullopt;
  static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  // An IPv4-mapped address "::ffff:a.b.c.d" is stored as plain a.b.c.d. The other 12 bytes must be
  // zeroed, since operator== compares all 16.
  if (std::memcmp(ip.bytes.data(), kMapped, sizeof kMapped) == 0) {
    std::memmove(ip.bytes.data(), ip.bytes.data() + 12, 4);
    std::fill(ip.bytes.begin() + 4, ip.bytes.end(), 0);
    ip.len = 4;
  } else {
    ip.len = 16;
  }
  return ip;
}

// The common parser of GetIPandPort and GetBindStr; `any_shortcut` also takes
// "0:port" as the IPv6 any-address.
std::optional<IPPort> ParseIPandPort(std::string_view s, bool any_shortcut) {
  // The shortest shortcut text, such as "0:1", has 3 characters.
  if (!(s.size() > 3 || (s.size() == 3 && any_shortcut))) return std::nullopt;
  if (s.front() == '[') {
    // "[::1]:80" loses its first bracket and splits at "]:" into "::1" and "80".
    auto parts = Split(s.substr(1), "]:");
    if (parts.size() != 2 || parts[0].size() < 2) return std::nullopt;
    auto port = ParsePort(parts[1]);
    if (!port) return std::nullopt;
    auto ip = GetIP(parts[0]);
    if (!ip) return std::nullopt;
    return IPPort{*ip, *port};
  }
  auto parts = Split(s, ":");
  if (parts.size() == 2 && parts[0].size() >= 7 && !parts[1].empty()) {
    auto port = ParsePort(parts[1]);
    auto ip = GetIP(parts[0]);
    if (!port || !ip) return std::nullopt;
    return IPPort{*ip, *port};
  }
  if (parts.size() == 2 && any_shortcut && parts[0] == "0" && !parts[1].empty()) {
    auto port = ParsePort(parts[1]);
    if (!port) return std::nullopt;
    // The bytes of a new IP are zero, so setting the length alone makes it "::", and "0:80"
    // becomes "[::]:80".
    IP any;
    any.len = 16;
    return IPPort{any, *port};
  }
  // More than one ':' without brackets means bare IPv6, where the last ':' starts the port:
  // "::1:80" is "::1" with port 80. A lone "::1" fails, because ":" remains as the address.
  if (parts.size() > 2) {
    size_t last = s.rfind(':');
    auto port = ParsePort(s.substr(last + 1));
    if (!port) return std::nullopt;
    auto ip = GetIP(s.substr(0, last));
    if (!ip) return std::nullopt;
    return IPPort{*ip, *port};
  }
  return std::nullopt;
}

std::string BindStr(const std::string& ip_text, uint16_t port) {
  if (ip_text.find(':') != std::string::npos) return "[" + ip_text + "]:" + std::to_string(port);
  return ip_text + ":" + std::to_string(port);
}

}  // namespace

std::string IP::String() const {
  if (len == 4) {
    return std::to_string(bytes[0]) + "." + std::to_string(bytes[1]) + "." + std::to_string(bytes[2]) + "." +
           std::to_string(bytes[3]);
  }
  if (len != 16) return "";
  uint16_t groups[8];
  // The bytes are in network order, so the first of each pair is the high half.
  for (int i = 0; i < 8; i++) groups[i] = static_cast<uint16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
  // The first longest run of at least two zero groups is written as "::".
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      i++;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) j++;
    // The strict comparison keeps the first of equally long runs. For 2001:0:0:1:0:0:0:1 the run
    // of three at index 4 beats the run of two at index 1, giving "2001:0:0:1::1".
    if (j - i > best_len && j - i >= 2) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out;
  char buf[8];
  for (int i = 0; i < 8; i++) {
    if (i == best) {
      out += "::";
      // One less than the run, because the loop's own i++ skips the last zero group.
      i += best_len - 1;
      continue;
    }
    // After "::" the separator is already there, so none is added.
    if (!out.empty() && out.back() != ':') out += ':';
    std::snprintf(buf, sizeof buf, "%x", groups[i]);
    out += buf;
  }
  return out;
}

std::optional<IP> GetIP(std::string_view s) {
  if (s.size() < 2) return std::nullopt;
  if (s.front() == '[') {
    if (s.back() != ']') return std::nullopt;
    // The length check above guarantees both brackets are separate characters; "[]" leaves an
    // empty text, which ParseIP refuses.
    s = s.substr(1, s.size() - 2);
  }
  return ParseIP(s);
}

std::string GetIPStr(std::string_view s) {
  auto ip = GetIP(s);
  return ip ? ip->String() : std::string();
}

std::optional<IPPort> GetIPandPort(std::string_view s) { return ParseIPandPort(s, false); }

IPPortStr GetIPandPortStr(std::string_view s) {
  auto ipp = GetIPandPort(s);
  if (!ipp) return {};
  return {ipp->ip.String(), ipp->port};
}

std::string GetBindStr(std::string_view s) {
  auto ipp = ParseIPandPort(s, true);
  if (!ipp) return "";
  return BindStr(ipp->ip.String(), ipp->port);
}

HostPort SplitHostAndPort(std::string_view s) {
  if (s.find_first_of(" ,@!") != std::string_view::npos) return {};
  // The last ':' is taken, so an IPv6 host keeps its own colons.
  size_t colon = s.rfind(':');
  if (colon == std::string_view::npos || colon == 0 || colon == s.size() - 1) return {};
  std::string_view host = s.substr(0, colon);
  if (!host.empty() && host.front() == '[') host.remove_prefix(1);
  if (!host.empty() && host.back() == ']') host.remove_suffix(1);
  // The outer brackets are gone by now, so a bracket still left makes the host invalid.
  if (host.empty() || host.find_first_of("[]") != std::string_view::npos) return {};
  auto port = ParsePort(s.substr(colon + 1));
  if (!port) return {};
  return {std::string(host), *port};
}

std::vector<std::string> GetOrResolveBindStr(std::string_view s) {
  std::string bind = GetBindStr(s);
  if (!bind.empty()) return {bind};
  HostPort hp = SplitHostAndPort(s);
  if (hp.host.empty()) return {};
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;  // one entry per address, not one per socket type
  addrinfo* res = nullptr;
  // No service is passed, so the resolver's entries carry no port; hp.port is added to each
  // address below.
  if (getaddrinfo(hp.host.c_str(), nullptr, &hints, &res) != 0) return {};
  std::vector<std::string> out;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* addr = nullptr;
    if (ai->ai_family == AF_INET) {
      addr = &reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr;
    } else if (ai->ai_family == AF_INET6) {
      addr = &reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr;
    } else {
      continue;
    }
    if (inet_ntop(ai->ai_family, addr, text, sizeof text) == nullptr) continue;
    // Passing the text through GetIPStr gives the same form as a literal address. A mapped IPv6
    // entry can thereby equal an IPv4 one, which the duplicate check below then drops.
    std::string ip = GetIPStr(text);
    if (ip.empty()) continue;
    std::string b = BindStr(ip, hp.port);
    if (std::find(out.begin(), out.end(), b) == out.end()) out.push_back(std::move(b));
  }
  freeaddrinfo(res);
  return out;
}

}  // namespace bm::xnet
