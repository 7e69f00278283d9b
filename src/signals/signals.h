// The termination handler: on the first standard signal it sends the
// shutdown event and runs the agent's shutdown hook side by side, both under
// one limit of 5.5 s, logs one "exiting on" line with how each ended, and ends
// the process with status 0 whatever the outcome.
//
// The handler runs on the signal thread; the event and the hook run in tasks
// of their own, so a hook that hangs cannot hold the exit up.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/signals/signals.h"
#include "kit/clock.h"

namespace bm::signals {

using core::signals::Signal;

// How far the shutdown hook has come, written by the hook and read by the
// handler once its limit expired, possibly while the hook still writes: every
// access is one unit under the slot's lock. Holds a text or something that
// renders to one when read.
class Progress {
 public:
  void Set(std::string text);
  // `render` is called by Text(), on the reader's thread.
  void Set(std::function<std::string()> render);
  // The current value's text; empty while nothing was set. Rendering may
  // throw; the caller decides what stands in for it.
  std::string Text() const;

 private:
  mutable std::mutex mu_;
  std::function<std::string()> render_;
};

// The agent's ordered shutdown: true when everything stopped in order.
using ShutdownHook = std::function<bool(const Signal&, Progress&)>;

// Sends the "Agent Shutdown" event with the message; returns when the send
// is over, successful or not.
using ShutdownEventSender = std::function<void(const std::string& message)>;

struct Termination {
  std::string program;
  std::string version;
  ShutdownEventSender send_event;
  ShutdownHook hook;  // may be empty
  kit::Clock* clock = &kit::SystemClock();
  kit::Duration limit = std::chrono::milliseconds(5500);
  // Runs the event's and the hook's task on a thread of its own; a detached
  // thread when empty. Tests wrap it to learn when a task has ended.
  std::function<void(std::function<void()>)> start_task;
};

// One signal's shutdown, without the exit: starts the event and the hook,
// waits for both or the limit, and gives the exit line ("<program> version
// <version> exiting on <signal> <event tag> <extra tag>"). Tasks still running
// at the limit are left behind; they own what they use.
std::string Terminate(const Termination& t, const Signal& sig, const std::shared_ptr<Progress>& progress);

// The handler loop: takes the first signal, logs the exit line of Terminate
// at INFO and ends the process with status 0. Never returns.
[[noreturn]] void HandleStandardSignals(Termination t);

}  // namespace bm::signals
