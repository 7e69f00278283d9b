// Delivery of metric samples to the sibling aggregator process: a small
// transport abstraction (Client) and the sender loops that drain a sample
// queue into it, as binary records or as text lines.
//
// Samples move through the queue by ownership: a producer builds a fresh
// Sample per poll and moves it in; the sender owns it from then on (it adds
// its self-count point to the sample's own map, without a lock).
//
// Each sender runs in one task and owns its client, buffers and pacing state;
// nothing of it is shared, so nothing is locked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "core/telemetry/telemetry.h"
#include "kit/chan.h"
#include "kit/clock.h"
#include "kit/error.h"

namespace bm::core::aggregator {

// The outgoing sample queue (capacity 400 in the agent).
using SampleChan = kit::ChanPtr<telemetry::Sample>;
// The end token: receives 1 once the sender has drained a closed queue.
using ExitChan = kit::ChanPtr<int>;

struct [[nodiscard]] WriteResult {
  size_t n = 0;  // bytes written
  kit::Error err;
};

// A transport to the aggregator. One task uses a client at a time.
class Client {
 public:
  virtual ~Client() = default;
  // Releases the transport; later writes fail. Idempotent.
  virtual kit::Error Close() = 0;
  // True when every Write goes out as one datagram (so one record must fit
  // one datagram); false for a byte stream.
  virtual bool IsPacketOriented() const = 0;
  // Forgets a broken connection so that the next Write connects anew.
  virtual void Reset() = 0;
  virtual WriteResult Write(std::span<const uint8_t> bytes) = 0;
};

// network "udp", "udp4", "udp6": UDPClient; "unix": UnixClient; "auto": "unix"
// when the address begins with "/", else "udp". Any other network is a
// programming error and panics with "unsupported network type: <network>".
[[nodiscard]] kit::Result<std::unique_ptr<Client>> NewClient(const std::string& network,
                                                            const std::string& address);

// A datagram socket of the network on an ephemeral local port, sending to the
// resolved "host:port" (IPv6 hosts in brackets; an empty host is loopback).
// Sends are unconnected: a receiver that is not there is not noticed.
// Nothing stays open on failure.
[[nodiscard]] kit::Result<std::unique_ptr<Client>> UDPClient(const std::string& network,
                                                            const std::string& address);

// Local-socket aggregators are refused by this build: always fails with
// ErrSocketTypeNotSupported().
[[nodiscard]] kit::Result<std::unique_ptr<Client>> UnixClient(const std::string& address);

// "socket type not supported by OS"; recognise it with IsSocketTypeNotSupported.
const kit::Error& ErrSocketTypeNotSupported();
bool IsSocketTypeNotSupported(const kit::Error& err);

// Where a sender writes its lines.
class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Print(const std::string& msg) = 0;
  // Writes a FATAL line and ends the process.
  [[noreturn]] virtual void Fatal(const std::string& msg) = 0;
};

// The process logger: Print at INFO, Fatal with exit status 1.
Logger& ProcessLogger();

// The metric name of the self-count point for an agent name, e.g.
// "agents.bm_mongo_metrics.metrics_sent.count"; empty for an empty name.
std::string SelfCountName(const std::string& agent_name);

// The text sender and the binary sender. Each creates its client (network
// "auto") for `address`, sends every sample taken from `samples` and returns
// once the queue is closed and drained; it then closes its client and puts 1
// into `exited` when one is given (without waiting: the channel must have
// room, i.e. capacity 1 emptied before the start). A panic (a programming
// error, or a bad type byte in the text sender) unwinds without the token, so
// a supervised re-run finds the token channel as it was.
//
// With a non-empty agent name every non-empty sample gains the point
// SelfCountName(agent) = number of points it held, type 'c'.
// `logger` may be null (then nothing is logged and a client that cannot be
// created panics with "unable to create client"); with a logger that failure
// is a FATAL line. Error lines are written at most once per 60 s.
// The binary sender paces records on a datagram transport over the first
// 725 ms of each sample's second (29 ms steps); on a stream it sends at once.
// `clock` must outlive the call.
void SendToAggregator(SampleChan samples, ExitChan exited, const std::string& address,
                      const std::string& agent_name, Logger* logger, kit::Clock& clock = kit::SystemClock());
void SendToAggregatorBinbuf(SampleChan samples, ExitChan exited, const std::string& address,
                            const std::string& agent_name, Logger* logger,
                            kit::Clock& clock = kit::SystemClock());

}  // namespace bm::core::aggregator
