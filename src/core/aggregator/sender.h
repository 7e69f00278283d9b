// The sender loops' parts (module-internal): the record writer shared by the
// binary senders, the paced release of the packet sender as a plain state
// machine, and the loops that drive them from a sample queue.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "core/aggregator/aggregator.h"

namespace bm::core::aggregator {

inline constexpr kit::Duration kPaceStep = std::chrono::milliseconds(29);     // the paced sender's tick
inline constexpr kit::Duration kPaceWindow = std::chrono::milliseconds(725);  // release window in the second
inline constexpr kit::Duration kErrorLogInterval = std::chrono::seconds(60);

// Lets one error line through at most once per 60 s, whatever its kind.
class ErrorGate {
 public:
  explicit ErrorGate(kit::Clock& clock) : clock_(clock) {}
  // True when the caller may log now (the time is then noted).
  bool Allow();

 private:
  kit::Clock& clock_;
  bool logged_ = false;
  kit::MonoTime last_{};
};

// Finishes the sample (whoever produced it may have forgotten), then adds the
// self-count point (value: the points held before it, type 'c') to a
// non-empty sample when `name` is not empty.
void FinishWithSelfCount(telemetry::Sample& s, const std::string& name);

// Sends samples as records of at most `record_max` bytes through one reused
// buffer.
class RecordWriter {
 public:
  // `client`, `gate` and `logger` (may be null) must outlive the writer.
  RecordWriter(Client& client, size_t record_max, Logger* logger, ErrorGate& gate);

  // Every representable point goes out; a name too long for the record
  // format is dropped alone. A failed or short write resets the client and
  // the writer goes on with the next record.
  void SendSample(const telemetry::Sample& s);

 private:
  void Log(const std::string& msg);

  Client& client_;
  Logger* logger_;
  ErrorGate& gate_;
  std::vector<uint8_t> buf_;
};

// The per-step cap of points: (floor(3 * obs_per_cycle) + 25) / 50.
int64_t PerStepCap(double obs_per_cycle);

// The packet sender's pacing: samples of the current second wait and leave in
// steps between 29 ms and 725 ms into the second; later ones and those of an
// earlier second go at once. Reads the wall clock of `clock`.
class PacedSender {
 public:
  PacedSender(Client& client, std::string self_count_name, Logger* logger, kit::Clock& clock);

  void OnSample(telemetry::Sample s);
  void OnTick();
  // The queue is closed: everything pending goes out.
  void Flush() { Release(true, kit::Duration(0)); }

  double ObsPerCycle() const { return obs_per_cycle_; }
  size_t Pending() const { return pending_.size(); }

 private:
  void Release(bool all, kit::Duration elapsed);
  void Send(telemetry::Sample& s) { writer_.SendSample(s); }

  kit::Clock& clock_;
  ErrorGate gate_;
  RecordWriter writer_;
  const std::string self_count_name_;
  std::deque<telemetry::Sample> pending_;
  double obs_per_cycle_ = 100.0;
  int64_t obs_sent_ = 0;
  int64_t queued_points_ = 0;
};

// The loops, on a client that the caller owns. Each returns once `samples`
// is closed and drained.
void RunPacketSender(Client& client, kit::Chan<telemetry::Sample>& samples, const std::string& agent_name,
                     Logger* logger, kit::Clock& clock);
void RunStreamSender(Client& client, kit::Chan<telemetry::Sample>& samples, const std::string& agent_name,
                     Logger* logger, kit::Clock& clock);
// Panics with "plain over unix socket not yet supported" on a stream client.
void RunTextSender(Client& client, kit::Chan<telemetry::Sample>& samples, const std::string& agent_name,
                   Logger* logger, kit::Clock& clock);

}  // namespace bm::core::aggregator
