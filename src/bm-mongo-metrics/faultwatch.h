// The fault watch "sendFaults": notes when a sibling agent last reported a
// fault and keeps a high-alert flag for `fault-duration` after it.
#pragma once

#include <optional>

#include "api-client/records.h"
#include "common/atomicbool.h"
#include "core/polytick/polytick.h"
#include "kit/chan.h"
#include "kit/clock.h"

namespace bm::bm_mongo_metrics {

// Kept for the life of the process, so that a run after a panic goes on
// from where the last one stopped. Used by the fault watch's task alone.
struct FaultWatchState {
  // The tick that preceded the latest fault event; none while no tick had
  // come before it (which counts as longer ago than any limit).
  std::optional<kit::WallTime> last_fault_time;
  common::AtomicBool high_alert;
};

// Waits for fault events and ticks until the tick channel closes. A fault
// event sets the last fault time to the latest tick taken; each tick ends the
// high-alert period once more than `fault_duration` has passed since then
// (logging "fault high-alert period ended" when it was on) and records "OK"
// for "sendFaults".
void WatchFaults(FaultWatchState& state, kit::Chan<api_client::Event>& faults,
                kit::Chan<core::polytick::Tick>& ticks, kit::Duration fault_duration);

}  // namespace bm::bm_mongo_metrics
