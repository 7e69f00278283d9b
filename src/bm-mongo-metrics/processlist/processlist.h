// The current-operations poller: once a second it reads every operation in
// progress (currentOp), counts them by family (client host, query digest,
// operation type, lock mode per resource) and sends one sample of
// "mongo.processlist." and "mongo.totals.processlist." gauges straight to the
// outgoing queue. The digest of each active operation goes to the digest
// queue, and an operation running longer than long-running-event-threshold
// raises one "Long Running Query" event per connection and episode.
//
// The reply is untrusted: every field is read through bounds-checked views,
// and a field of an unexpected type reads as absent. Only the fields below are
// read; lockStats, progress and the like differ from server to server.
//
// Threads: the poller is one task; its parts below are plain values.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api-client/records.h"
#include "checkin/checkin.h"
#include "core/telemetry/telemetry.h"
#include "kit/chan.h"
#include "kit/clock.h"
#include "mongoclient/mongoclient.h"

namespace bm::queries {
class DigestQueue;
}  // namespace bm::queries

namespace bm::bm_mongo_metrics::processlist {

using Event = api_client::Event;
using Sample = core::telemetry::Sample;
using Tick = kit::WallTime;

// The lock mode held on each lock resource: "R", "W", "r" or "w".
struct PlLocksData {
  std::string_view Global;
  std::string_view MMAPV1Journal;
  std::string_view Database;
  std::string_view Collection;
  std::string_view Metadata;
  std::string_view OpLog;
};

// One operation of the reply. Texts and the query view the reply's bytes,
// which must outlive it.
struct InProgressData {
  bool Active = false;
  int64_t ConnectionID = 0;
  int64_t SecsRunning = 0;
  std::optional<int64_t> MicroSecsRunning;  // absent where servers report only whole seconds
  std::string_view Op;
  std::string_view Ns;  // database.collection
  std::optional<mongoclient::DocView> Query;
  PlLocksData Locks;
  bool WaitingForLock = false;
  std::string_view Client;  // host:port; empty for the server's own tasks

  // Microseconds: microsecs_running, else secs_running scaled (saturated).
  int64_t RunTimeUs() const;
};

// The "inprog" list of a currentOp reply, in reply order (an element that is
// not a document reads as an operation with every field absent). Views `reply`.
std::vector<InProgressData> DecodeProcessList(mongoclient::DocView reply);

// The counters of one key of a family.
struct familyData {
  int64_t count = 0;    // operations counted under the key
  int64_t active = 0;   // active operations that were digested
  int64_t unknown = 0;  // active operations whose digest failed
  int64_t blocked = 0;  // operations waiting for a lock
  int64_t timeUs = 0;   // summed run time of the active digested operations
};

// One poll's counts: family name -> scrubbed key -> counters.
class aggregationsData {
 public:
  // Counts `op` under `family` and `key`; an empty key is not counted.
  void addProcess(std::string_view family, bool unknown, std::string_view key, const InProgressData& op);
  const std::map<std::string, std::map<std::string, familyData>, std::less<>>& families() const { return families_; }

 private:
  std::map<std::string, std::map<std::string, familyData>, std::less<>> families_;
};

// The per-key gauges ("mongo.processlist.<family>.<key>.count", ...) and the
// per-family sums ("mongo.totals.processlist.<family>.count", ...).
void addCurrentOpMetrics(Sample& sample, const aggregationsData& aggregations);

// Where the digest of each digested operation goes (the digest queue; it
// must not wait).
using DigestSink = std::function<void(const api_client::Query&)>;

struct ProcesslistOptions {
  uint64_t host = 0;                         // host-id
  kit::Duration long_running_threshold{0};   // long-running-event-threshold; 0 or less: no events
  kit::Clock* clock = &kit::SystemClock();   // stamps the events
};

// What one poll hands on.
struct ProcesslistPoll {
  Sample sample;
  std::vector<Event> events;  // "Long Running Query", in operation order
};

// The part of the poller that outlives one poll: the connections for which a
// long-running event was sent in the current episode.
class ProcesslistPoller {
 public:
  ProcesslistPoller(ProcesslistOptions options, DigestSink digests)
      : options_(options), digests_(std::move(digests)) {}

  // Classifies and counts `ops` (a tick's reply); none for an empty list.
  std::optional<ProcesslistPoll> Poll(std::span<const InProgressData> ops, Tick tick);

 private:
  ProcesslistOptions options_;
  DigestSink digests_;
  std::set<int64_t> reportedLongRunning_;
};

// The command, {currentOp: 1, $all: true}.
mongoclient::Document CurrentOpCommand();

// The poller's loop: one poll per tick on its own copy of `session`, until
// `ticks` is closed or the server refuses currentOp for good (code 13 or 59).
// A send that would wait gives up when `ticks` closes.
void RunProcesslistPoller(kit::Chan<Sample>& out_samples, kit::Chan<Tick>& ticks, const mongoclient::Session& session,
                          const DigestSink& digests, kit::Chan<Event>& events, checkin::State& state,
                          const ProcesslistOptions& options);

// The same with the digest queue as the sink. `digests` may be null (the queue
// did not start): digests are then dropped.
void getProcesslist(kit::Chan<Sample>& out_samples, kit::Chan<Tick>& ticks, const mongoclient::Session& session,
                    std::shared_ptr<queries::DigestQueue> digests, kit::Chan<Event>& events, checkin::State& state,
                    const ProcesslistOptions& options);

}  // namespace bm::bm_mongo_metrics::processlist
