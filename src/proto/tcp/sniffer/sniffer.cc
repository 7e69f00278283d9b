/*
 * Renders capture devices as text and extends loopback devices with addresses served elsewhere.
 * HostPort's text is both the display form and the key by which addresses are compared.
 */
#include "proto/tcp/sniffer/sniffer.h"

#include <set>

namespace bm::proto::tcp::sniffer {

namespace {

std::string HostPort(const xnet::IPPort& a) {
  std::string ip = a.ip.String();
  // Brackets keep the colons of an IPv6 address apart from the one before the port.
  if (!a.ip.Is4()) ip = "[" + ip + "]";
  return ip + ":" + std::to_string(a.port);
}

}  // namespace

const std::map<CapSyncMode, std::string_view>& CapSyncModeNames() {
  static const std::map<CapSyncMode, std::string_view> names = {{kSync, "sync"}, {kAsync, "async"}, {kAuto, "auto"}};
  return names;
}

std::string Netdevice::String() const {
  std::string out = Name + "(";
  if (Err) out += "Error ";
  if (IsLoopback) out += "IsLoopback ";
  for (size_t i = 0; i < Binds.size(); i++) {
    if (i > 0) out += " | ";
    out += HostPort(Binds[i]);
  }
  return out + ")";
}

// Collects first, then appends, so loopback addresses never feed the outside set. If two outside
// devices both serve A and loopback serves B, the map holds A once and loopback ends with B, A.
void addAddressesToLoopbacks(std::vector<Netdevice>& devices) {
  std::map<std::string, xnet::IPPort> outside;
  for (const auto& d : devices) {
    if (d.IsLoopback || d.Err) continue;
    for (const auto& a : d.Binds) outside.emplace(HostPort(a), a);
  }
  for (auto& d : devices) {
    if (!d.IsLoopback || d.Err) continue;
    std::set<std::string> own;
    for (const auto& a : d.Binds) own.insert(HostPort(a));
    for (const auto& [text, a] : outside) {
      if (!own.count(text)) d.Binds.push_back(a);
    }
  }
}

std::function<void(std::vector<Netdevice>&)> AddAddressesToLoopbacks = addAddressesToLoopbacks;

}  // namespace bm::proto::tcp::sniffer
