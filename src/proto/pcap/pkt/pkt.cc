#include "proto/pcap/pkt/pkt.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

namespace bm::proto::pcap::pkt {

namespace {

constexpr std::array<std::string_view, kStatusCount> kNames = {
    "ok",     "long",    "short", "sll",     "eth",   "bsd",  "unkdlt",
    "invip4", "invtcp4", "inv4",  "invip6", "invtcp6", "inv6", "unknown",
};

constexpr uint16_t kTypeIPv4 = 0x0800;
constexpr uint16_t kTypeIPv6 = 0x86DD;
constexpr uint8_t kProtoTCP = 6;
constexpr size_t kIPv4MinHeader = 20;
constexpr size_t kIPv6Header = 40;
constexpr size_t kTCPMinHeader = 20;

bool IsVlanTag(uint16_t type) { return type == 0x8100 || type == 0x9100 || type == 0x88A8; }

// Reads of the frame, all behind Has: every offset below is checked first.
class Frame {
 public:
  explicit Frame(std::span<const uint8_t> bytes) : b_(bytes) {}
  bool Has(size_t off, size_t n) const { return off <= b_.size() && n <= b_.size() - off; }
  uint8_t U8(size_t off) const { return b_[off]; }
  uint16_t Be16(size_t off) const { return uint16_t(b_[off] << 8 | b_[off + 1]); }
  uint32_t Be32(size_t off) const {
    return uint32_t(b_[off]) << 24 | uint32_t(b_[off + 1]) << 16 | uint32_t(b_[off + 2]) << 8 | b_[off + 3];
  }
  uint32_t Le32(size_t off) const {
    return uint32_t(b_[off + 3]) << 24 | uint32_t(b_[off + 2]) << 16 | uint32_t(b_[off + 1]) << 8 | b_[off];
  }
  // Four bytes as they lie, in a host word.
  uint32_t Raw32(size_t off) const {
    uint32_t w;
    std::memcpy(&w, b_.data() + off, 4);
    return w;
  }
  size_t size() const { return b_.size(); }
  std::span<const uint8_t> Sub(size_t off, size_t n) const { return b_.subspan(off, n); }

 private:
  std::span<const uint8_t> b_;
};

// Capture seconds and microseconds as a time point, the microseconds
// normalised into the seconds. Capture files can hold any value, so the
// seconds saturate at what a nanosecond clock can hold instead of
// overflowing.
std::chrono::system_clock::time_point TimeOf(int64_t sec, int64_t usec) {
  constexpr int64_t kMicros = 1000000;
  constexpr int64_t kMaxSec = std::numeric_limits<int64_t>::max() / 1000000000 - 1;
  int64_t carry = usec / kMicros;
  int64_t us = usec % kMicros;
  if (us < 0) {
    us += kMicros;
    carry -= 1;
  }
  int64_t s;
  if (__builtin_add_overflow(sec, carry, &s)) s = sec < 0 ? -kMaxSec : kMaxSec;
  s = std::clamp(s, -kMaxSec, kMaxSec);
  auto ns = std::chrono::nanoseconds(s * 1000000000 + us * 1000);
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(ns));
}

bool LengthsAgree(uint32_t cap, uint32_t wire, int link_type) {
  if (cap == wire) return true;
  // Loopback and cooked captures report their lengths in these skewed forms.
  if (link_type == kLinkNull && uint32_t(2 * cap - 4) == wire) return true;
  if (link_type == kLinkLinuxSll && cap == uint32_t(wire + 16)) return true;
  return false;
}

// Finds the IP header behind the link layer: its offset and whether it is
// IPv6, or the status that stops decoding.
struct LinkResult {
  PktDecodeStatus status = kOk;
  size_t ip = 0;
  bool ipv6 = false;
};

LinkResult SkipLink(const Frame& f, int link_type) {
  size_t pos = 0;
  switch (link_type) {
    case kLinkLinuxSll:
      for (;;) {
        if (!f.Has(pos + 14, 2)) return {kShort};
        uint16_t proto = f.Be16(pos + 14);
        if (proto == kTypeIPv4) return {kOk, pos + 16, false};
        if (proto == kTypeIPv6) return {kOk, pos + 16, true};
        if (IsVlanTag(proto)) {
          pos += 4;
          continue;
        }
        if (!f.Has(pos + 18, 2)) return {kShort};
        uint16_t next = f.Be16(pos + 18);
        if (next != kTypeIPv4 && next != kTypeIPv6) return {kSll};
        pos += 4;
      }
    case kLinkEthernet:
      for (;;) {
        if (!f.Has(pos + 12, 2)) return {kShort};
        uint16_t type = f.Be16(pos + 12);
        if (type == kTypeIPv4) return {kOk, pos + 14, false};
        if (type == kTypeIPv6) return {kOk, pos + 14, true};
        if (type == 0x0000) return {kOk, pos + 16, false};
        if (!IsVlanTag(type)) return {kEth};
        pos += 4;
      }
    case kLinkNull: {
      if (!f.Has(0, 4)) return {kShort};
      uint32_t family = f.Le32(0);
      if (family == 2) return {kOk, 4, false};
      if (family == 24 || family == 28 || family == 30) return {kOk, 4, true};
      return {kBsd};
    }
    default:
      return {kUnkDlt};
  }
}

// The TCP header at `tcp`: ports, sequence numbers and its length. The
// caller has checked that its 20 fixed bytes are there.
void ReadTcp(const Frame& f, size_t tcp, TcpPacket& p) {
  p.Source = f.Be16(tcp);
  p.Dest = f.Be16(tcp + 2);
  p.Seq = f.Be32(tcp + 4);
  p.AckSeq = f.Be32(tcp + 8);
  p.Flags = f.Be16(tcp + 12) & 0x1FF;
}

size_t TcpHeaderLen(const Frame& f, size_t tcp) { return size_t(f.U8(tcp + 12) >> 4) * 4; }

PktDecodeStatus DecodeIPv4(const Frame& f, size_t ip, TcpPacket& p) {
  if (!f.Has(ip, kIPv4MinHeader)) return kShort;
  if (f.U8(ip) >> 4 != 4 || f.U8(ip + 9) != kProtoTCP) return kInvIP4;
  // A later fragment starts inside the segment's data, not at a TCP header.
  if ((f.Be16(ip + 6) & 0x1FFF) != 0) return kInvIP4;
  p.DstAddr0 = f.Raw32(ip + 16);
  p.SrcAddr0 = f.Raw32(ip + 12);
  p.DstAddr1 = p.DstAddr2 = p.DstAddr3 = 0;
  p.SrcAddr1 = p.SrcAddr2 = p.SrcAddr3 = 0;
  size_t ihl = size_t(f.U8(ip) & 0x0F) * 4;
  if (ihl < kIPv4MinHeader) return kInvIP4;
  size_t tcp = ip + ihl;
  if (!f.Has(tcp, kTCPMinHeader)) return kShort;
  ReadTcp(f, tcp, p);
  size_t thl = TcpHeaderLen(f, tcp);
  if (thl < kTCPMinHeader) return kInvTCP4;
  size_t total = f.Be16(ip + 2);
  if (total < ihl + thl) return kInv4;
  // A packet longer than the bytes captured lost its end: its payload is
  // not all here. Bytes past the total length are link padding.
  if (!f.Has(ip, total)) return kShort;
  p.HeaderLen = uint16_t(ihl + thl);
  p.Payload = f.Sub(tcp + thl, total - ihl - thl);
  return kOk;
}

PktDecodeStatus DecodeIPv6(const Frame& f, size_t ip, TcpPacket& p) {
  if (!f.Has(ip, kIPv6Header)) return kShort;
  // Extension headers are not followed.
  if (f.U8(ip) >> 4 != 6 || f.U8(ip + 6) != kProtoTCP) return kInvIP6;
  p.SrcAddr0 = f.Raw32(ip + 8);
  p.SrcAddr1 = f.Raw32(ip + 12);
  p.SrcAddr2 = f.Raw32(ip + 16);
  p.SrcAddr3 = f.Raw32(ip + 20);
  p.DstAddr0 = f.Raw32(ip + 24);
  p.DstAddr1 = f.Raw32(ip + 28);
  p.DstAddr2 = f.Raw32(ip + 32);
  p.DstAddr3 = f.Raw32(ip + 36);
  size_t tcp = ip + kIPv6Header;
  if (!f.Has(tcp, kTCPMinHeader)) return kShort;
  ReadTcp(f, tcp, p);
  size_t thl = TcpHeaderLen(f, tcp);
  if (thl < kTCPMinHeader) return kInvTCP6;
  size_t length = f.Be16(ip + 4);
  if (length < thl) return kInv6;
  if (!f.Has(tcp, length)) return kShort;
  p.HeaderLen = uint16_t(kIPv6Header + thl);
  p.Payload = f.Sub(tcp + thl, length - thl);
  return kOk;
}

}  // namespace

std::string_view String(PktDecodeStatus s) { return s < kStatusCount ? kNames[s] : kNames[kUnknown]; }

void TcpPacket::KeepPayload() {
  auto copy = std::make_shared<const std::vector<uint8_t>>(Payload.begin(), Payload.end());
  Payload = std::span<const uint8_t>(*copy);
  kept_ = std::move(copy);
}

PktDecodeStatus NewPacketAllocless(const CaptureHeader& header, std::span<const uint8_t> frame, int link_type,
                                   TcpPacket& packet) {
  if (!LengthsAgree(header.caplen, header.len, link_type)) return header.caplen > header.len ? kLong : kShort;
  packet.Timestamp = TimeOf(header.sec, header.usec);
  // Bytes past the captured length are not the frame's, even when the
  // buffer handed over is larger.
  const Frame f(frame.first(std::min<size_t>(frame.size(), header.caplen)));
  LinkResult link = SkipLink(f, link_type);
  if (link.status != kOk) return link.status;
  packet.IsIPv4 = !link.ipv6;
  return link.ipv6 ? DecodeIPv6(f, link.ip, packet) : DecodeIPv4(f, link.ip, packet);
}

std::optional<TcpPacket> NewPacket2(const CaptureHeader& header, std::span<const uint8_t> frame, int link_type) {
  std::optional<TcpPacket> p(std::in_place);
  if (NewPacketAllocless(header, frame, link_type, *p) != kOk) return std::nullopt;
  return p;
}

}  // namespace bm::proto::pcap::pkt
