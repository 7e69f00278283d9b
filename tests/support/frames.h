// Captured frames built in memory for the packet decoder's tests, fuzz seeds
// and benchmarks: IPv4 and IPv6 packets carrying TCP segments, wrapped in
// the three link layers, and capture files holding them. Header-only.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace bm::testing::frames {

using Bytes = std::vector<uint8_t>;

inline void Put16(Bytes& b, uint16_t v) {
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v));
}
inline void Put32(Bytes& b, uint32_t v) {
  Put16(b, uint16_t(v >> 16));
  Put16(b, uint16_t(v));
}
inline void PutLe32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; i++) b.push_back(uint8_t(v >> (8 * i)));
}
inline void Append(Bytes& b, const Bytes& more) { b.insert(b.end(), more.begin(), more.end()); }
inline Bytes Cat(Bytes a, const Bytes& b) {
  Append(a, b);
  return a;
}

struct Tcp {
  uint16_t source = 50000;
  uint16_t dest = 27017;
  uint32_t seq = 1000;
  uint32_t ack = 2000;
  uint16_t flags = 0x018;  // PSH, ACK
  size_t options = 0;      // bytes of options (a multiple of 4)
  Bytes payload;
};

// The TCP header and payload.
inline Bytes TcpSegment(const Tcp& t) {
  Bytes b;
  Put16(b, t.source);
  Put16(b, t.dest);
  Put32(b, t.seq);
  Put32(b, t.ack);
  size_t hl = 20 + t.options;
  Put16(b, uint16_t((hl / 4) << 12 | (t.flags & 0x1FF)));
  Put16(b, 65535);  // window
  Put16(b, 0);      // checksum (not checked)
  Put16(b, 0);      // urgent pointer
  b.insert(b.end(), t.options, 1);  // NOP options
  Append(b, t.payload);
  return b;
}

struct V4 {
  uint8_t src[4] = {10, 0, 0, 1};
  uint8_t dst[4] = {10, 0, 0, 2};
  uint8_t protocol = 6;
  size_t options = 0;   // IP option bytes (a multiple of 4)
  int total = -1;       // the total length written; -1: the true one
  uint16_t fragment = 0;  // flags and fragment offset word
};

inline Bytes IPv4(const V4& ip, const Bytes& segment) {
  Bytes b;
  size_t hl = 20 + ip.options;
  b.push_back(uint8_t(0x40 | (hl / 4)));
  b.push_back(0);
  Put16(b, uint16_t(ip.total >= 0 ? ip.total : int(hl + segment.size())));
  Put16(b, 1);  // id
  Put16(b, ip.fragment);
  b.push_back(64);
  b.push_back(ip.protocol);
  Put16(b, 0);
  b.insert(b.end(), ip.src, ip.src + 4);
  b.insert(b.end(), ip.dst, ip.dst + 4);
  b.insert(b.end(), ip.options, 1);
  Append(b, segment);
  return b;
}

struct V6 {
  uint8_t src[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  uint8_t dst[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
  uint8_t next = 6;
  int length = -1;  // the payload length written; -1: the true one
};

// An IPv6 header and `rest` (the TCP segment, or extension headers and more).
inline Bytes IPv6(const V6& ip, const Bytes& rest) {
  Bytes b;
  Put32(b, 0x60000000);
  Put16(b, uint16_t(ip.length >= 0 ? ip.length : int(rest.size())));
  b.push_back(ip.next);
  b.push_back(64);
  b.insert(b.end(), ip.src, ip.src + 16);
  b.insert(b.end(), ip.dst, ip.dst + 16);
  Append(b, rest);
  return b;
}

// Ethernet: addresses, the VLAN tags (each a tag type and a tag), the type.
inline Bytes Ethernet(uint16_t type, const Bytes& ip, const std::vector<uint16_t>& vlan_types = {}) {
  Bytes b = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  for (uint16_t v : vlan_types) {
    Put16(b, v);
    Put16(b, 100);  // tag control
  }
  Put16(b, type);
  Append(b, ip);
  return b;
}

// Linux cooked capture: packet type, address type and length, 8 address
// bytes, protocol.
inline Bytes Sll(uint16_t protocol, const Bytes& ip) {
  Bytes b = {0, 0, 0, 1, 0, 6, 0, 1, 2, 3, 4, 5, 0, 0};
  Put16(b, protocol);
  Append(b, ip);
  return b;
}

// Loopback: the address family in the capturing host's (little-endian) order.
inline Bytes Null(uint32_t family, const Bytes& ip) {
  Bytes b;
  PutLe32(b, family);
  Append(b, ip);
  return b;
}

// An Ethernet frame carrying IPv4 and a TCP segment with this payload.
inline Bytes EthTcp4(const Bytes& payload, uint16_t source = 50000, uint16_t dest = 27017) {
  Tcp t;
  t.source = source;
  t.dest = dest;
  t.payload = payload;
  return Ethernet(0x0800, IPv4(V4{}, TcpSegment(t)));
}

// A capture file in the classic format (microsecond time stamps, host byte
// order), with every frame captured whole.
struct Record {
  uint32_t sec = 1700000000;
  uint32_t usec = 0;
  Bytes frame;
  int64_t orig_len = -1;  // the wire length written; -1: the frame's length
};

inline Bytes CaptureFile(uint32_t link_type, const std::vector<Record>& records) {
  Bytes b;
  auto le32 = [&](uint32_t v) { PutLe32(b, v); };
  le32(0xa1b2c3d4);
  b.push_back(2);  // version 2.4, little-endian
  b.push_back(0);
  b.push_back(4);
  b.push_back(0);
  le32(0);  // time zone
  le32(0);  // accuracy
  le32(262144);
  le32(link_type);
  for (const auto& r : records) {
    le32(r.sec);
    le32(r.usec);
    le32(uint32_t(r.frame.size()));
    le32(uint32_t(r.orig_len >= 0 ? r.orig_len : int64_t(r.frame.size())));
    Append(b, r.frame);
  }
  return b;
}

inline bool WriteFile(const std::string& path, const Bytes& b) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  bool ok = std::fwrite(b.data(), 1, b.size(), f) == b.size();
  return std::fclose(f) == 0 && ok;
}

}  // namespace bm::testing::frames
