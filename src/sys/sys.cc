/*
 * Two long-running loops that turn counters into telemetry samples and send them on a channel.
 * GetApiTraffic is paced by a tick channel and reads the traffic through a callback;
 * GetMissedMultiticks paces itself with a timer and polls the tickers. Both remember the values
 * last seen to tell what has changed, and both end when a send fails.
 */
#include "sys/sys.h"

#include <chrono>
#include <string>

namespace bm::sys {
namespace {

namespace tm = core::telemetry;

core::ts::Ts Seconds(kit::WallTime t) { return core::ts::FromTime(t); }

}  // namespace

void GetApiTraffic(SampleChan& samples, uint64_t host, std::string_view agent,
                   kit::Chan<core::polytick::Tick>& ticks, checkin::State& state, const StatsFunc& stats) {
  const std::string prefix = "agents." + tm::ScrubMetricNameComponent(agent) + ".api.";
  // Starting from zero makes the first tick report everything counted so far as its increase.
  uint64_t prev_requests = 0;
  uint64_t prev_bytes = 0;
  while (std::optional<core::polytick::Tick> tick = ticks.Recv()) {
    api_client::TrafficStats st = stats();
    tm::Sample s;
    s.Host = host;
    s.Timestamp = Seconds(*tick);
    s.Put(prefix + "total.req_count", static_cast<double>(st.requests), tm::kCounter);
    s.Put(prefix + "total.bytes_sent", static_cast<double>(st.bytes), tm::kCounter);
    for (const auto& [segment, bytes] : st.bytes_per_segment) {
      s.Put(prefix + tm::ScrubMetricNameComponent(segment) + ".bytes_sent", static_cast<double>(bytes),
            tm::kCounter);
    }
    // Byte totals of 100, 100 and 250 send increases of 100, nothing and 150. Comparing first also
    // keeps the unsigned subtraction from wrapping.
    if (st.bytes > prev_bytes) {
      s.Put("agents.all.api.total.bytes_sent", static_cast<double>(st.bytes - prev_bytes), tm::kCount);
      prev_bytes = st.bytes;
    }
    if (st.requests > prev_requests) {
      s.Put("agents.all.api.total.req_count", static_cast<double>(st.requests - prev_requests), tm::kCount);
      prev_requests = st.requests;
    }
    s.Finish();
    if (!samples.Send(std::move(s))) return;
    (void)state.Ok();
  }
}

void GetMissedMultiticks(SampleChan& samples, uint64_t host, std::string_view agent,
                         const std::vector<std::shared_ptr<core::polytick::Ticker>>& tickers, kit::Clock& clock) {
  const std::string prefix = "agents." + tm::ScrubMetricNameComponent(agent) + ".";
  struct Seen {
    int64_t dropped = 0;
    bool stopped = false;
  };
  std::vector<Seen> seen(tickers.size());
  size_t running = tickers.size();
  // The loop below ends on the step of running from one to zero, which an empty list would never
  // make.
  if (running == 0) return;
  // Periodic by deadline, so a slow send does not shift later seconds.
  kit::MonoTime next = clock.Mono() + std::chrono::seconds(1);
  for (;;) {
    // Only the rest of the second is waited for: if the last round took 0.3 s, this timer runs 0.7
    // s.
    std::shared_ptr<kit::Timer> timer = clock.NewTimer(next - clock.Mono());
    std::optional<kit::WallTime> fired = timer->C().Recv();
    if (!fired) return;
    next += std::chrono::seconds(1);
    tm::Sample s;
    s.Host = host;
    s.Timestamp = Seconds(*fired);
    double sum = 0;
    for (size_t i = 0; i < tickers.size(); i++) {
      core::polytick::Ticker& t = *tickers[i];
      int64_t dropped = t.Dropped();
      if (!seen[i].stopped) {
        // A ticker is counted out of running once. In that same round its last drops are still
        // detailed, unless it was the final one running, which ends the task.
        if (t.Stopped()) {
          seen[i].stopped = true;
          if (--running == 0) return;
        }
        if (dropped != seen[i].dropped) {
          seen[i].dropped = dropped;
          for (const auto& [name, count] : t.DroppedDetails()) {
            if (count == 0 || name == "ticker") continue;
            std::string scrubbed = tm::ScrubMetricNameComponent(name);
            // An empty name would give a metric with two dots in a row.
            if (scrubbed.empty()) continue;
            s.Put(prefix + scrubbed + ".dropped_ticks", static_cast<double>(count), tm::kGauge);
          }
        }
      }
      // Stopped tickers still add their total, so the sum does not fall when one of them ends.
      sum += static_cast<double>(dropped);
    }
    s.Put(prefix + "dropped_ticks", sum, tm::kCount);
    s.Finish();
    if (!samples.Send(std::move(s))) return;
  }
}

}  // namespace bm::sys
