// The cost of decoding captured MongoDB traffic, on a conversation built in
// memory (OP_MSG finds, getMores, inserts, legacy queries and their
// replies): frames through the packet decoder, and messages through the
// wire validators and the connection's processors, each beside a plain copy
// of the same bytes as the floor.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "log/log.h"
#include "proto/mongo/wireconn.h"
#include "proto/pcap/pkt/pkt.h"
#include "support/frames.h"
#include "support/wire_messages.h"

namespace {

namespace fr = bm::testing::frames;
namespace w = bm::testing::wire;
namespace pkt = bm::proto::pcap::pkt;
namespace mongo = bm::proto::mongo;

struct Message {
  bool request;
  w::Bytes bytes;
};

// One round of the conversation; request ids are reused from round to round.
const std::vector<Message>& Conversation() {
  static const std::vector<Message> messages = [] {
    auto doc = w::Json(R"({"_id": 1, "status": "A", "qty": 25, "tags": ["x", "y"]})");
    std::vector<Message> m;
    m.push_back({true, w::Message(1, 0, 2013,
                                  w::Msg(w::Json(R"({"find": "orders", "filter": {"status": "A", "qty": {"$lt": 30}},
                                                     "limit": 10, "lsid": {"id": 1}, "$db": "admin"})")))});
    m.push_back({false, w::Message(100, 1, 2013,
                                   w::Msg(w::Json(R"({"cursor": {"id": 0, "ns": "shop.orders", "firstBatch": []},
                                                      "ok": 1})")))});
    m.push_back({true, w::Message(2, 0, 2004, w::Query("shop.orders", w::Json(R"({"status": "A", "qty": {"$lt": 30}})")))});
    m.push_back({false, w::Message(101, 2, 1, w::Reply({doc, doc}, 0, 77))});
    m.push_back({true, w::Message(3, 0, 2005, w::GetMore("shop.orders", 77))});
    m.push_back({false, w::Message(102, 3, 1, w::Reply({doc, doc}, 0, 0))});
    m.push_back({true, w::Message(4, 0, 2013,
                                  w::Msg(w::Json(R"({"insert": "orders", "ordered": true, "$db": "shop"})"), "documents",
                                         {doc, doc, doc}))});
    m.push_back({false, w::Message(103, 4, 2013, w::Msg(w::Json(R"({"n": 3, "ok": 1})")))});
    return m;
  }();
  return messages;
}

std::vector<fr::Bytes> Frames() {
  std::vector<fr::Bytes> frames;
  for (const auto& m : Conversation()) {
    frames.push_back(m.request ? fr::EthTcp4(m.bytes) : fr::EthTcp4(m.bytes, 27017, 50000));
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
  std::vector<uint8_t> out(4096);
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

// Messages through their validator and processor; events are taken as they
// come, as a consumer would.
void BM_DecodeMessages(benchmark::State& state) {
  bm::log::SetLevel(bm::log::WARN);
  const auto& messages = Conversation();
  auto events = bm::kit::MakeChan<mongo::QueryEventPtr>(64);
  mongo::MongoDBConnectionState c(events, "10.0.0.1:50000");
  size_t i = 0, bytes = 0;
  for (auto _ : state) {
    const auto& m = messages[i];
    if (auto err = c.HandleMessage(m.request, m.bytes)) state.SkipWithError(err.message().c_str());
    while (events->TryRecv()) {
    }
    bytes += m.bytes.size();
    if (++i == messages.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(int64_t(bytes));
}
BENCHMARK(BM_DecodeMessages);

// The same conversation as captured byte streams, cut into segments of at
// most 1448 bytes and fed to the connection's decoding loop. With a
// non-zero argument the find's reply carries that many more bytes in its
// first batch, which the loop passes over.
void BM_DecodeStream(benchmark::State& state) {
  bm::log::SetLevel(bm::log::WARN);
  std::vector<Message> messages = Conversation();
  if (state.range(0) > 0) {
    std::string blob(size_t(state.range(0)), 'x');
    messages[1].bytes = w::Message(
        100, 1, 2013,
        w::Msg(w::Json(R"({"cursor": {"id": 0, "ns": "shop.orders", "firstBatch": [{"_id": 1, "blob": ")" + blob +
                       R"("}]}, "ok": 1})")));
  }
  constexpr size_t kSegment = 1448;
  auto events = bm::kit::MakeChan<mongo::QueryEventPtr>(64);
  mongo::MongoDBConnectionState c(events, "10.0.0.1:50000");
  const bm::kit::WallTime at(std::chrono::seconds(1700000000));
  size_t i = 0, bytes = 0;
  for (auto _ : state) {
    const auto& m = messages[i];
    for (size_t off = 0; off < m.bytes.size(); off += kSegment) {
      size_t n = std::min(kSegment, m.bytes.size() - off);
      if (auto err = c.Decode(m.request, std::span(m.bytes).subspan(off, n), at)) {
        state.SkipWithError(err.message().c_str());
      }
    }
    while (events->TryRecv()) {
    }
    bytes += m.bytes.size();
    if (++i == messages.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(int64_t(bytes));
}
BENCHMARK(BM_DecodeStream)->Arg(0)->Arg(1 << 20);

void BM_CopyMessages(benchmark::State& state) {
  const auto& messages = Conversation();
  std::vector<uint8_t> out(4096);
  size_t i = 0, bytes = 0;
  for (auto _ : state) {
    const auto& m = messages[i];
    std::memcpy(out.data(), m.bytes.data(), m.bytes.size());
    benchmark::ClobberMemory();
    bytes += m.bytes.size();
    if (++i == messages.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(int64_t(bytes));
}
BENCHMARK(BM_CopyMessages);

}  // namespace
