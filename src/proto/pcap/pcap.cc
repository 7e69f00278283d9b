/*
 * Drives a capture from opening to closing. OpenOffline builds a Pcap, Loop passes its address to
 * the library as user data, and for each frame a handler counts it, decodes it and lets Deliver
 * run the callback. Stop requests and exceptions travel back through breakloop. The mutex in
 * Handle and a null cptr tell late breaks that the capture is closed.
 */
#include "proto/pcap/pcap.h"
#include "kit/task.h"

#include <chrono>
#include <thread>

namespace bm::proto::pcap {

namespace {

pkt::CaptureHeader HeaderOf(const PktHdr& h) {
  return {int64_t(h.ts.tv_sec), int64_t(h.ts.tv_usec), h.caplen, h.len};
}

// Hands a segment to the callback, and stops the loop when it asks or when
// it throws (the exception is kept for Loop to rethrow).
void Deliver(Pcap& p, pkt::TcpPacket& packet) {
  bool stop;
  try {
    stop = p.loopCallback(packet);
  } catch (...) {
    // The first exception wins; a later one must not replace it before Loop rethrows.
    if (!p.failure) p.failure = std::current_exception();
    std::lock_guard<std::mutex> g(p.handle->m);
    if (p.handle->cptr != nullptr) (*Bind())->breakloop(p.handle->cptr);
    return;
  }
  if (stop) p.BreakLoop();
}

}  // namespace

void Pcap::BreakLoop() {
  // The task holds its own reference to the Handle and does not touch the Pcap, which may be gone
  // when the task runs.
  auto h = handle;
  try {
    kit::Go([h] {
      std::lock_guard<std::mutex> g(h->m);
      if (h->cptr != nullptr) (*Bind())->breakloop(h->cptr);
    });
  } catch (const std::system_error&) {
    // No thread to spare: the library allows a break from its own loop.
    std::lock_guard<std::mutex> g(h->m);
    if (h->cptr != nullptr) (*Bind())->breakloop(h->cptr);
    return;
  }
  // A pause, not a confirmation: if the task has not run by then, the callback can still receive
  // frames.
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void Pcap::Close() {
  std::lock_guard<std::mutex> g(handle->m);
  if (handle->cptr == nullptr) return;
  (*Bind())->close(handle->cptr);
  handle->cptr = nullptr;
}

kit::Result<std::unique_ptr<Pcap>> OpenOffline(const std::string& path, LoopCallback callback) {
  auto lib = Bind();
  if (!lib.ok()) return lib.error();
  char errbuf[kErrbufSize] = {};
  PcapHandle* h = (*lib)->open_offline(path.c_str(), errbuf);
  if (h == nullptr) return kit::Error("cannot open capture " + path + ": " + errbuf);
  auto p = std::make_unique<Pcap>();
  p->FileName = path;
  p->loopCallback = std::move(callback);
  // From here on the Pcap owns h, and its destructor closes it.
  p->handle->cptr = h;
  p->datalinkType = (*lib)->datalink(h);
  p->Snaplen = (*lib)->snapshot(h);
  return p;
}

kit::Error Loop(Pcap& p, int count, LoopHandler handler) {
  auto lib = Bind();
  if (!lib.ok()) return lib.error();
  PcapHandle* h;
  {
    // Held for this read only. Keeping it across the loop would deadlock, since Deliver locks the
    // same mutex on the loop's thread.
    std::lock_guard<std::mutex> g(p.handle->m);
    h = p.handle->cptr;
  }
  if (h == nullptr) return kit::Error("capture is closed");
  // A count of 5 passes through as 5, while 0 and -3 both become -1, which the library takes as no
  // limit.
  int rc = (*lib)->loop(h, count > 0 ? count : -1, handler, reinterpret_cast<unsigned char*>(&p));
  // Checked before rc because a break returns -2, which would otherwise pass as success. The
  // exchange clears failure so that a later Loop does not throw it again.
  if (p.failure) std::rethrow_exception(std::exchange(p.failure, nullptr));
  if (rc == -1) return kit::Error(std::string("capture loop: ") + (*lib)->geterr(h));
  return {};
}

LoopHandler CallbackLoopHandler() { return &goCallbackLoop; }
LoopHandler CallbackLoopAlloclessHandler() { return &goCallbackLoopAllocless; }

}  // namespace bm::proto::pcap

using bm::proto::pcap::Pcap;
using bm::proto::pcap::PktHdr;
namespace pkt = bm::proto::pcap::pkt;

extern "C" void goCallbackLoopAllocless(unsigned char* user, const PktHdr* header, const unsigned char* bytes) {
  Pcap& p = *reinterpret_cast<Pcap*>(user);
  // Counted before decoding, so refused frames are included: 10 frames with 3 refused give pktCnt
  // 10 and 3 across pktErr.
  p.pktCnt.fetch_add(1, std::memory_order_relaxed);
  std::span<const uint8_t> frame(bytes, header->caplen);
  pkt::PktDecodeStatus s = pkt::NewPacketAllocless(bm::proto::pcap::HeaderOf(*header), frame, p.datalinkType, p.Packet);
  if (s != pkt::kOk) {
    // Decoder statuses run from 0 to 12, within the 14 slots of pktErr.
    p.pktErr[s].fetch_add(1, std::memory_order_relaxed);
    return;
  }
  bm::proto::pcap::Deliver(p, p.Packet);
}

extern "C" void goCallbackLoop(unsigned char* user, const PktHdr* header, const unsigned char* bytes) {
  Pcap& p = *reinterpret_cast<Pcap*>(user);
  p.pktCnt.fetch_add(1, std::memory_order_relaxed);
  std::span<const uint8_t> frame(bytes, header->caplen);
  std::optional<pkt::TcpPacket> packet;
  try {
    packet = pkt::NewPacket2(bm::proto::pcap::HeaderOf(*header), frame, p.datalinkType);
    if (packet) packet->KeepPayload();
  } catch (const std::bad_alloc&) {
    // Drops a record whose payload copy failed, so it counts as refused and is not delivered still
    // pointing at the library's buffer.
    packet.reset();
  }
  if (!packet) {
    p.pktErr[pkt::kUnknown].fetch_add(1, std::memory_order_relaxed);
    return;
  }
  bm::proto::pcap::Deliver(p, *packet);
}
