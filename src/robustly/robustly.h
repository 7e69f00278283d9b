// Supervised re-run: Run calls a worker's function again each time it panics
// (throws), until it returns normally. A worker that keeps failing ends the
// process instead of spinning: when the smoothed panic rate stays above
// RateLimit at every panic for at least Timeout, Run ends the process as a
// panic that nothing catches (kit::ExitWithPanic): "panic: giving up after N
// errors at R/sec since T" and the stack on standard error, status 2.
//
// Run is meant to be the whole body of a task of its own; its state is never
// shared, so it takes no lock.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "kit/clock.h"
#include "kit/error.h"
#include "log/log.h"

namespace bm::robustly {

// Receives one caught panic's report: "[robustly] <value>\n<stack>", or one
// line without the stack. The value may quote text from outside the process
// and is escaped in it (log::Lines); the stack keeps its line breaks.
using LogFunc = std::function<void(const log::Lines&)>;

struct RunOptions {
  double RateLimit = 0;         // highest tolerated smoothed panics per second; 0 means 1.0
  kit::Duration Timeout{0};     // how long the rate may stay above the limit, and the
                                // age of its average; 0 means 1 s; negative is refused
  kit::Duration RetryDelay{0};  // wait before re-running after a panic; <= 0: none
  bool PrintStack = false;      // report each panic, with its stack, through Logger
  LogFunc Logger;               // empty: a dated line on standard error
};

// Refuses options Run cannot honour (a negative Timeout). Callers that build
// options from configuration check them here at start-up.
[[nodiscard]] kit::Error CheckOptions(const RunOptions& opts);

// Runs `fn` until it returns normally and returns the number of panics caught.
// Without options: 1 panic/s for 1 s, no delay, nothing logged. The options are
// copied. A stack is reported at most once a second; the panics in between are
// still reported, one line each. Options that CheckOptions refuses make Run
// throw kit::Panic without calling `fn`. The clock must outlive the call.
int64_t Run(const std::function<void()>& fn, kit::Clock& clock = kit::SystemClock());
int64_t Run(const std::function<void()>& fn, const RunOptions& opts,
            kit::Clock& clock = kit::SystemClock());

// Starts Run(fn, opts, clock) as a task of its own, detached: the supervised
// start of a worker. Options that CheckOptions refuses end the process as a
// panic of a plain task does (kit::Go). The clock must outlive the task.
void Go(std::function<void()> fn, RunOptions opts = {}, kit::Clock& clock = kit::SystemClock());

}  // namespace bm::robustly
