// The server's status: the decoded reply of serverStatus, its flattening into
// "mongo.status." metrics, the event detector that watches it for the
// connection limit and restarts, and the status poller that runs them once a
// second.
//
// Decoding is tolerant in the way the rest of the agent reads replies: a
// member of an unexpected BSON type reads as absent (0, false, empty), never
// failing the whole reply; only an unreadable document fails. Integers are
// taken from int32, int64 and double (truncated toward zero; NaN reads 0 and
// doubles beyond the int64 range clamp to it). Dates count only when the key
// holds a BSON date.
//
// Records and functions here are plain values; the poller and its detector
// belong to the poller's task. RestartExit is safe from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "api-client/records.h"
#include "core/telemetry/telemetry.h"
#include "kit/chan.h"
#include "kit/clock.h"
#include "kit/error.h"
#include "mongoclient/mongoclient.h"

namespace bm::bm_mongo_metrics::status {

using core::telemetry::Sample;
using Event = api_client::Event;
using Tick = kit::WallTime;

// The layout of the "locks" section, chosen by the server's version.
enum class LockMode {
  kNone,   // no "locks" document: no lock metrics
  kV24,    // before 3.0.0: "." (totals) and one entry per database
  kV30,    // from 3.0.0: one entry per lock type
};

// The decoded reply. The scalars the agent decides on are members; the
// sections that only become metrics are read from `Reply` when flattened.
struct ServerStatus {
  std::string Version;  // "version", uncut
  std::string Host;     // "host"
  int64_t Uptime = 0;   // "uptime", seconds
  int64_t Ok = 0;       // "ok"
  struct {
    int64_t Current = 0;    // "connections"."current"
    int64_t Available = 0;  // "connections"."available"
  } Connections;
  struct {
    std::string SetName;  // "repl"."setName"
  } Repl;
  LockMode LocksVersion = LockMode::kNone;
  mongoclient::Document Reply;
};

// The two refusals of a reply whose "ok" is not 1.
inline constexpr std::string_view kErrRunning = "error running serverStatus";
inline constexpr std::string_view kErrUnauthorized = "error running serverStatus: unauthorized";

// Decodes a reply, refused or not. An "ok" other than 1 (or none) gives
// kErrUnauthorized when the reply's bytes hold "authoriz" anywhere, else
// kErrRunning. A version whose text before the first "-" is not x.y.z (an
// absent one included) gives "bad version: <the whole version>".
[[nodiscard]] kit::Result<ServerStatus> DecodeServerStatus(mongoclient::Document reply);

// Runs {serverStatus: 1} on "admin" and decodes the reply, a refusal
// included; an error of the client when no reply came.
[[nodiscard]] kit::Result<ServerStatus> RunServerStatus(mongoclient::SessionCopy& copy);

// Writes every metric of the status into the sample, each name `prefix`
// followed by its suffix ("mongo.status." for the poller); WiredTiger
// statistics included. A later write of a name replaces the earlier.
void AddStatusMetrics(Sample& sample, const ServerStatus& status, std::string_view prefix);

// Only the WiredTiger statistics (nothing when the reply has none), each
// name `prefix` followed by its suffix ("mongo.status.wired_tiger.").
void AddWiredTigerStats(Sample& sample, const ServerStatus& status, std::string_view prefix);

// The process's exit after a detected restart: the first Schedule starts a
// task that waits `delay` on the clock, then calls the exit function once
// with code 31 and the text below. Later calls change nothing, whoever makes
// them, so the process never ends twice.
class RestartExit {
 public:
  using ExitFunc = std::function<void(int code, const std::string& text)>;
  static constexpr int kExitCode = 31;
  static constexpr std::string_view kText = "database server restart/failover detected; exiting";

  // An empty `exit` schedules nothing. `clock` must outlive the object.
  RestartExit(ExitFunc exit, kit::Clock& clock);
  // Stops a wait still pending (the exit function is then not called).
  ~RestartExit();
  RestartExit(const RestartExit&) = delete;
  RestartExit& operator=(const RestartExit&) = delete;

  // True when this call started the wait.
  bool Schedule(kit::Duration delay);

 private:
  struct Wait;
  ExitFunc exit_;
  kit::Clock& clock_;
  std::atomic<bool> scheduled_{false};
  std::shared_ptr<Wait> wait_;
};

// The process-wide one, which ends the process through the fatal logger.
RestartExit& ProcessRestartExit();

// What the detector and the poller take from the agent.
struct StatusEnv {
  uint64_t host = 0;                         // host-id, for samples and events
  std::function<int64_t()> conns_threshold;  // max-db-conns-threshold, read on every check
  kit::Clock* clock = nullptr;               // never null once set up
  RestartExit* restart_exit = nullptr;       // none: a restart schedules no exit
};

// Watches successive statuses for the connection limit and for restarts.
// One per run of the poller; its first status only primes it.
class StatusEventDetector {
 public:
  // `events` (may be null: nothing is sent and no exit scheduled) and the
  // env's clock and exit must outlive the detector.
  StatusEventDetector(kit::Chan<Event>* events, const StatusEnv& env);

  // Called with every successfully decoded status, in order.
  void DetectEvents(Tick tick, const ServerStatus& status);

 private:
  void DetectMaxConns(Tick tick, const ServerStatus& status);
  void DetectRestart(const ServerStatus& status);
  Event NewEvent(uint32_t start, std::string_view type, std::string_view metric, std::string message) const;

  kit::Chan<Event>* events_;
  const StatusEnv& env_;
  bool ran_once_ = false;
  int64_t last_uptime_ = 0;
  bool max_conns_latched_ = false;
};

// The connection threshold: (current + available) * percent / 100 in
// floating point, truncated toward zero, clamped to the int64 range.
int64_t ConnsThreshold(int64_t current, int64_t available, int64_t percent);

// The status poller's body: on each tick runs serverStatus on its own copy
// of the session, hands the status to a detector of its own and puts one
// sample on `in_samples`; returns once `ticks` is closed. A failed tick is
// logged through a sticky five-minute error logger ("getStatus: ..."), and
// an error ending in "no reachable servers" also puts a "Database Connection
// Error" event on `events`. Both puts wait while their queue is full, but
// give up, and the poller returns, once `ticks` is closed.
void GetStatus(kit::Chan<Sample>& in_samples, kit::Chan<Event>& events, kit::Chan<Tick>& ticks,
               const mongoclient::Session& session, const StatusEnv& env);

}  // namespace bm::bm_mongo_metrics::status
