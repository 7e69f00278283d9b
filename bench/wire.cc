// The cost of decoding captured MongoDB traffic: frames through the packet
// decoder, beside a plain copy of the same bytes as the floor.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "proto/pcap/pkt/pkt.h"
#include "support/frames.h"

namespace {

namespace fr = bm::testing::frames;
namespace pkt = bm::proto::pcap::pkt;

// Client frames of the sizes a MongoDB connection carries: small commands,
// a getMore, a batch insert, over IPv4 and IPv6, some behind a VLAN tag.
std::vector<fr::Bytes> Frames() {
  std::vector<fr::Bytes> frames;
  for (size_t payload : {120, 90, 1400, 300}) {
    fr::Tcp t;
    t.payload.assign(payload, 'm');
    frames.push_back(fr::Ethernet(0x0800, fr::IPv4({}, fr::TcpSegment(t))));
    frames.push_back(fr::Ethernet(0x86DD, fr::IPv6({}, fr::TcpSegment(t)), {0x8100}));
  }
  return frames;
}

void BM_DecodeFrames(benchmark::State& state) {
  auto frames = Frames();
  pkt::TcpPacket p;
  size_t i = 0, bytes = 0;
  for (auto _ : state) {
    const auto& f = frames[i];
    uint32_t n = uint32_t(f.size());
    benchmark::DoNotOptimize(pkt::NewPacketAllocless({1700000000, 0, n, n}, f, pkt::kLinkEthernet, p));
    benchmark::DoNotOptimize(p.Payload.data());
    bytes += n;
    if (++i == frames.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(int64_t(bytes));
}
BENCHMARK(BM_DecodeFrames);

void BM_CopyFrames(benchmark::State& state) {
  auto frames = Frames();
  std::vector<uint8_t> out(2048);
  size_t i = 0, bytes = 0;
  for (auto _ : state) {
    const auto& f = frames[i];
    std::memcpy(out.data(), f.data(), f.size());
    benchmark::ClobberMemory();
    bytes += f.size();
    if (++i == frames.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(int64_t(bytes));
}
BENCHMARK(BM_CopyFrames);

}  // namespace
