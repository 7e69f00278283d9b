// Pieces of the TCP sniffer that the stream side of a capture builds on:
// the capture modes, a position within a stream of packets, and the capture
// devices with the addresses they serve.
//
// Plain values; the owner serialises access.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "kit/error.h"
#include "xnet/addr.h"

namespace bm::proto::tcp::sniffer {

// How captured packets reach their consumer.
using CapSyncMode = uint8_t;
inline constexpr CapSyncMode kSync = 0;
inline constexpr CapSyncMode kAsync = 1;
inline constexpr CapSyncMode kAuto = 2;
// "sync", "async", "auto".
const std::map<CapSyncMode, std::string_view>& CapSyncModeNames();

// A position within a stream of packets: which packet, and where in it.
struct Offset {
  uint32_t packetIx = 0;
  uint32_t packetOffset = 0;
  void Reset() { packetIx = packetOffset = 0; }
};

// A capture device and the TCP addresses (IP and port) it serves.
struct Netdevice {
  std::string Name;
  std::vector<xnet::IPPort> Binds;
  bool IsLoopback = false;
  kit::Error Err;  // set when the device cannot be used

  // "name(flags addresses)": the flag words "Error " and "IsLoopback " as
  // they apply, then the addresses as host:port joined by " | ".
  std::string String() const;
};

// Gives every usable loopback device the addresses of the usable other
// devices that it does not serve already: a server bound to an outside
// address is also reached over loopback.
void addAddressesToLoopbacks(std::vector<Netdevice>& devices);

// The slot through which the sniffer calls addAddressesToLoopbacks; set at
// start-up, replaceable before capture starts.
extern std::function<void(std::vector<Netdevice>&)> AddAddressesToLoopbacks;

}  // namespace bm::proto::tcp::sniffer
