// The single outlet of the agent's events channel. Producers hand events to
// SendEvent, which never blocks, or put them on the channel themselves; one
// task, ReportEvents, drains the channel and sends each event to the service.
// Types listed as common are rate-limited: only the newest pending event per
// type is kept, and a type goes out at most once per resend period.
//
// Threads: SendEvent from any thread; ReportEvents is the channel's only
// reader; CommonEventTypes is filled before ReportEvents starts.
#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "api-client/api-client.h"
#include "core/polytick/polytick.h"
#include "kit/chan.h"
#include "kit/clock.h"

namespace bm::eventreporter {

using Event = api_client::Event;
using EventChan = kit::Chan<Event>;

// The one service operation an event sender needs. Implementations are
// called from several tasks at once.
class EventClient {
 public:
  virtual ~EventClient() = default;
  virtual api_client::ApiResult Create(const Event& event) = 0;
};

// EventClient through the service client's events service.
class ServiceClient final : public EventClient {
 public:
  explicit ServiceClient(std::shared_ptr<api_client::Client> client) : client_(std::move(client)) {}
  api_client::ApiResult Create(const Event& event) override {
    Event copy = event;  // the events service fills in the default group
    return client_->Events.Create(copy);
  }

 private:
  std::shared_ptr<api_client::Client> client_;
};

// An EventClient that sends nothing and reports success.
class NoopClient final : public EventClient {
 public:
  api_client::ApiResult Create(const Event&) override { return {}; }
};

using TypeSet = std::set<std::string, std::less<>>;

// The rate-limited event types of the process ("Database Connection Error"
// in this agent). Written only before ReportEvents starts, which copies it.
TypeSet& CommonEventTypes();

// Queues a copy of the event without waiting. False, and the event is
// dropped, when `events` is null or full.
bool SendEvent(EventChan* events, const Event& event);

// SendEvent with a fresh random id in `event.uuid`. When no id can be made
// the event is dropped with a WARN line naming its type and message.
bool SendWithNewID(EventChan* events, Event event);

// A failed send of a rate-limited type is tried again no sooner than this.
inline constexpr kit::Duration kRetryPeriod = std::chrono::seconds(60);

// The reporter's body; returns when `ticks` is closed, after sending the
// events still pending whatever their period. An event of a type that is not
// common is sent on receipt. A common event waits for the next tick; it goes
// out then unless its type was sent less than `period` ago, in which case it
// is held (a newer one of its type replaces it) until the period has passed.
// A failed send leaves the event pending and its type's period unchanged, so
// it is tried again, kRetryPeriod later at the soonest. `exited`, when given,
// is closed on return.
void ReportEvents(EventClient& client, EventChan& events, kit::Chan<core::polytick::Tick>& ticks,
                  kit::Duration period, kit::Chan<kit::Unit>* exited = nullptr);

}  // namespace bm::eventreporter
