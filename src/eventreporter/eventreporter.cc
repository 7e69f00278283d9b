/*
 * Moves events from a channel to the service in one loop that waits on events and ticks together.
 * Producers queue copies without blocking. The loop sends ordinary types at once and parks common
 * ones in a per-type report, where a newer event overwrites the older until a tick finds it due.
 * Closing the events channel only ends that input; closing the ticks channel triggers a last round
 * of sends and ends the loop.
 */
#include "eventreporter/eventreporter.h"

#include <map>
#include <optional>

#include "core/uuid/uuid.h"
#include "kit/fmt.h"
#include "log/log.h"

namespace bm::eventreporter {

TypeSet& CommonEventTypes() {
  // Allocated once and never freed, so the reference stays valid while static objects are
  // destroyed at exit.
  static TypeSet* types = new TypeSet();
  return *types;
}

bool SendEvent(EventChan* events, const Event& event) {
  if (events == nullptr) return false;
  if (!events->TrySend(event)) {
    log::Debugf("Unable to send event - events channel full.");
    return false;
  }
  return true;
}

bool SendWithNewID(EventChan* events, Event event) {
  auto id = core::uuid::Rand();
  if (!id.ok()) {
    log::Warnf("failed to send '%s' event (%s): %s", event.type, event.message, id.error().message());
    return false;
  }
  event.uuid = std::move(id).value();
  return SendEvent(events, event);
}

namespace {

bool SendOne(EventClient& client, const Event& event) {
  api_client::ApiResult res = client.Create(event);
  if (res.error) {
    log::Warnf("error sending event to API: %v", res.error);
    return false;
  }
  log::Printf("created event %s/%d (%s)", event.uuid, event.start, event.type);
  return true;
}

// One common type's state.
struct Report {
  std::optional<Event> pending;         // the newest event not yet sent
  std::optional<kit::WallTime> last_sent;
  std::optional<kit::WallTime> retry_at;  // after a failed send
};

class ClosesOnReturn {
 public:
  explicit ClosesOnReturn(kit::Chan<kit::Unit>* ch) : ch_(ch) {}
  ~ClosesOnReturn() {
    if (ch_) ch_->Close();
  }

 private:
  kit::Chan<kit::Unit>* ch_;
};

}  // namespace

void ReportEvents(EventClient& client, EventChan& events, kit::Chan<core::polytick::Tick>& ticks,
                  kit::Duration period, kit::Chan<kit::Unit>* exited) {
  ClosesOnReturn closer(exited);
  const TypeSet common = CommonEventTypes();
  std::map<std::string, Report, std::less<>> reports;
  bool events_open = true;
  for (;;) {
    std::optional<Event> event;
    bool got_event = false;
    std::optional<core::polytick::Tick> tick;
    kit::Select sel;
    // A closed channel yields an empty value at once, so it is left out of the select from then
    // on; otherwise the loop would spin without waiting.
    if (events_open) {
      sel.Recv<Event>(events, [&](std::optional<Event> e) {
        got_event = true;
        event = std::move(e);
      });
    }
    sel.Recv<core::polytick::Tick>(ticks, [&](std::optional<core::polytick::Tick> t) { tick = t; });
    sel.Wait();

    if (got_event) {
      if (!event) {
        events_open = false;
      } else if (common.count(event->type) > 0) {
        reports[event->type].pending = std::move(*event);
      } else {
        (void)SendOne(client, *event);
      }
      continue;
    }

    // An empty tick means the channel was closed. Period and retry time are then ignored and each
    // pending event gets one last attempt.
    const bool closing = !tick;
    for (auto& [type, r] : reports) {
      if (!r.pending) continue;
      if (!closing) {
        // An age equal to the period is still held: with a period of 60 s, a type sent at second
        // 100 stays pending on a tick at 160 and can go out at 161.
        if (r.last_sent && *tick - *r.last_sent <= period) continue;
        if (r.retry_at && *tick < *r.retry_at) continue;
      }
      if (SendOne(client, *r.pending)) {
        r.pending.reset();
        r.retry_at.reset();
        if (tick) r.last_sent = *tick;
      } else if (!closing) {
        r.retry_at = *tick + kRetryPeriod;
      }
    }
    if (closing) return;
  }
}

}  // namespace bm::eventreporter
