// The packet decoder on arbitrary frames. The first byte picks the link
// type, the second how the wire length relates to the captured one; the
// rest is the frame, in a buffer of exactly its size so that a read past it
// is caught. A decoded segment must lie inside the frame.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "proto/pcap/pkt/pkt.h"

namespace pkt = bm::proto::pcap::pkt;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static const int kLinks[] = {pkt::kLinkNull, pkt::kLinkEthernet, pkt::kLinkLinuxSll, 105};
  int link = kLinks[data[0] % 4];
  size_t n = size - 2;
  auto frame = std::make_unique<uint8_t[]>(n);
  if (n > 0) std::memcpy(frame.get(), data + 2, n);
  uint32_t cap = uint32_t(n), wire = cap;
  switch (data[1] % 4) {
    case 1: wire = 2 * cap - 4; break;
    case 2: wire = cap - 16; break;
    case 3: wire = cap + data[1] / 4; break;
  }
  pkt::TcpPacket p;
  pkt::PktDecodeStatus s = pkt::NewPacketAllocless({1700000000, data[1], cap, wire}, {frame.get(), n}, link, p);
  if (pkt::String(s).empty()) std::abort();
  if (s == pkt::kOk) {
    const uint8_t* begin = frame.get();
    if (p.Payload.data() < begin || p.Payload.data() + p.Payload.size() > begin + n) std::abort();
    if (p.HeaderLen > n) std::abort();
  }
  auto q = pkt::NewPacket2({0, 0, cap, wire}, {frame.get(), n}, link);
  if (q.has_value() != (s == pkt::kOk)) std::abort();
  return 0;
}
