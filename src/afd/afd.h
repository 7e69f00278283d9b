// The fault-detection stage between the pollers and the aggregator sender.
//
// Every sample of the status, replica-set, balancer and router pollers passes
// through one task, DetectFaults, which forwards each sample unchanged and in
// order to the outgoing queue; a sample that closes a fault carries one extra
// point, the count of faults it closed. On the way the stage derives the
// server's throughput (operations per second, from the running total
// "mongo.status.opcounters.total") and its concurrency (operations in flight,
// from one metric chosen once) and feeds each pair that belongs to one second
// to the detectors. A fault that begins becomes an event for the fault
// tracker, which tells the host's other agents; the same event, completed,
// goes to the service when the fault ends.
//
// Threads: one task runs the stage and owns the FaultDetector, its detectors
// and their models. Events handed to the queues are copies, owned by the
// receivers.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "afd/detector/detector.h"
#include "api-client/records.h"
#include "core/telemetry/telemetry.h"
#include "core/ts/ts.h"
#include "kit/chan.h"
#include "kit/clock.h"
#include "kit/error.h"

namespace bm::afd {

using api_client::Event;

inline constexpr std::string_view kThroughputMetric = "mongo.status.opcounters.total";
inline constexpr std::string_view kFaultCountMetric = "mongo.status.brackenmoor_faults";
inline constexpr std::string_view kStallEventType = "MongoDB Server Stall";
// Concurrency candidates; the one at position i may be chosen once the agent
// has run 30 * i seconds, so a status sample normally decides.
inline constexpr std::array<std::string_view, 2> kConcurrencyMetrics = {
    "mongo.status.inflight_ops.total",  // status poller
    "mongo.connpool.totals.inuse",      // router pool poller
};
// The most opened and the most ended events kept until they are handed on.
inline constexpr size_t kMaxPendingEvents = 15;
// How long one hand-off of events may hold the stage up, shared by its events.
inline constexpr kit::Duration kForwardBudget = std::chrono::milliseconds(500);

// Makes the detector a key names. The key is a detector name, optionally
// followed by ":" and a configuration name: "stall", "stall:disk",
// "pile-up". Unknown names give "afd: unknown detector \"<key>\"".
using DetectorFactory = std::function<kit::Result<std::unique_ptr<detector::Detector>>(const std::string& key)>;
[[nodiscard]] kit::Result<std::unique_ptr<detector::Detector>> CreateDetector(const std::string& key);
// (name, configuration) when the key has exactly one ":", else (key, "").
std::pair<std::string, std::string> SplitDetectorAndConfigNames(std::string_view key);

// The detectors by key, and the faults they report turned into events.
class FaultDetector {
 public:
  // The clock times hand-offs; `create` makes the detectors Register names.
  // The clock must outlive the FaultDetector.
  explicit FaultDetector(kit::Clock& clock = kit::SystemClock(), DetectorFactory create = CreateDetector);

  // Replaces the detectors with one per key, made in order; on the first key
  // that fails, returns its error and keeps the detectors as they were.
  kit::Error Register(const std::vector<std::string>& keys);

  // Feeds one observation to every detector. A detector's first fault opens
  // an event (started at `ts`), its further faults extend it (duration + 1,
  // score the highest severity), and its first clean observation ends it.
  // True when any detector reported a fault.
  bool AddObservation(double throughput, double concurrency, core::ts::Ts ts);

  // Events opened, and events ended, since the last call (at most 15 each,
  // the most recent). An event still in progress is shared with the
  // detector's record of it, so filling one fills the other.
  std::vector<std::shared_ptr<Event>> TakeUnrecorded() { return std::exchange(unrecorded_, {}); }
  std::vector<std::shared_ptr<Event>> TakeEnded() { return std::exchange(ended_, {}); }

  // Calls `fill` on each event, then offers a copy to `queue`, waiting at most
  // 500 ms / events.size() for each; an event that does not fit in time is
  // dropped with a WARN line naming `label`. True when all were handed on.
  bool ForwardFaults(const std::vector<std::shared_ptr<Event>>& events, kit::Chan<Event>& queue,
                     std::string_view label, const std::function<void(Event&)>& fill);

  const std::map<std::string, std::unique_ptr<detector::Detector>, std::less<>>& Detectors() const {
    return detectors_;
  }

 private:
  // A new event for a fault first seen at `ts`, with a fresh uuid.
  Event GenerateEvent(const detector::Fault& fault, core::ts::Ts ts);

  kit::Clock& clock_;
  DetectorFactory create_;
  std::map<std::string, std::unique_ptr<detector::Detector>, std::less<>> detectors_;
  std::map<std::string, std::shared_ptr<Event>, std::less<>> ongoing_;
  std::vector<std::shared_ptr<Event>> unrecorded_;
  std::vector<std::shared_ptr<Event>> ended_;
};

struct StageOptions {
  bool send_faults = true;      // send-faults: ended faults go to the service
  bool pileup = false;          // !disable-pileup-detector
  kit::Clock* clock = nullptr;  // null: the system clock
  // The agent's uptime in seconds; decides which concurrency metrics count.
  std::function<uint32_t()> uptime;  // empty: the process's own
  DetectorFactory create;            // empty: CreateDetector
};

// The detector keys the stage registers: "stall", and "pile-up" on request.
std::vector<std::string> DetectorKeys(bool pileup);

// The stage's body. Reads `in` until it is closed and drained, forwarding
// every sample, moved and never copied, to `out` (waiting while it is full);
// new faults go to `faults_to_send`, ended ones to `events` while
// send_faults is on. Faults still in progress at the end are dropped. Closes
// `exited`, unless null, on every way out. The queues are shared with their
// other ends.
void DetectFaults(kit::Chan<core::telemetry::Sample>& in, kit::Chan<core::telemetry::Sample>& out,
                  kit::Chan<Event>& events, kit::Chan<Event>& faults_to_send, const kit::ChanPtr<bool>& exited,
                  const StageOptions& options = {});

}  // namespace bm::afd
