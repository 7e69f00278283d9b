// Captured frames decoded into TCP segments: the link layer (null/loopback,
// Ethernet with any number of VLAN tags, Linux cooked capture), IPv4 or IPv6,
// and the TCP header, down to the segment's payload.
//
// Every byte decoded here is untrusted captured traffic. The decoder is pure:
// it reads only inside the frame it is given, never allocates, and reports
// what stopped it as a status. A frame too short for a header it announces,
// or whose IP length reaches past the captured bytes, is "short": what was
// captured holds less than the packet, so the payload always lies whole
// inside the frame.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace bm::proto::pcap::pkt {

// The result of decoding one frame.
using PktDecodeStatus = uint8_t;
inline constexpr PktDecodeStatus kOk = 0;
inline constexpr PktDecodeStatus kLong = 1;     // captured length above the wire length
inline constexpr PktDecodeStatus kShort = 2;    // captured length below the wire length, or a packet cut off
inline constexpr PktDecodeStatus kSll = 3;      // cooked capture of neither IPv4 nor IPv6
inline constexpr PktDecodeStatus kEth = 4;      // Ethernet type neither IPv4 nor IPv6
inline constexpr PktDecodeStatus kBsd = 5;      // loopback family neither IPv4 nor IPv6
inline constexpr PktDecodeStatus kUnkDlt = 6;   // link type not handled
inline constexpr PktDecodeStatus kInvIP4 = 7;   // not IPv4, not TCP, header under 20 bytes, or a later fragment
inline constexpr PktDecodeStatus kInvTCP4 = 8;  // TCP header under 20 bytes (IPv4)
inline constexpr PktDecodeStatus kInv4 = 9;     // IPv4 total length below both headers
inline constexpr PktDecodeStatus kInvIP6 = 10;  // not IPv6, or next header not TCP
inline constexpr PktDecodeStatus kInvTCP6 = 11; // TCP header under 20 bytes (IPv6)
inline constexpr PktDecodeStatus kInv6 = 12;    // IPv6 payload length below the TCP header
inline constexpr PktDecodeStatus kUnknown = 13; // a failure whose reason was not kept
inline constexpr size_t kStatusCount = 14;

// "ok", "long", ... as in the table above; "unknown" above 13.
std::string_view String(PktDecodeStatus s);

// Link types as the capture library numbers them.
inline constexpr int kLinkNull = 0;
inline constexpr int kLinkEthernet = 1;
inline constexpr int kLinkLinuxSll = 113;

// What the capture library says about one frame.
struct CaptureHeader {
  int64_t sec = 0;   // capture time: seconds
  int64_t usec = 0;  // and microseconds
  uint32_t caplen = 0;  // bytes captured
  uint32_t len = 0;     // bytes on the wire
};

// One decoded TCP segment. Addresses keep their bytes in wire order (four
// per word, unconverted; IPv4 fills word 0 and zeroes the others); ports,
// sequence numbers and flags are in host order.
//
// Payload points into the frame it was decoded from and is valid as long as
// that frame is, unless KeepPayload gave the segment its own copy; copies of
// a segment share that copy, so they stay valid together.
struct TcpPacket {
  uint32_t DstAddr0 = 0, DstAddr1 = 0, DstAddr2 = 0, DstAddr3 = 0;
  uint32_t SrcAddr0 = 0, SrcAddr1 = 0, SrcAddr2 = 0, SrcAddr3 = 0;
  uint32_t AckSeq = 0;
  uint32_t Seq = 0;
  uint16_t Source = 0;
  uint16_t Dest = 0;
  uint16_t Flags = 0;      // NS, CWR, ECE, URG, ACK, PSH, RST, SYN, FIN (low 9 bits)
  uint16_t HeaderLen = 0;  // IP header plus TCP header, in bytes
  bool IsRequest = false;  // for the consumer; decoding leaves it alone
  bool Saved = false;      // for the consumer; decoding leaves it alone
  bool IsIPv4 = false;
  std::chrono::system_clock::time_point Timestamp;
  std::span<const uint8_t> Payload;

  // Copies the payload into storage the segment owns (one allocation), so
  // that it outlives the capture library's buffer.
  void KeepPayload();

 private:
  std::shared_ptr<const std::vector<uint8_t>> kept_;
};

// Decodes `frame` (the bytes captured; `header` gives both lengths) of link
// type `link_type` into `packet`, which the caller owns and may reuse. No
// allocation. After a failure the record's contents are unspecified.
PktDecodeStatus NewPacketAllocless(const CaptureHeader& header, std::span<const uint8_t> frame, int link_type,
                                   TcpPacket& packet);

// The same into a new record; nothing when decoding failed (the status is
// not kept).
std::optional<TcpPacket> NewPacket2(const CaptureHeader& header, std::span<const uint8_t> frame, int link_type);

}  // namespace bm::proto::pcap::pkt
