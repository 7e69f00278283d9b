// The signal loop any agent can use: the standard signals (interrupt and
// terminate) are taken on one thread with sigwait and handed, through a
// channel of one slot, to a handler that runs them one after the other.
//
// Signals must be blocked before the process starts its first thread, so that
// every thread inherits the mask and none of them is hit by a signal's
// default action: call TakeStandardSignals first thing in main.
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
// starts afterwards), ignores SIGPIPE (a write to a closed socket is then an
// error value rather than the end of the process), and starts the thread
// that takes the standard signals. Until HandleStandardSignals is called a
// signal ends the process as its default action would. Call once, before any
// other thread exists; later calls do nothing.
void TakeStandardSignals();

// Calls `handler` with each standard signal, waiting for it to return before
// taking the next; never returns. A signal that arrives while one is already
// waiting for the handler is dropped. A second call in the same process
// panics with "HandleStandardSignals called twice". Needs TakeStandardSignals.
[[noreturn]] void HandleStandardSignals(const std::function<void(const Signal&)>& handler);

// The message a fatal signal would leave; nothing in this system sets it.
std::string GetFatalExitMsg();

}  // namespace bm::core::signals
