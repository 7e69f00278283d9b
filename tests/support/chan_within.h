// Channel operations for tests, each with a deadline that only a real fault
// reaches: a worker that ended or stalled shows as a clear failure of the
// test, never as a test that hangs until the test runner kills it.
// Header-only test support.
#pragma once

#include <chrono>
#include <optional>

#include "kit/chan.h"
#include "support/wait_until.h"

namespace bm::testing {

// Sends `v` on `ch` as Send does (on a hand-over channel: once a receiver
// waits for it), giving up after `deadline`. False when the channel is or gets
// closed, or nobody made room in time.
template <class T>
[[nodiscard]] bool SendWithin(kit::Chan<T>& ch, T v, std::chrono::milliseconds deadline = kPatience) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  kit::Select sel;
  const int sent = sel.Send(ch, std::move(v));
  // Short slices, so that a channel closed meanwhile ends the wait at once.
  while (!ch.Closed()) {
    const auto left = end - std::chrono::steady_clock::now();
    if (left <= std::chrono::nanoseconds::zero()) return false;
    if (sel.WaitFor(std::min<std::chrono::nanoseconds>(left, std::chrono::milliseconds(20))) == sent) return true;
  }
  return false;
}

// The next value from `ch`, waiting at most `deadline`; nullopt when the
// channel is closed and drained or nothing came in time.
template <class T>
std::optional<T> RecvWithin(kit::Chan<T>& ch, std::chrono::milliseconds deadline = kPatience) {
  return ch.RecvFor(deadline);
}

}  // namespace bm::testing
