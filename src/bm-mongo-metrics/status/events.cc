#include <optional>

#include "bm-mongo-metrics/status/status.h"
#include "common/fatal.h"
#include "core/ts/ts.h"
#include "core/uuid/uuid.h"
#include "eventreporter/eventreporter.h"
#include "kit/fmt.h"
#include "kit/saturate.h"
#include "kit/task.h"
#include "log/log.h"

namespace bm::bm_mongo_metrics::status {

namespace {

constexpr auto kRestartExitDelay = std::chrono::seconds(5);
constexpr int64_t kDefaultConnsThreshold = 95;

}  // namespace

// The task that waits for the exit: its thread and the channel that stops it.
struct RestartExit::Wait {
  kit::ChanPtr<kit::Unit> cancel = kit::MakeChan<kit::Unit>(0);
  kit::Task task;
};

RestartExit::RestartExit(ExitFunc exit, kit::Clock& clock) : exit_(std::move(exit)), clock_(clock) {}

RestartExit::~RestartExit() {
  if (!wait_) return;
  wait_->cancel->Close();
  wait_->task.Join();
}

bool RestartExit::Schedule(kit::Duration delay) {
  if (!exit_) return false;
  bool expected = false;
  if (!scheduled_.compare_exchange_strong(expected, true)) return false;
  auto wait = std::make_shared<Wait>();
  std::shared_ptr<kit::Timer> timer = clock_.NewTimer(delay);
  // A plain task: nothing supervises it, so its panic ends the process.
  wait->task = kit::Task(
      [timer, cancel = wait->cancel, exit = exit_] {
        bool fired = false;
        kit::Select sel;
        sel.Recv<kit::WallTime>(timer->C(), [&](std::optional<kit::WallTime> t) { fired = t.has_value(); });
        sel.Recv<kit::Unit>(*cancel);
        sel.Wait();
        if (fired) exit(kExitCode, std::string(kText));
      },
      kit::Task::Panics::EndProcess);
  wait_ = std::move(wait);
  return true;
}

RestartExit& ProcessRestartExit() {
  // Never destroyed: the wait it may have started lasts until the process ends.
  static RestartExit* exit = new RestartExit(
      [](int code, const std::string& text) { common::Fatalln(code, text); }, kit::SystemClock());
  return *exit;
}

int64_t ConnsThreshold(int64_t current, int64_t available, int64_t percent) {
  const double connections = static_cast<double>(current) + static_cast<double>(available);
  return kit::SaturatingTrunc(connections * static_cast<double>(percent) / 100);
}

StatusEventDetector::StatusEventDetector(kit::Chan<Event>* events, const StatusEnv& env)
    : events_(events), env_(env) {}

void StatusEventDetector::DetectEvents(Tick tick, const ServerStatus& status) {
  if (!ran_once_) {
    // The first status only primes: nothing to compare it with.
    ran_once_ = true;
    last_uptime_ = status.Uptime;
    max_conns_latched_ = false;
    return;
  }
  DetectMaxConns(tick, status);
  DetectRestart(status);
  last_uptime_ = status.Uptime;
}

Event StatusEventDetector::NewEvent(uint32_t start, std::string_view type, std::string_view metric,
                                    std::string message) const {
  Event ev;
  ev.start = start;
  auto id = core::uuid::Rand();
  if (id.ok()) ev.uuid = *id;  // an event without an id beats no event
  ev.host = env_.host;
  ev.type = std::string(type);
  ev.metric = std::string(metric);
  ev.level = "warn";
  ev.message = std::move(message);
  return ev;
}

void StatusEventDetector::DetectMaxConns(Tick tick, const ServerStatus& status) {
  const int64_t current = status.Connections.Current;
  const int64_t percent = env_.conns_threshold ? env_.conns_threshold() : kDefaultConnsThreshold;
  const int64_t threshold = ConnsThreshold(current, status.Connections.Available, percent);
  if (max_conns_latched_) {
    if (current < threshold) max_conns_latched_ = false;
    return;
  }
  if (current < threshold) return;
  const Event ev =
      NewEvent(core::ts::FromTime(tick), "Approaching Max MongoDB Connections", "mongo.status.connections.current",
               kit::Sprintf("Current connections of %d crossed threshold limit of %d", current, threshold));
  if (eventreporter::SendEvent(events_, ev)) {
    max_conns_latched_ = true;
  } else {
    // Left unlatched, so the next poll still at the threshold tries again.
    log::Warnln("Unable to queue event for max db connections threshold");
  }
}

void StatusEventDetector::DetectRestart(const ServerStatus& status) {
  if (status.Uptime >= last_uptime_) return;
  // A smaller uptime: the server restarted, or this is another one after a
  // failover. The restart is left to whatever started the agent.
  const Event ev = NewEvent(core::ts::Now(*env_.clock), "Database Server Restart", "mongo.status.uptime",
                            kit::Sprintf("uptime %d -> %d", last_uptime_, status.Uptime));
  (void)eventreporter::SendEvent(events_, ev);
  if (events_ != nullptr && env_.restart_exit != nullptr) env_.restart_exit->Schedule(kRestartExitDelay);
}

}  // namespace bm::bm_mongo_metrics::status
