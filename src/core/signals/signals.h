// The signal loop any agent can use: the standard signals (interrupt and
// terminate) are taken on one thread with sigwait and handed to a handler
// one after the other.
//
// Signals must be blocked before the process starts its first thread, so that
// every thread inherits the mask and none of them is interrupted by a
// handler-less default action: call BlockStandardSignals first thing in main.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace bm::core::signals {

// A received signal. String() gives its name as the event message and the exit
// line show it: "interrupt" for SIGINT, "terminated" for SIGTERM.
struct Signal {
  int number = 0;
  std::string String() const;
};

// SIGINT and SIGTERM: a service manager stops a daemon with the latter.
const std::vector<int>& StandardSignals();

// Blocks the standard signals in the calling thread (so in every thread it
// starts afterwards) and ignores SIGPIPE, so that a write to a closed socket
// is an error value rather than the end of the process. Call before any
// thread exists.
void BlockStandardSignals();

// Waits for the standard signals in the calling thread and calls `handler`
// with each, waiting for it to return before taking the next; never returns.
// A signal that arrives while one of its kind is already pending is merged
// into it. A second call in the same process panics with
// "HandleStandardSignals called twice".
[[noreturn]] void HandleStandardSignals(const std::function<void(const Signal&)>& handler);

// The message a fatal signal would leave; nothing in this system sets it.
std::string GetFatalExitMsg();

}  // namespace bm::core::signals
