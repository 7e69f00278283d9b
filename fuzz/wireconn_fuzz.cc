// One captured connection's two byte streams through the wire rules and the
// connection tracking. The input is a list of chunks: a control byte (bit 0
// the direction, bit 1 a connection reset before the chunk, the rest the
// milliseconds since the previous chunk), a 16-bit little-endian length and
// that many bytes. After every chunk the bounds of the connection's memory
// must hold, and every finished event renders its sample text.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "log/log.h"
#include "proto/mongo/wireconn.h"

namespace mongo = bm::proto::mongo;

namespace {

void CheckBounds(const mongo::MongoDBConnectionState& c) {
  if (c.pending.size() > mongo::kMaxPending) std::abort();
  if (c.cursors.has_value() != c.cursorLru.has_value()) std::abort();
  if (c.cursors) {
    if (c.cursors->size() > mongo::kMaxCursors) std::abort();
    if (c.cursors->size() != c.cursorLru->Len()) std::abort();
  }
  // A reply is kept only up to its read limit, and a request up to the
  // longest message a server accepts, each in a buffer sized to it once.
  if (c.HeldBytes(false) > mongo::kHeaderLen + mongo::kReplyReadLimit) std::abort();
  if (c.HeldBytes(true) > size_t(mongo::kMaxMessageLen)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = [] {
    bm::log::SetLevel(bm::log::DISABLED);
    return true;
  }();
  (void)quiet;
  // Room for every event one chunk can finish: delivery waits while full.
  auto events = bm::kit::MakeChan<mongo::QueryEventPtr>(4096);
  mongo::MongoDBConnectionState c(events, "fuzz");
  bm::kit::WallTime now(std::chrono::seconds(1700000000));
  size_t pos = 0;
  while (size - pos >= 3) {
    uint8_t ctl = data[pos];
    size_t len = data[pos + 1] | size_t(data[pos + 2]) << 8;
    pos += 3;
    len = std::min(len, size - pos);
    // Its own buffer, so that a read past the chunk is caught.
    auto chunk = std::make_unique<uint8_t[]>(len == 0 ? 1 : len);
    if (len > 0) std::memcpy(chunk.get(), data + pos, len);
    pos += len;
    now += std::chrono::milliseconds(ctl >> 2);
    if (ctl & 2) c.resetConnection();
    (void)c.Decode(ctl & 1, {chunk.get(), len}, now);
    CheckBounds(c);
    while (auto e = events->TryRecv()) {
      (void)(*e)->Text();
      if ((*e)->Duration().count() < 0) std::abort();
    }
  }
  return 0;
}
