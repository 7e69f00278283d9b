/*
 * Gathers the agent's process details and task states under the table's mutex, then reports them
 * through the configured client, either once or at a pace set by incoming ticks. Setup has to run
 * before Send, which otherwise only logs a warning. The free functions forward to the single table
 * that Default() gives. Startup and shutdown events bypass that table and go straight to the event
 * client.
 */
#include <unistd.h>

#include <chrono>
#include <ctime>

#include "checkin/send.h"
#include "core/uuid/uuid.h"
#include "kit/fmt.h"
#include "log/log.h"

namespace bm::checkin {
namespace {

constexpr uint32_t kMinute = 60;

core::ts::Ts Seconds(kit::WallTime t) { return core::ts::FromTime(t); }

// The zone is literal text, which holds because gmtime_r converts to UTC. A four-digit year makes
// 29 characters plus the terminator, within the 40 bytes.
std::string UTCText(core::ts::Ts t) {
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S +0000 UTC", &tm);
  return buf;
}

// The last blank-separated word of the build text, when a blank stands past
// its first byte.
std::string ShaOf(std::string_view build) {
  // "agent 1.2 abc" gives "abc", while " abc" and "abc" give an empty text, as does a build text
  // ending in a blank.
  size_t pos = build.rfind(' ');
  if (pos == std::string_view::npos || pos == 0) return "";
  return std::string(build.substr(pos + 1));
}

kit::Error LifeCycleEvent(eventreporter::EventClient& client, uint64_t host, std::string_view type,
                          std::string message, kit::Clock& clock) {
  auto id = core::uuid::Rand();
  // Without an id nothing is sent, and the caller gets the generator's error as if the send had
  // failed.
  if (!id) return id.error();
  api_client::Event ev;
  ev.start = core::ts::Now(clock);
  ev.uuid = *id;
  ev.host = host;
  ev.type = std::string(type);
  ev.level = "info";
  ev.message = std::move(message);
  return client.Create(ev).error;
}

}  // namespace

core::ts::Ts NextDue(core::ts::Ts now, uint64_t host) {
  // Rounds up to a whole minute: 125 becomes 125 - 5 + 60 = 180, while 120 stays 120.
  core::ts::Ts boundary = now % kMinute == 0 ? now : now - now % kMinute + kMinute;
  return core::ts::RandomlyWithinNext(boundary, kMinute, static_cast<uint32_t>(host));
}

void Table::Setup(std::string agent, std::string version, std::string_view build, std::shared_ptr<Client> client) {
  std::lock_guard<std::mutex> g(mu_);
  pid_ = static_cast<int64_t>(getpid());
  version_ = std::move(version);
  started_ = core::ts::Now(clock_);
  sha_ = ShaOf(build);
  agent_ = std::move(agent);
  client_ = std::move(client);
}

void Table::Send(uint64_t host) {
  api_client::AgentStatus status;
  std::shared_ptr<Client> client;
  std::string agent;
  {
    // Everything is copied under the lock so that the service call below runs without it and a
    // slow service can't hold up other users of the table. The copied shared_ptr keeps the client
    // alive even if Setup replaces it meanwhile.
    std::lock_guard<std::mutex> g(mu_);
    status.pid = pid_;
    status.version = version_;
    status.started = started_;
    status.sha = sha_;
    status.ts = core::ts::Now(clock_);
    status.tasks.reserve(tasks_.size());
    for (const auto& [name, t] : tasks_) status.tasks.push_back({t.name, t.status, t.event, t.ts});
    client = client_;
    agent = agent_;
  }
  if (!client) {
    log::Warnf("checkin failed: %s", "no client set up");
    return;
  }
  api_client::ApiResult res = client->CheckIn(host, agent, status);
  if (res.error) {
    log::Warnf("checkin failed: %v", res.error);
  } else if (res.response && res.response->status_code != 200) {
    log::Printf("checkin failed with http status %d %s", res.response->status_code, res.response->status);
  } else {
    log::Printf("checkin OK");
  }
}

void Table::SendLoop(uint64_t host, kit::Chan<kit::WallTime>& ticks) {
  // Zero means no check-in has been made yet, so the first tick sends at once. The loop ends when
  // the channel yields no more ticks.
  core::ts::Ts due = 0;
  while (std::optional<kit::WallTime> tick = ticks.Recv()) {
    if (due != 0 && Seconds(*tick) < due) continue;
    Send(host);
    // Counted from the end of the send, whether it succeeded or not, so a failed check-in waits
    // for the next slot too. Ticks before that second are dropped, and the first one at or after
    // it sends.
    due = NextDue(core::ts::Now(clock_), host);
    log::Debugf("\tCheckin done! Go again at %s", UTCText(due));
  }
}

void Setup(std::string agent, std::string version, std::string_view build, std::shared_ptr<Client> client) {
  Default().Setup(std::move(agent), std::move(version), build, std::move(client));
}
void Send(uint64_t host) { Default().Send(host); }
void SendLoop(uint64_t host, kit::Chan<kit::WallTime>& ticks) { Default().SendLoop(host, ticks); }

void SendStartupEvent(eventreporter::EventClient& client, uint64_t host, std::string_view agent,
                      std::string_view version, kit::Clock& clock) {
  // A true result is an error here, so the first branch is the failure.
  if (LifeCycleEvent(client, host, "Agent Startup", kit::Sprintf("%s starting version %s", agent, version), clock)) {
    log::Printf("could not send agent startup event to API");
  } else {
    log::Printf("sent agent startup event to API");
  }
}

void SendShutdownEvent(eventreporter::EventClient& client, uint64_t host, std::string_view message,
                       kit::Clock& clock) {
  log::Printf("sending shutdown event");
  if (kit::Error err = LifeCycleEvent(client, host, "Agent Shutdown", std::string(message), clock)) {
    log::Printf("could not send shutdown event: %v", err);
  }
}

}  // namespace bm::checkin
