// The aggregator task: picks the first aggregator address that takes a probe
// and runs the sender on it until the outgoing sample queue is closed.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/aggregator/aggregator.h"
#include "kit/clock.h"

namespace bm::common::aggregator {

using core::aggregator::ExitChan;
using core::aggregator::SampleChan;

// What the task reports to the check-in table: called on entry with the name
// of its state ("aggregator.SendToAggregator"); the function it returns is
// called once on every way out of that run, a panic's unwinding included.
// Wire it to the check-in module's Start and the handle's Exit.
using CheckinStart = std::function<std::function<void()>(const std::string& name)>;

// The task body; the framework starts it under its supervisor (run again
// after a panic). `addresses` are the values of `aggr-uri` in order,
// `binary` is `aggr-bin-proto`.
//
// Each address is tried with an empty probe write; a local-socket path is
// given up at once, any other failure is retried every 300 ms until 4 s have
// passed since the start (shared by all addresses), then given up with
// "Ignoring aggregator URI %s: %v". The first address that takes the probe
// ("Using aggregator URI %s") gets the binary or the text sender. When none
// does, "No valid aggregator URIs" is logged at FATAL and the process ends
// with status 1.
//
// `exited` (capacity 1, emptied before the start) receives 1 only when the
// sender has drained the closed queue: the shutdown hook waits on it, and a
// panicking run leaves it alone. Logs through the process logger. `clock`
// must outlive the call.
void SendToAggregator(const std::vector<std::string>& addresses, bool binary, const std::string& agent_name,
                      SampleChan samples, ExitChan exited, const CheckinStart& checkin = {},
                      kit::Clock& clock = kit::SystemClock());

}  // namespace bm::common::aggregator
