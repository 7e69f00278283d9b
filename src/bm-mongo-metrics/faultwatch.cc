/*
 * Runs a single loop that waits on faults and ticks together, using tick times as its only clock,
 * so the alert flag changes on ticks and not when a fault arrives.
 */
#include "bm-mongo-metrics/faultwatch.h"

#include "checkin/checkin.h"
#include "log/log.h"

namespace bm::bm_mongo_metrics {

void WatchFaults(FaultWatchState& state, kit::Chan<api_client::Event>& faults,
                kit::Chan<core::polytick::Tick>& ticks, kit::Duration fault_duration) {
  std::optional<kit::WallTime> latest_tick;
  bool faults_open = true;  // nobody closes it; if someone did, stop waiting on it
  for (;;) {
    bool closed = false;
    kit::Select sel;
    if (faults_open) {
      sel.Recv<api_client::Event>(faults, [&](std::optional<api_client::Event> e) {
        if (e) {
          // A fault before this run's first tick stores none, so the next tick treats the period
          // as over.
          state.last_fault_time = latest_tick;
        } else {
          faults_open = false;
        }
      });
    }
    sel.Recv<core::polytick::Tick>(ticks, [&](std::optional<core::polytick::Tick> t) {
      if (!t) {
        closed = true;
        return;
      }
      latest_tick = *t;
      // The comparison is strict: a tick exactly `fault_duration` after the fault keeps the alert
      // on.
      bool over = !state.last_fault_time || *t - *state.last_fault_time > fault_duration;
      if (over && state.high_alert.Get()) log::Println("fault high-alert period ended");
      state.high_alert.Set(!over);
      checkin::Update("sendFaults", checkin::kOK, "");
    });
    sel.Wait();
    if (closed) return;
  }
}

}  // namespace bm::bm_mongo_metrics
