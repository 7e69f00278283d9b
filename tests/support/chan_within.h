// Channel operations for tests that give up after a deadline that only a
// real fault reaches: a worker that ended or stalled shows as a clear failure
// of the test, never as a test that hangs until the test runner kills it.
// Header-only test support.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <type_traits>
#include <utility>

#include "kit/chan.h"
#include "support/wait_until.h"

namespace bm::testing {

// Chan::Send that cannot wait for ever, for a receiver that may end by
// itself: true once `ch` took `value` (on a hand-over channel, once a
// receiver took it); false when the channel is closed, when `ended` (polled
// on the calling thread) says the receiver has gone, or when nobody took the
// value within `deadline` (a failure of the test). In the last two cases the
// channel is closed, so that the send gives up and whatever waits on the
// channel ends too.
template <class T, class Ended>
[[nodiscard]] bool SendUnlessEnded(kit::Chan<T>& ch, std::type_identity_t<T> value, Ended&& ended,
                                   std::chrono::milliseconds deadline = kPatience) {
  auto sent = std::async(std::launch::async, [&ch, v = std::move(value)]() mutable { return ch.Send(std::move(v)); });
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (sent.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
    if (ended()) {
      ch.Close();
      break;
    }
    if (std::chrono::steady_clock::now() >= end) {
      ADD_FAILURE() << "nobody took the value within " << deadline.count() << " ms";
      ch.Close();
      break;
    }
  }
  return sent.get();
}

// Send with a deadline: SendUnlessEnded for a receiver that only a fault
// stops.
template <class T>
[[nodiscard]] bool SendWithin(kit::Chan<T>& ch, std::type_identity_t<T> value,
                              std::chrono::milliseconds deadline = kPatience) {
  return SendUnlessEnded(ch, std::move(value), [] { return false; }, deadline);
}

// The next value from `ch`, waiting at most `deadline`; nullopt when the
// channel is closed and drained or nothing came in time.
template <class T>
std::optional<T> RecvWithin(kit::Chan<T>& ch, std::chrono::milliseconds deadline = kPatience) {
  return ch.RecvFor(deadline);
}

}  // namespace bm::testing
