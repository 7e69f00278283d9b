// Channel operations for tests, each with a deadline that only a real fault
// reaches: a worker that ended or stalled shows as a clear failure of the
// test, never as a test that hangs until the test runner kills it.
// Header-only test support.
#pragma once

#include <chrono>
#include <optional>
#include <thread>

#include "kit/chan.h"
#include "support/wait_until.h"

namespace bm::testing {

// Send with a deadline: exactly Send (on a hand-over channel it returns once a
// receiver has taken the value), but when nobody has taken the value or made
// room for it by `deadline`, it closes the channel (the test has failed: the
// close ends the waiting send and tells the worker to leave) and returns
// false. False also when the channel is closed.
template <class T>
[[nodiscard]] bool SendWithin(kit::Chan<T>& ch, T v, std::chrono::milliseconds deadline = kPatience) {
  kit::Chan<bool> result(1);
  std::thread sender([&] { result.TrySend(ch.Send(std::move(v))); });
  std::optional<bool> sent = result.RecvFor(deadline);
  if (!sent) ch.Close();
  sender.join();
  return sent.value_or(false);
}

// The next value from `ch`, waiting at most `deadline`; nullopt when the
// channel is closed and drained or nothing came in time.
template <class T>
std::optional<T> RecvWithin(kit::Chan<T>& ch, std::chrono::milliseconds deadline = kPatience) {
  return ch.RecvFor(deadline);
}

}  // namespace bm::testing
