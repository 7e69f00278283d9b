// One capture handle of the packet-capture library with what its loop needs:
// the per-frame handlers that decode each frame into a TCP segment and hand
// it to a callback, the counters of frames seen and refused, and break and
// close.
//
// The handlers run on the thread that runs the library's loop. The counters
// change only by atomic increments and may be read from any thread while the
// loop runs. A Pcap stays where it was made (its address is the loop's user
// data), so it lives behind a unique_ptr.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kit/error.h"
#include "proto/pcap/lib.h"
#include "proto/pcap/pkt/pkt.h"

namespace bm::proto::pcap {

// Takes one decoded segment; true stops the loop. The allocation-free
// handler passes the same record for every frame, whose payload lies in the
// library's buffer: the callback is done with it, or copies it, before it
// returns. The allocating handler passes a record that owns its payload.
using LoopCallback = std::function<bool(pkt::TcpPacket&)>;

// The library's handle with the mutex that serialises closing it. Shared
// with the task BreakLoop starts, so that a break arriving after Close finds
// no handle instead of a freed one.
struct Handle {
  std::mutex m;
  PcapHandle* cptr = nullptr;  // guarded by m once the loop may run
};

struct Pcap {
  std::string FileName;
  std::string Device;
  std::vector<std::string> Filters;
  LoopCallback loopCallback;
  std::shared_ptr<Handle> handle = std::make_shared<Handle>();
  pkt::TcpPacket Packet;  // reused for every frame by the allocation-free handler
  int32_t datalinkType = 0;
  int32_t Snaplen = 0;
  int32_t Promisc = 0;
  int32_t Timeout = 0;
  std::atomic<uint32_t> pktCnt{0};                             // frames seen
  std::array<std::atomic<uint32_t>, pkt::kStatusCount> pktErr{};  // frames refused, by status
  // What the loop callback threw; the loop stops and Loop rethrows it (an
  // exception must not unwind through the library).
  std::exception_ptr failure;

  Pcap() = default;
  Pcap(const Pcap&) = delete;
  Pcap& operator=(const Pcap&) = delete;
  ~Pcap() { Close(); }

  // Asks the library to stop its loop from a task of its own, then gives it
  // 1 ms before returning to the loop.
  void BreakLoop();
  // Closes the handle under its mutex and forgets it; later calls do nothing.
  void Close();
};

// Opens a capture file ("-" is standard input) with the link type and snap
// length it records. Needs the library (Bind).
[[nodiscard]] kit::Result<std::unique_ptr<Pcap>> OpenOffline(const std::string& path, LoopCallback callback);

// Runs the library's loop over at most `count` frames (0 or less: until the
// end of a file, an error or a break) with one of the two handlers below.
// Rethrows what the callback threw. An error names the library's text.
[[nodiscard]] kit::Error Loop(Pcap& p, int count, LoopHandler handler);

// The addresses of the two handlers, for Loop.
LoopHandler CallbackLoopHandler();
LoopHandler CallbackLoopAlloclessHandler();

}  // namespace bm::proto::pcap

// The two handlers, with the library's handler signature; `user` is the Pcap.
// goCallbackLoopAllocless decodes into the Pcap's own Packet without
// allocating and counts each refused frame under its status; goCallbackLoop
// makes a new record per frame (with its own copy of the payload) and counts
// every refused frame as "unknown".
extern "C" void goCallbackLoop(unsigned char* user, const bm::proto::pcap::PktHdr* header,
                               const unsigned char* bytes);
extern "C" void goCallbackLoopAllocless(unsigned char* user, const bm::proto::pcap::PktHdr* header,
                                        const unsigned char* bytes);
