#include "proto/pcap/pkt/pkt.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "support/frames.h"

namespace bm::proto::pcap::pkt {
namespace {

namespace fr = bm::testing::frames;
using fr::Bytes;

Bytes Payload(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; i++) b[i] = uint8_t('a' + i % 26);
  return b;
}

CaptureHeader Whole(const Bytes& frame) { return {1700000000, 250000, uint32_t(frame.size()), uint32_t(frame.size())}; }

struct Decoded {
  PktDecodeStatus status;
  TcpPacket p;
  size_t payload_offset = 0;  // where the payload starts in the frame
};

Decoded Decode(const Bytes& frame, int link, CaptureHeader h) {
  Decoded d;
  d.status = NewPacketAllocless(h, frame, link, d.p);
  if (d.status == kOk && !d.p.Payload.empty()) d.payload_offset = size_t(d.p.Payload.data() - frame.data());
  return d;
}
Decoded Decode(const Bytes& frame, int link = kLinkEthernet) { return Decode(frame, link, Whole(frame)); }

fr::Tcp Segment(size_t payload, size_t options = 0) {
  fr::Tcp t;
  t.options = options;
  t.payload = Payload(payload);
  return t;
}

Bytes V4Segment(size_t payload, fr::V4 ip = {}) { return fr::IPv4(ip, fr::TcpSegment(Segment(payload))); }
Bytes V6Segment(size_t payload, size_t options = 0) { return fr::IPv6({}, fr::TcpSegment(Segment(payload, options))); }

TEST(PktTest, StatusNames) {
  const char* names[] = {"ok",     "long",    "short", "sll",     "eth",   "bsd",  "unkdlt",
                         "invip4", "invtcp4", "inv4",  "invip6", "invtcp6", "inv6", "unknown"};
  for (int s = 0; s < 14; s++) EXPECT_EQ(String(PktDecodeStatus(s)), names[s]);
  EXPECT_EQ(String(14), "unknown");
  EXPECT_EQ(String(200), "unknown");
}

TEST(PktTest, Ipv4SegmentFieldsInHostOrderAndAddressesInWireOrder) {
  fr::Tcp t = Segment(5);
  t.source = 0x1234;
  t.dest = 27017;
  t.seq = 0xA1B2C3D4;
  t.ack = 0x01020304;
  t.flags = 0x1FF;
  Bytes frame = fr::Ethernet(0x0800, fr::IPv4({}, fr::TcpSegment(t)));
  Decoded d = Decode(frame, kLinkEthernet, {1700000000, 1500000, uint32_t(frame.size()), uint32_t(frame.size())});
  ASSERT_EQ(d.status, kOk);
  EXPECT_TRUE(d.p.IsIPv4);
  EXPECT_EQ(d.p.Source, 0x1234);
  EXPECT_EQ(d.p.Dest, 27017);
  EXPECT_EQ(d.p.Seq, 0xA1B2C3D4u);
  EXPECT_EQ(d.p.AckSeq, 0x01020304u);
  EXPECT_EQ(d.p.Flags, 0x1FF);
  EXPECT_EQ(d.p.HeaderLen, 40);
  const uint8_t src[4] = {10, 0, 0, 1}, dst[4] = {10, 0, 0, 2};
  EXPECT_EQ(std::memcmp(&d.p.SrcAddr0, src, 4), 0);
  EXPECT_EQ(std::memcmp(&d.p.DstAddr0, dst, 4), 0);
  EXPECT_EQ(d.p.SrcAddr1 | d.p.SrcAddr2 | d.p.SrcAddr3 | d.p.DstAddr1 | d.p.DstAddr2 | d.p.DstAddr3, 0u);
  EXPECT_EQ(d.payload_offset, 54u);
  EXPECT_EQ(Bytes(d.p.Payload.begin(), d.p.Payload.end()), Payload(5));
  // 1.5 million microseconds carry into the seconds.
  EXPECT_EQ(d.p.Timestamp.time_since_epoch(), std::chrono::seconds(1700000001) + std::chrono::milliseconds(500));
}

TEST(PktTest, Ipv6AddressesFillAllFourWords) {
  Bytes frame = fr::Ethernet(0x86DD, V6Segment(100, 12));
  Decoded d = Decode(frame);
  ASSERT_EQ(d.status, kOk);
  EXPECT_FALSE(d.p.IsIPv4);
  EXPECT_EQ(d.p.HeaderLen, 72);
  EXPECT_EQ(d.p.Payload.size(), 100u);
  EXPECT_EQ(d.payload_offset, 14u + 72u);
  fr::V6 v6;
  EXPECT_EQ(std::memcmp(&d.p.SrcAddr0, v6.src, 4), 0);
  EXPECT_EQ(std::memcmp(&d.p.SrcAddr3, v6.src + 12, 4), 0);
  EXPECT_EQ(std::memcmp(&d.p.DstAddr0, v6.dst, 4), 0);
  EXPECT_EQ(std::memcmp(&d.p.DstAddr3, v6.dst + 12, 4), 0);
}

// One row per frame shape: the status, and for "ok" where the payload
// starts and how long it is.
struct Case {
  const char* name;
  Bytes frame;
  int link;
  PktDecodeStatus status;
  size_t payload_offset = 0;
  size_t payload = 0;
  bool ipv4 = true;
};

std::vector<Case> Cases() {
  fr::V4 ihl4;
  fr::V4 udp;
  udp.protocol = 17;
  fr::V4 fragment;
  fragment.fragment = 185;  // offset 1480 bytes
  fr::V4 first_fragment;
  first_fragment.fragment = 0x2000;  // more fragments, offset 0
  fr::V4 total39;
  total39.total = 39;
  fr::V4 options;
  options.options = 8;
  Bytes bad_ihl = V4Segment(0);
  bad_ihl[0] = 0x44;
  Bytes tcp_short4 = V4Segment(4);
  tcp_short4[20 + 12] = 0x40;  // 16-byte TCP header
  Bytes tcp_short6 = V6Segment(4);
  tcp_short6[40 + 12] = 0x40;
  Bytes hop_by_hop = fr::IPv6({.next = 0}, Bytes(8, 0));
  fr::V6 len10;
  len10.length = 10;
  Bytes inv6 = fr::IPv6(len10, fr::TcpSegment(Segment(0)));
  Bytes not_v6 = V6Segment(3);
  not_v6[0] = 0x40;
  Bytes padded = V4Segment(0);  // Ethernet pads short frames to 60 bytes
  Bytes padded_frame = fr::Ethernet(0x0800, padded);
  padded_frame.resize(60, 0);
  fr::V4 overlong;
  overlong.total = 1000;  // announces more than the frame holds
  fr::V6 overlong6;
  overlong6.length = 1000;
  return {
      {"two 802.1Q tags", fr::Ethernet(0x0800, V4Segment(7), {0x8100, 0x8100}), kLinkEthernet, kOk, 22 + 40, 7},
      {"QinQ tags", fr::Ethernet(0x86DD, V6Segment(3), {0x88A8, 0x9100}), kLinkEthernet, kOk, 22 + 60, 3, false},
      {"ethernet type 0", fr::Ethernet(0x0000, fr::Cat({0, 0}, V4Segment(2))), kLinkEthernet, kOk, 16 + 40, 2},
      {"ethernet ARP", fr::Ethernet(0x0806, Bytes(28, 0)), kLinkEthernet, kEth},
      {"IPv4 options", fr::Ethernet(0x0800, fr::IPv4(options, fr::TcpSegment(Segment(9)))), kLinkEthernet, kOk,
       14 + 48, 9},
      {"no payload", fr::Ethernet(0x0800, V4Segment(0)), kLinkEthernet, kOk, 0, 0},
      {"ethernet padding is not payload", padded_frame, kLinkEthernet, kOk, 0, 0},
      {"IPv4 length past the capture", fr::Ethernet(0x0800, fr::IPv4(overlong, fr::TcpSegment(Segment(6)))),
       kLinkEthernet, kShort},
      {"IPv6 length past the capture", fr::Ethernet(0x86DD, fr::IPv6(overlong6, fr::TcpSegment(Segment(6)))),
       kLinkEthernet, kShort},
      {"header length field 4", fr::Ethernet(0x0800, bad_ihl), kLinkEthernet, kInvIP4},
      {"UDP", fr::Ethernet(0x0800, fr::IPv4(udp, Bytes(28, 0))), kLinkEthernet, kInvIP4},
      {"not version 4", fr::Ethernet(0x0800, V6Segment(1)), kLinkEthernet, kInvIP4},
      {"later fragment", fr::Ethernet(0x0800, fr::IPv4(fragment, fr::TcpSegment(Segment(8)))), kLinkEthernet, kInvIP4},
      {"first fragment", fr::Ethernet(0x0800, fr::IPv4(first_fragment, fr::TcpSegment(Segment(8)))), kLinkEthernet,
       kOk, 54, 8},
      {"TCP header of 16", fr::Ethernet(0x0800, tcp_short4), kLinkEthernet, kInvTCP4},
      {"total length 39", fr::Ethernet(0x0800, fr::IPv4(total39, fr::TcpSegment(Segment(6)))), kLinkEthernet, kInv4},
      {"hop-by-hop header", fr::Ethernet(0x86DD, hop_by_hop), kLinkEthernet, kInvIP6},
      {"not version 6", fr::Ethernet(0x86DD, not_v6), kLinkEthernet, kInvIP6},
      {"TCP header of 16 over IPv6", fr::Ethernet(0x86DD, tcp_short6), kLinkEthernet, kInvTCP6},
      {"IPv6 payload length 10", fr::Ethernet(0x86DD, inv6), kLinkEthernet, kInv6},
      {"null family 2", fr::Null(2, V4Segment(4)), kLinkNull, kOk, 44, 4},
      {"null family 24", fr::Null(24, V6Segment(4)), kLinkNull, kOk, 64, 4, false},
      {"null family 28", fr::Null(28, V6Segment(4)), kLinkNull, kOk, 64, 4, false},
      {"null family 30", fr::Null(30, V6Segment(4)), kLinkNull, kOk, 64, 4, false},
      {"null family 23", fr::Null(23, V6Segment(4)), kLinkNull, kBsd},
      {"cooked IPv4", fr::Sll(0x0800, V4Segment(5)), kLinkLinuxSll, kOk, 56, 5},
      {"cooked IPv6", fr::Sll(0x86DD, V6Segment(5)), kLinkLinuxSll, kOk, 76, 5, false},
      {"cooked VLAN", fr::Sll(0x8100, fr::Cat({0, 100, 0x08, 0x00}, V4Segment(5))), kLinkLinuxSll, kOk, 60, 5},
      {"cooked unknown before IPv4", fr::Sll(0x1234, fr::Cat({0, 100, 0x08, 0x00}, V4Segment(5))), kLinkLinuxSll, kOk,
       60, 5},
      {"cooked ARP", fr::Sll(0x0806, Bytes(28, 0)), kLinkLinuxSll, kSll},
      {"unhandled link type", fr::Ethernet(0x0800, V4Segment(1)), 105, kUnkDlt},
  };
}

TEST(PktTest, DecoderTable) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    Decoded d = Decode(c.frame, c.link);
    ASSERT_EQ(String(d.status), String(c.status));
    if (c.status != kOk) continue;
    EXPECT_EQ(d.p.IsIPv4, c.ipv4);
    EXPECT_EQ(d.p.Payload.size(), c.payload);
    if (c.payload > 0) {
      EXPECT_EQ(d.payload_offset, c.payload_offset);
    }
  }
}

TEST(PktTest, CapturedAndWireLengths) {
  Bytes frame = fr::EthTcp4(Payload(8));  // 62 bytes
  ASSERT_EQ(frame.size(), 62u);
  TcpPacket p;
  EXPECT_EQ(NewPacketAllocless({0, 0, 60, 62}, frame, kLinkEthernet, p), kShort);
  EXPECT_EQ(NewPacketAllocless({0, 0, 62, 60}, frame, kLinkEthernet, p), kLong);
  EXPECT_EQ(NewPacketAllocless({0, 0, 62, 62}, frame, kLinkEthernet, p), kOk);
  // A loopback capture of 60 bytes reported with a wire length of 116 is
  // taken, but not an IP header that announces more than was captured.
  Bytes null = fr::Null(2, V4Segment(72));  // 4 + 40 + 72 = 116 bytes
  EXPECT_EQ(NewPacketAllocless({0, 0, 60, 116}, std::span(null).first(60), kLinkNull, p), kShort);
  EXPECT_EQ(NewPacketAllocless({0, 0, 60, 116}, std::span(null).first(60), kLinkEthernet, p), kShort);
  Bytes null16 = fr::Null(2, V4Segment(16));  // 60 bytes
  EXPECT_EQ(NewPacketAllocless({0, 0, 60, 116}, null16, kLinkNull, p), kOk);
  EXPECT_EQ(p.Payload.size(), 16u);
  // A cooked capture reports 16 bytes more than the wire length.
  Bytes sll = fr::Sll(0x0800, V4Segment(3));
  EXPECT_EQ(NewPacketAllocless({0, 0, uint32_t(sll.size()), uint32_t(sll.size() - 16)}, sll, kLinkLinuxSll, p), kOk);
  EXPECT_EQ(p.Payload.size(), 3u);
  // A buffer longer than the captured length: the bytes past it are not read.
  Bytes longer = fr::EthTcp4(Payload(8));
  EXPECT_EQ(NewPacketAllocless({0, 0, 50, 50}, longer, kLinkEthernet, p), kShort);
}

// A frame whose IP length reaches past the bytes captured is refused as
// "short", behind every link layer and whatever the skew its link allows
// between the two lengths; a frame that ends exactly where its IP length
// says decodes, its payload running to the last byte.
TEST(PktTest, FramesCutShortOfTheirIpLengthAreRefused) {
  struct Link {
    const char* name;
    int link;
    Bytes (*wrap)(const Bytes& ip, bool v6);
  };
  const Link links[] = {
      {"ethernet", kLinkEthernet, [](const Bytes& ip, bool v6) { return fr::Ethernet(v6 ? 0x86DD : 0x0800, ip); }},
      {"ethernet, two tags", kLinkEthernet,
       [](const Bytes& ip, bool v6) { return fr::Ethernet(v6 ? 0x86DD : 0x0800, ip, {0x8100, 0x8100}); }},
      {"cooked", kLinkLinuxSll, [](const Bytes& ip, bool v6) { return fr::Sll(v6 ? 0x86DD : 0x0800, ip); }},
      {"cooked, tagged", kLinkLinuxSll,
       [](const Bytes& ip, bool v6) {
         return fr::Sll(0x8100, fr::Cat({0, 100, uint8_t(v6 ? 0x86 : 0x08), uint8_t(v6 ? 0xDD : 0x00)}, ip));
       }},
      {"loopback", kLinkNull, [](const Bytes& ip, bool v6) { return fr::Null(v6 ? 30 : 2, ip); }},
  };
  // The wire lengths that the link may report for `cap` bytes of a frame
  // captured whole: the plain one, and the skewed one of its kind.
  auto wire_lengths = [](int link, uint32_t cap) {
    std::vector<uint32_t> w = {cap};
    if (link == kLinkNull) w.push_back(2 * cap - 4);
    if (link == kLinkLinuxSll) w.push_back(cap - 16);
    return w;
  };
  constexpr size_t kPayload = 9;
  for (const Link& l : links) {
    for (bool v6 : {false, true}) {
      for (int extra : {0, 1, 8, 1000}) {
        SCOPED_TRACE(std::string(l.name) + (v6 ? " IPv6" : " IPv4") + ", IP length +" + std::to_string(extra));
        Bytes segment = fr::TcpSegment(Segment(kPayload));
        Bytes ip;
        if (v6) {
          fr::V6 v;
          v.length = int(segment.size()) + extra;
          ip = fr::IPv6(v, segment);
        } else {
          fr::V4 v;
          v.total = int(20 + segment.size()) + extra;
          ip = fr::IPv4(v, segment);
        }
        Bytes frame = l.wrap(ip, v6);
        // In a buffer of exactly its size, so that a read past it is seen.
        auto copy = std::make_unique<uint8_t[]>(frame.size());
        std::memcpy(copy.get(), frame.data(), frame.size());
        std::span<const uint8_t> bytes(copy.get(), frame.size());
        uint32_t cap = uint32_t(frame.size());
        for (uint32_t wire : wire_lengths(l.link, cap)) {
          SCOPED_TRACE("wire length " + std::to_string(wire));
          TcpPacket p;
          PktDecodeStatus s = NewPacketAllocless({0, 0, cap, wire}, bytes, l.link, p);
          if (extra > 0) {
            EXPECT_EQ(String(s), "short");
            continue;
          }
          ASSERT_EQ(String(s), "ok");
          EXPECT_EQ(p.IsIPv4, !v6);
          EXPECT_EQ(p.Payload.size(), kPayload);
          EXPECT_EQ(p.Payload.data() + p.Payload.size(), bytes.data() + bytes.size());
        }
        // A capture whose snap length cut the frame says so in its lengths,
        // and is refused before any header is read.
        TcpPacket p;
        EXPECT_EQ(String(NewPacketAllocless({0, 0, cap - 1, cap}, bytes.first(cap - 1), l.link, p)), "short");
      }
    }
  }
}

TEST(PktTest, AllocatingDecodeGivesARecordOnlyOnSuccess) {
  Bytes good = fr::EthTcp4(Payload(3));
  auto p = NewPacket2(Whole(good), good, kLinkEthernet);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->Payload.size(), 3u);
  EXPECT_EQ(p->Payload.data(), good.data() + 54);  // not copied
  Bytes arp = fr::Ethernet(0x0806, Bytes(28, 0));
  EXPECT_FALSE(NewPacket2(Whole(arp), arp, kLinkEthernet).has_value());

  // A kept payload outlives the frame, in every copy of the record.
  TcpPacket copy;
  {
    Bytes frame = fr::EthTcp4(Payload(4));
    auto q = NewPacket2(Whole(frame), frame, kLinkEthernet);
    ASSERT_TRUE(q.has_value());
    q->KeepPayload();
    copy = *q;
  }
  EXPECT_EQ(Bytes(copy.Payload.begin(), copy.Payload.end()), Payload(4));
}

TEST(PktTest, TimestampsSaturateInsteadOfOverflowing) {
  Bytes frame = fr::EthTcp4({});
  TcpPacket p;
  uint32_t n = uint32_t(frame.size());
  ASSERT_EQ(NewPacketAllocless({INT64_MAX, INT64_MAX, n, n}, frame, kLinkEthernet, p), kOk);
  EXPECT_GT(p.Timestamp.time_since_epoch().count(), 0);
  ASSERT_EQ(NewPacketAllocless({INT64_MIN, -1, n, n}, frame, kLinkEthernet, p), kOk);
  EXPECT_LT(p.Timestamp.time_since_epoch().count(), 0);
  ASSERT_EQ(NewPacketAllocless({10, -1, n, n}, frame, kLinkEthernet, p), kOk);
  EXPECT_EQ(p.Timestamp.time_since_epoch(), std::chrono::seconds(10) - std::chrono::microseconds(1));
}

// Every frame of the table cut at every length (captured and wire length
// both the cut, in a buffer of exactly that size, so that the sanitizer
// sees any read past it): no read outside, and a payload inside the frame.
TEST(PktTest, EveryTruncationStaysInsideTheFrame) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    for (size_t n = 0; n <= c.frame.size(); n++) {
      auto cut = std::make_unique<uint8_t[]>(n == 0 ? 1 : n);
      std::memcpy(cut.get(), c.frame.data(), n);
      TcpPacket p;
      PktDecodeStatus s = NewPacketAllocless({0, 0, uint32_t(n), uint32_t(n)}, {cut.get(), n}, c.link, p);
      if (s != kOk) continue;
      EXPECT_GE(p.Payload.data(), cut.get());
      EXPECT_LE(p.Payload.data() + p.Payload.size(), cut.get() + n);
    }
  }
}

}  // namespace
}  // namespace bm::proto::pcap::pkt
