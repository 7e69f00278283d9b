// The cost of decoding captured MongoDB traffic, on a conversation built in
// memory (OP_MSG finds, getMores, inserts, legacy queries and their
// replies): frames through the packet decoder, and messages through the
// wire validators and the connection's processors, each beside a plain copy
// of the same bytes as the floor. The BM_Held* programs report memory, not
// time: the bytes a connection holds for one large message read in pieces
// (held_bytes) and how far the process's peak resident memory rises meanwhile
// (peak_rss_rise, reset through /proc/self/clear_refs before each message).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <span>
#include <string>
#include <string_view>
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

// ---- Memory held for messages read in pieces

// A field of /proc/self/status given in kB ("VmRSS", "VmHWM"), in bytes; 0
// when it cannot be read.
size_t StatusBytes(std::string_view field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return size_t(std::strtoull(line.c_str() + field.size() + 1, nullptr, 10)) * 1024;
    }
  }
  return 0;
}

// Starts the peak resident memory (VmHWM) over at what is resident now.
bool ResetPeak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return bool(out);
}

// Feeds one message to a new connection in pieces of `piece` bytes: the most
// the connection held for it, and how far the process's peak resident
// memory rose above what was resident before the first piece (the message
// itself was built before).
struct Held {
  size_t held = 0;
  size_t peak_rise = 0;
};
Held Feed(bool request, std::span<const uint8_t> message, size_t piece) {
  auto events = bm::kit::MakeChan<mongo::QueryEventPtr>(64);
  mongo::MongoDBConnectionState c(events, "10.0.0.1:50000");
  const bm::kit::WallTime at(std::chrono::seconds(1700000000));
  if (!request) (void)c.Decode(true, Conversation()[0].bytes, at);  // the request it answers
  ResetPeak();
  const size_t before = StatusBytes("VmRSS");
  Held h;
  for (size_t off = 0; off < message.size(); off += piece) {
    (void)c.Decode(request, message.subspan(off, std::min(piece, message.size() - off)), at);
    h.held = std::max(h.held, c.HeldBytes(request));
  }
  size_t peak = StatusBytes("VmHWM");
  h.peak_rise = peak > before ? peak - before : 0;
  return h;
}

// Runs the benchmark's iterations over Feed and reports the most any of them
// held and raised the peak by, for a message of `message` bytes.
void FeedAndReport(benchmark::State& state, bool request, std::span<const uint8_t> bytes, size_t piece,
                   size_t message) {
  if (!ResetPeak()) state.SkipWithError("cannot reset the peak resident memory");
  Held h;
  for (auto _ : state) {
    Held one = Feed(request, bytes, piece);
    h.held = std::max(h.held, one.held);
    h.peak_rise = std::max(h.peak_rise, one.peak_rise);
  }
  state.counters["message_bytes"] = double(message);
  state.counters["held_bytes"] = double(h.held);
  state.counters["peak_rss_rise"] =
      benchmark::Counter(double(h.peak_rise), benchmark::Counter::kDefaults, benchmark::Counter::OneK::kIs1024);
}

// An OP_MSG request of the given size (an insert whose body carries one
// long value), in the 64 KB pieces a capture hands over: the decoder keeps
// requests whole, so it holds all of it.
void BM_HeldLargeRequest(benchmark::State& state) {
  bm::log::SetLevel(bm::log::WARN);
  auto build = [](size_t pad) {
    return w::Message(1, 0, 2013,
                      w::Msg(bm::mongoclient::DocBuilder()
                                 .String("insert", "orders")
                                 .String("$db", "shop")
                                 .String("pad", std::string(pad, 'x'))
                                 .Finish()));
  };
  const size_t size = size_t(state.range(0));
  const w::Bytes message = build(size - build(0).size());
  FeedAndReport(state, true, message, 65536, message.size());
}
BENCHMARK(BM_HeldLargeRequest)->Arg(40000067)->Iterations(3)->Unit(benchmark::kMillisecond);

// A request header that announces the longest message a server accepts, and
// no body: what the connection reserves, and what that costs in resident
// memory while the bytes never come.
void BM_HeldRequestHeaderAlone(benchmark::State& state) {
  w::Bytes header;
  w::Le32(header, uint32_t(mongo::kMaxMessageLen));
  w::Le32(header, 1);
  w::Le32(header, 0);
  w::Le32(header, 2013);
  FeedAndReport(state, true, header, 65536, size_t(mongo::kMaxMessageLen));
}
BENCHMARK(BM_HeldRequestHeaderAlone)->Iterations(3)->Unit(benchmark::kMillisecond);

// An OP_MSG error reply of the given size, padded past its read limit (the
// 20,071 bytes of one whose code must still be read, and 1 MB), in pieces of
// the given size (TCP segments, 1 KB, the 64 KB a capture may hand over): the
// decoder reads it up to the limit.
void BM_HeldCappedReply(benchmark::State& state) {
  bm::log::SetLevel(bm::log::WARN);
  const size_t size = size_t(state.range(0));
  const size_t piece = size_t(state.range(1));
  auto build = [](size_t pad) {
    return w::Message(100, 1, 2013,
                      w::Msg(bm::mongoclient::DocBuilder()
                                 .Int32("ok", 0)
                                 .String("errmsg", "boom")
                                 .Int32("code", 11000)
                                 .String("pad", std::string(pad, 'x'))
                                 .Finish()));
  };
  const w::Bytes message = build(size - build(0).size());
  FeedAndReport(state, false, message, piece, message.size());
}
BENCHMARK(BM_HeldCappedReply)
    ->Args({20071, 1448})
    ->Args({20071, 1024})
    ->Args({1 << 20, 1448})
    ->Args({1 << 20, 65536})
    ->Iterations(3);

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
