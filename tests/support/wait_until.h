// Waiting, in a test, for something that must happen: poll a condition until
// it holds or a deadline passes that only a real fault reaches. How fast the
// machine is decides when the condition comes, never whether the test passes.
// Header-only test support.
#pragma once

#include <chrono>
#include <future>
#include <thread>
#include <type_traits>
#include <utility>

#include "kit/chan.h"

namespace bm::testing {

// How long a test waits for what must come: far beyond what a loaded machine
// takes (a sanitized agent starts in about ten seconds beside one busy loop
// per core), well inside the test's own timeout.
inline constexpr std::chrono::seconds kPatience{60};

// Polls `done` (real time, every few milliseconds) until it returns true or
// `deadline` has passed; returns its last answer. `done` runs on the calling
// thread.
template <class Done>
bool WaitUntil(Done&& done, std::chrono::milliseconds deadline = kPatience) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= end) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Chan::Send that cannot wait for ever: true once `ch` took `value` (for a
// hand-over channel, once a receiver took it), false when the channel is
// closed, when `ended` (polled) says the receiver has gone, or when the
// deadline passes. In the last two cases the channel is closed, so that the
// send gives up and whatever waits on the channel ends too: a worker that
// stopped taking shows as a failed test, not as one that hangs.
template <class T, class Ended>
bool SendUnlessEnded(kit::Chan<T>& ch, std::type_identity_t<T> value, Ended&& ended,
                     std::chrono::milliseconds deadline = kPatience) {
  auto sent = std::async(std::launch::async, [&ch, v = std::move(value)]() mutable { return ch.Send(std::move(v)); });
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (sent.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
    if (ended() || std::chrono::steady_clock::now() >= end) {
      ch.Close();
      break;
    }
  }
  return sent.get();
}

template <class T>
bool SendWithin(kit::Chan<T>& ch, std::type_identity_t<T> value, std::chrono::milliseconds deadline = kPatience) {
  return SendUnlessEnded<T>(ch, std::move(value), [] { return false; }, deadline);
}

}  // namespace bm::testing
